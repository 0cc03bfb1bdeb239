/*
 * Tests the self-tuning stage: the validation messages for weights and config, the prune mask that
 * flags low-quality concepts per category, pruning that keeps a parallel vector aligned, and the
 * run_self_tune loop. Validation returns a result holding either a value or the first failing
 * message, and CorpusQuality::create adds a prefix to the weights' message. The corpus helper
 * labels each concept by its index, so label checks after pruning show which original positions
 * survived. The loop tests share one CorpusQuality object across runs and read its last_breakdown
 * afterwards, so they rely on that object keeping state between calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "self_tune/config.hpp"
#include "self_tune/corpus_quality.hpp"
#include "self_tune/loop.hpp"

namespace korvane::self_tune {
namespace {

// All-zero weights are reported on their own. With NaN in the first slot and a negative weight
// after it, the NaN is the one named as non-finite.
TEST(CorpusQualityWeights, FirstFailureWins) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ((CorpusQualityWeights{0, 0, 0, 0}.validate().error()), "all weights are zero");
    EXPECT_EQ((CorpusQualityWeights{0.3, -0.1, 0.2, 0.2}.validate().error()), "negative weight: -0.1");
    EXPECT_EQ((CorpusQualityWeights{nan, -1, 0, 0}.validate().error()), "non-finite weight: NaN");
    // On success validate yields the weight sum. The expected value is written as the same sum of
    // the defaults, so EXPECT_EQ compares identical floating-point results.
    EXPECT_EQ((CorpusQualityWeights{}.validate().value()), 0.30 + 0.30 + 0.20 + 0.20);
    EXPECT_EQ(CorpusQuality::create({0, 0, 0, 0}).error(), "CorpusQualityWeights::validate failed: all weights are zero");
}

// Each block resets c to defaults first, so only one field is invalid at a time and the message
// checked belongs to that field.
TEST(SelfTuneConfig, ValidationMessages) {
    SelfTuneConfig c;
    EXPECT_TRUE(c.validate().ok());
    c.home_affinity_smoothing = 1.5;
    EXPECT_EQ(c.validate().error(), "home_affinity_smoothing must be in [0, 1], got 1.5");
    c = {};
    // NaN fails the [0, 1] range check and is printed as "NaN".
    c.curvature_outlier_penalty = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(c.validate().error(), "curvature_outlier_penalty must be in [0, 1], got NaN");
    c = {};
    c.bridge_genuine_boost = 0.9;
    EXPECT_EQ(c.validate().error(), "bridge_genuine_boost must be >= 1.0, got 0.9");
    c = {};
    // -inf is rejected under the "finite" clause of the rule, not only the sign clause.
    c.plateau_epsilon = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(c.validate().error(), "plateau_epsilon must be finite and >= 0.0, got -inf");
    c = {};
    c.max_iterations = 0;
    EXPECT_EQ(c.validate().error(), "max_iterations must be >= 1");
    // kMaxIterations is an inclusive bound: it passes, and one above it fails with the limit 10000
    // in the message.
    c.max_iterations = kMaxIterations;
    EXPECT_TRUE(c.validate().ok());
    c.max_iterations = kMaxIterations + 1;
    EXPECT_EQ(c.validate().error(), "max_iterations must be at most 10000, got 10001");
    c = {};
    // Only NaN is the rejected case shown for this field; its rule is just "a number".
    c.min_quality_to_keep = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(c.validate().error(), "min_quality_to_keep must be a number, got NaN");
    c = {};
    c.curvature_z_threshold = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(c.validate().error(), "curvature_z_threshold must be a number, got NaN");
    c.curvature_z_threshold = std::numeric_limits<double>::infinity();  // never an outlier: allowed
    EXPECT_TRUE(c.validate().ok());
}

// Each concept gets its index as label and its category and quality from the pair; every other
// field keeps its default.
std::vector<TunableConcept> corpus(const std::vector<std::pair<std::string, double>>& items) {
    std::vector<TunableConcept> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        TunableConcept c;
        c.label = std::to_string(i);
        c.category = items[i].first;
        c.quality = items[i].second;
        out.push_back(c);
    }
    return out;
}

TEST(PruneMask, NeverTakesACategoryToTheMinimum) {
    // "a" has exactly the minimum (2): its 0.1 concept stays. "b" has one more: only its lowest
    // concept below the floor goes.
    const auto concepts = corpus({{"a", 0.1}, {"a", 0.9}, {"b", 0.2}, {"b", 0.1}, {"b", 0.25}});
    // Arguments are the per-category minimum and the quality floor. The result is one flag per
    // concept (true means prune) plus the count flagged. Category "b" has 0.2, 0.1 and 0.25, all
    // under 0.3, but going from 3 to 2 allows one removal, so only index 3 (0.1) is flagged.
    const auto [flags, n] = prune_mask(concepts, 2, 0.3);
    EXPECT_EQ(flags, (std::vector<bool>{false, false, false, true, false}));
    EXPECT_EQ(n, 1u);
}

// Four concepts with a minimum of 3 allow one removal. Both 0.1 values fall below 0.3, and the
// earlier one (index 1) is chosen.
TEST(PruneMask, EqualQualitiesKeepCorpusOrder) {
    const auto concepts = corpus({{"a", 0.9}, {"a", 0.1}, {"a", 0.1}, {"a", 0.8}});
    const auto [flags, n] = prune_mask(concepts, 3, 0.3);
    EXPECT_EQ(flags, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(n, 1u);
}

TEST(PruneMask, StopsAtTheFloorAndCountsNaNBelowIt) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto concepts = corpus({{"a", nan}, {"a", 0.5}, {"a", 0.2}, {"a", 0.4}});
    // A minimum of 0 puts no limit on category size. 0.2 is the only value under 0.3, so exactly
    // one flag is set.
    const auto [flags, n] = prune_mask(concepts, 0, 0.3);
    // Ascending total order: 0.2, 0.4 (stops: at the floor), so the NaN (last) is not reached.
    EXPECT_EQ(flags, (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(n, 1u);
}

TEST(PruneSynced, RemovesTheSamePositionsFromBothLists) {
    auto concepts = corpus({{"a", 0.1}, {"a", 0.9}, {"a", 0.2}, {"a", 0.7}});
    std::vector<double> base{10, 11, 12, 13};
    SelfTuneConfig cfg;
    cfg.min_concepts_per_category = 1;
    EXPECT_EQ(prune_below_floor_synced(concepts, base, cfg), 2u);
    ASSERT_EQ(concepts.size(), 2u);
    EXPECT_EQ(concepts[0].label, "1");
    EXPECT_EQ(concepts[1].label, "3");
    EXPECT_EQ(base, (std::vector<double>{11, 13}));
}

// The config error is reported even though the corpus is also empty. Two concepts in two
// categories stop with PruneFloorHit before any iteration, so no composite is produced and quality
// is never asked to score.
TEST(RunSelfTune, InvalidConfigAndTinyCorpus) {
    auto quality = CorpusQuality::create({});
    ASSERT_TRUE(quality.ok());
    const EmbedFn embed = [](const TunableConcept& c) { return geometry::embed(c.features, 1); };
    SelfTuneConfig bad;
    bad.max_iterations = 0;
    EXPECT_EQ(run_self_tune({}, embed, {}, *quality.value(), bad).error(), "max_iterations must be >= 1");
    auto two = run_self_tune(corpus({{"a", 0.5}, {"b", 0.5}}), embed, {}, *quality.value(), {});
    ASSERT_TRUE(two.ok());
    EXPECT_TRUE(two->report.iterations.empty());
    EXPECT_EQ(two->report.stopped_reason, StopReason::PruneFloorHit);
    EXPECT_FALSE(two->report.final_composite);
    EXPECT_FALSE(quality.value()->last_breakdown());
}

// Ten concepts per category run for three iterations twice with identical inputs and one shared
// CorpusQuality. Every score and breakdown must match exactly between the runs.
TEST(RunSelfTune, SmallCorpusRunsTheSameTwice) {
    const std::vector<std::string> categories{"a", "b", "c"};
    std::vector<TunableConcept> concepts;
    for (std::uint64_t i = 0; i < 30; ++i) {
        TunableConcept c;
        c.label = std::to_string(i);
        c.category = categories[i % 3];
        // The first entry of each pair depends on i % 3 (0–1, 4–5 or 8–9), and the third depends
        // on i % 7 from 60 upward. Categories therefore differ in some entries and share others.
        c.features = {{i % 3 * 4, 1.0}, {i % 3 * 4 + 1, 0.5 + 0.01 * static_cast<double>(i)}, {60 + i % 7, 0.3}};
        // Quality rises from 0.1 to 0.97 in steps of 0.03, so the low-index concepts are the ones
        // under any floor.
        c.quality = 0.1 + 0.03 * static_cast<double>(i);
        c.source_confidence = 0.8;
        c.home_affinity = 0.6;
        concepts.push_back(c);
    }
    const EmbedFn embed = [](const TunableConcept& c) { return geometry::embed(c.features, 9); };
    SelfTuneConfig cfg;
    cfg.max_iterations = 3;
    cfg.min_concepts_per_category = 5;
    // With epsilon 0 and three iterations, the test expects the run to end on MaxIterations rather
    // than on a plateau.
    cfg.plateau_epsilon = 0.0;
    config::PipelineConfig base;
    // Smaller sample counts keep each scoring pass short.
    base.spatial.coverage_samples = 500;
    base.spatial.exclusivity_samples = 500;
    base.spatial.voronoi_samples = 500;
    auto quality = CorpusQuality::create({});
    ASSERT_TRUE(quality.ok());
    auto first = run_self_tune(concepts, embed, base, *quality.value(), cfg);
    auto second = run_self_tune(concepts, embed, base, *quality.value(), cfg);
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_EQ(first->report.iterations.size(), 3u);
    EXPECT_EQ(first->report.stopped_reason, StopReason::MaxIterations);
    std::uint64_t pruned = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& a = first->report.iterations[i];
        const auto& b = second->report.iterations[i];
        EXPECT_EQ(a.composite_score, b.composite_score);
        EXPECT_EQ(a.breakdown, b.breakdown);
        EXPECT_EQ(a.composite_score, a.breakdown.composite);
        pruned += a.n_pruned;
    }
    // Each removed concept is counted in one iteration's n_pruned, so the survivors are 30 minus
    // the total.
    EXPECT_EQ(first->concepts.size(), 30 - pruned);
    EXPECT_EQ(first->report.final_composite, second->report.final_composite);
    // After both runs, last_breakdown holds the second run's final scoring.
    EXPECT_EQ(quality.value()->last_breakdown()->composite, *second->report.final_composite);
}

}  // namespace
}  // namespace korvane::self_tune
