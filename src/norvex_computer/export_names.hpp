// names::<body>: the name of each exported function, from exports.def, for
// the table and for the bodies that call another export by its name in the
// module namespace (`ns.call(names::loadVelm, ...)`).
#pragma once

#include "names.hpp"

namespace norvex::names {
#define NORVEX_EXPORT(body, name, guard, parameters, description) inline Name body{name};
#include "exports.def"
#undef NORVEX_EXPORT
}  // namespace norvex::names
