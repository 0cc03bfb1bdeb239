/*
 * Implements the message builders and scalar codecs declared for record reading, plus the Path and
 * SkippedKeys machinery. Path nodes chain to their parents and become text only when an error or a
 * skipped-key note needs a location. Each scalar codec checks the value's kind and returns either
 * the converted value or a ReadError worded in the "invalid type" or "invalid value" family.
 */
#include "common/record_reader.hpp"

#include <cmath>
#include <limits>

#include "common/number_format.hpp"

namespace korvane::record {
namespace {

// Messages without a fixed wording of their own say where the value was.
ReadError located(std::string message, const Path& path) {
    std::string where = path.str();
    // The root path renders as "", so errors on the input itself get no location suffix, while a
    // nested one ends "at `umap.seed`".
    if (!where.empty()) message.append(" at `").append(where).append("`");
    return ReadError{std::move(message), std::move(where)};
}

}  // namespace

void Path::append_to(std::string& out) const {
    // A node without a parent is the root and adds nothing, so the root's own name_ and index_
    // never appear.
    if (!parent_) return;
    parent_->append_to(out);
    if (index_ != kNoIndex) {
        out += '[';
        out += std::to_string(index_);
        out += ']';
    } else {
        // A dot only separates from something before it: field "seed" under the root gives "seed",
        // under "umap" gives "umap.seed"; index nodes attach directly, as in "kinds[2]".
        if (!out.empty()) out += '.';
        out += name_;
    }
}

namespace {
thread_local SkippedKeys* t_skipped = nullptr;
}  // namespace

// Collectors nest per thread: the newest live one receives every note, and its destructor hands
// the slot back to the one it shadowed.
SkippedKeys::SkippedKeys() : outer_(t_skipped) { t_skipped = this; }
SkippedKeys::~SkippedKeys() { t_skipped = outer_; }

void SkippedKeys::note(const Path& path, std::string_view key) {
    // Without a live collector on this thread, skipped keys are dropped silently.
    if (!t_skipped) return;
    std::string full = path.str();
    if (!full.empty()) full.push_back('.');
    t_skipped->keys_.push_back(full.append(key));
}

std::string Path::str() const {
    std::string out;
    append_to(out);
    return out;
}

std::string describe(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::Null: return "null";
        case json::Kind::Bool: return *value.as_bool() ? "boolean `true`" : "boolean `false`";
        case json::Kind::Int: return std::string("integer `").append(std::to_string(*value.as_int64())).append("`");
        case json::Kind::UInt: return std::string("integer `").append(std::to_string(*value.as_uint64())).append("`");
        case json::Kind::Float: {
            // The JSON layout keeps "2.0" distinguishable from the integer 2; values built in
            // memory (from a dict) may be non-finite, which JSON would show as null.
            const double d = *value.as_double();
            return std::string("floating point `")
                .append(std::isfinite(d) ? json::format_float(d) : format_display(d))
                .append("`");
        }
        case json::Kind::String: {
            std::string out = "string ";
            json::append_quoted(out, *value.as_string());
            return out;
        }
        case json::Kind::Array: return "sequence";
        case json::Kind::Object: return "map";
    }
    return "unknown value";
}

ReadError invalid_type(const json::Value& value, std::string_view expected, const Path& path) {
    return located(std::string("invalid type: ").append(describe(value)).append(", expected ").append(expected),
                   path);
}

ReadError invalid_value(const json::Value& value, std::string_view expected, const Path& path) {
    return located(std::string("invalid value: ").append(describe(value)).append(", expected ").append(expected),
                   path);
}

ReadError duplicate_field(std::string_view key, const Path& path) {
    // The error's path names the duplicated field itself, so key `seed` under `umap` gives
    // "umap.seed", while the message carries no location suffix.
    return ReadError{std::string("duplicate field `").append(key).append("`"), path.field(key).str()};
}

ReadError missing_field(std::string_view key, const Path& path) {
    return ReadError{std::string("missing field `").append(key).append("`"), path.field(key).str()};
}

std::string expected_names(const std::string_view* names, std::size_t count) {
    std::string out;
    auto quoted = [&out](std::string_view name) { out.append("`").append(name).append("`"); };
    // Tested before the lambda touches names[0], so an empty list never reads through names.
    if (count == 0) return "no variants";
    if (count <= 2) {
        quoted(names[0]);
        if (count == 2) {
            out += " or ";
            quoted(names[1]);
        }
        return out;
    }
    out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        quoted(names[i]);
    }
    return out;
}

ReadError unknown_variant(std::string_view name, const std::string_view* names, std::size_t count,
                          const Path& path) {
    // The path is where the unmatched string itself sat, since the variant name was the value
    // there.
    return ReadError{
        std::string("unknown variant `").append(name).append("`, expected ").append(expected_names(names, count)),
        path.str()};
}

ReadResult<std::uint64_t> Codec<std::uint64_t>::read(const json::Value& value, const Path& path) {
    static constexpr std::string_view kExpected = "u64";
    switch (value.kind()) {
        // Int -1 reaches invalid_value, "invalid value: integer `-1`, expected u64", while a float
        // or string reaches invalid_type, so the message tells a wrong number from a wrong kind.
        case json::Kind::UInt:
        case json::Kind::Int:
            // A dict converter may hand small non-negative ints over as Int.
            if (auto u = value.as_uint64()) return *u;
            return Err{invalid_value(value, kExpected, path)};
        default: return Err{invalid_type(value, kExpected, path)};
    }
}

ReadResult<double> Codec<double>::read(const json::Value& value, const Path& path) {
    if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (auto d = value.as_double()) return *d;
    return Err{invalid_type(value, "f64", path)};
}

ReadResult<bool> Codec<bool>::read(const json::Value& value, const Path& path) {
    if (auto b = value.as_bool()) return *b;
    return Err{invalid_type(value, "a boolean", path)};
}

ReadResult<std::string> Codec<std::string>::read(const json::Value& value, const Path& path) {
    if (const std::string* s = value.as_string()) return *s;
    return Err{invalid_type(value, "a string", path)};
}

}  // namespace korvane::record
