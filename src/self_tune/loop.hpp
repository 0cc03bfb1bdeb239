// The self-tuning loop: build a pipeline from the corpus, score it, recompute every concept's
// quality from its quality at the start of the run and what the pipeline says about it, prune
// below the floor, and stop on a plateau, at the iteration budget or when no pipeline builds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "config/pipeline_config.hpp"
#include "pipeline/pipeline.hpp"
#include "self_tune/concept.hpp"
#include "self_tune/config.hpp"
#include "self_tune/corpus_quality.hpp"

namespace korvane::self_tune {

using EmbedFn = std::function<std::vector<double>(const TunableConcept&)>;

struct SelfTuneIteration {
    std::uint64_t iteration = 0;
    std::uint64_t n_concepts = 0;  // corpus size when the iteration began
    double composite_score = 0.0;
    std::uint64_t n_pruned = 0;
    double mean_quality = 0.0;
    double mean_quality_delta = 0.0;
    CorpusQualityBreakdown breakdown;
};

enum class StopReason { Plateau, MaxIterations, PruneFloorHit };

// "plateau", "max_iterations", "prune_floor_hit".
std::string_view display_name(StopReason reason);

struct SelfTuneReport {
    std::vector<SelfTuneIteration> iterations;
    std::optional<double> final_composite;
    StopReason stopped_reason = StopReason::MaxIterations;
};

struct SelfTuneOutcome {
    std::vector<TunableConcept> concepts;
    SelfTuneReport report;
};

// None for two concepts or fewer, or when fitting or building fails. PCA is fitted with each
// concept's class-balanced share scaled by its quality (at least 0.05).
std::optional<pipeline::KorvanePipeline> build_pipeline(const std::vector<TunableConcept>& concepts,
                                                        const EmbedFn& embed, const config::PipelineConfig& base);

// Rewrites every quality from its base quality and the pipeline's bridges and curvature.
void reweight_from_base(std::vector<TunableConcept>& concepts, const std::vector<double>& base_qualities,
                        const pipeline::KorvanePipeline& pipeline, const SelfTuneConfig& config);

// Flags (in corpus order) for the concepts below `floor`, lowest quality first, never taking a
// category to `min_per_category` concepts or fewer; and how many are flagged.
std::pair<std::vector<bool>, std::size_t> prune_mask(const std::vector<TunableConcept>& concepts,
                                                     std::uint64_t min_per_category, double floor);

// Removes the flagged concepts and their base qualities; returns how many.
std::size_t prune_below_floor_synced(std::vector<TunableConcept>& concepts, std::vector<double>& base_qualities,
                                     const SelfTuneConfig& config);

// The validation message of `config` when it is not usable.
Result<SelfTuneOutcome, std::string> run_self_tune(std::vector<TunableConcept> concepts, const EmbedFn& embed,
                                                   const config::PipelineConfig& base, const CorpusQuality& quality,
                                                   const SelfTuneConfig& config);

}  // namespace korvane::self_tune
