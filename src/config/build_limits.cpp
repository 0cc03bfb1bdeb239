/*
 * Checks configuration knobs against the limits a build can run with, returning the first
 * offending knob as an UnusableKnob message, or nullopt when all pass. Three helpers each test one
 * rule (finite, at most a bound, inside a closed range) and format the path and values into the
 * message. The section checkers call them in a fixed order and stop at the first failure.
 * check_fit_knobs picks its section by projection kind, while check_layer_knobs runs the same
 * checks whatever the kind.
 */
#include "config/build_limits.hpp"

#include <algorithm>
#include <cmath>

#include "common/message_text.hpp"

namespace korvane::config {
namespace {

std::optional<UnusableKnob> require_finite(const char* path, double value) {
    if (std::isfinite(value)) return std::nullopt;
    return UnusableKnob{std::string("`") + path + "` must be finite, got " + shown_number(value)};
}

std::optional<UnusableKnob> require_at_most(const char* path, std::uint64_t value, std::uint64_t limit) {
    if (value <= limit) return std::nullopt;
    return UnusableKnob{std::string("`") + path + "` must be at most " + std::to_string(limit) + ", got " +
                        std::to_string(value)};
}

// Written as two comparisons so that a NaN fails both and is rejected; with the finite bounds
// passed here an infinity is rejected too.
std::optional<UnusableKnob> require_within(const char* path, double value, double low, double high) {
    if (value >= low && value <= high) return std::nullopt;
    return UnusableKnob{std::string("`") + path + "` must be between " + shown_number(low) + " and " +
                        shown_number(high) + ", got " + shown_number(value)};
}

// Perplexity must be at least 1.0 as well as at most kMaxPerplexity, while category_weight only
// has to be finite, so any sign passes.
std::optional<UnusableKnob> check_neighbor_sphere_knobs(const NeighborSphereConfig& s) {
    if (auto bad = require_within("neighbor_sphere.perplexity", s.perplexity, 1.0, kMaxPerplexity)) return bad;
    if (auto bad = require_finite("neighbor_sphere.category_weight", s.category_weight)) return bad;
    if (auto bad = require_at_most("neighbor_sphere.negative_samples", s.negative_samples, kMaxNegativeSamples)) {
        return bad;
    }
    if (auto bad = require_at_most("neighbor_sphere.n_iterations", s.n_iterations, kMaxNeighborIterations)) return bad;
    return require_at_most("neighbor_sphere.exaggeration_iterations", s.exaggeration_iterations,
                           kMaxNeighborIterations);
}

}  // namespace

// Divides the item-epoch budget by the corpus size and clamps the result. For example, 100,000
// items give 500, raised to the floor of 1,000; 20,000 items give 2,500; 50 or fewer items reach
// the cap of 1,000,000. An empty corpus returns before the division.
std::uint64_t umap_epoch_limit(std::size_t items) {
    if (items == 0) return kMaxUmapEpochs;
    return std::clamp<std::uint64_t>(kMaxUmapItemEpochs / items, kMinUmapEpochLimit, kMaxUmapEpochs);
}

std::optional<UnusableKnob> check_fit_knobs(const PipelineConfig& config, std::size_t items) {
    if (config.projection_kind == ProjectionKind::NeighborSphere) return check_neighbor_sphere_knobs(config.neighbor_sphere);
    if (config.projection_kind == ProjectionKind::LaplacianEigenmap) {
        return require_finite("laplacian.active_threshold", config.laplacian.active_threshold);
    }
    // Pca and KernelPca have no fit knob checked here.
    if (config.projection_kind != ProjectionKind::UmapSphere) return std::nullopt;
    const UmapConfig& u = config.umap;
    if (auto bad = require_finite("umap.category_weight", u.category_weight)) return bad;
    if (auto bad = require_finite("umap.min_dist", u.min_dist)) return bad;
    if (auto bad = require_finite("umap.warm_start_anchor", u.warm_start_anchor)) return bad;
    const std::uint64_t limit = umap_epoch_limit(items);
    // The plain message is used when the corpus did not lower the limit, because the size is
    // unknown or is at most 50 items; otherwise the message names the item count behind the
    // smaller limit.
    if (items == 0 || limit == kMaxUmapEpochs) return require_at_most("umap.n_epochs", u.n_epochs, limit);
    if (u.n_epochs <= limit) return std::nullopt;
    return UnusableKnob{"`umap.n_epochs` must be at most " + std::to_string(limit) + " for " + std::to_string(items) +
                        " items, got " + std::to_string(u.n_epochs)};
}

// The two 0..1 knobs use the range test, which also rejects NaN; the others only need to be
// finite, and each sample count is capped at kMaxRegionSamples.
std::optional<UnusableKnob> check_layer_knobs(const PipelineConfig& config) {
    const InnerSphereConfig& inner = config.inner_sphere;
    if (auto bad = require_finite("inner_sphere.min_evr_improvement", inner.min_evr_improvement)) return bad;
    if (auto bad = require_finite("inner_sphere.min_kernel_improvement", inner.min_kernel_improvement)) return bad;
    const BridgeConfig& b = config.bridges;
    if (auto bad = require_finite("bridges.threshold_base", b.threshold_base)) return bad;
    if (auto bad = require_finite("bridges.threshold_evr_penalty", b.threshold_evr_penalty)) return bad;
    if (auto bad = require_finite("bridges.overlap_artifact_territorial", b.overlap_artifact_territorial)) return bad;
    if (auto bad = require_within("bridges.balanced_affinity_quantile", b.balanced_affinity_quantile, 0.0, 1.0)) {
        return bad;
    }
    if (auto bad = require_finite("bridges.min_evr_for_classification", b.min_evr_for_classification)) return bad;
    const RoutingConfig& r = config.routing;
    if (auto bad = require_within("routing.group_routing_alpha", r.group_routing_alpha, 0.0, 1.0)) return bad;
    if (auto bad = require_finite("routing.low_evr_threshold", r.low_evr_threshold)) return bad;
    const SpatialConfig& s = config.spatial;
    if (auto bad = require_at_most("spatial.coverage_samples", s.coverage_samples, kMaxRegionSamples)) return bad;
    if (auto bad = require_at_most("spatial.exclusivity_samples", s.exclusivity_samples, kMaxRegionSamples)) {
        return bad;
    }
    return require_at_most("spatial.voronoi_samples", s.voronoi_samples, kMaxRegionSamples);
}

}  // namespace korvane::config
