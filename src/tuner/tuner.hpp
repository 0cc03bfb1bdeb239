// The auto-tuner: builds and scores candidate configurations from a search space and keeps the
// best pipeline. Apart from measured durations a run depends only on its inputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/rows.hpp"
#include "metrics/quality_metric.hpp"
#include "pipeline/pipeline.hpp"
#include "tuner/search_space.hpp"

namespace korvane::tuner {

inline constexpr const char* kTunerLogTarget = "korvane_embed::tuner";

struct TrialRecord {
    PipelineConfig config;
    double score = 0.0;
    std::vector<metrics::MetricComponent> components;
    std::uint64_t elapsed_ms = 0;  // pipeline build and scoring; projection fitting excluded
};

struct TuneReport {
    std::string metric_name;
    std::vector<TrialRecord> trials;                  // successful trials, in evaluation order
    std::vector<pipeline::TrialFailure> failures;     // in evaluation order
    PipelineConfig best_config;
    double best_score = 0.0;
    std::uint64_t umap_graph_builds = 0;

    // Mean over successful trials; 0.0 without any.
    double mean_score() const;
};

struct TuneOutcome {
    pipeline::KorvanePipeline pipeline;
    TuneReport report;
};

// A candidate proposed from the successful trials so far (a categorical density ratio of the
// good and the bad trials per knob); a uniform sample until there are two trials.
PipelineConfig tpe_propose(const SearchSpace& space, const PipelineConfig& base, std::span<const TrialRecord> trials,
                           std::uint64_t& state, double gamma);

Result<TuneOutcome, pipeline::PipelineError> auto_tune(std::span<const std::string> categories,
                                                       const RowsView& embeddings, const SearchSpace& space,
                                                       const metrics::QualityMetric& metric,
                                                       const SearchStrategy& strategy, const PipelineConfig& base);

}  // namespace korvane::tuner
