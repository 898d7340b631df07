// Model documents: file discovery, load and save, creation, solver input.
#include "exports.hpp"
#include "bindings/object_model.hpp"

namespace norvex::exports {
namespace {

namespace member {
Name listdir{"listdir"};
Name lower{"lower"};
Name endswith{"endswith"};
Name remove{"remove"};
Name join{"join"};
Name isfile{"isfile"};
Name exists{"exists"};
Name dirname{"dirname"};
Name basename{"basename"};
Name splitext{"splitext"};
Name path{"path"};
}  // namespace member

// Literal texts passed on as host strings (interned once, kept).
Name kVelmEnding{".velm"};
Name kFreEnding{".fre"};
Name kConceptionFre{"conception.fre"};
Name kDegrees{"Degrees"};
Name kMilliradians{"Milliradians"};

// `name.lower().endswith(ext)` by the host's truth test.  The methods are
// those of the name's type; for an exact str they can only be str.lower and
// str.endswith (a built-in type cannot be changed and its instances have no
// dictionary), so those are called directly, without a lookup per name.
bool EndsWith(py::handle name, py::handle ext) {
    if (!PyUnicode_CheckExact(name.ptr())) {
        py::object lowered = CallMethod(name, member::lower);
        return Truth(CallMethod(lowered, member::endswith, ext));
    }
    static py::handle str_lower = GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), member::lower).release();
    py::object lowered = Call(str_lower, name);
    if (PyUnicode_CheckExact(ext.ptr())) {
        return Require(static_cast<int>(PyUnicode_Tailmatch(lowered.ptr(), ext.ptr(), 0, PY_SSIZE_T_MAX, +1))) == 1;
    }
    static py::handle str_endswith =
        GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), member::endswith).release();
    return Truth(Call(str_endswith, lowered, ext));
}

// `os.path.<function>`, with `os` read from the namespace now.  Taken apart
// from the call where an argument is itself a call: the host looks the callee
// up before it evaluates the arguments.
py::object OsPath(const Namespace& ns, const Name& function) {
    return GetAttr(GetAttr(ns.get(names::os), member::path), function);
}

// One listed name of find_first_file: the joined path when `name` is the
// first hit, else an empty object.
py::object Examine(const Namespace& ns, py::handle directory, py::handle name, py::handle ext) {
    if (!EndsWith(name, ext)) {
        return py::object();
    }
    // os.path.isfile(os.path.join(directory, f))
    py::object isfile = OsPath(ns, member::isfile);
    py::object candidate = ns.os_path(member::join, directory, name);
    if (!Truth(Call(isfile, candidate))) {
        return py::object();
    }
    return ns.os_path(member::join, directory, name);
}

// int(value) == 1, as the host's bool.
py::object IsOne(py::handle value) {
    py::object number = Require(PyNumber_Long(value.ptr()));
    py::object one = Require(PyLong_FromLong(1));
    return Require(PyObject_RichCompare(number.ptr(), one.ptr(), Py_EQ));
}

// The writer's rotation unit code from the "ROTATION UNITS" setting.
py::object RotationOption(py::handle units) {
    long code = 0;
    if (Equals(units, kDegrees.get())) {
        code = 1;
    } else if (Equals(units, kMilliradians.get())) {
        code = 2;
    }
    return Require(PyLong_FromLong(code));
}

}  // namespace

py::object loadVelm(const Namespace& ns, const Args& args) {
    py::handle velmFilename = args[0];
    if (!Truth(ns.os_path(member::exists, velmFilename))) {
        return py::none();
    }
    bindings::LoadAssembly(ns, bindings::assembly::kSdk);
    bindings::LoadAssembly(ns, bindings::assembly::kHelper);
    bindings::LoadAssembly(ns, bindings::assembly::kConduviaCore);
    py::object Model = bindings::Import(ns, bindings::type::Model);
    py::object velm = bindings::NewModel(Model);
    try {
        bindings::LoadFromFile(velm, velmFilename);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return py::none();
    }
    return velm;
}

py::object saveVelm(const Namespace& ns, const Args& args) {
    py::handle velm = args[0];
    py::handle velmFilename = args[1];
    if (NotEquals(velm, Py_None)) {
        bindings::SaveToFile(velm, velmFilename);
        ns.call(names::writeFreFile, velm, velmFilename);
    }
    return py::none();
}

py::object getVelm(const Namespace& ns, const Args& args) {
    return ns.call(names::find_first_file, args[0], kVelmEnding.get());
}

py::object createVelm(const Namespace& ns, const Args& args) {
    py::handle module = args[0];
    bindings::LoadAssembly(ns, bindings::assembly::kHelper);
    bindings::LoadAssembly(ns, bindings::assembly::kConduviaCore);
    auto [Model, Layer] = bindings::Import(ns, bindings::type::Model, bindings::type::Layer);
    py::object velm = bindings::NewModel(Model, module);
    py::object layer0 = bindings::NewLayer(Layer, "0");
    bindings::AddLayer(velm, layer0);
    return velm;
}

py::object createPipingVelm(const Namespace& ns, const Args&) {
    bindings::LoadAssembly(ns, bindings::assembly::kSdk);
    py::object NorvexModule = bindings::Import(ns, bindings::type::NorvexModule);
    py::object create = ns.get(names::createVelm);  // the callee before its argument
    return Call(create, bindings::ModuleConduvia(NorvexModule));
}

py::object createStructureVelm(const Namespace& ns, const Args&) {
    bindings::LoadAssembly(ns, bindings::assembly::kSdk);
    py::object NorvexModule = bindings::Import(ns, bindings::type::NorvexModule);
    py::object create = ns.get(names::createVelm);  // the callee before its argument
    return Call(create, bindings::ModuleFramvia(NorvexModule));
}

py::object find_first_file(const Namespace& ns, const Args& args) {
    py::handle directory = args[0];
    py::handle ext = args[1];
    py::object listing = Call(GetAttr(ns.get(names::os), member::listdir), directory);
    if (PyList_CheckExact(listing.ptr())) {
        // Index walk with the size read on every step, as the host's for loop
        // over a list does; each name is held while it is examined.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing.ptr()); ++i) {
            py::object name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(listing.ptr(), i));
            py::object hit = Examine(ns, directory, name, ext);
            if (hit) {
                return hit;
            }
        }
    } else {
        py::object iterator = Require(PyObject_GetIter(listing.ptr()));
        while (PyObject* next = PyIter_Next(iterator.ptr())) {
            py::object name = py::reinterpret_steal<py::object>(next);
            py::object hit = Examine(ns, directory, name, ext);
            if (hit) {
                return hit;
            }
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    return Str("");
}

// The previous fre file is removed only once the settings have been read and
// converted, right before the writer runs: when there is no settings
// controller or a setting cannot be converted, the previous file stays.
py::object writeFreFile(const Namespace& ns, const Args& args) {
    py::handle velm = args[0];
    py::handle velmFilename = args[1];

    bindings::LoadAssembly(ns, bindings::assembly::kConduviaCore);
    py::object PSLibrary = bindings::Import(ns, bindings::type::PSLibrary);
    py::object library = ns.os_path(member::join, ns.get(names::dllPath),
                                    Str(bindings::assembly::kPipeStressNative));
    if (!Truth(ns.os_path(member::exists, library))) {
        Raise(PyExc_OSError, "Invalid setup! Norvex.PipeStress.lib not found!");
    }
    bindings::InitializePSLibrary(PSLibrary, library);

    py::object directory = ns.os_path(member::dirname, velmFilename);
    // os.path.splitext(os.path.basename(velmFilename))[0]
    py::object splitext = OsPath(ns, member::splitext);
    py::object split = Call(splitext, ns.os_path(member::basename, velmFilename));
    py::object zero = Require(PyLong_FromLong(0));
    py::object studyname = Require(PyObject_GetItem(split.ptr(), zero.ptr()));
    // os.path.join(directory, studyname + ".fre")
    py::object join = OsPath(ns, member::join);
    py::object own_name = Require(PyNumber_Add(studyname.ptr(), kFreEnding.ptr()));
    py::object frefile = Call(join, directory, own_name);
    if (!Truth(ns.os_path(member::exists, frefile))) {
        frefile = ns.os_path(member::join, directory, kConceptionFre.get());
    }

    py::object settings = bindings::GetSettingsController(ns.get(names::Application));
    if (!NotEquals(settings, Py_None)) {
        return py::none();
    }
    py::object maxLength =
        Require(PyNumber_Long(bindings::GetSettingValue(settings, "PIPESTRESS", "MAX FIELD LENGTH").ptr()));
    py::object rotationOption =
        RotationOption(bindings::GetSettingValue(settings, "PIPESTRESS", "ROTATION UNITS"));
    py::object inlineRestraints =
        IsOne(bindings::GetSettingValue(settings, "PIPESTRESS", "GENERATE RESTRAINTS INLINE"));
    py::object inlineDLCS = IsOne(bindings::GetSettingValue(settings, "PIPESTRESS", "GENERATE DLCS INLINE"));
    py::object inlineINDI = IsOne(bindings::GetSettingValue(settings, "PIPESTRESS", "GENERATE INDI INLINE"));
    py::object writeImperial = IsOne(bindings::GetSettingValue(settings, "CONDUVIA", "USE IMPERIAL NOTATION"));

    if (Truth(ns.os_path(member::exists, frefile))) {
        try {
            CallMethod(ns.get(names::os), member::remove, frefile);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    bindings::WriteFreFile(velm, frefile, maxLength, rotationOption, writeImperial, inlineRestraints,
                           inlineDLCS, inlineINDI);
    return py::none();
}

}  // namespace norvex::exports
