/*
 * Picks a pipeline configuration for a new corpus from records of earlier corpora. fit keeps only
 * the records of the most frequent metric and takes per-feature means and sample standard
 * deviations of their meta-feature vectors. distance is Euclidean distance between standardised
 * vectors. NearestNeighborMetaModel returns the closest record's config, and
 * DistanceWeightedMetaModel the config of the record with the highest quality over distance; both
 * predict calls fail while no records are held.
 */
#include "tuner/meta_model.hpp"

#include <algorithm>
#include <cmath>
#include <bit>
#include <cstdint>
#include <map>

#include "common/number_format.hpp"

namespace korvane::tuner {
namespace {

constexpr double kEps = 2.220446049250313e-16;

// Compresses counts so that large corpora don't dominate the distance; negative inputs count as 0.
double log1p_nonneg(double v) { return std::log(1.0 + std::max(v, 0.0)); }

MetaVector standardise(const MetaVector& x, const FeatureStats& stats) {
    MetaVector z{};
    for (std::size_t k = 0; k < z.size(); ++k)
        z[k] = stats.stds[k] > kEps ? (x[k] - stats.means[k]) / stats.stds[k] : 0.0;
    return z;
}

// Ascending total order on doubles (IEEE totalOrder: -NaN < -inf < ... < inf < NaN).
std::int64_t total_order_key(double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    // For a negative double the XOR flips every bit except the sign, which reverses the order of
    // negatives, so comparing the keys as signed integers matches numeric order; non-negative
    // values keep their bits.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

MetaVector meta_features(const CorpusFeatures& f) {
    // Ten of the profile's features; category_separation_ratio is not among them. The four counts
    // are log-compressed and the rest are used as they are.
    return {log1p_nonneg(static_cast<double>(f.n_items)),
            log1p_nonneg(static_cast<double>(f.n_categories)),
            log1p_nonneg(static_cast<double>(f.dim)),
            log1p_nonneg(f.mean_members_per_category),
            f.category_size_entropy,
            f.mean_sparsity,
            f.axis_utilization_entropy,
            f.noise_estimate,
            f.mean_intra_category_similarity,
            f.mean_inter_category_similarity};
}

FeatureStats compute_feature_stats(std::span<const MetaTrainingRecord> records) {
    FeatureStats stats;
    // With no records the stats stay default-constructed.
    if (records.empty()) return stats;
    std::vector<MetaVector> xs;
    xs.reserve(records.size());
    for (const auto& r : records) xs.push_back(meta_features(r.features));
    const double n = static_cast<double>(xs.size());
    for (std::size_t k = 0; k < stats.means.size(); ++k) {
        double sum = 0.0;
        for (const auto& x : xs) sum += x[k];
        const double mean = sum / n;
        double sq = 0.0;
        for (const auto& x : xs) sq += (x[k] - mean) * (x[k] - mean);
        // Uses the sample standard deviation (divisor n − 1); a single record divides by 1 and
        // gives 0, so every feature then drops out of distances.
        const double sd = std::sqrt(sq / (xs.size() == 1 ? 1.0 : n - 1.0));
        stats.means[k] = mean;
        stats.stds[k] = sd > kEps ? sd : 0.0;
    }
    return stats;
}

std::vector<MetaTrainingRecord> filter_dominant_metric(std::span<const MetaTrainingRecord> records) {
    std::map<std::string, std::size_t> counts;
    for (const auto& r : records) ++counts[r.metric_name];
    if (counts.size() <= 1) return {records.begin(), records.end()};
    // Names ascend in byte order, so a later name with an equal count wins the tie.
    const std::string* dominant = nullptr;
    std::size_t best = 0;
    for (const auto& [name, count] : counts)
        if (count >= best) {
            best = count;
            dominant = &name;
        }
    std::vector<MetaTrainingRecord> out;
    for (const auto& r : records)
        if (r.metric_name == *dominant) out.push_back(r);
    return out;
}

void MetaModel::fit(std::span<const MetaTrainingRecord> records) {
    records_ = filter_dominant_metric(records);
    // The stats come from the filtered records, so standardisation reflects only the metric that
    // was kept.
    stats_ = compute_feature_stats(records_);
}

double MetaModel::distance(const CorpusFeatures& query, const MetaTrainingRecord& record) const {
    const MetaVector a = standardise(meta_features(query), stats_);
    const MetaVector b = standardise(meta_features(record.features), stats_);
    double sq = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) sq += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(sq);
}

std::vector<RankedRecord> NearestNeighborMetaModel::rank_candidates(const CorpusFeatures& features) const {
    std::vector<RankedRecord> out;
    out.reserve(records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) out.push_back({i, distance(features, records_[i])});
    // The stable sort leaves records at equal distance in training order, and a NaN distance with
    // its sign bit clear sorts after every number.
    std::stable_sort(out.begin(), out.end(), [](const RankedRecord& a, const RankedRecord& b) {
        return total_order_key(a.distance) < total_order_key(b.distance);
    });
    return out;
}

std::optional<std::string> unusable_training_record(std::span<const MetaTrainingRecord> records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The message names the record and the field, such as records[3].best_score, and the first
        // problem found is the one reported.
        const std::string at = "records[" + std::to_string(i) + "]";
        if (auto bad = non_finite_feature(records[i].features)) return at + ".features: " + *bad;
        if (!std::isfinite(records[i].best_score))
            return at + ".best_score must be finite, got " + format_display(records[i].best_score);
        if (records[i].score_lift && !std::isfinite(*records[i].score_lift))
            return at + ".score_lift must be finite or None, got " + format_display(*records[i].score_lift);
    }
    return std::nullopt;
}

Result<config::PipelineConfig, std::string> NearestNeighborMetaModel::predict(const CorpusFeatures& features) const {
    if (records_.empty())
        return Err{std::string("NearestNeighborMetaModel::predict called before fit(); call .fit(records) with at "
                               "least one record first")};
    return records_[rank_candidates(features).front().index].best_config;
}

DistanceWeightedMetaModel::DistanceWeightedMetaModel(double epsilon)
    : epsilon_(std::isnan(epsilon) || epsilon < 1e-12 ? 1e-12 : epsilon) {}

std::vector<ScoredRecord> DistanceWeightedMetaModel::score_candidates(const CorpusFeatures& features) const {
    std::vector<ScoredRecord> out;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const MetaTrainingRecord& r = records_[i];
        const double quality = r.score_lift ? *r.score_lift : r.best_score;
        if (!std::isfinite(quality)) continue;
        const double d = distance(features, r);
        // Example: a lift of 0.2 at distance 0.5 scores about 0.4 and beats a best score of 0.9 at
        // distance 3, which scores 0.3; negative qualities rank below every positive one.
        const double score = quality / (d + epsilon_);
        if (!std::isfinite(score)) continue;
        out.push_back({i, score, d});
    }
    std::stable_sort(out.begin(), out.end(), [](const ScoredRecord& a, const ScoredRecord& b) {
        // Sorted descending by score; ties keep training order.
        return total_order_key(a.score) > total_order_key(b.score);
    });
    return out;
}

Result<config::PipelineConfig, std::string> DistanceWeightedMetaModel::predict(const CorpusFeatures& features) const {
    if (records_.empty())
        return Err{std::string("DistanceWeightedMetaModel::predict called before fit(); call .fit(records) with at "
                               "least one record first")};
    const auto scored = score_candidates(features);
    // If every record was skipped for a non-finite quality or score, the first fitted record is
    // used.
    return records_[scored.empty() ? 0 : scored.front().index].best_config;
}

}  // namespace korvane::tuner
