// Set-up, settings documents and library loading.
#include "bindings/object_model.hpp"
#include "export_names.hpp"
#include "exports.hpp"
#include "sigint.hpp"

#include <cstring>
#include <utility>

namespace norvex::exports {
namespace {

// Two exact str with the same characters.
bool SameText(PyObject* a, PyObject* b) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return length == PyUnicode_GET_LENGTH(b) && kind == static_cast<int>(PyUnicode_KIND(b)) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * kind) == 0;
}

// `dllname in _dlls_`.  For a plain list of exact str and an exact str name
// the host's comparison is a comparison of characters, made here directly
// (no host code runs, so nothing needs holding); every other element and
// container goes through the host's protocol, with what it uses held.
bool AlreadyLoaded(py::handle dlls, py::handle dllname) {
    PyObject* name = dllname.ptr();
    if (!PyList_CheckExact(dlls.ptr()) || !PyUnicode_CheckExact(name)) {
        Object held = py::reinterpret_borrow<Object>(dlls);
        return Require(PySequence_Contains(held.ptr(), name)) != 0;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dlls.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(dlls.ptr(), i);
        if (item == name || (PyUnicode_CheckExact(item) && SameText(item, name))) {
            return true;
        }
        if (!PyUnicode_CheckExact(item)) {
            // The comparison runs host code, which may change the list or
            // rebind `_dlls_`: both are held meanwhile.
            Object list = py::reinterpret_borrow<Object>(dlls);
            Object held = py::reinterpret_borrow<Object>(item);
            if (Require(PyObject_RichCompareBool(held.ptr(), name, Py_EQ)) != 0) {
                return true;
            }
        }
    }
    return false;
}

// `_dlls_.append(dllname)`
void Remember(py::handle dlls, py::handle dllname) {
    if (PyList_CheckExact(dlls.ptr())) {
        Require(PyList_Append(dlls.ptr(), dllname.ptr()));
    } else {
        CallMethod(dlls, member::append, dllname);
    }
}

using Loader = void (*)(const Namespace&, py::handle path);

// The common steps of load_dll and load_dll_c; the guard ran in the trampoline.
Object LoadLibrary(const Namespace& ns, py::handle dllname, Loader load) {
    if (AlreadyLoaded(ns.peek(names::dlls), dllname)) {
        return None();
    }
    Object dllpath = ns.join(ns.get(names::dllPath), dllname);
    if (!ns.exists(dllpath)) {
        dllpath = ns.join(ns.get(names::exePath), dllname);
        if (!ns.exists(dllpath)) {
            Raise(PyExc_FileNotFoundError, Message("DLL '", dllname, "' not found."));
        }
    }
    load(ns, dllpath);
    Remember(ns.get(names::dlls), dllname);
    ns.print(Message("", dllname, " loaded"));
    return None();
}

// --- settings documents ---------------------------------------------------

// `entry["Name"] == expected` under the host's truth test.  Two exact str
// are compared directly; anything else goes through the host's `==`.
bool NameIs(py::handle entry, const Name& expected) {
    Object name = Item(entry, key::Name_);
    if (PyUnicode_CheckExact(name.ptr())) {
        return name.ptr() == expected.ptr() || SameText(name.ptr(), expected.ptr());
    }
    return Equals(name, expected.get());
}

// One search of the product settings document: the value of the last
// `setting` entry of a "PATH" sub-family of a `family` family, else None.
Object FindSolverPath(py::handle settings, const Name& family, const Name& setting) {
    Object found = None();
    ForEach(Item(settings, key::Families), [&](const Object& famille) {
        if (!NameIs(famille, family)) {
            return;
        }
        ForEach(Item(famille, key::SubFamilies), [&](const Object& sous_famille) {
            if (!NameIs(sous_famille, key::PATH)) {
                return;
            }
            ForEach(Item(sous_famille, key::Settings), [&](const Object& entry) {
                if (NameIs(entry, setting)) {
                    found = Item(entry, key::Value);
                }
            });
        });
    });
    return found;
}

// `value == ""` under the host's truth test.
bool IsEmptyString(py::handle value) {
    if (value.is_none()) {
        return false;
    }
    if (PyUnicode_CheckExact(value.ptr())) {
        return PyUnicode_GET_LENGTH(value.ptr()) == 0;
    }
    return Equals(value, text::empty.get());
}

// --- set-up ------------------------------------------------------------------

// "The directory '<path>' does not exist."
[[noreturn]] void RaiseMissing(py::handle path) {
    Raise(PyExc_FileNotFoundError, Message("The directory '", path, "' does not exist."));
}

// with open(path, "r", encoding="utf-8") as f:
//     document = json.load(f)
// The document, or an empty object when __exit__ suppressed an exception of
// the block (the with statement then ends normally, the name unbound).
Object ReadDocument(const Namespace& ns, py::handle path) {
    Object kwnames = Require(PyTuple_Pack(1, member::encoding.ptr()));
    PyObject* argv[] = {nullptr, path.ptr(), text::mode_r.ptr(), text::utf_8.ptr()};
    Object manager = Require(PyObject_Vectorcall(Namespace::captured_open().ptr(), argv + 1,
                                                 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
    Object document;
    With(manager, [&](py::handle file) { document = CallMethod(ns.get(names::json), member::load, file); });
    return document;
}

}  // namespace

// The set-up loads assemblies into the runtime: Ctrl-C waits for the set-up,
// then ends it with KeyboardInterrupt.
static Object SetUp(const Namespace& ns, py::handle conduvia_installation_directory);

Object setup_norvex_computer(const Namespace& ns, const Args& args) {
    auto [conduvia_installation_directory, norvexModule] = args.bind<2>();
    (void)norvexModule;  // every member gets the same treatment
    return WithSigintHeld([&] { return SetUp(ns, conduvia_installation_directory); });
}

static Object SetUp(const Namespace& ns, py::handle conduvia_installation_directory) {

    bindings::AddReference(ns, Str(bindings::assembly::kMscorlib));
    Object CultureInfo = bindings::Import(ns, bindings::type::CultureInfo);
    Object Thread = bindings::Import(ns, bindings::type::Thread);
    ns.set(names::CultureInfo, bindings::NewCultureInfo(CultureInfo, "en-US"));
    bindings::SetThreadCultures(ns, Thread);

    if (!ns.exists(conduvia_installation_directory)) {
        RaiseMissing(conduvia_installation_directory);
    }
    if (!ns.exists(ns.get(names::settingsPath))) {
        RaiseMissing(ns.get(names::settingsPath));
    }
    if (!ns.exists(ns.get(names::dataSourcesPath))) {
        RaiseMissing(ns.get(names::dataSourcesPath));
    }

    ns.set(names::exePath, conduvia_installation_directory);
    ns.set(names::dllPath, ns.join(conduvia_installation_directory, text::Extensions.get()));

    Object settings = ReadDocument(ns, ns.get(names::settingsPath));
    Object find_solvers = ns.get(names::FindSolverPaths);
    RequireBound(settings, "settings");
    auto solvers = Unpack2(Call(find_solvers, settings));
    ns.set(names::Aster, solvers.first);
    ns.set(names::PipeStress, solvers.second);

    Object dataSources = ReadDocument(ns, ns.get(names::dataSourcesPath));
    Object find_directories = ns.get(names::FindDataProjectPaths);
    RequireBound(dataSources, "dataSources");
    auto directories = Unpack2(Call(find_directories, dataSources));
    ns.set(names::dataPath, directories.first);
    ns.set(names::projectPath, directories.second);

    ns.set(names::validSetup, py::handle(Py_False));
    if (ns.exists(ns.get(names::dllPath))) {
        ns.set(names::validSetup, py::handle(Py_True));
        bindings::LoadAssembly(ns, bindings::assembly::kSdk);
        Object NorvexApplication = bindings::Import(ns, bindings::type::NorvexApplication);
        ns.set(names::Application, bindings::NewApplication(NorvexApplication));
        bindings::LoadAssembly(ns, bindings::assembly::kConduviaCore);
        Object CommandController = bindings::Import(ns, bindings::type::CommandController);
        ns.set(names::commandController, bindings::NewCommandController(CommandController));
        bindings::SetApplication(ns.get(names::commandController), ns.get(names::Application));
    }
    return ns.get(names::validSetup);
}

Object load_dll(const Namespace& ns, const Args& args) {
    auto [dllname] = args.bind<1>();
    return LoadLibrary(ns, dllname, bindings::AddReference);
}

Object load_dll_c(const Namespace& ns, const Args& args) {
    auto [dllname] = args.bind<1>();
    return LoadLibrary(ns, dllname, bindings::LoadNativeLibrary);
}

Object FindSolverPaths(const Namespace&, const Args& args) {
    auto [settings] = args.bind<1>();
    Object Aster = FindSolverPath(settings, key::ASTER, key::WINDOWS_SOLVER_PATH);
    Object PipeStress = FindSolverPath(settings, key::PIPESTRESS, key::SOLVER_PATH);
    if (IsEmptyString(Aster)) {
        Aster = None();
    }
    if (IsEmptyString(PipeStress)) {
        PipeStress = None();
    }
    return Require(PyTuple_Pack(2, Aster.ptr(), PipeStress.ptr()));
}

Object FindDataProjectPaths(const Namespace&, const Args& args) {
    auto [dataSources] = args.bind<1>();
    Object dataPath = Item(dataSources, key::CurrentDatasDirectory);
    Object projectPath = Item(dataSources, key::CurrentProjectsDirectory);
    return Require(PyTuple_Pack(2, dataPath.ptr(), projectPath.ptr()));
}

}  // namespace norvex::exports
