// A weighted combination of metrics, and the two predefined ones.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics/input_neighbours.hpp"
#include "metrics/quality_metric.hpp"

namespace korvane::metrics {

class CompositeMetric final : public QualityMetric {
public:
    using Weighted = std::pair<MetricPtr, double>;

    // Keeps, in order, the components whose weight is strictly positive (NaN is dropped) and
    // scales their weights to sum to 1; with nothing kept the composite always scores 0.
    CompositeMetric(std::string name, std::vector<Weighted> components);

    // bridge_diversity 0.30, territorial_health 0.25, cluster_silhouette 0.25,
    // graph_modularity (k = 15) 0.20.
    static CompositeMetric default_composite();
    // graph_modularity (k = 15) 0.40, bridge_diversity 0.35, territorial_health 0.25.
    static CompositeMetric connectivity_composite();
    // Faithfulness to the input space first, then the categories' shape on the sphere:
    // neighbor_recall 0.60, label_agreement_share 0.15, cluster_silhouette 0.10,
    // graph_modularity (k = 15) 0.05, bridge_diversity 0.05, territorial_health 0.05. The label
    // terms are small and the share is capped, so labels pulled together cannot outbid lost
    // neighbourhoods.
    static CompositeMetric faithful_composite(std::shared_ptr<const InputNeighbours> input);

    const std::vector<Weighted>& components() const noexcept { return components_; }

    std::string_view name() const override { return name_; }
    double score(const pipeline::KorvanePipeline& pipeline) const override;
    // Each component scored once; the total is the clamped weighted sum.
    ScoreBreakdown score_with_components(const pipeline::KorvanePipeline& pipeline) const override;
    bool layout_only() const override;
    ScoreBreakdown score_with_layout_scores(const pipeline::KorvanePipeline& pipeline,
                                            LayoutScores& memo) const override;

private:
    std::string name_;
    std::vector<Weighted> components_;
};

}  // namespace korvane::metrics
