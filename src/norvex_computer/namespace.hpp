// The module namespace: the one place where functions read and rebind the
// process-wide variables, find the host modules, and call each other.
//
// Everything is looked up in the module's dictionary at the moment of use, so
// a script that rebinds `_validSetup_` or replaces `loadVelm` is seen by the
// next call.  The host's `print` and `open` are the two exceptions: they are
// taken once while the module loads.
//
// The verbs for the steps every subsystem repeats (exists, join, the stem of
// a path, ...) look the host function up first and then call it, as the
// host evaluates `os.path.f(x)`.  They take arguments already evaluated:
// where an argument is itself a call, take the function first with
// os_path_function, then evaluate the argument, then call.
#pragma once

#include "host.hpp"

#include <cstddef>
#include <cstdint>

namespace norvex {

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
    // The value bound to `name` in the module dictionary, borrowed, or null
    // when the name is unbound there.  A read is remembered with the
    // dictionary's version: while the dictionary is unchanged the same
    // object is bound, so the next read skips the look-up (the host's own
    // global reads do the same).  Any rebinding changes the version.
    PyObject* lookup(const Name& name) const {
        const uint64_t version = DictVersion(dict_.ptr());
        PyObject* key = name.ptr();
        const Read& read = reads_[Home(key)];
        if (read.key == key && read.version == version && version != 0) {
            return read.value;
        }
        return LookupAndRemember(key, version);
    }
    // The value bound to `name` in the module namespace, borrowed: only for
    // a use during which no host code runs (nothing can rebind it); else get.
    py::handle peek(const Name& name) const {
        PyObject* value = lookup(name);
        if (value != nullptr) {
            return value;
        }
        return get(name);  // the builtins' dictionary keeps holding it
    }

    // Calls the function bound to `name` at this moment.
    template <class... Args>
    Object call(const Name& name, Args... args) const {
        return Call(get(name), args...);
    }

    // os.path.<function>, looked up now.
    Object os_path_function(const Name& function) const {
        return GetAttr(GetAttr(get(names::os), member::path), function);
    }
    // os.path.<function>(args...)
    template <class... Args>
    Object os_path(const Name& function, Args... args) const {
        return CallMethod(GetAttr(get(names::os), member::path), function, args...);
    }

    // os.path.exists(path) under the host's truth test.
    bool exists(py::handle path) const { return Truth(os_path(member::exists, path)); }
    // os.path.isdir(path) under the host's truth test.
    bool isdir(py::handle path) const { return Truth(os_path(member::isdir, path)); }
    // os.path.join(a, b)
    Object join(py::handle a, py::handle b) const { return os_path(member::join, a, b); }
    Object dirname(py::handle path) const { return os_path(member::dirname, path); }
    Object basename(py::handle path) const { return os_path(member::basename, path); }
    // os.path.splitext(path)[0], subscripted as the host does.
    Object stem(py::handle path) const { return First(os_path(member::splitext, path)); }
    // os.path.splitext(os.path.basename(path))[0]: the file name without its
    // directory and its last extension.
    Object stem_of_name(py::handle path) const {
        Object splitext = os_path_function(member::splitext);
        return First(Call(splitext, basename(path)));
    }

    // The guard of the guarded functions: true when `_validSetup_` passes the
    // host's truth test.  A plain True or False answers without a call.
    bool setup_is_valid() const {
        PyObject* value = lookup(names::validSetup);
        if (value == Py_True) {
            return true;
        }
        if (value == Py_False) {
            return false;
        }
        if (value == nullptr) {
            return Truth(get(names::validSetup));  // the builtins, else NameError
        }
        return Truth(Found(value));  // held while its __bool__ runs
    }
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
    // A remembered read: the interned name, the dictionary's version, the
    // value then bound (borrowed: bound as long as the version holds).
    struct Read {
        PyObject* key;
        uint64_t version;
        PyObject* value;
    };
    // The reads, one entry per name, for the one module this process serves
    // (a version is never shared by two dictionaries, so a read of another
    // dictionary cannot match).  A name's entry is at its home slot or, when
    // that is taken, at one of the few after it; a name that finds none free
    // is simply read each time.
    static constexpr std::size_t kReads = 512;  // well above the names the module reads
    static constexpr std::size_t kProbes = 8;
    inline static Read reads_[kReads] = {};

    static std::size_t Home(PyObject* key) {
        // Fibonacci hashing of the address: the top bits of the product.
        constexpr unsigned kBits = 9;
        static_assert(std::size_t{1} << kBits == kReads, "a slot for every value of the hash");
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >>
                                        (64 - kBits));
    }

    // The look-up past the home slot: the entry of `key` after it, else the
    // dictionary, remembered in the entry or a free one.
    PyObject* LookupAndRemember(PyObject* key, uint64_t version) const;

    // The version of a dictionary: a number that changes with every change
    // of its contents and that no other dictionary has; 0 where the host
    // keeps none (nothing is then remembered).
    static uint64_t DictVersion(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030E0000
        (void)dict;
        return 0;
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#endif
    }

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
