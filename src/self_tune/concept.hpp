// A curated concept: a category, sparse weighted feature axes and a quality the loop rewrites.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/record_reader.hpp"
#include "geometry/synthetic.hpp"

namespace korvane::record {

// A feature is written as [axis, weight] and read from any two-element sequence.
template <>
struct Codec<geometry::SyntheticFeature> {
    static ReadResult<geometry::SyntheticFeature> read(const json::Value& value, const Path& path);
    static json::Value to_value(const geometry::SyntheticFeature& f);
    static void write(json::JsonWriter& w, const geometry::SyntheticFeature& f);
};

template <>
struct Codec<std::uint8_t> {
    static ReadResult<std::uint8_t> read(const json::Value& value, const Path& path);
    static json::Value to_value(std::uint8_t x) { return json::Value(x); }
    static void write(json::JsonWriter& w, std::uint8_t x) { w.value(x); }
};

}  // namespace korvane::record

namespace korvane::self_tune {

struct TunableConcept {
    std::string label;
    std::string category;
    std::vector<geometry::SyntheticFeature> features;
    double quality = 0.0;
    double axis_coherence = 0.0;
    std::uint8_t bridge_degree = 0;
    double source_confidence = 0.0;
    double home_affinity = 0.0;
    std::optional<std::string> source;
    std::optional<std::string> openalex_id;
};

constexpr auto record_schema(std::type_identity<TunableConcept>) {
    using C = TunableConcept;
    return record::schema<C>(
        "TunableConcept", record::required("label", &C::label), record::required("category", &C::category),
        record::required("features", &C::features), record::required("quality", &C::quality),
        record::required("axis_coherence", &C::axis_coherence), record::required("bridge_degree", &C::bridge_degree),
        record::required("source_confidence", &C::source_confidence),
        record::required("home_affinity", &C::home_affinity), record::field("source", &C::source),
        record::field("openalex_id", &C::openalex_id));
}

// The first concept the loop cannot use, as "concepts[3].features[0] weight must be finite, got
// NaN": a non-finite feature weight, quality, source confidence or home affinity. A NaN quality
// would never be pruned (it sorts last) and would turn every reported mean into NaN.
std::optional<std::string> unusable_concept(const std::vector<TunableConcept>& concepts);

}  // namespace korvane::self_tune
