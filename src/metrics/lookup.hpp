// Metrics by name, as the tuner and Python select them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "metrics/quality_metric.hpp"

namespace korvane::metrics {

inline constexpr std::array<std::string_view, 7> kMetricNames{
    "territorial_health", "bridge_coherence",  "bridge_diversity",      "cluster_silhouette",
    "graph_modularity",   "default_composite", "connectivity_composite"};

// A new metric for one of kMetricNames (exact, case-sensitive); otherwise the message
// "unknown metric \"{name}\"; expected one of: ...".
Result<MetricPtr, std::string> quality_metric_by_name(std::string_view name);

}  // namespace korvane::metrics
