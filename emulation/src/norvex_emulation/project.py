"""Namespace Norvex.Conduvia.Project: projects and their studies on disk
(and the file-name helper of Norvex.Helper).

A project lives in its project directory as "<directory name without its
last extension>.project" (UTF-8 JSON, documented in README.md). Each study
owns a model file "<study name>.velm" beside it. Every operation that changes
the project stores it before returning, atomically.
"""

import os

from norvex_emulation import dotnet, storage
from norvex_emulation.dotnet import Point, Ref, String, Value
from norvex_emulation.model import Layer, Model
from norvex_emulation.sdk import NorvexModule

PROJECT_FORMAT = "norvex-project"
PROJECT_VERSION = 1
PROJECT_EXTENSION = ".project"
MODEL_EXTENSION = ".velm"

_FORBIDDEN = set('<>:"/\\|?*') | {chr(c) for c in range(32)}
_RESERVED = {"CON", "PRN", "AUX", "NUL"} | {
    "%s%d" % (prefix, n) for prefix in ("COM", "LPT") for n in range(1, 10)}


class FileNameHelper:
    """File-name rules shared by the product's documents."""

    def __init__(self, *args):
        raise dotnet.InvalidOperationException("FileNameHelper is a static class.")

    @staticmethod
    def IsValidFileName(name: str) -> bool:
        """True when ``name`` can name a file on every platform the product
        runs on: not empty, no path separator or reserved character, no
        trailing blank or dot, not a reserved device name."""
        if not isinstance(name, str) or not name or name in (".", ".."):
            return False
        if any(ch in _FORBIDDEN for ch in name) or name[-1] in " .":
            return False
        return name.split(".")[0].upper() not in _RESERVED

    @staticmethod
    def GetProjectFileName(projectDirectory: str) -> str:
        """The project file of a project directory."""
        dotnet.require_text(projectDirectory, "projectDirectory")
        base = os.path.splitext(os.path.basename(projectDirectory))[0]
        return os.path.join(projectDirectory, base + PROJECT_EXTENSION)


class StudyModel:
    """A study of a project, as seen when it was asked for."""

    def __init__(self, name, module, position, directory):
        self._name = name
        self._module = module
        self._position = position
        self._directory = directory

    @property
    def Name(self) -> str:
        return self._name

    @property
    def Module(self) -> NorvexModule:
        return self._module

    @property
    def Position(self) -> Point:
        return Point(self._position.X, self._position.Y)

    @property
    def ModelFileName(self) -> str:
        return os.path.join(self._directory, self._name + MODEL_EXTENSION)

    def LoadModel(self) -> Model:
        """The study's model, loaded from its model file."""
        model = Model()
        model.LoadFromFile(self.ModelFileName)
        return model

    def __eq__(self, other):
        if not isinstance(other, StudyModel):
            return NotImplemented
        return (self._name, self._directory) == (other._name, other._directory)

    def __hash__(self):
        return hash((self._name, self._directory))

    def ToString(self):
        return self._name

    def __repr__(self):
        return "StudyModel(%r, %s)" % (self._name, self._module.name)


def _empty_model(module):
    model = Model(module)
    model.Layers.Add(Layer("0"))
    return model


def _point_entry(point):
    return {"x": point.X, "y": point.Y}


def _read_point(entry):
    if not isinstance(entry, dict):
        raise ValueError("position must be an object")
    x, y = entry.get("x"), entry.get("y")
    return Point(x, y)


class ProjectViewModel:
    """A project and its current study."""

    def __init__(self, *args):
        dotnet.check_overload("ProjectViewModel..ctor", args, (dotnet.Object,))
        self._owner = args[0]
        self._path = None
        self._name = None
        self._description = ""
        self._position = Point(0.0, 0.0)
        self._studies = []          # [{"name", "module", "position"}]
        self._current = None

    # -- state --------------------------------------------------------------

    @property
    def ProjectFileName(self) -> str:
        return self._path

    @property
    def ProjectName(self) -> str:
        return self._name

    @property
    def Description(self) -> str:
        return self._description

    @property
    def StudyNames(self) -> list:
        return [study["name"] for study in self._studies]

    def _directory(self):
        return os.path.dirname(self._path)

    def _require_project(self):
        if self._path is None:
            raise dotnet.InvalidOperationException("No project is loaded.")

    def _find(self, name):
        for study in self._studies:
            if study["name"] == name:
                return study
        return None

    def _model_file(self, name):
        return os.path.join(self._directory(), name + MODEL_EXTENSION)

    def _usable_name(self, name):
        """A name the project can give a new or renamed study."""
        return (FileNameHelper.IsValidFileName(name) and self._find(name) is None
                and not os.path.exists(self._model_file(name)))

    def _to_document(self):
        return {"format": PROJECT_FORMAT, "version": PROJECT_VERSION,
                "name": self._name, "description": self._description,
                "position": _point_entry(self._position),
                "currentStudy": self._current,
                "studies": [{"name": s["name"], "module": s["module"].name,
                             "position": _point_entry(s["position"]),
                             "model": s["name"] + MODEL_EXTENSION}
                            for s in self._studies]}

    def _store(self):
        storage.atomic_write_text(self._path, storage.dump_json(self._to_document()))

    def _change(self, apply, undo_files=None):
        """Apply an in-memory change and store the project; when storing
        fails, restore the previous state and undo the file operations."""
        saved = (list(self._studies), self._current)
        apply()
        try:
            self._store()
        except BaseException:
            self._studies, self._current = saved
            if undo_files:
                undo_files()
            raise

    # -- operations ---------------------------------------------------------

    def CreateNewProject(self, projectDirectory: str, position: Point,
                         description: str, studyName: str,
                         module: NorvexModule) -> None:
        """Create a project in an existing, project-less directory, with a
        first study of the given name and module, and store it."""
        args = (projectDirectory, position, description, studyName, module)
        dotnet.check_overload("ProjectViewModel.CreateNewProject", args,
                              (String, Ref(Point), String, String, Value(NorvexModule)))
        dotnet.require_text(projectDirectory, "projectDirectory")
        if position is None:
            raise dotnet.ArgumentNullException("position")
        if not os.path.isdir(projectDirectory):
            raise dotnet.DirectoryNotFoundException(
                "Could not find a part of the path '%s'." % projectDirectory)
        path = FileNameHelper.GetProjectFileName(projectDirectory)
        if os.path.exists(path):
            raise dotnet.IOException("The directory '%s' holds a project already."
                                     % projectDirectory)
        if not FileNameHelper.IsValidFileName(studyName or ""):
            raise dotnet.ArgumentException(
                "'%s' is not a valid study name." % studyName, "studyName")
        model_file = os.path.join(projectDirectory, studyName + MODEL_EXTENSION)
        if os.path.exists(model_file):
            raise dotnet.IOException("The file '%s' exists already." % model_file)
        _empty_model(module).SaveToFile(model_file)
        self._path = path
        self._name = os.path.splitext(os.path.basename(projectDirectory))[0]
        self._description = description or ""
        self._position = Point(position.X, position.Y)
        self._studies = [{"name": studyName, "module": module,
                          "position": Point(position.X, position.Y)}]
        self._current = studyName
        try:
            self._store()
        except BaseException:
            os.remove(model_file)
            self._path = None
            self._studies, self._current = [], None
            raise

    def LoadFromFile(self, path: str) -> None:
        """Load the project stored in ``path``; anything that is no valid
        project file raises and leaves the view model as it was."""
        dotnet.check_overload("ProjectViewModel.LoadFromFile", (path,), (String,))
        document = storage.read_json_document(path, "project file",
                                              PROJECT_FORMAT, PROJECT_VERSION)
        try:
            studies = []
            for entry in document["studies"]:
                name = entry["name"]
                if not FileNameHelper.IsValidFileName(name) or any(
                        s["name"] == name for s in studies):
                    raise ValueError("invalid or repeated study name %r" % (name,))
                studies.append({"name": name,
                                "module": NorvexModule[entry["module"]],
                                "position": _read_point(entry["position"])})
            if not studies:
                raise ValueError("a project holds at least one study")
            current = document.get("currentStudy")
            if current not in [s["name"] for s in studies]:
                current = studies[0]["name"]
            name = document["name"]
            description = document.get("description", "")
            if not isinstance(name, str) or not isinstance(description, str):
                raise ValueError("name and description must be strings")
            position = _read_point(document["position"])
        except (KeyError, TypeError, ValueError, dotnet.DotNetException) as error:
            raise dotnet.InvalidDataException(
                "'%s' is not a valid project file: %s" % (path, error)) from None
        self._path = path
        self._name, self._description, self._position = name, description, position
        self._studies, self._current = studies, current

    def GetStudy(self, studyName: str) -> StudyModel:
        """The study of that name, or None."""
        dotnet.check_overload("ProjectViewModel.GetStudy", (studyName,), (String,))
        self._require_project()
        study = self._find(studyName)
        if study is None:
            return None
        return StudyModel(study["name"], study["module"], study["position"],
                          self._directory())

    def AddEmptyStudy(self, position: Point, module: NorvexModule,
                      studyName: str) -> None:
        """Add an empty study (a model with layer "0") and store the project.
        A name that is taken or no valid file name raises ArgumentException."""
        args = (position, module, studyName)
        dotnet.check_overload("ProjectViewModel.AddEmptyStudy", args,
                              (Ref(Point), Value(NorvexModule), String))
        if position is None:
            raise dotnet.ArgumentNullException("position")
        dotnet.require_text(studyName, "studyName")
        self._require_project()
        if not self._usable_name(studyName):
            raise dotnet.ArgumentException(
                "The study name '%s' is taken or is no valid file name."
                % studyName, "studyName")
        model_file = self._model_file(studyName)
        _empty_model(module).SaveToFile(model_file)
        study = {"name": studyName, "module": module,
                 "position": Point(position.X, position.Y)}
        self._change(lambda: self._studies.append(study),
                     lambda: os.remove(model_file))

    def SetCurrentStudy(self, studyName: str) -> None:
        dotnet.check_overload("ProjectViewModel.SetCurrentStudy", (studyName,), (String,))
        self._require_project()
        if self._find(studyName) is None:
            raise dotnet.ArgumentException(
                "The project has no study named '%s'." % studyName, "studyName")

        def apply():
            self._current = studyName
        self._change(apply)

    def GetCurrentStudyName(self) -> str:
        self._require_project()
        return self._current

    def _current_study(self):
        self._require_project()
        study = self._find(self._current)
        if study is None:
            raise dotnet.InvalidOperationException("There is no current study.")
        return study

    def DeleteCurrentStudy(self) -> None:
        """Delete the current study and its model file; the last study of a
        project cannot be deleted (InvalidOperationException)."""
        study = self._current_study()
        if len(self._studies) == 1:
            raise dotnet.InvalidOperationException(
                "The study '%s' is the last study of the project and cannot "
                "be deleted." % study["name"])
        index = self._studies.index(study)

        def apply():
            self._studies = [s for s in self._studies if s is not study]
            self._current = self._studies[max(index - 1, 0)]["name"]
        self._change(apply)
        try:
            os.remove(self._model_file(study["name"]))
        except FileNotFoundError:
            pass

    def DuplicateCurrentStudy(self) -> None:
        """Copy the current study under a new unique name; the copy becomes
        the current study."""
        study = self._current_study()
        base = study["name"] + " - Copy"
        name, number = base, 1
        while not self._usable_name(name):
            number += 1
            name = "%s (%d)" % (base, number)
        source, target = self._model_file(study["name"]), self._model_file(name)
        if os.path.exists(source):
            storage.atomic_copy(source, target)
        else:
            _empty_model(study["module"]).SaveToFile(target)
        copy = {"name": name, "module": study["module"],
                "position": Point(study["position"].X, study["position"].Y)}
        index = self._studies.index(study)

        def apply():
            self._studies.insert(index + 1, copy)
            self._current = name
        self._change(apply, lambda: os.remove(target))

    def RenameCurrentStudy(self, newName: str) -> bool:
        """Rename the current study and its model file. A name that is empty,
        taken or no valid file name leaves the study as it is (False)."""
        dotnet.check_overload("ProjectViewModel.RenameCurrentStudy", (newName,), (String,))
        study = self._current_study()
        if not newName or not self._usable_name(newName):
            return False
        old_name = study["name"]
        source, target = self._model_file(old_name), self._model_file(newName)
        moved = os.path.exists(source)
        if moved:
            os.replace(source, target)
        renamed = dict(study, name=newName)

        def apply():
            self._studies = [renamed if s is study else s for s in self._studies]
            self._current = newName

        def undo():
            if moved:
                os.replace(target, source)
        self._change(apply, undo)
        return True
