/*
 * Checks a self-tuning configuration and returns the first setting out of range as a message
 * naming it and showing its value. Smoothing and penalty factors must lie in [0, 1], the boost at
 * least 1, the plateau epsilon finite and non-negative, and the iteration count between 1 and
 * kMaxIterations.
 */
#include "self_tune/config.hpp"

#include <cmath>
#include <utility>

#include "common/number_format.hpp"

namespace korvane::self_tune {

Result<Unit, std::string> SelfTuneConfig::validate() const {
    const std::pair<const char*, double> unit_fields[] = {
        {"home_affinity_smoothing", home_affinity_smoothing},
        {"source_confidence_smoothing", source_confidence_smoothing},
        {"bridge_artifact_penalty", bridge_artifact_penalty},
        {"curvature_outlier_penalty", curvature_outlier_penalty},
    };
    for (const auto& [name, v] : unit_fields)
        if (!(v >= 0.0 && v <= 1.0)) return Err{std::string(name) + " must be in [0, 1], got " + format_display(v)};
    if (!(std::isfinite(bridge_genuine_boost) && bridge_genuine_boost >= 1.0))
        return Err{"bridge_genuine_boost must be >= 1.0, got " + format_display(bridge_genuine_boost)};
    if (!(std::isfinite(plateau_epsilon) && plateau_epsilon >= 0.0))
        return Err{"plateau_epsilon must be finite and >= 0.0, got " + format_display(plateau_epsilon)};
    if (max_iterations < 1) return Err{std::string("max_iterations must be >= 1")};
    if (max_iterations > kMaxIterations)
        return Err{"max_iterations must be at most " + std::to_string(kMaxIterations) + ", got " +
                   std::to_string(max_iterations)};
    // A NaN floor keeps no concept and a NaN threshold silently turns the penalty off.
    if (std::isnan(min_quality_to_keep)) return Err{std::string("min_quality_to_keep must be a number, got NaN")};
    if (std::isnan(curvature_z_threshold)) return Err{std::string("curvature_z_threshold must be a number, got NaN")};
    return Unit{};
}

}  // namespace korvane::self_tune
