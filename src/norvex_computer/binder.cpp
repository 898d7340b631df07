#include "binder.hpp"

namespace norvex {
namespace {

// "f() takes exactly N positional argument(s) (G given)"
bool WrongCount(const Export& function, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function.name.c_str(),
                 "exactly", expected, expected == 1 ? "" : "s", given);
    return false;
}

// Looks at the keywords left over once every parameter has a value: the first
// one that is not a string, that repeats a positional argument, or that names
// no parameter decides the message, in the order the caller gave them.
bool RejectExtraKeywords(const Export& function, std::size_t n, Py_ssize_t positional, PyObject* kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function.name.c_str());
            return false;
        }
        Py_ssize_t index = -1;
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* parameter = function.parameters[i].ptr();
            if (key == parameter) {
                index = static_cast<Py_ssize_t>(i);
                break;
            }
            int equal = PyUnicode_Compare(key, parameter) == 0;
            if (PyErr_Occurred()) {
                return false;
            }
            if (equal) {
                index = static_cast<Py_ssize_t>(i);
                break;
            }
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function.name.c_str(), key);
            return false;
        }
        if (index < positional) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function.name.c_str(),
                         key);
            return false;
        }
    }
    return true;
}

}  // namespace

bool BindArguments(const Export& function, PyObject* args, PyObject* kwargs, PyObject** out) {
    const std::size_t n = function.parameter_count();
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    const bool has_keywords = kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0;

    if (n == 0) {
        if (has_keywords) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s", function.name.c_str(), "takes no keyword arguments");
            return false;
        }
        if (positional != 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", function.name.c_str(), "takes no arguments",
                         positional);
            return false;
        }
        return true;
    }

    const Py_ssize_t expected = static_cast<Py_ssize_t>(n);
    if (positional > expected || (!has_keywords && positional != expected)) {
        return WrongCount(function, expected, positional);
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        out[i] = PyTuple_GET_ITEM(args, i);
    }
    if (!has_keywords) {
        return true;
    }

    // The parameters after the positional ones come from the keywords; the
    // first one missing ends the call, counting the leading ones supplied.
    Py_ssize_t keywords_left = PyDict_GET_SIZE(kwargs);
    for (Py_ssize_t i = positional; i < expected; ++i) {
        PyObject* value = PyDict_GetItemWithError(kwargs, function.parameters[i].ptr());
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                return false;
            }
            return WrongCount(function, expected, i);
        }
        out[i] = value;
        --keywords_left;
    }
    if (keywords_left > 0) {
        return RejectExtraKeywords(function, n, positional, kwargs);
    }
    return true;
}

}  // namespace norvex
