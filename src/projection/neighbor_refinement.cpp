#include "projection/neighbor_refinement.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/parallel.hpp"
#include "category/float_order.hpp"
#include "common/simd.hpp"
#include "projection/linalg.hpp"

namespace korvane::projection {
namespace {

using simd::V4;

// Updates are applied in this many ranges of target rows, one task each. Fixed, so the work
// split never depends on the thread count (the result would not either: see Rows::offer).
constexpr std::size_t kBins = 64;
constexpr std::size_t kItemGrain = 128;
// Chunks whose join offers are held at once: a round's offers for every item would take several
// kilobytes per item.
constexpr std::size_t kBatchChunks = 16;
constexpr std::size_t kLeafGrain = 8;

constexpr std::uint8_t kSettled = 0;   // compared as a fresh candidate already
constexpr std::uint8_t kFresh = 1;     // not yet compared
constexpr std::uint8_t kJustAdded = 2;  // fresh, and arrived in the current round

using V8 = float __attribute__((vector_size(32)));

// (key, index) as one integer that sorts best first.
inline std::uint64_t ranked(std::int32_t key, std::uint32_t index) noexcept {
    const auto flipped = static_cast<std::uint64_t>(std::int64_t{std::numeric_limits<std::int32_t>::max()} - key);
    return flipped << 32 | index;
}
inline std::uint32_t rank_index(std::uint64_t r) noexcept { return static_cast<std::uint32_t>(r); }
inline std::int32_t rank_key(std::uint64_t r) noexcept {
    return static_cast<std::int32_t>(std::int64_t{std::numeric_limits<std::int32_t>::max()} - static_cast<std::int64_t>(r >> 32));
}

// out[c] = x · ys[c] for c < m in single precision, each summed the same way (lane l takes the
// terms j ≡ l mod 8, the tail goes to lane 0, lanes combine pairwise in a fixed tree). A pair
// therefore scores the same bits from either side and in every code path, which the rows rely on.
[[gnu::always_inline]] inline float lanes_sum(const V8& a, float first) noexcept {
    return ((first + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

KORVANE_AVX2_CLONES
void dots(const float* __restrict x, const float* const* ys, std::size_t m, std::size_t d,
          float* __restrict out) noexcept {
    const std::size_t body = d / 8 * 8;
    std::size_t c = 0;
    for (; c + 4 <= m; c += 4) {
        const float *y0 = ys[c], *y1 = ys[c + 1], *y2 = ys[c + 2], *y3 = ys[c + 3];
        V8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (std::size_t j = 0; j < body; j += 8) {
            V8 xv, v0, v1, v2, v3;
            std::memcpy(&xv, x + j, sizeof xv);
            std::memcpy(&v0, y0 + j, sizeof v0);
            std::memcpy(&v1, y1 + j, sizeof v1);
            std::memcpy(&v2, y2 + j, sizeof v2);
            std::memcpy(&v3, y3 + j, sizeof v3);
            a0 += xv * v0;
            a1 += xv * v1;
            a2 += xv * v2;
            a3 += xv * v3;
        }
        const V8* acc[4] = {&a0, &a1, &a2, &a3};
        const float* y[4] = {y0, y1, y2, y3};
        for (std::size_t t = 0; t < 4; ++t) {
            float first = (*acc[t])[0];
            for (std::size_t j = body; j < d; ++j) first += x[j] * y[t][j];
            out[c + t] = lanes_sum(*acc[t], first);
        }
    }
    for (; c < m; ++c) {
        const float* y = ys[c];
        V8 a = {};
        for (std::size_t j = 0; j < body; j += 8) {
            V8 xv, v;
            std::memcpy(&xv, x + j, sizeof xv);
            std::memcpy(&v, y + j, sizeof v);
            a += xv * v;
        }
        float first = a[0];
        for (std::size_t j = body; j < d; ++j) first += x[j] * y[j];
        out[c] = lanes_sum(a, first);
    }
}

// Fixed-capacity rows over slots, each sorted best first by single-precision score, then by
// the item in the slot.
struct Rows {
    std::size_t n = 0, cap = 0;
    const std::uint32_t* item = nullptr;  // item[s]: the item in slot s
    std::vector<std::uint32_t> index;
    std::vector<std::int32_t> key;  // total order key of the score
    std::vector<std::uint8_t> flag;
    std::vector<std::uint32_t> count;

    Rows(std::size_t n_, std::size_t cap_, const std::uint32_t* item_)
        : n(n_), cap(cap_), item(item_), index(n_ * cap_), key(n_ * cap_), flag(n_ * cap_), count(n_, 0) {}

    bool better(std::int32_t ka, std::uint32_t sa, std::int32_t kb, std::uint32_t sb) const noexcept {
        return ka != kb ? ka > kb : item[sa] < item[sb];
    }

    // The key an offer must reach to enter row i (the lowest key while the row is not full).
    std::int32_t bar(std::size_t i) const noexcept {
        return count[i] < cap ? std::numeric_limits<std::int32_t>::min() : key[i * cap + cap - 1];
    }

    // Keeps row i the best `cap` of everything ever offered to it. A pair always scores the same
    // bits, so an entry already present sits exactly where the offer would go: the result does
    // not depend on the order of the offers.
    void offer(std::size_t i, std::uint32_t j, std::int32_t k, std::uint8_t mark) noexcept {
        const std::size_t base = i * cap;
        const std::size_t c = count[i];
        std::size_t pos = c;
        while (pos > 0 && better(k, j, key[base + pos - 1], index[base + pos - 1])) --pos;
        if (pos >= cap || (pos > 0 && index[base + pos - 1] == j)) return;
        const std::size_t last = c < cap ? c : cap - 1;
        for (std::size_t e = last; e > pos; --e) {
            index[base + e] = index[base + e - 1];
            key[base + e] = key[base + e - 1];
            flag[base + e] = flag[base + e - 1];
        }
        index[base + pos] = j;
        key[base + pos] = k;
        flag[base + pos] = mark;
        if (c < cap) count[i] = static_cast<std::uint32_t>(c + 1);
    }
};

struct Offer {
    std::uint32_t target, source;
    std::int32_t key;
};

// Per chunk of items: the offers of a round, grouped by target bin.
struct Offers {
    std::vector<Offer> items;
    std::vector<std::uint32_t> bin_start;  // kBins + 1 entries
};

inline std::uint64_t mix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Which candidates an item compares when it has more than it may: those of lowest priority,
// a seeded hash of the item, the candidate and the round.
inline std::uint64_t priority(std::size_t item, std::uint32_t candidate, std::size_t round) noexcept {
    return mix((static_cast<std::uint64_t>(item) << 32 | candidate) + 0x9E3779B97F4A7C15ULL * (round + 1));
}

// A candidate and its priority in one integer: priority in the high half, so sorting orders by
// priority, then index, and a candidate reached twice sorts next to itself.
inline std::uint64_t pick(std::size_t item, std::uint32_t candidate, std::size_t round) noexcept {
    return (priority(item, candidate, round) & 0xFFFFFFFF00000000ULL) | candidate;
}

// The `limit` picks of lowest priority, without duplicates, into out.
void take_lowest(std::vector<std::uint64_t>& picks, std::size_t limit, std::vector<std::uint32_t>& out) {
    out.clear();
    if (picks.size() > 2 * limit) {
        // Enough distinct picks survive the cut: a candidate is listed at most twice (as a
        // neighbour and as an item listing this one).
        std::nth_element(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(2 * limit), picks.end());
        picks.resize(2 * limit);
    }
    std::sort(picks.begin(), picks.end());
    std::uint64_t previous = ~std::uint64_t{0};
    for (const std::uint64_t p : picks) {
        if (out.size() == limit) break;
        if (p == previous) continue;
        previous = p;
        out.push_back(static_cast<std::uint32_t>(p));
    }
}

}  // namespace

NeighborRows refined_neighbor_rows(const AnnIndex& index, std::size_t k, const DescentConfig& config) {
    const std::size_t n = index.size(), d = index.dimensionality();
    const std::size_t cap = n == 0 ? 0 : std::min(k, n - 1);
    NeighborRows out;
    if (cap == 0) {
        out.offsets.assign(n + 1, 0);
        return out;
    }
    // Items work in slots numbered leaf by leaf along the first tree: an item's candidates are
    // mostly near neighbours, and that order keeps their rows close together in memory. Every
    // choice and tie still goes by item, so the slots change nothing but the speed.
    std::vector<std::uint32_t> item_of(n), slot_of(n);
    {
        std::size_t s = 0;
        for (const auto leaf : index.leaves(0)) {
            for (const std::uint32_t i : leaf) item_of[s++] = i;
        }
    }
    for (std::size_t s = 0; s < n; ++s) slot_of[item_of[s]] = static_cast<std::uint32_t>(s);

    // Single precision picks the rows (half the memory traffic, twice the lanes); the reported
    // similarities are computed in double at the end.
    const std::span<const double> exact = index.vectors();
    std::vector<float> points(n * d);
    parallel::for_each_chunk(n, 1024, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            const double* from = exact.data() + static_cast<std::size_t>(item_of[s]) * d;
            for (std::size_t c = 0; c < d; ++c) points[s * d + c] = static_cast<float>(from[c]);
        }
    });
    auto row_of = [&](std::uint32_t s) { return points.data() + static_cast<std::size_t>(s) * d; };
    Rows rows(n, cap, item_of.data());

    // Every pair within a leaf. A point sits in one leaf per tree, so leaves of one tree write
    // disjoint rows.
    const std::size_t trees = std::min(index.tree_count(), std::max<std::size_t>(config.forest_trees, 1));
    for (std::size_t t = 0; t < trees; ++t) {
        const auto leaves = index.leaves(t);
        parallel::for_each_chunk(leaves.size(), kLeafGrain, [&](std::size_t begin, std::size_t end) {
            std::vector<const float*> ys;
            std::vector<float> gram;
            std::vector<std::uint64_t> best;
            for (std::size_t l = begin; l < end; ++l) {
                const auto leaf = leaves[l];
                const std::size_t m = leaf.size();
                gram.resize(m * m);
                for (std::size_t a = 0; a + 1 < m; ++a) {
                    ys.clear();
                    for (std::size_t b = a + 1; b < m; ++b) ys.push_back(row_of(slot_of[leaf[b]]));
                    dots(row_of(slot_of[leaf[a]]), ys.data(), ys.size(), d, gram.data() + a * m + a + 1);
                    for (std::size_t b = a + 1; b < m; ++b) gram[b * m + a] = gram[a * m + b];
                }
                // Each point takes its best few leaf mates that can enter its row, best first, so
                // an insertion rarely shifts anything.
                for (std::size_t a = 0; a < m; ++a) {
                    const std::uint32_t slot = slot_of[leaf[a]];
                    const std::int32_t bar = rows.bar(slot);
                    best.clear();
                    for (std::size_t b = 0; b < m; ++b) {
                        const std::int32_t key = category::total_order_key(gram[a * m + b]);
                        if (b != a && key >= bar) best.push_back(ranked(key, leaf[b]));
                    }
                    if (best.size() > cap) {
                        std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(cap), best.end());
                        best.resize(cap);
                    }
                    std::sort(best.begin(), best.end());
                    for (const std::uint64_t r : best) rows.offer(slot, slot_of[rank_index(r)], rank_key(r), kFresh);
                }
            }
        });
    }

    const std::size_t limit = std::max<std::size_t>(config.max_candidates, 1);
    const std::size_t bin_width = (n + kBins - 1) / kBins;
    const std::size_t chunks = parallel::chunk_count(n, kItemGrain);
    std::vector<std::uint32_t> fresh(n * limit), settled(n * limit), fresh_count(n), settled_count(n);
    std::vector<std::size_t> reverse_start(n + 1);
    std::vector<std::uint32_t> reverse_items;
    std::vector<std::uint8_t> reverse_flags;
    std::vector<std::int32_t> bars(n);
    std::vector<Offers> offers(std::min(chunks, kBatchChunks));
    std::vector<std::size_t> added(kBins);

    for (std::size_t round = 0; round < config.max_rounds; ++round) {
        // Who lists whom, with the flag of the listing, before any flag changes.
        std::fill(reverse_start.begin(), reverse_start.end(), 0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t e = 0; e < rows.count[i]; ++e) ++reverse_start[rows.index[i * cap + e] + 1];
        for (std::size_t i = 0; i < n; ++i) reverse_start[i + 1] += reverse_start[i];
        reverse_items.resize(reverse_start[n]);
        reverse_flags.resize(reverse_start[n]);
        {
            std::vector<std::size_t> fill(reverse_start.begin(), reverse_start.end() - 1);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t e = 0; e < rows.count[i]; ++e) {
                    const std::size_t at = fill[rows.index[i * cap + e]]++;
                    reverse_items[at] = static_cast<std::uint32_t>(i);
                    reverse_flags[at] = rows.flag[i * cap + e];
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) bars[i] = rows.bar(i);

        // Each item's candidates: its neighbours and the items listing it, fresh and settled
        // apart; the fresh ones it picks are settled from now on.
        parallel::for_each_chunk(n, kItemGrain, [&](std::size_t begin, std::size_t end) {
            std::vector<std::uint64_t> new_picks, old_picks;
            std::vector<std::uint32_t> chosen;
            for (std::size_t i = begin; i < end; ++i) {
                new_picks.clear();
                old_picks.clear();
                const std::size_t base = i * cap;
                const std::uint32_t item = item_of[i];
                for (std::size_t e = 0; e < rows.count[i]; ++e) {
                    const std::uint32_t j = rows.index[base + e];
                    (rows.flag[base + e] != kSettled ? new_picks : old_picks).push_back(pick(item, item_of[j], round));
                }
                for (std::size_t r = reverse_start[i]; r < reverse_start[i + 1]; ++r) {
                    const std::uint32_t j = reverse_items[r];
                    (reverse_flags[r] != kSettled ? new_picks : old_picks).push_back(pick(item, item_of[j], round));
                }
                take_lowest(new_picks, limit, chosen);
                for (std::uint32_t& c : chosen) c = slot_of[c];
                std::copy(chosen.begin(), chosen.end(), fresh.begin() + static_cast<std::ptrdiff_t>(i * limit));
                fresh_count[i] = static_cast<std::uint32_t>(chosen.size());
                {
                    std::sort(chosen.begin(), chosen.end());
                    for (std::size_t e = 0; e < rows.count[i]; ++e) {
                        if (rows.flag[base + e] != kSettled &&
                            std::binary_search(chosen.begin(), chosen.end(), rows.index[base + e]))
                            rows.flag[base + e] = kSettled;
                    }
                }
                // An item without fresh candidates joins nothing this round.
                if (fresh_count[i] == 0) {
                    settled_count[i] = 0;
                    continue;
                }
                take_lowest(old_picks, limit, chosen);
                for (std::uint32_t& c : chosen) c = slot_of[c];
                std::copy(chosen.begin(), chosen.end(), settled.begin() + static_cast<std::ptrdiff_t>(i * limit));
                settled_count[i] = static_cast<std::uint32_t>(chosen.size());
            }
        });

        // Local join: every fresh candidate against the other fresh ones and the settled ones.
        // Offers that cannot enter the target row as it stood at the start of the round are
        // dropped here; they could not enter it later either. A batch of chunks at a time: each
        // row still receives its offers in chunk order.
        for (std::size_t first_chunk = 0; first_chunk < chunks; first_chunk += kBatchChunks) {
            const std::size_t batch = std::min(kBatchChunks, chunks - first_chunk);
            const std::size_t base = first_chunk * kItemGrain;
            const std::size_t batch_items = std::min(n - base, batch * kItemGrain);
            parallel::for_each_chunk(batch_items, kItemGrain, [&](std::size_t chunk, std::size_t from, std::size_t to) {
                std::vector<Offer> found;
                std::vector<const float*> ys;
                std::vector<std::uint32_t> others;
                std::vector<float> scores;
                for (std::size_t i = base + from; i < base + to; ++i) {
                    const std::uint32_t* nw = fresh.data() + i * limit;
                    const std::uint32_t* old = settled.data() + i * limit;
                    const std::size_t fn = fresh_count[i], on = settled_count[i];
                    for (std::size_t a = 0; a < fn; ++a) {
                        others.clear();
                        ys.clear();
                        for (std::size_t b = a + 1; b < fn; ++b) others.push_back(nw[b]);
                        for (std::size_t b = 0; b < on; ++b)
                            if (old[b] != nw[a]) others.push_back(old[b]);
                        for (const std::uint32_t b : others) ys.push_back(row_of(b));
                        scores.resize(ys.size());
                        dots(row_of(nw[a]), ys.data(), ys.size(), d, scores.data());
                        const std::uint32_t x = nw[a];
                        for (std::size_t b = 0; b < others.size(); ++b) {
                            const std::int32_t key = category::total_order_key(scores[b]);
                            if (key >= bars[x]) found.push_back({x, others[b], key});
                            if (key >= bars[others[b]]) found.push_back({others[b], x, key});
                        }
                    }
                }
                Offers& mine = offers[chunk];
                mine.bin_start.assign(kBins + 1, 0);
                for (const Offer& o : found) ++mine.bin_start[o.target / bin_width + 1];
                for (std::size_t b = 0; b < kBins; ++b) mine.bin_start[b + 1] += mine.bin_start[b];
                mine.items.resize(found.size());
                std::vector<std::uint32_t> fill(mine.bin_start.begin(), mine.bin_start.end() - 1);
                for (const Offer& o : found) mine.items[fill[o.target / bin_width]++] = o;
            });

            parallel::for_each_chunk(kBins, 1, [&](std::size_t bin, std::size_t, std::size_t) {
                for (std::size_t c = 0; c < batch; ++c) {
                    const Offers& chunk = offers[c];
                    for (std::uint32_t o = chunk.bin_start[bin]; o < chunk.bin_start[bin + 1]; ++o) {
                        const Offer& offer = chunk.items[o];
                        rows.offer(offer.target, offer.source, offer.key, kJustAdded);
                    }
                }
            });
        }

        parallel::for_each_chunk(kBins, 1, [&](std::size_t bin, std::size_t, std::size_t) {
            std::size_t count = 0;
            const std::size_t first = std::min(n, bin * bin_width), last = std::min(n, first + bin_width);
            for (std::size_t e = first * cap; e < last * cap; ++e) {
                if (rows.flag[e] == kJustAdded) {
                    ++count;
                    rows.flag[e] = kFresh;
                }
            }
            added[bin] = count;
        });
        std::size_t total = 0;
        for (const std::size_t a : added) total += a;
        if (static_cast<double>(total) <= config.delta * static_cast<double>(n * cap)) break;
    }

    // Only the rows' indices are read from here on: the rounds' working set goes before the
    // output is allocated.
    for (auto* list : {&fresh, &settled, &fresh_count, &settled_count, &reverse_items}) *list = {};
    reverse_start = {};
    reverse_flags = {};
    bars = {};
    offers = {};
    points = {};
    rows.key = {};
    rows.flag = {};

    // The reported similarities are the exact ones, and rank the rows.
    out.offsets.resize(n + 1);
    out.offsets[0] = 0;
    for (std::size_t i = 0; i < n; ++i) out.offsets[i + 1] = out.offsets[i] + rows.count[slot_of[i]];
    out.entries.resize(out.offsets[n]);
    parallel::for_each_chunk(n, kItemGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto first = out.entries.begin() + static_cast<std::ptrdiff_t>(out.offsets[i]);
            const std::size_t m = out.offsets[i + 1] - out.offsets[i];
            for (std::size_t e = 0; e < m; ++e) {
                const std::size_t j = item_of[rows.index[static_cast<std::size_t>(slot_of[i]) * cap + e]];
                first[static_cast<std::ptrdiff_t>(e)] = {j, linalg::dot(exact.data() + i * d, exact.data() + j * d, d)};
            }
            std::sort(first, first + static_cast<std::ptrdiff_t>(m), ranks_before);
        }
    });
    return out;
}

}  // namespace korvane::projection
