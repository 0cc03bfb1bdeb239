// Metrics by name, as the tuner and Python select them.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/rows.hpp"
#include "metrics/quality_metric.hpp"

namespace korvane::metrics {

inline constexpr std::array<std::string_view, 7> kMetricNames{
    "territorial_health", "bridge_coherence",  "bridge_diversity",      "cluster_silhouette",
    "graph_modularity",   "default_composite", "connectivity_composite"};

// Metrics that compare the layout with the input space: they are bound to one corpus.
inline constexpr std::array<std::string_view, 5> kFaithfulnessMetricNames{
    "neighbor_recall", "trustworthiness", "label_agreement", "label_agreement_share", "faithful_composite"};

// Neighbours per sampled item that the faithfulness metrics compare.
inline constexpr std::size_t kFaithfulnessK = 10;

// The labelled embeddings a faithfulness metric is bound to.
struct MetricCorpus {
    RowsView embeddings;
    std::span<const std::string> labels;
};

// A new metric for one of kMetricNames or kFaithfulnessMetricNames (exact, case-sensitive);
// otherwise the message "unknown metric \"{name}\"; expected one of: ...". The faithfulness
// metrics compute the corpus's input neighbours here, once, and fail without a corpus.
Result<MetricPtr, std::string> quality_metric_by_name(std::string_view name, const MetricCorpus* corpus = nullptr);

}  // namespace korvane::metrics
