// Owning reference to a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace korvane::py {

// Whether this thread holds the interpreter lock: it has an attached thread state. Unlike
// PyGILState_Check, this stays truthful while the interpreter shuts down.
inline bool holds_interpreter_lock() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// A daemon thread that wants the interpreter lock back after shutdown has begun is ended by
// unwinding its stack, which runs the destructors of the references it holds without the lock.
// Those references are left alone then: the process is exiting.
inline bool may_touch_objects() noexcept { return !Py_IsFinalizing() || holds_interpreter_lock(); }

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() {
        if (object_ && may_touch_objects()) Py_DECREF(object_);
    }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace korvane::py
