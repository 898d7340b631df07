// Project folders, projects and studies.
//
// Folders are plain directories made and removed with the host's os and
// shutil.  Projects and their studies belong to the object model's project
// view model: the functions here make the directory, find the project file,
// and make the view-model calls in a fixed order.  The view model stores
// every change itself; nothing here saves a project.
#include "exports.hpp"
#include "bindings/object_model.hpp"

namespace norvex::exports {
namespace {

namespace om = bindings;

Name exists{"exists"};
Name isdir{"isdir"};
Name join{"join"};
Name abspath{"abspath"};
Name dirname{"dirname"};
Name basename{"basename"};
Name splitext{"splitext"};
Name makedirs{"makedirs"};
Name chdir{"chdir"};
Name rmtree{"rmtree"};

bool PathExists(const Namespace& ns, py::handle path) { return Truth(ns.os_path(exists, path)); }

void MakeDirectories(const Namespace& ns, py::handle path) { CallMethod(ns.get(names::os), makedirs, path); }

// Removes a directory tree.  The process first moves to the directory that
// contains it, so it never stands inside what it deletes; that move is kept.
// Ordinary errors of the removal are dropped: the caller asked to try.
void RemoveTree(const Namespace& ns, py::handle directory) {
    if (!PathExists(ns, directory) || !Truth(ns.os_path(isdir, directory))) {
        return;
    }
    try {
        py::object absolute = ns.os_path(abspath, directory);
        py::object parent = ns.os_path(dirname, absolute);
        CallMethod(ns.get(names::os), chdir, parent);
        CallMethod(ns.get(names::shutil), rmtree, absolute);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
}

// The project file of a project directory: the directory's last component
// without its last extension, then ".project", inside the directory.
py::object ProjectFile(const Namespace& ns, py::handle projectDirectory) {
    py::object base = ns.os_path(basename, projectDirectory);
    py::object parts = ns.os_path(splitext, base);
    py::object first = Require(PyLong_FromLong(0));
    py::object stem = Require(PyObject_GetItem(parts.ptr(), first.ptr()));
    py::object suffix = Str(".project");
    py::object file_name = Require(PyNumber_Add(stem.ptr(), suffix.ptr()));
    return ns.os_path(join, projectDirectory, file_name);
}

// A new view model loaded from the project file of `projectDirectory`, or
// an empty object when the directory holds no project file.
py::object OpenProject(const Namespace& ns, py::handle ProjectViewModel, py::handle projectDirectory) {
    py::object project_file = ProjectFile(ns, projectDirectory);
    if (!PathExists(ns, project_file)) {
        return py::object();
    }
    py::object view_model = om::NewProjectViewModel(ProjectViewModel);
    om::LoadProject(view_model, project_file);
    return view_model;
}

// Point((screenWidth - 300) / 2, (screenheight - 400) / 2), with the host's
// subtraction and true division, so any number type behaves as in a script.
py::object CentredPoint(py::handle Point, py::handle screenWidth, py::handle screenheight) {
    py::object two = Require(PyLong_FromLong(2));
    py::object width = Require(PyLong_FromLong(300));
    py::object height = Require(PyLong_FromLong(400));
    py::object x = Require(PyNumber_TrueDivide(Require(PyNumber_Subtract(screenWidth.ptr(), width.ptr())).ptr(),
                                               two.ptr()));
    py::object y = Require(PyNumber_TrueDivide(Require(PyNumber_Subtract(screenheight.ptr(), height.ptr())).ptr(),
                                               two.ptr()));
    return om::NewPoint(Point, x, y);
}

// The object model's NorvexModule member picked by a front-end.
using ModuleMember = py::object (*)(py::handle NorvexModule);

py::object ObjectModelModule(const Namespace& ns, ModuleMember member) {
    om::LoadAssembly(ns, om::assembly::kSdk);
    py::object NorvexModule = om::Import(ns, om::type::NorvexModule);
    return member(NorvexModule);
}

// addPipingProject / addStructureProject: hand over to addProject, looked up now.
py::object AddProjectFor(const Namespace& ns, const Args& args, ModuleMember member) {
    py::object module = ObjectModelModule(ns, member);
    return ns.call(names::addProject, args[0], args[1], args[2], args[3], args[4], module);
}

// addPipingStudy / addStructureStudy: hand over to addStudy, looked up now.
py::object AddStudyFor(const Namespace& ns, const Args& args, ModuleMember member) {
    py::object module = ObjectModelModule(ns, member);
    return ns.call(names::addStudy, args[0], args[1], args[2], args[3], module);
}

// The view model of the project, when it has a study of that name; else an
// empty object.  Loads nothing: the callers have done so.
py::object OpenProjectWithStudy(const Namespace& ns, py::handle projectDirectory, py::handle studyName) {
    py::object ProjectViewModel = om::Import(ns, om::type::ProjectViewModel);
    py::object view_model = OpenProject(ns, ProjectViewModel, projectDirectory);
    if (!view_model) {
        return view_model;
    }
    py::object study = om::GetStudy(view_model, studyName);
    if (!NotEquals(study, py::none())) {
        return py::object();
    }
    return view_model;
}

}  // namespace

// --- project folders -----------------------------------------------------------

// addProjectFolder(directory, folderName): the joined path as built, or ""
// when something of that name exists already.
py::object addProjectFolder(const Namespace& ns, const Args& args) {
    py::object folder = ns.os_path(join, args[0], args[1]);
    if (PathExists(ns, folder)) {
        return Str("");
    }
    MakeDirectories(ns, folder);
    return folder;
}

py::object removeProjectFolder(const Namespace& ns, const Args& args) {
    RemoveTree(ns, args[0]);
    return py::none();
}

// --- projects --------------------------------------------------------------------

// addProject(directory, projectName, studyName, screenWidth, screenheight, module)
// The directory is made before the object model is asked to fill it.
py::object addProject(const Namespace& ns, const Args& args) {
    py::object projectDirectory = ns.os_path(join, args[0], args[1]);
    if (PathExists(ns, projectDirectory)) {
        return Str("");
    }
    MakeDirectories(ns, projectDirectory);
    om::LoadAssembly(ns, om::assembly::kConduviaProject);
    py::object ProjectViewModel = om::Import(ns, om::type::ProjectViewModel);
    py::object Point = om::Import(ns, om::type::Point);
    py::object view_model = om::NewProjectViewModel(ProjectViewModel);
    py::object point = CentredPoint(Point, args[3], args[4]);
    om::CreateNewProject(view_model, projectDirectory, point, args[2], args[5]);
    return projectDirectory;
}

py::object addPipingProject(const Namespace& ns, const Args& args) {
    return AddProjectFor(ns, args, om::ModuleConduvia);
}

py::object addStructureProject(const Namespace& ns, const Args& args) {
    return AddProjectFor(ns, args, om::ModuleFramvia);
}

py::object removeProject(const Namespace& ns, const Args& args) {
    RemoveTree(ns, args[0]);
    return py::none();
}

// --- studies ---------------------------------------------------------------------

// addStudy(projectDirectory, studyName, screenWidth, screenheight, module):
// the new study as the project reads it back, or None when there is no
// project file or the name is taken.
py::object addStudy(const Namespace& ns, const Args& args) {
    py::handle studyName = args[1];
    om::LoadAssembly(ns, om::assembly::kConduviaProject);
    py::object ProjectViewModel = om::Import(ns, om::type::ProjectViewModel);
    py::object Point = om::Import(ns, om::type::Point);
    py::object view_model = OpenProject(ns, ProjectViewModel, args[0]);
    if (!view_model) {
        return py::none();
    }
    if (!Equals(om::GetStudy(view_model, studyName), py::none())) {
        return py::none();
    }
    py::object point = CentredPoint(Point, args[2], args[3]);
    om::AddEmptyStudy(view_model, point, args[4], studyName);
    return om::GetStudy(view_model, studyName);
}

py::object addPipingStudy(const Namespace& ns, const Args& args) {
    return AddStudyFor(ns, args, om::ModuleConduvia);
}

py::object addStructureStudy(const Namespace& ns, const Args& args) {
    return AddStudyFor(ns, args, om::ModuleFramvia);
}

// removeStudy(projectDirectory, studyName).  Whether the last study of a
// project may go is the view model's decision.
py::object removeStudy(const Namespace& ns, const Args& args) {
    py::handle studyName = args[1];
    om::LoadAssembly(ns, om::assembly::kConduviaProject);
    py::object view_model = OpenProjectWithStudy(ns, args[0], studyName);
    if (view_model) {
        om::SetCurrentStudy(view_model, studyName);
        om::DeleteCurrentStudy(view_model);
    }
    return py::none();
}

// duplicateStudy(projectDirectory, studyName, copyStudyName).  The copy
// becomes the current study; it is selected again by the name the view
// model gave it, then renamed (when the view model accepts the name).
py::object duplicateStudy(const Namespace& ns, const Args& args) {
    py::handle studyName = args[1];
    om::LoadAssembly(ns, om::assembly::kHelper);
    om::LoadAssembly(ns, om::assembly::kConduviaProject);
    py::object view_model = OpenProjectWithStudy(ns, args[0], studyName);
    if (view_model) {
        om::SetCurrentStudy(view_model, studyName);
        om::DuplicateCurrentStudy(view_model);
        py::object newStudyName = om::GetCurrentStudyName(view_model);
        om::SetCurrentStudy(view_model, newStudyName);
        om::RenameCurrentStudy(view_model, args[2]);
    }
    return py::none();
}

}  // namespace norvex::exports
