// The exported functions: the table entry type and the implementation of each
// function, defined in the source of its subsystem.  The table itself, which
// drives the method definitions, the argument binding and the docstrings,
// lives in norvex_core.cpp.
#pragma once

#include "namespace.hpp"

#include <cstddef>

namespace norvex {

inline constexpr std::size_t kMaxParameters = 6;

// The bound arguments of one call, in parameter order (borrowed references,
// valid for the duration of the call).
class Args {
public:
    explicit Args(PyObject* const* values) : values_(values) {}
    py::handle operator[](std::size_t i) const { return values_[i]; }

private:
    PyObject* const* values_;
};

// Runs after the arguments were bound and, for a guarded function, after the
// set-up check.  Returns the result (py::none() for None) or throws.
using Impl = Object (*)(const Namespace& ns, const Args& args);

struct Export {
    Name name;
    Name parameters[kMaxParameters];  // unused slots stay empty
    const char* doc;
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

// Names of the exported functions, for calls by name through the namespace.
namespace names {
inline Name setup_norvex_computer{"setup_norvex_computer"};
inline Name load_dll{"load_dll"};
inline Name load_dll_c{"load_dll_c"};
inline Name FindSolverPaths{"FindSolverPaths"};
inline Name FindDataProjectPaths{"FindDataProjectPaths"};
inline Name loadVelm{"loadVelm"};
inline Name saveVelm{"saveVelm"};
inline Name getVelm{"getVelm"};
inline Name createVelm{"createVelm"};
inline Name createPipingVelm{"createPipingVelm"};
inline Name createStructureVelm{"createStructureVelm"};
inline Name solve{"solve"};
inline Name disposeSolution{"disposeSolution"};
inline Name solvePipingModel{"solvePipingModel"};
inline Name solveStructureModel{"solveStructureModel"};
inline Name PipeStressSolve{"_PipeStressSolve"};
inline Name AsterSolve{"_AsterSolve"};
inline Name find_first_file{"find_first_file"};
inline Name copyDirectoryToTemp{"copyDirectoryToTemp"};
inline Name inspectClass{"inspectClass"};
inline Name findNameSpaceAndAssembly{"findNameSpaceAndAssembly"};
inline Name writeFreFile{"writeFreFile"};
inline Name createCommand{"createCommand"};
inline Name executeCommand{"executeCommand"};
inline Name addProjectFolder{"addProjectFolder"};
inline Name removeProjectFolder{"removeProjectFolder"};
inline Name addProject{"addProject"};
inline Name addPipingProject{"addPipingProject"};
inline Name addStructureProject{"addStructureProject"};
inline Name removeProject{"removeProject"};
inline Name addStudy{"addStudy"};
inline Name addPipingStudy{"addPipingStudy"};
inline Name addStructureStudy{"addStructureStudy"};
inline Name removeStudy{"removeStudy"};
inline Name duplicateStudy{"duplicateStudy"};
}  // namespace names

}  // namespace norvex
