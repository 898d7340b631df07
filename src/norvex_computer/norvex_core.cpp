// norvex_computer.norvex_core: the module definition.
//
// Two-phase initialisation: the create phase checks the interpreter and hands
// back the module already executed in this process, if any; the execute phase
// runs the module body once (host imports, NorvexModule, the process-wide
// variables, the exported functions).  The table below is the single list of
// exported functions: it drives the method definitions, the argument binding,
// the set-up guard and the docstrings.
#include "binder.hpp"
#include "exports.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace norvex {
namespace {

// clang-format off
Export kExports[] = {
    {"setup_norvex_computer", {"conduvia_installation_directory", "norvexModule"},
     "setup_norvex_computer(conduvia_installation_directory, norvexModule)\n"
     "\n"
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
    {"load_dll", {"dllname"},
     "load_dll(dllname)\n\nLoad a .NET DLL from assembly name.",
     true, exports::load_dll},
    {"load_dll_c", {"dllname"},
     "load_dll_c(dllname)\n\nLoad a native DLL from its name.\nFor internal use only.",
     true, exports::load_dll_c},
    {"FindSolverPaths", {"settings"},
     "FindSolverPaths(settings)\n\nReturn the path of Aster solver and PipeStress solver in the current settings json object.\nNone if not defined.",
     false, exports::FindSolverPaths},
    {"FindDataProjectPaths", {"dataSources"},
     "FindDataProjectPaths(dataSources)\n\nReturn the path of the datas and of the projets in the current settings json object.",
     false, exports::FindDataProjectPaths},
    {"loadVelm", {"velmFilename"},
     "loadVelm(velmFilename)\n\nLoad a velm based on its filename.\nReturn the velm class if exists. None otherwise.",
     true, exports::loadVelm},
    {"saveVelm", {"velm", "velmFilename"},
     "saveVelm(velm, velmFilename)\n\nSave the velm with its filename. It will also save a fre file with the same name.",
     true, exports::saveVelm},
    {"getVelm", {"directory"},
     "getVelm(directory)\n\nReturn the first velm filename in the directory or empty string if doesn't exist.",
     true, exports::getVelm},
    {"createVelm", {"module"},
     "createVelm(module)\n\nFor internal use.",
     false, exports::createVelm},
    {"createPipingVelm", {},
     "createPipingVelm()\n\nReturn an empty piping model with layer 0.",
     true, exports::createPipingVelm},
    {"createStructureVelm", {},
     "createStructureVelm()",
     true, exports::createStructureVelm},
    {"solve", {"filename", "solvername", "sandbox"},
     "solve(filename, solvername, sandbox)\n\nSolve a piping/structure velm with use of a solver in a sandbox or not.\n"
     "solvername can be 'Aster' or 'PipeStress'.\nThe path of the selected solver must exist in Conduvia's settings.\n"
     "Return a Solution object or None if invalid filename or solvername.",
     true, exports::solve},
    {"disposeSolution", {},
     "disposeSolution()\n\nClose the solution file and free the memory.",
     false, exports::disposeSolution},
    {"solvePipingModel", {"velm", "velmFilename", "solvername", "directory"},
     "solvePipingModel(velm, velmFilename, solvername, directory)\n\nSolve a piping velm with use of a solver.\n"
     "solvername can be 'Aster' or 'PipeStress'.\nThe path of the selected solver must exist in Conduvia's settings.\n"
     "Return a Solution object.",
     true, exports::solvePipingModel},
    {"solveStructureModel", {"velm", "velmFilename", "directory"},
     "solveStructureModel(velm, velmFilename, directory)\n\nSolve a structure velm with use of a Aster solver.\n"
     "The path of Aster solver must exist in Conduvia's settings.\nReturn a Solution object.",
     true, exports::solveStructureModel},
    {"_PipeStressSolve", {"velm", "velmFilename", "directory"},
     "_PipeStressSolve(velm, velmFilename, directory)\n\nPrivate method.\nSolve a velm with PipeStress solver in directory.\n"
     "Global _PipeStress_ path exists.\nFill the global variable _Solution_ ",
     false, exports::PipeStressSolve},
    {"_AsterSolve", {"velm", "velmFilename", "directory"},
     "_AsterSolve(velm, velmFilename, directory)\n\nPrivate method.\nSolve a velm with Aster solver in directory.\n"
     "Global _Aster_ path exists.\nFill the global variable _Solution_ ",
     false, exports::AsterSolve},
    {"find_first_file", {"directory", "ext"},
     "find_first_file(directory, ext)\n\nReturn the first file with extension = ext in directory or empty string if not exists.",
     false, exports::find_first_file},
    {"copyDirectoryToTemp", {"directory"},
     "copyDirectoryToTemp(directory)\n\nReturn a unic temporary directory with all the content of directory.\n"
     "Return an empty string if a problem occurs.",
     false, exports::copyDirectoryToTemp},
    {"inspectClass", {"instance", "indent"},
     "inspectClass(instance, indent)\n\nReturn a json structure with all properties and public method of an instance or a class.\n"
     "indent = True for indented json",
     true, exports::inspectClass},
    {"findNameSpaceAndAssembly", {"className"},
     "findNameSpaceAndAssembly(className)\n\nReturn the c# namespace and assembly of a className.\n"
     "Return None if doesn't exists in Conduvia installation.",
     true, exports::findNameSpaceAndAssembly},
    {"writeFreFile", {"velm", "velmFilename"},
     "writeFreFile(velm, velmFilename)\n\nWrite the fre file corresponding to the velm in the directory with respect of the settings.",
     true, exports::writeFreFile},
    {"createCommand", {"commandName", "velm"},
     "createCommand(commandName, velm)\n\nCreate a custom command based on its name.",
     true, exports::createCommand},
    {"executeCommand", {"command"},
     "executeCommand(command)\n\nExecute the custom command on current velm. You need to save the velm manually!",
     true, exports::executeCommand},
    {"addProjectFolder", {"directory", "folderName"},
     "addProjectFolder(directory, folderName)\n\nAdd a project folder in directory. Return the folder path or an empty string if already exist or problem.",
     true, exports::addProjectFolder},
    {"removeProjectFolder", {"folderDirectory"},
     "removeProjectFolder(folderDirectory)\n\nTry to remove a folder by its path.",
     true, exports::removeProjectFolder},
    {"addProject", {"directory", "projectName", "studyName", "screenWidth", "screenheight", "module"},
     "addProject(directory, projectName, studyName, screenWidth, screenheight, module)\n\nFor internal use.",
     false, exports::addProject},
    {"addPipingProject", {"directory", "projectName", "studyName", "screenWidth", "screenheight"},
     "addPipingProject(directory, projectName, studyName, screenWidth, screenheight)\n\n"
     "Add a project (projectName) with a piping study (studyName). Return the project directory if succed, empty string otherwise.",
     true, exports::addPipingProject},
    {"addStructureProject", {"directory", "projectName", "studyName", "screenWidth", "screenheight"},
     "addStructureProject(directory, projectName, studyName, screenWidth, screenheight)\n\n"
     "Add a project (projectName) with a structure study (studyName). Return the project directory if succed, empty string otherwise.",
     true, exports::addStructureProject},
    {"removeProject", {"projectDirectory"},
     "removeProject(projectDirectory)\n\nTry to remove a project by its path.",
     true, exports::removeProject},
    {"addStudy", {"projectDirectory", "studyName", "screenWidth", "screenheight", "module"},
     "addStudy(projectDirectory, studyName, screenWidth, screenheight, module)\n\nFor internal use.",
     false, exports::addStudy},
    {"addPipingStudy", {"projectDirectory", "studyName", "screenWidth", "screenheight"},
     "addPipingStudy(projectDirectory, studyName, screenWidth, screenheight)\n\n"
     "Add a piping study (studyName) in project (projectDirectory). Return a StudyModel if no problem or None otherwise.",
     true, exports::addPipingStudy},
    {"addStructureStudy", {"projectDirectory", "studyName", "screenWidth", "screenheight"},
     "addStructureStudy(projectDirectory, studyName, screenWidth, screenheight)\n\n"
     "Add a structure study (studyName) in project (projectDirectory). Return a StudyModel if no problem or None otherwise.",
     true, exports::addStructureStudy},
    {"removeStudy", {"projectDirectory", "studyName"},
     "removeStudy(projectDirectory, studyName)\n\n"
     "Try to delete the study (studyName) in project (projectDirectory). There must be at least one study in the project.",
     true, exports::removeStudy},
    {"duplicateStudy", {"projectDirectory", "studyName", "copyStudyName"},
     "duplicateStudy(projectDirectory, studyName, copyStudyName)\n\n"
     "Duplicate a study (studyName) in project (projectDirectory). The duplicated study will have copyStudyName as name if possible.",
     true, exports::duplicateStudy},
};
// clang-format on

constexpr std::size_t kExportCount = sizeof(kExports) / sizeof(kExports[0]);
static_assert(kExportCount == 35, "the module exports thirty-five functions");

// Maps a C++ exception escaping a function body to a Python exception.
void SetPythonError() {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "norvex_core: unknown C++ exception");
    }
}

PyObject* Invoke(const Export& function, PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* values[kMaxParameters] = {};
    if (!BindArguments(function, args, kwargs, values)) {
        return nullptr;
    }
    try {
        Namespace ns(module);
        if (function.guarded && !ns.setup_is_valid()) {
            SetSetupError();
            return nullptr;
        }
        Object result = function.impl(ns, Args(values));
        if (!result) {
            return py::none().release().ptr();
        }
        return result.release().ptr();
    } catch (ForcedUnwind&) {
        throw;
    } catch (...) {
        SetPythonError();
        return nullptr;
    }
}

template <std::size_t I>
PyObject* Trampoline(PyObject* module, PyObject* args, PyObject* kwargs) {
    return Invoke(kExports[I], module, args, kwargs);
}

template <std::size_t... I>
std::array<PyMethodDef, kExportCount> MakeMethods(std::index_sequence<I...>) {
    // The cast through void(*)() is the documented way to store a
    // keywords-taking function in a PyMethodDef.
    return {{PyMethodDef{kExports[I].name.c_str(),
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Trampoline<I>)),
                         METH_VARARGS | METH_KEYWORDS, kExports[I].doc}...}};
}

// Method definitions must outlive every function object made from them.
std::array<PyMethodDef, kExportCount>& Methods() {
    static std::array<PyMethodDef, kExportCount> methods =
        MakeMethods(std::make_index_sequence<kExportCount>{});
    return methods;
}

// --- process-wide state of the definition itself -------------------------

std::optional<int64_t> g_interpreter;
ProcessRef g_executed;  // the module whose body ran (or is running)

constexpr const char* kInterpreterChanged =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
constexpr const char* kReinitialised =
    "Module 'norvex_core' has already been imported. Re-initialisation is not supported.";

// Copies spec.<attribute> into the module namespace as <entry>, if present.
void CopySpecAttribute(py::handle spec, py::handle module, const Name& attribute, const char* entry,
                       bool skip_none) {
    PyObject* value = PyObject_GetAttr(spec.ptr(), attribute.ptr());
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return;
        }
        throw py::error_already_set();
    }
    Object owned = py::reinterpret_steal<Object>(value);
    if (skip_none && owned.is_none()) {
        return;
    }
    Require(PyObject_SetAttrString(module.ptr(), entry, owned.ptr()));
}

PyObject* CreateModule(PyObject* spec, PyModuleDef*) {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) {
        return nullptr;
    }
    if (g_interpreter && *g_interpreter != id) {
        PyErr_SetString(PyExc_ImportError, kInterpreterChanged);
        return nullptr;
    }
    g_interpreter = id;
    if (g_executed) {
        return py::reinterpret_borrow<Object>(g_executed.get()).release().ptr();
    }
    try {
        static Name name{"name"}, loader{"loader"}, origin{"origin"}, parent{"parent"},
            locations{"submodule_search_locations"};
        Object module = Require(PyModule_NewObject(GetAttr(spec, name).ptr()));
        CopySpecAttribute(spec, module, loader, "__loader__", false);
        CopySpecAttribute(spec, module, origin, "__file__", false);
        CopySpecAttribute(spec, module, parent, "__package__", false);
        CopySpecAttribute(spec, module, locations, "__path__", true);
        return module.release().ptr();
    } catch (ForcedUnwind&) {
        throw;
    } catch (...) {
        SetPythonError();
        return nullptr;
    }
}

// `import <name>` at module level, bound under its own name.
void ImportHostModule(const Namespace& ns, const Name& name) {
    Object module = Require(PyImport_ImportModuleLevelObject(name.ptr(), ns.dict().ptr(), nullptr,
                                                                 nullptr, 0));
    ns.set(name, module);
}

void InternTableNames() {
    for (const Export& function : kExports) {
        function.name.get();
        for (std::size_t i = 0; i < function.parameter_count(); ++i) {
            function.parameters[i].get();
        }
    }
}

Object MakeNorvexModule(const Namespace& ns, py::handle module_name) {
    Object members = Require(Py_BuildValue("((si)(si)(si))", "All", -1, "Conduvia", 0, "Framvia", 1));
    Object kwargs = py::dict();
    Require(PyDict_SetItemString(kwargs.ptr(), "module", module_name.ptr()));
    Object qualname = Str("NorvexModule");
    Require(PyDict_SetItemString(kwargs.ptr(), "qualname", qualname.ptr()));
    Object positional = Require(PyTuple_Pack(2, qualname.ptr(), members.ptr()));
    static Name Enum{"Enum"};
    return Require(PyObject_Call(ns.get(Enum).ptr(), positional.ptr(), kwargs.ptr()));
}

void ExecuteBody(py::handle module) {
    Namespace ns(module);
    InternTableNames();
    CaptureBuiltins();

    // from enum import Enum
    static Name enum_module{"enum"};
    static Name Enum{"Enum"};
    Object fromlist = Require(PyTuple_Pack(1, Enum.ptr()));
    Object enum_ = Require(PyImport_ImportModuleLevelObject(enum_module.ptr(), ns.dict().ptr(), nullptr,
                                                               fromlist.ptr(), 0));
    ns.set(Enum, GetAttr(enum_, Enum));

    for (const Name* host : {&names::os, &names::clr, &names::ctypes, &names::pythoncom, &names::json,
                             &names::threading, &names::shutil, &names::tempfile, &names::uuid}) {
        ImportHostModule(ns, *host);
    }

    static Name dunder_name{"__name__"};
    Object module_name = ns.get(dunder_name);
    static Name NorvexModule{"NorvexModule"};
    ns.set(NorvexModule, MakeNorvexModule(ns, module_name));

    Object none = py::none();
    ns.set(names::validSetup, py::bool_(false));
    ns.set(names::settingsPath, Str("C:\\ProgramData\\Norvex\\Conduvia\\Settings\\Conduvia.settings"));
    ns.set(names::dataSourcesPath, Str("C:\\ProgramData\\Norvex\\Conduvia\\Settings\\DataSources.settings"));
    ns.set(names::CultureInfo, none);
    ns.set(names::exePath, none);
    ns.set(names::dllPath, none);
    ns.set(names::Aster, none);
    ns.set(names::PipeStress, none);
    ns.set(names::dlls, py::list());
    ns.set(names::Solution, none);
    ns.set(names::dataPath, none);
    ns.set(names::projectPath, none);
    ns.set(names::Application, none);
    ns.set(names::commandController, none);
    ns.set(names::tempDirectory, none);

    auto& methods = Methods();
    for (std::size_t i = 0; i < kExportCount; ++i) {
        Object function = Require(PyCFunction_NewEx(&methods[i], module.ptr(), module_name.ptr()));
        ns.set(kExports[i].name, function);
    }
}

int ExecModule(PyObject* module) {
    if (g_executed) {
        if (g_executed.ptr() == module) {
            return 0;  // a reload keeps every variable as it is
        }
        PyErr_SetString(PyExc_RuntimeError, kReinitialised);
        return -1;
    }
    try {
        g_executed.reset(py::reinterpret_borrow<Object>(module));
        ExecuteBody(module);
        return 0;
    } catch (ForcedUnwind&) {
        throw;
    } catch (...) {
        SetPythonError();
        // The failed module is dropped by the import system; the next import
        // starts again from the beginning.
        py::error_scope keep_error;
        g_executed.reset();
        return -1;
    }
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&CreateModule)},
    {Py_mod_exec, reinterpret_cast<void*>(&ExecModule)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "norvex_core",
    nullptr,  // no docstring
    0,        // no per-module native state: everything lives in the namespace
    nullptr,  // functions are bound by the execute phase, after the variables
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace norvex

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_norvex_core() {
    return PyModuleDef_Init(&norvex::kModuleDef);
}
