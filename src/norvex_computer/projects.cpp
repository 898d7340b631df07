// Project folders, projects and studies.
#include "exports.hpp"
#include "bindings/object_model.hpp"

namespace norvex::exports {

py::object addProjectFolder(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object removeProjectFolder(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object addProject(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object addPipingProject(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object addStructureProject(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object removeProject(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object addStudy(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object addPipingStudy(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object addStructureStudy(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object removeStudy(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object duplicateStudy(const Namespace&, const Args& args) { NotImplementedYet(args); }

}  // namespace norvex::exports
