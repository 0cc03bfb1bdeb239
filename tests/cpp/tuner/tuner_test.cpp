/*
 * Tests the configuration search: validating a SearchSpace against a strategy, reading it from
 * JSON, decoding grid indices, random sampling, the TPE helpers, and auto_tune runs over small
 * synthetic corpora. A SearchSpace holds one candidate list per tunable axis. The grid, random and
 * Bayesian strategies each turn it into PipelineConfig trials, which auto_tune builds and scores
 * with a named metric, returning a TuneReport and the best pipeline. Random draws advance a
 * splitmix64 state passed by reference, so tests reproduce a sequence by replaying the same seed.
 * Threaded tests change the global thread count, restore it, and expect reports that are identical
 * bit for bit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json_reader.hpp"
#include "common/parallel.hpp"
#include "common/random.hpp"
#include "metrics/lookup.hpp"
#include "tuner/search_space.hpp"
#include "tuner/tuner.hpp"

namespace korvane::tuner {
namespace {

using config::PipelineConfig;
using config::ProjectionKind;

// Turns validate's optional message into a string, empty when the space is valid, so tests can
// compare text directly.
std::string message_of(const SearchSpace& space, const SearchStrategy& strategy) {
    auto m = validate(space, strategy);
    return m ? *m : "";
}

// Axes used only by other projection kinds may be empty while those kinds are not listed. Adding
// UmapSphere makes umap_n_epochs required.
TEST(SearchSpaceValidation, PcaOnlyNeedsNoKindAxes) {
    SearchSpace s;
    s.projection_kinds = {ProjectionKind::Pca};
    s.umap_n_epochs.clear();
    s.laplacian_k_neighbors.clear();
    EXPECT_EQ(validate(s, GridStrategy{}), std::nullopt);
    s.projection_kinds = {ProjectionKind::Pca, ProjectionKind::UmapSphere};
    EXPECT_EQ(message_of(s, GridStrategy{}), "axis `umap_n_epochs` is empty");
}

// Axis emptiness is checked before strategy rules, so a cleared threshold_base hides the budget
// error, and projection_kinds is reported ahead of threshold_base.
TEST(SearchSpaceValidation, AxesBeforeStrategyAndStrategyRules) {
    SearchSpace s;
    EXPECT_EQ(message_of(s, RandomStrategy{std::nullopt, 0, 0}), "Random search requires budget >= 1");
    EXPECT_EQ(validate(s, RandomStrategy{std::nullopt, 1, 0}), std::nullopt);
    EXPECT_EQ(message_of(s, BayesianStrategy{std::nullopt, 1, 4, 0.25, 0}),
              "Bayesian search requires budget >= 2 (got 1)");
    EXPECT_EQ(message_of(s, BayesianStrategy{std::nullopt, 5, 1, 0.25, 0}),
              "Bayesian search requires warmup >= 2 (got 1)");
    // Gamma must lie in an open interval, so 1.0 fails, and NaN fails every comparison.
    EXPECT_EQ(message_of(s, BayesianStrategy{std::nullopt, 5, 2, 1.0, 0}), "Bayesian gamma must be in (0, 1), got 1");
    EXPECT_EQ(message_of(s, BayesianStrategy{std::nullopt, 5, 2, std::nan(""), 0}),
              "Bayesian gamma must be in (0, 1), got NaN");
    s.threshold_base.clear();
    EXPECT_EQ(message_of(s, RandomStrategy{std::nullopt, 0, 0}), "axis `threshold_base` is empty");
    s.projection_kinds.clear();
    EXPECT_EQ(message_of(s, GridStrategy{}), "axis `projection_kinds` is empty");
}

// Fields are read in declared order, and the first absent required one is named.
TEST(SearchSpaceMapping, EveryListIsRequiredInDeclaredOrder) {
    auto read = [](std::string_view text) {
        auto value = json::parse(text);
        EXPECT_TRUE(value.ok());
        return record::read<SearchSpace>(value.value());
    };
    auto partial = read(R"({"projection_kinds": ["Pca"], "umap_min_dist": []})");
    ASSERT_FALSE(partial.ok());
    EXPECT_EQ(partial.error().message, "missing field `laplacian_k_neighbors`");

    json::Value full = record::to_value(SearchSpace{});
    // A copy of the members in serialized order, so pop_back removes fields from the end.
    json::Object members = *full.as_object();
    // The neighbour-sphere lists come last and are optional: without them the space reads with
    // their defaults.
    members.pop_back();
    members.pop_back();
    auto without_optional = record::read<SearchSpace>(json::Value(members));
    ASSERT_TRUE(without_optional.ok());
    EXPECT_EQ(without_optional.value(), SearchSpace{});
    members.pop_back();  // umap_min_dist is not last in declared order; remove min_evr_improvement
    auto missing_last = record::read<SearchSpace>(json::Value(members));
    ASSERT_FALSE(missing_last.ok());
    EXPECT_EQ(missing_last.error().message, "missing field `min_evr_improvement`");

    members = *full.as_object();
    // Unknown members are ignored when reading.
    members.push_back(json::Member{"extra", json::Value(1.0)});
    auto with_extra = record::read<SearchSpace>(json::Value(members));
    ASSERT_TRUE(with_extra.ok());
    EXPECT_EQ(with_extra.value(), SearchSpace{});
}

// The default space has 7290 points. An index is decoded digit by digit, with num_domain_groups as
// the fastest-changing digit.
TEST(SearchSpaceGrid, DefaultCardinalityAndMixedRadixDecoding) {
    const SearchSpace s;
    EXPECT_EQ(grid_cardinality(s), 7290u);
    const PipelineConfig base;
    const auto first = config_at_index(s, 0, base);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->projection_kind, ProjectionKind::Pca);
    EXPECT_EQ(first->routing.num_domain_groups, 3u);
    // num_domain_groups varies fastest, then low_evr_threshold.
    EXPECT_EQ(config_at_index(s, 1, base)->routing.num_domain_groups, 5u);
    EXPECT_EQ(config_at_index(s, 3, base)->routing.low_evr_threshold, 0.35);
    const auto lap = config_at_index(s, 729 + 729 * 2, base);  // second laplacian k, first threshold
    ASSERT_TRUE(lap);
    EXPECT_EQ(lap->projection_kind, ProjectionKind::LaplacianEigenmap);
    EXPECT_EQ(lap->laplacian.k_neighbors, 25u);
    EXPECT_EQ(lap->laplacian.active_threshold, 0.03);
    // Valid indices run from 0 to 7289; 7290 is one past the end and yields nullopt.
    EXPECT_EQ(config_at_index(s, 7290, base), std::nullopt);
}

// The helper replays splitmix64 from the same seed until it reaches the state sample left behind,
// counting draws up to 20. Pca and KernelPca take 7 draws, Laplacian two more and UMAP four more,
// matching the number of axes specific to each kind.
TEST(SearchSpaceSample, DrawCountDependsOnKind) {
    auto draws_for = [](ProjectionKind kind) {
        SearchSpace s;
        s.projection_kinds = {kind};
        std::uint64_t state = 42;
        (void)sample(s, state, PipelineConfig{});
        std::uint64_t reference = 42;
        int n = 0;
        while (reference != state && n < 20) {
            (void)random::splitmix64_next_u64(reference);
            ++n;
        }
        return n;
    };
    EXPECT_EQ(draws_for(ProjectionKind::Pca), 7);
    EXPECT_EQ(draws_for(ProjectionKind::KernelPca), 7);
    EXPECT_EQ(draws_for(ProjectionKind::LaplacianEigenmap), 9);
    EXPECT_EQ(draws_for(ProjectionKind::UmapSphere), 11);
}

TEST(Tpe, CategoricalPrefersGoodCandidates) {
    std::uint64_t state = 7;
    int first = 0;
    // With {5, 0} and {0, 5}, index 0 is the favoured candidate and must win more than 170 of 200
    // picks.
    for (int i = 0; i < 200; ++i) first += pick_categorical(state, {5, 0}, {0, 5}) == 0 ? 1 : 0;
    EXPECT_GT(first, 170);
    std::uint64_t empty_state = 1;
    EXPECT_EQ(pick_categorical(empty_state, {}, {}), 0u);
    EXPECT_NE(empty_state, 1u);  // one draw consumed even without candidates
}

// With a single trial, tpe_propose gives the same config as sample from the same seed and advances
// the state by the same amount.
TEST(Tpe, OneTrialIsAUniformSampleAndNearestCountingDecides) {
    const SearchSpace s;
    const PipelineConfig base;
    std::vector<TrialRecord> one{TrialRecord{base, 0.5, {}, 0}};
    std::uint64_t a = 9, b = 9;
    EXPECT_EQ(tpe_propose(s, base, one, a, 0.25), sample(s, b, base));
    EXPECT_EQ(a, b);

    // Off-grid values count for the nearest candidate: 0.52 for 0.5, so with many trials the good
    // set pulls the proposal to 0.5 on threshold_base.
    std::vector<TrialRecord> trials;
    for (int i = 0; i < 40; ++i) {
        PipelineConfig c = base;
        c.bridges.threshold_base = i < 20 ? 0.52 : 0.61;
        trials.push_back(TrialRecord{c, i < 20 ? 1.0 : 0.0, {}, 0});
    }
    std::uint64_t state = 3;
    int near_half = 0;
    // More than 35 of 50 proposals must land on 0.5, the candidate nearest the well-scored 0.52
    // trials.
    for (int i = 0; i < 50; ++i) near_half += tpe_propose(s, base, trials, state, 0.5).bridges.threshold_base == 0.5;
    EXPECT_GT(near_half, 35);
}

// ---- runs ----

struct Corpus {
    // The labels double as categories, and view() points into flat.
    std::vector<std::string> labels;
    std::vector<double> flat;
    std::size_t dim = 0;
    RowsView view() const { return {flat.data(), labels.size(), dim, nullptr}; }
};

// Point i gets Gaussian noise scaled by 0.4 plus 2.0 on axis i % k, and label "c" followed by i %
// k, so labels match clusters. k must not exceed dim for the cluster axes to be distinct.
Corpus clustered(std::size_t n, std::size_t k, std::size_t dim, std::uint64_t seed) {
    Corpus c;
    c.dim = dim;
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < n; ++i) {
        const auto g = random::gaussian_vector(state, dim);
        for (std::size_t j = 0; j < dim; ++j) c.flat.push_back(0.4 * g[j] + (j == i % k ? 2.0 : 0.0));
        c.labels.push_back("c" + std::to_string(i % k));
    }
    return c;
}

PipelineConfig small_base() {
    PipelineConfig c;
    // Reduced spatial sample counts keep each trial short.
    c.spatial = {1000, 500, 1000};
    return c;
}

// Pca plus Laplacian with two k values, so several trials can share one fitted projection.
SearchSpace small_space() {
    SearchSpace s;
    s.projection_kinds = {ProjectionKind::Pca, ProjectionKind::LaplacianEigenmap};
    s.laplacian_k_neighbors = {8, 12};
    return s;
}

// Scores with default_composite from small_base and passes auto_tune's result through unchanged.
Result<TuneOutcome, pipeline::PipelineError> run(const Corpus& c, const SearchSpace& s, const SearchStrategy& st) {
    auto metric = metrics::quality_metric_by_name("default_composite");
    EXPECT_TRUE(metric.ok());
    return auto_tune(c.labels, c.view(), s, *metric.value(), st, small_base());
}

// A budget of 1 evaluates only the base config. With a budget of 6, trials plus failures make up
// all six scheduled. best_score is the maximum trial score, and the returned pipeline was built
// with best_config.
TEST(AutoTune, RandomBudgetCountsEveryScheduledTrial) {
    const Corpus c = clustered(90, 3, 8, 1);
    auto one = run(c, small_space(), RandomStrategy{std::nullopt, 1, 5});
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one.value().report.trials.size(), 1u);
    EXPECT_EQ(one.value().report.trials[0].config, small_base());
    EXPECT_EQ(one.value().report.metric_name, "default_composite");

    auto six = run(c, small_space(), RandomStrategy{std::nullopt, 6, 5});
    ASSERT_TRUE(six.ok());
    const TuneReport& r = six.value().report;
    EXPECT_EQ(r.trials.size() + r.failures.size(), 6u);
    double best = -1.0, sum = 0.0;
    for (const auto& t : r.trials) {
        best = std::max(best, t.score);
        sum += t.score;
    }
    EXPECT_EQ(r.best_score, best);
    // DOUBLE_EQ, because mean_score may sum in a different order from this loop.
    EXPECT_DOUBLE_EQ(r.mean_score(), sum / static_cast<double>(r.trials.size()));
    EXPECT_EQ(six.value().pipeline.config(), r.best_config);
}

TEST(AutoTune, BayesianSchedulesBaseWarmupAndProposals) {
    const Corpus c = clustered(60, 3, 6, 2);
    auto out = run(c, small_space(), BayesianStrategy{std::nullopt, 8, 3, 0.25, 11});
    ASSERT_TRUE(out.ok());
    const TuneReport& r = out.value().report;
    EXPECT_EQ(r.trials.size() + r.failures.size(), 8u);
    // The warm-up stream is the random sampler's: base, then two samples from the same seed.
    std::uint64_t state = 11;
    ASSERT_GE(r.trials.size(), 3u);
    EXPECT_EQ(r.trials[0].config, small_base());
    EXPECT_EQ(r.trials[1].config, sample(small_space(), state, small_base()));
    EXPECT_EQ(r.trials[2].config, sample(small_space(), state, small_base()));
}

// Two values on two axes give 4 grid points. Grid runs all of them with no budget, and the trials
// are expected in grid index order.
TEST(AutoTune, GridIgnoresBudgetAndWalksEveryPoint) {
    const Corpus c = clustered(60, 3, 6, 3);
    SearchSpace s;
    s.projection_kinds = {ProjectionKind::Pca};
    s.num_domain_groups = {2, 3};
    s.low_evr_threshold = {0.35};
    s.overlap_artifact_territorial = {0.3};
    s.threshold_base = {0.4, 0.6};
    s.threshold_evr_penalty = {0.4};
    s.min_evr_improvement = {0.1};
    auto out = run(c, s, GridStrategy{});
    ASSERT_TRUE(out.ok());
    const TuneReport& r = out.value().report;
    ASSERT_EQ(r.trials.size() + r.failures.size(), 4u);
    for (std::size_t i = 0; i < r.trials.size(); ++i)
        EXPECT_EQ(r.trials[i].config, *config_at_index(s, i, small_base()));
}

// Two points in one category fail every trial. The error states the scheduled count, 3, and quotes
// the first failure.
TEST(AutoTune, AllFailingReportsTheScheduledCount) {
    const Corpus c = clustered(2, 1, 4, 4);
    auto out = run(c, small_space(), RandomStrategy{std::nullopt, 3, 0});
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(pipeline::display(out.error()).starts_with("auto_tune produced no successful trials (3 failures); "
                                                           "the first failed with: "));
}

// The space is rejected before the tiny corpus is used, so the space error is the one reported.
TEST(AutoTune, InvalidSpaceIsReportedBeforeAnyWork) {
    const Corpus c = clustered(2, 1, 4, 4);
    SearchSpace s;
    s.projection_kinds = {ProjectionKind::UmapSphere};
    s.umap_n_epochs.clear();
    auto out = run(c, s, GridStrategy{});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(pipeline::display(out.error()), "invalid search space: axis `umap_n_epochs` is empty");
}

// Two epoch counts times two penalties give four UMAP trials that all use 8 neighbours, and the
// report shows one graph build for them.
TEST(AutoTune, UmapGraphIsBuiltOncePerNeighbourCount) {
    const Corpus c = clustered(60, 3, 6, 5);
    SearchSpace s;
    s.projection_kinds = {ProjectionKind::UmapSphere};
    s.umap_n_neighbors = {8};
    s.umap_n_epochs = {10, 20};
    s.umap_category_weight = {1.5};
    s.umap_min_dist = {0.1};
    s.num_domain_groups = {3};
    s.low_evr_threshold = {0.35};
    s.overlap_artifact_territorial = {0.3};
    s.threshold_base = {0.5};
    s.threshold_evr_penalty = {0.2, 0.4};
    s.min_evr_improvement = {0.1};
    auto out = run(c, s, GridStrategy{});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value().report.trials.size(), 4u);
    EXPECT_EQ(out.value().report.umap_graph_builds, 1u);
}

// Scores are compared as bit patterns, so a last-bit difference fails the test.
void expect_same_reports(const TuneReport& a, const TuneReport& b) {
    ASSERT_EQ(a.trials.size(), b.trials.size());
    for (std::size_t i = 0; i < a.trials.size(); ++i) {
        EXPECT_EQ(a.trials[i].config, b.trials[i].config);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.trials[i].score), std::bit_cast<std::uint64_t>(b.trials[i].score));
        EXPECT_EQ(a.trials[i].components, b.trials[i].components);
    }
    EXPECT_EQ(a.failures.size(), b.failures.size());
    EXPECT_EQ(a.best_config, b.best_config);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.best_score), std::bit_cast<std::uint64_t>(b.best_score));
}

// The Bayesian seed 17 is fixed for both runs, so any difference between them would come from the
// thread count.
TEST(AutoTune, OneAndTwoThreadsGiveIdenticalReports) {
    const Corpus c = clustered(300, 4, 10, 6);
    const BayesianStrategy strategy{std::nullopt, 6, 3, 0.3, 17};
    parallel::set_thread_count(1);
    auto one = run(c, small_space(), strategy);
    parallel::set_thread_count(2);
    auto two = run(c, small_space(), strategy);
    parallel::set_thread_count(0);
    ASSERT_TRUE(one.ok());
    ASSERT_TRUE(two.ok());
    expect_same_reports(one.value().report, two.value().report);
}

// Trials that share a fitted projection take their layout scores from the first of them; each
// trial's score and breakdown must still be those of its pipeline built and scored on its own.
class SharedLayoutScores : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedLayoutScores, EqualScoringEveryTrialFromScratch) {
    const Corpus c = clustered(240, 4, 10, 8);
    const metrics::MetricCorpus corpus{c.view(), c.labels};
    auto metric = metrics::quality_metric_by_name(GetParam(), &corpus);
    ASSERT_TRUE(metric.ok());
    auto out = auto_tune(c.labels, c.view(), small_space(), *metric.value(), RandomStrategy{std::nullopt, 10, 3},
                         small_base());
    ASSERT_TRUE(out.ok());
    const TuneReport& r = out.value().report;
    std::size_t pca = 0;
    for (const TrialRecord& t : r.trials) {
        // Every Pca trial fits the same Pca projection, since that kind has no axes of its own
        // here.
        pca += t.config.projection_kind == ProjectionKind::Pca;
        // Each trial's config is rebuilt and rescored on its own, for a bit-for-bit comparison
        // with the report.
        auto alone = pipeline::KorvanePipeline::new_with_config(c.labels, c.view(), t.config);
        ASSERT_TRUE(alone.ok());
        const metrics::ScoreBreakdown scored = metric.value()->score_with_components(alone.value());
        EXPECT_EQ(std::bit_cast<std::uint64_t>(t.score), std::bit_cast<std::uint64_t>(scored.score));
        EXPECT_EQ(t.components, scored.components);
    }
    EXPECT_GE(pca, 3u);  // several trials did share one projection
}

// Each metric is created with the MetricCorpus built from the same corpus.
INSTANTIATE_TEST_SUITE_P(Metrics, SharedLayoutScores,
                         ::testing::Values("default_composite", "connectivity_composite", "faithful_composite",
                                           "graph_modularity", "bridge_diversity"));

}  // namespace
}  // namespace korvane::tuner
