"""Projects and studies through ProjectViewModel, as the module drives it:
a fresh view model per call, every change found on disk afterwards."""

import json
import math
import os
import struct

import pytest

import object_model  # noqa: F401  (references the assemblies)
from Norvex.SDK import NorvexModule
from Norvex.Conduvia.Core import Model
from Norvex.Conduvia.Project import ProjectViewModel
from Norvex.Helper import FileNameHelper
from System import (ArgumentException, ArgumentNullException, InvalidOperationException,
                    UnauthorizedAccessException)
from System.IO import DirectoryNotFoundException, IOException, InvalidDataException
from System.Windows import Point

POINT = Point((1920 - 300) / 2, (1080 - 400) / 2)


def project_file(directory):
    base = os.path.splitext(os.path.basename(directory))[0]
    return os.path.join(directory, base + ".project")


def load(directory):
    view = ProjectViewModel(None)
    view.LoadFromFile(project_file(directory))
    return view


def names(view):
    return list(view.StudyNames)


@pytest.fixture
def project(tmp_path):
    """A project "Plant" with the studies S1 (piping) and S2 (structure)."""
    directory = str(tmp_path / "Plant")
    os.makedirs(directory)
    ProjectViewModel(None).CreateNewProject(directory, POINT, "", "S1",
                                            NorvexModule.Conduvia)
    load(directory).AddEmptyStudy(POINT, NorvexModule.Framvia, "S2")
    return directory


@pytest.mark.parametrize("directory", [
    "Line.B", "Plant", ".hidden", "a.b.c", "Plant/", "été 2"])
def test_project_file_name_agrees_with_the_scripts_rule(tmp_path, directory):
    path = os.path.join(str(tmp_path), directory)
    assert FileNameHelper.GetProjectFileName(path) == project_file(path)


@pytest.mark.parametrize("name, valid", [
    ("Line 2", True), ("été", True), ("a.b", True), ("", False), (None, False),
    ("a/b", False), ("a\\b", False), ("x.", False), ("x ", False), ("..", False),
    ("CON", False), ("nul.txt", False), ("com1", False), ("COM10", True),
    ("x:y", False), ("tab\there", False)])
def test_valid_file_names(name, valid):
    assert FileNameHelper.IsValidFileName(name) is valid


def test_create_project_stores_file_and_first_study(tmp_path):
    directory = str(tmp_path / "Line.B")
    os.makedirs(directory)
    ProjectViewModel(None).CreateNewProject(directory, POINT, "", "Main",
                                            NorvexModule.Framvia)
    assert sorted(os.listdir(directory)) == ["Line.project", "Main.velm"]
    view = load(directory)
    study = view.GetStudy("Main")
    assert (study.Name, study.Module, study.Position) == \
        ("Main", NorvexModule.Framvia, Point(810.0, 340.0))
    assert view.GetCurrentStudyName() == "Main"
    assert view.GetStudy("main") is None
    velm = Model()
    velm.LoadFromFile(study.ModelFileName)
    assert velm.Module == NorvexModule.Framvia
    assert [layer.Name for layer in velm.Layers] == ["0"]


@pytest.mark.parametrize("args, error", [
    (("{dir}/missing", POINT, "", "S", NorvexModule.Conduvia), DirectoryNotFoundException),
    (("{dir}", POINT, "", "a/b", NorvexModule.Conduvia), ArgumentException),
    (("{dir}", POINT, "", None, NorvexModule.Conduvia), ArgumentException),
    ((None, POINT, "", "S", NorvexModule.Conduvia), ArgumentNullException),
    (("{dir}", POINT, "", "S", 0), TypeError),
    (("{dir}", None, "", "S", NorvexModule.Conduvia), TypeError),
    (("{dir}", (810, 340), "", "S", NorvexModule.Conduvia), TypeError),
    (("{dir}", POINT, "", "S"), TypeError),
])
def test_create_project_checks_its_arguments(tmp_path, args, error):
    if args[0] is not None:
        args = (args[0].replace("{dir}", str(tmp_path)),) + args[1:]
    with pytest.raises(error):
        ProjectViewModel(None).CreateNewProject(*args)
    assert os.listdir(tmp_path) == []


def test_create_project_refuses_an_existing_project(project):
    before = open(project_file(project)).read()
    with pytest.raises(IOException):
        ProjectViewModel(None).CreateNewProject(project, POINT, "", "S9",
                                                NorvexModule.Conduvia)
    assert open(project_file(project)).read() == before


def test_added_study_is_stored(project):
    view = load(project)
    assert names(view) == ["S1", "S2"]
    assert view.GetStudy("S2").Module == NorvexModule.Framvia
    assert os.path.isfile(os.path.join(project, "S2.velm"))
    for name in ("S2", "", "bad|name"):
        with pytest.raises(ArgumentException):
            view.AddEmptyStudy(POINT, NorvexModule.Conduvia, name)
    assert names(load(project)) == ["S1", "S2"]


def test_failed_store_leaves_project_and_files_unchanged(project):
    """The project file cannot be replaced (a directory took its place): each
    change is undone in memory and on disk."""
    path = project_file(project)
    before = open(path).read()
    view = load(project)
    os.remove(path)
    os.mkdir(path)
    try:
        for change in (lambda: view.AddEmptyStudy(POINT, NorvexModule.Conduvia, "S3"),
                       view.DuplicateCurrentStudy,
                       lambda: view.RenameCurrentStudy("S9"),
                       lambda: view.SetCurrentStudy("S2")):
            with pytest.raises(UnauthorizedAccessException):
                change()
            assert names(view) == ["S1", "S2"] and view.GetCurrentStudyName() == "S1"
    finally:
        os.rmdir(path)
        with open(path, "w") as stream:
            stream.write(before)
    assert sorted(os.listdir(project)) == ["Plant.project", "S1.velm", "S2.velm"]


def test_delete_current_study(project):
    view = load(project)
    view.SetCurrentStudy("S2")
    view.DeleteCurrentStudy()
    assert names(load(project)) == ["S1"]
    assert not os.path.exists(os.path.join(project, "S2.velm"))
    view = load(project)
    view.SetCurrentStudy("S1")
    with pytest.raises(InvalidOperationException):
        view.DeleteCurrentStudy()
    assert names(load(project)) == ["S1"]
    with pytest.raises(ArgumentException):
        view.SetCurrentStudy("S2")


def test_duplicate_current_study_gets_unique_names(project):
    velm = Model()
    velm.LoadFromFile(os.path.join(project, "S1.velm"))
    velm.AddNode(1, 0, 0, 0)
    velm.SaveToFile(os.path.join(project, "S1.velm"))
    made = []
    for _ in range(2):
        view = load(project)
        view.SetCurrentStudy("S1")
        view.DuplicateCurrentStudy()
        made.append(view.GetCurrentStudyName())
    assert made == ["S1 - Copy", "S1 - Copy (2)"]
    view = load(project)
    assert names(view) == ["S1", "S1 - Copy (2)", "S1 - Copy", "S2"]
    assert view.GetCurrentStudyName() == "S1 - Copy (2)"
    assert view.GetStudy("S1 - Copy").LoadModel().NodeCount == 1


@pytest.mark.parametrize("name", ["", None, "S2", "S1", "a/b", "a\\b", "CON", "x.", "x:y", "nul.txt"])
def test_rename_leaves_the_study_for_unusable_names(project, name):
    view = load(project)
    view.SetCurrentStudy("S1")
    assert view.RenameCurrentStudy(name) is False
    assert names(load(project)) == ["S1", "S2"]
    assert os.path.isfile(os.path.join(project, "S1.velm"))


def test_rename_moves_the_model_file(project):
    view = load(project)
    view.SetCurrentStudy("S1")
    assert view.RenameCurrentStudy("Main line é") is True
    view = load(project)
    assert names(view) == ["Main line é", "S2"]
    assert view.GetCurrentStudyName() == "Main line é"
    assert sorted(os.listdir(project)) == ["Main line é.velm", "Plant.project", "S2.velm"]


# A project file as the earlier emulation wrote it: these stay loadable.
STORED = """{
  "format": "norvex-project",
  "version": 1,
  "name": "Plant",
  "description": "",
  "position": {
    "x": 810.0,
    "y": 340.0
  },
  "currentStudy": "S2",
  "studies": [
    {
      "name": "S1",
      "module": "Conduvia",
      "position": {
        "x": 810.0,
        "y": 340.0
      },
      "model": "S1.velm"
    },
    {
      "name": "S2",
      "module": "Framvia",
      "position": {
        "x": 10,
        "y": 2.5
      },
      "model": "S2.velm"
    }
  ]
}
"""


def test_stored_project_files_load_and_are_written_back_alike(tmp_path):
    directory = tmp_path / "Plant"
    directory.mkdir()
    path = directory / "Plant.project"
    path.write_text(STORED, encoding="utf-8")
    view = load(str(directory))
    assert names(view) == ["S1", "S2"] and view.GetCurrentStudyName() == "S2"
    assert view.GetStudy("S2").Position == Point(10, 2.5)
    view.SetCurrentStudy("S2")
    assert path.read_text(encoding="utf-8") == STORED.replace('"x": 10,', '"x": 10.0,')


@pytest.mark.parametrize("document", [
    "not json",
    b"\xff\xfe",
    {"format": "norvex-velm", "version": 1},
    {"format": "norvex-project", "version": 2},
    {"format": "norvex-project", "version": True},
    {"format": "norvex-project", "version": 1, "name": "P", "position": {"x": 0, "y": 0},
     "studies": []},
    {"format": "norvex-project", "version": 1, "name": "P", "position": {"x": 0, "y": 0},
     "studies": [{"name": "A", "module": "Plumbing", "position": {"x": 0, "y": 0}}]},
    {"format": "norvex-project", "version": 1, "name": "P", "position": {"x": 0, "y": 0},
     "studies": [{"name": "A", "module": "Conduvia", "position": {"x": "0", "y": 0}}]},
    {"format": "norvex-project", "version": 1, "name": "P", "position": {"x": 0, "y": 0},
     "studies": [{"name": "A", "module": "Conduvia", "position": {"x": 0, "y": 0}},
                 {"name": "A", "module": "Framvia", "position": {"x": 0, "y": 0}}]},
    {"format": "norvex-project", "version": 1, "name": 7, "position": {"x": 0, "y": 0},
     "studies": [{"name": "A", "module": "Conduvia", "position": {"x": 0, "y": 0}}]},
])
def test_load_refuses_what_is_no_project_file(tmp_path, document):
    path = tmp_path / "P.project"
    if isinstance(document, bytes):
        path.write_bytes(document)
    else:
        path.write_text(document if isinstance(document, str) else json.dumps(document))
    view = ProjectViewModel(None)
    with pytest.raises(InvalidDataException):
        view.LoadFromFile(str(path))
    assert view.ProjectFileName is None


def test_operations_need_a_project():
    view = ProjectViewModel(None)
    for call in (lambda: view.GetStudy("S1"), view.GetCurrentStudyName,
                 view.DeleteCurrentStudy, view.DuplicateCurrentStudy):
        with pytest.raises(InvalidOperationException):
            call()
    with pytest.raises(TypeError):
        ProjectViewModel()


@pytest.mark.parametrize("x, y", [
    (0.1683, 1e-05), (1e16, 1e15), (5e-324, 1.7976931348623157e308), (0.1 + 0.2, -0.0),
    (9.999999999999999e-05, 2.2250738585072014e-308), (-943305.0469559873, 3.2172847620808852e-229),
    (-1.5471825031341819e-78, 5.912237979902339e+194), (-4.2653749046806e-310, 1e-300)])
def test_numbers_are_stored_as_the_host_writes_them(tmp_path, x, y):
    """Shortest text that reads back exactly, in the host's notation: the same
    bytes as the project files written by earlier versions."""
    directory = str(tmp_path / "P")
    os.makedirs(directory)
    ProjectViewModel(None).CreateNewProject(directory, Point(x, y), "", "S", NorvexModule.Conduvia)
    text = open(project_file(directory), encoding="utf-8").read()
    assert '"x": %s,\n' % json.dumps(x) in text and '"y": %s\n' % json.dumps(y) in text
    assert json.loads(text)["position"] == {"x": x, "y": y}


@pytest.mark.parametrize("literal", [
    "6.074087132825169e-80", "-3.181868639673727e-308", "1.171590943692764e-297", "9007199254740993",
    "2.4703282292062328e-324", "1.7976931348623159e308", "1e400", "1e99999999999", "0.1683", "-0.0"])
def test_stored_numbers_read_back_as_the_host_reads_them(tmp_path, literal):
    """Nearest double to the stored text (the runtime's own parser misreads
    some of them by a unit in the last place, or overflows); a value beyond
    the largest double, an infinity for the host, is refused with its line."""
    path = tmp_path / "P.project"
    path.write_text(json.dumps({
        "format": "norvex-project", "version": 1, "name": "P", "position": {"x": 0, "y": 0},
        "studies": [{"name": "S", "module": "Conduvia", "position": {"x": 0, "y": 0}}]
    }).replace('"position": {"x": 0, "y": 0}}', '"position": {"x": %s, "y": 0}}' % literal))
    view = ProjectViewModel(None)
    if math.isinf(float(literal)):
        with pytest.raises(InvalidDataException, match="line 1: a position coordinate must be a finite number"):
            view.LoadFromFile(str(path))
        return
    view.LoadFromFile(str(path))
    assert struct.pack("<d", view.GetStudy("S").Position.X) == struct.pack("<d", float(literal))
