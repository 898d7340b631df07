// The host's semantics, reproduced for the function bodies: its operators
// and conversions (truth test, comparison, `+`, `format`, subscription) and
// its statements (`for`, unpacking, `with`, `except`/`finally`, the read of
// an unbound local), each with the host's own messages.  Fast paths only
// where the result cannot differ (exact str, list, tuple, dict).
#pragma once

#include "calls.hpp"

#include <utility>

namespace norvex {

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

// `container[key]`.  A plain dict is read directly; anything else goes
// through the host's subscription.
inline Object Item(py::handle container, const Name& key) {
    if (PyDict_CheckExact(container.ptr())) {
        Object value = Found(PyDict_GetItemWithError(container.ptr(), key.ptr()));
        if (!value) {
            Raise(PyExc_KeyError, Require(PyTuple_Pack(1, key.ptr())));  // KeyError(key), as dict raises it
        }
        return value;
    }
    return Require(PyObject_GetItem(container.ptr(), key.ptr()));
}

// `sequence[0]` with the host's subscription.
inline Object First(py::handle sequence) {
    static ProcessRef zero;
    if (!zero) {
        zero.reset(Require(PyLong_FromLong(0)));
    }
    return Require(PyObject_GetItem(sequence.ptr(), zero.ptr()));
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

// `first, second = pair`
inline std::pair<Object, Object> Unpack2(py::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
        return {py::reinterpret_borrow<Object>(PyTuple_GET_ITEM(pair.ptr(), 0)),
                py::reinterpret_borrow<Object>(PyTuple_GET_ITEM(pair.ptr(), 1))};
    }
    PyObject* iterator = PyObject_GetIter(pair.ptr());
    if (iterator == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair.ptr())->tp_iter == nullptr &&
            !PySequence_Check(pair.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    Object it = py::reinterpret_steal<Object>(iterator);
    Object values[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* value = PyIter_Next(it.ptr());
        if (value == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            }
            throw py::error_already_set();
        }
        values[i] = py::reinterpret_steal<Object>(value);
    }
    Object extra = py::reinterpret_steal<Object>(PyIter_Next(it.ptr()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return {std::move(values[0]), std::move(values[1])};
}

// A special method looked up on the type and bound to `self`, as the
// `with` statement does; null handle when the type has none.
inline Object LookupSpecial(py::handle self, const Name& name) {
    Object descriptor = Found(_PyType_Lookup(Py_TYPE(self.ptr()), name.ptr()));
    if (!descriptor) {
        return descriptor;
    }
    descrgetfunc get = Py_TYPE(descriptor.ptr())->tp_descr_get;
    if (get == nullptr) {
        return descriptor;
    }
    return Require(get(descriptor.ptr(), self.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
}

// with manager as value:
//     block(value)
// as the host runs it: __enter__ and __exit__ looked up on the type; when
// the block fails, __exit__ gets the exception and a true answer (by the
// host's truth test) suppresses it; an exception from __exit__ or from that
// test replaces it, with the first as its context.  Returns false when the
// exception was suppressed (the statement then ends normally, what the block
// was binding left unbound).
template <class Block>
bool With(py::handle manager, Block block) {
    Object enter = LookupSpecial(manager, member::dunder_enter);
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    Object exit = LookupSpecial(manager, member::dunder_exit);
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw py::error_already_set();
    }
    Object value = Call(enter);

    try {
        block(py::handle(value));
    } catch (py::error_already_set& error) {
        Object none = None();
        py::handle trace = error.trace() ? py::handle(error.trace()) : py::handle(none);
        bool suppressed = false;
        try {
            suppressed = Truth(Call(exit, error.type(), error.value(), trace));
        } catch (py::error_already_set& from_exit) {
            if (from_exit.value().ptr() != error.value().ptr()) {
                PyException_SetContext(from_exit.value().ptr(), error.value().inc_ref().ptr());
            }
            throw;
        }
        if (!suppressed) {
            throw;
        }
        return false;
    }
    Object none = None();
    Call(exit, none, none, none);
    return true;
}

// The host's error for a local read before it was bound.
inline void RequireBound(py::handle value, const char* local) {
    if (value) {
        return;
    }
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                 local);
#else
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", local);
#endif
    throw py::error_already_set();
}

}  // namespace norvex
