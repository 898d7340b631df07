"""Project folders, projects and studies: the directories made and removed,
the project-file rule, the point, and the exact calls into the project view
model (recording doubles); then whole projects against the emulated
installation."""

import decimal
import fractions
import os
import sys
import types

import pytest
from norvex_emulation.kill_points import every_kill_point, have_strace

from support import LINKS, MODES, SPECIAL_FILES, SETUP_ERROR, Double, Journal, NullLike, RecordingPath, install_namespace, posix_only

PROJECT_DLL = "Norvex.Conduvia.Project.dll"
SDK_DLL = "Norvex.SDK.dll"
HELPER_DLL = "Norvex.Helper.dll"
LONG_NAME = "n" * 300  # longer than any file-name component allows


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    """A working directory of the test's own; the earlier one comes back
    after the test (the removals move the process)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def guarded(core):
    """Past the set-up guard, without touching the object model."""
    core._validSetup_ = True
    return core


@pytest.fixture
def om(guarded, monkeypatch):
    """Recording doubles for `load_dll`, Norvex.SDK, the project namespace
    and System.Windows.Point; calls land in the returned journal."""
    journal = Journal()
    monkeypatch.setattr(guarded, "load_dll", Double(journal, "load_dll"))
    journal.sdk = install_namespace(monkeypatch, "Norvex.SDK", journal, NorvexModule=None)
    install_namespace(monkeypatch, "Norvex.Conduvia.Project", journal, ProjectViewModel=None)
    install_namespace(monkeypatch, "System.Windows", journal, Point=None)
    return journal


def make_project_dir(parent, name, file_name=None):
    """A project directory holding its project file (contents don't matter
    to the doubles)."""
    directory = parent / name
    directory.mkdir()
    (directory / (file_name or os.path.splitext(name)[0] + ".project")).write_text("{}")
    return directory


def studies_answer(*answers):
    """GetStudy results, one per call in order."""
    queue = list(answers)
    return lambda name: queue.pop(0)


# --- project folders ---------------------------------------------------------------


def test_add_project_folder_returns_the_joined_path_as_built(guarded, tmp_path):
    directory = str(tmp_path / "missing")  # made together with the folder
    name = os.path.join("Area 1", ".", "Unit")
    folder = guarded.addProjectFolder(directory, name)
    assert folder == os.path.join(directory, name)  # not normalised
    assert os.path.isdir(os.path.join(directory, "Area 1", "Unit"))


def test_add_project_folder_with_an_absolute_name_drops_the_directory(guarded, tmp_path):
    target = str(tmp_path / "abs" / "Folder")
    assert guarded.addProjectFolder(str(tmp_path / "ignored"), target) == target
    assert os.path.isdir(target) and not os.path.exists(tmp_path / "ignored")


@pytest.mark.parametrize("kind", ["directory", "file"])
def test_add_project_folder_on_an_existing_path_returns_empty(guarded, tmp_path, kind):
    path = tmp_path / "Existing"
    if kind == "directory":
        path.mkdir()
        (path / "keep.txt").write_text("kept")
    else:
        path.write_text("kept")
    assert guarded.addProjectFolder(str(tmp_path), "Existing") == ""
    assert (path / "keep.txt" if kind == "directory" else path).read_text() == "kept"


@pytest.mark.parametrize(
    "directory, name, error",
    [
        (None, "Folder", TypeError),
        ("{tmp}", 7, TypeError),
        ("{tmp}", LONG_NAME, OSError),
        ("{tmp}/blocker", "Folder", OSError),  # a file stands where a parent must go
    ],
)
def test_add_project_folder_errors_come_from_the_host(guarded, tmp_path, directory, name, error):
    (tmp_path / "blocker").write_text("")
    if isinstance(directory, str):
        directory = directory.format(tmp=tmp_path)
    with pytest.raises(error):
        guarded.addProjectFolder(directory, name)


def test_add_project_folder_with_an_empty_name_is_the_existing_directory(guarded, tmp_path):
    assert guarded.addProjectFolder(str(tmp_path), "") == ""


@pytest.fixture(params=["removeProjectFolder", "removeProject"])
def remove(request, guarded):
    """The two removals share one routine: every case runs against both."""
    return getattr(guarded, request.param)


def make_tree(root):
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "sub" / "deeper" / "file.txt").write_text("x")
    (root / "top.txt").write_text("y")


@pytest.mark.parametrize(
    "spelling, start",
    [
        ("absolute", "cwd"),
        ("absolute/", "cwd"),  # trailing separator: the folder itself goes
        ("absolute", "inside"),  # standing inside the folder
        ("relative", "cwd"),
        ("bare", "parent"),  # bare name: removed from the working directory
    ],
)
def test_remove_moves_to_the_parent_then_removes(remove, cwd, monkeypatch, spelling, start):
    parent = cwd / "Projects"
    folder = parent / "Plant"
    make_tree(folder)
    if start == "inside":
        monkeypatch.chdir(folder / "sub")
    elif start == "parent":
        monkeypatch.chdir(parent)
    argument = {
        "absolute": str(folder),
        "absolute/": str(folder) + os.sep,
        "relative": os.path.join("Projects", "Plant"),
        "bare": "Plant",
    }[spelling]
    assert remove(argument) is None
    assert not folder.exists()
    assert os.getcwd() == str(parent)


@pytest.mark.parametrize("kind", ["missing", "file"])
def test_remove_leaves_missing_paths_and_files_alone(remove, cwd, kind):
    target = cwd / "target"
    if kind == "file":
        target.write_text("kept")
    elsewhere = cwd / "elsewhere"
    elsewhere.mkdir()
    os.chdir(elsewhere)
    assert remove(str(target)) is None
    assert os.getcwd() == str(elsewhere)
    assert kind == "missing" or target.read_text() == "kept"


def recording_host(monkeypatch, core, log, rmtree):
    """Puts an `os` recording chdir and the given rmtree into the namespace."""

    def chdir(path):
        log.append(("chdir", path))
        os.chdir(path)

    monkeypatch.setattr(core, "os", types.SimpleNamespace(path=os.path, chdir=chdir))
    monkeypatch.setattr(core, "shutil", types.SimpleNamespace(rmtree=rmtree))


def test_remove_uses_the_namespace_modules_in_order(guarded, remove, cwd, monkeypatch):
    log = []
    recording_host(monkeypatch, guarded, log, lambda p: log.append(("rmtree", p, os.getcwd())))
    (cwd / "Plant").mkdir()
    remove(os.path.join(".", "Plant", ""))
    assert log == [("chdir", str(cwd)), ("rmtree", str(cwd / "Plant"), str(cwd))]


@pytest.mark.parametrize("failing", ["chdir", "rmtree"])
def test_remove_swallows_ordinary_errors(guarded, remove, cwd, monkeypatch, capsys, failing):
    def boom(*args):
        raise PermissionError(13, "in use")

    (cwd / "Plant").mkdir()
    monkeypatch.setattr(guarded, "shutil", types.SimpleNamespace(rmtree=boom))
    if failing == "chdir":
        monkeypatch.setattr(guarded, "os", types.SimpleNamespace(path=os.path, chdir=boom))
    assert remove(str(cwd / "Plant")) is None
    assert capsys.readouterr() == ("", "")


def test_remove_keeps_what_was_removed_before_a_failure(guarded, remove, cwd, monkeypatch):
    import shutil

    make_tree(cwd / "Plant")

    def rmtree_stopping_at_deeper(path):
        shutil.rmtree(os.path.join(path, "sub", "deeper"))
        raise OSError(16, "busy")

    monkeypatch.setattr(guarded, "shutil", types.SimpleNamespace(rmtree=rmtree_stopping_at_deeper))
    assert remove(str(cwd / "Plant")) is None
    assert not (cwd / "Plant" / "sub" / "deeper").exists()
    assert (cwd / "Plant" / "top.txt").exists()
    assert os.getcwd() == str(cwd)


def test_remove_lets_interrupts_through(guarded, remove, cwd, monkeypatch):
    def interrupted(path):
        raise KeyboardInterrupt

    (cwd / "Plant").mkdir()
    monkeypatch.setattr(guarded, "shutil", types.SimpleNamespace(rmtree=interrupted))
    with pytest.raises(KeyboardInterrupt):
        remove(str(cwd / "Plant"))


def test_remove_with_a_non_string_raises_the_host_error(remove):
    with pytest.raises(TypeError):
        remove(3.5)


# --- projects: calls into the object model -----------------------------------------


@pytest.mark.parametrize("front_end, member", [("addPipingProject", "Conduvia"), ("addStructureProject", "Framvia")])
def test_project_front_ends_hand_over_to_add_project(core, om, monkeypatch, front_end, member):
    monkeypatch.setattr(core, "addProject", Double(om, "addProject"))
    result = getattr(core, front_end)("dir", "P", "S", 1920, 1080)
    module = getattr(om.sdk.NorvexModule, member)
    assert om == [
        ("load_dll", (SDK_DLL,), {}),
        ("addProject", ("dir", "P", "S", 1920, 1080, module), {}),
    ]
    assert repr(result) == "<double addProject()>"


def test_add_project_makes_the_directory_then_asks_the_view_model(core, om, tmp_path):
    directory = os.path.join(str(tmp_path), "Plant A")
    om.results["load_dll"] = lambda name: om.append(("directory exists", (os.path.isdir(directory),), {}))
    point = om.results["Point"] = object()

    assert core.addProject(str(tmp_path), "Plant A", "S1", 1920, 1080, "module") == directory
    assert om == [
        ("load_dll", (PROJECT_DLL,), {}),
        ("directory exists", (True,), {}),
        ("ProjectViewModel", (None,), {}),
        ("Point", (810.0, 340.0), {}),
        ("ProjectViewModel().CreateNewProject", (directory, point, "", "S1", "module"), {}),
    ]


@pytest.mark.parametrize(
    "width, height",
    [
        (1920, 1080),
        (1280, 1024),
        (200, 300),  # below the area: negative, passed on
        (1921, 1081),
        (1920.5, 1080.0),
        (True, False),
        (fractions.Fraction(1921), fractions.Fraction(1081)),
        (decimal.Decimal("1921"), decimal.Decimal("1080")),
    ],
)
@pytest.mark.parametrize("function", ["addProject", "addStudy"])
def test_point_uses_the_host_arithmetic(core, om, tmp_path, function, width, height):
    om.results["ProjectViewModel().GetStudy"] = studies_answer(None, "study")
    if function == "addProject":
        core.addProject(str(tmp_path), "P", "S", width, height, "m")
    else:
        core.addStudy(str(make_project_dir(tmp_path, "P")), "S", width, height, "m")
    (x, y), = [args for path, args, _ in om if path == "Point"]
    expected = ((width - 300) / 2, (height - 400) / 2)
    assert (x, y) == expected
    assert (type(x), type(y)) == tuple(map(type, expected))


def test_add_project_on_an_existing_path_does_nothing_even_without_set_up(initial_values, tmp_path):
    (tmp_path / "Plant").mkdir()
    (tmp_path / "File").write_text("")
    assert initial_values.addProject(str(tmp_path), "Plant", "S", 1920, 1080, None) == ""
    assert initial_values.addProject(str(tmp_path), "File", "S", 1920, 1080, None) == ""
    assert initial_values._dlls_ == []


@pytest.mark.parametrize(
    "name, existing",
    [
        ("Plant", []),
        (os.path.join("new", "deeper", "Plant"), []),  # the parents made with it go too
        (os.path.join("kept", "Plant"), ["kept"]),  # an existing parent stays
        (os.path.join("kept", "Plant") + os.sep, ["kept"]),
    ],
)
@pytest.mark.parametrize("failure", ["arithmetic", "object model", "interrupt"])
def test_add_project_removes_what_it_made_when_a_later_step_fails(core, om, tmp_path, name, existing, failure):
    for directory in existing:
        (tmp_path / directory).mkdir()
    width = "1920" if failure == "arithmetic" else 1920
    raised = {"arithmetic": TypeError, "object model": OSError, "interrupt": KeyboardInterrupt}[failure]

    def create(directory, *rest):
        (tmp_path / name / "half-written").write_text("")
        raise raised("refused")

    om.results["ProjectViewModel().CreateNewProject"] = create
    with pytest.raises(raised):
        core.addProject(str(tmp_path), name, "S", width, 1080, "m")
    assert sorted(os.listdir(tmp_path)) == existing

    om.results.pop("ProjectViewModel().CreateNewProject")
    om.clear()
    assert core.addProject(str(tmp_path), name, "S", 1920, 1080, "m") == os.path.join(str(tmp_path), name)
    assert om.paths()[-1] == "ProjectViewModel().CreateNewProject"


@pytest.mark.parametrize(
    "directory, name, error",
    [
        (None, "P", TypeError),
        ("{tmp}", b"P", TypeError),
        ("{tmp}", LONG_NAME, OSError),
    ],
)
def test_add_project_bad_names_fail_before_the_object_model(core, om, tmp_path, directory, name, error):
    if isinstance(directory, str):
        directory = directory.format(tmp=tmp_path)
    with pytest.raises(error):
        core.addProject(directory, name, "S", 1920, 1080, "m")
    assert om == []


# --- studies: calls into the object model -----------------------------------------


@pytest.mark.parametrize(
    "directory_name, file_name",
    [
        ("Plant A", "Plant A.project"),
        ("Line.B", "Line.project"),  # only the last extension goes
        ("a.b.c", "a.b.project"),
    ],
)
@pytest.mark.parametrize(
    "call",
    [
        lambda core, d: core.addStudy(d, "S", 1920, 1080, "m"),
        lambda core, d: core.removeStudy(d, "S"),
        lambda core, d: core.duplicateStudy(d, "S", "C"),
    ],
    ids=["addStudy", "removeStudy", "duplicateStudy"],
)
def test_project_file_rule(core, om, tmp_path, call, directory_name, file_name):
    om.results["ProjectViewModel().GetStudy"] = None
    directory = make_project_dir(tmp_path, directory_name, file_name)
    call(core, str(directory))
    assert om.calls("ProjectViewModel().LoadFromFile") == [((str(directory / file_name),), {})]


def test_project_file_rule_looks_each_function_up_before_its_arguments(core, om, tmp_path, monkeypatch):
    directory = make_project_dir(tmp_path, "Line.B")
    log = []
    monkeypatch.setattr(core, "os", types.SimpleNamespace(path=RecordingPath(log)))
    core.addStudy(str(directory), "S", 1920, 1080, "m")
    assert log[:6] == [
        ("get", "join"), ("get", "splitext"), ("get", "basename"),
        ("call", "basename"), ("call", "splitext"), ("call", "join"),
    ]


@pytest.mark.parametrize(
    "front_end, target, member",
    [
        ("addPipingProject", "addProject", "Conduvia"),
        ("addStructureProject", "addProject", "Framvia"),
        ("addPipingStudy", "addStudy", "Conduvia"),
        ("addStructureStudy", "addStudy", "Framvia"),
    ],
)
def test_front_ends_look_the_target_up_before_reading_the_member(core, om, monkeypatch, front_end, target, member):
    class NorvexModule:
        def __getattr__(self, name):
            monkeypatch.setattr(core, target, Double(om, "rebound while reading the member"))
            return name

    install_namespace(monkeypatch, "Norvex.SDK", om, NorvexModule=NorvexModule())
    monkeypatch.setattr(core, target, Double(om, target))
    arguments = ("dir", "P", "S", 1920, 1080) if target == "addProject" else ("dir", "S", 1920, 1080)
    getattr(core, front_end)(*arguments)
    assert om.paths() == ["load_dll", target]
    assert om.calls(target) == [(arguments + (member,), {})]


@pytest.mark.parametrize(
    "call, loads",
    [
        (lambda core, d: core.addStudy(d, "S", 1920, 1080, "m"), [PROJECT_DLL]),
        (lambda core, d: core.removeStudy(d, "S"), [PROJECT_DLL]),
        (lambda core, d: core.duplicateStudy(d, "S", "C"), [HELPER_DLL, PROJECT_DLL]),
    ],
    ids=["addStudy", "removeStudy", "duplicateStudy"],
)
def test_missing_project_file_returns_none_after_loading(core, om, tmp_path, call, loads):
    (tmp_path / "Line.B").mkdir()
    (tmp_path / "Line.B" / "Line.B.project").write_text("{}")  # the wrong name
    assert call(core, str(tmp_path / "Line.B")) is None
    assert om == [("load_dll", (name,), {}) for name in loads]


@pytest.mark.parametrize("namespace", ["Norvex.Conduvia.Project", "System.Windows"])
def test_add_study_imports_before_looking_for_the_project_file(core, om, tmp_path, monkeypatch, namespace):
    monkeypatch.setitem(sys.modules, namespace, None)  # the import now fails
    with pytest.raises(ImportError):
        core.addStudy(str(tmp_path / "nothing here"), "S", 1920, 1080, "m")


@pytest.mark.parametrize("front_end, member", [("addPipingStudy", "Conduvia"), ("addStructureStudy", "Framvia")])
def test_study_front_ends_hand_over_to_add_study(core, om, monkeypatch, front_end, member):
    monkeypatch.setattr(core, "addStudy", Double(om, "addStudy"))
    getattr(core, front_end)("dir", "S", 1920, 1080)
    module = getattr(om.sdk.NorvexModule, member)
    assert om == [("load_dll", (SDK_DLL,), {}), ("addStudy", ("dir", "S", 1920, 1080, module), {})]


def test_add_study_calls_in_order_and_returns_the_study_read_back(core, om, tmp_path):
    directory = make_project_dir(tmp_path, "Plant")
    om.results["ProjectViewModel().GetStudy"] = studies_answer(None, "the new study")
    point = om.results["Point"] = object()
    assert core.addStudy(str(directory), "S2", 1920, 1080, "module") == "the new study"
    assert om == [
        ("load_dll", (PROJECT_DLL,), {}),
        ("ProjectViewModel", (None,), {}),
        ("ProjectViewModel().LoadFromFile", (str(directory / "Plant.project"),), {}),
        ("ProjectViewModel().GetStudy", ("S2",), {}),
        ("Point", (810.0, 340.0), {}),
        ("ProjectViewModel().AddEmptyStudy", (point, "module", "S2"), {}),
        ("ProjectViewModel().GetStudy", ("S2",), {}),
    ]


def test_add_study_with_a_taken_name_changes_nothing(core, om, tmp_path):
    om.results["ProjectViewModel().GetStudy"] = "existing study"
    assert core.addStudy(str(make_project_dir(tmp_path, "Plant")), "S1", 1920, 1080, "m") is None
    assert om.paths()[-1] == "ProjectViewModel().GetStudy"


def test_add_study_with_a_bad_screen_size_adds_nothing(core, om, tmp_path):
    om.results["ProjectViewModel().GetStudy"] = None
    with pytest.raises(TypeError):
        core.addStudy(str(make_project_dir(tmp_path, "Plant")), "S", 1920, None, "m")
    assert "ProjectViewModel().AddEmptyStudy" not in om.paths()


def test_remove_study_calls_in_order(core, om, tmp_path):
    directory = make_project_dir(tmp_path, "Plant")
    om.results["ProjectViewModel().GetStudy"] = "study"
    assert core.removeStudy(str(directory), "S1") is None
    assert om == [
        ("load_dll", (PROJECT_DLL,), {}),
        ("ProjectViewModel", (None,), {}),
        ("ProjectViewModel().LoadFromFile", (str(directory / "Plant.project"),), {}),
        ("ProjectViewModel().GetStudy", ("S1",), {}),
        ("ProjectViewModel().SetCurrentStudy", ("S1",), {}),
        ("ProjectViewModel().DeleteCurrentStudy", (), {}),
    ]


@pytest.mark.parametrize("copy_name", ["Copy", "S1", ""])  # used even when taken or empty
def test_duplicate_study_calls_in_order(core, om, tmp_path, copy_name):
    directory = make_project_dir(tmp_path, "Plant")
    om.results["ProjectViewModel().GetStudy"] = "study"
    om.results["ProjectViewModel().GetCurrentStudyName"] = "S1 - Copy"
    assert core.duplicateStudy(str(directory), "S1", copy_name) is None
    assert om == [
        ("load_dll", (HELPER_DLL,), {}),
        ("load_dll", (PROJECT_DLL,), {}),
        ("ProjectViewModel", (None,), {}),
        ("ProjectViewModel().LoadFromFile", (str(directory / "Plant.project"),), {}),
        ("ProjectViewModel().GetStudy", ("S1",), {}),
        ("ProjectViewModel().SetCurrentStudy", ("S1",), {}),
        ("ProjectViewModel().DuplicateCurrentStudy", (), {}),
        ("ProjectViewModel().GetCurrentStudyName", (), {}),
        ("ProjectViewModel().SetCurrentStudy", ("S1 - Copy",), {}),
        ("ProjectViewModel().RenameCurrentStudy", (copy_name,), {}),
    ]


@pytest.mark.parametrize("missing", [None, NullLike()], ids=["None", "equal to None"])
@pytest.mark.parametrize(
    "call",
    [lambda core, d: core.removeStudy(d, "S"), lambda core, d: core.duplicateStudy(d, "S", "C")],
    ids=["removeStudy", "duplicateStudy"],
)
def test_unknown_study_is_left_alone(core, om, tmp_path, call, missing):
    om.results["ProjectViewModel().GetStudy"] = missing
    assert call(core, str(make_project_dir(tmp_path, "Plant"))) is None
    assert om.paths()[-1] == "ProjectViewModel().GetStudy"


def test_add_study_compares_with_none_by_equality(core, om, tmp_path):
    om.results["ProjectViewModel().GetStudy"] = studies_answer(NullLike(), "new")
    assert core.addStudy(str(make_project_dir(tmp_path, "Plant")), "S", 1920, 1080, "m") == "new"
    assert "ProjectViewModel().AddEmptyStudy" in om.paths()


def test_view_model_errors_propagate_unchanged(core, om, tmp_path):
    class Refused(Exception):
        pass

    def refuse():
        raise Refused("last study")

    om.results["ProjectViewModel().GetStudy"] = "study"
    om.results["ProjectViewModel().DeleteCurrentStudy"] = refuse
    with pytest.raises(Refused, match="last study"):
        core.removeStudy(str(make_project_dir(tmp_path, "Plant")), "S")


# --- end to end against the emulated installation ----------------------------------


@pytest.fixture
def projects(set_up, tmp_path, cwd):
    """A projects directory of the test's own."""
    directory = tmp_path / "Projects"
    directory.mkdir()
    return directory


def project_document(project_directory):
    import json

    name = os.path.splitext(os.path.basename(project_directory))[0]
    with open(os.path.join(project_directory, name + ".project"), encoding="utf-8") as stream:
        return json.load(stream)


def study_names(project_directory):
    return [study["name"] for study in project_document(project_directory)["studies"]]


def test_project_life_end_to_end(set_up, projects):
    from Norvex.SDK import NorvexModule

    cc = set_up
    folder = cc.addProjectFolder(str(projects), "Site")
    assert folder == os.path.join(str(projects), "Site")

    plant = cc.addPipingProject(folder, "Plant.v2", "Main", 1920, 1080)
    assert plant == os.path.join(folder, "Plant.v2")
    assert study_names(plant) == ["Main"]
    assert project_document(plant)["position"] == {"x": 810.0, "y": 340.0}
    assert cc.addPipingProject(folder, "Plant.v2", "Other", 1920, 1080) == ""

    frame = cc.addStructureStudy(plant, "Frame", 1280, 1024)
    assert (frame.Name, frame.Module) == ("Frame", NorvexModule.Framvia)
    assert (frame.Position.X, frame.Position.Y) == (490.0, 312.0)
    assert cc.addPipingStudy(plant, "Frame", 1920, 1080) is None  # taken
    assert cc.addPipingStudy(plant, "Pipe", 1920, 1080).Module == NorvexModule.Conduvia

    assert cc.duplicateStudy(plant, "Main", "Main copy") is None
    assert study_names(plant) == ["Main", "Main copy", "Frame", "Pipe"]
    assert os.path.isfile(os.path.join(plant, "Main copy.velm"))
    cc.duplicateStudy(plant, "Main", "Frame")  # taken: the copy keeps its given name
    assert "Main - Copy" in study_names(plant)
    assert cc.duplicateStudy(plant, "Nobody", "X") is None
    assert cc.removeStudy(plant, "Nobody") is None

    for name in ["Main copy", "Main - Copy", "Frame", "Pipe"]:
        assert cc.removeStudy(plant, name) is None
    assert study_names(plant) == ["Main"]
    with pytest.raises(Exception, match="last study"):
        cc.removeStudy(plant, "Main")
    assert study_names(plant) == ["Main"]

    structure = cc.addStructureProject(folder, "Frames", "F1", 1920, 1080)
    assert project_document(structure)["studies"][0]["module"] == "Framvia"

    assert cc.removeProject(plant) is None
    assert not os.path.exists(plant) and os.getcwd() == folder
    assert cc.removeProjectFolder(folder) is None
    assert not os.path.exists(folder) and os.getcwd() == str(projects)


@pytest.mark.parametrize(
    "study_name",
    ["", "a/b", "a" + os.sep + "b", "bad:name", "n" * 300, 12],
    ids=["empty", "slash", "separator", "reserved", "long", "number"],
)
def test_bad_study_names_are_refused_without_a_broken_project(set_up, projects, study_name):
    cc = set_up
    plant = cc.addPipingProject(str(projects), "Plant", "Main", 1920, 1080)
    before = project_document(plant)
    with pytest.raises(Exception) as raised:
        cc.addPipingStudy(plant, study_name, 1920, 1080)
    assert not isinstance(raised.value, SystemError)
    assert project_document(plant) == before

    with pytest.raises(Exception):
        cc.addPipingProject(str(projects), "Fresh", study_name, 1920, 1080)
    # the directory made before the object model refused is gone again, so
    # the name is free for a good call
    assert not os.path.exists(projects / "Fresh")
    fresh = cc.addPipingProject(str(projects), "Fresh", "Main", 1920, 1080)
    assert study_names(fresh) == ["Main"]


def test_rename_to_a_bad_name_keeps_the_duplicate(set_up, projects):
    cc = set_up
    plant = cc.addPipingProject(str(projects), "Plant", "Main", 1920, 1080)
    cc.duplicateStudy(plant, "Main", "a/b")
    assert study_names(plant) == ["Main", "Main - Copy"]


@pytest.mark.parametrize("name", ["a/b", os.path.join("Area", "Plant")])
def test_project_names_with_separators_nest(set_up, projects, name):
    cc = set_up
    plant = cc.addPipingProject(str(projects), name, "Main", 1920, 1080)
    assert plant == os.path.join(str(projects), name)
    assert cc.addPipingStudy(plant, "Second", 1920, 1080).Name == "Second"
    assert study_names(plant) == ["Main", "Second"]


def test_project_functions_before_set_up(initial_values, tmp_path):
    cc = initial_values
    with pytest.raises(OSError) as raised:
        cc.addProject(str(tmp_path), "Plant", "S", 1920, 1080, None)
    assert raised.value.args == (SETUP_ERROR,)
    assert not (tmp_path / "Plant").exists()  # made before the library load, removed after it failed
    (tmp_path / "Plant").mkdir()
    with pytest.raises(OSError, match="Invalid setup"):
        cc.addStudy(str(tmp_path / "Plant"), "S", 1920, 1080, None)
    for call in (
        lambda: cc.addPipingProject(str(tmp_path), "Other", "S", 1920, 1080),
        lambda: cc.addStructureStudy(str(tmp_path / "Plant"), "S", 1920, 1080),
    ):
        with pytest.raises(OSError, match="Invalid setup"):
            call()
    assert sorted(os.listdir(tmp_path)) == ["Plant"]
    assert cc._dlls_ == []


# --- kills and concurrent writers, in child processes ------------------------------
#
# A child sets up, says "ready" and waits; strace, attached to it, kills it on
# entry to the n-th call of one file-changing system call (before the call
# does anything).  n = 1, 2, ... for each such call until the operation
# completes kills it once before every step that changes a file.

def kill_at_every_step(installation, reset, operation, check):
    from support import child_environment

    prepare = "import norvex_computer as cc\nassert cc.setup_norvex_computer(%r, cc.NorvexModule.Conduvia)" % (
        installation.root)
    return every_kill_point(reset, prepare, operation, check, env=child_environment(installation.environment()))


def project_listing(plant):
    """The project's files, checked: the project file and one loadable model
    per study, nothing else."""
    names = study_names(plant)
    assert sorted(os.listdir(plant)) == sorted([os.path.basename(plant) + ".project"] + [n + ".velm" for n in names])
    return names


def is_staging(name):
    """The hidden name a creation stages its directory under."""
    import re

    return re.fullmatch(r"\.creating-[0-9a-f]{12}", name) is not None


@pytest.mark.skipif(not have_strace(), reason="kills at chosen system calls need strace")
def test_a_killed_project_creation_leaves_nothing_or_the_project(set_up, installation, projects):
    cc = set_up
    plant = os.path.join(str(projects), "Plant")
    notes = os.path.join(plant, "notes.txt")

    def reset():
        import shutil

        shutil.rmtree(str(projects))
        projects.mkdir()

    def check(done):
        import stat

        left = os.listdir(str(projects))
        assert all(is_staging(name) for name in left if name != "Plant")
        for name in left:   # a record is its owner's only
            record = os.path.join(str(projects), name, ".norvex-creating")
            if os.path.exists(record):
                assert stat.S_IMODE(os.stat(record).st_mode) & 0o077 == 0
        saved = os.path.isdir(plant)
        if saved:  # the user saves a file into what the kill left
            with open(notes, "w") as stream:
                stream.write("mine")
        again = cc.addPipingProject(str(projects), "Plant", "Main", 1920, 1080)
        assert again in (plant, "")
        if done:
            assert again == ""
        assert os.listdir(str(projects)) == ["Plant"]   # hidden leftovers gone with a retry
        if saved:
            with open(notes) as stream:
                assert stream.read() == "mine"
            os.remove(notes)
        # a kill right after the project was stored may leave the object
        # model's record of the change, which the next load clears
        assert cc.addPipingStudy(plant, "Main", 1920, 1080) is None
        assert project_listing(plant) == ["Main"]

    operation = "cc.addPipingProject(%r, 'Plant', 'Main', 1920, 1080)" % str(projects)
    assert kill_at_every_step(installation, reset, operation, check) >= 6


def killed_creation(installation, projects, calls, left):
    """The first kill of a creation of projects/Plant, at the n-th of
    `calls`, after which left(plant) holds; None when none does."""
    import shutil

    from norvex_emulation.kill_points import run_killed_at
    from support import child_environment

    prepare = "import norvex_computer as cc\nassert cc.setup_norvex_computer(%r, cc.NorvexModule.Conduvia)" % (
        installation.root)
    operation = "cc.addPipingProject(%r, 'Plant', 'Main', 1920, 1080)" % str(projects)
    plant = projects / "Plant"
    for n in range(1, 30):
        shutil.rmtree(str(projects))
        projects.mkdir()
        if run_killed_at(calls, n, prepare, operation, env=child_environment(installation.environment())):
            return None
        if left(plant):
            return plant
    return None


@pytest.mark.skipif(not have_strace(), reason="kills at chosen system calls need strace")
def test_a_creation_killed_after_storing_keeps_the_project_it_stored(set_up, installation, projects):
    """Killed between storing the project and clearing its marker: the
    project, used since, is the user's; the next creation of the name
    only clears the marker."""
    cc = set_up

    def stored_and_marked(plant):
        return (plant / "Plant.project").exists() and len(os.listdir(str(plant))) > 2

    plant = killed_creation(installation, projects, "unlink,unlinkat", stored_and_marked)
    assert plant is not None
    assert cc.addPipingStudy(str(plant), "Other", 1920, 1080).Name == "Other"
    assert cc.addPipingProject(str(projects), "Plant", "Main", 1920, 1080) == ""
    assert project_listing(str(plant)) == ["Main", "Other"]


@pytest.mark.skipif(not have_strace(), reason="kills at chosen system calls need strace")
def test_a_killed_recovery_is_recovered_by_the_next_call(set_up, installation, projects):
    """A creation killed once its directory is in place with half of the
    project in it, then its recovery killed at every step: the next call
    finishes it, and a file the user saved there in between stays."""
    import shutil

    cc = set_up

    def half_made(plant):
        return plant.is_dir() and not (plant / "Plant.project").exists() and len(os.listdir(str(plant))) > 2

    plant = killed_creation(installation, projects, "fsync,fdatasync", half_made)
    assert plant is not None
    (plant / "notes.txt").write_text("mine")
    saved = str(projects.parent / "saved")
    shutil.copytree(str(plant), saved)

    def reset():
        shutil.rmtree(str(plant))
        shutil.copytree(saved, str(plant))

    def check(done):
        if not (plant / "Plant.project").exists():   # a failed take-over leaves it as it was
            with pytest.raises(Exception, match="not a valid study name"):
                cc.addPipingProject(str(projects), "Plant", "bad:name", 1920, 1080)
            assert (plant / "notes.txt").exists() and (plant / ".norvex-creating").exists()
        again = cc.addPipingProject(str(projects), "Plant", "Main", 1920, 1080)
        assert again in ("", str(plant))
        if done:
            assert again == ""
        assert os.listdir(str(projects)) == ["Plant"]
        assert (plant / "notes.txt").read_text() == "mine"
        (plant / "notes.txt").unlink()
        assert cc.addPipingStudy(str(plant), "Main", 1920, 1080) is None  # clears the view model's record
        assert project_listing(str(plant)) == ["Main"]

    operation = "cc.addPipingProject(%r, 'Plant', 'Main', 1920, 1080)" % str(projects)
    assert kill_at_every_step(installation, reset, operation, check) >= 6


# A record that a creation killed in it leaves beside its project directory.
DEAD_RECORD = b"norvex-project-creation\nPlant\n"


@pytest.mark.parametrize("where, kind", [
    pytest.param(where, kind, marks={"fifo": posix_only(SPECIAL_FILES), "link": posix_only(LINKS)}.get(kind, ()))
    for where in ("project", "staging") for kind in ("fifo", "link", "held", "another's", "empty")
    if (where, kind) != ("staging", "another's")])  # a staging's names any
def test_only_a_dead_creation_record_is_taken(set_up, projects, where, kind):
    """A FIFO or a link at the record's name (not waited on, not followed),
    a record a live creation holds, one naming another directory, an empty
    one: the directory is not a killed creation's and stays as it is."""
    import threading

    directory = projects / ("Plant" if where == "project" else ".creating-0123456789ab")
    directory.mkdir()
    marker = directory / ".norvex-creating"
    elsewhere = projects.parent / "record"
    elsewhere.write_bytes(DEAD_RECORD)
    if kind == "fifo":
        os.mkfifo(str(marker))
    elif kind == "link":
        os.symlink(str(elsewhere), str(marker))
    else:
        marker.write_bytes({"held": DEAD_RECORD, "another's": DEAD_RECORD.replace(b"Plant", b"Other"),
                            "empty": b""}[kind])
    if os.name == "nt":  # the module's lock there: msvcrt's, of the first byte
        import msvcrt

        held = os.open(str(marker), os.O_RDWR)
        if kind == "held":
            msvcrt.locking(held, msvcrt.LK_NBLCK, 1)
    else:
        import fcntl

        held = os.open(str(marker), os.O_RDONLY | os.O_NONBLOCK)
        if kind == "held":
            fcntl.flock(held, fcntl.LOCK_EX)
    answers = []
    name = "Plant" if where == "project" else "Other"
    caller = threading.Thread(target=lambda: answers.append(
        set_up.addPipingProject(str(projects), name, "Main", 1920, 1080)))
    caller.start()
    caller.join(60)
    if caller.is_alive():
        os.close(os.open(str(marker), os.O_WRONLY | os.O_NONBLOCK))  # lets the stuck open go on
        caller.join()
        pytest.fail("the call waited on a FIFO")
    os.close(held)
    assert answers == (["" if where == "project" else str(projects / "Other")])
    assert os.listdir(str(directory)) == [".norvex-creating"] and elsewhere.read_bytes() == DEAD_RECORD


def test_a_creation_another_one_overtakes_answers_empty(set_up, projects, monkeypatch):
    """Another creation puts its directory in place between the look and
    the rename: this one leaves it alone, and its own staging goes."""
    rename = os.rename
    plant = os.path.join(str(projects), "Plant")

    def overtaken(source, target):
        if target != plant:
            return rename(source, target)
        monkeypatch.setattr(os, "rename", rename)
        os.mkdir(target)
        open(os.path.join(target, "theirs"), "w").close()
        return rename(source, target)

    monkeypatch.setattr(os, "rename", overtaken)
    assert set_up.addPipingProject(str(projects), "Plant", "Main", 1920, 1080) == ""
    assert os.listdir(str(projects)) == ["Plant"] and os.listdir(plant) == ["theirs"]


@posix_only("an open file cannot be removed on Windows")
def test_a_record_unlinked_while_it_is_looked_at_is_left_to_its_creation(set_up, projects, monkeypatch):
    """A creation that finishes (its project stored, its record unlinked)
    between the opening and the locking of its record by another call."""
    import fcntl

    plant = set_up.addPipingProject(str(projects), "Plant", "Main", 1920, 1080)
    marker = os.path.join(plant, ".norvex-creating")
    with open(marker, "wb") as stream:
        stream.write(DEAD_RECORD)
    flock = fcntl.flock

    def finishing(fd, operation):
        monkeypatch.setattr(fcntl, "flock", flock)
        os.remove(marker)
        return flock(fd, operation)

    monkeypatch.setattr(fcntl, "flock", finishing)
    assert set_up.addPipingProject(str(projects), "Plant", "Other", 1920, 1080) == ""
    assert project_listing(plant) == ["Main"]


def literal_add_project(cc, directory, projectName, studyName, screenWidth, screenheight):
    """The steps of addPipingProject without any of the module's machinery."""
    from Norvex.Conduvia.Project import ProjectViewModel
    from Norvex.SDK import NorvexModule
    from System.Windows import Point

    projectDirectory = os.path.join(directory, projectName)
    if os.path.exists(projectDirectory):
        return ""
    os.makedirs(projectDirectory)
    point = Point((screenWidth - 300) / 2, (screenheight - 400) / 2)
    ProjectViewModel(None).CreateNewProject(projectDirectory, point, "", studyName, NorvexModule.Conduvia)
    return projectDirectory


@pytest.mark.parametrize(
    "name",
    ["n" * 255, "\u00e9" * 127 + "n", "n" * 256, "a/../b", "a/b/../../c", "e/..", "a/.", "Plant/",
     "file/Plant", "file/x/Plant"],
    ids=["255 bytes", "255 bytes UTF-8", "256 bytes", "a/../b", "a/b/../../c", "e/..", "a/.", "trailing /",
         "under a file", "two under a file"],
)
def test_project_names_are_taken_as_os_makedirs_takes_them(set_up, tmp_path, name):
    """The same answer, error and files as the plain steps, beside them;
    nothing made outside the folder named."""
    cc = set_up
    cc.load_dll(PROJECT_DLL)
    outcomes = {}
    for side, add in [("literal", lambda *a: literal_add_project(cc, *a)), ("module", cc.addPipingProject)]:
        root = tmp_path / side / "projects"
        root.mkdir(parents=True)
        (root / "file").write_text("")
        try:
            outcome = ("returned", add(str(root), name, "Main", 1920, 1080).replace(str(root), "ROOT"))
        except Exception as error:
            outcome = (type(error), str(error).replace(str(root), "ROOT").replace(repr(str(root))[1:-1], "ROOT"))
        tree = sorted(os.path.relpath(os.path.join(top, entry), str(root))
                      for top, dirs, files in os.walk(str(root)) for entry in dirs + files)
        outcomes[side] = outcome, tree if outcome[0] == "returned" else None
        assert os.listdir(str(root.parent)) == ["projects"]
    assert outcomes["module"] == outcomes["literal"]


@posix_only(MODES)
def test_a_new_project_directory_is_made_as_os_makedirs_makes_it(set_up, projects):
    """Mode from the umask, nothing else beside it, nothing of the creation in it."""
    import stat

    old = os.umask(0o027)
    try:
        plant = set_up.addPipingProject(str(projects), "Plant", "Main", 1920, 1080)
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(plant).st_mode) == 0o750
    assert os.listdir(str(projects)) == ["Plant"]
    assert project_listing(plant) == ["Main"]


STUDY_CHANGES = [
    ("addPipingStudy", "cc.addPipingStudy({plant!r}, 'Second', 1920, 1080)",
     [["Main"], ["Main", "Second"]], ["Main", "Second"]),
    ("duplicateStudy", "cc.duplicateStudy({plant!r}, 'Main', 'Copy')",
     [["Main"], ["Main", "Main - Copy"], ["Main", "Copy"]], None),
]


@pytest.mark.skipif(not have_strace(), reason="kills at chosen system calls need strace")
@pytest.mark.parametrize("name, operation, states, after", STUDY_CHANGES, ids=[c[0] for c in STUDY_CHANGES])
def test_a_killed_study_creation_leaves_nothing_or_complete_studies(set_up, installation, projects, name,
                                                                   operation, states, after):
    import shutil

    cc = set_up
    saved = str(projects / "saved")
    plant = cc.addPipingProject(str(projects), "Plant", "Main", 1920, 1080)
    shutil.copytree(plant, saved)
    operation = operation.format(plant=plant)

    def reset():
        shutil.rmtree(plant)
        shutil.copytree(saved, plant)

    def check(done):
        assert study_names(plant) in states
        exec(operation, {"cc": cc})   # the same call again works on what is left
        names = project_listing(plant)
        assert names == after if after else "Copy" in names

    assert kill_at_every_step(installation, reset, operation, check) >= 6


ADDING_CHILD = """
import sys
import norvex_computer as cc
assert cc.setup_norvex_computer({root!r}, cc.NorvexModule.Conduvia)
print("ready", flush=True)
sys.stdin.readline()    # both writers start together
for i in range({count}):
    assert cc.addPipingStudy({plant!r}, "{prefix}%d" % i, 1920, 1080) is not None
"""


def test_two_processes_adding_studies_keep_every_study(set_up, installation, projects):
    import subprocess

    from support import child_environment

    plant = set_up.addPipingProject(str(projects), "Plant", "Main", 1920, 1080)
    count = 100
    children = [subprocess.Popen([sys.executable, "-c", ADDING_CHILD.format(root=installation.root, count=count,
                                                                           plant=plant, prefix=prefix)],
                                 env=child_environment(installation.environment()), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for prefix in "AB"]
    for child in children:
        for line in child.stdout:   # the set-up prints its own lines first
            if line.strip() == "ready":
                break
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    for child in children:
        _, err = child.communicate(timeout=600)
        assert child.returncode == 0, err
    names = project_listing(plant)
    assert sorted(names) == sorted(["Main"] + ["%s%d" % (p, i) for p in "AB" for i in range(count)])
