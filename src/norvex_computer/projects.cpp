// Project folders, projects and studies.
//
// Folders are plain directories made and removed with the host's os and
// shutil.  Projects and their studies belong to the object model's project
// view model: the functions here make the directory, find the project file,
// and make the view-model calls in a fixed order.  The view model stores
// every change itself; nothing here saves a project.
#include "bindings/object_model.hpp"
#include "creation.hpp"
#include "export_names.hpp"
#include "exports.hpp"

namespace norvex::exports {
namespace {

namespace om = bindings;

void MakeDirectories(const Namespace& ns, py::handle path) { CallMethod(ns.get(names::os), member::makedirs, path); }

// Removes a directory tree.  The process first moves to the directory that
// contains it, so it never stands inside what it deletes; that move is kept.
// Ordinary errors of the removal are dropped: the caller asked to try.
void RemoveTree(const Namespace& ns, py::handle directory) {
    if (!ns.exists(directory) || !ns.isdir(directory)) {
        return;
    }
    try {
        Object absolute = ns.os_path(member::abspath, directory);
        Object parent = ns.dirname(absolute);
        CallMethod(ns.get(names::os), member::chdir, parent);
        CallMethod(ns.get(names::shutil), member::rmtree, absolute);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
}

// The project file of a project directory: the directory's last component
// without its last extension, then ".project", inside the directory:
// os.path.join(projectDirectory,
//              os.path.splitext(os.path.basename(projectDirectory))[0] + ".project")
Object ProjectFile(const Namespace& ns, py::handle projectDirectory) {
    Object join = ns.os_path_function(member::join);
    Object stem = ns.stem_of_name(projectDirectory);
    return Call(join, projectDirectory, Concat(stem, text::project));
}

bool HoldsStoredProject(const Namespace& ns, py::handle projectDirectory) {
    return ns.exists(ProjectFile(ns, projectDirectory));
}

// A new view model loaded from the project file of `projectDirectory`, or
// an empty object when the directory holds no project file.
Object OpenProject(const Namespace& ns, py::handle ProjectViewModel, py::handle projectDirectory) {
    Object project_file = ProjectFile(ns, projectDirectory);
    if (!ns.exists(project_file)) {
        return Object();
    }
    Object view_model = om::NewProjectViewModel(ProjectViewModel);
    om::LoadProject(view_model, project_file);
    return view_model;
}

// Point((screenWidth - 300) / 2, (screenheight - 400) / 2), with the host's
// subtraction and true division, so any number type behaves as in a script.
Object CentredPoint(py::handle Point, py::handle screenWidth, py::handle screenheight) {
    Object two = Require(PyLong_FromLong(2));
    Object width = Require(PyLong_FromLong(300));
    Object height = Require(PyLong_FromLong(400));
    Object x =
        Require(PyNumber_TrueDivide(Require(PyNumber_Subtract(screenWidth.ptr(), width.ptr())).ptr(), two.ptr()));
    Object y =
        Require(PyNumber_TrueDivide(Require(PyNumber_Subtract(screenheight.ptr(), height.ptr())).ptr(), two.ptr()));
    return om::NewPoint(Point, x, y);
}

// The object model's NorvexModule member picked by a front-end.
using ModuleMember = Object (*)(py::handle NorvexModule);

Object ObjectModelModule(const Namespace& ns) {
    om::LoadAssembly(ns, om::assembly::kSdk);
    return om::Import(ns, om::type::NorvexModule);
}

// addPipingProject / addStructureProject: hand over to addProject, looked
// up now, before the member is read for its last argument.
Object AddProjectFor(const Namespace& ns, const Args& args, ModuleMember pick) {
    auto [directory, projectName, studyName, screenWidth, screenheight] = args.bind<5>();
    Object NorvexModule = ObjectModelModule(ns);
    Object add = ns.get(names::addProject);
    return Call(add, directory, projectName, studyName, screenWidth, screenheight, pick(NorvexModule));
}

// addPipingStudy / addStructureStudy: the same hand-over to addStudy.
Object AddStudyFor(const Namespace& ns, const Args& args, ModuleMember pick) {
    auto [projectDirectory, studyName, screenWidth, screenheight] = args.bind<4>();
    Object NorvexModule = ObjectModelModule(ns);
    Object add = ns.get(names::addStudy);
    return Call(add, projectDirectory, studyName, screenWidth, screenheight, pick(NorvexModule));
}

// The view model of the project, when it has a study of that name; else an
// empty object.  Loads nothing: the callers have done so.
Object OpenProjectWithStudy(const Namespace& ns, py::handle projectDirectory, py::handle studyName) {
    Object ProjectViewModel = om::Import(ns, om::type::ProjectViewModel);
    Object view_model = OpenProject(ns, ProjectViewModel, projectDirectory);
    if (!view_model) {
        return view_model;
    }
    Object study = om::GetStudy(view_model, studyName);
    if (!NotEquals(study, None())) {
        return Object();
    }
    return view_model;
}

}  // namespace

// --- project folders -----------------------------------------------------------

// addProjectFolder(directory, folderName): the joined path as built, or ""
// when something of that name exists already.
Object addProjectFolder(const Namespace& ns, const Args& args) {
    auto [directory, folderName] = args.bind<2>();
    Object folder = ns.join(directory, folderName);
    if (ns.exists(folder)) {
        return Str("");
    }
    MakeDirectories(ns, folder);
    return folder;
}

Object removeProjectFolder(const Namespace& ns, const Args& args) {
    auto [folderDirectory] = args.bind<1>();
    RemoveTree(ns, folderDirectory);
    return None();
}

// --- projects --------------------------------------------------------------------

// addProject(directory, projectName, studyName, screenWidth, screenheight, module)
// The directory is made before the object model is asked to fill it; when a
// later step fails, what this call made is removed again, so the name stays
// free for a call with good arguments.
Object addProject(const Namespace& ns, const Args& args) {
    auto [directory, projectName, studyName, screenWidth, screenheight, module] = args.bind<6>();
    Object projectDirectory = ns.join(directory, projectName);
    // Sound behaviour: the directory comes into place whole, and a killed
    // creation's directory does not hold the name for good (creation.hpp).
    ProjectCreation creation(ns, projectDirectory);
    if (ns.exists(projectDirectory) ? !creation.TakeOverKilled(HoldsStoredProject) : !creation.Make()) {
        return Str("");
    }
    UndoneOnFailure(
        [&] {
            om::LoadAssembly(ns, om::assembly::kConduviaProject);
            Object ProjectViewModel = om::Import(ns, om::type::ProjectViewModel);
            Object Point = om::Import(ns, om::type::Point);
            Object view_model = om::NewProjectViewModel(ProjectViewModel);
            Object point = CentredPoint(Point, screenWidth, screenheight);
            om::CreateNewProject(view_model, projectDirectory, point, studyName, module);
            creation.Finish();
        },
        [&] { creation.Abandon(); });
    return projectDirectory;
}

Object addPipingProject(const Namespace& ns, const Args& args) { return AddProjectFor(ns, args, om::ModuleConduvia); }

Object addStructureProject(const Namespace& ns, const Args& args) { return AddProjectFor(ns, args, om::ModuleFramvia); }

Object removeProject(const Namespace& ns, const Args& args) {
    auto [projectDirectory] = args.bind<1>();
    RemoveTree(ns, projectDirectory);
    return None();
}

// --- studies ---------------------------------------------------------------------

// addStudy(projectDirectory, studyName, screenWidth, screenheight, module):
// the new study as the project reads it back, or None when there is no
// project file or the name is taken.
Object addStudy(const Namespace& ns, const Args& args) {
    auto [projectDirectory, studyName, screenWidth, screenheight, module] = args.bind<5>();
    om::LoadAssembly(ns, om::assembly::kConduviaProject);
    Object ProjectViewModel = om::Import(ns, om::type::ProjectViewModel);
    Object Point = om::Import(ns, om::type::Point);
    Object view_model = OpenProject(ns, ProjectViewModel, projectDirectory);
    if (!view_model) {
        return None();
    }
    if (!Equals(om::GetStudy(view_model, studyName), None())) {
        return None();
    }
    Object point = CentredPoint(Point, screenWidth, screenheight);
    om::AddEmptyStudy(view_model, point, module, studyName);
    return om::GetStudy(view_model, studyName);
}

Object addPipingStudy(const Namespace& ns, const Args& args) { return AddStudyFor(ns, args, om::ModuleConduvia); }

Object addStructureStudy(const Namespace& ns, const Args& args) { return AddStudyFor(ns, args, om::ModuleFramvia); }

// removeStudy(projectDirectory, studyName).  Whether the last study of a
// project may go is the view model's decision.
Object removeStudy(const Namespace& ns, const Args& args) {
    auto [projectDirectory, studyName] = args.bind<2>();
    om::LoadAssembly(ns, om::assembly::kConduviaProject);
    Object view_model = OpenProjectWithStudy(ns, projectDirectory, studyName);
    if (view_model) {
        om::SetCurrentStudy(view_model, studyName);
        om::DeleteCurrentStudy(view_model);
    }
    return None();
}

// duplicateStudy(projectDirectory, studyName, copyStudyName).  The copy
// becomes the current study; it is selected again by the name the view
// model gave it, then renamed (when the view model accepts the name).
Object duplicateStudy(const Namespace& ns, const Args& args) {
    auto [projectDirectory, studyName, copyStudyName] = args.bind<3>();
    om::LoadAssembly(ns, om::assembly::kHelper);
    om::LoadAssembly(ns, om::assembly::kConduviaProject);
    Object view_model = OpenProjectWithStudy(ns, projectDirectory, studyName);
    if (view_model) {
        om::SetCurrentStudy(view_model, studyName);
        om::DuplicateCurrentStudy(view_model);
        Object newStudyName = om::GetCurrentStudyName(view_model);
        om::SetCurrentStudy(view_model, newStudyName);
        om::RenameCurrentStudy(view_model, copyStudyName);
    }
    return None();
}

}  // namespace norvex::exports
