// Model documents: file discovery, load and save, creation, solver input.
#include "bindings/object_model.hpp"
#include "decks.hpp"
#include "export_names.hpp"
#include "exports.hpp"

namespace norvex::exports {
namespace {

// `name.lower().endswith(ext)` by the host's truth test.  The methods are
// those of the name's type; for an exact str they can only be str.lower and
// str.endswith (a built-in type cannot be changed and its instances have no
// dictionary), so those are called directly, without a lookup per name.
bool EndsWith(py::handle name, py::handle ext) {
    if (!PyUnicode_CheckExact(name.ptr())) {
        Object lowered = CallMethod(name, member::lower);
        return Truth(CallMethod(lowered, member::endswith, ext));
    }
    static ProcessRef str_lower;
    if (!str_lower) {
        str_lower.reset(GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), member::lower));
    }
    Object lowered = Call(str_lower.get(), name);
    if (PyUnicode_CheckExact(ext.ptr())) {
        return Require(static_cast<int>(PyUnicode_Tailmatch(lowered.ptr(), ext.ptr(), 0, PY_SSIZE_T_MAX, +1))) == 1;
    }
    static ProcessRef str_endswith;
    if (!str_endswith) {
        str_endswith.reset(GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), member::endswith));
    }
    return Truth(Call(str_endswith.get(), lowered, ext));
}

// One listed name of find_first_file: the joined path when `name` is the
// first hit, else an empty object.
Object Examine(const Namespace& ns, py::handle directory, py::handle name, py::handle ext) {
    if (!EndsWith(name, ext)) {
        return Object();
    }
    // os.path.isfile(os.path.join(directory, f))
    Object isfile = ns.os_path_function(member::isfile);
    if (!Truth(Call(isfile, ns.join(directory, name)))) {
        return Object();
    }
    return ns.join(directory, name);
}

// The writer's flag from a setting's value: the object `int(value) == 1`.
Object SettingFlag(py::handle value) {
    Object number = Require(PyNumber_Long(value.ptr()));
    Object one = Require(PyLong_FromLong(1));
    return Require(PyObject_RichCompare(number.ptr(), one.ptr(), Py_EQ));
}

// The writer's rotation unit code from the key::ROTATION_UNITS setting.
Object RotationOption(py::handle units) {
    long code = 0;
    if (Equals(units, text::Degrees.get())) {
        code = 1;
    } else if (Equals(units, text::Milliradians.get())) {
        code = 2;
    }
    return Require(PyLong_FromLong(code));
}

}  // namespace

Object loadVelm(const Namespace& ns, const Args& args) {
    auto [velmFilename] = args.bind<1>();
    if (!ns.exists(velmFilename)) {
        return None();
    }
    // Raised, not answered None: the file may well be a model.
    bindings::RequireCrossable(velmFilename, "path");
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
        return None();
    }
    return velm;
}

Object saveVelm(const Namespace& ns, const Args& args) {
    auto [velm, velmFilename] = args.bind<2>();
    if (NotEquals(velm, None())) {
        bindings::RequireCrossable(velmFilename, "path");
        bindings::SaveToFile(velm, velmFilename);
        ns.call(names::writeFreFile, velm, velmFilename);
    }
    return None();
}

Object getVelm(const Namespace& ns, const Args& args) {
    auto [directory] = args.bind<1>();
    return ns.call(names::find_first_file, directory, text::velm.get());
}

Object createVelm(const Namespace& ns, const Args& args) {
    auto [module] = args.bind<1>();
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
    auto [directory, ext] = args.bind<2>();
    Object listing = CallMethod(ns.get(names::os), member::listdir, directory);
    Object hit;
    if (ForEachUntil(listing, [&](const Object& name) {
            hit = Examine(ns, directory, name, ext);
            return static_cast<bool>(hit);
        })) {
        return hit;
    }
    return Str("");
}

// The previous fre file is set aside only once the settings have been read
// and converted, right before the writer runs: when there is no settings
// controller or a setting cannot be converted, it stays where it is
// (ReplaceDeck stands for the removal).
Object writeFreFile(const Namespace& ns, const Args& args) {
    auto [velm, velmFilename] = args.bind<2>();
    bindings::RequireCrossable(velmFilename, "path");

    bindings::LoadAssembly(ns, bindings::assembly::kConduviaCore);
    Object PSLibrary = bindings::Import(ns, bindings::type::PSLibrary);
    Object library = ns.join(ns.get(names::dllPath), Str(bindings::assembly::kPipeStressNative));
    if (!ns.exists(library)) {
        Raise(PyExc_OSError, "Invalid setup! Norvex.PipeStress.lib not found!");
    }
    bindings::InitializePSLibrary(PSLibrary, library);

    Object directory = ns.dirname(velmFilename);
    Object studyname = ns.stem_of_name(velmFilename);
    // os.path.join(directory, studyname + ".fre")
    Object join = ns.os_path_function(member::join);
    Object frefile = FindDeck(ns, Call(join, directory, Concat(studyname, text::fre)),
                              [&] { return ns.join(directory, text::conception.get()); });

    Object settings = bindings::GetSettingsController(ns.get(names::Application));
    if (!NotEquals(settings, None())) {
        return None();
    }
    Object maxLength =
        Require(PyNumber_Long(bindings::GetSettingValue(settings, key::PIPESTRESS, key::MAX_FIELD_LENGTH).ptr()));
    Object rotationOption = RotationOption(bindings::GetSettingValue(settings, key::PIPESTRESS, key::ROTATION_UNITS));
    Object inlineRestraints =
        SettingFlag(bindings::GetSettingValue(settings, key::PIPESTRESS, key::GENERATE_RESTRAINTS_INLINE));
    Object inlineDLCS = SettingFlag(bindings::GetSettingValue(settings, key::PIPESTRESS, key::GENERATE_DLCS_INLINE));
    Object inlineINDI = SettingFlag(bindings::GetSettingValue(settings, key::PIPESTRESS, key::GENERATE_INDI_INLINE));
    Object writeImperial = SettingFlag(bindings::GetSettingValue(settings, key::CONDUVIA, key::USE_IMPERIAL_NOTATION));

    ReplaceDeck(ns, frefile, [&] {
        bindings::WriteFreFile(velm, frefile, maxLength, rotationOption, writeImperial, inlineRestraints, inlineDLCS,
                               inlineINDI);
    });
    return None();
}

}  // namespace norvex::exports
