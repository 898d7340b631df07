// Project folders, projects and studies.
//
// Folders are plain directories made and removed with the host's os and
// shutil.  Projects and their studies belong to the object model's project
// view model: the functions here make the directory, find the project file,
// and make the view-model calls in a fixed order.  The view model stores
// every change itself; nothing here saves a project.
#include "bindings/object_model.hpp"
#include "export_names.hpp"
#include "exports.hpp"
#include "interpreter.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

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

// The ancestors of `path` that do not exist, nearest first: os.makedirs
// makes them along with `path`.
std::vector<Object> MissingAncestors(const Namespace& ns, py::handle path) {
    std::vector<Object> missing;
    Object current = py::reinterpret_borrow<Object>(path);
    for (;;) {
        Object parent = ns.dirname(current);
        if (!Truth(parent) || Equals(parent, current) || ns.exists(parent)) {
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
            CallMethod(ns.get(names::os), member::rmdir, ancestor);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
}

// --- creations that survive a kill --------------------------------------------
//
// A new project directory comes into its place whole, with a creation marker
// in it: it is made under a hidden name beside its place, the marker file is
// created in it and locked (flock: the system releases the lock when the
// process dies, kill -9 included), then the directory is renamed into place.
// The marker goes once the object model has stored the project, unlinked
// while still locked.  A project directory whose marker no process holds is
// what a killed creation left: the next addProject of that name removes it
// (or, when the project was stored already, only the marker) and creates the
// project again.  A creation killed before the rename leaves only its hidden
// directory, which blocks no name and goes at the next creation of the name.
// Where the system has no flock (Windows), nothing is taken for what a killed
// creation left: a directory of the name is taken as it stands, as before.

// The fcntl module, or the empty object where the system has none.
Object Fcntl() { return InterpreterModuleIfAny("fcntl"); }

bool RaisedOSError(py::error_already_set& error) { return error.matches(PyExc_OSError); }

// An open descriptor of the process's os module, closed when this goes (its
// lock with it); a failure of the close is dropped.
class Descriptor {
public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Close(); }

    void Hold(Object fd) { fd_ = std::move(fd); }
    py::handle get() const { return fd_; }

    void Close() noexcept {
        // A thread ended without the interpreter (ForcedUnwind) leaves the
        // descriptor to the process's end.
        if (!fd_ || !PyGILState_Check()) {
            return;
        }
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* os = PyImport_ImportModuleLevel("os", nullptr, nullptr, nullptr, 0);
        PyObject* closed = os == nullptr ? nullptr : PyObject_CallMethodOneArg(os, member::close.ptr(), fd_.ptr());
        Py_XDECREF(closed);
        Py_XDECREF(os);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        fd_ = Object();
    }

private:
    Object fd_;
};

Object Flags(py::handle os, std::initializer_list<const Name*> flags) {
    Object value = Require(PyLong_FromLong(0));
    for (const Name* flag : flags) {
        value = Require(PyNumber_Or(value.ptr(), GetAttr(os, *flag).ptr()));
    }
    return value;
}

Object MarkerOf(py::handle os, py::handle directory) {
    return CallMethod(GetAttr(os, member::path), member::join, directory, text::creation_marker.get());
}

// Whether the marker in `directory` is one no process holds: it is then
// left locked by `held`.  No marker, or a creation that still runs: false.
bool HeldByNoProcess(py::handle fcntl, py::handle os, py::handle directory, Descriptor& held) {
    Object marker = MarkerOf(os, directory);
    try {
        held.Hold(CallMethod(os, member::open, marker, GetAttr(os, member::O_RDONLY)));
        Object operation = Flags(fcntl, {&member::LOCK_EX, &member::LOCK_NB});
        CallMethod(fcntl, member::flock, held.get(), operation);
    } catch (py::error_already_set& error) {
        if (!RaisedOSError(error)) {
            throw;
        }
        return false;
    }
    // A creation that finished while this waited has unlinked its marker.
    return Truth(CallMethod(GetAttr(os, member::path), member::exists, marker));
}

// When `projectDirectory` is what a killed creation left, removes what that
// creation made and answers whether the name is free again.  A directory
// without a marker, a file, or a creation that still runs answer false.
bool RemovedKilledCreation(const Namespace& ns, py::handle projectDirectory) {
    Object fcntl = Fcntl();
    if (!fcntl) {
        return false;
    }
    Object os = InterpreterModule("os");
    Descriptor held;
    if (!HeldByNoProcess(fcntl, os, projectDirectory, held)) {
        return false;
    }
    if (ns.exists(ProjectFile(ns, projectDirectory))) {
        // Killed after the object model stored the project: it is complete.
        CallMethod(os, member::remove, MarkerOf(os, projectDirectory));
        return false;
    }
    RemoveMadeTree(ns, projectDirectory);
    return !ns.exists(projectDirectory);
}

// Removes the hidden directories that killed creations of the name `name`
// left in `parent` before their rename: ".NAME.", 8 characters, ".creating",
// with a marker no process holds, or none (killed before making it).
void RemoveKilledStagings(const Namespace& ns, py::handle fcntl, py::handle os, py::handle parent, py::handle prefix) {
    Object suffix = Str(".creating");
    Py_ssize_t length = Require(PyObject_Length(prefix.ptr())) + 8 + Require(PyObject_Length(suffix.ptr()));
    ForEach(CallMethod(os, member::listdir, parent), [&](py::handle entry) {
        if (!PyUnicode_Check(entry.ptr()) || PyUnicode_GetLength(entry.ptr()) != length ||
            PyUnicode_Tailmatch(entry.ptr(), prefix.ptr(), 0, length, -1) != 1 ||
            PyUnicode_Tailmatch(entry.ptr(), suffix.ptr(), 0, length, 1) != 1) {
            return;
        }
        Object staging = CallMethod(GetAttr(os, member::path), member::join, parent, entry);
        if (!Truth(CallMethod(GetAttr(os, member::path), member::isdir, staging))) {
            return;
        }
        Descriptor held;
        if (Truth(CallMethod(GetAttr(os, member::path), member::exists, MarkerOf(os, staging))) &&
            !HeldByNoProcess(fcntl, os, staging, held)) {
            return;
        }
        RemoveMadeTree(ns, staging);
    });
}

// Makes `projectDirectory` with its parents: the directory itself whole,
// with its marker created and locked by `held`.  False when another
// creation put a directory of that name in place first.
bool MakeMarkedDirectory(const Namespace& ns, py::handle projectDirectory, Descriptor& held) {
    Object fcntl = Fcntl();
    if (!fcntl) {
        MakeDirectories(ns, projectDirectory);
        return true;
    }
    Object os = InterpreterModule("os");
    Object os_path = GetAttr(os, member::path);
    Object absolute = CallMethod(os_path, member::abspath, projectDirectory);
    Object parent = CallMethod(os_path, member::dirname, absolute);
    Object name = CallMethod(os_path, member::basename, absolute);
    if (!Truth(CallMethod(os_path, member::exists, parent))) {
        MakeDirectories(ns, parent);
    }
    Object prefix = Concat(Str("."), Concat(name, Str(".")));
    if (PyUnicode_Check(prefix.ptr())) {
        RemoveKilledStagings(ns, fcntl, os, parent, prefix);
    }
    // os.mkdir, as os.makedirs makes the directory: its mode follows the umask.
    Object staging;
    for (int attempt = 0;; ++attempt) {
        Object random = Require(PySequence_GetSlice(
            GetAttr(CallMethod(InterpreterModule("uuid"), member::uuid4), member::hex).ptr(), 0, 8));
        staging = CallMethod(os_path, member::join, parent, Concat(Concat(prefix, random), Str(".creating")));
        try {
            CallMethod(os, member::mkdir, staging);
            break;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_FileExistsError) || attempt >= 100) {
                throw;
            }
        }
    }
    try {
        Object flags = Flags(os, {&member::O_WRONLY, &member::O_CREAT, &member::O_EXCL});
        held.Hold(CallMethod(os, member::open, MarkerOf(os, staging), flags));
        CallMethod(fcntl, member::flock, held.get(), GetAttr(fcntl, member::LOCK_EX));
        CallMethod(os, member::rename, staging, projectDirectory);
    } catch (ForcedUnwind&) {
        throw;
    } catch (py::error_already_set& error) {
        Handling handling(error);
        held.Close();
        RemoveMadeTree(ns, staging);
        if (RaisedOSError(error) && ns.exists(projectDirectory)) {
            return false;
        }
        throw;
    } catch (...) {
        held.Close();
        RemoveMadeTree(ns, staging);
        throw;
    }
    return true;
}

// The creation is complete: the marker goes while still locked.
void FinishCreation(py::handle projectDirectory, Descriptor& held) {
    if (!held.get()) {
        return;
    }
    Object os = InterpreterModule("os");
    CallMethod(os, member::remove, MarkerOf(os, projectDirectory));
    held.Close();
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
    // Sound behaviour: a directory a killed creation left does not hold the
    // name for good (see "creations that survive a kill").
    if (ns.exists(projectDirectory) && !RemovedKilledCreation(ns, projectDirectory)) {
        return Str("");
    }
    std::vector<Object> ancestors = MissingAncestors(ns, projectDirectory);
    Descriptor held;
    if (!MakeMarkedDirectory(ns, projectDirectory, held)) {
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
            FinishCreation(projectDirectory, held);
        },
        [&] {
            held.Close();
            RemoveMadeProject(ns, projectDirectory, ancestors);
        });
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
