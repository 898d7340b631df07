// norvex_computer.norvex_core: the module definition.
//
// Two-phase initialisation: the create phase checks the interpreter and hands
// back the module already executed in this process, if any; the execute phase
// runs the module body once (host imports, NorvexModule, the process-wide
// variables, the exported functions).  The table of exports, made here from
// the list in exports.def, drives the method definitions, the argument
// binding, the set-up guard, the docstrings and the signatures.
#include "binder.hpp"
#include "export_names.hpp"
#include "exports.hpp"
#include "sigint.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace norvex {

// The bodies, each in its subsystem's source.
namespace exports {
#define NORVEX_EXPORT(body, name, guard, parameters, description) Object body(const Namespace&, const Args&);
#include "exports.def"
#undef NORVEX_EXPORT
}  // namespace exports

namespace {

// The rows, in the order the functions are bound in the module namespace.
namespace guarding {
constexpr bool guarded = true;
constexpr bool unguarded = false;
}  // namespace guarding
#define NORVEX_PARAMETERS(...) {__VA_ARGS__}
#define NORVEX_EXPORT(body, name, guard, parameters, description) \
    {names::body, NORVEX_PARAMETERS parameters, description, guarding::guard, exports::body},
Export kExports[] = {
#include "exports.def"
};
#undef NORVEX_EXPORT
#undef NORVEX_PARAMETERS

constexpr std::size_t kExportCount = sizeof(kExports) / sizeof(kExports[0]);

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
    } catch (ForcedUnwind&) {
        throw;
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
            return None().release().ptr();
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

// "name(first, second)": the signature line.
std::string SignatureLine(const Export& function) {
    std::string line = function.name.c_str();
    line += '(';
    for (std::size_t i = 0; i < function.parameter_count(); ++i) {
        line += i == 0 ? "" : ", ";
        line += function.parameters[i].c_str();
    }
    line += ')';
    return line;
}

// The method's documentation: the signature line and the end marker
// "\n--\n\n", which the host takes off as the function's
// __text_signature__ (what inspect.signature and help read), then the
// docstring itself, which opens with the same line, an empty line and the
// description if any.
std::string MethodDoc(const Export& function) {
    const std::string signature = SignatureLine(function);
    std::string doc = signature + "\n--\n\n" + signature;
    if (*function.description != '\0') {
        doc += "\n\n";
        doc += function.description;
    }
    return doc;
}

// Documentation and method definitions must outlive every function object
// made from them.
const std::array<std::string, kExportCount>& Docstrings() {
    static const std::array<std::string, kExportCount> docs = [] {
        std::array<std::string, kExportCount> made;
        for (std::size_t i = 0; i < kExportCount; ++i) {
            made[i] = MethodDoc(kExports[i]);
        }
        return made;
    }();
    return docs;
}

template <std::size_t... I>
std::array<PyMethodDef, kExportCount> MakeMethods(std::index_sequence<I...>) {
    // The functions take their arguments as a tuple and a dictionary: the
    // binder's messages need the keywords as the caller gave them.  The cast
    // through void(*)() is the documented way to store a keywords-taking
    // function in a PyMethodDef.
    return {{PyMethodDef{kExports[I].name.c_str(),
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Trampoline<I>)),
                         METH_VARARGS | METH_KEYWORDS, Docstrings()[I].c_str()}...}};
}

std::array<PyMethodDef, kExportCount>& Methods() {
    static std::array<PyMethodDef, kExportCount> methods = MakeMethods(std::make_index_sequence<kExportCount>{});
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
void CopySpecAttribute(py::handle spec, py::handle module, const Name& attribute, const char* entry, bool skip_none) {
    Object owned = FoundAttr(spec, attribute.ptr());
    if (!owned || (skip_none && owned.is_none())) {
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
        Object module = Require(PyModule_NewObject(GetAttr(spec, member::name).ptr()));
        CopySpecAttribute(spec, module, member::loader, "__loader__", false);
        CopySpecAttribute(spec, module, member::origin, "__file__", false);
        CopySpecAttribute(spec, module, member::parent, "__package__", false);
        CopySpecAttribute(spec, module, member::submodule_search_locations, "__path__", true);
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
    Object module = Require(PyImport_ImportModuleLevelObject(name.ptr(), ns.dict().ptr(), nullptr, nullptr, 0));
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
    return Require(PyObject_Call(ns.get(names::Enum).ptr(), positional.ptr(), kwargs.ptr()));
}

void ExecuteBody(py::handle module) {
    Namespace ns(module);
    InternTableNames();
    CaptureBuiltins();

    // from enum import Enum
    Object fromlist = Require(PyTuple_Pack(1, names::Enum.ptr()));
    Object enum_ =
        Require(PyImport_ImportModuleLevelObject(names::enum_.ptr(), ns.dict().ptr(), nullptr, fromlist.ptr(), 0));
    ns.set(names::Enum, GetAttr(enum_, names::Enum));

    for (const Name* host : {&names::os, &names::clr, &names::ctypes, &names::pythoncom, &names::json,
                             &names::threading, &names::shutil, &names::tempfile, &names::uuid}) {
        ImportHostModule(ns, *host);
    }

    Object module_name = ns.get(names::dunder_name);
    ns.set(names::NorvexModule, MakeNorvexModule(ns, module_name));

    Object none = None();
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
        // The host imports start the .NET runtime (`clr`): Ctrl-C waits for
        // it, then ends the import with KeyboardInterrupt.
        WithSigintHeld([&] { ExecuteBody(module); });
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
