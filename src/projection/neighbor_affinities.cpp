#include "projection/neighbor_affinities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "common/parallel.hpp"
#include "common/random.hpp"

namespace korvane::projection {
namespace {

constexpr std::size_t kRowGrain = 256;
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
    std::uint64_t state = seed ^ 0xC47E6021A5F1D3B9ULL;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& group = members[labels[i]];
        if (group.size() < 2) continue;
        const std::size_t want = std::min(kCategoryPartners, group.size() - 1);
        auto& chosen = partners[i];
        for (std::size_t tries = 0; chosen.size() < want && tries < 4 * kCategoryPartners; ++tries) {
            const std::uint32_t j = group[random::splitmix64_next_u64(state) % group.size()];
            if (j != i && std::find(chosen.begin(), chosen.end(), j) == chosen.end()) chosen.push_back(j);
        }
    }
    return partners;
}

}  // namespace

double affinity_distance(double similarity) noexcept {
    const double c = std::max(1.0 - similarity, 0.0);
    const double c2 = c * c;
    return c2 * c2;
}

void calibrate_row(const double* squared_distances, std::size_t length, double perplexity, double* out) noexcept {
    if (length == 0) return;
    double lowest = squared_distances[0];
    for (std::size_t j = 1; j < length; ++j) lowest = std::min(lowest, squared_distances[j]);
    const double target = std::log(std::clamp(perplexity, 1.0, static_cast<double>(length)));
    double beta = 1.0, lo = 0.0, hi = std::numeric_limits<double>::infinity();
    for (int iter = 0; iter < 100; ++iter) {
        double sum = 0.0, weighted = 0.0;
        for (std::size_t j = 0; j < length; ++j) {
            const double shifted = squared_distances[j] - lowest;
            const double p = std::exp(-beta * shifted);
            out[j] = p;
            sum += p;
            weighted += p * shifted;
        }
        const double entropy = std::log(sum) + beta * weighted / sum;
        if (std::fabs(entropy - target) < 1e-5) break;
        if (entropy > target) {
            lo = beta;
            beta = std::isfinite(hi) ? (lo + hi) / 2.0 : 2.0 * beta;
        } else {
            hi = beta;
            beta = (lo + hi) / 2.0;
        }
    }
    double sum = 0.0;
    for (std::size_t j = 0; j < length; ++j) {
        out[j] = std::exp(-beta * (squared_distances[j] - lowest));
        sum += out[j];
    }
    for (std::size_t j = 0; j < length; ++j) out[j] /= sum;
}

Affinities symmetric_affinities(const NeighborRows& rows, double perplexity, std::span<const std::uint32_t> labels,
                                double category_weight, std::uint64_t seed) {
    const std::size_t n = rows.size();
    const bool categories = labels.size() == n && category_weight > 0.0;
    const auto partners = categories ? category_partners(labels, seed) : std::vector<std::vector<std::uint32_t>>{};

    // Conditional rows: the neighbours' calibrated shares, then the category partners.
    std::vector<std::size_t> cond_offsets(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        cond_offsets[i + 1] = cond_offsets[i] + rows[i].size() + (categories ? partners[i].size() : 0);
    }
    std::vector<Entry> conditional(cond_offsets[n]);
    parallel::for_each_chunk(
        n, kRowGrain,
        [&](std::size_t begin, std::size_t end) {
            std::vector<double> distances, shares;
            for (std::size_t i = begin; i < end; ++i) {
                const auto row = rows[i];
                distances.resize(row.size());
                shares.resize(row.size());
                for (std::size_t j = 0; j < row.size(); ++j) distances[j] = affinity_distance(row[j].similarity);
                calibrate_row(distances.data(), row.size(), perplexity, shares.data());
                Entry* out = conditional.data() + cond_offsets[i];
                const bool own_partners = categories && !partners[i].empty();
                const double keep = own_partners ? 1.0 / (1.0 + category_weight) : 1.0;
                for (std::size_t j = 0; j < row.size(); ++j) {
                    out[j] = {static_cast<std::uint32_t>(row[j].index), shares[j] * keep};
                }
                if (!own_partners) continue;
                const double each = category_weight / (1.0 + category_weight) / static_cast<double>(partners[i].size());
                for (std::size_t j = 0; j < partners[i].size(); ++j) out[row.size() + j] = {partners[i][j], each};
            }
        },
        2 * kRowGrain);

    // Every conditional entry lands in its own row and, mirrored, in its column's row, in one
    // fixed order; each row is then sorted by column and equal columns summed in that order.
    std::vector<std::size_t> counts(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        counts[i + 1] += cond_offsets[i + 1] - cond_offsets[i];
        for (std::size_t e = cond_offsets[i]; e < cond_offsets[i + 1]; ++e) ++counts[conditional[e].column + 1];
    }
    for (std::size_t i = 0; i < n; ++i) counts[i + 1] += counts[i];
    std::vector<Entry> both(counts[n]);
    std::vector<std::size_t> fill(counts.begin(), counts.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t e = cond_offsets[i]; e < cond_offsets[i + 1]; ++e) {
            const Entry& c = conditional[e];
            both[fill[i]++] = c;
            both[fill[c.column]++] = {static_cast<std::uint32_t>(i), c.value};
        }
    }
    conditional = {};

    const double scale = 1.0 / (2.0 * static_cast<double>(n));
    std::vector<std::size_t> kept(n, 0);
    parallel::for_each_chunk(
        n, kRowGrain,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                Entry* first = both.data() + counts[i];
                Entry* last = both.data() + counts[i + 1];
                std::stable_sort(first, last, [](const Entry& a, const Entry& b) { return a.column < b.column; });
                Entry* w = first;
                for (Entry* r = first; r != last; ++r) {
                    if (w != first && (w - 1)->column == r->column) {
                        (w - 1)->value += r->value;
                    } else {
                        *w++ = *r;
                    }
                }
                for (Entry* e = first; e != w; ++e) e->value *= scale;
                kept[i] = static_cast<std::size_t>(w - first);
            }
        },
        2 * kRowGrain);

    std::vector<std::size_t> offsets(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] = offsets[i] + kept[i];
    Affinities out;
    out.offsets = std::move(offsets);
    out.columns.resize(out.offsets[n]);
    out.values.resize(out.offsets[n]);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t e = 0; e < kept[i]; ++e) {
            out.columns[out.offsets[i] + e] = both[counts[i] + e].column;
            out.values[out.offsets[i] + e] = both[counts[i] + e].value;
        }
    }
    return out;
}

}  // namespace korvane::projection
