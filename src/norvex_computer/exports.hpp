// The table of exported functions: one row per function (its name, its
// parameters, the description of its docstring, whether the set-up guards it,
// and its body).  The rows drive the method definitions, the argument
// binding, the set-up guard and the docstrings (the signature line is made
// from the name and the parameters).  The bodies live in the source of their
// subsystem, declared here; the names in names.hpp.
#pragma once

#include "namespace.hpp"

#include <array>
#include <cstddef>

namespace norvex {

inline constexpr std::size_t kMaxParameters = 6;

// The bound arguments of one call, in parameter order (borrowed references,
// valid for the duration of the call).  A body names them at once:
//     auto [directory, folderName] = args.bind<2>();
class Args {
public:
    explicit Args(PyObject* const* values) : values_(values) {}

    template <std::size_t N>
    std::array<py::handle, N> bind() const {
        static_assert(N <= kMaxParameters, "more parameters than a row holds");
        std::array<py::handle, N> bound;
        for (std::size_t i = 0; i < N; ++i) {
            bound[i] = values_[i];
        }
        return bound;
    }

private:
    PyObject* const* values_;
};

// Runs after the arguments were bound and, for a guarded function, after the
// set-up check.  Returns the result (None() for None) or throws.
using Impl = Object (*)(const Namespace& ns, const Args& args);

struct Export {
    const Name& name;
    Name parameters[kMaxParameters];  // unused slots stay empty
    const char* description;          // the docstring after its signature line ("" for none)
    bool guarded;
    Impl impl;

    std::size_t parameter_count() const {
        std::size_t n = 0;
        while (n < kMaxParameters && !parameters[n].empty()) {
            ++n;
        }
        return n;
    }
};

namespace exports {
// Module frame and set-up (setup.cpp)
Object setup_norvex_computer(const Namespace&, const Args&);
Object load_dll(const Namespace&, const Args&);
Object load_dll_c(const Namespace&, const Args&);
Object FindSolverPaths(const Namespace&, const Args&);
Object FindDataProjectPaths(const Namespace&, const Args&);
// Model documents (models.cpp)
Object loadVelm(const Namespace&, const Args&);
Object saveVelm(const Namespace&, const Args&);
Object getVelm(const Namespace&, const Args&);
Object createVelm(const Namespace&, const Args&);
Object createPipingVelm(const Namespace&, const Args&);
Object createStructureVelm(const Namespace&, const Args&);
Object find_first_file(const Namespace&, const Args&);
Object writeFreFile(const Namespace&, const Args&);
// Solving (solving.cpp)
Object solve(const Namespace&, const Args&);
Object disposeSolution(const Namespace&, const Args&);
Object solvePipingModel(const Namespace&, const Args&);
Object solveStructureModel(const Namespace&, const Args&);
Object PipeStressSolve(const Namespace&, const Args&);  // exported as _PipeStressSolve
Object AsterSolve(const Namespace&, const Args&);       // exported as _AsterSolve
Object copyDirectoryToTemp(const Namespace&, const Args&);
// Commands and introspection (commands.cpp)
Object inspectClass(const Namespace&, const Args&);
Object findNameSpaceAndAssembly(const Namespace&, const Args&);
Object createCommand(const Namespace&, const Args&);
Object executeCommand(const Namespace&, const Args&);
// Projects and studies (projects.cpp)
Object addProjectFolder(const Namespace&, const Args&);
Object removeProjectFolder(const Namespace&, const Args&);
Object addProject(const Namespace&, const Args&);
Object addPipingProject(const Namespace&, const Args&);
Object addStructureProject(const Namespace&, const Args&);
Object removeProject(const Namespace&, const Args&);
Object addStudy(const Namespace&, const Args&);
Object addPipingStudy(const Namespace&, const Args&);
Object addStructureStudy(const Namespace&, const Args&);
Object removeStudy(const Namespace&, const Args&);
Object duplicateStudy(const Namespace&, const Args&);
}  // namespace exports

// The rows, in the order the functions are bound in the module namespace.
// clang-format off
inline Export kExports[] = {
    {names::setup_norvex_computer, {"conduvia_installation_directory", "norvexModule"},
     "Setup the Norvex Computer by defining its installation's directory and the module to use.\n"
     "Example : \n"
     "\n"
     "   import norvex_computer as cc\n"
     "   valid = cc.setup_norvex_computer(\"C:\\Program Files\\Norvex\\Conduvia 20XX.Y\", cc.NorvexModule.Conduvia)\n"
     "\n"
     "Return True if the directory exists.\n"
     "\n"
     "norvexModule can be:\n"
     "- cc.NorvexModule.All\n"
     "- cc.NorvexModule.Conduvia\n"
     "- cc.NorvexModule.Framvia",
     false, exports::setup_norvex_computer},
    {names::load_dll, {"dllname"},
     "Load a .NET DLL from assembly name.",
     true, exports::load_dll},
    {names::load_dll_c, {"dllname"},
     "Load a native DLL from its name.\n"
     "For internal use only.",
     true, exports::load_dll_c},
    {names::FindSolverPaths, {"settings"},
     "Return the path of Aster solver and PipeStress solver in the current settings json object.\n"
     "None if not defined.",
     false, exports::FindSolverPaths},
    {names::FindDataProjectPaths, {"dataSources"},
     "Return the path of the datas and of the projets in the current settings json object.",
     false, exports::FindDataProjectPaths},
    {names::loadVelm, {"velmFilename"},
     "Load a velm based on its filename.\n"
     "Return the velm class if exists. None otherwise.",
     true, exports::loadVelm},
    {names::saveVelm, {"velm", "velmFilename"},
     "Save the velm with its filename. It will also save a fre file with the same name.",
     true, exports::saveVelm},
    {names::getVelm, {"directory"},
     "Return the first velm filename in the directory or empty string if doesn't exist.",
     true, exports::getVelm},
    {names::createVelm, {"module"},
     "For internal use.",
     false, exports::createVelm},
    {names::createPipingVelm, {},
     "Return an empty piping model with layer 0.",
     true, exports::createPipingVelm},
    {names::createStructureVelm, {},
     "",
     true, exports::createStructureVelm},
    {names::solve, {"filename", "solvername", "sandbox"},
     "Solve a piping/structure velm with use of a solver in a sandbox or not.\n"
     "solvername can be 'Aster' or 'PipeStress'.\n"
     "The path of the selected solver must exist in Conduvia's settings.\n"
     "Return a Solution object or None if invalid filename or solvername.",
     true, exports::solve},
    {names::disposeSolution, {},
     "Close the solution file and free the memory.",
     false, exports::disposeSolution},
    {names::solvePipingModel, {"velm", "velmFilename", "solvername", "directory"},
     "Solve a piping velm with use of a solver.\n"
     "solvername can be 'Aster' or 'PipeStress'.\n"
     "The path of the selected solver must exist in Conduvia's settings.\n"
     "Return a Solution object.",
     true, exports::solvePipingModel},
    {names::solveStructureModel, {"velm", "velmFilename", "directory"},
     "Solve a structure velm with use of a Aster solver.\n"
     "The path of Aster solver must exist in Conduvia's settings.\n"
     "Return a Solution object.",
     true, exports::solveStructureModel},
    {names::PipeStressSolve, {"velm", "velmFilename", "directory"},
     "Private method.\n"
     "Solve a velm with PipeStress solver in directory.\n"
     "Global _PipeStress_ path exists.\n"
     "Fill the global variable _Solution_ ",
     false, exports::PipeStressSolve},
    {names::AsterSolve, {"velm", "velmFilename", "directory"},
     "Private method.\n"
     "Solve a velm with Aster solver in directory.\n"
     "Global _Aster_ path exists.\n"
     "Fill the global variable _Solution_ ",
     false, exports::AsterSolve},
    {names::find_first_file, {"directory", "ext"},
     "Return the first file with extension = ext in directory or empty string if not exists.",
     false, exports::find_first_file},
    {names::copyDirectoryToTemp, {"directory"},
     "Return a unic temporary directory with all the content of directory.\n"
     "Return an empty string if a problem occurs.",
     false, exports::copyDirectoryToTemp},
    {names::inspectClass, {"instance", "indent"},
     "Return a json structure with all properties and public method of an instance or a class.\n"
     "indent = True for indented json",
     true, exports::inspectClass},
    {names::findNameSpaceAndAssembly, {"className"},
     "Return the c# namespace and assembly of a className.\n"
     "Return None if doesn't exists in Conduvia installation.",
     true, exports::findNameSpaceAndAssembly},
    {names::writeFreFile, {"velm", "velmFilename"},
     "Write the fre file corresponding to the velm in the directory with respect of the settings.",
     true, exports::writeFreFile},
    {names::createCommand, {"commandName", "velm"},
     "Create a custom command based on its name.",
     true, exports::createCommand},
    {names::executeCommand, {"command"},
     "Execute the custom command on current velm. You need to save the velm manually!",
     true, exports::executeCommand},
    {names::addProjectFolder, {"directory", "folderName"},
     "Add a project folder in directory. Return the folder path or an empty string if already exist or problem.",
     true, exports::addProjectFolder},
    {names::removeProjectFolder, {"folderDirectory"},
     "Try to remove a folder by its path.",
     true, exports::removeProjectFolder},
    {names::addProject, {"directory", "projectName", "studyName", "screenWidth", "screenheight", "module"},
     "For internal use.",
     false, exports::addProject},
    {names::addPipingProject, {"directory", "projectName", "studyName", "screenWidth", "screenheight"},
     "Add a project (projectName) with a piping study (studyName). Return the project directory if succed, empty string otherwise.",
     true, exports::addPipingProject},
    {names::addStructureProject, {"directory", "projectName", "studyName", "screenWidth", "screenheight"},
     "Add a project (projectName) with a structure study (studyName). Return the project directory if succed, empty string otherwise.",
     true, exports::addStructureProject},
    {names::removeProject, {"projectDirectory"},
     "Try to remove a project by its path.",
     true, exports::removeProject},
    {names::addStudy, {"projectDirectory", "studyName", "screenWidth", "screenheight", "module"},
     "For internal use.",
     false, exports::addStudy},
    {names::addPipingStudy, {"projectDirectory", "studyName", "screenWidth", "screenheight"},
     "Add a piping study (studyName) in project (projectDirectory). Return a StudyModel if no problem or None otherwise.",
     true, exports::addPipingStudy},
    {names::addStructureStudy, {"projectDirectory", "studyName", "screenWidth", "screenheight"},
     "Add a structure study (studyName) in project (projectDirectory). Return a StudyModel if no problem or None otherwise.",
     true, exports::addStructureStudy},
    {names::removeStudy, {"projectDirectory", "studyName"},
     "Try to delete the study (studyName) in project (projectDirectory). There must be at least one study in the project.",
     true, exports::removeStudy},
    {names::duplicateStudy, {"projectDirectory", "studyName", "copyStudyName"},
     "Duplicate a study (studyName) in project (projectDirectory). The duplicated study will have copyStudyName as name if possible.",
     true, exports::duplicateStudy},
};
// clang-format on

inline constexpr std::size_t kExportCount = sizeof(kExports) / sizeof(kExports[0]);

}  // namespace norvex
