"""Projects survive kills and concurrent writers: after kill -9 anywhere in
a change, the next operation finds the project as before or as after it,
with exactly the model files its studies name; two processes changing one
project keep every change."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import object_model  # noqa: F401  (references the assemblies)
from kill_points import environment, every_kill_point, needs_strace
from Norvex.SDK import NorvexModule
from Norvex.Conduvia.Project import ProjectViewModel
from System.Windows import Point

POINT = Point(810.0, 340.0)

PREPARE = """
import object_model
from Norvex.SDK import NorvexModule
from Norvex.Conduvia.Project import ProjectViewModel
from System.Windows import Point
view = ProjectViewModel(None)
"""


def load(directory):
    view = ProjectViewModel(None)
    view.LoadFromFile(os.path.join(directory, "Plant.project"))
    return view


def listed(directory):
    with open(os.path.join(directory, "Plant.project"), encoding="utf-8") as stream:
        return [study["name"] for study in json.load(stream)["studies"]]


def assert_consistent(directory):
    """Exactly the project file and one loadable model per study."""
    view = load(directory)
    names = list(view.StudyNames)
    assert sorted(os.listdir(directory)) == sorted(["Plant.project"] + [n + ".velm" for n in names])
    for name in names:
        view.GetStudy(name).LoadModel()
    return names


@pytest.fixture
def plant(tmp_path):
    """Lays out a project "Plant" with the studies S1 and S2 afresh at each
    call; the first S1 model holds a node, so that copies can be told."""
    directory = str(tmp_path / "Plant")
    saved = str(tmp_path / "saved")

    def reset():
        if os.path.isdir(saved):
            shutil.rmtree(directory, ignore_errors=True)
            shutil.copytree(saved, directory)
            return
        os.makedirs(directory)
        ProjectViewModel(None).CreateNewProject(directory, POINT, "", "S1", NorvexModule.Conduvia)
        view = load(directory)
        view.AddEmptyStudy(POINT, NorvexModule.Framvia, "S2")
        model = view.GetStudy("S1").LoadModel()
        model.AddNode(1, 0, 0, 0)
        model.SaveToFile(os.path.join(directory, "S1.velm"))
        shutil.copytree(directory, saved)

    reset()
    reset.directory = directory
    return reset


# name, the operation on `view` loaded from PATH, and the studies before and after.
CHANGES = [
    ("add", "view.AddEmptyStudy(Point(1, 2), NorvexModule.Framvia, 'S3')",
     ["S1", "S2"], ["S1", "S2", "S3"]),
    ("duplicate", "view.SetCurrentStudy('S1'); view.DuplicateCurrentStudy()",
     ["S1", "S2"], ["S1", "S1 - Copy", "S2"]),
    ("rename", "view.SetCurrentStudy('S1'); view.RenameCurrentStudy('Main')",
     ["S1", "S2"], ["Main", "S2"]),
    ("delete", "view.SetCurrentStudy('S2'); view.DeleteCurrentStudy()",
     ["S1", "S2"], ["S1"]),
]


@needs_strace
@pytest.mark.parametrize("name, operation, before, after", CHANGES, ids=[c[0] for c in CHANGES])
def test_a_killed_change_is_finished_or_undone_by_the_next_operation(plant, name, operation, before, after):
    directory = plant.directory
    prepare = PREPARE + "view.LoadFromFile(%r)\n" % os.path.join(directory, "Plant.project")
    seen = set()

    def check(done):
        import stat

        record = os.path.join(directory, ".Plant.project.pending")
        if os.path.exists(record):   # readable by its owner only
            assert stat.S_IMODE(os.stat(record).st_mode) & 0o077 == 0
        names = assert_consistent(directory)
        assert names in (before, after)
        seen.add(tuple(names))
        if done:
            assert names == after
        if names == before:
            # the same change again works on what the kill left: no orphan
            # blocks a name, nothing listed lacks its model
            view = load(directory)
            exec(operation, {"view": view, "Point": Point, "NorvexModule": NorvexModule})
            assert assert_consistent(directory) == after
        if name == "duplicate":
            assert load(directory).GetStudy("S1 - Copy").LoadModel().NodeCount == 1

    steps = every_kill_point(plant, prepare, operation, check)
    assert steps >= 4
    assert seen == {tuple(before), tuple(after)}  # kills before and after the project was stored


@needs_strace
def test_a_killed_project_creation_leaves_the_directory_free_for_a_retry(tmp_path):
    directory = str(tmp_path / "Plant")

    def reset():
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)

    def check(done):
        if not done:
            assert not os.path.exists(os.path.join(directory, "Plant.project")) or \
                sorted(os.listdir(directory)) in (["Plant.project", "S1.velm"],
                                                  [".Plant.project.pending", "Plant.project", "S1.velm"])
        if os.path.exists(os.path.join(directory, "Plant.project")):
            assert assert_consistent(directory) == ["S1"]
        else:
            ProjectViewModel(None).CreateNewProject(directory, POINT, "", "S1", NorvexModule.Conduvia)
        assert assert_consistent(directory) == ["S1"]

    operation = "view.CreateNewProject(%r, Point(1, 2), '', 'S1', NorvexModule.Conduvia)" % directory
    assert every_kill_point(reset, PREPARE, operation, check) >= 4


def test_a_record_left_by_a_killed_rename_is_undone_when_loading(plant):
    """The state a kill between the move of the model and the store leaves:
    the project still names S1, its model is under the new name."""
    directory = plant.directory
    os.rename(os.path.join(directory, "S1.velm"), os.path.join(directory, "Main.velm"))
    record = {"format": "norvex-project-change", "version": 1, "project": "0" * 64,
              "made": [], "moved": [["S1.velm", "Main.velm"]], "removed": []}
    with open(os.path.join(directory, ".Plant.project.pending"), "w") as stream:
        json.dump(record, stream)
    open(os.path.join(directory, ".Plant.project.0123456789ab.tmp"), "w").close()
    assert assert_consistent(directory) == ["S1", "S2"]
    assert load(directory).GetStudy("S1").LoadModel().NodeCount == 1


@pytest.mark.parametrize("record", [
    {"format": "norvex-project-change", "version": 1, "project": "", "made": ["../outside.velm"],
     "moved": [], "removed": []},
    {"format": "norvex-project-change", "version": 1, "project": "", "made": [], "moved": [["a"]],
     "removed": []},
    "not json",
])
def test_a_record_that_is_not_ours_is_refused_and_touches_nothing(plant, tmp_path, record):
    directory = plant.directory
    outside = tmp_path / "outside.velm"
    outside.write_text("kept")
    with open(os.path.join(directory, ".Plant.project.pending"), "w") as stream:
        stream.write(record if isinstance(record, str) else json.dumps(record))
    from System.IO import InvalidDataException
    with pytest.raises(InvalidDataException):
        load(directory)
    assert outside.read_text() == "kept"
    assert sorted(os.listdir(directory)) == [".Plant.project.pending", "Plant.project", "S1.velm", "S2.velm"]


ADDER = """
import sys
import object_model
from Norvex.SDK import NorvexModule
from Norvex.Conduvia.Project import ProjectViewModel
from System.Windows import Point
path, prefix, count, reuse = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "reuse"
view = ProjectViewModel(None)
view.LoadFromFile(path)
print("ready", flush=True)
sys.stdin.readline()    # both writers start together
for i in range(count):
    if not reuse:
        view = ProjectViewModel(None)
        view.LoadFromFile(path)
    view.AddEmptyStudy(Point(0, 0), NorvexModule.Conduvia, "%s%d" % (prefix, i))
"""


def test_two_processes_adding_studies_keep_every_study(plant):
    """One writer keeps a view model loaded once, the other loads afresh for
    each study: every change reads the project again under its lock."""
    directory = plant.directory
    path = os.path.join(directory, "Plant.project")
    count = 150
    writers = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(ADDER), path, prefix, str(count), mode],
                                env=environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
               for prefix, mode in (("A", "reuse"), ("B", "fresh"))]
    for writer in writers:
        assert writer.stdout.readline().strip() == "ready"
    for writer in writers:
        writer.stdin.write("go\n")
        writer.stdin.flush()
    for writer in writers:
        out, err = writer.communicate(timeout=600)
        assert writer.returncode == 0, err
    names = assert_consistent(directory)
    expected = {"S1", "S2"} | {"%s%d" % (p, i) for p in "AB" for i in range(count)}
    assert set(names) == expected and len(names) == len(expected)
    # each writer's own studies stay in its order
    for prefix in "AB":
        own = [n for n in names if n[0] == prefix]
        assert own == ["%s%d" % (prefix, i) for i in range(count)]


def test_a_view_model_keeps_its_selection_but_acts_on_no_study_another_deleted(plant):
    directory = plant.directory
    first, second = load(directory), load(directory)
    first.SetCurrentStudy("S2")
    second.SetCurrentStudy("S2")
    second.DeleteCurrentStudy()
    from System import InvalidOperationException
    with pytest.raises(InvalidOperationException):
        first.DeleteCurrentStudy()   # S2 is gone: S1, the last study, stays
    assert assert_consistent(directory) == ["S1"]
    first.AddEmptyStudy(POINT, NorvexModule.Conduvia, "S3")   # built on the fresh read
    assert assert_consistent(directory) == ["S1", "S3"]


def write_record(directory, made=(), moved=(), removed=(), stored=False):
    """A change record; `stored`: one whose project is the one stored now."""
    import hashlib

    with open(os.path.join(directory, "Plant.project"), "rb") as stream:
        digest = hashlib.sha256(stream.read()).hexdigest() if stored else "0" * 64
    record = {"format": "norvex-project-change", "version": 1, "project": digest,
              "made": list(made), "moved": [list(pair) for pair in moved], "removed": list(removed)}
    with open(os.path.join(directory, ".Plant.project.pending"), "w") as stream:
        json.dump(record, stream)


@pytest.mark.parametrize("made, moved, removed, stored", [
    (["S2.velm"], [], [], False),                 # undone: would remove a study's model
    ([], [["S1.velm", "S2.velm"]], [], False),    # undone: would move one study's model over another's
    ([], [], ["S2.velm"], True),                  # finished: would remove a study's model
])
def test_a_record_never_costs_a_model_the_stored_project_names(plant, made, moved, removed, stored):
    directory = plant.directory
    write_record(directory, made, moved, removed, stored)
    assert assert_consistent(directory) == ["S1", "S2"]
    assert load(directory).GetStudy("S1").LoadModel().NodeCount == 1
    assert not os.path.exists(os.path.join(directory, ".Plant.project.pending"))


def test_a_record_beside_a_project_file_that_is_no_project_touches_nothing(plant):
    from System.IO import InvalidDataException

    directory = plant.directory
    write_record(directory, made=["S2.velm"])
    with open(os.path.join(directory, "Plant.project"), "w") as stream:
        stream.write("not json")
    with pytest.raises(InvalidDataException):
        load(directory)
    assert sorted(os.listdir(directory)) == [".Plant.project.pending", "Plant.project", "S1.velm", "S2.velm"]


@pytest.mark.parametrize("kind", ["fifo", "link"])
def test_only_a_regular_file_is_read_as_a_change_record(plant, tmp_path, kind):
    """Not waited on, not followed: a load goes on as without a record."""
    import threading

    directory = plant.directory
    record = os.path.join(directory, ".Plant.project.pending")
    notes = os.path.join(directory, "notes.txt")
    with open(notes, "w") as stream:
        stream.write("mine")
    target = tmp_path / "elsewhere"
    target.write_text(json.dumps({"format": "norvex-project-change", "version": 1, "project": "0" * 64,
                                  "made": ["notes.txt"], "moved": [], "removed": []}))
    if kind == "fifo":
        os.mkfifo(record)
    else:
        os.symlink(str(target), record)
    loaded = []
    loader = threading.Thread(target=lambda: loaded.append(list(load(directory).StudyNames)))
    loader.start()
    loader.join(60)
    if loader.is_alive():
        os.close(os.open(record, os.O_WRONLY | os.O_NONBLOCK))
        loader.join()
        pytest.fail("the load waited on a FIFO")
    assert loaded == [["S1", "S2"]]
    assert os.path.exists(notes)


def test_a_copy_of_a_model_keeps_its_mode(plant):
    import stat

    directory = plant.directory
    s1 = os.path.join(directory, "S1.velm")
    os.chmod(s1, 0o600)
    view = load(directory)
    view.SetCurrentStudy("S1")
    view.DuplicateCurrentStudy()
    copy = os.path.join(directory, "S1 - Copy.velm")
    assert stat.S_IMODE(os.stat(copy).st_mode) == 0o600
    view.RenameCurrentStudy("Renamed")
    assert stat.S_IMODE(os.stat(os.path.join(directory, "Renamed.velm")).st_mode) == 0o600


LOCK_HOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""

LOCK_WAITER = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import object_model
from Norvex.SDK import NorvexModule
from Norvex.Conduvia.Project import ProjectViewModel
from System.Windows import Point
view = ProjectViewModel(None)
view.LoadFromFile(sys.argv[1])
print("loaded", flush=True)
sys.stdin.readline()    # the lock is held now
try:
    view.AddEmptyStudy(Point(0, 0), NorvexModule.Conduvia, "S3")
except BaseException as error:
    print(type(error).__name__, error, flush=True)
    raise
"""


@pytest.mark.parametrize("ending", ["time", "ctrl-c"])
def test_a_held_project_lock_is_waited_for_with_a_bound(plant, ending):
    """A process that holds the lock and does nothing: the wait ends after
    the documented time naming it, or at once at Ctrl-C."""
    import signal

    directory = plant.directory
    env = environment()
    env["NORVEX_PROJECT_LOCK_WAIT"] = "2" if ending == "time" else "600"
    waiter = subprocess.Popen([sys.executable, "-c", LOCK_WAITER, os.path.join(directory, "Plant.project")],
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    holder = None
    try:
        assert waiter.stdout.readline().strip() == "loaded"
        holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, directory], stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "held"
        waiter.stdin.write("go\n")
        waiter.stdin.flush()
        if ending == "ctrl-c":
            import time

            time.sleep(1)   # into the wait
            waiter.send_signal(signal.SIGINT)
        out, err = waiter.communicate(timeout=60)
        assert waiter.returncode != 0
        if ending == "time":
            assert "is locked by process %d: waited 2 seconds" % holder.pid in out, (out, err)
        else:
            assert "OperationCanceledException" in err and err.rstrip().endswith("KeyboardInterrupt"), (out, err)
    finally:
        for child in (waiter, holder):
            if child is not None:
                child.kill()
                child.wait()
    assert assert_consistent(directory) == ["S1", "S2"]
