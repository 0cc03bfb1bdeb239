// Python objects to and from the JSON value model, so dict arguments and JSON text share one
// record reader.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "bindings/pyutil/errors.hpp"
#include "common/json.hpp"

namespace korvane::py {

// dict (str keys, in insertion order), list/tuple, str, bool, int, float, None, and NumPy
// scalars through their number protocol. Anything else is a TypeError naming its type; nesting
// deeper than the JSON reader allows is a ValueError. Returns false with the exception set.
bool to_json_value(PyObject* object, json::Value& out);

// dicts, lists, str, bool, int, float, None.
PyObject* from_json_value(const json::Value& value);

// A dict argument read into a core record by `read` (one of the record readers, which take a
// JSON value); its failure raises InvalidArgument (a ValueError) "{prefix}{reason}" naming `argument`.
template <class T, class Read>
bool read_mapping(PyObject* object, const char* argument, std::string_view prefix, Read read, T& out) {
    json::Value value;
    if (!to_json_value(object, value)) return false;
    auto result = read(value);
    if (!result) {
        raise_invalid_argument(argument, std::string(prefix) + result.error().display());
        return false;
    }
    out = std::move(result).value();
    return true;
}

}  // namespace korvane::py
