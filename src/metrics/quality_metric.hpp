// The quality-metric contract: one score in [0, 1] for a built pipeline, higher is better.
// Metrics are immutable once constructed and may be shared between threads.
#pragma once

#include <memory>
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

class QualityMetric {
public:
    virtual ~QualityMetric() = default;

    virtual std::string_view name() const = 0;
    virtual double score(const pipeline::KorvanePipeline& pipeline) const = 0;
    // Plain metrics have no breakdown.
    virtual ScoreBreakdown score_with_components(const pipeline::KorvanePipeline& pipeline) const {
        return {score(pipeline), {}};
    }
};

using MetricPtr = std::unique_ptr<QualityMetric>;

// Limits a score to [0, 1]; NaN passes through.
inline double clamp_unit(double value) { return value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value); }

}  // namespace korvane::metrics
