#include "pipeline/silhouette.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "common/parallel.hpp"
#include "common/simd.hpp"

namespace korvane::pipeline {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

// Points per block. A tile's angles in both layouts (2 × 32 KiB) and the sums of its two blocks
// stay in L2; 64 lanes of sums make the accumulation whole vectors.
constexpr std::size_t kBlock = 64;

// Directions and lengths by coordinate, padded with vanishing points to whole blocks: padding
// is at angle 0 from everything, so it needs no acos and adds nothing.
struct Columns {
    std::vector<double> x, y, z, length;

    Columns(std::span<const Point3> unit, std::span<const double> lengths, std::size_t padded)
        : x(padded, 0.0), y(padded, 0.0), z(padded, 0.0), length(padded, 0.0) {
        for (std::size_t i = 0; i < unit.size(); ++i) {
            x[i] = unit[i][0];
            y[i] = unit[i][1];
            z[i] = unit[i][2];
            length[i] = lengths[i];
        }
    }
};

std::size_t block_count(std::size_t n) { return (n + kBlock - 1) / kBlock; }

struct Tile {
    alignas(64) double rows[kBlock * kBlock];     // [row][column]
    alignas(64) double columns[kBlock * kBlock];  // [column][row]
    alignas(64) double cosines[kBlock];
};

// Angles between the points of block `r0` (rows) and block `c0` (columns), the formula of the
// scalar angle: 0 when the lengths' product vanishes, else acos of the clamped dot product, whose
// terms are added in coordinate order (x·x + y·y) + z·z. On a diagonal tile only the upper
// triangle is computed and mirrored (the dot product is symmetric bit for bit); the diagonal is
// +0.0, which leaves any sum unchanged, standing for the skipped self-pair.
void tile_angles(const Columns& p, std::size_t r0, std::size_t c0, bool diagonal, Tile& t) {
    const double* cx = p.x.data() + c0;
    const double* cy = p.y.data() + c0;
    const double* cz = p.z.data() + c0;
    const double* cl = p.length.data() + c0;
    for (std::size_t a = 0; a < kBlock; ++a) {
        const double xi = p.x[r0 + a], yi = p.y[r0 + a], zi = p.z[r0 + a], li = p.length[r0 + a];
        double* row = t.rows + a * kBlock;
        const std::size_t first = diagonal ? a + 1 : 0;
        for (std::size_t b = first; b < kBlock; ++b)
            t.cosines[b] = std::clamp(xi * cx[b] + yi * cy[b] + zi * cz[b], -1.0, 1.0);
        for (std::size_t b = first; b < kBlock; ++b)
            row[b] = li * cl[b] < kEpsilon ? 0.0 : std::acos(t.cosines[b]);
    }
    if (diagonal) {
        for (std::size_t a = 0; a < kBlock; ++a) {
            t.rows[a * kBlock + a] = 0.0;
            for (std::size_t b = a + 1; b < kBlock; ++b) t.rows[b * kBlock + a] = t.rows[a * kBlock + b];
        }
        return;
    }
    for (std::size_t a = 0; a < kBlock; ++a)
        for (std::size_t b = 0; b < kBlock; ++b) t.columns[b * kBlock + a] = t.rows[a * kBlock + b];
}

// For every clustering and every source point s of a block, in ascending order: adds the
// kBlock values of s (one per target lane) to the sums of s's cluster. `slot` holds, per
// clustering (stride `stride`), the slot of each source point.
KORVANE_AVX2_CLONES
void accumulate(double* __restrict sums, const double* __restrict values, const std::uint32_t* slot,
                std::size_t clusterings, std::size_t stride) {
    for (std::size_t r = 0; r < clusterings; ++r, slot += stride) {
        for (std::size_t s = 0; s < kBlock; ++s) {
            double* __restrict acc = sums + std::size_t{slot[s]} * kBlock;
            const double* __restrict v = values + s * kBlock;
            for (std::size_t lane = 0; lane < kBlock; ++lane) acc[lane] += v[lane];
        }
    }
}

}  // namespace

// The extra slot is the sink that padding columns add to.
bool scored_in_one_pass(std::size_t n, std::size_t clusters, std::size_t budget) {
    return block_count(n) * (clusters + 1) * kBlock <= budget;
}

std::vector<double> angular_silhouettes(std::span<const Point3> unit, std::span<const double> lengths,
                                        std::span<const Clustering> clusterings, std::size_t budget) {
    const std::size_t n = unit.size();
    std::vector<double> scores(clusterings.size(), 0.0);
    if (n == 0) return scores;

    // Only clusterings with k >= 2 are scored; each gets k slots of sums per point.
    std::vector<std::size_t> scored, offsets;
    std::size_t slots = 0;
    for (std::size_t r = 0; r < clusterings.size(); ++r) {
        if (clusterings[r].k < 2) continue;
        scored.push_back(r);
        offsets.push_back(slots);
        slots += clusterings[r].k;
    }
    if (scored.empty()) return scores;
    const std::size_t sink = slots++;  // padding columns add their zeros here

    const std::size_t blocks = block_count(n);
    const std::size_t padded = blocks * kBlock;
    const std::size_t runs = scored.size();
    const Columns points(unit, lengths, padded);
    std::vector<std::uint32_t> slot(runs * padded, static_cast<std::uint32_t>(sink));
    for (std::size_t r = 0; r < runs; ++r)
        for (std::size_t i = 0; i < n; ++i)
            slot[r * padded + i] = static_cast<std::uint32_t>(offsets[r] + clusterings[scored[r]].assignments[i]);

    std::vector<std::vector<std::size_t>> sizes(runs);
    for (std::size_t r = 0; r < runs; ++r) {
        sizes[r].assign(clusterings[scored[r]].k, 0);
        for (std::size_t c : clusterings[scored[r]].assignments) ++sizes[r][c];
    }
    // s(i) per clustering and point of a block, from the block's sums; the means are summed in
    // point order at the end.
    std::vector<double> s(runs * n, 0.0);
    const std::size_t block_sums = slots * kBlock;
    const auto finish = [&](std::size_t block, const double* block_base) {
        for (std::size_t r = 0; r < runs; ++r) {
            const Clustering& clustering = clusterings[scored[r]];
            const std::vector<std::size_t>& size = sizes[r];
            for (std::size_t lane = 0; lane < kBlock && block * kBlock + lane < n; ++lane) {
                const std::size_t i = block * kBlock + lane;
                const auto sum = [&](std::size_t c) { return block_base[(offsets[r] + c) * kBlock + lane]; };
                const std::size_t own = clustering.assignments[i];
                // A point alone in its cluster has no cohesion to measure and scores 0; scoring it
                // 1 (a = 0) made one cluster per point the best clustering of any data.
                if (size[own] < 2) continue;
                const double a = sum(own) / static_cast<double>(size[own] - 1);
                double b = std::numeric_limits<double>::infinity();
                for (std::size_t c = 0; c < clustering.k; ++c)
                    if (c != own && size[c] > 0) b = std::min(b, sum(c) / static_cast<double>(size[c]));
                if (std::isinf(b)) b = 0.0;
                const double m = std::max(a, b);
                s[r * n + i] = m > 0.0 ? (b - a) / m : 0.0;
            }
        }
    };
    const auto scratch_tile = []() -> Tile& {
        // One tile per thread, kept for later calls: no allocation per tile.
        thread_local std::unique_ptr<Tile> tile;
        if (!tile) tile = std::make_unique<Tile>();
        return *tile;
    };

    if (scored_in_one_pass(n, slots - 1, budget)) {
        // sums[block][slot][lane]: the sum of angles from the block's lane-th point to the members
        // of the slot's cluster. Row block I must see column blocks in ascending order; the tile
        // (I, J), I <= J, serves row block I with columns J and row block J with columns I, so
        // tiles run by anti-diagonal I + J: each tile comes after those that feed its blocks
        // smaller columns, and the tiles of one anti-diagonal touch disjoint blocks.
        std::vector<double> sums(blocks * block_sums, 0.0);
        for (std::size_t d = 0; d + 1 < 2 * blocks; ++d) {
            const std::size_t first = d >= blocks ? d - (blocks - 1) : 0;
            const std::size_t last = d / 2;
            parallel::for_each_chunk(last - first + 1, 1, [&](std::size_t begin, std::size_t end) {
                Tile& tile = scratch_tile();
                for (std::size_t t = begin; t < end; ++t) {
                    const std::size_t bi = first + t, bj = d - bi;
                    tile_angles(points, bi * kBlock, bj * kBlock, bi == bj, tile);
                    accumulate(sums.data() + bi * block_sums, bi == bj ? tile.rows : tile.columns,
                               slot.data() + bj * kBlock, runs, padded);
                    if (bi != bj)
                        accumulate(sums.data() + bj * block_sums, tile.rows, slot.data() + bi * kBlock, runs, padded);
                }
            });
        }
        parallel::for_each_chunk(blocks, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t block = begin; block < end; ++block) finish(block, sums.data() + block * block_sums);
        });
    } else {
        // Too many clusters to keep every block's sums: a few row blocks at a time, each against
        // all column blocks in order, every angle taken twice.
        const std::size_t group = std::max<std::size_t>(1, budget / block_sums);
        std::vector<double> sums(std::min(group, blocks) * block_sums);
        for (std::size_t low = 0; low < blocks; low += group) {
            const std::size_t count = std::min(group, blocks - low);
            std::fill(sums.begin(), sums.begin() + count * block_sums, 0.0);
            parallel::for_each_chunk(count, 1, [&](std::size_t begin, std::size_t end) {
                Tile& tile = scratch_tile();
                for (std::size_t t = begin; t < end; ++t) {
                    const std::size_t bi = low + t;
                    double* block_base = sums.data() + t * block_sums;
                    for (std::size_t bj = 0; bj < blocks; ++bj) {
                        tile_angles(points, bi * kBlock, bj * kBlock, bi == bj, tile);
                        accumulate(block_base, bi == bj ? tile.rows : tile.columns, slot.data() + bj * kBlock, runs,
                                   padded);
                    }
                    finish(bi, block_base);
                }
            });
        }
    }
    for (std::size_t r = 0; r < runs; ++r) {
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) total += s[r * n + i];
        scores[scored[r]] = total / static_cast<double>(n);
    }
    return scores;
}

}  // namespace korvane::pipeline
