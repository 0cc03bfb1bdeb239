/*
 * Helpers for error messages: a type's short name, and the text of a pending exception, which is
 * consumed.
 */
#include "bindings/pyutil/errors.hpp"

namespace korvane::py {

std::string type_name(PyObject* object) {
    const char* name = Py_TYPE(object)->tp_name;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    return name;
}

std::string take_error_text() {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref text = Ref::steal(raised ? PyObject_Str(raised.get()) : nullptr);
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // Also clears any error raised by str().
    PyErr_Clear();
    return message ? message : "";
}

}  // namespace korvane::py
