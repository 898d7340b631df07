/*
 * Resolves names in the module's dictionary, backed by a small table of remembered reads, and
 * falls back to the builtins captured at load. The inline lookup in the header tries the home slot
 * and comes here on a miss. CaptureBuiltins must run first, because the fallback and the captured
 * print and open read what it stores. The set-up error and the removal of unfinished directories
 * also live here.
 */
#include "namespace.hpp"

#include "interpreter.hpp"

namespace norvex {
namespace {

ProcessRef g_print;
ProcessRef g_open;
ProcessRef g_builtins;  // the builtins module's dictionary
ProcessRef g_setup_message;

}  // namespace

Namespace::Namespace(py::handle module) : module_(module), dict_(PyModule_GetDict(module.ptr())) {}

PyObject* Namespace::LookupAndRemember(PyObject* key, uint64_t version) const {
    const std::size_t home = Home(key);
    Read* entry = nullptr;
    // Slots wrap around the table: from home 510 the probes visit 510, 511, then 0 to 5. Entries
    // are never cleared, so an empty slot proves the key is not stored further on.
    for (std::size_t probe = 0; version != 0 && probe < kProbes; ++probe) {
        Read& read = reads_[(home + probe) & (kReads - 1)];
        if (read.key == key) {
            if (read.version == version) {
                return read.value;
            }
            entry = &read;
            break;
        }
        if (read.key == nullptr) {
            entry = &read;
            break;
        }
    }
    PyObject* value = PyDict_GetItemWithError(dict_.ptr(), key);
    if (value == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        // An unbound name is not remembered, so each read of it searches the dictionary again.
        return nullptr;
    }
    if (entry != nullptr) {
        *entry = {key, DictVersion(dict_.ptr()), value};  // the version after the look-up
    }
    return value;
}

Object Namespace::get(const Name& name) const {
    Object value = py::reinterpret_borrow<Object>(lookup(name));
    if (value) {
        return value;
    }
    // The module's own builtins, never the calling frame's: a caller running
    // with its own __builtins__ changes nothing here.
    value = Found(PyDict_GetItemWithError(g_builtins.ptr(), name.ptr()));
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return value;
}

void Namespace::set(const Name& name, py::handle value) const {
    Require(PyDict_SetItem(dict_.ptr(), name.ptr(), value.ptr()));
}

void Namespace::require_setup() const {
    if (!setup_is_valid()) {
        RaiseSetupError();
    }
}

void RemoveMadeTree(const Namespace& ns, py::handle directory) {
    try {
        Object function = GetAttr(ns.get(names::shutil), member::rmtree);
        Object kwnames = Require(PyTuple_Pack(1, member::ignore_errors.ptr()));
        // The spare first element is what the offset flag lets the callee overwrite; the count of
        // 1 leaves out the keyword's value.
        PyObject* argv[] = {nullptr, directory.ptr(), Py_True};
        Require(PyObject_Vectorcall(function.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
    } catch (py::error_already_set& error) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on and replace
        // the earlier failure.
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
}

py::handle Namespace::captured_print() { return g_print.get(); }
py::handle Namespace::captured_open() { return g_open.get(); }

void SetSetupError() {
    if (!g_setup_message) {
        PyObject* text = PyUnicode_FromString(kSetupErrorMessage);
        if (text == nullptr) {
            return;  // MemoryError is set
        }
        g_setup_message.reset(py::reinterpret_steal<Object>(text));
    }
    PyErr_SetObject(PyExc_OSError, g_setup_message.ptr());
}

void RaiseSetupError() {
    // If building the text fails, the throw below carries the MemoryError instead.
    SetSetupError();
    throw py::error_already_set();
}

void CaptureBuiltins() {
    Object builtins = InterpreterModule("builtins");
    // The dictionary is shared, not copied, so get sees later changes to builtins, unlike the two
    // functions taken below.
    g_builtins.reset(py::reinterpret_borrow<Object>(PyModule_GetDict(builtins.ptr())));
    g_print.reset(GetAttr(builtins, member::print));
    g_open.reset(GetAttr(builtins, member::open));
}

}  // namespace norvex
