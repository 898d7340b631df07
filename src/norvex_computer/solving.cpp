// Solving: solve entry, piping and structure solves, solver runs, solution lifetime.
#include "exports.hpp"
#include "bindings/object_model.hpp"

namespace norvex::exports {

py::object solve(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object disposeSolution(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object solvePipingModel(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object solveStructureModel(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object PipeStressSolve(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object AsterSolve(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object copyDirectoryToTemp(const Namespace&, const Args& args) { NotImplementedYet(args); }

}  // namespace norvex::exports
