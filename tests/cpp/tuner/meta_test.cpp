/*
 * Tests the meta-tuning layer. CorpusFeatures::extract reduces a labelled embedding matrix to
 * scalar features, pairwise_similarity averages cosine similarity over pairs, and the meta models
 * recommend a PipelineConfig for a corpus from past training records. Rows owns a flat row-major
 * buffer and exposes it as a RowsView without an offsets table; the error test builds a RowsView
 * with offsets to express ragged rows. The record helper varies only n_items, scores, the metric
 * name and the routing group count, so a prediction can be read off num_domain_groups. The models
 * must be fit before predict.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "common/random.hpp"
#include "tuner/corpus_features.hpp"
#include "tuner/meta_model.hpp"

namespace korvane::tuner {
namespace {

// Owns the buffer that view() points into, so a Rows must outlive any view taken from it.
struct Rows {
    std::vector<double> flat;
    std::size_t n = 0, dim = 0;
    // The last member is the offsets table; nullptr means every row has dim values.
    RowsView view() const { return {flat.data(), n, dim, nullptr}; }
};

TEST(CorpusFeatures, ThresholdMedianAndOneCategory) {
    // Row 0: 0.05 is inactive (strictly above counts), inactive magnitudes 0.01, 0.03, 0.05 -> 0.03.
    // Row 1: all zeros, every component inactive, noise 0.
    Rows r{{0.01, -0.03, 0.05, 1.0, 0.0, 0.0, 0.0, 0.0}, 2, 4};
    const std::vector<std::string> cats{"a", "a"};
    auto f = CorpusFeatures::extract(cats, r.view());
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.value().n_categories, 1u);
    EXPECT_EQ(f.value().category_size_entropy, 0.0);
    // Sparsity here is the fraction of active components per row: 1/4 in row 0 (only 1.0) and 0 in
    // row 1, which average to 1/8.
    EXPECT_EQ(f.value().mean_sparsity, 1.0 / 8.0);
    // Noise is the median inactive magnitude per row, averaged over rows: 0.03 and 0.
    EXPECT_EQ(f.value().noise_estimate, (0.03 + 0.0) / 2.0);
    EXPECT_EQ(f.value().mean_intra_category_similarity, 0.0);  // the zero row contributes 0
    EXPECT_EQ(f.value().mean_inter_category_similarity, 0.0);
    // With a single category there are no cross-category pairs, so the inter and separation
    // features are 0.
    EXPECT_EQ(f.value().category_separation_ratio, 0.0);
}

// The inactive magnitudes are 0.01 and 0.03. With an even count the upper middle value is taken,
// giving 0.03 rather than their mean 0.02.
TEST(CorpusFeatures, UpperMedianOfTwo) {
    Rows r{{0.01, 0.03, 1.0}, 1, 3};
    const std::vector<std::string> cats{"a"};
    auto f = CorpusFeatures::extract(cats, r.view());
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.value().noise_estimate, 0.03);
}

TEST(CorpusFeatures, Errors) {
    Rows empty{{}, 0, 3};
    // The empty corpus check comes before the length comparison between categories and rows.
    EXPECT_EQ(CorpusFeatures::extract({}, empty.view()).error(), "cannot extract features from an empty corpus");
    Rows one{{1.0, 2.0}, 1, 2};
    const std::vector<std::string> two{"a", "b"};
    EXPECT_EQ(CorpusFeatures::extract(two, one.view()).error(), "categories length 2 does not match embeddings length 1");
    const std::vector<double> data{1.0, 2.0, 3.0};
    const std::size_t offsets[] = {0, 2, 3};
    // Offsets {0, 2, 3} describe rows of length 2 and 1. The message gives dim 2, the first row's
    // length, so row 1 is reported as ragged.
    RowsView ragged{data.data(), 2, 0, offsets};
    EXPECT_EQ(CorpusFeatures::extract(two, ragged).error(), "ragged embeddings: row 1 length 1 != dim 2");
}

// In one dimension cosine similarity is the product of signs: pairs within a category give 1 and
// pairs across give -1. Two equal-sized categories give a size entropy of exactly 1, and a single
// axis gives utilization entropy 0.
TEST(CorpusFeatures, OneDimensionAndSeparation) {
    Rows r{{1.0, 2.0, -1.0, -3.0}, 4, 1};
    const std::vector<std::string> cats{"a", "a", "b", "b"};
    auto f = CorpusFeatures::extract(cats, r.view());
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.value().axis_utilization_entropy, 0.0);
    EXPECT_EQ(f.value().mean_intra_category_similarity, 1.0);
    EXPECT_EQ(f.value().mean_inter_category_similarity, -1.0);
    EXPECT_EQ(f.value().category_size_entropy, 1.0);
}

TEST(CorpusFeatures, PooledSimilarityMatchesOneThread) {
    Rows r;
    r.n = 400;
    r.dim = 16;
    std::uint64_t state = 5;
    r.flat = random::gaussian_vector(state, r.n * r.dim);
    std::vector<std::string> cats;
    for (std::size_t i = 0; i < r.n; ++i) cats.push_back("c" + std::to_string(i % 5));
    parallel::set_thread_count(1);
    // The result with true is checked below against the mean over pairs from different categories.
    const double one = pairwise_similarity(r.view(), cats, true);
    parallel::set_thread_count(2);
    // EXPECT_EQ rather than NEAR: splitting the pairs over two threads must not change even the
    // last bit of the result.
    const double two = pairwise_similarity(r.view(), cats, true);
    // Resets the thread setting so later tests do not run with two threads.
    parallel::set_thread_count(0);
    EXPECT_EQ(one, two);
    // Sequential reference over all pairs.
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < r.n; ++i)
        for (std::size_t j = i + 1; j < r.n; ++j) {
            if (cats[i] == cats[j]) continue;
            double dot = 0, na = 0, nb = 0;
            for (std::size_t k = 0; k < r.dim; ++k) {
                dot += r.flat[i * r.dim + k] * r.flat[j * r.dim + k];
                na += r.flat[i * r.dim + k] * r.flat[i * r.dim + k];
                nb += r.flat[j * r.dim + k] * r.flat[j * r.dim + k];
            }
            sum += dot / (std::sqrt(na) * std::sqrt(nb));
            ++count;
        }
    // The reference sums pairs in plain i, j order, which may round differently from the pooled
    // sum, so a tolerance is used here.
    EXPECT_NEAR(one, sum / static_cast<double>(count), 1e-12);
}

// corpus_id is derived from n_items. Categories and dim are fixed at 3 and 8, matching the queries
// below, so only n_items separates records.
MetaTrainingRecord record(std::string metric, std::uint64_t n_items, double best, std::optional<double> lift,
                          std::uint64_t groups) {
    MetaTrainingRecord r;
    r.corpus_id = "c" + std::to_string(n_items);
    r.features.n_items = n_items;
    r.features.n_categories = 3;
    r.features.dim = 8;
    r.best_score = best;
    r.score_lift = lift;
    r.metric_name = std::move(metric);
    r.best_config.routing.num_domain_groups = groups;
    return r;
}

// The message names the concrete model type. Fitting with an empty list still counts as not
// fitted.
TEST(MetaModels, PredictBeforeFitNamesTheModel) {
    CorpusFeatures q;
    EXPECT_EQ(NearestNeighborMetaModel().predict(q).error(),
              "NearestNeighborMetaModel::predict called before fit(); call .fit(records) with at least one record "
              "first");
    DistanceWeightedMetaModel dw;
    dw.fit({});
    EXPECT_EQ(dw.predict(q).error(),
              "DistanceWeightedMetaModel::predict called before fit(); call .fit(records) with at least one record "
              "first");
}

// Metrics "a" and "b" each have two records, a tie. The greater name "b" wins, and its records
// keep their input order.
TEST(MetaModels, DominantMetricTiesGoToGreatestName) {
    const std::vector<MetaTrainingRecord> rs{record("a", 10, 0.5, {}, 1), record("b", 20, 0.5, {}, 2),
                                             record("a", 30, 0.5, {}, 3), record("b", 40, 0.5, {}, 4)};
    const auto kept = filter_dominant_metric(rs);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].features.n_items, 20u);
    EXPECT_EQ(kept[1].features.n_items, 40u);
}

// With records at 100 and 10000 items, a 9000-item query lands nearer the 10000 record (7 groups)
// and a 120-item query nearer the 100 record (3 groups).
TEST(MetaModels, NearestPicksClosestAndSingleRecordAlwaysWins) {
    NearestNeighborMetaModel nn;
    nn.fit(std::vector<MetaTrainingRecord>{record("m", 100, 0.5, {}, 3), record("m", 10000, 0.5, {}, 7)});
    CorpusFeatures q;
    q.n_items = 9000;
    q.n_categories = 3;
    q.dim = 8;
    EXPECT_EQ(nn.predict(q).value().routing.num_domain_groups, 7u);
    q.n_items = 120;
    EXPECT_EQ(nn.predict(q).value().routing.num_domain_groups, 3u);

    nn.fit(std::vector<MetaTrainingRecord>{record("m", 100, 0.5, {}, 4)});
    // A single record gives zero spread in every feature. Even a query with a million items still
    // gets that record's config.
    for (double sd : nn.stats().stds) EXPECT_EQ(sd, 0.0);
    q.n_items = 1000000;
    EXPECT_EQ(nn.predict(q).value().routing.num_domain_groups, 4u);
}

// Epsilon values of 0 and NaN are both replaced by 1e-12. The expected score 0.4 / 1e-12 uses the
// lift 0.4, not best_score 0.9, with epsilon as the divisor.
TEST(MetaModels, DistanceWeightedUsesLiftAndClampsEpsilon) {
    DistanceWeightedMetaModel dw(0.0);
    EXPECT_EQ(dw.epsilon(), 1e-12);
    EXPECT_EQ(DistanceWeightedMetaModel(std::nan("")).epsilon(), 1e-12);
    dw.fit(std::vector<MetaTrainingRecord>{record("m", 100, 0.9, 0.4, 4)});
    const auto scored = dw.score_candidates(CorpusFeatures{});
    ASSERT_EQ(scored.size(), 1u);
    EXPECT_EQ(scored[0].score, 0.4 / 1e-12);

    // Similar quality: the nearer record wins; far better quality can outweigh distance.
    DistanceWeightedMetaModel model;
    model.fit(std::vector<MetaTrainingRecord>{record("m", 100, 0.5, {}, 3), record("m", 10000, 0.5, {}, 7)});
    CorpusFeatures q;
    q.n_items = 110;
    q.n_categories = 3;
    q.dim = 8;
    // The best scores are equal, so distance decides: 110 items is nearer 100 than 10000, giving 3
    // groups.
    EXPECT_EQ(model.predict(q).value().routing.num_domain_groups, 3u);
}

}  // namespace
}  // namespace korvane::tuner
