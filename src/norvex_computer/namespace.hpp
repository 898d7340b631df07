// The module namespace: the one place where functions read and rebind the
// process-wide variables, find the host modules, and call each other.
//
// Everything is looked up in the module's dictionary at the moment of use, so
// a script that rebinds `_validSetup_` or replaces `loadVelm` is seen by the
// next call.  The host's `print` and `open` are the two exceptions: they are
// taken once while the module loads.
#pragma once

#include "refs.hpp"

namespace norvex {

// Names of the module namespace.
namespace names {
// process-wide variables, in binding order
inline Name validSetup{"_validSetup_"};
inline Name settingsPath{"_settingsPath_"};
inline Name dataSourcesPath{"_dataSourcesPath_"};
inline Name CultureInfo{"_CultureInfo_"};
inline Name exePath{"_exePath_"};
inline Name dllPath{"_dllPath_"};
inline Name Aster{"_Aster_"};
inline Name PipeStress{"_PipeStress_"};
inline Name dlls{"_dlls_"};
inline Name Solution{"_Solution_"};
inline Name dataPath{"_dataPath_"};
inline Name projectPath{"_projectPath_"};
inline Name Application{"_Application_"};
inline Name commandController{"_commandController_"};
inline Name tempDirectory{"_tempDirectory_"};

// host modules bound at load
inline Name os{"os"};
inline Name clr{"clr"};
inline Name ctypes{"ctypes"};
inline Name pythoncom{"pythoncom"};
inline Name json{"json"};
inline Name threading{"threading"};
inline Name shutil{"shutil"};
inline Name tempfile{"tempfile"};
inline Name uuid{"uuid"};
}  // namespace names

// The set-up error's text.
inline constexpr const char* kSetupErrorMessage =
    "Invalid setup! Please call 'from norvex_computer import setup_norvex_computer' "
    "and set up with Conduvia installation directory.";

class Namespace {
public:
    // `module` is the module object; it outlives every call made through it.
    explicit Namespace(py::handle module);

    py::handle module() const { return module_; }
    py::handle dict() const { return dict_; }

    // The value bound to `name` now: the module namespace first, then the
    // module's builtins, else NameError, as a global name lookup in the host
    // does.
    Object get(const Name& name) const;
    void set(const Name& name, py::handle value) const;

    // Calls the function bound to `name` at this moment.
    template <class... Args>
    Object call(const Name& name, Args... args) const {
        return Call(get(name), args...);
    }

    // os.path.<function>(args...), with `os` read from the namespace now.
    // Only for arguments already evaluated: where an argument is itself a
    // call, take the function first with os_path_function (the host looks
    // the callee up before it evaluates the arguments).
    template <class... Args>
    Object os_path(const Name& function, Args... args) const {
        Object path = GetAttr(get(names::os), path_);
        return CallMethod(path, function, args...);
    }
    // os.path.<function>, looked up now.
    Object os_path_function(const Name& function) const {
        return GetAttr(GetAttr(get(names::os), path_), function);
    }

    // The guard of the guarded functions: true when `_validSetup_` passes the
    // host's truth test.
    bool setup_is_valid() const { return Truth(get(names::validSetup)); }
    // Raises the set-up error unless the set-up is valid.
    void require_setup() const;

    // The host's print and open, as they were when the module loaded.
    template <class... Args>
    void print(Args... args) const {
        Call(captured_print(), args...);
    }
    static py::handle captured_print();
    static py::handle captured_open();

private:
    inline static Name path_{"path"};
    py::handle module_;
    py::handle dict_;
};

// shutil.rmtree(directory, ignore_errors=True) for a directory that a call
// made and could not finish; an ordinary error of the removal itself is
// dropped, so the failure that led here is the one reported.
void RemoveMadeTree(const Namespace& ns, py::handle directory);

// Runs `steps`; when they fail, removes `directory` (made by the caller just
// before) and lets the failure go on.
template <class Steps>
void RemovedOnFailure(const Namespace& ns, py::handle directory, Steps steps) {
    UndoneOnFailure(steps, [&] { RemoveMadeTree(ns, directory); });
}

// Sets the set-up error as the current exception (no C++ exception).
void SetSetupError();
// Sets it and throws.
[[noreturn]] void RaiseSetupError();

// Called once per module execution, before any function runs.
void CaptureBuiltins();

}  // namespace norvex
