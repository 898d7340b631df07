// Ownership of Python objects and the conversion of C-API failures into C++
// exceptions, shared by every source of the extension.
//
// Python objects are held in handles: Object owns (a py::object), py::handle
// borrows, ProcessRef keeps an object for the life of the process.  A C-API
// call that reports failure (NULL or -1) becomes a thrown
// py::error_already_set through Require(); a look-up where a missing entry
// is an answer goes through Found() instead.  The exported-function
// trampoline turns a thrown error back into a raised Python exception.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace norvex {

namespace py = pybind11;

// glibc ends a thread (pthread_exit, as the interpreter does with a daemon
// thread that wants the interpreter back while it finalizes) by unwinding its
// stack with this exception.  It must pass through every handler: a
// `catch (...)` puts `catch (ForcedUnwind&) { throw; }` (that is,
// abi::__forced_unwind) before itself, or the C runtime aborts the process.
#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};  // never thrown where threads end otherwise
#endif

// An owned reference.  A thread that the interpreter ends while it
// finalizes is unwound without holding the interpreter (see ForcedUnwind):
// its references are then left as they are, since releasing them would race
// with the finalizing thread.  Everywhere else this is py::object.
class Object : public py::object {
public:
    using py::object::object;
    Object() = default;
    Object(const py::object& other) : py::object(other) {}                 // NOLINT: implicit by design
    Object(py::object&& other) noexcept : py::object(std::move(other)) {}  // NOLINT
    Object(const Object&) = default;
    Object(Object&&) noexcept = default;
    Object& operator=(const Object&) = default;
    Object& operator=(Object&&) noexcept = default;
    ~Object() {
        if (ptr() != nullptr && InterpreterFinalizing() && !PyGILState_Check()) {
            (void)release();
        }
    }

private:
    static bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing() != 0;
#else
        return _Py_IsFinalizing() != 0;
#endif
    }
};

// The host's None, as an owned reference (for results and arguments alike).
inline Object None() { return py::reinterpret_borrow<Object>(Py_None); }

// New reference from the C API, or the pending Python error as a C++ exception.
inline Object Require(PyObject* new_reference) {
    if (new_reference == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<Object>(new_reference);
}

// -1 from the C API means a Python error is set.
inline int Require(int status) {
    if (status < 0) {
        throw py::error_already_set();
    }
    return status;
}

// Sets `type(value)` as the current exception and throws it.
[[noreturn]] inline void Raise(PyObject* type, py::handle value) {
    PyErr_SetObject(type, value.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void Raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

// A look-up where a missing entry is an answer, not an error: the C API's
// borrowed result, or null.  Null with an error set throws it; null without
// one is the empty Object (test it with `if (!found)`).
inline Object Found(PyObject* borrowed_or_null) {
    if (borrowed_or_null == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<Object>(borrowed_or_null);
}

// The same for a C-API call that answers a new reference or null.
inline Object FoundNew(PyObject* new_or_null) {
    if (new_or_null == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<Object>(new_or_null);
}

// getattr(obj, name) where a missing attribute (AttributeError) is the empty
// Object; any other error throws.
inline Object FoundAttr(py::handle obj, PyObject* name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    return py::reinterpret_steal<Object>(value);
}

// A reference kept for the life of the process.  The interpreter that imports
// this extension is the only one it ever serves, so these are never released
// at exit (releasing after finalisation would touch a dead interpreter); they
// are released when replaced.
class ProcessRef {
public:
    constexpr ProcessRef() = default;
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;

    void reset(Object value = Object()) {
        PyObject* previous = object_;
        object_ = value.release().ptr();
        Py_XDECREF(previous);
    }
    py::handle get() const { return object_; }
    PyObject* ptr() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

}  // namespace norvex
