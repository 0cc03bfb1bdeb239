// Dict arguments read through the record machinery, and records handed back as dicts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/json_convert.hpp"
#include "bindings/pyutil/ref.hpp"
#include "common/json.hpp"

namespace korvane::py {

// Failures raise ValueError "{prefix}{reason}".
template <class T, class Read>
bool read_mapping(PyObject* object, std::string_view prefix, Read read, T& out) {
    json::Value value;
    if (!to_json_value(object, value)) return false;
    auto result = read(value);
    if (!result) {
        raise_value_error(std::string(prefix) + result.error().display());
        return false;
    }
    out = std::move(result).value();
    return true;
}

// A path or other text from the file system; bytes that are not UTF-8 become U+FFFD.
inline PyObject* path_text(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace korvane::py
