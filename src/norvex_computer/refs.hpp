// Small reference and error helpers shared by every source of the extension.
//
// Python objects are held in pybind11 handles (py::object owns, py::handle
// borrows).  A C-API call that reports failure (NULL or -1) becomes a thrown
// py::error_already_set through Require(); the exported-function trampoline
// turns it back into a raised Python exception.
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
// `catch (...)` puts `catch (ForcedUnwind&) { throw; }` before itself, or the
// C runtime aborts the process.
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
    Object(const py::object& other) : py::object(other) {}         // NOLINT: implicit by design
    Object(py::object&& other) noexcept : py::object(std::move(other)) {}  // NOLINT
    Object(const Object&) = default;
    Object(Object&&) noexcept = default;
    Object& operator=(const Object&) = default;
    Object& operator=(Object&&) noexcept = default;
    ~Object() {
        if (ptr() != nullptr && !PyGILState_Check()) {
            (void)release();
        }
    }
};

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

// A reference kept for the life of the process.  The interpreter that imports
// this extension is the only one it ever serves, so these are never released
// at exit (releasing after finalisation would touch a dead interpreter); they
// are released when replaced.
class ProcessRef {
public:
    ProcessRef() = default;
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;

    void reset(Object value = Object()) {
        if (slot_ == nullptr) {
            slot_ = new py::object();
        }
        *slot_ = std::move(value);
    }
    py::handle get() const { return slot_ != nullptr ? py::handle(*slot_) : py::handle(); }
    PyObject* ptr() const { return get().ptr(); }
    explicit operator bool() const { return ptr() != nullptr; }

private:
    py::object* slot_ = nullptr;
};

// An identifier used as a dictionary key, attribute or method name.  Interned
// on first use and kept for the process, so lookups hit the fast identity path.
class Name {
public:
    constexpr Name(const char* text = nullptr) : text_(text) {}  // NOLINT: table literals

    const char* c_str() const { return text_; }
    bool empty() const { return text_ == nullptr; }

    py::handle get() const {
        if (interned_ == nullptr) {
            Object s = Require(PyUnicode_InternFromString(text_));
            interned_ = s.release().ptr();  // kept for the process, see ProcessRef
        }
        return interned_;
    }
    PyObject* ptr() const { return get().ptr(); }

private:
    const char* text_;
    mutable PyObject* interned_ = nullptr;
};

// Calls through the vectorcall protocol with borrowed arguments.
template <class... Args>
Object Call(py::handle callable, Args... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return Require(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                       sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(args...)
template <class... Args>
Object CallMethod(py::handle self, const Name& name, Args... args) {
    PyObject* argv[] = {self.ptr(), py::handle(args).ptr()...};
    return Require(PyObject_VectorcallMethod(name.ptr(), argv,
                                             (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             nullptr));
}

inline Object GetAttr(py::handle obj, const Name& name) {
    return Require(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

inline void SetAttr(py::handle obj, const Name& name, py::handle value) {
    Require(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}

// The host's truth test.
inline bool Truth(py::handle value) { return Require(PyObject_IsTrue(value.ptr())) != 0; }

// `a == b` and `a != b` with the host's rich comparison (not identity).
inline bool Equals(py::handle a, py::handle b) {
    return Truth(Require(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}
inline bool NotEquals(py::handle a, py::handle b) {
    return Truth(Require(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

inline Object Str(const char* text) { return Require(PyUnicode_FromString(text)); }

// The host's format(value), as an f-string or str.format would render it.
inline Object Format(py::handle value) { return Require(PyObject_Format(value.ptr(), nullptr)); }

// "piece" + format(value) + "piece" joined into one str.
inline Object Message(const char* before, py::handle value, const char* after) {
    Object text = Format(value);
    return Require(PyUnicode_FromFormat("%s%U%s", before, text.ptr(), after));
}

// While alive, `pending` is the exception being handled (what sys.exc_info()
// gives), as in the host's `except` and `finally` blocks: an exception raised
// meanwhile carries it as its __context__.  The earlier state comes back at
// the end.
class Handling {
public:
    explicit Handling(const py::error_already_set& pending) {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* trace = nullptr;
        PyErr_GetExcInfo(&type, &value, &trace);
        type_ = py::reinterpret_steal<Object>(type);
        value_ = py::reinterpret_steal<Object>(value);
        trace_ = py::reinterpret_steal<Object>(trace);
        Install(pending.type(), pending.value(), pending.trace());
    }
    ~Handling() { Install(type_, value_, trace_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    // PyErr_SetExcInfo takes over one reference of each (any may be null).
    static void Install(py::handle type, py::handle value, py::handle trace) {
        PyErr_SetExcInfo(py::reinterpret_borrow<Object>(type).release().ptr(),
                         py::reinterpret_borrow<Object>(value).release().ptr(),
                         py::reinterpret_borrow<Object>(trace).release().ptr());
    }

    Object type_;
    Object value_;
    Object trace_;
};

// Runs `steps`; when they fail, runs `undo` while the failure is being
// handled (an exception of `undo` carries it as its context), then lets the
// failure go on.  A thread that is ending skips `undo`.
template <class Steps, class Undo>
void UndoneOnFailure(Steps steps, Undo undo) {
    try {
        steps();
    } catch (ForcedUnwind&) {
        throw;
    } catch (py::error_already_set& error) {
        Handling handling(error);
        undo();
        throw;
    } catch (...) {
        undo();
        throw;
    }
}

}  // namespace norvex
