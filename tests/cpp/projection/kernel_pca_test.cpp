/*
 * Tests kernel PCA projection, which uses a Gaussian kernel on unit-normalised embeddings, against
 * a dense reference written here. The reference builds the full kernel, its row means, its grand
 * mean and its double-centred form, and decomposes them with the Jacobi solver from
 * dense_eigen.hpp. The fits are checked for the order and wording of validation errors and the
 * large-corpus warning. The bandwidth must follow the median-distance rule: all pairs up to 100
 * points, a seeded sample of 5000 pairs above that. Further tests cover degenerate corpora, the
 * spectrum and coordinates of training and unseen points, radius placement modes, and
 * bit-identical results across repeats and thread counts.
 */
#include "projection/kernel_pca.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/parallel.hpp"
#include "common/random.hpp"
#include "geometry/conversions.hpp"
#include "corpus.hpp"
#include "dense_eigen.hpp"

namespace korvane::projection {
namespace {

using testing::Corpus;
using testing::DenseEigen;
using testing::jacobi;
using testing::RaggedCorpus;
using testing::ThreadCountScope;

// 1/√2. The bandwidth is the median unit-vector distance times this, so σ² is half the squared
// median distance.
constexpr double kInvSqrt2 = 0.7071067811865476;

Corpus random_corpus(std::size_t n, std::size_t d, std::uint64_t seed) {
    // Copies the seed into local state so the generator state the callers hold is left alone.
    std::uint64_t state = seed;
    return {random::gaussian_vector(state, n * d), n, d};
}

// Points scattered around a few centres; `sizes` gives the points per cluster.
Corpus clustered_corpus(const std::vector<std::size_t>& sizes, std::size_t d, double spread, std::uint64_t seed) {
    std::uint64_t state = seed;
    // Starts empty with dimension d; n grows as each point is appended.
    Corpus c{{}, 0, d};
    for (std::size_t size : sizes) {
        const std::vector<double> centre = random::gaussian_vector(state, d);
        for (std::size_t p = 0; p < size; ++p) {
            const std::vector<double> noise = random::gaussian_vector(state, d);
            // Each point is its cluster centre plus spread times fresh noise, so spread sets how
            // tight a cluster is relative to the Gaussian centres.
            for (std::size_t k = 0; k < d; ++k) c.data.push_back(centre[k] + spread * noise[k]);
            ++c.n;
        }
    }
    return c;
}

// Unit vectors on the great circle through e1 and e2 (padded to three axes), whose pairwise
// chord lengths are 2·sin(Δangle / 2).
Corpus circle_points(const std::vector<double>& angles) {
    Corpus c{{}, angles.size(), 3};
    for (double a : angles) c.data.insert(c.data.end(), {std::cos(a), std::sin(a), 0.0});
    return c;
}

// Euclidean distance, sized by a; callers pass vectors of equal length.
double distance(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(s);
}

// A given sigma selects fit_with_sigma, otherwise the bandwidth heuristic runs. A success returns
// a sentinel string that differs from every expected error.
std::string fit_error(const RowsView& rows, std::optional<double> sigma) {
    auto fit = sigma ? KernelPcaProjection::fit_with_sigma(rows, *sigma, MagnitudeRadius{})
                     : KernelPcaProjection::fit(rows, MagnitudeRadius{});
    return fit.ok() ? std::string("fit succeeded") : display(fit.error());
}

// Eigen-decomposition of a dense symmetric matrix by cyclic Jacobi rotations, values descending;
// vectors[k] belongs to values[k].
// The textbook construction, written out densely: unit rows, K, its row means and mean, Kc.
struct DenseKernel {
    // unit holds each row normalised; k and centred are n×n and stored row-major.
    std::vector<std::vector<double>> unit;
    std::vector<double> k, row_means, centred;
    double mean = 0.0;
};

DenseKernel dense_kernel(const Corpus& c, double sigma) {
    DenseKernel out;
    const std::size_t n = c.n;
    for (std::size_t i = 0; i < n; ++i) out.unit.push_back(normalized(c.row(i)));
    out.k.resize(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const double dist = distance(out.unit[i], out.unit[j]);
            // Gaussian kernel exp(−|u_i − u_j|² / (2σ²)); the diagonal is exactly 1 because the
            // distance there is 0.
            out.k[i * n + j] = std::exp(-dist * dist / (2.0 * sigma * sigma));
        }
    }
    out.row_means.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) out.row_means[i] += out.k[i * n + j] / static_cast<double>(n);
        // The grand mean is taken as the mean of the row means, which equals the mean of all n²
        // entries.
        out.mean += out.row_means[i] / static_cast<double>(n);
    }
    out.centred.resize(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // Double centring: subtracting the row and column means and adding back the grand mean
            // makes every row and column of the result sum to zero.
            out.centred[i * n + j] = out.k[i * n + j] - out.row_means[i] - out.row_means[j] + out.mean;
        }
    }
    return out;
}

geometry::CartesianPoint volumetric_xyz(const KernelPcaProjection& fitted, std::span<const double> e) {
    // Works on a copy so the caller's fit keeps its mode. With the volumetric radius, the
    // Cartesian point is the three kernel coordinates, as the spectrum test relies on.
    KernelPcaProjection copy = fitted;
    copy.set_volumetric(true);
    return geometry::spherical_to_cartesian(copy.project(e));
}

std::vector<log::Event>& captured_events() {
    // Function-local static so the sink lambda, which captures nothing, can still reach the event
    // list.
    static std::vector<log::Event> events;
    return events;
}

struct CaptureLog {
    CaptureLog() {
        // Clears earlier events before installing the sink so each scope sees only its own; the
        // destructor passes nullptr to remove the sink.
        captured_events().clear();
        log::set_sink([](log::Event&& e) { captured_events().push_back(std::move(e)); });
    }
    ~CaptureLog() { log::set_sink(nullptr); }
};

// --- validation ---------------------------------------------------------------------------

TEST(KernelPcaErrors, ReportsTheFirstFailingCheckWithItsMessage) {
    RaggedCorpus ragged;
    ragged.add({1, 0, 0});
    ragged.add({0, 1, 0, 0});
    const Corpus flat{{1, 0, 0, 1}, 2, 2};
    const Corpus good = random_corpus(5, 3, 1);
    const RowsView empty{};
    struct Case {
        const char* name;
        RowsView rows;
        std::optional<double> sigma;
        std::string message;
    };
    // Sigma is checked before the corpus: −0.25 with an empty corpus reports sigma. Ragged rows
    // are caught on both fit paths, and a NaN sigma is printed as "NaN".
    const Case cases[] = {
        {"empty", empty, std::nullopt, "need at least one embedding to fit a projection"},
        {"too low", flat.view(), std::nullopt, "embedding dimension 2 is below the minimum 3 for this projection"},
        {"ragged", ragged.view(), std::nullopt, "embedding 1 has dimension 4, expected 3"},
        {"ragged, given sigma", ragged.view(), 1.0, "embedding 1 has dimension 4, expected 3"},
        {"sigma zero", good.view(), 0.0, "kernel bandwidth σ must be positive, got 0"},
        {"sigma negative", good.view(), -1.0, "kernel bandwidth σ must be positive, got -1"},
        {"sigma NaN", good.view(), std::nan(""), "kernel bandwidth σ must be positive, got NaN"},
        {"sigma before corpus", empty, -0.25, "kernel bandwidth σ must be positive, got -0.25"},
    };
    for (const Case& c : cases) EXPECT_EQ(fit_error(c.rows, c.sigma), c.message) << c.name;
}

TEST(KernelPcaErrors, WrongQueryLengthIsReportedByTheContractCheck) {
    auto fit = KernelPcaProjection::fit(random_corpus(6, 3, 2).view(), MagnitudeRadius{});
    ASSERT_TRUE(fit.ok());
    // No value means the query dimension matches the fitted 3; a mismatch yields an error with
    // display text.
    EXPECT_FALSE(check_input_dimension(*fit, 3).has_value());
    const auto wrong = check_input_dimension(*fit, 4);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->display(), "expected dimension 3, got 4");
}

TEST(KernelPcaWarning, FiresOnceFromTwoThousandEmbeddingsOn) {
    // Row 1 is malformed so the fit stops right after the warning, which precedes that check.
    for (std::size_t n : {std::size_t{1999}, std::size_t{2000}}) {
        for (bool given_sigma : {false, true}) {
            RaggedCorpus rows;
            // Row 1 has four values against three, so every n fails with InconsistentDimension
            // instead of doing the quadratic kernel work.
            for (std::size_t i = 0; i < n; ++i) rows.add(i == 1 ? std::vector<double>{1, 2, 3, 4} : std::vector<double>{1, 2, 3});
            // Declared inside the loop so each fit's events are collected separately and the sink
            // is removed after each one.
            CaptureLog capture;
            auto fit = given_sigma ? KernelPcaProjection::fit_with_sigma(rows.view(), 1.0, MagnitudeRadius{})
                                   : KernelPcaProjection::fit(rows.view(), MagnitudeRadius{});
            ASSERT_FALSE(fit.ok());
            EXPECT_TRUE(std::holds_alternative<InconsistentDimension>(fit.error()));
            const auto& events = captured_events();
            if (n < 2000) {
                EXPECT_TRUE(events.empty()) << n;
                continue;
            }
            ASSERT_EQ(events.size(), 1u);
            const log::Event& e = events[0];
            EXPECT_EQ(e.target, "korvane_embed::kernel_pca");
            EXPECT_EQ(e.level, log::Level::Warn);
            EXPECT_EQ(e.message,
                      "KernelPcaProjection::fit: O(n²·d) cost, expect minutes-to-hours. Consider PCA or downsampling.");
            // Two structured fields, the corpus size and the row dimension, both held as unsigned
            // 64-bit values.
            ASSERT_EQ(e.fields.size(), 2u);
            EXPECT_EQ(e.fields[0].name, "n");
            EXPECT_EQ(std::get<std::uint64_t>(e.fields[0].value), 2000u);
            EXPECT_EQ(e.fields[1].name, "dim");
            EXPECT_EQ(std::get<std::uint64_t>(e.fields[1].value), 3u);
        }
    }
}

// --- bandwidth ----------------------------------------------------------------------------

TEST(KernelPcaBandwidth, GivenSigmaIsKeptAndSetsGamma) {
    auto fit = KernelPcaProjection::fit_with_sigma(random_corpus(5, 4, 3).view(), 0.5, MagnitudeRadius{});
    ASSERT_TRUE(fit.ok());
    EXPECT_EQ(fit->sigma(), 0.5);
    // γ = 1/(2σ²), so σ = 0.5 gives 1/(2·0.25) = 2.
    EXPECT_EQ(fit->gamma(), 2.0);
}

TEST(KernelPcaBandwidth, MedianOfTheChordLengthsOnACircle) {
    struct Case {
        const char* name;
        std::vector<double> angles;
        double median_gap;  // angle gap of the pair at position ⌊count/2⌋ in ascending order
    };
    const Case cases[] = {
        // Gaps 0.5, 1.5, 1.0: the middle one.
        {"three points", {0.0, 0.5, 1.5}, 1.0},
        // Gaps 0.3, 1.0, 2.2, 0.7, 1.9, 1.2 sorted: 0.3 0.7 1.0 1.2 1.9 2.2; the 4th smallest.
        {"four points", {0.0, 0.3, 1.0, 2.2}, 1.2},
    };
    for (const Case& c : cases) {
        auto fit = KernelPcaProjection::fit(circle_points(c.angles).view(), MagnitudeRadius{});
        ASSERT_TRUE(fit.ok()) << c.name;
        // σ is the chord of the median gap times 1/√2; for a gap of 1.0 that is 2·sin(0.5)·0.7071
        // ≈ 0.678.
        EXPECT_NEAR(fit->sigma(), 2.0 * std::sin(c.median_gap / 2.0) * kInvSqrt2, 1e-12) << c.name;
    }
}

// The heuristic restated: all pairs up to 100 points, else the seeded sample of 5000 pairs.
double expected_bandwidth(const Corpus& c, bool sampled) {
    std::vector<std::vector<double>> unit;
    for (std::size_t i = 0; i < c.n; ++i) unit.push_back(normalized(c.row(i)));
    std::vector<double> d;
    if (!sampled) {
        for (std::size_t i = 0; i < c.n; ++i)
            for (std::size_t j = i + 1; j < c.n; ++j) d.push_back(distance(unit[i], unit[j]));
    } else {
        // The sampler state starts from a fixed constant and is drawn with splitmix64, with i and
        // j taken modulo n.
        std::uint64_t state = 0xCAFEBABE;
        for (int s = 0; s < 5000; ++s) {
            const std::size_t i = random::splitmix64_next_u64(state) % c.n;
            std::size_t j = random::splitmix64_next_u64(state) % c.n;
            // A self-pair is replaced by the next index, wrapping to 0 after the last row, so each
            // sample pairs two different rows.
            if (j == i) j = (i + 1 == c.n) ? 0 : i + 1;
            d.push_back(distance(unit[i], unit[j]));
        }
    }
    std::sort(d.begin(), d.end());
    // Upper median at position size/2, floored at 1e-8 so identical points still get a positive σ.
    return std::max(d[d.size() / 2] * kInvSqrt2, 1e-8);
}

TEST(KernelPcaBandwidth, AllPairsUpToOneHundredPointsThenSampledPairs) {
    // 2 and 100 use all pairs, while 101 and 150 use the sample; at n = 2 the single pair is the
    // median.
    for (std::size_t n : {std::size_t{2}, std::size_t{100}, std::size_t{101}, std::size_t{150}}) {
        const Corpus c = random_corpus(n, 4, 40 + n);
        auto fit = KernelPcaProjection::fit(c.view(), MagnitudeRadius{});
        ASSERT_TRUE(fit.ok());
        EXPECT_DOUBLE_EQ(fit->sigma(), expected_bandwidth(c, n > 100)) << n;
        if (n > 100) {
            // Ensures the check above can tell the rules apart: sampling must give a σ different
            // from the all-pairs one.
            EXPECT_NE(fit->sigma(), expected_bandwidth(c, false)) << "rules indistinguishable at " << n;
        }
    }
}

// --- degenerate corpora -------------------------------------------------------------------

TEST(KernelPcaDegenerate, IdenticalPointsHaveNoVarianceAndLandAtTheAxis) {
    // Four copies of one row: every distance is 0, so σ drops to the 1e-8 floor, the kernel is all
    // ones with mean 1, and centring leaves nothing.
    const Corpus c{{0.3, -1.2, 2.0, 0.3, -1.2, 2.0, 0.3, -1.2, 2.0, 0.3, -1.2, 2.0}, 4, 3};
    auto fit = KernelPcaProjection::fit(c.view(), MagnitudeRadius{});
    ASSERT_TRUE(fit.ok());
    EXPECT_EQ(fit->sigma(), 1e-8);
    EXPECT_EQ(fit->total_kernel_variance(), 0.0);
    EXPECT_EQ(fit->kernel_mean(), 1.0);
    // With zero total variance the ratio is reported as 1.
    EXPECT_EQ(fit->explained_variance_ratio(), 1.0);
    for (double lambda : fit->eigenvalues()) EXPECT_EQ(lambda, 0.0);
    for (const auto& alpha : fit->coefficients()) EXPECT_EQ(alpha, std::vector<double>(4, 0.0));
    const ProjectedPoint p = fit->project_rich(c.row(0));
    // With no variance the point lies at θ = φ = 0, at a radius equal to the embedding's
    // magnitude.
    EXPECT_EQ(p.position, (geometry::SphericalPoint{magnitude(c.row(0)), 0.0, 0.0}));
    EXPECT_EQ(p.certainty, 0.0);
    EXPECT_EQ(p.projection_magnitude, 0.0);
}

TEST(KernelPcaDegenerate, SingleEmbeddingFitsWithUnitBandwidth) {
    const Corpus c{{1.0, 2.0, 2.0}, 1, 3};
    auto fit = KernelPcaProjection::fit(c.view(), FixedRadius{2.5});
    ASSERT_TRUE(fit.ok());
    // With no pairs to take a median over, the bandwidth is 1.
    EXPECT_EQ(fit->sigma(), 1.0);
    EXPECT_EQ(fit->num_training_points(), 1u);
    EXPECT_EQ(fit->explained_variance_ratio(), 1.0);
    for (double lambda : fit->eigenvalues()) EXPECT_EQ(lambda, 0.0);
    const std::vector<double> query{-4.0, 0.5, 1.0};
    // Every query lands on the axis at the fixed radius 2.5, whatever its direction.
    EXPECT_EQ(fit->project(query), (geometry::SphericalPoint{2.5, 0.0, 0.0}));
}

// --- spectrum, cross-checked against a dense solver ---------------------------------------

TEST(KernelPcaSpectrum, MatchesADenseEigensolverOfTheCentredKernel) {
    // 12 + 8 + 6 + 4 = 30 points in 5 dimensions with spread 0.15; the gap checks below confirm
    // that the leading eigenvalues are separated.
    const Corpus c = clustered_corpus({12, 8, 6, 4}, 5, 0.15, 8);
    const double sigma = 0.8;
    auto fit = KernelPcaProjection::fit_with_sigma(c.view(), sigma, MagnitudeRadius{});
    ASSERT_TRUE(fit.ok());
    const std::size_t n = c.n;
    const DenseKernel dense = dense_kernel(c, sigma);
    // Dense reference: the eigen-decomposition of the 30×30 centred kernel, with values in
    // descending order.
    const DenseEigen eig = jacobi(dense.centred, n);
    // Power iteration needs clear gaps to converge; make sure this corpus has them.
    ASSERT_LT(eig.values[1] / eig.values[0], 0.6);
    ASSERT_LT(eig.values[2] / eig.values[1], 0.6);
    ASSERT_LT(eig.values[3] / eig.values[2], 0.6);

    double trace = 0.0;
    for (std::size_t i = 0; i < n; ++i) trace += dense.centred[i * n + i];
    EXPECT_NEAR(fit->kernel_mean(), dense.mean, 1e-12);
    // Total kernel variance is trace(Kc)/n.
    EXPECT_NEAR(fit->total_kernel_variance(), trace / static_cast<double>(n), 1e-12);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(fit->row_means()[i], dense.row_means[i], 1e-12);
    // The tolerance scales with the top eigenvalue, so it follows the size of the spectrum.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(fit->eigenvalues()[k], eig.values[k], 1e-9 * eig.values[0]) << k;
    EXPECT_NEAR(fit->explained_variance_ratio(), (eig.values[0] + eig.values[1] + eig.values[2]) / trace, 1e-10);

    // A training point's query similarities are its own centred kernel row, so its coordinate
    // on component k is sqrt(λ_k)·v_k[i] (up to the sign of v_k).
    std::array<double, 3> sign{};
    for (std::size_t i = 0; i < n; ++i) {
        const geometry::CartesianPoint p = volumetric_xyz(*fit, c.row(i));
        const double got[3] = {p.x, p.y, p.z};
        for (std::size_t k = 0; k < 3; ++k) {
            const double want = std::sqrt(eig.values[k]) * eig.vectors[k][i];
            if (sign[k] == 0.0 && std::fabs(want) > 0.05) sign[k] = got[k] * want > 0 ? 1.0 : -1.0;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const geometry::CartesianPoint p = volumetric_xyz(*fit, c.row(i));
        const double got[3] = {p.x, p.y, p.z};
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(got[k], sign[k] * std::sqrt(eig.values[k]) * eig.vectors[k][i], 1e-5) << i << "," << k;
        }
    }

    // Out of sample: centre the query's kernel row against the training statistics.
    const std::vector<double> query{0.4, -0.1, 0.9, 0.3, -0.6};
    const std::vector<double> u = normalized(query);
    std::vector<double> kq(n);
    double kq_mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dist = distance(u, dense.unit[i]);
        kq[i] = std::exp(-dist * dist / (2.0 * sigma * sigma));
        kq_mean += kq[i] / static_cast<double>(n);
    }
    double want[3] = {0, 0, 0};
    for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            // Out-of-sample centring takes kq_i − mean(kq) − row_mean_i + grand mean. Each term is
            // weighted by v_k[i]/√λ_k, which is the coefficient α_k[i].
            want[k] += eig.vectors[k][i] / std::sqrt(eig.values[k]) * (kq[i] - kq_mean - dense.row_means[i] + dense.mean);
        }
        want[k] *= sign[k];
    }
    // kernel_project takes the already-normalised query, while project_rich takes the raw one.
    const KernelCoordinates got = fit->kernel_project(u);
    EXPECT_NEAR(got.x, want[0], 1e-5);
    EXPECT_NEAR(got.y, want[1], 1e-5);
    EXPECT_NEAR(got.z, want[2], 1e-5);
    // Squared feature-space distance of the query from the training mean: k(u,u) = 1, minus twice
    // the mean similarity, plus the grand mean.
    EXPECT_NEAR(got.feature_distance_sq, 1.0 - 2.0 * kq_mean + dense.mean, 1e-12);
    const ProjectedPoint rich = fit->project_rich(query);
    const double g = want[0] * want[0] + want[1] * want[1] + want[2] * want[2];
    // Certainty is the share g of that squared distance captured by the three components, capped
    // at 1.
    EXPECT_NEAR(rich.certainty, std::min(g / got.feature_distance_sq, 1.0), 1e-5);
    EXPECT_NEAR(rich.projection_magnitude, std::sqrt(g), 1e-5);
    // Intensity is the raw query's magnitude, unaffected by normalisation.
    EXPECT_DOUBLE_EQ(rich.intensity, magnitude(query));
}

// Large enough that the kernel is split into several row chunks: every statistic must still be
// that of the dense matrix, and each eigenvalue the Rayleigh quotient of its returned vector.
TEST(KernelPcaSpectrum, ChunkedCorpusAgreesWithDenseProducts) {
    // 110 + 80 + 60 + 50 = 300 points in 6 dimensions, fitted with the heuristic σ.
    const Corpus c = clustered_corpus({110, 80, 60, 50}, 6, 0.2, 4);
    const std::size_t n = c.n;
    auto fit = KernelPcaProjection::fit(c.view(), MagnitudeRadius{});
    ASSERT_TRUE(fit.ok());
    const DenseKernel dense = dense_kernel(c, fit->sigma());
    EXPECT_NEAR(fit->kernel_mean(), dense.mean, 1e-12);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(fit->row_means()[i], dense.row_means[i], 1e-12) << i;
    double trace = 0.0;
    for (std::size_t i = 0; i < n; ++i) trace += dense.centred[i * n + i];
    // Compared as a sum so the tolerance applies to the trace itself.
    EXPECT_NEAR(fit->total_kernel_variance() * static_cast<double>(n), trace, 1e-9);

    std::array<std::vector<double>, 3> v;
    for (std::size_t k = 0; k < 3; ++k) {
        const double lambda = fit->eigenvalues()[k];
        ASSERT_GT(lambda, 1e-6);
        // Coefficients are α = v/√λ, so multiplying by √λ recovers the unit eigenvector v.
        for (double a : fit->coefficients()[k]) v[k].push_back(a * std::sqrt(lambda));
        std::vector<double> kv(n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) kv[i] += dense.centred[i * n + j] * v[k][j];
        double rayleigh = 0.0, residual = 0.0;
        for (std::size_t i = 0; i < n; ++i) rayleigh += v[k][i] * kv[i];
        for (std::size_t i = 0; i < n; ++i) residual += (kv[i] - lambda * v[k][i]) * (kv[i] - lambda * v[k][i]);
        // The Rayleigh quotient vᵀ·Kc·v must equal λ, and the residual |Kc·v − λv| must be small
        // relative to λ.
        EXPECT_NEAR(lambda, rayleigh, 1e-10 * lambda) << k;
        EXPECT_LT(std::sqrt(residual), 1e-3 * lambda) << k;
    }
    for (std::size_t a = 0; a < 3; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
            double dot = 0.0;
            for (std::size_t i = 0; i < n; ++i) dot += v[a][i] * v[b][i];
            // The recovered vectors must be orthonormal to within 1e-9.
            EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-9) << a << "," << b;
        }
    }
}

TEST(KernelPcaSpectrum, TrainingPointsOfSeparatedClustersAreAlmostFullyCaptured) {
    // Three tight clusters with spread 0.02 and σ = 0.5: three components should carry nearly all
    // of each training point's feature-space distance.
    const Corpus c = clustered_corpus({10, 10, 10}, 8, 0.02, 11);
    auto fit = KernelPcaProjection::fit_with_sigma(c.view(), 0.5, MagnitudeRadius{});
    ASSERT_TRUE(fit.ok());
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_GT(fit->project_rich(c.row(i)).certainty, 0.95) << i;
}

// --- placement ----------------------------------------------------------------------------

TEST(KernelPcaPlacement, MagnitudeOnlyChangesTheRadius) {
    const Corpus c = clustered_corpus({6, 5, 4}, 4, 0.3, 5);
    const std::vector<double> e{0.2, -0.7, 0.4, 0.1};
    // e5 points the same way as e, so it must share the angles while only the radius scales by 5.
    std::vector<double> e5 = e;
    for (double& x : e5) x *= 5.0;
    auto by_magnitude = KernelPcaProjection::fit(c.view(), MagnitudeRadius{});
    auto fixed = KernelPcaProjection::fit(c.view(), FixedRadius{1.0});
    ASSERT_TRUE(by_magnitude.ok() && fixed.ok());

    const ProjectedPoint a = by_magnitude->project_rich(e), b = by_magnitude->project_rich(e5);
    EXPECT_NEAR(a.position.theta, b.position.theta, 1e-12);
    EXPECT_NEAR(a.position.phi, b.position.phi, 1e-12);
    EXPECT_DOUBLE_EQ(a.position.r, magnitude(e));
    EXPECT_DOUBLE_EQ(b.position.r, 5.0 * magnitude(e));
    EXPECT_DOUBLE_EQ(b.intensity, 5.0 * magnitude(e));
    EXPECT_GT(a.projection_magnitude, 0.0);
    EXPECT_EQ(fixed->project(e).r, 1.0);
    EXPECT_EQ(fixed->project(e5).r, 1.0);

    // The zero embedding is placed like the first basis vector, at radius 0.
    const ProjectedPoint zero = by_magnitude->project_rich(std::vector<double>(4, 0.0));
    EXPECT_EQ(zero.position.r, 0.0);
    EXPECT_EQ(zero.intensity, 0.0);
}

TEST(KernelPcaPlacement, VolumetricRadiusIsTheProjectionLength) {
    const Corpus c = clustered_corpus({6, 5, 4}, 4, 0.3, 5);
    auto fit = KernelPcaProjection::fit(c.view(), FixedRadius{7.0});
    ASSERT_TRUE(fit.ok());
    // Copied before switching so the original keeps the flat mode, as the next check confirms.
    KernelPcaProjection volumetric = *fit;
    volumetric.set_volumetric(true);
    EXPECT_FALSE(fit->volumetric());
    for (std::size_t i = 0; i < c.n; ++i) {
        const ProjectedPoint flat = fit->project_rich(c.row(i)), deep = volumetric.project_rich(c.row(i));
        EXPECT_EQ(flat.position.r, 7.0);
        EXPECT_DOUBLE_EQ(deep.position.r, deep.projection_magnitude);
        EXPECT_NEAR(deep.position.theta, flat.position.theta, 1e-12);
        EXPECT_NEAR(deep.position.phi, flat.position.phi, 1e-12);
    }
}

// --- determinism --------------------------------------------------------------------------

void expect_identical(const KernelPcaProjection& a, const KernelPcaProjection& b, const Corpus& c) {
    // Compared through their bit patterns, which also distinguishes 0.0 from −0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.sigma()), std::bit_cast<std::uint64_t>(b.sigma()));
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.eigenvalues()[k]), std::bit_cast<std::uint64_t>(b.eigenvalues()[k]));
        EXPECT_EQ(a.coefficients()[k], b.coefficients()[k]);  // exact element-wise equality
    }
    EXPECT_EQ(a.row_means(), b.row_means());
    EXPECT_EQ(a.total_kernel_variance(), b.total_kernel_variance());
    // Every seventh training point is projected by both fits.
    for (std::size_t i = 0; i < c.n; i += 7) EXPECT_EQ(a.project(c.row(i)), b.project(c.row(i)));
}

TEST(KernelPcaDeterminism, RepeatedFitsAreBitIdentical) {
    // 150 points is above 100, so the sampled bandwidth path runs as well.
    const Corpus c = random_corpus(150, 6, 21);
    auto a = KernelPcaProjection::fit(c.view(), MagnitudeRadius{});
    auto b = KernelPcaProjection::fit(c.view(), MagnitudeRadius{});
    ASSERT_TRUE(a.ok() && b.ok());
    expect_identical(*a, *b, c);
}

TEST(KernelPcaDeterminism, ThreadCountDoesNotChangeTheFit) {
    // Large enough for the kernel build and products to be split across the pool.
    const Corpus c = random_corpus(700, 10, 22);
    // The optionals hold copies so each fit outlives the scope that set its thread count.
    std::optional<KernelPcaProjection> one, two;
    {
        ThreadCountScope threads(1);
        auto fit = KernelPcaProjection::fit(c.view(), MagnitudeRadius{});
        ASSERT_TRUE(fit.ok());
        one = *fit;
    }
    {
        ThreadCountScope threads(2);
        auto fit = KernelPcaProjection::fit(c.view(), MagnitudeRadius{});
        ASSERT_TRUE(fit.ok());
        two = *fit;
    }
    expect_identical(*one, *two, c);
}

}  // namespace
}  // namespace korvane::projection
