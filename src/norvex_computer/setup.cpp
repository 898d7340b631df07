// Set-up, settings documents and library loading.
#include "exports.hpp"
#include "bindings/object_model.hpp"

namespace norvex::exports {

py::object setup_norvex_computer(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object load_dll(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object load_dll_c(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object FindSolverPaths(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object FindDataProjectPaths(const Namespace&, const Args& args) { NotImplementedYet(args); }

}  // namespace norvex::exports
