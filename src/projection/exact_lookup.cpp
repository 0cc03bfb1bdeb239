/*
 * Finds rows again by exact values: each row's bit patterns are hashed with FNV-1a, the (hash,
 * index) pairs are sorted, and within each hash group rows equal to an already kept row are
 * dropped. find hashes the query, searches for its hash, and compares values to settle collisions,
 * so it must get the same points the lookup was built over.
 */
#include "projection/exact_lookup.hpp"

#include <algorithm>
#include <bit>

namespace korvane::projection {
namespace {

std::uint64_t fnv1a(const double* v, std::size_t d) noexcept {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    // Each double's 64-bit pattern is folded in by one XOR and one multiply.
    for (std::size_t i = 0; i < d; ++i) hash = (hash ^ std::bit_cast<std::uint64_t>(v[i])) * 0x100000001B3ULL;
    return hash;
}

bool equal_values(const double* a, const double* b, std::size_t d) noexcept {
    for (std::size_t i = 0; i < d; ++i) {
        // Uses ==, so a NaN entry never matches, even against itself.
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

}  // namespace

ExactLookup::ExactLookup(std::span<const double> points, std::size_t n, std::size_t d) : d_(d) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = {fnv1a(points.data() + i * d, d), static_cast<std::uint32_t>(i)};
    // Pairs sort by hash, then by index, so within a group lower indices come first and the first
    // of equal rows is the one kept.
    std::sort(all.begin(), all.end());
    entries_.reserve(n);
    for (std::size_t g = 0; g < n;) {
        std::size_t end = g;
        while (end < n && all[end].first == all[g].first) ++end;
        // Equal rows always have equal hashes, so only rows already kept from this group need
        // comparing.
        const std::size_t first_kept = entries_.size();
        for (std::size_t i = g; i < end; ++i) {
            const double* p = points.data() + static_cast<std::size_t>(all[i].second) * d;
            bool duplicate = false;
            for (std::size_t k = first_kept; k < entries_.size() && !duplicate; ++k) {
                duplicate = equal_values(p, points.data() + static_cast<std::size_t>(entries_[k].second) * d, d);
            }
            if (!duplicate) entries_.push_back(all[i]);
        }
        g = end;
    }
}

std::optional<std::size_t> ExactLookup::find(std::span<const double> u, std::span<const double> points) const {
    if (u.size() != d_) return std::nullopt;
    const std::uint64_t hash = fnv1a(u.data(), d_);
    // Only hashes are compared, so the probe's index 0 plays no part. Matches come out in index
    // order, so the first equal row wins.
    const auto range = std::equal_range(entries_.begin(), entries_.end(), std::pair<std::uint64_t, std::uint32_t>{hash, 0},
                                        [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto it = range.first; it != range.second; ++it) {
        const std::size_t i = it->second;
        if (equal_values(u.data(), points.data() + i * d_, d_)) return i;
    }
    return std::nullopt;
}

}  // namespace korvane::projection
