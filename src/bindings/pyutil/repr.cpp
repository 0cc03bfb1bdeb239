/*
 * Builds reprs of the form Name(a=1, b='x') by appending to one string. The constructor writes the
 * name and "(", and begin_field puts ", " before every field but the first. Each typed method
 * appends its value and returns the builder for chaining, while build and str add the closing
 * parenthesis.
 */
#include "bindings/pyutil/repr.hpp"

#include <cstdio>

#include "common/number_format.hpp"
#include "common/quoted.hpp"

namespace korvane::py {

ReprBuilder::ReprBuilder(std::string_view class_name) : out_(class_name) { out_ += '('; }

void ReprBuilder::begin_field(std::string_view field) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += field;
    out_ += '=';
}

ReprBuilder& ReprBuilder::display(std::string_view field, double value) {
    begin_field(field);
    append_display(out_, value);
    return *this;
}

ReprBuilder& ReprBuilder::fixed(std::string_view field, double value, int decimals) {
    begin_field(field);
    append_fixed(out_, value, decimals);
    return *this;
}

ReprBuilder& ReprBuilder::integer(std::string_view field, std::uint64_t value) {
    begin_field(field);
    out_ += std::to_string(value);
    return *this;
}

ReprBuilder& ReprBuilder::string(std::string_view field, std::string_view value) {
    begin_field(field);
    // Strings are quoted and escaped, with NULs in hex form.
    append_debug_quoted(out_, value, NulEscape::Hex);
    return *this;
}

ReprBuilder& ReprBuilder::raw(std::string_view field, std::string_view text) {
    begin_field(field);
    out_ += text;
    return *this;
}

PyObject* ReprBuilder::build() const {
    const std::string text = str();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace korvane::py
