#include "metrics/lookup.hpp"

#include <memory>

#include "metrics/bridge_metrics.hpp"
#include "metrics/composite.hpp"
#include "metrics/layout_metrics.hpp"

namespace korvane::metrics {

Result<MetricPtr, std::string> quality_metric_by_name(std::string_view name) {
    if (name == "territorial_health") return MetricPtr(std::make_unique<TerritorialHealth>());
    if (name == "bridge_coherence") return MetricPtr(std::make_unique<BridgeCoherence>());
    if (name == "bridge_diversity") return MetricPtr(std::make_unique<BridgeDiversity>());
    if (name == "cluster_silhouette") return MetricPtr(std::make_unique<ClusterSilhouette>());
    if (name == "graph_modularity") return MetricPtr(std::make_unique<GraphModularity>(15));
    if (name == "default_composite")
        return MetricPtr(std::make_unique<CompositeMetric>(CompositeMetric::default_composite()));
    if (name == "connectivity_composite")
        return MetricPtr(std::make_unique<CompositeMetric>(CompositeMetric::connectivity_composite()));
    std::string message = "unknown metric " + pipeline::debug_quoted(name) + "; expected one of: ";
    for (std::size_t i = 0; i < kMetricNames.size(); ++i) {
        if (i > 0) message += ", ";
        message += kMetricNames[i];
    }
    return Err{std::move(message)};
}

}  // namespace korvane::metrics
