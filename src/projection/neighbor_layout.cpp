/*
 * Runs t-SNE on a sphere. NeighborOptimizer scales unit starts to layout_radius. Each iteration
 * computes attraction from the sparse P and repulsion either from the SphereTree or from seeded
 * uniform samples. It then sums the per-point normalisation terms serially and steps every point
 * in its tangent plane before projecting it back to the radius. Two phases share this loop, the
 * first exaggerated, and run returns unit directions.
 */
#include "projection/neighbor_layout.hpp"

#include <algorithm>
#include <cmath>

#include "common/parallel.hpp"
#include "common/random.hpp"
#include "projection/sphere_tree.hpp"

namespace korvane::projection {
namespace {

using geometry::Vec3;
// 128-bit product used to map a 64-bit draw onto [0, n) by its high half.
__extension__ using u128 = unsigned __int128;

constexpr std::size_t kPointGrain = 256;
// Stride between the states of successive samples of one point.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

inline double dot3(const Vec3& a, const Vec3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

class NeighborOptimizer {
public:
    NeighborOptimizer(const Affinities& p, std::vector<Vec3> start, const NeighborLayoutParams& params)
        : p_(p), params_(params), n_(start.size()), radius_(layout_radius(start.size(), params.radius_per_sqrt_n)) {
        y_ = std::move(start);
        for (Vec3& y : y_) {
            for (double& c : y) c *= radius_;
        }
        attraction_.assign(n_, Vec3{});
        repulsion_.assign(n_, Vec3{});
        z_.assign(n_, 0.0);
        update_.assign(n_, Vec3{});
        gains_.assign(n_, Vec3{1.0, 1.0, 1.0});
    }

    std::vector<Vec3> run() {
        const double n = static_cast<double>(n_);
        const double exaggeration = std::max(params_.exaggeration, 1.0);
        // Learning rates scale with n: for n = 1200 and exaggeration 12, the first phase uses
        // max(100, 50) = 100 and the second max(1200, 200) = 1200. The second phase's iteration
        // numbers continue the first's, so its sample seeds do not repeat.
        phase(params_.exaggeration_iterations, exaggeration, std::max(n / exaggeration, 50.0), 0.5, 0);
        phase(params_.iterations, 1.0, std::max(n, 200.0), 0.8, params_.exaggeration_iterations);
        // Each step leaves every point at radius_, so dividing by the length gives a unit vector.
        for (Vec3& y : y_) {
            const double len = std::sqrt(dot3(y, y));
            for (double& c : y) c /= len;
        }
        return std::move(y_);
    }

private:
    void phase(std::size_t iterations, double exaggeration, double learning_rate, double momentum,
               std::size_t first_iteration) {
        // Momentum and gains start fresh in each phase.
        std::fill(update_.begin(), update_.end(), Vec3{});
        std::fill(gains_.begin(), gains_.end(), Vec3{1.0, 1.0, 1.0});
        for (std::size_t t = 0; t < iterations; ++t) {
            forces(first_iteration + t);
            // Folded in index order, so the normalisation is the same for any thread count.
            double z = 0.0;
            for (const double zi : z_) z += zi;
            // The floor keeps 1 / Z finite if every kernel term underflows to 0.
            step(exaggeration, learning_rate, momentum, 1.0 / std::max(z, 1e-300));
        }
    }

    void forces(std::size_t iteration) {
        // The tree repulsion runs before the parallel pass, which then only reads the positions.
        if (params_.negative_samples == 0) SphereTree(y_, radius_).repulsion(params_.theta, repulsion_, z_);
        // Per-iteration base for the sample states, so each iteration draws different partners for
        // the same seed.
        const std::uint64_t draws = params_.seed + static_cast<std::uint64_t>(iteration) * 0xD1B54A32D192ED03ULL;
        parallel::for_each_chunk(
            n_, kPointGrain,
            [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    attract(i);
                    if (params_.negative_samples != 0) sampled_repulsion(i, draws);
                }
            },
            2 * kPointGrain);
    }

    // Σ_j p_ij·q_ij·(y_i − y_j).
    void attract(std::size_t i) {
        const Vec3 y = y_[i];
        Vec3 f{0.0, 0.0, 0.0};
        for (std::size_t e = p_.offsets[i]; e < p_.offsets[i + 1]; ++e) {
            const Vec3& o = y_[p_.columns[e]];
            const double dx = y[0] - o[0], dy = y[1] - o[1], dz = y[2] - o[2];
            // p_ij / (1 + |y_i − y_j|²): the affinity times the unnormalised Cauchy kernel.
            const double w = p_.values[e] / (1.0 + dx * dx + dy * dy + dz * dz);
            f[0] += w * dx;
            f[1] += w * dy;
            f[2] += w * dz;
        }
        attraction_[i] = f;
    }

    // The tree's sums estimated from uniform samples, scaled by (n − 1) / samples. Each draw is
    // addressed by (iteration, point, sample), so chunks need no shared stream.
    void sampled_repulsion(std::size_t i, std::uint64_t draws) {
        const std::size_t m = params_.negative_samples;
        const Vec3 y = y_[i];
        Vec3 f{0.0, 0.0, 0.0};
        double sum = 0.0;
        for (std::size_t s = 0; s < m; ++s) {
            std::uint64_t state = draws + static_cast<std::uint64_t>(i * m + s) * kGolden;
            // High half of draw × n is uniform on [0, n) without a modulo; draws that hit i are
            // skipped but still counted in m.
            const auto j = static_cast<std::size_t>((u128{random::splitmix64_next_u64(state)} * n_) >> 64);
            if (j == i) continue;
            const Vec3& o = y_[j];
            const double dx = y[0] - o[0], dy = y[1] - o[1], dz = y[2] - o[2];
            const double q = 1.0 / (1.0 + dx * dx + dy * dy + dz * dz);
            sum += q;
            f[0] += q * q * dx;
            f[1] += q * q * dy;
            f[2] += q * q * dz;
        }
        // Each sample stands for (n − 1) / m points: n = 1001 and m = 10 give 100.
        const double scale = static_cast<double>(n_ - 1) / static_cast<double>(m);
        repulsion_[i] = {f[0] * scale, f[1] * scale, f[2] * scale};
        z_[i] = sum * scale;
    }

    // Gradient 4·(exaggeration·attraction − repulsion / Z), its tangent part stepped with
    // momentum and per-coordinate gains, then the point is put back on the sphere.
    void step(double exaggeration, double learning_rate, double momentum, double inverse_z) {
        // Gains adapt only with tree repulsion; sampled runs keep every gain at the 1 set by
        // phase.
        const bool adaptive = params_.negative_samples == 0;
        parallel::for_each_chunk(
            n_, 2048,
            [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    Vec3& y = y_[i];
                    Vec3 g;
                    for (int c = 0; c < 3; ++c) {
                        g[c] = 4.0 * (exaggeration * attraction_[i][c] - repulsion_[i][c] * inverse_z);
                    }
                    // radial·y is g's component along y; subtracting it leaves only movement over
                    // the sphere.
                    const double inverse_r2 = 1.0 / dot3(y, y);
                    const double radial = dot3(g, y) * inverse_r2;
                    Vec3& u = update_[i];
                    Vec3& gain = gains_[i];
                    // A gain rises by 0.2 when the tangent and the last update have opposite
                    // signs, meaning the point keeps moving the same way; otherwise it shrinks by
                    // a factor of 0.8, down to 0.01.
                    for (int c = 0; c < 3; ++c) {
                        const double tangent = g[c] - radial * y[c];
                        // Sampled gradients flip sign by noise alone, and gains would grow with it.
                        if (adaptive) gain[c] = tangent * u[c] < 0.0 ? gain[c] + 0.2 : std::max(gain[c] * 0.8, 0.01);
                        u[c] = momentum * u[c] - learning_rate * gain[c] * tangent;
                    }
                    for (int c = 0; c < 3; ++c) y[c] += u[c];
                    // Projects the stepped point back onto the sphere of radius_.
                    const double scale = radius_ / std::sqrt(dot3(y, y));
                    for (int c = 0; c < 3; ++c) y[c] *= scale;
                    // Momentum carried into the new tangent plane.
                    const double along = dot3(u, y) / (radius_ * radius_);
                    for (int c = 0; c < 3; ++c) u[c] -= along * y[c];
                }
            },
            4096);
    }

    const Affinities& p_;
    const NeighborLayoutParams& params_;
    const std::size_t n_;
    const double radius_;
    std::vector<Vec3> y_, attraction_, repulsion_, update_, gains_;
    std::vector<double> z_;
};

}  // namespace

double layout_radius(std::size_t n, double radius_per_sqrt_n) noexcept {
    // At least 1; n = 20,000 with 0.4 gives about 56.6, and n = 4 gives 1.
    return std::max(radius_per_sqrt_n * std::sqrt(static_cast<double>(n)), 1.0);
}

std::vector<Vec3> optimize_neighbor_layout(const Affinities& affinities, std::vector<Vec3> start,
                                           const NeighborLayoutParams& params) {
    // Zero or one point is returned as given, without optimisation or normalisation.
    if (start.size() < 2) return start;
    return NeighborOptimizer(affinities, std::move(start), params).run();
}

}  // namespace korvane::projection
