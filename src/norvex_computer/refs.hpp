// Small reference and error helpers shared by every source of the extension.
//
// Python objects are held in handles: Object owns (a py::object), py::handle
// borrows, ProcessRef keeps an object for the life of the process.  A C-API
// call that reports failure (NULL or -1) becomes a thrown
// py::error_already_set through Require(); a look-up where a missing entry
// is an answer goes through Found() instead.  The exported-function
// trampoline turns a thrown error back into a raised Python exception.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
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

// The version of a dictionary: a number that changes with every change of
// its contents and that no other dictionary has; 0 where the host keeps none.
inline uint64_t DictVersion(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030E0000
    (void)dict;
    return 0;
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#endif
}

// An identifier used as a dictionary key, attribute or method name.  Interned
// on first use and kept for the process, so lookups hit the fast identity path.
class Name {
public:
    // The last value read under this name from a dictionary, with that
    // dictionary's version then (see Namespace::lookup).
    struct Read {
        uint64_t version = 0;
        PyObject* value = nullptr;
    };
    mutable Read last_read;

    constexpr Name(const char* text = nullptr) : text_(text) {}  // NOLINT: table literals

    const char* c_str() const { return text_; }
    bool empty() const { return text_ == nullptr; }

    py::handle get() const {
        if (!interned_) {
            interned_.reset(Require(PyUnicode_InternFromString(text_)));
        }
        return interned_.get();
    }
    PyObject* ptr() const { return get().ptr(); }

private:
    const char* text_;
    mutable ProcessRef interned_;
};

// Calls through the vectorcall protocol with borrowed arguments.
template <class... Args>
Object Call(py::handle callable, Args... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return Require(
        PyObject_Vectorcall(callable.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(args...)
template <class... Args>
Object CallMethod(py::handle self, const Name& name, Args... args) {
    PyObject* argv[] = {self.ptr(), py::handle(args).ptr()...};
    return Require(
        PyObject_VectorcallMethod(name.ptr(), argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Object GetAttr(py::handle obj, const Name& name) { return Require(PyObject_GetAttr(obj.ptr(), name.ptr())); }

inline void SetAttr(py::handle obj, const Name& name, py::handle value) {
    Require(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}

// The host's truth test.
inline bool Truth(py::handle value) { return Require(PyObject_IsTrue(value.ptr())) != 0; }

// `a == b` and `a != b` with the host's rich comparison (not identity).
inline bool Equals(py::handle a, py::handle b) { return Truth(Require(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }
inline bool NotEquals(py::handle a, py::handle b) {
    return Truth(Require(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

inline Object Str(const char* text) { return Require(PyUnicode_FromString(text)); }

// `a + b` with the host's addition.
inline Object Concat(py::handle a, py::handle b) { return Require(PyNumber_Add(a.ptr(), b.ptr())); }
inline Object Concat(py::handle a, const Name& b) { return Concat(a, b.get()); }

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

// `for element in iterable:` with a way out: `visit(element)` returns true
// to stop (a `break`).  A plain list is walked by index with its length read
// at every step, as the list iterator does, so a list changed during the
// walk behaves the same; anything else goes through the iterator protocol.
// Returns whether the walk stopped early.
template <class Visit>
bool ForEachUntil(py::handle iterable, Visit visit) {
    if (PyList_CheckExact(iterable.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable.ptr()); ++i) {
            // held while visited: the visit may change the list
            if (visit(py::reinterpret_borrow<Object>(PyList_GET_ITEM(iterable.ptr(), i)))) {
                return true;
            }
        }
        return false;
    }
    Object iterator = Require(PyObject_GetIter(iterable.ptr()));
    while (PyObject* element = PyIter_Next(iterator.ptr())) {
        if (visit(py::reinterpret_steal<Object>(element))) {
            return true;
        }
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return false;
}

// `for element in iterable: visit(element)`, walked as ForEachUntil does.
template <class Visit>
void ForEach(py::handle iterable, Visit visit) {
    ForEachUntil(iterable, [&](const Object& element) {
        visit(element);
        return false;
    });
}

}  // namespace norvex
