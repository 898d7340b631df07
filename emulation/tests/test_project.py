"""Projects and studies through ProjectViewModel, as the module drives it:
a fresh view model per call, every change found on disk afterwards."""

import json
import os

import pytest

import clr
from norvex_emulation import assembly, dotnet, storage

ASSEMBLIES = os.path.join(os.path.dirname(assembly.__file__), "assemblies")
for _name in ("Norvex.SDK.dll", "Norvex.Conduvia.Core.dll", "Norvex.Conduvia.Project.dll"):
    clr.AddReference(os.path.join(ASSEMBLIES, _name))

from Norvex.SDK import NorvexModule  # noqa: E402
from Norvex.Conduvia.Core import Model  # noqa: E402
from Norvex.Conduvia.Project import ProjectViewModel  # noqa: E402
from System.Windows import Point  # noqa: E402

POINT = Point((1920 - 300) / 2, (1080 - 400) / 2)


def project_file(directory):
    base = os.path.splitext(os.path.basename(directory))[0]
    return os.path.join(directory, base + ".project")


def load(directory):
    view = ProjectViewModel(None)
    view.LoadFromFile(project_file(directory))
    return view


@pytest.fixture
def project(tmp_path):
    """A project "Plant" with the studies S1 (piping) and S2 (structure)."""
    directory = str(tmp_path / "Plant")
    os.makedirs(directory)
    ProjectViewModel(None).CreateNewProject(directory, POINT, "", "S1",
                                            NorvexModule.Conduvia)
    load(directory).AddEmptyStudy(POINT, NorvexModule.Framvia, "S2")
    return directory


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
    assert velm.Module is NorvexModule.Framvia
    assert [layer.Name for layer in velm.Layers] == ["0"]


@pytest.mark.parametrize("args, error", [
    (("{dir}/missing", POINT, "", "S", NorvexModule.Conduvia),
     dotnet.DirectoryNotFoundException),
    (("{dir}", POINT, "", "a/b", NorvexModule.Conduvia), dotnet.ArgumentException),
    (("{dir}", POINT, "", "S", 0), TypeError),
    (("{dir}", (810, 340), "", "S", NorvexModule.Conduvia), TypeError),
    (("{dir}", POINT, "", "S"), TypeError),
])
def test_create_project_checks_its_arguments(tmp_path, args, error):
    args = (args[0].replace("{dir}", str(tmp_path)),) + args[1:]
    with pytest.raises(error):
        ProjectViewModel(None).CreateNewProject(*args)
    assert not any(name.endswith(".project") for name in os.listdir(tmp_path))


def test_create_project_refuses_an_existing_project(project):
    before = open(project_file(project)).read()
    with pytest.raises(dotnet.IOException):
        ProjectViewModel(None).CreateNewProject(project, POINT, "", "S9",
                                                NorvexModule.Conduvia)
    assert open(project_file(project)).read() == before


def test_added_study_is_stored(project):
    view = load(project)
    assert view.StudyNames == ["S1", "S2"]
    assert view.GetStudy("S2").Module is NorvexModule.Framvia
    assert os.path.isfile(os.path.join(project, "S2.velm"))
    for name in ("S2", "", "bad|name"):
        with pytest.raises(dotnet.ArgumentException):
            view.AddEmptyStudy(POINT, NorvexModule.Conduvia, name)
    assert load(project).StudyNames == ["S1", "S2"]


def test_failed_store_leaves_project_and_files_unchanged(project, monkeypatch):
    before = open(project_file(project)).read()
    view = load(project)
    real_replace = storage.os.replace

    def replace(source, target):
        if target.endswith(".project"):
            raise OSError("disk full")
        real_replace(source, target)
    monkeypatch.setattr(storage.os, "replace", replace)
    with pytest.raises(OSError):
        view.AddEmptyStudy(POINT, NorvexModule.Conduvia, "S3")
    with pytest.raises(OSError):
        view.DuplicateCurrentStudy()
    monkeypatch.undo()
    assert view.StudyNames == ["S1", "S2"]
    assert open(project_file(project)).read() == before
    assert sorted(os.listdir(project)) == ["Plant.project", "S1.velm", "S2.velm"]


def test_delete_current_study(project):
    view = load(project)
    view.SetCurrentStudy("S2")
    view.DeleteCurrentStudy()
    assert load(project).StudyNames == ["S1"]
    assert not os.path.exists(os.path.join(project, "S2.velm"))
    view = load(project)
    view.SetCurrentStudy("S1")
    with pytest.raises(dotnet.InvalidOperationException):
        view.DeleteCurrentStudy()
    assert load(project).StudyNames == ["S1"]
    with pytest.raises(dotnet.ArgumentException):
        view.SetCurrentStudy("S2")


def test_duplicate_current_study_gets_unique_names(project):
    velm = Model()
    velm.LoadFromFile(os.path.join(project, "S1.velm"))
    velm.AddNode(1, 0, 0, 0)
    velm.SaveToFile(os.path.join(project, "S1.velm"))
    names = []
    for _ in range(2):
        view = load(project)
        view.SetCurrentStudy("S1")
        view.DuplicateCurrentStudy()
        names.append(view.GetCurrentStudyName())
    assert names == ["S1 - Copy", "S1 - Copy (2)"]
    view = load(project)
    assert view.StudyNames == ["S1", "S1 - Copy (2)", "S1 - Copy", "S2"]
    assert view.GetCurrentStudyName() == "S1 - Copy (2)"
    copy = Model()
    copy.LoadFromFile(view.GetStudy("S1 - Copy").ModelFileName)
    assert copy.NodeCount == 1


@pytest.mark.parametrize("name", ["", "S2", "S1", "a/b", "a\\b", "CON", "x.", "x:y", "nul.txt"])
def test_rename_leaves_the_study_for_unusable_names(project, name):
    view = load(project)
    view.SetCurrentStudy("S1")
    assert view.RenameCurrentStudy(name) is False
    assert load(project).StudyNames == ["S1", "S2"]
    assert os.path.isfile(os.path.join(project, "S1.velm"))


def test_rename_moves_the_model_file(project):
    view = load(project)
    view.SetCurrentStudy("S1")
    assert view.RenameCurrentStudy("Main line") is True
    view = load(project)
    assert view.StudyNames == ["Main line", "S2"]
    assert view.GetCurrentStudyName() == "Main line"
    assert sorted(os.listdir(project)) == ["Main line.velm", "Plant.project", "S2.velm"]


@pytest.mark.parametrize("document", [
    "not json",
    {"format": "norvex-velm", "version": 1},
    {"format": "norvex-project", "version": 1, "name": "P", "position": {"x": 0, "y": 0},
     "studies": []},
    {"format": "norvex-project", "version": 1, "name": "P", "position": {"x": 0, "y": 0},
     "studies": [{"name": "A", "module": "Plumbing", "position": {"x": 0, "y": 0}}]},
    {"format": "norvex-project", "version": 1, "name": "P", "position": {"x": 0, "y": 0},
     "studies": [{"name": "A", "module": "Conduvia", "position": {"x": "0", "y": 0}}]},
])
def test_load_refuses_what_is_no_project_file(tmp_path, document):
    path = tmp_path / "P.project"
    path.write_text(document if isinstance(document, str) else json.dumps(document))
    with pytest.raises(dotnet.InvalidDataException):
        ProjectViewModel(None).LoadFromFile(str(path))


def test_operations_need_a_project():
    view = ProjectViewModel(None)
    with pytest.raises(dotnet.InvalidOperationException):
        view.GetStudy("S1")
    with pytest.raises(TypeError):
        ProjectViewModel()
