// The interpreter's own modules (threading, time, signal, os, fcntl, uuid),
// for the module's machinery: runs, locks, deck files.  They are imported by
// the import system itself, never through the calling frame's `__import__`
// (a frame whose builtins lack it, or a script's own import hook, must not
// reach the machinery), and never through the module's namespace, whose host
// modules a script may replace.
#pragma once

#include "refs.hpp"

namespace norvex {

// The interpreter's module `name`, imported on first use.
inline Object InterpreterModule(const char* name) {
    return Require(PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0));
}

// The interpreter's module `name`, or the empty object where the system has
// none (fcntl on Windows).
inline Object InterpreterModuleIfAny(const char* name) {
    PyObject* module = PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0);
    if (module == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    return py::reinterpret_steal<Object>(module);
}

}  // namespace norvex
