/*
 * Measures how well points on the sphere preserve each query item's input-space neighbourhood.
 * layout_neighbours finds the k nearest items of every query by squared chord and writes them into
 * a flat array of k entries per query. The scoring functions compare that array with the input
 * data. Recall counts layout neighbours that are true input neighbours. Label agreement counts
 * layout neighbours that share the query's label. Trustworthiness penalises layout neighbours that
 * rank beyond k in the input space. faithfulness_of runs the layout search first, then builds the
 * input neighbours, whose filled ranks feed trustworthiness_from_ranks. FaithfulnessMetric repeats
 * the layout search on each score call.
 */
#include "metrics/faithfulness.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>

#include "category/float_order.hpp"
#include "common/parallel.hpp"
#include "common/simd.hpp"
#include "geometry/distance.hpp"
#include "metrics/metric_points.hpp"
#include "metrics/nearest_keys.hpp"

namespace korvane::metrics {
namespace {

// Chunk sizes for the parallel loops over queries and over items.
constexpr std::size_t kQueryGrain = 16;
constexpr std::size_t kItemGrain = 4096;

bool counts(const InputNeighbours& input, std::span<const std::uint32_t> layout) {
    // Checks only sizes: k entries for every query, with k and the query list nonzero.
    return input.k > 0 && !input.queries.empty() && layout.size() == input.queries.size() * input.k;
}

// The largest sum of max(0, r − k) one query can reach: its k layout neighbours are the k items
// ranked last, r running over max(k + 1, n − k) .. n − 1.
double largest_penalty(std::size_t n, std::size_t k) {
    // Example: n = 10 and k = 3 give r = 7, 8, 9 and a total of 4 + 5 + 6 = 15. When k ≥ n no r
    // qualifies and the total is 0.
    double total = 0.0;
    for (std::size_t r = std::max(k + 1, n - k); r < n; ++r) total += static_cast<double>(r - k);
    return total;
}

}  // namespace

namespace {

// Chords are computed 256 items at a time into a stack buffer.
constexpr std::size_t kChordBlock = 256;

// Squared chords from u to a block of unit vectors held as coordinate arrays, each with the
// operations of the plain expression, in a loop the compiler widens.
KORVANE_AVX2_CLONES
void squared_chords(const double* xs, const double* ys, const double* zs, const geometry::Vec3& u, std::size_t count,
                    double* out) noexcept {
    const double ux = u[0], uy = u[1], uz = u[2];
    for (std::size_t r = 0; r < count; ++r) {
        const double dx = xs[r] - ux, dy = ys[r] - uy, dz = zs[r] - uz;
        out[r] = dx * dx + dy * dy + dz * dz;
    }
}

// The value whose total_order_key is `key`: the key's mapping is its own inverse.
double from_order_key(std::int64_t key) noexcept {
    // Non-negative keys pass through unchanged. For negative keys every bit but the sign is
    // flipped back.
    return std::bit_cast<double>(key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1));
}

}  // namespace

std::vector<std::uint32_t> layout_neighbours(const InputNeighbours& input,
                                             std::span<const geometry::SphericalPoint> points) {
    // The search covers only items that have both a point and an input entry.
    const std::size_t n = std::min(points.size(), input.item_count);
    // A query cannot be its own neighbour, so at most n − 1 neighbours exist.
    const std::size_t k = std::min(input.k, n == 0 ? 0 : n - 1);
    const std::size_t m = input.queries.size();
    // If the requested k cannot be met, or is 0, the result is empty, e.g. n = 5 with k = 6.
    // Scoring then sees a size mismatch and returns 0.
    if (k != input.k || k == 0) return {};
    std::vector<geometry::Vec3> units(n);
    std::vector<double> xs(n), ys(n), zs(n);
    // Unit vectors, plus separate x, y, z arrays for the widened chord loop, are built in
    // parallel.
    parallel::for_each_chunk(n, kItemGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            units[i] = geometry::unit_direction(points[i]);
            xs[i] = units[i][0];
            ys[i] = units[i][1];
            zs[i] = units[i][2];
        }
    });
    // Row s holds query s's neighbours at s·k through s·k + k − 1.
    std::vector<std::uint32_t> out(m * k);
    parallel::for_each_chunk(m, kQueryGrain, [&](std::size_t begin, std::size_t end) {
        // One search state per chunk, pointed at each query's row in turn, so threads never share
        // one.
        NearestKeys best(k, nullptr);
        double chords[kChordBlock];
        for (std::size_t s = begin; s < end; ++s) {
            const std::uint32_t q = input.queries[s];
            best.reset(out.data() + s * k);
            // Past the k-th nearest so far an item is not offered: the keys order as the values.
            double worst = std::numeric_limits<double>::infinity();
            for (std::size_t block = 0; block < n; block += kChordBlock) {
                const std::size_t count = std::min(kChordBlock, n - block);
                // The squared chord orders like the angle and stays exact for close points.
                squared_chords(xs.data() + block, ys.data() + block, zs.data() + block, units[q], count, chords);
                for (std::size_t r = 0; r < count; ++r) {
                    // An item whose chord equals the current k-th is not offered. On ties the
                    // lower index already kept wins, and the query itself is excluded.
                    if (chords[r] >= worst || block + r == q) continue;
                    best.offer(category::total_order_key(chords[r]), static_cast<std::uint32_t>(block + r));
                    // Once k items are kept, the bound tightens to the k-th kept key converted
                    // back to a chord.
                    if (best.kept() == k) worst = from_order_key(best.keys()[k - 1]);
                }
            }
        }
    });
    return out;
}

double neighbour_recall_score(const InputNeighbours& input, std::span<const std::uint32_t> layout) {
    // With fewer than two items there are no neighbours to lose, so the score is perfect.
    if (input.item_count < 2) return 1.0;
    if (!counts(input, layout)) return 0.0;
    const std::size_t k = input.k;
    std::uint64_t kept = 0;
    for (std::size_t s = 0; s < input.queries.size(); ++s) {
        const auto truth = input.neighbours_of(s);
        for (std::size_t r = 0; r < k; ++r)
            kept += std::find(truth.begin(), truth.end(), layout[s * k + r]) != truth.end();
    }
    // Example: 2 queries with k = 5 and 7 matches give 0.7.
    return static_cast<double>(kept) / static_cast<double>(input.queries.size() * k);
}

double label_agreement_score(const InputNeighbours& input, std::span<const std::uint32_t> layout) {
    if (input.item_count < 2) return 1.0;
    if (!counts(input, layout)) return 0.0;
    const std::size_t k = input.k;
    std::uint64_t same = 0;
    for (std::size_t s = 0; s < input.queries.size(); ++s) {
        // label_ids is indexed by item id, for the query and its neighbours alike.
        const std::uint32_t own = input.label_ids[input.queries[s]];
        for (std::size_t r = 0; r < k; ++r) same += input.label_ids[layout[s * k + r]] == own;
    }
    return static_cast<double>(same) / static_cast<double>(input.queries.size() * k);
}

double label_agreement_share_score(const InputNeighbours& input, std::span<const std::uint32_t> layout) {
    // Without a positive baseline agreement the share is taken as full.
    if (!(input.label_agreement > 0.0)) return 1.0;
    // Agreement relative to the baseline, capped at 1: 0.3 against 0.4 gives 0.75, and 0.5 against
    // 0.4 gives 1.
    return clamp_unit(label_agreement_score(input, layout) / input.label_agreement);
}

namespace {

// `nearer(s, r)`: how many items lie strictly nearer query s than its r-th layout neighbour.
template <class Nearer>
double trustworthiness_with(const InputNeighbours& input, std::span<const std::uint32_t> layout, Nearer nearer) {
    if (input.item_count < 2) return 1.0;
    if (!counts(input, layout)) return 0.0;
    const std::size_t n = input.item_count, k = input.k, m = input.queries.size();
    const double largest = largest_penalty(n, k);
    // With no penalty possible (k ≥ n) the layout is called fully trustworthy.
    if (!(largest > 0.0)) return 1.0;
    // Per-query sums in parallel, added in query order.
    std::vector<double> penalties(m, 0.0);
    parallel::for_each_chunk(m, kQueryGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s) {
            const auto truth = input.neighbours_of(s);
            std::uint64_t penalty = 0;
            for (std::size_t r = 0; r < k; ++r) {
                // True input neighbours carry no penalty.
                if (std::find(truth.begin(), truth.end(), layout[s * k + r]) != truth.end()) continue;
                const std::size_t rank = nearer(s, r) + 1;
                // rank is one more than the items strictly nearer. Example: k = 3 with 6 nearer
                // gives rank 7 and penalty 4.
                if (rank > k) penalty += rank - k;
            }
            penalties[s] = static_cast<double>(penalty);
        }
    });
    double total = 0.0;
    for (const double p : penalties) total += p;
    // Normalised by the worst case over all queries, e.g. total 15 over 2 queries with largest 15
    // gives 1 − 15/30 = 0.5.
    return clamp_unit(1.0 - total / (static_cast<double>(m) * largest));
}

}  // namespace

double trustworthiness_score(const InputNeighbours& input, std::span<const std::uint32_t> layout) {
    // Needs a full row of n input distances per query. Otherwise the score is 0, or 1 with fewer
    // than two items.
    if (input.distances.size() != input.queries.size() * input.item_count) return input.item_count < 2 ? 1.0 : 0.0;
    return trustworthiness_with(input, layout, [&](std::size_t s, std::size_t r) {
        const auto distances = input.distances_of(s);
        const double dj = distances[layout[s * input.k + r]];
        return static_cast<std::size_t>(
            std::count_if(distances.begin(), distances.end(), [dj](double v) { return v < dj; }));
    });
}

double trustworthiness_from_ranks(const InputNeighbours& input, std::span<const std::uint32_t> layout,
                                  std::span<const std::uint32_t> nearer) {
    // Precomputed counts must line up one for one with the layout entries.
    if (nearer.size() != layout.size()) return input.item_count < 2 ? 1.0 : 0.0;
    return trustworthiness_with(input, layout,
                                [&](std::size_t s, std::size_t r) -> std::size_t { return nearer[s * input.k + r]; });
}

Faithfulness faithfulness(const InputNeighbours& input, std::span<const geometry::SphericalPoint> points) {
    // One layout search serves all three scores.
    const std::vector<std::uint32_t> layout = layout_neighbours(input, points);
    return {neighbour_recall_score(input, layout), trustworthiness_score(input, layout),
            label_agreement_score(input, layout)};
}

namespace {

template <class Rows>
Result<InputAndLayout, std::string> search_and_score(const Rows& embeddings, std::span<const std::string> labels,
                                                     std::size_t k, std::span<const geometry::SphericalPoint> points) {
    // The layout search uses input_sample's queries before any input neighbours exist.
    const std::vector<std::uint32_t> layout = layout_neighbours(input_sample(embeddings.size(), k), points);
    InputRanks ranks{layout, {}};
    // ranks carries the layout into the input search; ranks.nearer is read back for
    // trustworthiness.
    auto input = compute_input_neighbours(embeddings, labels, k, ranks);
    // The input search's error message is passed through unchanged.
    if (!input) return Err{std::move(input).error()};
    InputAndLayout out{std::move(input).value(), {}};
    out.layout = {neighbour_recall_score(out.input, layout), trustworthiness_from_ranks(out.input, layout, ranks.nearer),
                  label_agreement_score(out.input, layout)};
    return out;
}

}  // namespace

Result<InputAndLayout, std::string> faithfulness_of(const RowsView& embeddings, std::span<const std::string> labels,
                                                    std::size_t k, std::span<const geometry::SphericalPoint> points) {
    return search_and_score(embeddings, labels, k, points);
}

Result<InputAndLayout, std::string> faithfulness_of(const SingleRowsView& embeddings,
                                                    std::span<const std::string> labels, std::size_t k,
                                                    std::span<const geometry::SphericalPoint> points) {
    return search_and_score(embeddings, labels, k, points);
}

std::string_view FaithfulnessMetric::name() const {
    switch (kind_) {
        case Kind::NeighborRecall: return "neighbor_recall";
        case Kind::Trustworthiness: return "trustworthiness";
        case Kind::LabelAgreement: return "label_agreement";
        case Kind::LabelAgreementShare: return "label_agreement_share";
    }
    // Reached only for a kind value outside the four listed.
    return "";
}

double FaithfulnessMetric::score(const pipeline::KorvanePipeline& pipeline) const {
    // A pipeline with a different item count from the input scores 0 without searching.
    if (pipeline.size() != input_->item_count) return 0.0;
    const std::vector<std::uint32_t> layout = layout_neighbours(*input_, metric_points(pipeline).points);
    switch (kind_) {
        case Kind::NeighborRecall: return neighbour_recall_score(*input_, layout);
        case Kind::Trustworthiness: return trustworthiness_score(*input_, layout);
        case Kind::LabelAgreement: return label_agreement_score(*input_, layout);
        case Kind::LabelAgreementShare: return label_agreement_share_score(*input_, layout);
    }
    return 0.0;
}

}  // namespace korvane::metrics
