#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "common/parallel.hpp"
#include "common/random.hpp"
#include "corpus.hpp"
#include "projection/pca.hpp"

namespace korvane::projection {
namespace {

using testing::clustered;
using testing::Corpus;

TEST(PcaProjection, IntegerWeightsEqualDuplicatedRows) {
    // Weight w on a row is the same as w copies of it: same mean, same axes (up to sign) and
    // the same explained variance ratio (eigenvalues and total variance share the 1/n factor).
    const Corpus base = clustered(30, 6, 11);
    std::vector<double> weights(base.n);
    Corpus duplicated{{}, 0, base.d};
    for (std::size_t i = 0; i < base.n; ++i) {
        weights[i] = static_cast<double>(1 + i % 3);
        for (std::size_t k = 0; k < 1 + i % 3; ++k) {
            duplicated.data.insert(duplicated.data.end(), base.data.begin() + i * base.d,
                                   base.data.begin() + (i + 1) * base.d);
            ++duplicated.n;
        }
    }
    const auto weighted = PcaProjection::fit_weighted(base.view(), weights, MagnitudeRadius{});
    const auto plain = PcaProjection::fit(duplicated.view(), MagnitudeRadius{});
    ASSERT_TRUE(weighted.ok() && plain.ok());
    EXPECT_NEAR(weighted->explained_variance_ratio(), plain->explained_variance_ratio(), 1e-9);
    for (std::size_t j = 0; j < base.d; ++j) EXPECT_NEAR(weighted->mean()[j], plain->mean()[j], 1e-12);
    for (int k = 0; k < 3; ++k) {
        double cosine = 0.0;
        for (std::size_t j = 0; j < base.d; ++j) cosine += weighted->components()[k][j] * plain->components()[k][j];
        EXPECT_NEAR(std::fabs(cosine), 1.0, 1e-6) << "component " << k;
    }
}

TEST(PcaProjection, NonPositiveWeightsFallBackToThePlainFit) {
    const Corpus c = clustered(40, 5, 3);
    const std::vector<double> weights(c.n, 0.0);
    std::vector<double> negative(c.n, -2.0);
    negative[0] = std::nan("");
    const auto plain = PcaProjection::fit(c.view(), MagnitudeRadius{});
    for (const std::vector<double>* w : std::array<const std::vector<double>*, 2>{&weights, &negative}) {
        const auto fitted = PcaProjection::fit_weighted(c.view(), *w, MagnitudeRadius{});
        ASSERT_TRUE(fitted.ok());
        EXPECT_EQ(fitted->components(), plain->components());
        EXPECT_EQ(fitted->eigenvalues(), plain->eigenvalues());
    }
}

TEST(PcaProjection, WeightCountMismatchIsReportedFirst) {
    const std::vector<double> weights{1.0, 1.0};
    const std::vector<double> values{1, 0, 0, 0, 1, 0, 0, 0, 1};
    const auto fitted = PcaProjection::fit_weighted(RowsView{values.data(), 3, 3, nullptr}, weights, MagnitudeRadius{});
    ASSERT_FALSE(fitted.ok());
    EXPECT_EQ(display(fitted.error()), "auxiliary slice has length 2, expected 3");
}

TEST(PcaProjection, ThreadCountDoesNotChangeAnyBit) {
    // Both product forms: the Gram matrix (d <= n) and streamed rows (d > n), each large enough
    // to run on the pool.
    for (const auto& [n, d] : {std::pair<std::size_t, std::size_t>{3000, 48}, {120, 1000}}) {
        const Corpus c = clustered(n, d, 5);
        std::vector<double> weights(c.n);
        for (std::size_t i = 0; i < c.n; ++i) weights[i] = 1.0 / std::sqrt(1.0 + static_cast<double>(i % 7));
        parallel::set_thread_count(1);
        const auto one = PcaProjection::fit_weighted(c.view(), weights, MagnitudeRadius{});
        parallel::set_thread_count(2);
        const auto two = PcaProjection::fit_weighted(c.view(), weights, MagnitudeRadius{});
        parallel::set_thread_count(0);
        ASSERT_TRUE(one.ok() && two.ok());
        EXPECT_EQ(one->components(), two->components()) << n << "x" << d;
        EXPECT_EQ(one->eigenvalues(), two->eigenvalues());
        EXPECT_EQ(one->mean(), two->mean());
        EXPECT_EQ(one->total_variance(), two->total_variance());
    }
}

TEST(PcaProjection, GramAndStreamedProductsAgree) {
    // fit() builds the Gram matrix when d <= n; top_k_eigenvectors streams explicit rows.
    const Corpus c = clustered(200, 10, 21);
    std::vector<double> centred(c.data.size());
    std::vector<double> mean(c.d, 0.0);
    for (std::size_t i = 0; i < c.n; ++i) {
        const auto u = normalized(std::span<const double>(c.data).subspan(i * c.d, c.d));
        for (std::size_t j = 0; j < c.d; ++j) {
            centred[i * c.d + j] = u[j];
            mean[j] += u[j] / static_cast<double>(c.n);
        }
    }
    for (std::size_t i = 0; i < c.n; ++i)
        for (std::size_t j = 0; j < c.d; ++j) centred[i * c.d + j] -= mean[j];
    const Eigen3 streamed = top_k_eigenvectors(centred, c.n, c.d);
    const auto fitted = PcaProjection::fit(c.view(), MagnitudeRadius{});
    ASSERT_TRUE(fitted.ok());
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(fitted->eigenvalues()[k], streamed.values[k], 1e-9 * streamed.values[0]);
        double cosine = 0.0;
        for (std::size_t j = 0; j < c.d; ++j) cosine += fitted->components()[k][j] * streamed.vectors[k][j];
        EXPECT_NEAR(std::fabs(cosine), 1.0, 1e-6) << "component " << k;
    }
}

TEST(TopKEigenvectors, DiagonalCovariance) {
    // Rows ±a·e_j give a diagonal covariance with eigenvalues a² in decreasing order of a.
    const std::size_t d = 5;
    const double scales[d] = {0.5, 3.0, 1.0, 2.0, 0.1};
    std::vector<double> rows;
    for (std::size_t j = 0; j < d; ++j)
        for (double sign : {1.0, -1.0}) {
            std::vector<double> row(d, 0.0);
            row[j] = sign * scales[j];
            rows.insert(rows.end(), row.begin(), row.end());
        }
    const Eigen3 e = top_k_eigenvectors(rows, 2 * d, d);
    const std::size_t expected_axis[3] = {1, 3, 2};
    for (int k = 0; k < 3; ++k) {
        const double s = scales[expected_axis[k]];
        EXPECT_NEAR(e.values[k], s * s / 5.0, 1e-9);  // the iteration stops at 1 - cos < 1e-10
        EXPECT_NEAR(std::fabs(e.vectors[k][expected_axis[k]]), 1.0, 1e-9);
    }
}


// Isotropic noise around one point: the leading eigenvalues barely stand out, the case where
// the bound lets a caller skip the power iteration.
Corpus isotropic(std::size_t n, std::size_t d, std::uint64_t seed) {
    std::uint64_t state = seed;
    Corpus c{std::vector<double>(n * d), n, d};
    for (std::size_t i = 0; i < n; ++i) {
        const auto noise = random::gaussian_vector(state, d);
        for (std::size_t j = 0; j < d; ++j) c.data[i * d + j] = (j == 0 ? 5.0 : 0.0) + noise[j];
    }
    return c;
}

// The bound handed to the caller holds for the ratio the full fit reports, a fit that is not
// given up on is the plain fit bit for bit, and giving up returns no projection.
TEST(PcaProjection, FitUnlessBoundsTheRatioAndOtherwiseFitsAsUsual) {
    const std::vector<std::pair<const char*, Corpus>> corpora = {
        {"isotropic", isotropic(600, 40, 1)}, {"clustered", clustered(300, 24, 2)},
        {"small clustered", clustered(50, 8, 3)}, {"few rows", isotropic(20, 12, 4)},
        {"wider than tall", isotropic(10, 30, 5)}};  // d > n: rows streamed, no Gram matrix, no bound
    for (const auto& [name, c] : corpora) {
        const auto plain = PcaProjection::fit(c.view(), FixedRadius{1.0});
        ASSERT_TRUE(plain.ok()) << name;
        std::vector<double> bounds;
        const auto kept = PcaProjection::fit_unless(c.view(), FixedRadius{1.0}, [&](double bound) {
            bounds.push_back(bound);
            return false;
        });
        ASSERT_TRUE(kept.ok() && kept->has_value()) << name;
        EXPECT_EQ((*kept)->components(), plain->components()) << name;
        EXPECT_EQ((*kept)->eigenvalues(), plain->eigenvalues()) << name;
        EXPECT_EQ((*kept)->mean(), plain->mean()) << name;
        EXPECT_EQ(bounds.size(), c.d <= c.n ? 1u : 0u) << name;
        for (double bound : bounds) {
            EXPECT_GE(bound, plain->explained_variance_ratio()) << name;
            EXPECT_LE(bound, 1.0) << name;
        }
        const auto dropped = PcaProjection::fit_unless(c.view(), FixedRadius{1.0}, [](double) { return true; });
        ASSERT_TRUE(dropped.ok()) << name;
        EXPECT_EQ(dropped->has_value(), c.d > c.n) << name;
    }
    // Where it matters the bound is tight enough to decide: noise in 40 dimensions keeps about
    // 3/40 of its variance on three axes, and the bound stays far below 1.
    std::vector<double> bounds;
    (void)PcaProjection::fit_unless(isotropic(600, 40, 1).view(), FixedRadius{1.0}, [&](double bound) {
        bounds.push_back(bound);
        return false;
    });
    ASSERT_EQ(bounds.size(), 1u);
    EXPECT_LT(bounds[0], 0.5);
}

}  // namespace
}  // namespace korvane::projection
