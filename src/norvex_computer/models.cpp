// Model documents: file discovery, load and save, creation, solver input.
#include "exports.hpp"
#include "bindings/object_model.hpp"

namespace norvex::exports {

py::object loadVelm(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object saveVelm(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object getVelm(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object createVelm(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object createPipingVelm(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object createStructureVelm(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object find_first_file(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object writeFreFile(const Namespace&, const Args& args) { NotImplementedYet(args); }

}  // namespace norvex::exports
