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
Name replace{"replace"};
Name uuid4{"uuid4"};
Name hex{"hex"};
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
        Object lowered = CallMethod(name, member::lower);
        return Truth(CallMethod(lowered, member::endswith, ext));
    }
    static py::handle str_lower = GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), member::lower).release();
    Object lowered = Call(str_lower, name);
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
Object OsPath(const Namespace& ns, const Name& function) {
    return GetAttr(GetAttr(ns.get(names::os), member::path), function);
}

// One listed name of find_first_file: the joined path when `name` is the
// first hit, else an empty object.
Object Examine(const Namespace& ns, py::handle directory, py::handle name, py::handle ext) {
    if (!EndsWith(name, ext)) {
        return Object();
    }
    // os.path.isfile(os.path.join(directory, f))
    Object isfile = OsPath(ns, member::isfile);
    Object candidate = ns.os_path(member::join, directory, name);
    if (!Truth(Call(isfile, candidate))) {
        return Object();
    }
    return ns.os_path(member::join, directory, name);
}

// The name the previous fre file is moved to while the writer runs: beside
// it, "<frefile>.previous-<random hex>".
Object AsideName(const Namespace& ns, py::handle frefile) {
    Object id = CallMethod(ns.get(names::uuid), member::uuid4);
    Object suffix = Message(".previous-", GetAttr(id, member::hex), "");
    return Require(PyNumber_Add(frefile.ptr(), suffix.ptr()));
}

// Moves the previous fre file aside; the moved name, or an empty object when
// the move failed (ignored, as the removal it stands for: the writer then
// meets the file).
Object MoveAside(const Namespace& ns, py::handle frefile) {
    try {
        Object aside = AsideName(ns, frefile);
        CallMethod(ns.get(names::os), member::replace, frefile, aside);
        return aside;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return Object();
    }
}

// int(value) == 1, as the host's bool.
Object IsOne(py::handle value) {
    Object number = Require(PyNumber_Long(value.ptr()));
    Object one = Require(PyLong_FromLong(1));
    return Require(PyObject_RichCompare(number.ptr(), one.ptr(), Py_EQ));
}

// The writer's rotation unit code from the "ROTATION UNITS" setting.
Object RotationOption(py::handle units) {
    long code = 0;
    if (Equals(units, kDegrees.get())) {
        code = 1;
    } else if (Equals(units, kMilliradians.get())) {
        code = 2;
    }
    return Require(PyLong_FromLong(code));
}

}  // namespace

Object loadVelm(const Namespace& ns, const Args& args) {
    py::handle velmFilename = args[0];
    if (!Truth(ns.os_path(member::exists, velmFilename))) {
        return py::none();
    }
    bindings::LoadAssembly(ns, bindings::assembly::kSdk);
    bindings::LoadAssembly(ns, bindings::assembly::kHelper);
    bindings::LoadAssembly(ns, bindings::assembly::kConduviaCore);
    Object Model = bindings::Import(ns, bindings::type::Model);
    Object velm = bindings::NewModel(Model);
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

Object saveVelm(const Namespace& ns, const Args& args) {
    py::handle velm = args[0];
    py::handle velmFilename = args[1];
    if (NotEquals(velm, Py_None)) {
        bindings::SaveToFile(velm, velmFilename);
        ns.call(names::writeFreFile, velm, velmFilename);
    }
    return py::none();
}

Object getVelm(const Namespace& ns, const Args& args) {
    return ns.call(names::find_first_file, args[0], kVelmEnding.get());
}

Object createVelm(const Namespace& ns, const Args& args) {
    py::handle module = args[0];
    bindings::LoadAssembly(ns, bindings::assembly::kHelper);
    bindings::LoadAssembly(ns, bindings::assembly::kConduviaCore);
    auto [Model, Layer] = bindings::Import(ns, bindings::type::Model, bindings::type::Layer);
    Object velm = bindings::NewModel(Model, module);
    Object layer0 = bindings::NewLayer(Layer, "0");
    bindings::AddLayer(velm, layer0);
    return velm;
}

Object createPipingVelm(const Namespace& ns, const Args&) {
    bindings::LoadAssembly(ns, bindings::assembly::kSdk);
    Object NorvexModule = bindings::Import(ns, bindings::type::NorvexModule);
    Object create = ns.get(names::createVelm);  // the callee before its argument
    return Call(create, bindings::ModuleConduvia(NorvexModule));
}

Object createStructureVelm(const Namespace& ns, const Args&) {
    bindings::LoadAssembly(ns, bindings::assembly::kSdk);
    Object NorvexModule = bindings::Import(ns, bindings::type::NorvexModule);
    Object create = ns.get(names::createVelm);  // the callee before its argument
    return Call(create, bindings::ModuleFramvia(NorvexModule));
}

Object find_first_file(const Namespace& ns, const Args& args) {
    py::handle directory = args[0];
    py::handle ext = args[1];
    Object listing = Call(GetAttr(ns.get(names::os), member::listdir), directory);
    if (PyList_CheckExact(listing.ptr())) {
        // Index walk with the size read on every step, as the host's for loop
        // over a list does; each name is held while it is examined.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing.ptr()); ++i) {
            Object name = py::reinterpret_borrow<Object>(PyList_GET_ITEM(listing.ptr(), i));
            Object hit = Examine(ns, directory, name, ext);
            if (hit) {
                return hit;
            }
        }
    } else {
        Object iterator = Require(PyObject_GetIter(listing.ptr()));
        while (PyObject* next = PyIter_Next(iterator.ptr())) {
            Object name = py::reinterpret_steal<Object>(next);
            Object hit = Examine(ns, directory, name, ext);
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

// The previous fre file is set aside only once the settings have been read
// and converted, right before the writer runs: when there is no settings
// controller or a setting cannot be converted, it stays where it is.  The
// writer finds no file at the target; the previous file is moved back when
// the writer fails and removed once the new one is written, so a failure
// never costs the file (an interrupted process leaves the moved copy).
Object writeFreFile(const Namespace& ns, const Args& args) {
    py::handle velm = args[0];
    py::handle velmFilename = args[1];

    bindings::LoadAssembly(ns, bindings::assembly::kConduviaCore);
    Object PSLibrary = bindings::Import(ns, bindings::type::PSLibrary);
    Object library = ns.os_path(member::join, ns.get(names::dllPath),
                                    Str(bindings::assembly::kPipeStressNative));
    if (!Truth(ns.os_path(member::exists, library))) {
        Raise(PyExc_OSError, "Invalid setup! Norvex.PipeStress.lib not found!");
    }
    bindings::InitializePSLibrary(PSLibrary, library);

    Object directory = ns.os_path(member::dirname, velmFilename);
    // os.path.splitext(os.path.basename(velmFilename))[0]
    Object splitext = OsPath(ns, member::splitext);
    Object split = Call(splitext, ns.os_path(member::basename, velmFilename));
    Object zero = Require(PyLong_FromLong(0));
    Object studyname = Require(PyObject_GetItem(split.ptr(), zero.ptr()));
    // os.path.join(directory, studyname + ".fre")
    Object join = OsPath(ns, member::join);
    Object own_name = Require(PyNumber_Add(studyname.ptr(), kFreEnding.ptr()));
    Object frefile = Call(join, directory, own_name);
    if (!Truth(ns.os_path(member::exists, frefile))) {
        frefile = ns.os_path(member::join, directory, kConceptionFre.get());
    }

    Object settings = bindings::GetSettingsController(ns.get(names::Application));
    if (!NotEquals(settings, Py_None)) {
        return py::none();
    }
    Object maxLength =
        Require(PyNumber_Long(bindings::GetSettingValue(settings, "PIPESTRESS", "MAX FIELD LENGTH").ptr()));
    Object rotationOption =
        RotationOption(bindings::GetSettingValue(settings, "PIPESTRESS", "ROTATION UNITS"));
    Object inlineRestraints =
        IsOne(bindings::GetSettingValue(settings, "PIPESTRESS", "GENERATE RESTRAINTS INLINE"));
    Object inlineDLCS = IsOne(bindings::GetSettingValue(settings, "PIPESTRESS", "GENERATE DLCS INLINE"));
    Object inlineINDI = IsOne(bindings::GetSettingValue(settings, "PIPESTRESS", "GENERATE INDI INLINE"));
    Object writeImperial = IsOne(bindings::GetSettingValue(settings, "CONDUVIA", "USE IMPERIAL NOTATION"));

    Object aside;
    if (Truth(ns.os_path(member::exists, frefile))) {
        aside = MoveAside(ns, frefile);
    }
    UndoneOnFailure(
        [&] {
            bindings::WriteFreFile(velm, frefile, maxLength, rotationOption, writeImperial, inlineRestraints,
                                   inlineDLCS, inlineINDI);
        },
        [&] {
            if (aside) {
                CallMethod(ns.get(names::os), member::replace, aside, frefile);
            }
        });
    if (aside) {
        try {
            CallMethod(ns.get(names::os), member::remove, aside);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    return py::none();
}

}  // namespace norvex::exports
