#include "namespace.hpp"

namespace norvex {
namespace {

ProcessRef g_print;
ProcessRef g_open;
ProcessRef g_setup_message;

}  // namespace

Namespace::Namespace(py::handle module) : module_(module), dict_(PyModule_GetDict(module.ptr())) {}

py::object Namespace::get(const Name& name) const {
    PyObject* value = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        PyObject* builtins = PyEval_GetBuiltins();
        value = builtins != nullptr ? PyDict_GetItemWithError(builtins, name.ptr()) : nullptr;
        if (value == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
            }
            throw py::error_already_set();
        }
    }
    return py::reinterpret_borrow<py::object>(value);
}

void Namespace::set(const Name& name, py::handle value) const {
    Require(PyDict_SetItem(dict_.ptr(), name.ptr(), value.ptr()));
}

void Namespace::require_setup() const {
    if (!setup_is_valid()) {
        RaiseSetupError();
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
        g_setup_message.reset(py::reinterpret_steal<py::object>(text));
    }
    PyErr_SetObject(PyExc_OSError, g_setup_message.ptr());
}

void RaiseSetupError() {
    SetSetupError();
    throw py::error_already_set();
}

void CaptureBuiltins() {
    py::object builtins = Require(PyImport_ImportModule("builtins"));
    static Name print{"print"};
    static Name open{"open"};
    g_print.reset(GetAttr(builtins, print));
    g_open.reset(GetAttr(builtins, open));
}

}  // namespace norvex
