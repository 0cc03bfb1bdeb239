/*
 * Scores a pipeline built from a curated corpus as one number in [0, 1]: four component scores
 * read from the pipeline are combined as a weighted mean, divided by the weight sum that validate
 * returned. A CorpusQuality can only be made through create, so its stored weight_sum_ is
 * positive. Each score call recomputes every component, then stores the breakdown under the mutex
 * for last_breakdown.
 */
#include "self_tune/corpus_quality.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "common/number_format.hpp"
#include "metrics/bridge_metrics.hpp"
#include "navigator/navigator.hpp"

namespace korvane::self_tune {

using metrics::clamp_unit;

// Each weight is checked before summing, so the returned sum is positive; compute divides by it,
// and a zero sum would make the composite 0/0.
Result<double, std::string> CorpusQualityWeights::validate() const {
    for (double w : {w_evr, w_bridge, w_curvature, w_balance}) {
        if (!std::isfinite(w)) return Err{"non-finite weight: " + format_display(w)};
        if (w < 0.0) return Err{"negative weight: " + format_display(w)};
    }
    const double sum = w_evr + w_bridge + w_curvature + w_balance;
    if (!(sum > 0.0)) return Err{std::string("all weights are zero")};
    return sum;
}

double curvature_health(const pipeline::KorvanePipeline& pipeline) {
    const auto& layer = pipeline.layer();
    if (layer.summaries().size() <= 2) return 1.0;
    const auto report = navigator::curvature_analysis(layer, 0);
    if (report.signatures.empty()) return 1.0;
    double sum = 0.0;
    // Example: z-scores 0.5, 2.0 and NaN add 0.5 + 1 + 1 = 2.5, a mean of about 0.833, so health
    // is about 0.167; a category counts fully against health once |z| reaches 1.
    for (const auto& s : report.signatures) sum += std::isnan(s.mean_z_score) ? 1.0 : std::min(std::abs(s.mean_z_score), 1.0);
    return clamp_unit(1.0 - sum / static_cast<double>(report.signatures.size()));
}

double category_balance(const pipeline::KorvanePipeline& pipeline) {
    const auto& labels = pipeline.categories();
    std::unordered_map<std::string_view, std::size_t> counts;
    std::vector<std::string_view> order;  // first appearance, so the sum runs in a fixed order
    for (const auto& label : labels)
        if (counts[label]++ == 0) order.push_back(label);
    if (labels.empty() || order.size() <= 1) return 0.0;
    const double n = static_cast<double>(labels.size());
    double entropy = 0.0;
    for (std::string_view label : order) {
        const double p = static_cast<double>(counts[label]) / n;
        entropy -= p * std::log2(p);
    }
    // Example: labels a, a, b, c give p = 0.5, 0.25, 0.25 and an entropy of 1.5 bits; divided by
    // log2(3) ≈ 1.585 that is about 0.946.
    return clamp_unit(entropy / std::log2(static_cast<double>(order.size())));
}

Result<std::unique_ptr<CorpusQuality>, std::string> CorpusQuality::create(const CorpusQualityWeights& weights) {
    auto sum = weights.validate();
    if (!sum) return Err{"CorpusQualityWeights::validate failed: " + sum.error()};
    return std::unique_ptr<CorpusQuality>(new CorpusQuality(weights, sum.value()));
}

CorpusQualityBreakdown CorpusQuality::compute(const pipeline::KorvanePipeline& pipeline) const {
    CorpusQualityBreakdown b;
    b.evr = clamp_unit(pipeline.explained_variance_ratio());
    b.bridge_coherence = metrics::bridge_coherence_score(pipeline.layer().graph().bridges);
    b.curvature_health = curvature_health(pipeline);
    b.category_balance = category_balance(pipeline);
    const auto& w = weights_;
    // Dividing by the weight sum turns the weights into shares; with the default weights, which
    // sum to 1, this is 0.3·evr + 0.3·bridge + 0.2·curvature + 0.2·balance.
    b.composite = clamp_unit((w.w_evr * b.evr + w.w_bridge * b.bridge_coherence + w.w_curvature * b.curvature_health +
                              w.w_balance * b.category_balance) /
                             weight_sum_);
    // Only the store is locked, so under concurrent calls last_ holds whichever breakdown was
    // stored last, not necessarily this caller's.
    std::lock_guard guard(mutex_);
    last_ = b;
    return b;
}

double CorpusQuality::score(const pipeline::KorvanePipeline& pipeline) const { return compute(pipeline).composite; }

metrics::ScoreBreakdown CorpusQuality::score_with_components(const pipeline::KorvanePipeline& pipeline) const {
    const CorpusQualityBreakdown b = compute(pipeline);
    const auto& w = weights_;
    // Each weight is reported as its share of the sum, so weights 1, 1, 1, 1 show as 0.25 each,
    // matching how compute combined them.
    return {b.composite,
            {{"evr", w.w_evr / weight_sum_, b.evr},
             {"bridge_coherence", w.w_bridge / weight_sum_, b.bridge_coherence},
             {"curvature_health", w.w_curvature / weight_sum_, b.curvature_health},
             {"category_balance", w.w_balance / weight_sum_, b.category_balance}}};
}

std::optional<CorpusQualityBreakdown> CorpusQuality::last_breakdown() const {
    std::lock_guard guard(mutex_);
    return last_;
}

}  // namespace korvane::self_tune
