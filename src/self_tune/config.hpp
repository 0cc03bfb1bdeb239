// The settings of one self-tuning run.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/record_reader.hpp"
#include "common/result.hpp"

namespace korvane::self_tune {

// Each iteration builds a whole pipeline; more than this many would not finish in a session.
inline constexpr std::uint64_t kMaxIterations = 10'000;

struct SelfTuneConfig {
    std::uint64_t max_iterations = 10;
    double plateau_epsilon = 0.001;
    double min_quality_to_keep = 0.3;
    std::uint64_t min_concepts_per_category = 50;
    double bridge_genuine_boost = 1.05;
    double bridge_artifact_penalty = 0.85;
    double curvature_outlier_penalty = 0.9;
    double curvature_z_threshold = 1.5;
    double home_affinity_smoothing = 0.5;
    double source_confidence_smoothing = 0.8;

    // The first setting the loop cannot work with, as a message.
    Result<Unit, std::string> validate() const;
};

constexpr auto record_schema(std::type_identity<SelfTuneConfig>) {
    using C = SelfTuneConfig;
    return record::schema<C>(
        "SelfTuneConfig", record::field("max_iterations", &C::max_iterations),
        record::field("plateau_epsilon", &C::plateau_epsilon),
        record::field("min_quality_to_keep", &C::min_quality_to_keep),
        record::field("min_concepts_per_category", &C::min_concepts_per_category),
        record::field("bridge_genuine_boost", &C::bridge_genuine_boost),
        record::field("bridge_artifact_penalty", &C::bridge_artifact_penalty),
        record::field("curvature_outlier_penalty", &C::curvature_outlier_penalty),
        record::field("curvature_z_threshold", &C::curvature_z_threshold),
        record::field("home_affinity_smoothing", &C::home_affinity_smoothing),
        record::field("source_confidence_smoothing", &C::source_confidence_smoothing));
}

}  // namespace korvane::self_tune
