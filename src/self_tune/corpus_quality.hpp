// The four-part quality of a curated corpus's pipeline: explained variance, bridge coherence,
// curvature health and category balance.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "metrics/quality_metric.hpp"

namespace korvane::self_tune {

struct CorpusQualityWeights {
    double w_evr = 0.30;
    double w_bridge = 0.30;
    double w_curvature = 0.20;
    double w_balance = 0.20;

    // The sum of the weights, or why they cannot be used.
    Result<double, std::string> validate() const;
};

constexpr auto record_schema(std::type_identity<CorpusQualityWeights>) {
    using W = CorpusQualityWeights;
    return record::schema<W>("CorpusQualityWeights", record::field("w_evr", &W::w_evr),
                             record::field("w_bridge", &W::w_bridge), record::field("w_curvature", &W::w_curvature),
                             record::field("w_balance", &W::w_balance));
}

struct CorpusQualityBreakdown {
    double evr = 0.0;
    double bridge_coherence = 0.0;
    double curvature_health = 0.0;
    double category_balance = 0.0;
    double composite = 0.0;

    friend bool operator==(const CorpusQualityBreakdown&, const CorpusQualityBreakdown&) = default;
};

// 1 − mean of min(|z|, 1) over the categories' curvature z-scores (a NaN z counts 1); 1 with at
// most two categories.
double curvature_health(const pipeline::KorvanePipeline& pipeline);
// Entropy of the item labels over its maximum, log2 of the label count; 0 for one label or none.
double category_balance(const pipeline::KorvanePipeline& pipeline);

class CorpusQuality final : public metrics::QualityMetric {
public:
    // "CorpusQualityWeights::validate failed: {reason}" for weights that do not validate.
    static Result<std::unique_ptr<CorpusQuality>, std::string> create(const CorpusQualityWeights& weights);

    const CorpusQualityWeights& weights() const noexcept { return weights_; }
    std::string_view name() const override { return "corpus_quality"; }
    double score(const pipeline::KorvanePipeline& pipeline) const override;
    metrics::ScoreBreakdown score_with_components(const pipeline::KorvanePipeline& pipeline) const override;
    // The breakdown of the score that finished last; none before the first.
    std::optional<CorpusQualityBreakdown> last_breakdown() const;

private:
    CorpusQuality(const CorpusQualityWeights& weights, double weight_sum) : weights_(weights), weight_sum_(weight_sum) {}
    CorpusQualityBreakdown compute(const pipeline::KorvanePipeline& pipeline) const;

    CorpusQualityWeights weights_;
    double weight_sum_;
    mutable std::mutex mutex_;
    mutable std::optional<CorpusQualityBreakdown> last_;
};

}  // namespace korvane::self_tune
