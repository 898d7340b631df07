// Calls and attribute access through the host's protocols, with borrowed
// arguments and owned results.
#pragma once

#include "names.hpp"

namespace norvex {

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

}  // namespace norvex
