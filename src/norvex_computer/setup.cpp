// Set-up, settings documents and library loading.
#include "exports.hpp"
#include "bindings/object_model.hpp"

namespace norvex::exports {
namespace {

Name join{"join"};
Name exists{"exists"};
Name append{"append"};

// os.path.exists(path) under the host's truth test.
bool PathExists(const Namespace& ns, py::handle path) { return Truth(ns.os_path(exists, path)); }

// `dllname in _dlls_`
bool AlreadyLoaded(py::handle dlls, py::handle dllname) {
    return Require(PySequence_Contains(dlls.ptr(), dllname.ptr())) != 0;
}

// `_dlls_.append(dllname)`
void Remember(py::handle dlls, py::handle dllname) {
    if (PyList_CheckExact(dlls.ptr())) {
        Require(PyList_Append(dlls.ptr(), dllname.ptr()));
    } else {
        CallMethod(dlls, append, dllname);
    }
}

using Loader = void (*)(const Namespace&, py::handle path);

// The common steps of load_dll and load_dll_c; the guard ran in the trampoline.
py::object LoadLibrary(const Namespace& ns, py::handle dllname, Loader load) {
    if (AlreadyLoaded(ns.get(names::dlls), dllname)) {
        return py::none();
    }
    py::object dllpath = ns.os_path(join, ns.get(names::dllPath), dllname);
    if (!PathExists(ns, dllpath)) {
        dllpath = ns.os_path(join, ns.get(names::exePath), dllname);
        if (!PathExists(ns, dllpath)) {
            Raise(PyExc_FileNotFoundError, Message("DLL '", dllname, "' not found."));
        }
    }
    load(ns, dllpath);
    Remember(ns.get(names::dlls), dllname);
    ns.print(Message("", dllname, " loaded"));
    return py::none();
}

}  // namespace

py::object setup_norvex_computer(const Namespace&, const Args& args) { NotImplementedYet(args); }

py::object load_dll(const Namespace& ns, const Args& args) {
    return LoadLibrary(ns, args[0], bindings::AddReference);
}

py::object load_dll_c(const Namespace& ns, const Args& args) {
    return LoadLibrary(ns, args[0], bindings::LoadNativeLibrary);
}

py::object FindSolverPaths(const Namespace&, const Args& args) { NotImplementedYet(args); }
py::object FindDataProjectPaths(const Namespace&, const Args& args) { NotImplementedYet(args); }

}  // namespace norvex::exports
