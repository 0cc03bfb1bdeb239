// The shared `ClassName(field=value, ...)` repr form.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::py {

// Fields appear in call order, and each method returns the builder so that calls chain into one
// expression.
class ReprBuilder {
public:
    explicit ReprBuilder(std::string_view class_name);

    ReprBuilder& display(std::string_view field, double value);             // shortest form
    ReprBuilder& fixed(std::string_view field, double value, int decimals);  // {:.N}
    ReprBuilder& integer(std::string_view field, std::uint64_t value);
    ReprBuilder& string(std::string_view field, std::string_view value);
    ReprBuilder& raw(std::string_view field, std::string_view text);

    // Adds ")" to a copy, so str and build may be called more than once and fields may still be
    // added afterwards.
    std::string str() const { return out_ + ")"; }
    PyObject* build() const;

private:
    void begin_field(std::string_view field);
    std::string out_;
    bool first_ = true;
};

}  // namespace korvane::py
