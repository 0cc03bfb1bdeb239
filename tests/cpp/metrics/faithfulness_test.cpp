#include <gtest/gtest.h>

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

Corpus gaussian(std::size_t n, std::size_t dim, std::uint64_t seed) {
    Corpus c;
    c.dim = dim;
    std::uint64_t state = seed;
    c.flat = random::gaussian_vector(state, n * dim);
    for (std::size_t i = 0; i < n; ++i) c.labels.push_back("c" + std::to_string(i % 5));
    return c;
}

struct ThreadCount {
    explicit ThreadCount(std::size_t n) { parallel::set_thread_count(n); }
    ~ThreadCount() { parallel::set_thread_count(0); }
};

TEST(InputNeighbours, BitIdenticalForAnyThreadCount) {
    // More items than queries, so the sample and the query chunks both matter.
    const Corpus c = gaussian(2300, 7, 11);
    const auto compute = [&](std::size_t threads) {
        ThreadCount scope(threads);
        return std::move(compute_input_neighbours(c.view(), c.labels, 10)).value();
    };
    const InputNeighbours one = compute(1), three = compute(3);
    EXPECT_EQ(one.queries.size(), kMaxQueries);
    EXPECT_EQ(one.neighbours, three.neighbours);
    EXPECT_EQ(one.distances, three.distances);
    EXPECT_EQ(one.label_agreement, three.label_agreement);

    auto built = pipeline::KorvanePipeline::create(c.labels, c.view());
    ASSERT_TRUE(built.ok());
    const auto points = [&](std::size_t threads) {
        ThreadCount scope(threads);
        const Faithfulness f = faithfulness(one, metric_points(built.value()).points);
        return std::vector<double>{f.neighbor_recall, f.trustworthiness, f.label_agreement};
    };
    EXPECT_EQ(points(1), points(3));
}

TEST(InputNeighbours, SampleStaysWithinTheDistanceBudget) {
    for (const std::size_t n : {0u, 1u, 50u, 2000u, 9000u, 100000u, 5000000u}) {
        const std::size_t m = faithfulness_sample_size(n);
        EXPECT_LE(m, n) << n;
        EXPECT_LE(m, kMaxQueries) << n;
        EXPECT_GE(m, std::min(n, kMinQueries)) << n;
        if (m > kMinQueries) {
            EXPECT_LE(m * n, kDistanceBudget) << n;
        }
    }
    EXPECT_EQ(faithfulness_sample_size(50), 50u);
}

TEST(InputNeighbours, RefusesInputItCannotRank) {
    std::vector<double> flat{1, 0, 0, 0, 1, 0, 1};
    const std::vector<std::size_t> offsets{0, 3, 5, 7};
    const std::vector<std::string> labels{"a", "b", "c"};
    const RowsView ragged{flat.data(), 3, 0, offsets.data()};
    auto result = compute_input_neighbours(ragged, labels, 10);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "embedding 1 has 2 values, expected 3");

    const RowsView two{flat.data(), 2, 3, nullptr};
    auto mismatch = compute_input_neighbours(two, labels, 10);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error(), "categories length (3) != embeddings length (2)");
}

TEST(FaithfulnessMetric, NeedsItsCorpusAndScoresZeroOnAnother) {
    auto unbound = quality_metric_by_name("faithful_composite");
    ASSERT_FALSE(unbound.ok());
    EXPECT_EQ(unbound.error(),
              "metric \"faithful_composite\" compares the layout with the input space and needs the corpus embeddings");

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
        if (name != "faithful_composite") EXPECT_EQ((*metric)->score(foreign.value()), 0.0) << name;
    }
}

TEST(FaithfulnessMetric, FewerThanTwoItemsScoreOne) {
    const Corpus c = gaussian(1, 4, 9);
    auto input = compute_input_neighbours(c.view(), c.labels, 10);
    ASSERT_TRUE(input.ok());
    const std::vector<geometry::SphericalPoint> one{{1.0, 0.5, 0.5}};
    const Faithfulness f = faithfulness(input.value(), one);
    EXPECT_EQ(f.neighbor_recall, 1.0);
    EXPECT_EQ(f.trustworthiness, 1.0);
    EXPECT_EQ(f.label_agreement, 1.0);
}

}  // namespace
}  // namespace korvane::metrics
