/*
 * Turns Python argument objects into C++ values and back. Each converter returns false with a
 * Python exception set, reworded so that the message starts with argument_prefix's text. to_path
 * and to_string_list build on to_string, which passes encoding failures to explain_unencodable.
 * The to_python overloads return new references, or nullptr with the exception set.
 */
#include "bindings/pyutil/convert.hpp"

#include "bindings/pyutil/errors.hpp"

namespace korvane::py {
namespace {

// Yields e.g. "distance() argument 'lat'", to which each caller appends its own clause.
std::string argument_prefix(const char* function, const char* arg) {
    return std::string(function) + "() argument '" + arg + "'";
}

}  // namespace

bool to_f64(PyObject* object, const char* function, const char* arg, double& out) {
    // An exact float needs no call and cannot fail; float subclasses and other numbers go through
    // the protocol below.
    if (PyFloat_CheckExact(object)) {
        out = PyFloat_AS_DOUBLE(object);
        return true;
    }
    const double value = PyFloat_AsDouble(object);
    // -1.0 is also a valid result, so only a pending exception marks failure. Only a TypeError is
    // reworded; others, such as OverflowError from an int too large for a double, pass through
    // unchanged.
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_type_error(argument_prefix(function, arg) + " must be a real number, not " + type_name(object));
        }
        return false;
    }
    out = value;
    return true;
}

bool to_u64(PyObject* object, const char* function, const char* arg, std::uint64_t& out) {
    // Checked before PyNumber_Index, so that refusing a float or str carries this message.
    if (!PyIndex_Check(object)) {
        raise_type_error(argument_prefix(function, arg) + " must be an integer, not " + type_name(object));
        return false;
    }
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // PyLong_AsUnsignedLongLong raises OverflowError both for negatives and for 2**64 or more, so
    // comparing with zero picks the text: -1 gives "must be a non-negative integer", 2**64 "is too
    // large". If zero cannot be made, the too-large text is used.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            Ref zero = Ref::steal(PyLong_FromLong(0));
            const bool negative = zero && PyObject_RichCompareBool(index.get(), zero.get(), Py_LT) == 1;
            PyErr_Clear();
            raise(PyExc_OverflowError,
                  argument_prefix(function, arg) +
                      (negative ? " must be a non-negative integer" : " is too large for an unsigned 64-bit integer"));
        }
        return false;
    }
    out = value;
    return true;
}

bool to_bool(PyObject* object, const char* function, const char* arg, bool& out) {
    if (PyBool_Check(object)) {
        out = object == Py_True;
        return true;
    }
    // NumPy's bool_ is not a bool subclass; accept it by name rather than importing NumPy.
    if (std::string(Py_TYPE(object)->tp_name) == "numpy.bool" || std::string(Py_TYPE(object)->tp_name) == "numpy.bool_") {
        // A result of -1 means __bool__ raised, and its exception is left pending.
        const int truth = PyObject_IsTrue(object);
        if (truth < 0) return false;
        out = truth == 1;
        return true;
    }
    raise_type_error(argument_prefix(function, arg) + " must be bool, not " + type_name(object));
    return false;
}

bool explain_unencodable(const std::string& what) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Py_ssize_t start = -1;
    // Without a readable start the message omits the position, and the lookup's own error is
    // discarded.
    if (value && PyUnicodeEncodeError_GetStart(value, &start) < 0) {
        PyErr_Clear();
        start = -1;
    }
    // PyErr_Fetch cleared the error and left its references owned here, so dropping them leaves
    // only the ValueError pending.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    std::string message = what + " is not valid Unicode text: it holds a lone surrogate";
    if (start >= 0) message += " at position " + std::to_string(start);
    message += "; replace it, e.g. with text.encode('utf-8', 'replace').decode()";
    raise_value_error(message);
    return true;
}

bool to_string(PyObject* object, const char* function, const char* arg, std::string& out) {
    if (!PyUnicode_Check(object)) {
        raise_type_error(argument_prefix(function, arg) + " must be str, not " + type_name(object));
        return false;
    }
    Py_ssize_t size = 0;
    // The explicit size keeps embedded NULs in out, which to_path relies on to find them.
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text) {
        explain_unencodable(argument_prefix(function, arg));
        return false;
    }
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

bool to_path(PyObject* object, const char* function, const char* arg, std::string& out) {
    if (!to_string(object, function, arg, out)) return false;
    if (out.find('\0') == std::string::npos) return true;
    raise_value_error(argument_prefix(function, arg) + ": embedded null character in path");
    return false;
}

bool to_string_list(PyObject* object, const char* function, const char* arg, std::vector<std::string>& out) {
    // str is tested first because it also passes PySequence_Check.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        raise_type_error(argument_prefix(function, arg) + " must be a sequence of str, not " + type_name(object));
        return false;
    }
    // A tuple copy fixes the length and the elements while they are converted.
    Ref sequence = Ref::steal(PySequence_Tuple(object));
    if (!sequence) return false;
    // If an element fails, out keeps the strings before it and empty strings after it.
    out.resize(static_cast<std::size_t>(PyTuple_GET_SIZE(sequence.get())));
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!to_string(PyTuple_GET_ITEM(sequence.get(), static_cast<Py_ssize_t>(i)), function, arg, out[i]))
            return false;
    return true;
}

bool check_instance(PyObject* object, PyTypeObject* type, const char* function, const char* arg) {
    if (PyObject_TypeCheck(object, type)) return true;
    const char* expected = type->tp_name;
    // Drops a module prefix, so a type named "mod.Point" is reported as "Point".
    if (const char* dot = std::strrchr(expected, '.')) expected = dot + 1;
    raise_type_error(argument_prefix(function, arg) + " must be " + expected + ", not " + type_name(object));
    return false;
}

PyObject* to_python(double value) { return PyFloat_FromDouble(value); }
PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* to_python(std::string_view value) {
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

}  // namespace korvane::py
