/*
 * Combines several metrics into one score as a weighted sum. After construction the weights are
 * positive and sum to 1. score adds weight × component score and clamps to [0, 1].
 * score_with_components does the same but also records each component's name, weight and score.
 * score_with_layout_scores reuses the scores of components that report layout_only through a memo
 * the caller holds, indexed by component position. The three factories build fixed recipes from
 * the bridge, layout and faithfulness metrics.
 */
#include "metrics/composite.hpp"

#include <memory>

#include "metrics/bridge_metrics.hpp"
#include "metrics/faithfulness.hpp"
#include "metrics/layout_metrics.hpp"

namespace korvane::metrics {

CompositeMetric::CompositeMetric(std::string name, std::vector<Weighted> components) : name_(std::move(name)) {
    double total = 0.0;
    for (auto& [metric, weight] : components) {
        // The negated test rejects zero, negative and NaN weights with one comparison.
        if (!(weight > 0.0)) continue;  // also drops NaN
        total += weight;
        components_.emplace_back(std::move(metric), weight);
    }
    // Rescale so the kept weights sum to 1, e.g. weights 2 and 6 become 0.25 and 0.75.
    if (total > 0.0) {
        for (auto& component : components_) component.second /= total;
    } else {
        components_.clear();
    }
}

namespace {

template <class M, class... A>
CompositeMetric::Weighted weighted(double weight, A... args) {
    return {std::make_unique<M>(args...), weight};
}

// Argument given to every GraphModularity component in these recipes.
constexpr std::size_t kCompositeGraphK = 15;

}  // namespace

// The weights already sum to 1, so normalising changes them at most by rounding.
CompositeMetric CompositeMetric::default_composite() {
    std::vector<Weighted> parts;
    parts.push_back(weighted<BridgeDiversity>(0.30));
    parts.push_back(weighted<TerritorialHealth>(0.25));
    parts.push_back(weighted<ClusterSilhouette>(0.25));
    parts.push_back(weighted<GraphModularity>(0.20, kCompositeGraphK));
    return CompositeMetric("default_composite", std::move(parts));
}

CompositeMetric CompositeMetric::connectivity_composite() {
    std::vector<Weighted> parts;
    parts.push_back(weighted<GraphModularity>(0.40, kCompositeGraphK));
    parts.push_back(weighted<BridgeDiversity>(0.35));
    parts.push_back(weighted<TerritorialHealth>(0.25));
    return CompositeMetric("connectivity_composite", std::move(parts));
}

// Both faithfulness components share the same input. The six weights sum to 1.
CompositeMetric CompositeMetric::faithful_composite(std::shared_ptr<const InputNeighbours> input) {
    using Kind = FaithfulnessMetric::Kind;
    std::vector<Weighted> parts;
    parts.push_back(weighted<FaithfulnessMetric>(0.60, Kind::NeighborRecall, input));
    parts.push_back(weighted<FaithfulnessMetric>(0.15, Kind::LabelAgreementShare, input));
    parts.push_back(weighted<ClusterSilhouette>(0.10));
    parts.push_back(weighted<GraphModularity>(0.05, kCompositeGraphK));
    parts.push_back(weighted<BridgeDiversity>(0.05));
    parts.push_back(weighted<TerritorialHealth>(0.05));
    return CompositeMetric("faithful_composite", std::move(parts));
}

double CompositeMetric::score(const pipeline::KorvanePipeline& pipeline) const {
    if (components_.empty()) return 0.0;
    double sum = 0.0;
    // Every component is scored on every call.
    for (const auto& [metric, weight] : components_) sum += weight * metric->score(pipeline);
    // Clamped so that component scores outside [0, 1] cannot push the total out of range.
    return clamp_unit(sum);
}

bool CompositeMetric::layout_only() const {
    // An empty composite reports true, since no component needs more than the layout.
    for (const auto& component : components_)
        if (!component.first->layout_only()) return false;
    return true;
}

ScoreBreakdown CompositeMetric::score_with_layout_scores(const pipeline::KorvanePipeline& pipeline,
                                                         LayoutScores& memo) const {
    ScoreBreakdown out;
    // With no components the breakdown is returned default-constructed, with an empty component
    // list.
    if (components_.empty()) return out;
    // Slot c belongs to component c, so a memo is meaningful only with the composite that filled
    // it. resize keeps any slots already filled.
    memo.resize(components_.size());
    double sum = 0.0;
    for (std::size_t c = 0; c < components_.size(); ++c) {
        const auto& [metric, weight] = components_[c];
        double s = 0.0;
        // Components that depend on more than the layout are rescored on every call.
        if (!metric->layout_only()) {
            s = metric->score(pipeline);
        } else {
            // A filled slot is returned without rescoring, whatever pipeline is passed. The memo
            // therefore holds only while the layout it was filled from is unchanged.
            if (!memo[c]) memo[c] = metric->score(pipeline);
            s = *memo[c];
        }
        sum += weight * s;
        out.components.push_back({std::string(metric->name()), weight, s});
    }
    out.score = clamp_unit(sum);
    return out;
}

ScoreBreakdown CompositeMetric::score_with_components(const pipeline::KorvanePipeline& pipeline) const {
    ScoreBreakdown out;
    if (components_.empty()) return out;
    double sum = 0.0;
    for (const auto& [metric, weight] : components_) {
        const double s = metric->score(pipeline);
        sum += weight * s;
        out.components.push_back({std::string(metric->name()), weight, s});
    }
    out.score = clamp_unit(sum);
    return out;
}

}  // namespace korvane::metrics
