// Meta-learning: records of tuned corpora and the models that predict a configuration for an
// unseen corpus from its features.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "config/pipeline_config.hpp"
#include "tuner/corpus_features.hpp"

namespace korvane::tuner {

struct MetaTrainingRecord {
    std::string corpus_id;
    CorpusFeatures features;
    config::PipelineConfig best_config;
    double best_score = 0.0;
    std::optional<double> score_lift;
    std::string metric_name;
    std::string strategy;
    std::string timestamp;

    friend bool operator==(const MetaTrainingRecord&, const MetaTrainingRecord&) = default;
};

// The first record a model cannot learn from, as "records[2].best_score must be finite, got NaN":
// non-finite features or scores.
std::optional<std::string> unusable_training_record(std::span<const MetaTrainingRecord> records);

constexpr auto record_schema(std::type_identity<MetaTrainingRecord>) {
    using R = MetaTrainingRecord;
    return record::schema<R>("MetaTrainingRecord", record::required("corpus_id", &R::corpus_id),
                             record::required("features", &R::features),
                             record::required("best_config", &R::best_config),
                             record::required("best_score", &R::best_score), record::field("score_lift", &R::score_lift),
                             record::required("metric_name", &R::metric_name),
                             record::required("strategy", &R::strategy),
                             record::required("timestamp", &R::timestamp));
}

using MetaVector = std::array<double, 10>;

// The ten values corpora are compared on (log counts, then the shape figures).
MetaVector meta_features(const CorpusFeatures& features);

struct FeatureStats {
    MetaVector means{};
    MetaVector stds{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
};

FeatureStats compute_feature_stats(std::span<const MetaTrainingRecord> records);
// The records of the most common metric name (ties to the greatest name), in input order.
std::vector<MetaTrainingRecord> filter_dominant_metric(std::span<const MetaTrainingRecord> records);

class MetaModel {
public:
    virtual ~MetaModel() = default;
    virtual std::string_view name() const = 0;
    // Keeps the records of the dominant metric and their statistics; never fails.
    void fit(std::span<const MetaTrainingRecord> records);
    virtual Result<config::PipelineConfig, std::string> predict(const CorpusFeatures& features) const = 0;

    const std::vector<MetaTrainingRecord>& records() const noexcept { return records_; }
    const FeatureStats& stats() const noexcept { return stats_; }

protected:
    double distance(const CorpusFeatures& query, const MetaTrainingRecord& record) const;

    std::vector<MetaTrainingRecord> records_;
    FeatureStats stats_;
};

struct RankedRecord {
    std::size_t index = 0;
    double distance = 0.0;
};

struct ScoredRecord {
    std::size_t index = 0;
    double score = 0.0;
    double distance = 0.0;
};

class NearestNeighborMetaModel final : public MetaModel {
public:
    std::string_view name() const override { return "nearest_neighbor"; }
    std::vector<RankedRecord> rank_candidates(const CorpusFeatures& features) const;
    Result<config::PipelineConfig, std::string> predict(const CorpusFeatures& features) const override;
};

class DistanceWeightedMetaModel final : public MetaModel {
public:
    static constexpr double kDefaultEpsilon = 0.1;
    explicit DistanceWeightedMetaModel(double epsilon = kDefaultEpsilon);

    std::string_view name() const override { return "distance_weighted"; }
    double epsilon() const noexcept { return epsilon_; }
    std::vector<ScoredRecord> score_candidates(const CorpusFeatures& features) const;
    Result<config::PipelineConfig, std::string> predict(const CorpusFeatures& features) const override;

private:
    double epsilon_;
};

}  // namespace korvane::tuner
