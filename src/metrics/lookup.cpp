/*
 * Turns a metric name into a new metric object. Layout and bridge metrics and the default and
 * connectivity composites are built directly. Faithfulness names go through faithfulness_metric,
 * which needs the corpus and computes its input neighbours once per call. Any other name yields a
 * message that lists every accepted name.
 */
#include "metrics/lookup.hpp"

#include <algorithm>
#include <memory>

#include "common/quoted.hpp"
#include "metrics/bridge_metrics.hpp"
#include "metrics/composite.hpp"
#include "metrics/faithfulness.hpp"
#include "metrics/layout_metrics.hpp"

namespace korvane::metrics {
namespace {

Result<MetricPtr, std::string> faithfulness_metric(std::string_view name, const MetricCorpus* corpus) {
    if (!corpus)
        return Err{"metric " + debug_quoted(name) +
                   " compares the layout with the input space and needs the corpus embeddings"};
    // The exact neighbour search over the whole corpus runs here, on every call for a faithfulness
    // name, so callers that need several such metrics can share one faithful_composite.
    auto computed = compute_input_neighbours(corpus->embeddings, corpus->labels, kFaithfulnessK);
    if (!computed) return Err{std::move(computed).error()};
    // The result is held const behind a shared_ptr, so the metric, or each part of the composite,
    // reads the same neighbour set.
    auto input = std::make_shared<const InputNeighbours>(std::move(computed).value());
    using Kind = FaithfulnessMetric::Kind;
    if (name == "faithful_composite")
        return MetricPtr(std::make_unique<CompositeMetric>(CompositeMetric::faithful_composite(std::move(input))));
    // The caller has already checked membership in kFaithfulnessMetricNames, so the final fallback
    // is reached only by "label_agreement".
    const Kind kind = name == "neighbor_recall"         ? Kind::NeighborRecall
                      : name == "trustworthiness"       ? Kind::Trustworthiness
                      : name == "label_agreement_share" ? Kind::LabelAgreementShare
                                                        : Kind::LabelAgreement;
    return MetricPtr(std::make_unique<FaithfulnessMetric>(kind, std::move(input)));
}

}  // namespace

Result<MetricPtr, std::string> quality_metric_by_name(std::string_view name, const MetricCorpus* corpus) {
    if (name == "territorial_health") return MetricPtr(std::make_unique<TerritorialHealth>());
    if (name == "bridge_coherence") return MetricPtr(std::make_unique<BridgeCoherence>());
    if (name == "bridge_diversity") return MetricPtr(std::make_unique<BridgeDiversity>());
    if (name == "cluster_silhouette") return MetricPtr(std::make_unique<ClusterSilhouette>());
    // Modularity built by name always uses a 15-nearest-neighbour graph.
    if (name == "graph_modularity") return MetricPtr(std::make_unique<GraphModularity>(15));
    if (name == "default_composite")
        return MetricPtr(std::make_unique<CompositeMetric>(CompositeMetric::default_composite()));
    if (name == "connectivity_composite")
        return MetricPtr(std::make_unique<CompositeMetric>(CompositeMetric::connectivity_composite()));
    if (std::find(kFaithfulnessMetricNames.begin(), kFaithfulnessMetricNames.end(), name) !=
        kFaithfulnessMetricNames.end())
        return faithfulness_metric(name, corpus);
    // The message lists kMetricNames and then the faithfulness names, all comma-separated.
    std::string message = "unknown metric " + debug_quoted(name) + "; expected one of: ";
    for (std::size_t i = 0; i < kMetricNames.size(); ++i) {
        if (i > 0) message += ", ";
        message += kMetricNames[i];
    }
    for (const std::string_view faithful : kFaithfulnessMetricNames) {
        message += ", ";
        message += faithful;
    }
    return Err{std::move(message)};
}

}  // namespace korvane::metrics
