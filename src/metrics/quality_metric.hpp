// The quality-metric contract: one score in [0, 1] for a built pipeline, higher is better.
// Metrics are immutable once constructed and may be shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/pipeline.hpp"

namespace korvane::metrics {

// One entry of a composite's breakdown.
struct MetricComponent {
    std::string name;
    double weight = 0.0;  // normalised
    double score = 0.0;

    friend bool operator==(const MetricComponent&, const MetricComponent&) = default;
};

struct ScoreBreakdown {
    double score = 0.0;
    std::vector<MetricComponent> components;
};

// Layout-only scores of one fitted projection's pipelines, one slot per component (a plain
// metric has one), filled as they are first computed.
using LayoutScores = std::vector<std::optional<double>>;

class QualityMetric {
public:
    virtual ~QualityMetric() = default;

    virtual std::string_view name() const = 0;
    virtual double score(const pipeline::KorvanePipeline& pipeline) const = 0;
    // Plain metrics have no breakdown.
    virtual ScoreBreakdown score_with_components(const pipeline::KorvanePipeline& pipeline) const {
        return {score(pipeline), {}};
    }
    // Whether the score reads only the items' positions and categories and what follows from them
    // alone (centroids, spreads, territorial factors, neighbours on the sphere). Pipelines built
    // from one fitted projection over one corpus, whose configurations differ only in the bridge,
    // routing and inner-sphere knobs, then score alike.
    virtual bool layout_only() const { return false; }
    // score_with_components, taking the layout-only parts from `memo` when they are there and
    // keeping them in it otherwise; the result is the one score_with_components gives.
    virtual ScoreBreakdown score_with_layout_scores(const pipeline::KorvanePipeline& pipeline,
                                                    LayoutScores& memo) const {
        if (!layout_only()) return score_with_components(pipeline);
        memo.resize(1);
        if (!memo[0]) memo[0] = score(pipeline);
        return {*memo[0], {}};
    }
};

using MetricPtr = std::unique_ptr<QualityMetric>;

// Limits a score to [0, 1]; NaN passes through.
inline double clamp_unit(double value) { return value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value); }

}  // namespace korvane::metrics
