// Read-only attributes of the record classes, declared as a table: one row per attribute naming
// the member (or a path of members), with the Python conversion chosen from the member's type.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/wrap.hpp"

namespace korvane::py {

// ---- the Python value of a member, by type -----------------------------------------------------

inline PyObject* attribute_value(double v) { return PyFloat_FromDouble(v); }
inline PyObject* attribute_value(bool v) { return PyBool_FromLong(v); }
template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
PyObject* attribute_value(I v) {
    return PyLong_FromUnsignedLongLong(v);
}
inline PyObject* attribute_value(std::string_view v) { return to_python(v); }
inline PyObject* attribute_value(const std::string& v) { return to_python(std::string_view(v)); }
template <class A, class B>
PyObject* attribute_value(const std::pair<A, B>& pair);
template <class T>
PyObject* attribute_value(const std::optional<T>& value);
template <class T>
PyObject* attribute_value(const std::vector<T>& items);
template <class T, std::size_t N>
PyObject* attribute_value(const std::array<T, N>& items);
// Any other member is a record with a Python class of its own.
template <class T>
    requires requires(const T& v) { wrap(v); }
PyObject* attribute_value(const T& record) {
    return wrap(record);
}

// A new list of the items' values, in order.
template <class Items>
PyObject* to_list(const Items& items) {
    return list_of(items, [](const auto& item) { return attribute_value(item); });
}

template <class A, class B>
PyObject* attribute_value(const std::pair<A, B>& pair) {
    Ref first = Ref::steal(attribute_value(pair.first));
    if (!first) return nullptr;
    Ref second = Ref::steal(attribute_value(pair.second));
    if (!second) return nullptr;
    return PyTuple_Pack(2, first.get(), second.get());
}

template <class T>
PyObject* attribute_value(const std::optional<T>& value) {
    if (!value) Py_RETURN_NONE;
    return attribute_value(*value);
}

template <class T>
PyObject* attribute_value(const std::vector<T>& items) {
    return to_list(items);
}

template <class T, std::size_t N>
PyObject* attribute_value(const std::array<T, N>& items) {
    return to_list(items);
}

// ---- getters ----------------------------------------------------------------------------------

// A value passed through a row's own conversion first; an absent optional stays None.
template <auto Convert, class V>
PyObject* converted_value(const V& value) {
    return attribute_value(Convert(value));
}
template <auto Convert, class V>
PyObject* converted_value(const std::optional<V>& value) {
    if (!value) Py_RETURN_NONE;
    return attribute_value(Convert(*value));
}

// The member of the held `T` reached through `Path` (one member pointer, or several for a member
// of a member), converted by its type, or by `Convert` when the row gives one.
template <class T, auto Convert, auto... Path>
PyObject* get_member(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& value = (unbox<T>(self) .* ... .* Path);
        if constexpr (std::is_null_pointer_v<decltype(Convert)>)
            return attribute_value(value);
        else
            return converted_value<Convert>(value);
    });
}

// One row of a PyGetSetDef table.
template <class T, auto... Path>
constexpr PyGetSetDef attribute(const char* name, const char* doc = nullptr) {
    return {name, get_member<T, nullptr, Path...>, nullptr, doc, nullptr};
}

// The same with the member's value passed through `Convert` first (an enum to its display name).
template <class T, auto Convert, auto... Path>
constexpr PyGetSetDef converted_attribute(const char* name, const char* doc = nullptr) {
    return {name, get_member<T, Convert, Path...>, nullptr, doc, nullptr};
}

inline constexpr PyGetSetDef kAttributesEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

// The PyType_Spec of a record class Python code cannot instantiate: its objects come from queries.
template <class T>
PyType_Spec result_spec(const char* name, PyType_Slot* slots) {
    return {name, sizeof(Box<T>), 0, box_flags<T>() | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
}

}  // namespace korvane::py
