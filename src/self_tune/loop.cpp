/*
 * Runs the self-tuning loop over a corpus of concepts: each round, build_pipeline embeds the
 * concepts and fits a pipeline, CorpusQuality scores it, reweight_from_base rewrites every
 * quality, and prune_below_floor_synced drops low-quality concepts while keeping base_qualities
 * aligned index for index with concepts. Base qualities are captured once, so every round's
 * reweighting starts from them rather than from the previous round's result. A final pipeline is
 * built after the loop to score the pruned corpus.
 */
#include "self_tune/loop.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>

#include "category/float_order.hpp"
#include "navigator/navigator.hpp"
#include "projection/pca.hpp"

namespace korvane::self_tune {

using category::BridgeClassification;

std::string_view display_name(StopReason reason) {
    switch (reason) {
        case StopReason::Plateau: return "plateau";
        case StopReason::MaxIterations: return "max_iterations";
        case StopReason::PruneFloorHit: return "prune_floor_hit";
    }
    return "";
}

std::optional<pipeline::KorvanePipeline> build_pipeline(const std::vector<TunableConcept>& concepts,
                                                        const EmbedFn& embed, const config::PipelineConfig& base) {
    if (concepts.size() <= 2) return std::nullopt;
    std::vector<std::string> categories;
    categories.reserve(concepts.size());
    std::vector<double> flat;
    // offsets starts at 0 and gains one entry per concept, so offsets[i] is where concept i's
    // embedding begins in flat and offsets[i + 1] is where it ends.
    std::vector<std::size_t> offsets{0};
    offsets.reserve(concepts.size() + 1);
    for (const TunableConcept& c : concepts) {
        categories.push_back(c.category);
        const std::vector<double> row = embed(c);
        flat.insert(flat.end(), row.begin(), row.end());
        offsets.push_back(flat.size());
    }
    const RowsView rows{flat.data(), concepts.size(), 0, offsets.data()};

    if (base.projection_kind != config::ProjectionKind::Pca) {
        auto built = pipeline::KorvanePipeline::new_with_config(std::move(categories), rows, base);
        if (!built) return std::nullopt;
        return std::move(built).value();
    }
    std::unordered_map<std::string_view, std::size_t> counts;
    for (const TunableConcept& c : concepts) ++counts[c.category];
    std::vector<double> weights;
    weights.reserve(concepts.size());
    for (const TunableConcept& c : concepts) {
        // A NaN or small quality is raised to 0.05, so no concept has zero weight in the fit.
        const double q = std::isnan(c.quality) ? 0.05 : std::max(c.quality, 0.05);
        // Dividing by the square root of the category size damps large categories: quality 0.8 in
        // a category of four gives 0.8 / 2 = 0.4, while quality 0.8 alone keeps 0.8.
        weights.push_back(q / std::sqrt(static_cast<double>(counts[c.category])));
    }
    auto fitted = projection::PcaProjection::fit_weighted(rows, weights, projection::MagnitudeRadius{});
    if (!fitted) return std::nullopt;
    fitted->set_volumetric(true);
    auto built = pipeline::KorvanePipeline::with_configured_projection_and_config(
        std::move(categories), rows, projection::ConfiguredProjection(std::move(fitted).value()), base);
    if (!built) return std::nullopt;
    return std::move(built).value();
}

void reweight_from_base(std::vector<TunableConcept>& concepts, const std::vector<double>& base_qualities,
                        const pipeline::KorvanePipeline& pipeline, const SelfTuneConfig& config) {
    // An item bridging several pairs takes the classification of its first pair in category
    // order, so the result does not depend on the bridge table's hashing.
    const auto& bridges = pipeline.layer().graph().bridges;
    std::vector<category::IndexPair> pairs;
    pairs.reserve(bridges.size());
    for (const auto& entry : bridges) pairs.push_back(entry.first);
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    std::unordered_map<std::uint64_t, BridgeClassification> bridge_of;
    // try_emplace keeps the first classification seen, and the pairs are walked in sorted order;
    // together these give the first-pair rule.
    for (const auto& pair : pairs)
        for (const auto& item : bridges.at(pair)) bridge_of.try_emplace(item.item_index, item.classification);

    std::unordered_map<std::string, double> z_of;
    const auto& layer = pipeline.layer();
    // Curvature analysis runs only with more than two categories; with fewer, no category is
    // penalised as an outlier.
    if (layer.summaries().size() > 2)
        for (const auto& s : navigator::curvature_analysis(layer, 0).signatures) z_of[s.category_name] = s.mean_z_score;

    const double ha = config.home_affinity_smoothing, sc = config.source_confidence_smoothing;
    for (std::size_t i = 0; i < concepts.size(); ++i) {
        TunableConcept& c = concepts[i];
        // Starting from the base quality rather than c.quality keeps boosts and penalties from
        // compounding across rounds; bridge item indices are looked up as positions in concepts,
        // the order build_pipeline fed them in.
        double q = base_qualities[i];
        if (auto found = bridge_of.find(i); found != bridge_of.end())
            q *= found->second == BridgeClassification::Genuine ? config.bridge_genuine_boost
                                                                 : config.bridge_artifact_penalty;
        if (auto found = z_of.find(c.category); found != z_of.end() && config.curvature_z_threshold < std::abs(found->second))
            q *= config.curvature_outlier_penalty;
        // Smoothing pulls the factor toward 1: home_affinity 0.4 with smoothing 0.5 gives 0.4·0.5
        // + 0.5 = 0.7, and smoothing 1 ignores the affinity.
        const double a = c.home_affinity * (1.0 - ha) + ha;
        const double b = c.source_confidence * (1.0 - sc) + sc;
        // Example: base 0.6, a genuine-bridge boost of 1.2, a = 0.7 and b = 1 give 0.504; products
        // above 1 are clamped.
        c.quality = metrics::clamp_unit(b * (q * a));
    }
}

std::pair<std::vector<bool>, std::size_t> prune_mask(const std::vector<TunableConcept>& concepts,
                                                     std::uint64_t min_per_category, double floor) {
    std::vector<std::size_t> order(concepts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The stable sort keeps corpus order among equal qualities, so the order in which tied
    // concepts are considered is fixed.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return category::total_less(concepts[a].quality, concepts[b].quality);
    });
    std::unordered_map<std::string_view, std::uint64_t> remaining;
    for (const TunableConcept& c : concepts) ++remaining[c.category];

    std::vector<bool> flags(concepts.size(), false);
    std::size_t flagged = 0;
    for (std::size_t i : order) {
        const double q = concepts[i].quality;
        if (q >= floor) break;  // a NaN quality never reaches the floor
        std::uint64_t& left = remaining[concepts[i].category];
        // A category that starts with min_per_category concepts or fewer loses none; with a
        // minimum of 2 and three concepts all below the floor, only the lowest is flagged.
        if (left > min_per_category) {
            flags[i] = true;
            --left;
            ++flagged;
        }
    }
    return {std::move(flags), flagged};
}

std::size_t prune_below_floor_synced(std::vector<TunableConcept>& concepts, std::vector<double>& base_qualities,
                                     const SelfTuneConfig& config) {
    if (concepts.empty()) return 0;
    const auto [flags, flagged] = prune_mask(concepts, config.min_concepts_per_category, config.min_quality_to_keep);
    if (flagged == 0) return 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < concepts.size(); ++i) {
        if (flags[i]) continue;
        // Compaction happens in place, moving each kept concept and its base quality into the same
        // slot so the two vectors stay aligned.
        if (kept != i) {
            concepts[kept] = std::move(concepts[i]);
            base_qualities[kept] = base_qualities[i];
        }
        ++kept;
    }
    concepts.resize(kept);
    base_qualities.resize(kept);
    return flagged;
}

namespace {

double mean_quality(const std::vector<TunableConcept>& concepts) {
    double sum = 0.0;
    for (const TunableConcept& c : concepts) sum += c.quality;
    // Dividing by at least 1 makes the mean of an empty corpus 0 rather than NaN.
    return sum / static_cast<double>(std::max<std::size_t>(concepts.size(), 1));
}

}  // namespace

Result<SelfTuneOutcome, std::string> run_self_tune(std::vector<TunableConcept> concepts, const EmbedFn& embed,
                                                   const config::PipelineConfig& base, const CorpusQuality& quality,
                                                   const SelfTuneConfig& config) {
    if (auto valid = config.validate(); !valid) return Err{std::move(valid).error()};
    if (auto bad = unusable_concept(concepts)) return Err{std::move(*bad)};
    std::vector<double> base_qualities;
    base_qualities.reserve(concepts.size());
    // Captured once: reweighting in every round starts from these values, and pruning removes
    // entries in step with concepts.
    for (const TunableConcept& c : concepts) base_qualities.push_back(c.quality);

    SelfTuneReport report;
    report.stopped_reason = StopReason::MaxIterations;
    for (std::uint64_t index = 0; index < config.max_iterations; ++index) {
        std::optional<pipeline::KorvanePipeline> built;
        // An empty corpus, or one that fails to build, ends the run as PruneFloorHit, whatever
        // caused it.
        if (!concepts.empty()) built = build_pipeline(concepts, embed, base);
        if (!built) {
            report.stopped_reason = StopReason::PruneFloorHit;
            break;
        }
        const double composite = quality.score(*built);
        // Reads the breakdown the score call just stored; the default applies only when nothing
        // has been stored.
        const CorpusQualityBreakdown breakdown = quality.last_breakdown().value_or(CorpusQualityBreakdown{});
        const double old_mean = mean_quality(concepts);
        const std::uint64_t n = concepts.size();
        // From the second round on, a composite within plateau_epsilon of the previous round's
        // ends the run; that round is logged with no pruning and a zero delta, and the corpus is
        // left unreweighted.
        if (index > 0 && config.plateau_epsilon > std::abs(composite - report.iterations.back().composite_score)) {
            report.iterations.push_back({index, n, composite, 0, old_mean, 0.0, breakdown});
            report.stopped_reason = StopReason::Plateau;
            break;
        }
        reweight_from_base(concepts, base_qualities, *built, config);
        built.reset();  // one pipeline at a time
        const std::uint64_t pruned = prune_below_floor_synced(concepts, base_qualities, config);
        const double new_mean = mean_quality(concepts);
        report.iterations.push_back({index, n, composite, pruned, new_mean, new_mean - old_mean, breakdown});
        // The initial MaxIterations already covers max_iterations of 0, when no round runs at all.
        if (index + 1 == config.max_iterations) {
            report.stopped_reason = StopReason::MaxIterations;
            break;
        }
    }
    // final_composite stays empty if the pruned corpus no longer builds, for example with two
    // concepts or fewer.
    if (auto final_build = build_pipeline(concepts, embed, base)) report.final_composite = quality.score(*final_build);
    return SelfTuneOutcome{std::move(concepts), std::move(report)};
}

}  // namespace korvane::self_tune
