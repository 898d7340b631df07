// Name, the interned identifier, and the Python names and fixed texts that
// the bodies share, each declared here once.
//
// One convention: a Name constant, named by its Python spelling where that
// is a C++ identifier, grouped by whose name it is:
//   names::   the module namespace: variables, host modules (the
//             namespace's bindings, which a script may replace), the rest
//             of the module body
//   member::  attributes, methods and keywords of host objects
//   key::     members and entries of the settings
//   text::    fixed texts handed to the host as values
// Kept elsewhere: the exports' names (names::<body>,
// export_names.hpp, from exports.def), the object model's (bindings/), the
// interpreter's own modules that the machinery imports by their spelling
// (InterpreterModule, interpreter.hpp), and what only the module definition
// writes: `__loader__`, ..., NorvexModule's members (norvex_core.cpp).
#pragma once

#include "refs.hpp"

namespace norvex {

// An identifier used as a dictionary key, attribute or method name.  Interned
// on first use and kept for the process, so lookups hit the fast identity path.
class Name {
public:
    constexpr Name(const char* text = nullptr) : text_(text) {}  // NOLINT: table literals

    const char* c_str() const { return text_; }
    bool empty() const { return text_ == nullptr; }

    py::handle get() const {
        if (!interned_) {
            interned_.reset(Require(PyUnicode_InternFromString(text_)));
        }
        return interned_.get();
    }
    PyObject* ptr() const { return get().ptr(); }

private:
    const char* text_;
    mutable ProcessRef interned_;
};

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

// host modules: the namespace's bindings made at load, in binding order;
// a body reaches them by ns.get(names::os), ..., at the moment of use
inline Name os{"os"};
inline Name clr{"clr"};
inline Name ctypes{"ctypes"};
inline Name pythoncom{"pythoncom"};
inline Name json{"json"};
inline Name threading{"threading"};
inline Name shutil{"shutil"};
inline Name tempfile{"tempfile"};
inline Name uuid{"uuid"};

// the rest of the module body
inline Name enum_{"enum"};
inline Name Enum{"Enum"};
inline Name NorvexModule{"NorvexModule"};
inline Name dunder_name{"__name__"};

}  // namespace names

namespace member {
// builtins
inline Name print{"print"};
inline Name open{"open"};
inline Name dunder_import{"__import__"};
// os, os.path
inline Name path{"path"};
inline Name curdir{"curdir"};
inline Name listdir{"listdir"};
inline Name makedirs{"makedirs"};
inline Name chdir{"chdir"};
inline Name remove{"remove"};
inline Name replace{"replace"};
inline Name rmdir{"rmdir"};
inline Name exists{"exists"};
inline Name isdir{"isdir"};
inline Name isfile{"isfile"};
inline Name join{"join"};
inline Name abspath{"abspath"};
inline Name dirname{"dirname"};
inline Name basename{"basename"};
inline Name splitext{"splitext"};
// shutil
inline Name copy{"copy"};
inline Name copytree{"copytree"};
inline Name rmtree{"rmtree"};
inline Name dirs_exist_ok{"dirs_exist_ok"};
inline Name ignore_errors{"ignore_errors"};
// tempfile, uuid
inline Name gettempdir{"gettempdir"};
inline Name uuid4{"uuid4"};
inline Name hex{"hex"};
// threading
inline Name Thread{"Thread"};
inline Name target{"target"};
inline Name args{"args"};
inline Name daemon{"daemon"};
inline Name start{"start"};
// json, files and the with statement
inline Name load{"load"};
inline Name encoding{"encoding"};
inline Name dunder_enter{"__enter__"};
inline Name dunder_exit{"__exit__"};
// str, list
inline Name lower{"lower"};
inline Name endswith{"endswith"};
inline Name append{"append"};
// module specs
inline Name name{"name"};
inline Name loader{"loader"};
inline Name origin{"origin"};
inline Name parent{"parent"};
inline Name submodule_search_locations{"submodule_search_locations"};
// os, stat, fcntl and msvcrt: the locked files and the staging of a
// project's creation
inline Name flock{"flock"};
inline Name LOCK_EX{"LOCK_EX"};
inline Name LOCK_NB{"LOCK_NB"};
inline Name locking{"locking"};
inline Name LK_NBLCK{"LK_NBLCK"};
inline Name close{"close"};
inline Name read{"read"};
inline Name write{"write"};
inline Name fsync{"fsync"};
inline Name lseek{"lseek"};
inline Name fstat{"fstat"};
inline Name lstat{"lstat"};
inline Name samestat{"samestat"};
inline Name st_mode{"st_mode"};
inline Name S_ISREG{"S_ISREG"};
inline Name S_ISDIR{"S_ISDIR"};
inline Name fsencode{"fsencode"};
inline Name split{"split"};
inline Name pardir{"pardir"};
inline Name rename{"rename"};
inline Name mkdir{"mkdir"};
inline Name O_RDONLY{"O_RDONLY"};
inline Name O_RDWR{"O_RDWR"};
inline Name O_CREAT{"O_CREAT"};
inline Name O_EXCL{"O_EXCL"};
inline Name O_NOFOLLOW{"O_NOFOLLOW"};
inline Name O_NONBLOCK{"O_NONBLOCK"};
inline Name O_BINARY{"O_BINARY"};
inline Name O_CLOEXEC{"O_CLOEXEC"};
inline Name errno_{"errno"};
inline Name strerror{"strerror"};
inline Name winerror{"winerror"};
}  // namespace member

namespace key {
// the product settings document
inline Name Families{"Families"};
inline Name SubFamilies{"SubFamilies"};
inline Name Settings{"Settings"};
inline Name Name_{"Name"};
inline Name Value{"Value"};
inline Name ASTER{"ASTER"};
inline Name PIPESTRESS{"PIPESTRESS"};
inline Name PATH{"PATH"};
inline Name WINDOWS_SOLVER_PATH{"WINDOWS SOLVER PATH"};
inline Name SOLVER_PATH{"SOLVER PATH"};
// the writer options, as the application's settings controller reads them
inline Name CONDUVIA{"CONDUVIA"};
inline Name MAX_FIELD_LENGTH{"MAX FIELD LENGTH"};
inline Name ROTATION_UNITS{"ROTATION UNITS"};
inline Name GENERATE_RESTRAINTS_INLINE{"GENERATE RESTRAINTS INLINE"};
inline Name GENERATE_DLCS_INLINE{"GENERATE DLCS INLINE"};
inline Name GENERATE_INDI_INLINE{"GENERATE INDI INLINE"};
inline Name USE_IMPERIAL_NOTATION{"USE IMPERIAL NOTATION"};
// the data-sources document
inline Name CurrentDatasDirectory{"CurrentDatasDirectory"};
inline Name CurrentProjectsDirectory{"CurrentProjectsDirectory"};
}  // namespace key

namespace text {
inline Name empty{""};
inline Name velm{".velm"};
inline Name fre{".fre"};
inline Name thf{".thf"};
inline Name project{".project"};
inline Name conception{"conception.fre"};
inline Name Extensions{"Extensions"};
inline Name mode_r{"r"};
inline Name utf_8{"utf-8"};
inline Name Aster{"Aster"};
inline Name PipeStress{"PipeStress"};
inline Name Degrees{"Degrees"};
inline Name Milliradians{"Milliradians"};
inline Name creation_marker{".norvex-creating"};
}  // namespace text

}  // namespace norvex
