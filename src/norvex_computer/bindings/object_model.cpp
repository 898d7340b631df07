/*
 * Drives a .NET object model through Python: each operation becomes an attribute read, an
 * attribute write or a call on a Python object that the bridge supplies. Modules and helper
 * functions are looked up in the caller's Namespace, while types and instances are passed in as
 * handles, so no state is kept here between calls. An assembly has to be referenced before its
 * types can be imported, and the imported types are then called to make the instances that the
 * other functions work on. Text bound for the bridge is checked first in many of them, so that a
 * bad path or name fails with a readable error.
 */
#include "object_model.hpp"

#include "../export_names.hpp"

namespace norvex::bindings {
namespace {

// Member names of the object model and of the platform under it (the
// bridge, ctypes, pythoncom), apart from the host objects' (norvex::member).
namespace om_member {
Name AddReference{"AddReference"};
Name CDLL{"CDLL"};
Name CoInitialize{"CoInitialize"};
Name CoUninitialize{"CoUninitialize"};
Name CurrentThread{"CurrentThread"};
Name CurrentCulture{"CurrentCulture"};
Name CurrentUICulture{"CurrentUICulture"};
Name GetSettingsController{"GetSettingsController"};
Name GetSettingValue{"GetSettingValue"};
Name Conduvia{"Conduvia"};
Name Framvia{"Framvia"};
Name ExportObjectToJson{"ExportObjectToJson"};
Name FindNamespaceAndAssemblyFromClassName{"FindNamespaceAndAssemblyFromClassName"};
Name Item1{"Item1"};
Name Item2{"Item2"};
// Used for a model as well as for a project's view model, which both have a method of this name.
Name LoadFromFile{"LoadFromFile"};
Name SaveToFile{"SaveToFile"};
Name Layers{"Layers"};
Name Add{"Add"};
Name CalculationCode{"CalculationCode"};
Name WriteFreFile{"WriteFreFile"};
Name Initialize{"Initialize"};
Name SetApplication{"SetApplication"};
Name model{"model"};
Name AddCommand{"AddCommand"};
Name NeedToReloadModelAfterCommand{"NeedToReloadModelAfterCommand"};
Name NeedToSaveModelAfterCommand{"NeedToSaveModelAfterCommand"};
Name IgnoreWarnings{"IgnoreWarnings"};
Name BuildAnalysisModel{"BuildAnalysisModel"};
Name Run{"Run"};
Name GetAnalysisModel{"GetAnalysisModel"};
Name Dispose{"Dispose"};
Name CreateNewProject{"CreateNewProject"};
Name GetStudy{"GetStudy"};
Name AddEmptyStudy{"AddEmptyStudy"};
Name SetCurrentStudy{"SetCurrentStudy"};
Name DeleteCurrentStudy{"DeleteCurrentStudy"};
Name DuplicateCurrentStudy{"DuplicateCurrentStudy"};
Name GetCurrentStudyName{"GetCurrentStudyName"};
Name RenameCurrentStudy{"RenameCurrentStudy"};
}  // namespace om_member

// The host's `from <module> import <name>` once the module is imported: the
// attribute, else the submodule of that name, else ImportError.
Object ImportFrom(py::handle module, const Name& name) {
    // An empty result means that the attribute is missing, and the search goes on with the loaded
    // modules.
    Object value = FoundAttr(module, name.ptr());
    if (value) {
        return value;
    }
    // The fallback looks up the dotted name among the modules already imported: for a module
    // System.Threading and the name Thread it asks for System.Threading.Thread. It imports nothing
    // itself.
    Object module_name = GetAttr(module, names::dunder_name);
    Object full_name = Require(PyUnicode_FromFormat("%S.%U", module_name.ptr(), name.ptr()));
    Object submodule = FoundNew(PyImport_GetModule(full_name.ptr()));
    if (submodule) {
        return submodule;
    }
    Object message = Require(
        PyUnicode_FromFormat("cannot import name '%U' from '%S' (unknown location)", name.ptr(), module_name.ptr()));
    // PyErr_SetImportError sets the error and always returns null, so no object ever comes out of
    // this. The path is given as None, in line with the "unknown location" of the message.
    Require(PyErr_SetImportError(message.ptr(), module_name.ptr(), None().ptr()));
    throw py::error_already_set();
}

// `from <namespace> import ...` inside a function: the builtins' current
// `__import__` is called, as the host's import statement does, so a script
// that replaces it sees these imports too.
Object ImportNamespace(const Namespace& ns, const char* dotnet_namespace, py::handle fromlist) {
    // Looked up on each call and not cached, so a replacement made between two imports takes
    // effect at the next one.
    Object import = ns.get(member::dunder_import);
    Object module_name = Str(dotnet_namespace);
    // Level 0 asks for an absolute import, so the package of the calling script plays no part in
    // finding the module.
    Object level = Require(PyLong_FromLong(0));
    // The non-empty fromlist matters: without it, `__import__` of a dotted name such as
    // System.Threading returns the top package System, and the type would be searched for in the
    // wrong module.
    return Call(import, module_name, ns.dict(), None(), fromlist, level);
}

}  // namespace

// Raises ValueError for a string that has no UTF-8 form, which in Python means one with lone
// surrogates. For example, os.listdir on a UTF-8 system gives a file name's stray byte 0xE9 as the
// character U+DCE9, which cannot be encoded. `what` is the noun used in the message, such as
// "path" or "name". Callers run this before they touch the object model, so a refused argument
// leaves it unchanged.
void RequireCrossable(py::handle text, const char* what) {
    if (!PyUnicode_Check(text.ptr())) {
        return;  // the bridge converts no other type to a string this way
    }
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(text.ptr(), &size) != nullptr) {
        return;
    }
    // Only the encoding failure is reworded; another error, such as running out of memory, goes on
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        throw py::error_already_set();
    }
    // The encoding error must be gone before the message is built, because %R runs repr(), which
    // must not be called with an exception pending. repr() also escapes the surrogates, so the
    // message itself can be printed.
    PyErr_Clear();
    Raise(PyExc_ValueError,
          Require(PyUnicode_FromFormat("The %s %R cannot be passed to the object model: it is not valid UTF-8 text "
                                       "(a file name in another encoding, as os.listdir gives it).",
                                       what, text.ptr())));
}

// Goes through the load_dll found in the namespace instead of calling the bridge directly, so
// whatever the script has under that name does the loading.
void LoadAssembly(const Namespace& ns, const char* file) { ns.call(names::load_dll, Str(file)); }

// Imports one type by its name in its .NET namespace. The assembly that defines it has to be
// referenced beforehand, or the import fails.
Object Import(const Namespace& ns, const DotNetType& t) {
    Object fromlist = Require(PyTuple_Pack(1, t.name.ptr()));
    Object module = ImportNamespace(ns, t.dotnet_namespace, fromlist);
    return ImportFrom(module, t.name);
}

// Imports two types with a single import call. Only the namespace of `first` is read, so both
// types must live in it. They are resolved in order, so if both are missing the error names the
// first.
std::pair<Object, Object> Import(const Namespace& ns, const DotNetType& first, const DotNetType& second) {
    Object fromlist = Require(PyTuple_Pack(2, first.name.ptr(), second.name.ptr()));
    Object module = ImportNamespace(ns, first.dotnet_namespace, fromlist);
    Object a = ImportFrom(module, first.name);
    Object b = ImportFrom(module, second.name);
    return {std::move(a), std::move(b)};
}

// Accepts an assembly name or a path. A value that is not a string passes the check and is left to
// the bridge to accept or refuse.
void AddReference(const Namespace& ns, py::handle name_or_path) {
    RequireCrossable(name_or_path, "path");
    CallMethod(ns.get(names::clr), om_member::AddReference, name_or_path);
}

// The CDLL object is dropped at once, but ctypes does not unload a library when its object goes
// away, so the library stays in the process. The path goes to ctypes and not to the bridge, hence
// no RequireCrossable here.
void LoadNativeLibrary(const Namespace& ns, py::handle path) {
    CallMethod(ns.get(names::ctypes), om_member::CDLL, path);
}

// COM is initialised per thread, so each successful call needs a matching CoUninitialize on the
// same thread.
void CoInitialize(const Namespace& ns) { CallMethod(ns.get(names::pythoncom), om_member::CoInitialize); }

void CoUninitialize(const Namespace& ns) { CallMethod(ns.get(names::pythoncom), om_member::CoUninitialize); }

Object NewCultureInfo(py::handle CultureInfo, const char* name) { return Call(CultureInfo, Str(name)); }

// CurrentThread is read at the time of the call, so the culture changes for the calling thread
// only.
void SetCurrentCulture(py::handle Thread, py::handle culture) {
    SetAttr(GetAttr(Thread, om_member::CurrentThread), om_member::CurrentCulture, culture);
}

void SetCurrentUICulture(py::handle Thread, py::handle culture) {
    SetAttr(GetAttr(Thread, om_member::CurrentThread), om_member::CurrentUICulture, culture);
}

// Assigns whatever the namespace holds as CultureInfo, so by now that name must refer to a culture
// instance and not to the type that NewCultureInfo calls.
void SetThreadCultures(const Namespace& ns, py::handle Thread) {
    SetCurrentCulture(Thread, ns.get(names::CultureInfo));
    SetCurrentUICulture(Thread, ns.get(names::CultureInfo));
}

// The reference comes first because Thread can be imported only once its assembly is known to the
// bridge.
void ApplyCulture(const Namespace& ns) {
    AddReference(ns, Str(assembly::kMscorlib));
    SetThreadCultures(ns, Import(ns, type::Thread));
}

Object NewPoint(py::handle Point, py::handle x, py::handle y) { return Call(Point, x, y); }

Object NewApplication(py::handle NorvexApplication) { return Call(NorvexApplication); }

Object GetSettingsController(py::handle application) {
    return CallMethod(application, om_member::GetSettingsController);
}

Object GetSettingValue(py::handle settings, const Name& family, const Name& key) {
    return CallMethod(settings, om_member::GetSettingValue, family.get(), key.get());
}

Object ModuleConduvia(py::handle NorvexModule) { return GetAttr(NorvexModule, om_member::Conduvia); }
Object ModuleFramvia(py::handle NorvexModule) { return GetAttr(NorvexModule, om_member::Framvia); }

Object ExportObjectToJson(py::handle NorvexClassInspector, py::handle instance, py::handle indent) {
    return CallMethod(NorvexClassInspector, om_member::ExportObjectToJson, instance, indent);
}

// The directory is checked before the class name, so when both are bad the error speaks of the
// path.
Object FindNamespaceAndAssemblyFromClassName(py::handle NorvexClassInspector, py::handle directory,
                                             py::handle class_name) {
    RequireCrossable(directory, "path");
    RequireCrossable(class_name, "name");
    return CallMethod(NorvexClassInspector, om_member::FindNamespaceAndAssemblyFromClassName, directory, class_name);
}

// Item1 and Item2 are the member names that .NET tuples give their first two values.
Object Item1(py::handle pair) { return GetAttr(pair, om_member::Item1); }
Object Item2(py::handle pair) { return GetAttr(pair, om_member::Item2); }

// The two overloads call different constructors: this one passes no argument at all, which is not
// the same as passing None for the module.
Object NewModel(py::handle Model) { return Call(Model); }
Object NewModel(py::handle Model, py::handle module) { return Call(Model, module); }

void LoadFromFile(py::handle model, py::handle path) {
    RequireCrossable(path, "path");
    CallMethod(model, om_member::LoadFromFile, path);
}
void SaveToFile(py::handle model, py::handle path) {
    RequireCrossable(path, "path");
    CallMethod(model, om_member::SaveToFile, path);
}

void AddLayer(py::handle model, py::handle layer) {
    CallMethod(GetAttr(model, om_member::Layers), om_member::Add, layer);
}

Object NewLayer(py::handle Layer, const char* name) { return Call(Layer, Str(name)); }

Object CalculationCode(py::handle model) { return GetAttr(model, om_member::CalculationCode); }

// Makes a call with twelve positional arguments, of which the caller chooses seven. The second and
// the last two are fixed as None, the fifth and the tenth as False. The order must stay as it is,
// since a swap of two flags would still be accepted.
void WriteFreFile(py::handle model, py::handle frefile, py::handle max_length, py::handle rotation, py::handle imperial,
                  py::handle inline_restraints, py::handle inline_dlcs, py::handle inline_indi) {
    RequireCrossable(frefile, "path");
    Object none = None();
    // A borrowed handle is enough, as False is a singleton that lives as long as the interpreter.
    py::handle no = Py_False;
    CallMethod(model, om_member::WriteFreFile, frefile, none, max_length, rotation, no, imperial, inline_restraints,
               inline_dlcs, inline_indi, no, none, none);
}

void InitializePSLibrary(py::handle PSLibrary, py::handle path) {
    RequireCrossable(path, "path");
    CallMethod(PSLibrary, om_member::Initialize, path);
}

Object NewCommandController(py::handle CommandController) { return Call(CommandController); }

void SetApplication(py::handle controller, py::handle application) {
    CallMethod(controller, om_member::SetApplication, application);
}

void SetControllerModel(py::handle controller, py::handle model) { SetAttr(controller, om_member::model, model); }

void AddCommand(py::handle controller, py::handle command) { CallMethod(controller, om_member::AddCommand, command); }

// The command is bound to its model when it is made; only the name is text and needs the check.
Object NewCustomCommand(py::handle CustomCommand, py::handle model, py::handle name) {
    RequireCrossable(name, "name");
    return Call(CustomCommand, model, name);
}

void SetNeedToReloadModelAfterCommand(py::handle command, py::handle value) {
    SetAttr(command, om_member::NeedToReloadModelAfterCommand, value);
}

void SetNeedToSaveModelAfterCommand(py::handle command, py::handle value) {
    SetAttr(command, om_member::NeedToSaveModelAfterCommand, value);
}

// All three paths are checked before the constructor runs, so no solver is made when one is
// refused. A None in place of a path passes the checks and reaches the constructor as it is.
Object NewPipeStressSolver(py::handle PipeStressSolver, py::handle solver_path, py::handle model, py::handle frefile,
                           py::handle thffile) {
    RequireCrossable(solver_path, "path");
    RequireCrossable(frefile, "path");
    RequireCrossable(thffile, "path");
    return Call(PipeStressSolver, solver_path, model, frefile, thffile);
}

// Takes the same kind of checks as NewPipeStressSolver, with one more argument at the end,
// keep_distant_models, which goes through unchanged.
Object NewAsterSolver(py::handle AsterSolver, py::handle solver_path, py::handle model, py::handle velm_filename,
                      py::handle thffile, py::handle keep_distant_models) {
    RequireCrossable(solver_path, "path");
    RequireCrossable(velm_filename, "path");
    RequireCrossable(thffile, "path");
    return Call(AsterSolver, solver_path, model, velm_filename, thffile, keep_distant_models);
}

void SetIgnoreWarnings(py::handle solver, py::handle value) { SetAttr(solver, om_member::IgnoreWarnings, value); }

// The flag is handed over with this call as well; nothing here compares it with the one given to
// NewAsterSolver.
Object BuildAnalysisModel(py::handle solver, py::handle keep_distant_models) {
    return CallMethod(solver, om_member::BuildAnalysisModel, keep_distant_models);
}

Object Run(py::handle solver) { return CallMethod(solver, om_member::Run); }

Object GetAnalysisModel(py::handle solver) { return CallMethod(solver, om_member::GetAnalysisModel); }

// The solver is the second constructor argument; the first is fixed as None.
Object NewSolution(py::handle Solution, py::handle solver) { return Call(Solution, None(), solver); }

void Dispose(py::handle disposable) { CallMethod(disposable, om_member::Dispose); }

Object NewProjectViewModel(py::handle ProjectViewModel) { return Call(ProjectViewModel, None()); }

// Both texts are checked before the call, so a refused study name leaves no project half made. The
// study name comes ahead of the module here, whereas AddEmptyStudy passes the module first.
void CreateNewProject(py::handle view_model, py::handle directory, py::handle point, py::handle study_name,
                      py::handle module) {
    RequireCrossable(directory, "path");
    RequireCrossable(study_name, "name");
    Object empty = Str("");
    CallMethod(view_model, om_member::CreateNewProject, directory, point, empty, study_name, module);
}

// Calls the same LoadFromFile name as the model's loader, but on the view model.
void LoadProject(py::handle view_model, py::handle project_file) {
    RequireCrossable(project_file, "path");
    CallMethod(view_model, om_member::LoadFromFile, project_file);
}

Object GetStudy(py::handle view_model, py::handle study_name) {
    RequireCrossable(study_name, "name");
    return CallMethod(view_model, om_member::GetStudy, study_name);
}

void AddEmptyStudy(py::handle view_model, py::handle point, py::handle module, py::handle study_name) {
    RequireCrossable(study_name, "name");
    CallMethod(view_model, om_member::AddEmptyStudy, point, module, study_name);
}

// Selects the study that the delete, duplicate and rename calls below work on: they take no study
// to act on, so a caller has to select the right one first.
void SetCurrentStudy(py::handle view_model, py::handle study_name) {
    RequireCrossable(study_name, "name");
    CallMethod(view_model, om_member::SetCurrentStudy, study_name);
}

void DeleteCurrentStudy(py::handle view_model) { CallMethod(view_model, om_member::DeleteCurrentStudy); }

void DuplicateCurrentStudy(py::handle view_model) { CallMethod(view_model, om_member::DuplicateCurrentStudy); }

Object GetCurrentStudyName(py::handle view_model) { return CallMethod(view_model, om_member::GetCurrentStudyName); }

// Only the new name is passed; the study renamed is the current one.
void RenameCurrentStudy(py::handle view_model, py::handle new_name) {
    RequireCrossable(new_name, "name");
    CallMethod(view_model, om_member::RenameCurrentStudy, new_name);
}

}  // namespace norvex::bindings
