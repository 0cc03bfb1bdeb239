/*
 * Converts between Python objects and json::Value in both directions. convert dispatches on type
 * in a fixed order and recurses into dict and list members, counting nesting depth against
 * json::kMaxDepth. Objects that only offer the number protocol are first reduced to an int or a
 * float. from_json_value walks a value back into new Python objects. Both report failure with a
 * Python exception set.
 */
#include "bindings/pyutil/json_convert.hpp"

#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "common/json_reader.hpp"

namespace korvane::py {
namespace {

bool convert(PyObject* object, json::Value& out, std::size_t depth) {
    // Depth counts containers: the top object is 0, and each dict or list level adds 1.
    if (depth > json::kMaxDepth) {
        raise_value_error("nesting too deep");
        return false;
    }
    if (object == Py_None) {
        out = json::Value();
        return true;
    }
    // Tested before int, since bool is an int subclass and True would otherwise become 1.
    if (PyBool_Check(object)) {
        out = json::Value(object == Py_True);
        return true;
    }
    if (PyLong_Check(object)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0) {
            if (value == -1 && PyErr_Occurred()) return false;
            // Non-negative ints are stored as UInt and negatives as Int: 5 becomes UInt 5, and -5
            // becomes Int -5.
            out = value >= 0 ? json::Value(static_cast<std::uint64_t>(value)) : json::Value(static_cast<std::int64_t>(value));
            return true;
        }
        // Values from 2**63 up to 2**64-1 overflow long long but fit unsigned, so 2**63 becomes
        // UInt. Larger values clear the error and fall through.
        if (overflow > 0) {
            const unsigned long long big = PyLong_AsUnsignedLongLong(object);
            if (!PyErr_Occurred()) {
                out = json::Value(static_cast<std::uint64_t>(big));
                return true;
            }
            PyErr_Clear();
        }
        // Beyond 64 bits a number is only a float, as in JSON text.
        const double wide = PyLong_AsDouble(object);
        // Ints beyond the double range raise OverflowError here, and it stays pending.
        if (wide == -1.0 && PyErr_Occurred()) return false;
        out = json::Value(wide);
        return true;
    }
    if (PyFloat_Check(object)) {
        out = json::Value(PyFloat_AS_DOUBLE(object));
        return true;
    }
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) {
            explain_unencodable("a string value");
            return false;
        }
        out = json::Value(std::string(text, static_cast<std::size_t>(size)));
        return true;
    }
    if (PyDict_Check(object)) {
        json::Object members;
        bool ok = true;
        // Locks the dict for PyDict_Next on free-threaded builds.
        Py_BEGIN_CRITICAL_SECTION(object);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (ok && PyDict_Next(object, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                raise_type_error("dict keys must be str, not " + type_name(key));
                ok = false;
                break;
            }
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key, &size);
            json::Value converted;
            Ref hold = Ref::borrow(value);  // the dict may change under a callback
            // A key that fails to encode ends the loop with a ValueError naming a dict key.
            if (!text) explain_unencodable("a dict key");
            ok = text && convert(value, converted, depth + 1);
            if (ok) members.push_back({std::string(text, static_cast<std::size_t>(size)), std::move(converted)});
        }
        Py_END_CRITICAL_SECTION();
        if (!ok) return false;
        out = json::Value(std::move(members));
        return true;
    }
    if (PyList_Check(object) || PyTuple_Check(object)) {
        Ref items = Ref::steal(PySequence_Tuple(object));  // a snapshot, safe against mutation
        if (!items) return false;
        json::Array elements;
        elements.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            json::Value converted;
            if (!convert(PyTuple_GET_ITEM(items.get(), i), converted, depth + 1)) return false;
            elements.push_back(std::move(converted));
        }
        out = json::Value(std::move(elements));
        return true;
    }
    // NumPy scalars and other numbers.
    if (PyIndex_Check(object)) {
        Ref index = Ref::steal(PyNumber_Index(object));
        // The index result is a true int, which the int branch converts at the same depth: an
        // integer NumPy scalar 7 becomes UInt 7.
        return index && convert(index.get(), out, depth);
    }
    if (PyNumber_Check(object)) {
        // Other numbers, such as float NumPy scalars, go through __float__.
        const double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return false;
        out = json::Value(value);
        return true;
    }
    raise_type_error("cannot convert " + type_name(object) + " to a JSON value");
    return false;
}

}  // namespace

bool to_json_value(PyObject* object, json::Value& out) { return convert(object, out, 0); }

// Returns a new reference, or nullptr with the exception set.
PyObject* from_json_value(const json::Value& value) {
    switch (value.kind()) {
        case json::Kind::Null: Py_RETURN_NONE;
        case json::Kind::Bool: return PyBool_FromLong(*value.as_bool());
        case json::Kind::Int: return PyLong_FromLongLong(*value.as_int64());
        case json::Kind::UInt: return PyLong_FromUnsignedLongLong(*value.as_uint64());
        case json::Kind::Float: return PyFloat_FromDouble(*value.as_double());
        case json::Kind::String: {
            const std::string& s = *value.as_string();
            return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
        }
        case json::Kind::Array: {
            const json::Array& items = *value.as_array();
            Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
            if (!list) return nullptr;
            for (std::size_t i = 0; i < items.size(); ++i) {
                PyObject* item = from_json_value(items[i]);
                // Items already placed are released along with the list.
                if (!item) return nullptr;
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
            }
            return list.release();
        }
        case json::Kind::Object: {
            Ref dict = Ref::steal(PyDict_New());
            if (!dict) return nullptr;
            for (const auto& member : *value.as_object()) {
                Ref key = Ref::steal(
                    PyUnicode_FromStringAndSize(member.key.data(), static_cast<Py_ssize_t>(member.key.size())));
                Ref item = Ref::steal(from_json_value(member.value));
                // PyDict_SetItem adds its own references, so key and item are released here. A
                // repeated key keeps the last value.
                if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
            }
            return dict.release();
        }
    }
    // Reached only for a kind outside the cases above.
    return raise(PyExc_RuntimeError, "unknown JSON value kind");
}

}  // namespace korvane::py
