/*
 * Checks the input-space neighbour search and the faithfulness scores built on it. Results must
 * match exactly across thread counts, and the query sample must stay inside its size and distance
 * bounds. A single-precision search with estimates must agree with a full float64 search, and
 * ragged or mismatched input must be refused. The faithfulness metrics need their corpus, and a
 * one-item corpus scores one. Corpora come from a seeded Gaussian generator, and ThreadCount pins
 * the worker count for one scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "common/random.hpp"
#include "metrics/faithfulness.hpp"
#include "metrics/input_neighbours.hpp"
#include "metrics/lookup.hpp"
#include "metrics/metric_points.hpp"
#include "pipeline/pipeline.hpp"
#include "fixtures.hpp"

namespace korvane::metrics {
namespace {

using testing::Corpus;

// Draws all n*dim values from one seeded state, so the same seed always gives the same corpus;
// labels cycle through five classes by i % 5, so item 7 is "c2".
Corpus gaussian(std::size_t n, std::size_t dim, std::uint64_t seed) {
    Corpus c;
    c.dim = dim;
    std::uint64_t state = seed;
    c.flat = random::gaussian_vector(state, n * dim);
    for (std::size_t i = 0; i < n; ++i) c.labels.push_back("c" + std::to_string(i % 5));
    return c;
}

// Scope guard: sets the parallel thread count on entry and sets it back to 0 on exit, so a later
// test does not inherit the count.
struct ThreadCount {
    explicit ThreadCount(std::size_t n) { parallel::set_thread_count(n); }
    ~ThreadCount() { parallel::set_thread_count(0); }
};

TEST(InputNeighbours, BitIdenticalForAnyThreadCount) {
    // More items than queries, so the sample and the query chunks both matter.
    const Corpus c = gaussian(2300, 7, 11);
    // The guard lives until the result is returned, so the whole search runs with the requested
    // thread count; k is 10 neighbours.
    const auto compute = [&](std::size_t threads) {
        ThreadCount scope(threads);
        // Unwraps the result without checking ok(), so a failure here stops the test rather than
        // reporting a mismatch.
        return std::move(compute_input_neighbours(c.view(), c.labels, 10)).value();
    };
    const InputNeighbours one = compute(1), three = compute(3);
    // With 2300 items the sample hits its cap, so exactly kMaxQueries queries are expected.
    EXPECT_EQ(one.queries.size(), kMaxQueries);
    // EXPECT_EQ on vectors of doubles demands bit-identical results, not close ones.
    EXPECT_EQ(one.neighbours, three.neighbours);
    EXPECT_EQ(one.distances, three.distances);
    EXPECT_EQ(one.label_agreement, three.label_agreement);

    auto built = pipeline::KorvanePipeline::create(c.labels, c.view());
    ASSERT_TRUE(built.ok());
    const auto points = [&](std::size_t threads) {
        ThreadCount scope(threads);
        // Layout positions from the built pipeline are scored against the input neighbours
        // computed above with one thread.
        const Faithfulness f = faithfulness(one, metric_points(built.value()).points);
        return std::vector<double>{f.neighbor_recall, f.trustworthiness, f.label_agreement};
    };
    EXPECT_EQ(points(1), points(3));
}

TEST(InputNeighbours, SampleStaysWithinTheDistanceBudget) {
    // Sizes run from empty through tiny to millions of items, where the distance budget rather
    // than the cap limits the sample.
    for (const std::size_t n : {0u, 1u, 50u, 2000u, 9000u, 100000u, 5000000u}) {
        const std::size_t m = faithfulness_sample_size(n);
        EXPECT_LE(m, n) << n;
        EXPECT_LE(m, kMaxQueries) << n;
        // The sample never drops below kMinQueries unless the corpus itself is smaller.
        EXPECT_GE(m, std::min(n, kMinQueries)) << n;
        // The budget m*n is only enforced above the minimum, since the minimum sample may exceed
        // it on very large corpora.
        if (m > kMinQueries) {
            EXPECT_LE(m * n, kDistanceBudget) << n;
        }
    }
    EXPECT_EQ(faithfulness_sample_size(50), 50u);
}

// Single-precision corpora searched through their estimates must give what the full search
// gives on their float64 copies: the same neighbours and, for arbitrary items, the same count of
// strictly nearer items as the distance rows show. Near ties (rows a hair apart, copies) put
// items within the estimates' margin of the k-th nearest and of the thresholds; zero, huge,
// subnormal and tiny rows must bypass the estimates; a last chunk shorter than k bounds nothing
// beyond itself.
TEST(InputNeighbours, SinglePrecisionSearchMatchesTheFullSearch) {
    // noise scales each item's offset from its centre; awkward plants special rows every 97th
    // item; tail_copies overwrites the trailing partial block.
    struct Case {
        const char* name;
        std::size_t n, d, k;
        float noise;
        bool awkward;
        bool tail_copies = false;
    };
    for (const Case c : {Case{"near ties", 2500, 12, 10, 1e-6f, false}, Case{"copies", 1300, 5, 40, 0.0f, false},
                         Case{"awkward rows", 2100, 9, 7, 1e-3f, true}, Case{"one chunk", 300, 384, 10, 1e-2f, true},
                         Case{"short last chunk", 2054, 6, 10, 1e-2f, false, true}}) {
        // Seed derived from n and d, so each case draws its own data.
        std::uint64_t state = c.n * 31 + c.d;
        const auto centres = random::gaussian_vector(state, 40 * c.d);
        const auto noise = random::gaussian_vector(state, c.n * c.d);
        std::vector<float> single(c.n * c.d);
        std::vector<std::string> labels;
        // Item i sits near centre i % 40; with noise 0 the "copies" case gives 32 or 33 exact
        // duplicates per centre, fewer than its k of 40, so each neighbour list runs into a second
        // group of tied distances.
        for (std::size_t i = 0; i < c.n; ++i) {
            for (std::size_t j = 0; j < c.d; ++j)
                single[i * c.d + j] =
                    static_cast<float>(centres[(i % 40) * c.d + j]) + c.noise * static_cast<float>(noise[i * c.d + j]);
            labels.push_back("c" + std::to_string(i % 3));
        }
        if (c.awkward) {
            for (std::size_t i = 0; i < c.n; i += 97) {
                float* row = single.data() + i * c.d;
                // i / 97 % 4 rotates the four kinds: item 0 zeroed, 97 huge, 194 subnormal, 291
                // scaled down, 388 zeroed again.
                switch (i / 97 % 4) {
                    case 0: std::fill(row, row + c.d, 0.0f); break;
                    // 3e30 is a finite float, but its square exceeds the float range.
                    case 1: row[0] = 3e30f; break;
                    // 1e-41 is below the smallest normal float, so it is stored as a subnormal.
                    case 2: row[c.d - 1] = 1e-41f; break;
                    default: for (std::size_t j = 0; j < c.d; ++j) row[j] *= 1e-9f;
                }
            }
        }
        // Rows from the last multiple of 1024 to the end are overwritten; for n 2054 that is 6
        // rows, fewer than k 10.
        if (c.tail_copies) {
            // The last chunk, shorter than k, holds copies of the first query: nearer to it than
            // anything else, yet not k of them.
            for (std::size_t i = c.n / 1024 * 1024; i < c.n; ++i)
                std::copy(single.begin(), single.begin() + static_cast<std::ptrdiff_t>(c.d),
                          single.begin() + static_cast<std::ptrdiff_t>(i * c.d));
        }
        // The float64 copy holds exactly the float values, so both searches rank identical points.
        const std::vector<double> wide(single.begin(), single.end());
        const RowsView wide_rows{wide.data(), c.n, c.d, nullptr};
        const SingleRowsView single_rows{single.data(), c.n, c.d};

        // One query per sampled item, each asking about k arbitrary items.
        const std::size_t m = faithfulness_sample_size(c.n);
        std::vector<std::uint32_t> items(m * c.k);
        // Items are drawn at random with repeats allowed, so ranks are asked for items far outside
        // each query's neighbours too.
        for (auto& j : items) j = static_cast<std::uint32_t>(random::splitmix64_next_u64(state) % c.n);
        // Each InputRanks starts with an empty nearer list for the search to fill.
        InputRanks from_single{items, {}}, from_wide{items, {}};
        // Chunks run side by side, so a short last chunk finishes while the others still search.
        auto estimated = [&] {
            ThreadCount scope(4);
            return compute_input_neighbours(single_rows, labels, c.k, from_single);
        }();
        // Same ranks through the float64 path, plus a plain full search whose distance rows serve
        // as the reference.
        auto exact = compute_input_neighbours(wide_rows, labels, c.k, from_wide);
        auto full = compute_input_neighbours(wide_rows, labels, c.k);
        ASSERT_TRUE(estimated.ok() && exact.ok() && full.ok()) << c.name;
        EXPECT_EQ(estimated.value().neighbours, full.value().neighbours) << c.name;
        EXPECT_EQ(exact.value().neighbours, full.value().neighbours) << c.name;
        EXPECT_EQ(estimated.value().label_agreement, full.value().label_agreement) << c.name;
        // The single-precision path keeps no distance rows.
        EXPECT_TRUE(estimated.value().distances.empty()) << c.name;
        // One nearer count per requested item.
        ASSERT_EQ(from_single.nearer.size(), items.size()) << c.name;
        std::size_t mismatches = 0;
        for (std::size_t s = 0; s < m; ++s) {
            const auto row = full.value().distances_of(s);
            for (std::size_t r = 0; r < c.k; ++r) {
                const double dj = row[items[s * c.k + r]];
                const auto nearer = static_cast<std::uint32_t>(
                    std::count_if(row.begin(), row.end(), [dj](double v) { return v < dj; }));
                // Either path disagreeing on any count adds to the tally.
                mismatches += from_single.nearer[s * c.k + r] != nearer || from_wide.nearer[s * c.k + r] != nearer;
            }
        }
        EXPECT_EQ(mismatches, 0u) << c.name;
    }
}

TEST(InputNeighbours, RefusesInputItCannotRank) {
    // Offsets 0, 3, 5, 7 give rows of 3, 2 and 2 values; the first row sets the expected width,
    // and only row 1 is reported.
    std::vector<double> flat{1, 0, 0, 0, 1, 0, 1};
    const std::vector<std::size_t> offsets{0, 3, 5, 7};
    const std::vector<std::string> labels{"a", "b", "c"};
    const RowsView ragged{flat.data(), 3, 0, offsets.data()};
    auto result = compute_input_neighbours(ragged, labels, 10);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "embedding 1 has 2 values, expected 3");

    // Two fixed-width rows against three labels must be refused before any search.
    const RowsView two{flat.data(), 2, 3, nullptr};
    auto mismatch = compute_input_neighbours(two, labels, 10);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error(), "categories length (3) != embeddings length (2)");
}

TEST(FaithfulnessMetric, NeedsItsCorpusAndScoresZeroOnAnother) {
    // Without a corpus the faithful composite cannot be looked up.
    auto unbound = quality_metric_by_name("faithful_composite");
    ASSERT_FALSE(unbound.ok());
    EXPECT_EQ(unbound.error(),
              "metric \"faithful_composite\" compares the layout with the input space and needs the corpus embeddings");

    // Two unrelated corpora of 120 and 90 items in 5 dimensions.
    const Corpus c = gaussian(120, 5, 3), other = gaussian(90, 5, 4);
    const MetricCorpus corpus{c.view(), c.labels};
    auto own = pipeline::KorvanePipeline::create(c.labels, c.view());
    auto foreign = pipeline::KorvanePipeline::create(other.labels, other.view());
    ASSERT_TRUE(own.ok() && foreign.ok());
    for (const std::string_view name : kFaithfulnessMetricNames) {
        auto metric = quality_metric_by_name(name, &corpus);
        ASSERT_TRUE(metric.ok()) << name;
        EXPECT_EQ((*metric)->name(), name);
        const double score = (*metric)->score(own.value());
        EXPECT_GT(score, 0.0) << name;
        EXPECT_LE(score, 1.0) << name;
        // A layout from another corpus scores zero on every faithfulness metric except the
        // composite, which is not checked here.
        if (name != "faithful_composite") EXPECT_EQ((*metric)->score(foreign.value()), 0.0) << name;
    }
}

TEST(FaithfulnessMetric, FewerThanTwoItemsScoreOne) {
    // A corpus of one item has no neighbours to compare.
    const Corpus c = gaussian(1, 4, 9);
    auto input = compute_input_neighbours(c.view(), c.labels, 10);
    ASSERT_TRUE(input.ok());
    const std::vector<geometry::SphericalPoint> one{{1.0, 0.5, 0.5}};
    const Faithfulness f = faithfulness(input.value(), one);
    // With fewer than two items all three scores default to one.
    EXPECT_EQ(f.neighbor_recall, 1.0);
    EXPECT_EQ(f.trustworthiness, 1.0);
    EXPECT_EQ(f.label_agreement, 1.0);
}

}  // namespace
}  // namespace korvane::metrics
