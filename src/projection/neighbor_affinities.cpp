/*
 * Builds the sparse symmetric t-SNE input matrix from per-item neighbour rows.
 * symmetric_affinities turns each row's similarities into distances with affinity_distance. It
 * calibrates them to the perplexity with calibrate_row, optionally mixes in seeded same-label
 * partners from category_partners, and lays the conditional rows out in CSR form, renumbered by an
 * optional order. symmetrised then adds each row to its mirror by indexing, per column, the
 * entries that point at it, and scales by 1 / 2n.
 */
#include "projection/neighbor_affinities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "common/parallel.hpp"
#include "common/random.hpp"

namespace korvane::projection {
namespace {

// Rows per parallel chunk in both the calibration pass and the merge passes.
constexpr std::size_t kRowGrain = 256;
// Upper bound on partners per item; a label group of g members gives each item at most g − 1.
constexpr std::size_t kCategoryPartners = 5;

struct Entry {
    std::uint32_t column;
    double value;
};

// Same-label partners of every item: up to kCategoryPartners distinct others, by seeded draws.
std::vector<std::vector<std::uint32_t>> category_partners(std::span<const std::uint32_t> labels, std::uint64_t seed) {
    const std::size_t n = labels.size();
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> members;
    for (std::size_t i = 0; i < n; ++i) members[labels[i]].push_back(static_cast<std::uint32_t>(i));
    std::vector<std::vector<std::uint32_t>> partners(n);
    // One state runs through all items in index order, so the partners depend only on the labels
    // and the seed.
    std::uint64_t state = seed ^ 0xC47E6021A5F1D3B9ULL;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& group = members[labels[i]];
        // Items alone under their label get no partners, and symmetric_affinities then keeps their
        // neighbour shares at full weight.
        if (group.size() < 2) continue;
        const std::size_t want = std::min(kCategoryPartners, group.size() - 1);
        auto& chosen = partners[i];
        // At most 20 draws, so a row can end with fewer than `want` partners when draws repeat or
        // hit i. For example, in a group of 3, want is 2 and each draw hits i with probability
        // 1/3.
        for (std::size_t tries = 0; chosen.size() < want && tries < 4 * kCategoryPartners; ++tries) {
            const std::uint32_t j = group[random::splitmix64_next_u64(state) % group.size()];
            if (j != i && std::find(chosen.begin(), chosen.end(), j) == chosen.end()) chosen.push_back(j);
        }
    }
    return partners;
}

// P = (p_j|i + p_i|j) / 2n from the conditional rows. Row r gathers, in this order, the entries
// that rows i < r hold for r, its own entries, then those of rows i > r; it is sorted by column
// (stably) and equal columns are summed in that order. Only the positions of the mirrored entries
// are listed, so the conditional rows are not copied.
template <class Index>
Affinities symmetrised(const std::vector<std::size_t>& cond_offsets, const std::vector<std::uint32_t>& cond_columns,
                       const std::vector<float>& cond_values) {
    const std::size_t n = cond_offsets.size() - 1;
    // When every row has the same length, as with k neighbours and no partners, an entry's source
    // row is a division: with uniform 15, entry 47 is in row 3. A first row of length 0 turns this
    // off.
    std::size_t uniform = n == 0 ? 0 : cond_offsets[1];
    for (std::size_t i = 0; i < n && uniform != 0; ++i) {
        if (cond_offsets[i + 1] - cond_offsets[i] != uniform) uniform = 0;
    }
    const auto source = [&](std::size_t e) -> std::size_t {
        if (uniform != 0) return e / uniform;
        // Otherwise the source row is the last offset not above e: for offsets {0, 2, 5}, e = 3
        // makes upper_bound land at index 2, so row 1.
        return static_cast<std::size_t>(std::upper_bound(cond_offsets.begin(), cond_offsets.end(), e) -
                                        cond_offsets.begin()) - 1;
    };

    // Counting sort of entry positions by column: [mirror_offsets[c], mirror_offsets[c + 1]) will
    // hold the entries whose column is c. Because e is visited in increasing order, each span
    // lists them by ascending position.
    std::vector<std::size_t> mirror_offsets(n + 1, 0);
    for (const std::uint32_t c : cond_columns) ++mirror_offsets[c + 1];
    for (std::size_t i = 0; i < n; ++i) mirror_offsets[i + 1] += mirror_offsets[i];
    std::vector<Index> mirrored(cond_columns.size());
    {
        std::vector<std::size_t> fill(mirror_offsets.begin(), mirror_offsets.end() - 1);
        for (std::size_t e = 0; e < cond_columns.size(); ++e) mirrored[fill[cond_columns[e]]++] = static_cast<Index>(e);
    }

    // Row r of P, before scaling, into `out`.
    const auto merge = [&](std::size_t r, std::vector<Entry>& out) {
        out.clear();
        const Index* first = mirrored.data() + mirror_offsets[r];
        const Index* last = mirrored.data() + mirror_offsets[r + 1];
        // Positions below row r's own offset come from rows i < r and the rest from rows i > r,
        // which yields the gather order described above.
        const Index* split = std::lower_bound(first, last, static_cast<Index>(cond_offsets[r]));
        const auto mirror = [&](const Index* m) {
            out.push_back({static_cast<std::uint32_t>(source(*m)), cond_values[*m]});
        };
        for (const Index* m = first; m != split; ++m) mirror(m);
        for (std::size_t e = cond_offsets[r]; e < cond_offsets[r + 1]; ++e) {
            out.push_back({cond_columns[e], cond_values[e]});
        }
        for (const Index* m = split; m != last; ++m) mirror(m);
        // Stable, so equal columns are summed in gather order; each row is merged by one thread,
        // so the sums do not depend on the thread count.
        std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.column < b.column; });
        // In-place compaction: w trails e, and an entry whose column matches the last kept one is
        // added to it. For example, (0, 0.2) mirrored from row 0 and row 1's own (0, 0.3) become
        // (0, 0.5).
        auto w = out.begin();
        for (auto e = out.begin(); e != out.end(); ++e) {
            if (w != out.begin() && (w - 1)->column == e->column) {
                (w - 1)->value += e->value;
            } else {
                *w++ = *e;
            }
        }
        out.erase(w, out.end());
    };

    // Rows are merged twice, once to size the result and once to fill it, so that no pass holds
    // more than one row per thread beside the result.
    const auto each_merged_row = [&](const auto& use) {
        parallel::for_each_chunk(
            n, kRowGrain,
            [&](std::size_t begin, std::size_t end) {
                std::vector<Entry> row;
                for (std::size_t r = begin; r < end; ++r) {
                    merge(r, row);
                    use(r, row);
                }
            },
            2 * kRowGrain);
    };
    Affinities result;
    result.offsets.assign(n + 1, 0);
    // Each r writes only its own slot, so this pass needs no locking; the prefix sum below turns
    // the lengths into offsets.
    each_merged_row([&](std::size_t r, const std::vector<Entry>& row) { result.offsets[r + 1] = row.size(); });
    for (std::size_t i = 0; i < n; ++i) result.offsets[i + 1] += result.offsets[i];
    result.columns.resize(result.offsets[n]);
    result.values.resize(result.offsets[n]);
    // A conditional row with neighbours sums to 1, so n such rows and their mirrors total 2n and P
    // sums to 1. For n = 2, the pair (0, 0.5) becomes 0.125.
    const double scale = 1.0 / (2.0 * static_cast<double>(n));
    each_merged_row([&](std::size_t r, const std::vector<Entry>& row) {
        for (std::size_t e = 0; e < row.size(); ++e) {
            result.columns[result.offsets[r] + e] = row[e].column;
            result.values[result.offsets[r] + e] = static_cast<float>(row[e].value * scale);
        }
    });
    return result;
}

}  // namespace

// (1 − s)⁴ with the base clamped at 0, so similarities above 1 give 0; s = 0.5 gives 0.0625 and s
// = 0 gives 1.
double affinity_distance(double similarity) noexcept {
    const double c = std::max(1.0 - similarity, 0.0);
    const double c2 = c * c;
    return c2 * c2;
}

void calibrate_row(const double* squared_distances, std::size_t length, double perplexity, double* out) noexcept {
    if (length == 0) return;
    // Subtracting the smallest distance makes the largest weight exp(0) = 1. The sum is then at
    // least 1, so the row cannot underflow to all zeros and log(sum) stays finite.
    double lowest = squared_distances[0];
    for (std::size_t j = 1; j < length; ++j) lowest = std::min(lowest, squared_distances[j]);
    // Target entropy in nats; perplexity 30 over 10 neighbours is clamped and aims at ln 10, the
    // uniform row.
    const double target = std::log(std::clamp(perplexity, 1.0, static_cast<double>(length)));
    // beta is bracketed in [lo, hi]; an infinite hi means no upper bound has been found yet.
    double beta = 1.0, lo = 0.0, hi = std::numeric_limits<double>::infinity();
    // At most 100 evaluations, stopping early within 1e-5 of the target.
    for (int iter = 0; iter < 100; ++iter) {
        double sum = 0.0, weighted = 0.0;
        for (std::size_t j = 0; j < length; ++j) {
            const double shifted = squared_distances[j] - lowest;
            const double p = std::exp(-beta * shifted);
            out[j] = p;
            sum += p;
            weighted += p * shifted;
        }
        // Entropy −Σ p ln p of the normalised row, rewritten as ln Σw + β·(weighted mean of
        // shifted).
        const double entropy = std::log(sum) + beta * weighted / sum;
        if (std::fabs(entropy - target) < 1e-5) break;
        // A row too flat means beta is too small: raise it, doubling until an upper bound exists,
        // then bisecting, e.g. 1 → 2 → 4, then 3 if 4 proved too sharp.
        if (entropy > target) {
            lo = beta;
            beta = std::isfinite(hi) ? (lo + hi) / 2.0 : 2.0 * beta;
        } else {
            hi = beta;
            beta = (lo + hi) / 2.0;
        }
    }
    // Recomputed because beta moved after its last evaluation unless the loop broke; then
    // normalised to sum 1.
    double sum = 0.0;
    for (std::size_t j = 0; j < length; ++j) {
        out[j] = std::exp(-beta * (squared_distances[j] - lowest));
        sum += out[j];
    }
    for (std::size_t j = 0; j < length; ++j) out[j] /= sum;
}

Affinities symmetric_affinities(NeighborRows rows, double perplexity, std::span<const std::uint32_t> labels,
                                double category_weight, std::uint64_t seed, std::span<const std::uint32_t> order) {
    const std::size_t n = rows.size();
    // Labels count only with one per row and a positive weight; otherwise partners stays empty and
    // is never indexed.
    const bool categories = labels.size() == n && category_weight > 0.0;
    const auto partners = categories ? category_partners(labels, seed) : std::vector<std::vector<std::uint32_t>>{};
    const bool renumber = order.size() == n;
    std::vector<std::uint32_t> rank(renumber ? n : 0);
    // rank inverts order, so order {2, 0, 1} gives rank {1, 2, 0}. item maps an output row to its
    // input item, and renamed maps an input item to its output number.
    for (std::size_t r = 0; r < rank.size(); ++r) rank[order[r]] = static_cast<std::uint32_t>(r);
    const auto item = [&](std::size_t r) { return renumber ? static_cast<std::size_t>(order[r]) : r; };
    const auto renamed = [&](std::size_t j) { return static_cast<std::uint32_t>(renumber ? rank[j] : j); };

    // Conditional rows: the neighbours' calibrated shares, then the category partners.
    std::vector<std::size_t> cond_offsets(n + 1, 0);
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t i = item(r);
        // Row lengths are known before the values, so offsets are fixed first and the parallel
        // pass writes disjoint slices.
        cond_offsets[r + 1] = cond_offsets[r] + rows[i].size() + (categories ? partners[i].size() : 0);
    }
    std::vector<std::uint32_t> cond_columns(cond_offsets[n]);
    std::vector<float> cond_values(cond_offsets[n]);
    parallel::for_each_chunk(
        n, kRowGrain,
        [&](std::size_t begin, std::size_t end) {
            std::vector<double> distances, shares;
            for (std::size_t r = begin; r < end; ++r) {
                const std::size_t i = item(r);
                const auto row = rows[i];
                distances.resize(row.size());
                shares.resize(row.size());
                for (std::size_t j = 0; j < row.size(); ++j) distances[j] = affinity_distance(row[j].similarity);
                calibrate_row(distances.data(), row.size(), perplexity, shares.data());
                const std::size_t at = cond_offsets[r];
                const bool own_partners = categories && !partners[i].empty();
                // With partners, the neighbour shares are scaled to 1 / (1 + w) and the partners
                // split w / (1 + w) evenly: w = 1 with 5 partners gives the neighbours 0.5 in
                // total and each partner 0.1.
                const double keep = own_partners ? 1.0 / (1.0 + category_weight) : 1.0;
                for (std::size_t j = 0; j < row.size(); ++j) {
                    cond_columns[at + j] = renamed(row[j].index);
                    cond_values[at + j] = static_cast<float>(shares[j] * keep);
                }
                if (!own_partners) continue;
                const double each = category_weight / (1.0 + category_weight) / static_cast<double>(partners[i].size());
                for (std::size_t j = 0; j < partners[i].size(); ++j) {
                    cond_columns[at + row.size() + j] = renamed(partners[i][j]);
                    cond_values[at + row.size() + j] = static_cast<float>(each);
                }
            }
        },
        2 * kRowGrain);
    // Emptied before symmetrisation, which needs neither the input rows nor the rank table.
    rows = {};
    rank = {};
    // Entry positions are stored as 32-bit values when every position fits, and as size_t
    // otherwise.
    if (cond_offsets[n] <= std::numeric_limits<std::uint32_t>::max()) {
        return symmetrised<std::uint32_t>(cond_offsets, cond_columns, cond_values);
    }
    return symmetrised<std::size_t>(cond_offsets, cond_columns, cond_values);
}

}  // namespace korvane::projection
