// Custom commands and class introspection.
#include "exports.hpp"
#include "bindings/object_model.hpp"

namespace norvex::exports {

py::object inspectClass(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object findNameSpaceAndAssembly(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object createCommand(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object executeCommand(const Namespace&, const Args& args) { NotImplementedYet(args); }

}  // namespace norvex::exports
