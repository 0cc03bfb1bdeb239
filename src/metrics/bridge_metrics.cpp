/*
 * Scores the category layer on a 0 to 1 scale: the share of bridges classified Genuine, the share
 * of category pairs joined by a Genuine bridge, and the mean pairwise health of the territorial
 * factors. The free functions work on plain data. Each metric class's score reads the category
 * count (the size of summaries()), the bridge map or the territorial factors from the pipeline's
 * layer and forwards them.
 */
#include "metrics/bridge_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvane::metrics {
namespace {

// Lowest term one pair can add. A pair where either factor is 0 still contributes 0.05 instead of
// nothing.
constexpr double kPairHealthFloor = 0.05;

bool has_genuine(const std::vector<category::BridgeItem>& items) {
    return std::any_of(items.begin(), items.end(), [](const category::BridgeItem& b) {
        return b.classification == category::BridgeClassification::Genuine;
    });
}

}  // namespace

double bridge_coherence_score(const category::BridgeMap& bridges) {
    std::size_t total = 0, genuine = 0;
    for (const auto& [pair, items] : bridges) {
        total += items.size();
        for (const auto& b : items) genuine += b.classification == category::BridgeClassification::Genuine;
    }
    // A layer with no bridges at all is scored as fully coherent.
    if (total == 0) return 1.0;
    // With bridges but none Genuine the score is 0.5, not 0. Otherwise it is the plain share, e.g.
    // 1 Genuine of 4 gives 0.25.
    if (genuine == 0) return 0.5;
    return static_cast<double>(genuine) / static_cast<double>(total);
}

double bridge_diversity_score(std::size_t category_count, const category::BridgeMap& bridges) {
    if (category_count < 2) return 1.0;
    // Number of unordered pairs, e.g. 4 categories give 6.
    const double pairs = static_cast<double>(category_count) * static_cast<double>(category_count - 1) / 2.0;
    // Unordered pairs as (low, high) keys; a pair and its reverse collapse.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> joined;
    for (const auto& [pair, items] : bridges) {
        // Only a key whose list holds a Genuine bridge counts as joining its two categories.
        if (!has_genuine(items)) continue;
        joined.emplace_back(std::min(pair.first, pair.second), std::max(pair.first, pair.second));
    }
    std::sort(joined.begin(), joined.end());
    // After sorting, unique leaves one copy of each (low, high) key, so (2, 5) and (5, 2) count
    // once.
    const auto distinct = static_cast<double>(std::unique(joined.begin(), joined.end()) - joined.begin());
    // Capped at 1 even if the distinct keys outnumber the pairs.
    return std::min(1.0, distinct / pairs);
}

double territorial_health_score(std::size_t category_count, std::span<const double> territorial_factors) {
    if (category_count < 2) return 1.0;
    // Categories past the end of the factor list count as 1.0.
    const auto factor = [&](std::size_t i) { return i < territorial_factors.size() ? territorial_factors[i] : 1.0; };
    double sum = 0.0;
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < category_count; ++i) {
        for (std::size_t j = i + 1; j < category_count; ++j) {
            // Geometric mean of the two factors, floored: factors 0.25 and 1 give 0.5, and factors
            // 0 and 0.9 give 0.05.
            sum += std::max(kPairHealthFloor, std::sqrt(factor(i) * factor(j)));
            ++pairs;
        }
    }
    // pairs is at least 1 here because category_count is at least 2.
    return clamp_unit(sum / static_cast<double>(pairs));
}

double TerritorialHealth::score(const pipeline::KorvanePipeline& pipeline) const {
    const auto& layer = pipeline.layer();
    return territorial_health_score(layer.summaries().size(), layer.spatial().territorial_factors);
}

double BridgeCoherence::score(const pipeline::KorvanePipeline& pipeline) const {
    return bridge_coherence_score(pipeline.layer().graph().bridges);
}

double BridgeDiversity::score(const pipeline::KorvanePipeline& pipeline) const {
    const auto& layer = pipeline.layer();
    return bridge_diversity_score(layer.summaries().size(), layer.graph().bridges);
}

}  // namespace korvane::metrics
