/*
 * Checks the Lanczos solver that returns three leading eigenpairs of a symmetric operator known
 * only through its matrix-vector product. Each test operator is a dense row-major matrix, built
 * either from a prescribed spectrum in a seeded random orthogonal basis or as a centred Gaussian
 * kernel, and handed to the solver as a product closure. The results are compared with a dense
 * Jacobi solution, with power iteration started from the same seed, and with the expected zeros
 * for zero operators of tiny and ordinary size.
 */
#include "projection/lanczos.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "dense_eigen.hpp"
#include "projection/power_iteration.hpp"

namespace korvane::projection {
namespace {

using testing::DenseEigen;
using testing::jacobi;

// Dense symmetric test matrix; `name` only labels failure messages.
struct Operator {
    std::string name;
    std::size_t n = 0;
    std::vector<double> a;  // dense row-major n×n

    // The closure captures `this`, so the Operator must outlive every call; each call computes out
    // = A·in row by row in n² steps.
    SymmetricProduct product() const {
        return [this](std::span<const double> in, std::span<double> out) {
            for (std::size_t i = 0; i < n; ++i) {
                double s = 0.0;
                for (std::size_t j = 0; j < n; ++j) s += a[i * n + j] * in[j];
                out[i] = s;
            }
        };
    }
};

// Q·diag(values)·Qᵀ with a random orthogonal Q (Gram–Schmidt of Gaussian columns).
Operator with_spectrum(std::string name, std::vector<double> values, std::uint64_t seed) {
    const std::size_t n = values.size();
    // The seed alone fixes the basis, so every spectrum is rebuilt identically from run to run.
    std::uint64_t state = seed;
    std::vector<std::vector<double>> q;
    while (q.size() < n) {
        std::vector<double> v = random::gaussian_vector(state, n);
        // Each accepted column is removed from v using the already updated v; in n dimensions a
        // Gaussian vector is almost surely independent of fewer than n unit columns, so `length`
        // is nonzero.
        for (const auto& u : q) {
            double along = 0.0;
            for (std::size_t i = 0; i < n; ++i) along += v[i] * u[i];
            for (std::size_t i = 0; i < n; ++i) v[i] -= along * u[i];
        }
        double length = 0.0;
        for (double x : v) length += x * x;
        length = std::sqrt(length);
        for (double& x : v) x /= length;
        q.push_back(v);
    }
    Operator op{std::move(name), n, std::vector<double>(n * n, 0.0)};
    // Summing values[k]·q_k·q_kᵀ gives a matrix whose eigenvalues are `values` up to rounding,
    // with eigenvector q_k for each.
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) op.a[i * n + j] += values[k] * q[k][i] * q[k][j];
    return op;
}

// For example, geometric(40, 5.0, 0.5) gives 5, 2.5, 1.25, …, so neighbouring values differ by a
// factor of 2, while a ratio of 0.97 leaves them close.
std::vector<double> geometric(std::size_t n, double first, double ratio) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = first * std::pow(ratio, static_cast<double>(i));
    return v;
}

// A Gaussian kernel over points on a circle, centred: the shape kernel PCA hands the solver,
// with slowly decaying eigenvalues.
Operator centred_circle_kernel(std::size_t n) {
    std::vector<double> k(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const double t = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n) * 1.3;
            const double s = 6.283185307179586 * static_cast<double>(j) / static_cast<double>(n) * 1.3;
            const double dx = std::cos(t) - std::cos(s), dy = std::sin(t) - std::sin(s);
            // Entry (i, j) is exp of minus the squared distance between points i and j.
            k[i * n + j] = std::exp(-(dx * dx + dy * dy));
        }
    }
    // row[i] is the mean of row i and `all` is the mean of every entry.
    std::vector<double> row(n, 0.0);
    double all = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) row[i] += k[i * n + j] / static_cast<double>(n);
        all += row[i] / static_cast<double>(n);
    }
    Operator op{"centred circle kernel", n, k};
    // Double centring: subtracting both row means and adding the grand mean makes every row and
    // column sum to zero.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) op.a[i * n + j] = k[i * n + j] - row[i] - row[j] + all;
    return op;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// Each returned pair is an eigenpair of the dense solution: value within 1e-10 of the scale,
// vector spanning the same eigenspace (for a repeated value, lying inside it), and the three
// vectors orthonormal.
void expect_leading_eigenpairs(const Operator& op, const SpectralComponents& got) {
    // The solver's values are compared with want.values index by index, so both must list the
    // values in the same order.
    const DenseEigen want = jacobi(op.a, op.n);
    // The floor keeps the tolerances positive if the leading value is zero.
    const double scale = std::max(std::fabs(want.values[0]), 1e-300);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(got.values[k], want.values[k], 1e-10 * scale) << op.name << " value " << k;
        // The part of the vector outside the eigenspace of its value.
        std::vector<double> outside = got.vectors[k];
        // Projecting out every dense eigenvector whose value lies within 1e-8·scale of value k
        // makes the check blind to sign and to rotation inside a repeated eigenspace; for "top
        // value twice" the first two vectors are each checked against the whole plane belonging to
        // 4.
        for (std::size_t e = 0; e < op.n; ++e) {
            if (std::fabs(want.values[e] - want.values[k]) > 1e-8 * scale) continue;
            const double along = dot(got.vectors[k], want.vectors[e]);
            for (std::size_t i = 0; i < op.n; ++i) outside[i] -= along * want.vectors[e][i];
        }
        EXPECT_LT(std::sqrt(dot(outside, outside)), 1e-7) << op.name << " vector " << k;
        // Only j ≤ k is checked, which covers each pair once along with each vector's own norm.
        for (std::size_t j = 0; j <= k; ++j)
            EXPECT_NEAR(dot(got.vectors[k], got.vectors[j]), j == k ? 1.0 : 0.0, 1e-12) << op.name << " " << j << k;
    }
}

// The spectra cover clear gaps, slow decay, a top value repeated twice and three times, a rank-two
// matrix with a five-dimensional null space, and a centred kernel.
std::vector<Operator> spectra() {
    return {
        with_spectrum("clear gaps", geometric(40, 5.0, 0.5), 1),
        with_spectrum("slow decay", geometric(120, 1.0, 0.97), 2),
        with_spectrum("top value twice", {4.0, 4.0, 2.0, 1.0, 0.5, 0.25, 0.0, 0.0}, 3),
        with_spectrum("top value three times", {3.0, 3.0, 3.0, 1.0, 1.0, 0.0}, 4),
        with_spectrum("rank two", {2.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0}, 5),
        centred_circle_kernel(90),
    };
}

TEST(Lanczos, FindsTheLeadingEigenpairsOfTheDenseSolution) {
    for (const Operator& op : spectra()) {
        expect_leading_eigenpairs(op, lanczos_leading_eigenpairs(op.n, LanczosSettings{0xBEEFCAFE}, op.product()));
    }
}

// Both land on the same vectors with the same signs, so layouts fitted before keep their
// orientation. Power iteration stops once a step turns its vector by about 1e-5, which bounds
// how closely the two can agree where neighbouring eigenvalues are close.
TEST(Lanczos, AgreesWithPowerIterationFromTheSameSeed) {
    // Copies of "clear gaps" and the kernel; each closure points into its copy, which lives for
    // the whole loop pass.
    for (const Operator& op : {spectra()[0], spectra()[5]}) {
        const SpectralComponents fast = lanczos_leading_eigenpairs(op.n, LanczosSettings{0xBEEFCAFE}, op.product());
        const SpectralComponents slow =
            leading_eigenpairs(op.n, PowerIterationSettings{0xBEEFCAFE, 5000, false}, {}, op.product());
        for (std::size_t k = 0; k < 3; ++k) {
            // Value tolerance scales with the largest power-iteration value.
            EXPECT_NEAR(fast.values[k], slow.values[k], 1e-8 * slow.values[0]) << op.name << " " << k;
            for (std::size_t i = 0; i < op.n; ++i)
                EXPECT_NEAR(fast.vectors[k][i], slow.vectors[k][i], 1e-4) << op.name << " " << k << "," << i;
        }
    }
}

TEST(Lanczos, ZeroOperatorAndTinySizesGiveZeroValues) {
    struct Case {
        std::size_t n;
        std::size_t nonzero_vectors;
    };
    // nonzero_vectors is min(n, 3): a space of size n holds only n orthonormal vectors, so for n =
    // 1 and n = 2 the remaining vectors must be zero.
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{50, 3}}) {
        const Operator zero{"zero", c.n, std::vector<double>(c.n * c.n, 0.0)};
        const SpectralComponents got = lanczos_leading_eigenpairs(c.n, LanczosSettings{7}, zero.product());
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(got.values[k], 0.0) << c.n << " " << k;
            ASSERT_EQ(got.vectors[k].size(), c.n);
            // A squared norm above 0.5 separates unit vectors from zero vectors.
            EXPECT_EQ(dot(got.vectors[k], got.vectors[k]) > 0.5, k < c.nonzero_vectors) << c.n << " " << k;
        }
    }
}

}  // namespace
}  // namespace korvane::projection
