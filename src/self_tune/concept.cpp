/*
 * Reads and writes a synthetic feature as a two-element JSON array of axis then weight, reads an
 * unsigned 8-bit integer with a range check, and finds the first tunable concept carrying a
 * non-finite number. Read errors carry the path of the failing element, extended by index for the
 * tuple's two parts.
 */
#include "self_tune/concept.hpp"

#include <cmath>

#include "common/number_format.hpp"

namespace korvane::record {

ReadResult<geometry::SyntheticFeature> Codec<geometry::SyntheticFeature>::read(const json::Value& value,
                                                                               const Path& path) {
    const json::Array* items = value.as_array();
    if (!items) return Err{invalid_type(value, "a tuple of size 2", path)};
    // Length is checked before either element, so [1] reports "invalid length 1, expected a tuple
    // of size 2" rather than an error about a missing element.
    if (items->size() != 2)
        return Err{ReadError{"invalid length " + std::to_string(items->size()) + ", expected a tuple of size 2",
                             path.str()}};
    auto axis = Codec<std::uint64_t>::read((*items)[0], path.index(0));
    if (!axis) return Err{std::move(axis).error()};
    auto weight = Codec<double>::read((*items)[1], path.index(1));
    if (!weight) return Err{std::move(weight).error()};
    return geometry::SyntheticFeature{axis.value(), weight.value()};
}

json::Value Codec<geometry::SyntheticFeature>::to_value(const geometry::SyntheticFeature& f) {
    return json::Value(json::Array{json::Value(f.axis), json::Value(f.weight)});
}

void Codec<geometry::SyntheticFeature>::write(json::JsonWriter& w, const geometry::SyntheticFeature& f) {
    w.begin_array().value(f.axis).value(f.weight).end_array();
}

ReadResult<std::uint8_t> Codec<std::uint8_t>::read(const json::Value& value, const Path& path) {
    if (!value.is_integer()) return Err{invalid_type(value, "u8", path)};
    const auto u = value.as_uint64();
    // An integer that as_uint64 cannot give, or one above 255 such as 256, is reported as an
    // invalid value; only non-integers get invalid_type.
    if (!u || *u > 255) return Err{invalid_value(value, "u8", path)};
    return static_cast<std::uint8_t>(*u);
}

}  // namespace korvane::record

namespace korvane::self_tune {

std::optional<std::string> unusable_concept(const std::vector<TunableConcept>& concepts) {
    // Concepts are checked in order, and within each its feature weights before quality, source
    // confidence and home affinity, so only the first fault found is reported.
    for (std::size_t i = 0; i < concepts.size(); ++i) {
        const TunableConcept& c = concepts[i];
        const std::string at = "concepts[" + std::to_string(i) + "]";
        for (std::size_t j = 0; j < c.features.size(); ++j)
            if (!std::isfinite(c.features[j].weight))
                return at + ".features[" + std::to_string(j) + "] weight must be finite, got " +
                       format_display(c.features[j].weight);
        if (!std::isfinite(c.quality)) return at + ".quality must be finite, got " + format_display(c.quality);
        if (!std::isfinite(c.source_confidence))
            return at + ".source_confidence must be finite, got " + format_display(c.source_confidence);
        if (!std::isfinite(c.home_affinity))
            return at + ".home_affinity must be finite, got " + format_display(c.home_affinity);
    }
    return std::nullopt;
}

}  // namespace korvane::self_tune
