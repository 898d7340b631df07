// The product's object model and the platform under it, as the module uses
// them: every assembly file, .NET namespace, type and operation the module
// touches is named here and nowhere else.
//
// The functions are thin: each one is a single bridge operation (an import,
// a constructor, a property, a method call) with the arguments in the order
// the object model expects.  The order of the calls belongs to the callers.
#pragma once

#include "../namespace.hpp"

namespace norvex::bindings {

// --- assembly files ---------------------------------------------------------
namespace assembly {
inline const char* const kMscorlib = "mscorlib";
inline const char* const kSdk = "Norvex.SDK.dll";
inline const char* const kHelper = "Norvex.Helper.dll";
inline const char* const kConduviaCore = "Norvex.Conduvia.Core.dll";
inline const char* const kConduviaProject = "Norvex.Conduvia.Project.dll";
inline const char* const kAsterCore = "Norvex.Aster.Core.dll";
inline const char* const kPipeStressCore = "Norvex.PipeStress.Core.dll";
// The native library handed to PSLibrary.Initialize, beside the assemblies.
inline const char* const kPipeStressNative = "Norvex.PipeStress.lib";
}  // namespace assembly

// A str the bridge cannot convert to a .NET string (lone surrogates: a file
// name that is not UTF-8, as os.listdir gives it) ends the whole process
// inside the bridge.  Such a text is refused here first, with a ValueError
// naming it (`what`: "path" or "name"); anything else passes.  The
// operations below that hand a text over check it themselves.
void RequireCrossable(py::handle text, const char* what);

// Loads an object-model assembly through the module-level `load_dll`, looked
// up at the moment of the call (a script may replace it).
void LoadAssembly(const Namespace& ns, const char* file);

// --- .NET types -------------------------------------------------------------
struct DotNetType {
    const char* dotnet_namespace;
    Name name;
};

namespace type {
// .NET base library
inline DotNetType CultureInfo{"System.Globalization", "CultureInfo"};
inline DotNetType Thread{"System.Threading", "Thread"};
inline DotNetType Point{"System.Windows", "Point"};
// Norvex.SDK.dll
inline DotNetType NorvexApplication{"Norvex.SDK", "NorvexApplication"};
inline DotNetType NorvexModule{"Norvex.SDK", "NorvexModule"};
inline DotNetType NorvexClassInspector{"Norvex.SDK", "NorvexClassInspector"};
// Norvex.Conduvia.Core.dll
inline DotNetType Model{"Norvex.Conduvia.Core", "Model"};
inline DotNetType Layer{"Norvex.Conduvia.Core", "Layer"};
inline DotNetType PipingCode{"Norvex.Conduvia.Core", "PipingCode"};
inline DotNetType StructureCode{"Norvex.Conduvia.Core", "StructureCode"};
inline DotNetType PSLibrary{"Norvex.Conduvia.Core", "PSLibrary"};
inline DotNetType CommandController{"Norvex.Conduvia.Core", "CommandController"};
inline DotNetType CustomCommand{"Norvex.Conduvia.Core", "CustomCommand"};
inline DotNetType Solution{"Norvex.Conduvia.Core", "Solution"};
// Norvex.Conduvia.Project.dll
inline DotNetType ProjectViewModel{"Norvex.Conduvia.Project", "ProjectViewModel"};
// Norvex.Aster.Core.dll / Norvex.PipeStress.Core.dll
inline DotNetType AsterSolver{"Norvex.Aster.Core", "AsterSolver"};
inline DotNetType PipeStressSolver{"Norvex.PipeStress.Core", "PipeStressSolver"};
}  // namespace type

// `from <namespace> import <name>`, made at the moment of the call through
// the bridge's import machinery; a missing name raises ImportError as the
// host's `from ... import` does.
Object Import(const Namespace& ns, const DotNetType& t);
// `from <namespace> import <first>, <second>`: one import, names in order.
std::pair<Object, Object> Import(const Namespace& ns, const DotNetType& first, const DotNetType& second);

// --- the .NET bridge and COM --------------------------------------------------
// clr.AddReference(name_or_path), `clr` read from the module namespace.
void AddReference(const Namespace& ns, py::handle name_or_path);
// ctypes.CDLL(path); the returned library object is dropped.
void LoadNativeLibrary(const Namespace& ns, py::handle path);
// pythoncom.CoInitialize() / pythoncom.CoUninitialize()
void CoInitialize(const Namespace& ns);
void CoUninitialize(const Namespace& ns);

// --- .NET base library ---------------------------------------------------------
Object NewCultureInfo(py::handle CultureInfo, const char* name);
// Thread.CurrentThread.CurrentCulture = culture
void SetCurrentCulture(py::handle Thread, py::handle culture);
// Thread.CurrentThread.CurrentUICulture = culture
void SetCurrentUICulture(py::handle Thread, py::handle culture);
// The thread's culture from the set-up: Thread.CurrentThread.CurrentCulture,
// then Thread.CurrentThread.CurrentUICulture, set to `_CultureInfo_` (read
// for each).
void SetThreadCultures(const Namespace& ns, py::handle Thread);
// The same on a solver run's thread: clr.AddReference("mscorlib"), Thread
// imported from System.Threading, then SetThreadCultures.
void ApplyCulture(const Namespace& ns);
// Point(x, y)
Object NewPoint(py::handle Point, py::handle x, py::handle y);

// --- Norvex.SDK -------------------------------------------------------------------
Object NewApplication(py::handle NorvexApplication);
Object GetSettingsController(py::handle application);
Object GetSettingValue(py::handle settings, const Name& family, const Name& key);
// NorvexModule.Conduvia / NorvexModule.Framvia of the object model
Object ModuleConduvia(py::handle NorvexModule);
Object ModuleFramvia(py::handle NorvexModule);
Object ExportObjectToJson(py::handle NorvexClassInspector, py::handle instance, py::handle indent);
Object FindNamespaceAndAssemblyFromClassName(py::handle NorvexClassInspector, py::handle directory,
                                             py::handle class_name);
// The two members of the pair returned by the search above.
Object Item1(py::handle pair);
Object Item2(py::handle pair);

// --- Norvex.Conduvia.Core: models -------------------------------------------------
Object NewModel(py::handle Model);
Object NewModel(py::handle Model, py::handle module);
void LoadFromFile(py::handle model, py::handle path);
void SaveToFile(py::handle model, py::handle path);
// model.Layers.Add(layer)
void AddLayer(py::handle model, py::handle layer);
Object NewLayer(py::handle Layer, const char* name);
Object CalculationCode(py::handle model);
// model.WriteFreFile with its twelve positional arguments.
void WriteFreFile(py::handle model, py::handle frefile, py::handle max_length, py::handle rotation, py::handle imperial,
                  py::handle inline_restraints, py::handle inline_dlcs, py::handle inline_indi);
void InitializePSLibrary(py::handle PSLibrary, py::handle path);

// --- Norvex.Conduvia.Core: commands ------------------------------------------------
Object NewCommandController(py::handle CommandController);
void SetApplication(py::handle controller, py::handle application);
void SetControllerModel(py::handle controller, py::handle model);
void AddCommand(py::handle controller, py::handle command);
Object NewCustomCommand(py::handle CustomCommand, py::handle model, py::handle name);
void SetNeedToReloadModelAfterCommand(py::handle command, py::handle value);
void SetNeedToSaveModelAfterCommand(py::handle command, py::handle value);

// --- solvers and solutions ------------------------------------------------------------
Object NewPipeStressSolver(py::handle PipeStressSolver, py::handle solver_path, py::handle model, py::handle frefile,
                           py::handle thffile);
Object NewAsterSolver(py::handle AsterSolver, py::handle solver_path, py::handle model, py::handle velm_filename,
                      py::handle thffile, py::handle keep_distant_models);
void SetIgnoreWarnings(py::handle solver, py::handle value);
Object BuildAnalysisModel(py::handle solver, py::handle keep_distant_models);
Object Run(py::handle solver);
Object GetAnalysisModel(py::handle solver);
// Solution(None, solver)
Object NewSolution(py::handle Solution, py::handle solver);
// solver.Dispose() / solution.Dispose()
void Dispose(py::handle disposable);

// --- Norvex.Conduvia.Project -------------------------------------------------------------
// ProjectViewModel(None)
Object NewProjectViewModel(py::handle ProjectViewModel);
void CreateNewProject(py::handle view_model, py::handle directory, py::handle point, py::handle study_name,
                      py::handle module);
void LoadProject(py::handle view_model, py::handle project_file);
Object GetStudy(py::handle view_model, py::handle study_name);
void AddEmptyStudy(py::handle view_model, py::handle point, py::handle module, py::handle study_name);
void SetCurrentStudy(py::handle view_model, py::handle study_name);
void DeleteCurrentStudy(py::handle view_model);
void DuplicateCurrentStudy(py::handle view_model);
Object GetCurrentStudyName(py::handle view_model);
void RenameCurrentStudy(py::handle view_model, py::handle new_name);

}  // namespace norvex::bindings
