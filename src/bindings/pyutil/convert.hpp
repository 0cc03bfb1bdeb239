// Converters from Python objects to plain values. Each returns false with a Python exception
// set when the object does not convert; the messages name the function and the argument.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::py {

// Python's number protocol: a float as it is, otherwise __float__, or __index__ for integers.
bool to_f64(PyObject* object, const char* function, const char* arg, double& out);

// Unsigned 64-bit counts: a negative or too large value raises OverflowError, a non-integer
// TypeError.
bool to_u64(PyObject* object, const char* function, const char* arg, std::uint64_t& out);

// Only bool (and NumPy's bool) are accepted, so a stray 0 or "" is not silently taken as False.
bool to_bool(PyObject* object, const char* function, const char* arg, bool& out);

// With a UnicodeEncodeError pending (a str holding a lone surrogate), replaces it by a ValueError
// naming `what` and the position; returns whether it did.
bool explain_unencodable(const std::string& what);

bool to_string(PyObject* object, const char* function, const char* arg, std::string& out);

// A str naming a file. The operating system would read the name only up to a NUL character, so a
// path holding one raises ValueError "f() argument 'a': embedded null character in path", as
// Python's own file functions refuse it.
bool to_path(PyObject* object, const char* function, const char* arg, std::string& out);

// Any sequence of str except a str itself: a str is a sequence of one-character strings, and
// taking it as a list of labels would hide the mistake.
bool to_string_list(PyObject* object, const char* function, const char* arg, std::vector<std::string>& out);

// Raises TypeError "f() argument 'a' must be SphericalPoint, not str" unless `object` is an
// instance of `type`.
bool check_instance(PyObject* object, PyTypeObject* type, const char* function, const char* arg);

PyObject* to_python(double value);
PyObject* to_python(std::uint64_t value);
PyObject* to_python(std::string_view value);

// A path or other text from the file system; bytes that are not UTF-8 become U+FFFD.
inline PyObject* path_text(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// A list of what `convert` makes of each element, in order; nullptr with the exception set on
// failure. The one list builder of the bindings.
template <class Items, class F>
PyObject* list_of(const Items& items, F&& convert) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& element : items) {
        PyObject* item = convert(element);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list.release();
}

}  // namespace korvane::py
