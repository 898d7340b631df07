// Project folders, projects and studies.
//
// Folders are plain directories made and removed with the host's os and
// shutil.  Projects and their studies belong to the object model's project
// view model: the functions here make the directory, find the project file,
// and make the view-model calls in a fixed order.  The view model stores
// every change itself; nothing here saves a project.
#include "exports.hpp"
#include "bindings/object_model.hpp"

#include <vector>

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
Name rmdir{"rmdir"};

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
        Object absolute = ns.os_path(abspath, directory);
        Object parent = ns.os_path(dirname, absolute);
        CallMethod(ns.get(names::os), chdir, parent);
        CallMethod(ns.get(names::shutil), rmtree, absolute);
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
    Object join_function = ns.os_path_function(join);
    Object splitext_function = ns.os_path_function(splitext);
    Object parts = Call(splitext_function, ns.os_path(basename, projectDirectory));
    Object first = Require(PyLong_FromLong(0));
    Object stem = Require(PyObject_GetItem(parts.ptr(), first.ptr()));
    Object suffix = Str(".project");
    Object file_name = Require(PyNumber_Add(stem.ptr(), suffix.ptr()));
    return Call(join_function, projectDirectory, file_name);
}

// The ancestors of `path` that do not exist, nearest first: os.makedirs
// makes them along with `path`.
std::vector<Object> MissingAncestors(const Namespace& ns, py::handle path) {
    std::vector<Object> missing;
    Object current = py::reinterpret_borrow<Object>(path);
    for (;;) {
        Object parent = ns.os_path(dirname, current);
        if (!Truth(parent) || Equals(parent, current) || PathExists(ns, parent)) {
            return missing;
        }
        missing.push_back(parent);
        current = std::move(parent);
    }
}

// Undoes os.makedirs(projectDirectory) after a later step failed: the
// project directory with what was written into it, then each ancestor made
// with it while it is empty (os.rmdir); errors of the clean-up are dropped.
void RemoveMadeProject(const Namespace& ns, py::handle projectDirectory, const std::vector<Object>& ancestors) {
    RemoveMadeTree(ns, projectDirectory);
    for (const Object& ancestor : ancestors) {
        try {
            CallMethod(ns.get(names::os), rmdir, ancestor);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
}

// A new view model loaded from the project file of `projectDirectory`, or
// an empty object when the directory holds no project file.
Object OpenProject(const Namespace& ns, py::handle ProjectViewModel, py::handle projectDirectory) {
    Object project_file = ProjectFile(ns, projectDirectory);
    if (!PathExists(ns, project_file)) {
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
    Object x = Require(PyNumber_TrueDivide(Require(PyNumber_Subtract(screenWidth.ptr(), width.ptr())).ptr(),
                                               two.ptr()));
    Object y = Require(PyNumber_TrueDivide(Require(PyNumber_Subtract(screenheight.ptr(), height.ptr())).ptr(),
                                               two.ptr()));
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
Object AddProjectFor(const Namespace& ns, const Args& args, ModuleMember member) {
    Object NorvexModule = ObjectModelModule(ns);
    Object add = ns.get(names::addProject);
    return Call(add, args[0], args[1], args[2], args[3], args[4], member(NorvexModule));
}

// addPipingStudy / addStructureStudy: the same hand-over to addStudy.
Object AddStudyFor(const Namespace& ns, const Args& args, ModuleMember member) {
    Object NorvexModule = ObjectModelModule(ns);
    Object add = ns.get(names::addStudy);
    return Call(add, args[0], args[1], args[2], args[3], member(NorvexModule));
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
    if (!NotEquals(study, py::none())) {
        return Object();
    }
    return view_model;
}

}  // namespace

// --- project folders -----------------------------------------------------------

// addProjectFolder(directory, folderName): the joined path as built, or ""
// when something of that name exists already.
Object addProjectFolder(const Namespace& ns, const Args& args) {
    Object folder = ns.os_path(join, args[0], args[1]);
    if (PathExists(ns, folder)) {
        return Str("");
    }
    MakeDirectories(ns, folder);
    return folder;
}

Object removeProjectFolder(const Namespace& ns, const Args& args) {
    RemoveTree(ns, args[0]);
    return py::none();
}

// --- projects --------------------------------------------------------------------

// addProject(directory, projectName, studyName, screenWidth, screenheight, module)
// The directory is made before the object model is asked to fill it; when a
// later step fails, what this call made is removed again, so the name stays
// free for a call with good arguments.
Object addProject(const Namespace& ns, const Args& args) {
    Object projectDirectory = ns.os_path(join, args[0], args[1]);
    if (PathExists(ns, projectDirectory)) {
        return Str("");
    }
    std::vector<Object> ancestors = MissingAncestors(ns, projectDirectory);
    MakeDirectories(ns, projectDirectory);
    UndoneOnFailure(
        [&] {
            om::LoadAssembly(ns, om::assembly::kConduviaProject);
            Object ProjectViewModel = om::Import(ns, om::type::ProjectViewModel);
            Object Point = om::Import(ns, om::type::Point);
            Object view_model = om::NewProjectViewModel(ProjectViewModel);
            Object point = CentredPoint(Point, args[3], args[4]);
            om::CreateNewProject(view_model, projectDirectory, point, args[2], args[5]);
        },
        [&] { RemoveMadeProject(ns, projectDirectory, ancestors); });
    return projectDirectory;
}

Object addPipingProject(const Namespace& ns, const Args& args) {
    return AddProjectFor(ns, args, om::ModuleConduvia);
}

Object addStructureProject(const Namespace& ns, const Args& args) {
    return AddProjectFor(ns, args, om::ModuleFramvia);
}

Object removeProject(const Namespace& ns, const Args& args) {
    RemoveTree(ns, args[0]);
    return py::none();
}

// --- studies ---------------------------------------------------------------------

// addStudy(projectDirectory, studyName, screenWidth, screenheight, module):
// the new study as the project reads it back, or None when there is no
// project file or the name is taken.
Object addStudy(const Namespace& ns, const Args& args) {
    py::handle studyName = args[1];
    om::LoadAssembly(ns, om::assembly::kConduviaProject);
    Object ProjectViewModel = om::Import(ns, om::type::ProjectViewModel);
    Object Point = om::Import(ns, om::type::Point);
    Object view_model = OpenProject(ns, ProjectViewModel, args[0]);
    if (!view_model) {
        return py::none();
    }
    if (!Equals(om::GetStudy(view_model, studyName), py::none())) {
        return py::none();
    }
    Object point = CentredPoint(Point, args[2], args[3]);
    om::AddEmptyStudy(view_model, point, args[4], studyName);
    return om::GetStudy(view_model, studyName);
}

Object addPipingStudy(const Namespace& ns, const Args& args) {
    return AddStudyFor(ns, args, om::ModuleConduvia);
}

Object addStructureStudy(const Namespace& ns, const Args& args) {
    return AddStudyFor(ns, args, om::ModuleFramvia);
}

// removeStudy(projectDirectory, studyName).  Whether the last study of a
// project may go is the view model's decision.
Object removeStudy(const Namespace& ns, const Args& args) {
    py::handle studyName = args[1];
    om::LoadAssembly(ns, om::assembly::kConduviaProject);
    Object view_model = OpenProjectWithStudy(ns, args[0], studyName);
    if (view_model) {
        om::SetCurrentStudy(view_model, studyName);
        om::DeleteCurrentStudy(view_model);
    }
    return py::none();
}

// duplicateStudy(projectDirectory, studyName, copyStudyName).  The copy
// becomes the current study; it is selected again by the name the view
// model gave it, then renamed (when the view model accepts the name).
Object duplicateStudy(const Namespace& ns, const Args& args) {
    py::handle studyName = args[1];
    om::LoadAssembly(ns, om::assembly::kHelper);
    om::LoadAssembly(ns, om::assembly::kConduviaProject);
    Object view_model = OpenProjectWithStudy(ns, args[0], studyName);
    if (view_model) {
        om::SetCurrentStudy(view_model, studyName);
        om::DuplicateCurrentStudy(view_model);
        Object newStudyName = om::GetCurrentStudyName(view_model);
        om::SetCurrentStudy(view_model, newStudyName);
        om::RenameCurrentStudy(view_model, args[2]);
    }
    return py::none();
}

}  // namespace norvex::exports
