/*
 * Tests the approximate nearest-neighbour index over cosine similarity and the neighbour-row
 * refinement built on it. Corpora come from seeded Gaussian draws, and a brute-force cosine search
 * written here is the reference: small corpora must match it exactly, and larger clustered ones
 * must reach a recall bound. Other tests pin the default configuration, the error text of each
 * rejected build or query, self-exclusion and ranking order, and identical results across rebuilds
 * and thread counts, with the seed as what changes the forest. ThreadCountScope and the explicit
 * set_thread_count(0) put the pool back to its default after use.
 */
#include "projection/ann.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "common/random.hpp"
#include "projection/linalg.hpp"
#include "projection/neighbor_refinement.hpp"
#include "corpus.hpp"

namespace korvane::projection {
namespace {

using testing::Corpus;
using testing::ThreadCountScope;

// Unstructured data: n rows of d Gaussian draws each, laid out row after row.
Corpus gaussian_corpus(std::size_t n, std::size_t d, std::uint64_t seed) {
    Corpus c{random::gaussian_vector(seed, n * d), n, d};
    return c;
}

// Points around `clusters` random centres, spread mostly inside a few local directions per
// cluster (as real embeddings are), plus a little isotropic noise.
Corpus clustered_corpus(std::size_t clusters, std::size_t per_cluster, std::size_t d, std::uint64_t seed) {
    // Each cluster's spread lies mostly along four random directions. For d = 16 a point is centre
    // + 0.05·noise + the sum over the four directions of 0.3·coeff·direction, so the structured
    // part outweighs the isotropic part.
    constexpr std::size_t kLocalDims = 4;
    Corpus c;
    c.n = clusters * per_cluster;
    c.d = d;
    c.data.reserve(c.n * d);
    for (std::size_t g = 0; g < clusters; ++g) {
        const auto centre = random::gaussian_vector(seed, d);
        // Four length-d directions stored back to back; direction l starts at local[l * d].
        const auto local = random::gaussian_vector(seed, kLocalDims * d);
        for (std::size_t p = 0; p < per_cluster; ++p) {
            const auto coeff = random::gaussian_vector(seed, kLocalDims);
            const auto noise = random::gaussian_vector(seed, d);
            for (std::size_t j = 0; j < d; ++j) {
                double v = centre[j] + 0.05 * noise[j];
                for (std::size_t l = 0; l < kLocalDims; ++l) v += 0.3 * coeff[l] * local[l * d + j];
                c.data.push_back(v);
            }
        }
    }
    return c;
}

// Euclidean length of d contiguous values, computed here so the reference shares no code with the
// library it checks.
double plain_norm(const double* v, std::size_t d) {
    double s = 0.0;
    for (std::size_t j = 0; j < d; ++j) s += v[j] * v[j];
    return std::sqrt(s);
}

// Computed once per corpus so brute_force divides by stored norms instead of recomputing them for
// every query.
std::vector<double> norms_of(const Corpus& c) {
    std::vector<double> norms(c.n);
    for (std::size_t i = 0; i < c.n; ++i) norms[i] = plain_norm(c.data.data() + i * c.d, c.d);
    return norms;
}

// Brute force written independently of the library: plain cosine over every vector.
std::vector<Neighbor> brute_force(const Corpus& c, const std::vector<double>& norms, std::span<const double> q,
                                  std::size_t k, std::size_t exclude) {
    // Cosine for row i is dot(q, v_i) / (|q|·|v_i|); the query norm is taken once here.
    const double qn = plain_norm(q.data(), c.d);
    std::vector<Neighbor> all;
    for (std::size_t i = 0; i < c.n; ++i) {
        // Passing the query's own row drops it, as query_by_index does; an index of n or more
        // excludes nothing.
        if (i == exclude) continue;
        const double* v = c.data.data() + i * c.d;
        double s = 0.0;
        for (std::size_t j = 0; j < c.d; ++j) s += q[j] * v[j];
        all.push_back({i, s / (qn * norms[i])});
    }
    // A k larger than the candidate count returns every other row; for example, n = 150 and k =
    // 500 gives 149.
    const std::size_t keep = std::min(k, all.size());
    // Only the first keep entries are sorted, by descending similarity with ties broken by
    // ascending index. This is the order the library's rows are compared against.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                      [](const Neighbor& a, const Neighbor& b) {
                          return a.similarity != b.similarity ? a.similarity > b.similarity : a.index < b.index;
                      });
    all.resize(keep);
    return all;
}

// Drops similarities so ranked lists are compared by index order alone.
std::vector<std::size_t> indices_of(const std::vector<Neighbor>& hits) {
    std::vector<std::size_t> out;
    for (const auto& h : hits) out.push_back(h.index);
    return out;
}

// Builds with the given configuration and reports a failed build as a non-fatal test failure that
// carries the library's error text.
AnnIndex build_or_die(const RowsView& rows, const AnnConfig& config = {}) {
    auto built = AnnIndex::build(rows, config);
    if (!built.ok()) ADD_FAILURE() << built.error();
    return std::move(built).value();
}

// Later tests depend on these values: corpora of at most 40 points fit in one leaf, and one tree
// with leaf size 40 bounds the candidates for each query.
TEST(AnnIndex, DefaultConfiguration) {
    const AnnConfig config;
    EXPECT_EQ(config.n_trees, 8u);
    EXPECT_EQ(config.max_leaf_size, 40u);
    EXPECT_EQ(config.seed, 0xA00F0E57u);
}

TEST(AnnIndex, BuildErrors) {
    const std::vector<double> flat = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // RowsView fields are data, row count, dimension and offsets; a null offsets pointer means
    // fixed-width rows of d values.
    const RowsView three{flat.data(), 3, 3, nullptr};
    const std::vector<double> ragged_data = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1};
    // Row boundaries 0, 3, 6 and 10 give rows of 3, 3 and 4 values, so row 2 is the one reported
    // with dim 4. The dimension is 0 because the offsets supply the row lengths.
    const std::size_t offsets[] = {0, 3, 6, 10};
    const RowsView ragged{ragged_data.data(), 3, 0, offsets};

    struct Case {
        const char* name;
        Result<AnnIndex, std::string> result;
        std::string message;
    };
    const std::string no_trees = "AnnConfig.n_trees must be > 0 (zero trees yields an index that returns no neighbors)";
    const std::string no_leaf = "AnnConfig.max_leaf_size must be > 0 (zero recurses forever on singleton partitions)";
    // AnnConfig is braced as {n_trees, max_leaf_size, seed}. When both are zero the tree count is
    // still reported, so that check runs before the leaf-size check. Five values at dimension 3
    // leave build_normalized's vector 1 with only 2 values.
    Case cases[] = {
        {"zero trees", AnnIndex::build(three, {0, 40, 1}), no_trees},
        {"zero leaf size", AnnIndex::build(three, {8, 0, 1}), no_leaf},
        {"trees checked first", AnnIndex::build(three, {0, 0, 1}), no_trees},
        {"build: empty", AnnIndex::build(RowsView{}, {}), "AnnIndex::build requires at least one vector"},
        {"build: ragged", AnnIndex::build(ragged, {}), "AnnIndex::build: vector 2 has dim 4, expected 3"},
        {"normalized: empty", AnnIndex::build_normalized({}, 3, {}),
         "AnnIndex::build_normalized requires at least one vector"},
        {"normalized: ragged tail", AnnIndex::build_normalized({1, 0, 0, 0, 1}, 3, {}),
         "AnnIndex::build_normalized: vector 1 has dim 2, expected 3"},
        {"normalized: zero trees", AnnIndex::build_normalized({1, 0, 0}, 3, {0, 40, 1}), no_trees},
    };
    // ASSERT stops the test at the first case that unexpectedly built, before its error() is read.
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.ok()) << c.name;
        EXPECT_EQ(c.result.error(), c.message) << c.name;
    }
}

TEST(AnnIndex, StoresUnitVectorsAndKeepsZeroVectors) {
    // The rows are (3,4,0), zero and (0,0,-2), with norms 5, 0 and 2. The stored vectors must be
    // (0.6,0.8,0), the unchanged zeros and exactly (0,0,-1).
    const std::vector<double> flat = {3, 4, 0, 0, 0, 0, 0, 0, -2};
    const AnnIndex index = build_or_die(RowsView{flat.data(), 3, 3, nullptr});
    const auto v0 = index.vector(0), v1 = index.vector(1), v2 = index.vector(2);
    EXPECT_NEAR(v0[0], 0.6, 1e-15);
    EXPECT_NEAR(v0[1], 0.8, 1e-15);
    // The zero row stays all zeros rather than being divided by its zero norm.
    EXPECT_EQ(std::vector<double>(v1.begin(), v1.end()), std::vector<double>(3, 0.0));
    EXPECT_EQ(v2[2], -1.0);
}

TEST(AnnIndex, QueryOfWrongLengthIsRejected) {
    const Corpus c = gaussian_corpus(10, 3, 7);
    const AnnIndex index = build_or_die(c.view());
    // A two-value query against a dimension-3 index fails as a result rather than returning an
    // empty list.
    const auto result = index.query(std::vector<double>{1.0, 2.0}, 3);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "expected dimension 3, got 2");
}

// Up to max_leaf_size points every tree is one leaf, so every vector is scored.
TEST(AnnIndex, SmallCorpusMatchesExactSearch) {
    // The largest size, 40, equals the default leaf size exactly; each size gets its own seed.
    for (const std::size_t n : {2u, 17u, 40u}) {
        const Corpus c = gaussian_corpus(n, 6, 100 + n);
        const auto norms = norms_of(c);
        const AnnIndex index = build_or_die(c.view());
        for (std::size_t i = 0; i < n; ++i) {
            // The reference excludes row i, as query_by_index does; with n = 2 it holds a single
            // neighbour.
            const auto expected = brute_force(c, norms, c.row(i), 10, i);
            const auto by_index = index.query_by_index(i, 10);
            EXPECT_EQ(indices_of(by_index), indices_of(expected)) << "n=" << n << " i=" << i;
            // Bounded by the shorter list so a length mismatch, already reported above, cannot
            // index past either list.
            for (std::size_t r = 0; r < std::min(by_index.size(), expected.size()); ++r) {
                EXPECT_NEAR(by_index[r].similarity, expected[r].similarity, 1e-12);
            }
            // A scaled copy of a stored vector finds that vector first, with similarity 1.
            std::vector<double> scaled(c.row(i).begin(), c.row(i).end());
            for (double& v : scaled) v *= 3.5;
            // Unlike query_by_index, query does not exclude the stored row, so i ranks first with
            // cosine 1 despite the 3.5 scale.
            const auto hits = index.query(scaled, 10).value();
            ASSERT_FALSE(hits.empty());
            EXPECT_EQ(hits[0].index, i);
            EXPECT_NEAR(hits[0].similarity, 1.0, 1e-12);
            // With self included, up to n rows come back: n = 2 gives 2, while n = 17 and n = 40
            // give 10.
            EXPECT_EQ(hits.size(), std::min<std::size_t>(10, n));
        }
    }
}

TEST(AnnIndex, ExactNeighborRowsMatchBruteForce) {
    const Corpus c = gaussian_corpus(150, 5, 11);
    const auto norms = norms_of(c);
    // exact_neighbor_rows takes unit rows, so a copy of the corpus is normalised. The brute force
    // still divides raw dot products by the norms.
    std::vector<double> unit = c.data;
    for (std::size_t i = 0; i < c.n; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < c.d; ++j) s += unit[i * c.d + j] * unit[i * c.d + j];
        for (std::size_t j = 0; j < c.d; ++j) unit[i * c.d + j] /= std::sqrt(s);
    }
    // 149 is n − 1, meaning every other row; 500 exceeds that and must be capped to the same 149.
    for (const std::size_t k : {1u, 7u, 149u, 500u}) {
        const NeighborRows rows = exact_neighbor_rows(unit, c.n, c.d, k);
        ASSERT_EQ(rows.size(), c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            const auto expected = brute_force(c, norms, c.row(i), k, i);
            const auto row = rows[i];
            ASSERT_EQ(row.size(), expected.size()) << "k=" << k;
            for (std::size_t r = 0; r < row.size(); ++r) {
                // Only indices are compared, because the two sides compute similarity differently.
                EXPECT_EQ(row[r].index, expected[r].index) << "k=" << k << " i=" << i << " r=" << r;
            }
        }
    }
}

TEST(AnnIndex, IdenticalVectorsStillBuild) {
    std::vector<double> flat;
    // 2000 copies of one vector: every pair has cosine 1 and no hyperplane separates identical
    // points. The build must still finish and return k non-self hits.
    for (int i = 0; i < 2000; ++i) flat.insert(flat.end(), {0.3, -1.2, 2.0, 0.7});
    const AnnIndex index = build_or_die(RowsView{flat.data(), 2000, 4, nullptr});
    const auto hits = index.query_by_index(0, 5);
    ASSERT_EQ(hits.size(), 5u);
    for (const auto& h : hits) {
        EXPECT_NE(h.index, 0u);
        EXPECT_NEAR(h.similarity, 1.0, 1e-12);
    }
}

TEST(AnnIndex, ResultsAreNeverPadded) {
    // One tree: a query sees exactly one leaf of at most 40 points, itself excluded.
    const Corpus c = gaussian_corpus(300, 8, 5);
    // One tree with the default leaf size and seed isolates the single-tree candidate bound.
    const AnnIndex index = build_or_die(c.view(), {1, 40, 0xA00F0E57});
    for (std::size_t i = 0; i < c.n; ++i) {
        // Asking for 200 shows that short rows stay short: only leaf candidates come back and
        // nothing fills the rest.
        const auto hits = index.query_by_index(i, 200);
        // A leaf of at most 40 points, minus the query itself, gives 39.
        EXPECT_LE(hits.size(), 39u);
        EXPECT_GE(hits.size(), 1u);
    }
}

TEST(AnnIndex, QueryByIndexExcludesSelfAndRanksBestFirst) {
    // 20 clusters of 150 points in 16 dimensions, 3000 rows in all.
    const Corpus c = clustered_corpus(20, 150, 16, 3);
    const AnnIndex index = build_or_die(c.view());
    // An out-of-range index such as n yields an empty list.
    EXPECT_TRUE(index.query_by_index(c.n, 5).empty());
    for (std::size_t i = 0; i < c.n; ++i) {
        const auto hits = index.query_by_index(i, 10);
        ASSERT_EQ(hits.size(), 10u);
        for (std::size_t r = 0; r < hits.size(); ++r) {
            EXPECT_NE(hits[r].index, i);
            if (r > 0) {
                // Similarity must not increase down a row.
                EXPECT_GE(hits[r - 1].similarity, hits[r].similarity);
            }
        }
        const auto self = index.query(c.row(i), 10).value();
        ASSERT_FALSE(self.empty());
        EXPECT_EQ(self[0].index, i);
        EXPECT_NEAR(self[0].similarity, 1.0, 1e-12);
        // Without i itself the query is the by-index answer, similarities included.
        std::vector<Neighbor> rest;
        // One extra result leaves room to drop i and still keep 10; if i is absent, the resize
        // trims the extra entry.
        const auto with_self = index.query(c.row(i), 11).value();
        for (const auto& h : with_self) {
            if (h.index != i) rest.push_back(h);
        }
        rest.resize(std::min<std::size_t>(rest.size(), 10));
        EXPECT_EQ(indices_of(rest), indices_of(hits)) << i;
    }
}

TEST(AnnIndex, RecallAtTenOnClusteredPoints) {
    // 30 clusters of 100 points in 32 dimensions. Recall is pooled over all 3000 rows rather than
    // averaged row by row.
    const Corpus c = clustered_corpus(30, 100, 32, 2024);
    const auto norms = norms_of(c);
    const AnnIndex index = build_or_die(c.view());
    std::size_t found = 0, wanted = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
        const auto exact = indices_of(brute_force(c, norms, c.row(i), 10, i));
        const auto approx = indices_of(index.query_by_index(i, 10));
        // Each exact neighbour that appears in the approximate row counts once.
        for (std::size_t e : exact) found += std::count(approx.begin(), approx.end(), e);
        wanted += exact.size();
    }
    const double recall = static_cast<double>(found) / static_cast<double>(wanted);
    EXPECT_GE(recall, 0.9);
}

TEST(AnnIndex, DeterministicAcrossBuildsAndThreadCounts) {
    // Large enough that the root splits and the all-rows query run on the pool.
    const Corpus c = clustered_corpus(40, 250, 12, 99);
    // Each call sets the pool size for both the build and the bulk query, and the scope restores
    // the default on return.
    auto answers = [&](std::size_t threads, const AnnConfig& config) {
        ThreadCountScope scope(threads);
        const AnnIndex index = build_or_die(c.view(), config);
        return index.query_all_by_index(10);
    };
    const NeighborRows one = answers(1, {});
    const NeighborRows again = answers(1, {});
    const NeighborRows two = answers(2, {});
    // Repeated one-thread builds and a two-thread build must give identical row offsets and
    // entries.
    EXPECT_EQ(one.offsets, again.offsets);
    EXPECT_EQ(one.entries, again.entries);
    EXPECT_EQ(one.offsets, two.offsets);
    EXPECT_EQ(one.entries, two.entries);  // similarities compared bit for bit

    // The bulk answer is the per-index answer.
    const AnnIndex index = build_or_die(c.view());
    // Every 97th of the 10000 rows is checked against a fresh default-configuration index built at
    // the default thread count.
    for (std::size_t i = 0; i < c.n; i += 97) {
        const auto row = one[i];
        EXPECT_EQ(std::vector<Neighbor>(row.begin(), row.end()), index.query_by_index(i, 10)) << i;
    }

    // The seed drives the forest.
    const NeighborRows other = answers(2, {8, 40, 12345});
    // A different seed with otherwise default settings must change at least one entry.
    EXPECT_NE(one.entries, other.entries);
}

}  // namespace
}  // namespace korvane::projection

namespace korvane::projection {
namespace {

// Fraction of exact top-k neighbours present in each row, summed over rows and divided by n·k. For
// n = 3000 and k = 10 the denominator is 30000, so every exact row is taken to hold k entries.
double recall_against_exact(const NeighborRows& rows, const std::vector<double>& unit, std::size_t n, std::size_t d,
                            std::size_t k) {
    const NeighborRows exact = exact_neighbor_rows(unit, n, d, k);
    std::size_t found = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (const Neighbor& e : exact[i]) {
            for (const Neighbor& r : rows[i]) found += r.index == e.index ? 1 : 0;
        }
    }
    return static_cast<double>(found) / static_cast<double>(n * k);
}

TEST(NeighborRefinement, RepairsTheForestOnIsotropicDataForAnyThreadCount) {
    // Isotropic clusters (unit centres, Gaussian spread in all 64 dimensions): the hard case for
    // random-projection trees, whose splits cut through every cluster.
    const std::size_t n = 3000, d = 64, k = 10, clusters = 20;
    std::uint64_t rng = 11;
    const std::vector<double> centres = random::gaussian_vector(rng, clusters * d);
    const std::vector<double> noise = random::gaussian_vector(rng, n * d);
    std::vector<double> unit(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        // Row i belongs to centre i % 20, so the clusters interleave by index.
        const double* c = centres.data() + (i % clusters) * d;
        double centre_norm = 0.0, s = 0.0;
        for (std::size_t j = 0; j < d; ++j) centre_norm += c[j] * c[j];
        for (std::size_t j = 0; j < d; ++j) {
            // Each centre is scaled to unit length and then given noise of per-coordinate scale
            // 0.35/√64 ≈ 0.044. That is about 0.35 in total length, spread over all directions.
            unit[i * d + j] = c[j] / std::sqrt(centre_norm) + 0.35 / std::sqrt(static_cast<double>(d)) * noise[i * d + j];
            s += unit[i * d + j] * unit[i * d + j];
        }
        // Renormalised to unit length, since build_normalized takes its values as unit vectors.
        for (std::size_t j = 0; j < d; ++j) unit[i * d + j] /= std::sqrt(s);
    }
    // Default configuration; the recall of its bulk query is the baseline that refinement must
    // beat.
    const AnnIndex index = AnnIndex::build_normalized(unit, d).value();
    const double forest = recall_against_exact(index.query_all_by_index(k), unit, n, d, k);
    // Refinement runs at one thread, then at two; passing 0 afterwards restores the default.
    parallel::set_thread_count(1);
    const NeighborRows one = refined_neighbor_rows(index, k);
    parallel::set_thread_count(2);
    const NeighborRows two = refined_neighbor_rows(index, k);
    parallel::set_thread_count(0);
    EXPECT_EQ(one.offsets, two.offsets);
    EXPECT_EQ(one.entries, two.entries);
    const double refined = recall_against_exact(one, unit, n, d, k);
    // On failure the forest's own recall is printed to show what refinement added.
    EXPECT_GE(refined, 0.95) << "forest alone: " << forest;
    EXPECT_GT(refined, forest);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(one[i].size(), k);
        // Each entry must rank before the next according to ranks_before.
        for (std::size_t e = 1; e < k; ++e) EXPECT_TRUE(ranks_before(one[i][e - 1], one[i][e]));
        for (const Neighbor& h : one[i]) EXPECT_NE(h.index, i);
    }
}

TEST(NeighborRefinement, CompleteRowsEqualExactSearch) {
    // Up to max_leaf_size points every tree is one leaf, whose pairs are all compared: every row
    // must be exact search's, order and similarities included.
    for (const std::size_t n : {2u, 17u, 40u}) {
        const Corpus c = gaussian_corpus(n, 9, 500 + n);
        const AnnIndex index = build_or_die(c.view());
        // Copies the index's stored unit vectors so exact search works on the same inputs.
        const std::vector<double> unit(index.vectors().begin(), index.vectors().end());
        const NeighborRows exact = exact_neighbor_rows(unit, n, c.d, n - 1);
        // k = n + 5 exceeds the n − 1 other rows; the rows must still equal exact search at k = n
        // − 1.
        const NeighborRows rows = refined_neighbor_rows(index, n + 5);
        EXPECT_EQ(rows.offsets, exact.offsets) << n;
        EXPECT_EQ(rows.entries, exact.entries) << n;
    }
}

TEST(NeighborRefinement, RowsHoldExactSimilaritiesRankedBestFirst) {
    // 25 clusters of 120 points, 3000 rows in 20 dimensions. Values of k of 45 and 90 exceed the
    // default leaf size of 40.
    const Corpus c = clustered_corpus(25, 120, 20, 7);
    const AnnIndex index = build_or_die(c.view());
    const auto unit = index.vectors();
    for (const std::size_t k : {1u, 10u, 45u, 90u}) {
        const NeighborRows rows = refined_neighbor_rows(index, k);
        ASSERT_EQ(rows.size(), c.n);
        for (std::size_t i = 0; i < c.n; ++i) {
            const auto row = rows[i];
            // Every row must be filled to exactly k entries.
            ASSERT_EQ(row.size(), k) << "k=" << k << " i=" << i;
            for (std::size_t e = 0; e < row.size(); ++e) {
                EXPECT_NE(row[e].index, i);
                // Bit for bit the similarity exact search reports for the pair.
                EXPECT_EQ(row[e].similarity,
                          linalg::dot(unit.data() + i * c.d, unit.data() + row[e].index * c.d, c.d));
                if (e > 0) {
                    EXPECT_TRUE(ranks_before(row[e - 1], row[e])) << "k=" << k << " i=" << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace korvane::projection
