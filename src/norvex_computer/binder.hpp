// Binds the positional and keyword arguments of a call to the parameters of
// an exported function.  A wrong call gets the TypeError a compiled Cython
// function would raise, word for word: scripts written for the product match
// those messages.
#pragma once

#include "exports.hpp"

namespace norvex {

// Fills out[0 .. parameter_count) with borrowed references.  On a wrong call
// sets TypeError and returns false; nothing else is touched.
bool BindArguments(const Export& function, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace norvex
