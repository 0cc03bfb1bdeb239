#include "geometry/regions.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/number_format.hpp"
#include "common/parallel.hpp"
#include "common/random.hpp"
#include "geometry/direction_tree.hpp"
#include "geometry/distance.hpp"

namespace korvane::geometry {
namespace {

// Rows per pool chunk: rows shrink towards the end, so keep chunks small enough to balance.
constexpr std::size_t kRowGrain = 8;

// Sampling loops run in chunks of this many directions, each from the stream position the
// sequential loop would have reached; below the threshold they stay on the calling thread.
constexpr std::size_t kSampleGrain = 4096;
constexpr std::size_t kSampleParallelThreshold = 2 * kSampleGrain;

// The sampler as it stands before direction `first` (two draws per direction).
random::Lcg64 sampler_at(std::uint64_t seed, std::uint64_t first) {
    random::Lcg64 rng{seed};
    rng.advance(2 * first);
    return rng;
}

// Caps flattened for the sampling loops: unit centres and cosines of the half-angles, so a
// containment test is one dot product and one comparison.
struct PreparedCaps {
    std::vector<double> x, y, z, cos_h;

    std::size_t size() const { return cos_h.size(); }
    double dot_with(std::size_t k, const std::array<double, 3>& p) const {
        return p[0] * x[k] + p[1] * y[k] + p[2] * z[k];
    }
};

PreparedCaps prepare(std::span<const SphericalPoint> centers, std::span<const double> half_angles) {
    const std::size_t n = std::min(centers.size(), half_angles.size());
    PreparedCaps caps;
    caps.x.resize(n);
    caps.y.resize(n);
    caps.z.resize(n);
    caps.cos_h.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const Vec3 u = unit_direction(centers[k]);
        caps.x[k] = u[0];
        caps.y[k] = u[1];
        caps.z[k] = u[2];
        caps.cos_h[k] = std::cos(half_angles[k]);
    }
    return caps;
}

// Which caps may contain a direction, so a sample is tested against its neighbourhood instead
// of every cap. Small caps sit in the cells of a grid over the cube around the sphere that their
// bounding balls touch; caps too wide for that, and caps with a non-finite centre or cosine
// (whose containment tests compare as the caller's expression decides), are tried for every
// direction. The candidates are a superset: callers keep their exact containment test.
class CapLocator {
public:
    explicit CapLocator(const PreparedCaps& caps) : start_(kCells + 1, 0) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // (cell, cap)
        for (std::size_t k = 0; k < caps.size(); ++k) {
            const std::array<double, 3> c{caps.x[k], caps.y[k], caps.z[k]};
            const double cos_h = caps.cos_h[k];
            const bool finite = std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) && std::isfinite(cos_h);
            // Chord from the centre to the rim, widened for the rounding of both unit vectors.
            const double chord = finite ? std::sqrt(std::max(0.0, 2.0 - 2.0 * cos_h)) + 1e-6 : 0.0;
            if (!finite || chord > kMaxChord) {
                wide_.push_back(k);
                continue;
            }
            int lo[3], hi[3];
            for (int a = 0; a < 3; ++a) {
                lo[a] = cell_of(c[a] - chord);
                hi[a] = cell_of(c[a] + chord);
            }
            for (int i = lo[0]; i <= hi[0]; ++i)
                for (int j = lo[1]; j <= hi[1]; ++j)
                    for (int l = lo[2]; l <= hi[2]; ++l)
                        entries.emplace_back(static_cast<std::uint32_t>((i * kGrid + j) * kGrid + l),
                                             static_cast<std::uint32_t>(k));
        }
        for (const auto& e : entries) ++start_[e.first + 1];
        for (std::size_t c = 0; c < kCells; ++c) start_[c + 1] += start_[c];
        caps_.resize(entries.size());
        std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
        for (const auto& e : entries) caps_[fill[e.first]++] = e.second;
    }

    // Calls visit(k) for every candidate cap of direction p until visit returns true; returns
    // whether it did.
    template <class Visit>
    bool any(const std::array<double, 3>& p, Visit&& visit) const {
        for (const std::size_t k : wide_)
            if (visit(k)) return true;
        const std::size_t cell = static_cast<std::size_t>((cell_of(p[0]) * kGrid + cell_of(p[1])) * kGrid + cell_of(p[2]));
        for (std::uint32_t i = start_[cell]; i < start_[cell + 1]; ++i)
            if (visit(caps_[i])) return true;
        return false;
    }

private:
    static constexpr int kGrid = 32;
    static constexpr std::size_t kCells = static_cast<std::size_t>(kGrid) * kGrid * kGrid;
    static constexpr double kMaxChord = 4.0 * 2.0 / kGrid;

    static int cell_of(double v) {
        const double scaled = std::floor((v + 1.0) * (kGrid / 2.0));
        return static_cast<int>(std::clamp(scaled, 0.0, static_cast<double>(kGrid - 1)));
    }

    std::vector<std::size_t> wide_;
    std::vector<std::uint32_t> start_;
    std::vector<std::uint32_t> caps_;
};

void split_caps(std::span<const SphericalCap> caps, std::vector<SphericalPoint>& centers,
                std::vector<double>& half_angles) {
    centers.reserve(caps.size());
    half_angles.reserve(caps.size());
    for (const SphericalCap& cap : caps) {
        centers.push_back(cap.center);
        half_angles.push_back(cap.half_angle);
    }
}

struct CapAngles {
    double h, cos_h, sin_h;
};

CapAngles cap_angles(double h) { return {h, std::cos(h), std::sin(h)}; }

double cap_area_from_cos(double cos_h) { return kTwoPi * (1.0 - cos_h); }

// Intersection of two caps whose centres are d apart.
double intersection_area(double d, const CapAngles& a, const CapAngles& b) {
    const double ra = a.h, rb = b.h;
    if (d >= ra + rb) return 0.0;
    if (ra >= rb + d) return cap_area_from_cos(b.cos_h);
    if (rb >= ra + d) return cap_area_from_cos(a.cos_h);
    // From ra + rb + d >= 2π on the complements are disjoint: the caps cover the sphere, share
    // A + B - 4π, and the crossing triangle below does not exist (its sides would pass 2π).
    const double union_whole = std::max(0.0, cap_area_from_cos(a.cos_h) + cap_area_from_cos(b.cos_h) - kFourPi);
    if (ra + rb + d >= kTwoPi) return union_whole;
    const double cos_d = std::cos(d), sin_d = std::sin(d);
    if (std::fabs(sin_d) < 1e-15) {
        // Concentric (d ≈ 0): the smaller cap; antipodal (d ≈ π): the band left by the complements.
        if (d < kPi / 2) return cap_area_from_cos(std::max(a.cos_h, b.cos_h));
        return union_whole;
    }
    const double alpha = std::acos(std::clamp((b.cos_h - cos_d * a.cos_h) / (sin_d * a.sin_h), -1.0, 1.0));
    const double beta = std::acos(std::clamp((a.cos_h - cos_d * b.cos_h) / (sin_d * b.sin_h), -1.0, 1.0));
    // Excess of the triangle (centre a, centre b, crossing point), L'Huilier.
    const double s = (ra + rb + d) / 2.0;
    const double t = std::tan(s / 2.0) * std::tan((s - ra) / 2.0) * std::tan((s - rb) / 2.0) * std::tan((s - d) / 2.0);
    const double excess = 4.0 * std::atan(std::sqrt(std::max(t, 0.0)));
    // Two cap sectors minus the kite of the centres and both crossing points.
    return 2.0 * alpha * (1.0 - a.cos_h) + 2.0 * beta * (1.0 - b.cos_h) - 2.0 * excess;
}

double excess_from_sides(double a, double b, double c) {
    const double s = (a + b + c) / 2.0;
    const double t = std::tan(s / 2.0) * std::tan((s - a) / 2.0) * std::tan((s - b) / 2.0) * std::tan((s - c) / 2.0);
    if (t < 0.0) return 0.0;
    return 4.0 * std::atan(std::sqrt(t));
}

// Maps a double onto a signed integer whose order is the IEEE total order; its own inverse.
std::int64_t total_order_key(std::int64_t bits) {
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

double cap_area(double half_angle) { return cap_area_from_cos(std::cos(half_angle)); }

std::string display(const CapIndexOutOfBounds& error) {
    return "cap_index " + format_display(error.index) + " out of bounds for " +
           format_display(error.cap_count) + " caps";
}

double cap_intersection_area(const SphericalPoint& a, const SphericalPoint& b, double ra, double rb) {
    const double d = angle_between(unit_direction(a), unit_direction(b));
    return intersection_area(d, cap_angles(ra), cap_angles(rb));
}

double cap_intersection_area(const SphericalCap& a, const SphericalCap& b) {
    return cap_intersection_area(a.center, b.center, a.half_angle, b.half_angle);
}

std::vector<PairwiseOverlap> pairwise_overlaps(std::span<const SphericalPoint> centers,
                                               std::span<const double> half_angles) {
    const std::size_t n = std::min(centers.size(), half_angles.size());
    if (n < 2) return {};
    std::vector<Vec3> units(n);
    std::vector<CapAngles> angles(n);
    for (std::size_t k = 0; k < n; ++k) {
        units[k] = unit_direction(centers[k]);
        angles[k] = cap_angles(half_angles[k]);
    }
    // Two caps with half-angles in [0, π] can only share area when their centres are closer than
    // the sum of the half-angles, at most twice the wider one: each such cap looks for partners
    // that are no wider within that angle (ties by index). Other caps (negative, beyond π or not
    // finite) are paired with every cap, as the formula's answer for them is not a distance rule.
    const DirectionTree tree(units);
    const auto regular = [&](std::size_t k) {
        const double h = half_angles[k];
        return h >= 0.0 && h <= kPi && std::isfinite(units[k][0]) && std::isfinite(units[k][1]) &&
               std::isfinite(units[k][2]);
    };
    const auto wider = [&](std::size_t a, std::size_t b) {
        return half_angles[a] > half_angles[b] || (half_angles[a] == half_angles[b] && a < b);
    };
    std::vector<std::vector<PairwiseOverlap>> per_chunk(parallel::chunk_count(n, kRowGrain));
    parallel::for_each_chunk(
        n, kRowGrain,
        [&](std::size_t chunk, std::size_t begin, std::size_t end) {
            auto& out = per_chunk[chunk];
            std::vector<std::size_t> near;
            const auto add = [&](std::size_t a, std::size_t b) {
                const std::size_t i = std::min(a, b), j = std::max(a, b);
                const double area = intersection_area(angle_between(units[i], units[j]), angles[i], angles[j]);
                if (area > kMinOverlapArea) out.push_back({i, j, area});
            };
            for (std::size_t i = begin; i < end; ++i) {
                if (!regular(i)) {
                    for (std::size_t j = 0; j < n; ++j)
                        if (j != i && (regular(j) || j > i)) add(i, j);
                    continue;
                }
                near.clear();
                const double reach = std::min(kPi, 2.0 * half_angles[i] + 1e-9);
                tree.candidates_above(units[i], std::cos(reach) - 1e-9, near);
                for (const std::size_t j : near)
                    if (j != i && regular(j) && wider(i, j)) add(i, j);
            }
        },
        kRegionParallelThreshold);
    std::vector<PairwiseOverlap> overlaps;
    std::size_t total = 0;
    for (const auto& part : per_chunk) total += part.size();
    overlaps.reserve(total);
    for (const auto& part : per_chunk) overlaps.insert(overlaps.end(), part.begin(), part.end());
    // Pairs in ascending (i, j) before the stable sort by area, as a row-by-row scan lists them.
    std::sort(overlaps.begin(), overlaps.end(),
              [](const PairwiseOverlap& l, const PairwiseOverlap& r) { return std::pair(l.i, l.j) < std::pair(r.i, r.j); });
    std::stable_sort(overlaps.begin(), overlaps.end(),
                     [](const PairwiseOverlap& l, const PairwiseOverlap& r) { return l.area > r.area; });
    return overlaps;
}

std::vector<PairwiseOverlap> pairwise_overlaps(std::span<const SphericalCap> caps) {
    std::vector<SphericalPoint> centers;
    std::vector<double> half_angles;
    split_caps(caps, centers, half_angles);
    return pairwise_overlaps(centers, half_angles);
}

CoverageReport estimate_coverage(std::span<const SphericalPoint> centers,
                                 std::span<const double> half_angles, std::uint64_t samples) {
    if (samples == 0) return {};
    const PreparedCaps caps = prepare(centers, half_angles);
    const CapLocator locator(caps);
    struct Counts {
        std::uint64_t covered = 0, overlapped = 0;
    };
    // Integer counts: chunk sums are exact, so any split gives the sequential result.
    const Counts counts = parallel::reduce_chunks(
        samples, kSampleGrain, Counts{},
        [&](std::size_t begin, std::size_t end) {
            random::Lcg64 rng = sampler_at(kCoverageSeed, begin);
            Counts c;
            for (std::size_t s = begin; s < end; ++s) {
                const auto p = rng.random_direction();
                std::size_t inside = 0;
                locator.any(p, [&](std::size_t k) {
                    inside += caps.cos_h[k] <= caps.dot_with(k, p);
                    return inside >= 2;
                });
                c.covered += inside >= 1;
                c.overlapped += inside >= 2;
            }
            return c;
        },
        [](Counts a, Counts b) { return Counts{a.covered + b.covered, a.overlapped + b.overlapped}; },
        kSampleParallelThreshold);
    const double n = static_cast<double>(samples);
    CoverageReport report;
    report.coverage_fraction = static_cast<double>(counts.covered) / n;
    report.covered_area = kFourPi * static_cast<double>(counts.covered) / n;
    report.overlap_area = kFourPi * static_cast<double>(counts.overlapped) / n;
    report.void_samples = samples - counts.covered;
    report.total_samples = samples;
    return report;
}

CoverageReport estimate_coverage(std::span<const SphericalCap> caps, std::uint64_t samples) {
    std::vector<SphericalPoint> centers;
    std::vector<double> half_angles;
    split_caps(caps, centers, half_angles);
    return estimate_coverage(centers, half_angles, samples);
}

namespace {

// The 31-bit height draws (z = 2 h / 2^31 - 1) a direction inside the cap can have, widened far
// beyond rounding: a sample outside them is outside the cap and needs no trigonometry. Every
// draw for a non-finite cap.
std::pair<std::uint64_t, std::uint64_t> cap_height_band(const PreparedCaps& caps, std::size_t index) {
    constexpr std::uint64_t kTop = (std::uint64_t{1} << 31) - 1;
    const double cz = caps.z[index], cos_h = caps.cos_h[index];
    if (!std::isfinite(cz) || !std::isfinite(cos_h)) return {0, kTop};
    const double polar = std::acos(std::clamp(cz, -1.0, 1.0));
    const double h = std::acos(std::clamp(cos_h, -1.0, 1.0));
    constexpr double kMargin = 1e-9;
    const double z_low = std::cos(std::min(kPi, polar + h)) - kMargin;
    const double z_high = std::cos(std::max(0.0, polar - h)) + kMargin;
    const double scale = 0x1.0p30;  // h per unit of z
    const double low = std::floor((z_low + 1.0) * scale) - 2.0, high = std::ceil((z_high + 1.0) * scale) + 2.0;
    return {static_cast<std::uint64_t>(std::clamp(low, 0.0, static_cast<double>(kTop))),
            static_cast<std::uint64_t>(std::clamp(high, 0.0, static_cast<double>(kTop)))};
}

// The LCG steps of random::Lcg64 as (multiplier, increment) of `steps` steps at once.
constexpr std::pair<std::uint64_t, std::uint64_t> lcg_jump(std::uint64_t steps) {
    random::Lcg64 zero{0}, one{1};
    zero.advance(steps);
    one.advance(steps);
    return {one.state - zero.state, zero.state};
}

constexpr std::uint64_t lcg_inverse_multiplier() {
    const std::uint64_t a = lcg_jump(1).first;
    std::uint64_t x = a;  // Newton's iteration doubles the correct low bits each round
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}

// Calls visit(direction) for every sample in [begin, end) of the direction stream `seed` whose
// height draw lies in `band`, exactly the directions random_direction would give for them; the
// others cost one integer step. Four interleaved lanes keep the multiplier busy.
template <class Visit>
void for_each_sample_in_band(std::uint64_t seed, std::size_t begin, std::size_t end,
                             std::pair<std::uint64_t, std::uint64_t> band, Visit&& visit) {
    constexpr std::size_t kLanes = 4;
    constexpr auto kOne = lcg_jump(1);
    constexpr auto kStride = lcg_jump(2 * kLanes);
    constexpr std::uint64_t kInverse = lcg_inverse_multiplier();
    static_assert(kInverse * kOne.first == 1);
    // Lane j holds the state after the height draw of sample s + j.
    std::uint64_t lane[kLanes];
    random::Lcg64 rng = sampler_at(seed, begin);
    for (std::size_t j = 0; j < kLanes; ++j) {
        rng.advance(2);
        lane[j] = rng.state;
    }
    for (std::size_t s = begin; s < end; s += kLanes) {
        const std::size_t lanes = std::min(kLanes, end - s);
        for (std::size_t j = 0; j < lanes; ++j) {
            const std::uint64_t h = lane[j] >> 33;
            if (h >= band.first && h <= band.second) {
                const std::uint64_t azimuth_state = (lane[j] - kOne.second) * kInverse;
                const random::Lcg64::DirectionDraw draw{
                    random::kTwoPi * (static_cast<double>(azimuth_state >> 33) * 0x1.0p-31),
                    2.0 * (static_cast<double>(h) * 0x1.0p-31) - 1.0};
                visit(random::Lcg64::direction_of(draw));
            }
            lane[j] = lane[j] * kStride.first + kStride.second;
        }
    }
}

double exclusivity_of(const PreparedCaps& caps, const CapLocator& locator, std::size_t index, std::uint64_t samples) {
    struct Counts {
        std::uint64_t inside = 0, exclusive = 0;
    };
    const auto band = cap_height_band(caps, index);
    const Counts counts = parallel::reduce_chunks(
        samples, kSampleGrain, Counts{},
        [&](std::size_t begin, std::size_t end) {
            Counts c;
            for_each_sample_in_band(kExclusivitySeed + index, begin, end, band, [&](const std::array<double, 3>& p) {
                // Written as "not outside" so the boundary counts as inside.
                if (caps.cos_h[index] > caps.dot_with(index, p)) return;
                ++c.inside;
                const bool shared = locator.any(
                    p, [&](std::size_t k) { return k != index && !(caps.cos_h[k] > caps.dot_with(k, p)); });
                c.exclusive += !shared;
            });
            return c;
        },
        [](Counts a, Counts b) { return Counts{a.inside + b.inside, a.exclusive + b.exclusive}; },
        kSampleParallelThreshold);
    if (counts.inside == 0) return 1.0;
    return static_cast<double>(counts.exclusive) / static_cast<double>(counts.inside);
}

}  // namespace

Result<double, CapIndexOutOfBounds> cap_exclusivity(std::size_t cap_index,
                                                    std::span<const SphericalPoint> centers,
                                                    std::span<const double> half_angles,
                                                    std::uint64_t samples) {
    const std::size_t count = std::min(centers.size(), half_angles.size());
    if (cap_index >= count) return Err{CapIndexOutOfBounds{cap_index, count}};
    const PreparedCaps caps = prepare(centers, half_angles);
    return exclusivity_of(caps, CapLocator(caps), cap_index, samples);
}

Result<double, CapIndexOutOfBounds> cap_exclusivity(std::size_t cap_index,
                                                    std::span<const SphericalCap> caps,
                                                    std::uint64_t samples) {
    std::vector<SphericalPoint> centers;
    std::vector<double> half_angles;
    split_caps(caps, centers, half_angles);
    return cap_exclusivity(cap_index, centers, half_angles, samples);
}

std::vector<double> cap_exclusivities(std::span<const SphericalPoint> centers,
                                      std::span<const double> half_angles, std::uint64_t samples) {
    const PreparedCaps caps = prepare(centers, half_angles);
    const CapLocator locator(caps);
    std::vector<double> out(caps.size());
    // One cap per chunk, each on its own seed: the same factors for any thread count.
    parallel::for_each_chunk(caps.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = exclusivity_of(caps, locator, i, samples);
    });
    return out;
}

double region_coherence(const SphericalPoint& center, std::span<const SphericalPoint> points,
                        double half_angle) {
    if (half_angle <= 0.0 || points.empty()) return 0.0;
    const Vec3 c = unit_direction(center);
    std::size_t inside = 0;
    for (const SphericalPoint& p : points) inside += angle_between(c, unit_direction(p)) <= half_angle;
    const double cap_share = cap_area(half_angle) / kFourPi;
    if (cap_share < kEpsilon) return 0.0;
    return (static_cast<double>(inside) / static_cast<double>(points.size())) / cap_share;
}

double spherical_excess_from_sides(double a, double b, double c) { return excess_from_sides(a, b, c); }

double spherical_excess(const SphericalPoint& p1, const SphericalPoint& p2, const SphericalPoint& p3) {
    const Vec3 u1 = unit_direction(p1), u2 = unit_direction(p2), u3 = unit_direction(p3);
    return excess_from_sides(angle_between(u2, u3), angle_between(u1, u3), angle_between(u1, u2));
}

std::vector<VoronoiCell> spherical_voronoi(std::span<const SphericalPoint> centers, std::uint64_t samples) {
    const std::size_t count = centers.size();
    if (count == 0) return {};
    if (count == 1) return {VoronoiCell{{}, 0, kFourPi}};

    std::vector<std::array<double, 3>> units(count);
    for (std::size_t k = 0; k < count; ++k) units[k] = unit_direction(centers[k]);
    const DirectionTree tree(units);
    std::vector<std::uint64_t> hits(count, 0);
    // (best, second) of every boundary sample; a list rather than a C × C table, so memory
    // follows the samples and not the square of the centres.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> adjacent;
    // Chunks fold into the totals under a lock in whatever order they finish: sums of counts and
    // the sorted set of marks do not depend on that order.
    std::mutex merge;
    parallel::for_each_chunk(
        samples, kSampleGrain,
        [&](std::size_t begin, std::size_t end) {
            random::Lcg64 rng = sampler_at(kVoronoiSeed, begin);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> marks;
            std::vector<std::uint64_t> best_of(end - begin, DirectionTree::kNone);
            for (std::size_t s = begin; s < end; ++s) {
                const auto p = rng.random_direction();
                const DirectionTree::TopTwo top = tree.top_two(p);
                // Only centres with non-finite directions can leave these unset.
                if (top.best == DirectionTree::kNone) continue;
                best_of[s - begin] = top.best;
                if (top.second != DirectionTree::kNone && top.best_dot - top.second_dot < kVoronoiBoundaryMargin) {
                    marks.emplace_back(std::min(top.best, top.second), std::max(top.best, top.second));
                }
            }
            std::sort(marks.begin(), marks.end());
            marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
            std::lock_guard lock(merge);
            for (const std::uint64_t b : best_of)
                if (b != DirectionTree::kNone) ++hits[b];
            adjacent.insert(adjacent.end(), marks.begin(), marks.end());
        },
        kSampleParallelThreshold);
    std::sort(adjacent.begin(), adjacent.end());
    adjacent.erase(std::unique(adjacent.begin(), adjacent.end()), adjacent.end());

    const double n = static_cast<double>(samples);
    std::vector<VoronoiCell> cells(count);
    for (const auto& [a, b] : adjacent) {
        cells[a].neighbors.push_back(b);
        cells[b].neighbors.push_back(a);
    }
    for (std::size_t i = 0; i < count; ++i) {
        VoronoiCell& cell = cells[i];
        std::sort(cell.neighbors.begin(), cell.neighbors.end());
        cell.centroid_index = i;
        cell.area = static_cast<double>(hits[i]) * kFourPi / n;
    }
    return cells;
}

std::vector<double> curvature_signature(std::size_t anchor, std::span<const SphericalPoint> points) {
    const std::size_t n = points.size();
    if (anchor >= n || n < 3) return {};
    std::vector<Vec3> units(n);
    for (std::size_t k = 0; k < n; ++k) units[k] = unit_direction(points[k]);
    std::vector<double> to_anchor(n);
    for (std::size_t k = 0; k < n; ++k) to_anchor[k] = angle_between(units[anchor], units[k]);

    // Row f holds the pairs (f, g > f), anchor excluded; rows write disjoint slots.
    std::vector<std::size_t> row_start(n + 1, 0);
    for (std::size_t f = 0; f < n; ++f) {
        const std::size_t len = f == anchor ? 0 : (n - 1 - f) - (anchor > f ? 1 : 0);
        row_start[f + 1] = row_start[f] + len;
    }
    std::vector<double> values(row_start[n]);
    parallel::for_each_chunk(
        n, kRowGrain,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t f = begin; f < end; ++f) {
                if (f == anchor) continue;
                std::size_t slot = row_start[f];
                for (std::size_t g = f + 1; g < n; ++g) {
                    if (g == anchor) continue;
                    // Same side order as spherical_excess(anchor, f, g), so the same bits.
                    values[slot++] = excess_from_sides(angle_between(units[f], units[g]), to_anchor[g], to_anchor[f]);
                }
            }
        },
        kRegionParallelThreshold);

    std::vector<std::int64_t> keys(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) keys[k] = total_order_key(std::bit_cast<std::int64_t>(values[k]));
    std::sort(keys.begin(), keys.end());
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = std::bit_cast<double>(total_order_key(keys[k]));
    return values;
}

}  // namespace korvane::geometry
