/*
 * Writes pipeline results as JSON objects with keys in alphabetical order, and reads such text
 * back into the same structs. Each reader parses the text through `from_text` and reads fields in
 * a fixed order through typed helpers that check kind and range. It then refuses any of its keys
 * that occur twice and returns the first error as a message. The order of these checks decides
 * which error a caller sees when a record has several faults.
 */
#include "pipeline/result_json.hpp"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <tuple>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/number_format.hpp"
#include "common/record_reader.hpp"

namespace korvane::pipeline {
namespace {

using json::JsonWriter;
using json::Value;

// Writes a point as a plain three-element array, the shape `vec3_field` reads back.
void write_vec3(JsonWriter& w, const std::array<double, 3>& v) {
    w.begin_array();
    for (double x : v) w.value(x);
    w.end_array();
}

// An absent bridge strength is written as `null`, which `optional_number_field` reads back as
// none.
void write_step(JsonWriter& w, const PipelinePathStep& step) {
    w.begin_object();
    w.key("bridge_strength");
    if (step.bridge_strength)
        w.value(*step.bridge_strength);
    else
        w.null();
    w.key("category").value(step.category);
    w.key("cumulative_distance").value(step.cumulative_distance);
    w.key("hop_distance").value(step.hop_distance);
    w.key("id").value(step.id);
    w.end_object();
}

// Field readers. Values go through the record codecs; the messages are the result records' own,
// and every one names its field. An absent key and a value of the wrong kind read the same.
const Value* field(const Value& object, std::string_view key) {
    // A non-object yields no field, so reading from an array or a number reports the first field
    // as missing.
    return object.is_object() ? object.find(key) : nullptr;
}

std::string named(std::string_view what, std::string_view key) { return std::string(what).append(key); }

// An absent key and a value that does not read as a string give the same message.
Result<std::string, std::string> string_field(const Value& object, std::string_view key) {
    const Value* v = field(object, key);
    if (!v) return Err{named("missing or non-string field: ", key)};
    auto text = record::read<std::string>(*v);
    if (!text) return Err{named("missing or non-string field: ", key)};
    return std::move(text).value();
}

// The range a number of a result record must lie in: every distance, radius and magnitude is at
// least 0, certainties and variance ratios are fractions.
enum class Range { Any, NonNegative, Fraction };

// A non-finite value is reported as missing or non-numeric, which matches how it is written. The
// negated comparisons would also reject NaN. Example: a distance of -0.5 fails the non-negative
// check, and a certainty of 1.2 fails the fraction check.
Result<double, std::string> checked_number(double x, std::string_view key, Range range) {
    if (!std::isfinite(x)) return Err{named("missing or non-numeric field: ", key)};
    if (range == Range::NonNegative && !(x >= 0.0))
        return Err{"field " + std::string(key) + " must be >= 0, got " + format_display(x)};
    if (range == Range::Fraction && !(x >= 0.0 && x <= 1.0))
        return Err{"field " + std::string(key) + " must be between 0 and 1, got " + format_display(x)};
    return x;
}

// null is how a non-finite number is written; it does not read back.
Result<double, std::string> number_field(const Value& object, std::string_view key, Range range) {
    const Value* v = field(object, key);
    // `null` is refused here, even though the writer produces it for non-finite numbers.
    if (!v || v->is_null()) return Err{named("missing or non-numeric field: ", key)};
    auto number = record::read<double>(*v);
    if (!number) return Err{named("missing or non-numeric field: ", key)};
    return checked_number(*number, key, range);
}

// Absent and non-integer values share one message. What counts as an integer is decided by
// `record::read`.
Result<std::uint64_t, std::string> count_field(const Value& object, std::string_view key) {
    const Value* v = field(object, key);
    if (!v) return Err{named("missing or non-integer field: ", key)};
    auto count = record::read<std::uint64_t>(*v);
    if (!count) return Err{named("missing or non-integer field: ", key)};
    return *count;
}

// Absent or null means none; anything else must be a finite number.
Result<std::optional<double>, std::string> optional_number_field(const Value& object, std::string_view key) {
    // Only an absent key or `null` means none. A string or a non-finite number is refused, and the
    // message describes the value found.
    const Value* v = field(object, key);
    if (!v || v->is_null()) return std::optional<double>{};
    auto number = record::read<double>(*v);
    if (!number || !std::isfinite(*number))
        return Err{"field " + std::string(key) + " must be a number or null, got " + record::describe(*v)};
    return std::optional<double>(*number);
}

// Messages distinguish an absent key, a non-array, a wrong length and a bad element. Example: [1,
// "x", 3] is reported at index 1.
Result<std::array<double, 3>, std::string> vec3_field(const Value& object, std::string_view key) {
    const Value* v = field(object, key);
    const std::string wanted = "field " + std::string(key) + " must be an array of 3 numbers";
    if (!v) return Err{named("missing field: ", key) + " (an array of 3 numbers)"};
    const json::Array* items = v->as_array();
    if (!items) return Err{wanted + ", got " + record::describe(*v)};
    if (items->size() != 3) return Err{wanted + ", got " + std::to_string(items->size()) + " elements"};
    std::array<double, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        auto x = record::read<double>((*items)[i]);
        if (!x || !std::isfinite(*x))
            return Err{wanted + ", got " + record::describe((*items)[i]) + " at index " + std::to_string(i)};
        out[i] = *x;
    }
    return out;
}

// A key given twice is refused, as every record reader does, rather than one of the two values
// being taken silently.
std::optional<std::string> duplicate_key(const Value& object, std::initializer_list<std::string_view> keys) {
    // Counts each listed key among the object's members. Keys not listed, including unknown extra
    // keys, are never counted. A non-object reports nothing here because field reading has already
    // failed for it.
    const json::Object* members = object.as_object();
    if (!members) return std::nullopt;
    for (std::string_view key : keys) {
        std::size_t seen = 0;
        for (const json::Member& m : *members) seen += m.key == key;
        if (seen > 1) return record::duplicate_field(key, record::Path()).message;
    }
    return std::nullopt;
}

// Turns a parse failure into its display text, so every reader reports errors as plain strings.
Result<Value, std::string> parse_document(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return Err{parsed.error().display()};
    return std::move(parsed).value();
}

// Duplicate keys are checked only after every field has read successfully, so a bad value is
// reported ahead of a repeated key.
Result<PipelinePathStep, std::string> read_step(const Value& object) {
    PipelinePathStep step;
    auto id = string_field(object, "id");
    if (!id) return Err{id.error()};
    auto category = string_field(object, "category");
    if (!category) return Err{category.error()};
    auto cumulative = number_field(object, "cumulative_distance", Range::NonNegative);
    if (!cumulative) return Err{cumulative.error()};
    auto hop = number_field(object, "hop_distance", Range::NonNegative);
    if (!hop) return Err{hop.error()};
    auto bridge = optional_number_field(object, "bridge_strength");
    if (!bridge) return Err{bridge.error()};
    if (auto twice = duplicate_key(object, {"id", "category", "cumulative_distance", "hop_distance", "bridge_strength"}))
        return Err{*twice};
    step.id = std::move(id).value();
    step.category = std::move(category).value();
    step.cumulative_distance = *cumulative;
    step.hop_distance = *hop;
    step.bridge_strength = *bridge;
    return step;
}

// The return type is the reader's own result type, so a parse error is converted into that same
// type.
template <class Reader>
auto from_text(std::string_view text, Reader&& read) -> decltype(read(std::declval<const Value&>())) {
    auto document = parse_document(text);
    if (!document) return Err{document.error()};
    return read(*document);
}

}  // namespace

// Writes no confidence, so a hit read back by `nearest_from_json` keeps whatever confidence a
// default `NearestResult` has.
std::string to_json(const NearestResult& hit) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("category").value(hit.category);
    w.key("certainty").value(hit.certainty);
    w.key("distance").value(hit.distance);
    w.key("id").value(hit.id);
    w.key("intensity").value(hit.intensity);
    w.end_object();
    return out;
}

std::string to_json(const PipelinePathStep& step) {
    std::string out;
    JsonWriter w(out);
    write_step(w, step);
    return out;
}

std::string to_json(const PathResult& path) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("steps").begin_array();
    for (const auto& step : path.steps) write_step(w, step);
    w.end_array();
    w.key("total_distance").value(path.total_distance);
    w.end_object();
    return out;
}

// Each top category is a two-element [name, count] array, the shape `glob_from_json` requires.
std::string to_json(const GlobSummary& glob) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("centroid");
    write_vec3(w, glob.centroid);
    w.key("id").value(glob.id);
    w.key("member_count").value(glob.member_count);
    w.key("radius").value(glob.radius);
    w.key("top_categories").begin_array();
    for (const auto& [name, count] : glob.top_categories) w.begin_array().value(name).value(count).end_array();
    w.end_array();
    w.end_object();
    return out;
}

std::string to_json(const SlicingManifold& manifold) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("centroid");
    write_vec3(w, manifold.centroid);
    w.key("normal");
    write_vec3(w, manifold.normal);
    w.key("variance_ratio").value(manifold.variance_ratio);
    w.end_object();
    return out;
}

// Reads the three numbers through a table of key, destination pointer and range. The order is
// distance, certainty, intensity, so an error in an earlier field is reported first.
Result<NearestResult, std::string> nearest_from_json(std::string_view text) {
    return from_text(text, [](const Value& object) -> Result<NearestResult, std::string> {
        NearestResult hit;
        auto id = string_field(object, "id");
        if (!id) return Err{id.error()};
        auto category = string_field(object, "category");
        if (!category) return Err{category.error()};
        hit.id = std::move(id).value();
        hit.category = std::move(category).value();
        for (auto [key, target, range] : {std::tuple{"distance", &hit.distance, Range::NonNegative},
                                          std::tuple{"certainty", &hit.certainty, Range::Fraction},
                                          std::tuple{"intensity", &hit.intensity, Range::NonNegative}}) {
            auto number = number_field(object, key, range);
            if (!number) return Err{number.error()};
            *target = *number;
        }
        if (auto twice = duplicate_key(object, {"id", "category", "distance", "certainty", "intensity"}))
            return Err{*twice};
        return hit;
    });
}

Result<PipelinePathStep, std::string> path_step_from_json(std::string_view text) {
    return from_text(text, read_step);
}

// Step reading stops at the first bad step. A bad total is still reported before that step error,
// and duplicate keys are reported last. An empty `steps` array is accepted.
Result<PathResult, std::string> path_from_json(std::string_view text) {
    return from_text(text, [](const Value& object) -> Result<PathResult, std::string> {
        const Value* steps = field(object, "steps");
        if (!steps || !steps->is_array()) return Err{std::string("missing 'steps' array")};
        PathResult path;
        std::optional<std::string> step_error;
        for (const Value& item : *steps->as_array()) {
            auto step = read_step(item);
            if (!step) {
                step_error = step.error();
                break;
            }
            path.steps.push_back(std::move(step).value());
        }
        // A bad total outranks a bad step.
        auto total = number_field(object, "total_distance", Range::NonNegative);
        if (!total) return Err{total.error()};
        if (step_error) return Err{*step_error};
        if (auto twice = duplicate_key(object, {"steps", "total_distance"})) return Err{*twice};
        path.total_distance = *total;
        return path;
    });
}

// Checks run in this order: id, member count, radius, the `top_categories` entries, centroid, then
// duplicates. Example: ["a"] fails with "top_categories[0][1] must be an integer", and ["a", 2, 3]
// fails as not being a pair.
Result<GlobSummary, std::string> glob_from_json(std::string_view text) {
    return from_text(text, [](const Value& object) -> Result<GlobSummary, std::string> {
        GlobSummary glob;
        auto id = count_field(object, "id");
        if (!id) return Err{id.error()};
        auto members = count_field(object, "member_count");
        if (!members) return Err{members.error()};
        auto radius = number_field(object, "radius", Range::NonNegative);
        if (!radius) return Err{radius.error()};
        glob.id = *id;
        glob.member_count = *members;
        glob.radius = *radius;
        const Value* top = field(object, "top_categories");
        if (!top || !top->is_array()) return Err{std::string("missing 'top_categories' array")};
        const json::Array& entries = *top->as_array();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string at = "top_categories[" + std::to_string(i) + "]";
            const json::Array* pair = entries[i].as_array();
            if (!pair) return Err{at + " must be an array"};
            if (pair->empty() || !(*pair)[0].is_string()) return Err{at + "[0] must be a string"};
            if (pair->size() < 2 || !record::read<std::uint64_t>((*pair)[1])) return Err{at + "[1] must be an integer"};
            if (pair->size() > 2) return Err{at + " must be a [name, count] pair, got " + std::to_string(pair->size()) + " elements"};
            // Both elements were checked above, so the string and the count are read from the pair
            // directly.
            glob.top_categories.emplace_back(*(*pair)[0].as_string(), *(*pair)[1].as_uint64());
        }
        auto centroid = vec3_field(object, "centroid");
        if (!centroid) return Err{centroid.error()};
        if (auto twice = duplicate_key(object, {"id", "member_count", "radius", "top_categories", "centroid"}))
            return Err{*twice};
        glob.centroid = *centroid;
        return glob;
    });
}

// Reads the variance ratio as a fraction, then the centroid and normal as three finite numbers
// each. Duplicates are refused last.
Result<SlicingManifold, std::string> manifold_from_json(std::string_view text) {
    return from_text(text, [](const Value& object) -> Result<SlicingManifold, std::string> {
        SlicingManifold manifold;
        auto ratio = number_field(object, "variance_ratio", Range::Fraction);
        if (!ratio) return Err{ratio.error()};
        auto centroid = vec3_field(object, "centroid");
        if (!centroid) return Err{centroid.error()};
        auto normal = vec3_field(object, "normal");
        if (!normal) return Err{normal.error()};
        if (auto twice = duplicate_key(object, {"variance_ratio", "centroid", "normal"})) return Err{*twice};
        manifold.variance_ratio = *ratio;
        manifold.centroid = *centroid;
        manifold.normal = *normal;
        return manifold;
    });
}

}  // namespace korvane::pipeline
