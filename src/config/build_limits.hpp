// Knob values a build cannot work with. Reading keeps any value (a written configuration must
// read back); a build refuses these up front rather than producing NaN positions or running for
// ever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/pipeline_config.hpp"

namespace korvane::config {

// Far beyond any useful precision (the defaults are 30,000 to 100,000), yet still a bounded run.
inline constexpr std::uint64_t kMaxRegionSamples = 1'000'000'000;
// 5,000 times the default schedule.
inline constexpr std::uint64_t kMaxUmapEpochs = 1'000'000;
// An epoch visits every item's edges; beyond this many item-epochs a fit runs for minutes. Short
// schedules stay allowed whatever the corpus size, so the defaults always build.
inline constexpr std::uint64_t kMaxUmapItemEpochs = 50'000'000;
inline constexpr std::uint64_t kMinUmapEpochLimit = 1'000;

// Iterations of the neighbour sphere, both phases together.
inline constexpr std::uint64_t kMaxNeighborIterations = 1'000'000;
// The neighbour search takes 3·perplexity neighbours per item.
inline constexpr double kMaxPerplexity = 1000.0;
inline constexpr std::uint64_t kMaxNegativeSamples = 100'000;

// A knob the build cannot use, with its path, e.g. "`umap.category_weight` must be finite, got inf".
struct UnusableKnob {
    std::string message;
};

// The most UMAP epochs a fit over `items` rows may run (`kMaxUmapEpochs` when `items` is 0).
std::uint64_t umap_epoch_limit(std::size_t items);

// The knobs a projection fit of `config.projection_kind` reads; `items` (0 when not known yet)
// bounds the schedules whose cost grows with the corpus.
std::optional<UnusableKnob> check_fit_knobs(const PipelineConfig& config, std::size_t items = 0);
// The knobs the category layer of every build reads.
std::optional<UnusableKnob> check_layer_knobs(const PipelineConfig& config);

}  // namespace korvane::config
