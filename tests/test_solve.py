"""solve: the file checks, the companion files, the sandbox copies, the load
and the hand-off to the piping or structure solve."""

import _thread
import json
import math
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import types

import pytest

from support import (
    SETUP_ERROR,
    SHELL_PROGRAMS,
    SPECIAL_FILES,
    Double,
    FakeModel,
    Journal,
    NullLike,
    OtherCode,
    PipingCode,
    StructureCode,
    install_namespace,
    posix_only,
    run_python,
    windows_pending,
)

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture
def rig(core, monkeypatch, tmp_path):
    """solve with every helper it calls replaced by a recording double.

    The piping and structure solves leave a marker in `_Solution_`, as a
    solver run would; the host's temporary directory is under tmp_path."""
    journal = Journal()
    core._validSetup_ = True
    install_namespace(monkeypatch, "Norvex.Conduvia.Core", journal, PipingCode=PipingCode,
                      StructureCode=StructureCode)
    for name in ("disposeSolution", "load_dll", "find_first_file", "loadVelm"):
        monkeypatch.setattr(core, name, Double(journal, name))
    journal.results["find_first_file"] = ""
    journal.results["loadVelm"] = FakeModel(PipingCode, journal)

    def solved(name):
        def front_end(*args):
            journal.append((name, args, {}))
            core._Solution_ = f"solution of {name}"
            return "front-end result is ignored"
        return front_end

    monkeypatch.setattr(core, "solvePipingModel", solved("solvePipingModel"))
    monkeypatch.setattr(core, "solveStructureModel", solved("solveStructureModel"))
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    model_dir = tmp_path / "study"
    model_dir.mkdir()
    return journal, temp, model_dir


def make_files(directory, *names):
    for name in names:
        (directory / name).write_text(name)
    return str(directory / names[0])


def test_not_set_up_raises_before_anything(core, tmp_path, capsys):
    core._validSetup_ = False
    with pytest.raises(OSError) as caught:
        core.solve(str(tmp_path / "missing.velm"), "Aster", True)
    assert caught.value.args == (SETUP_ERROR,)
    assert capsys.readouterr().out == ""


def test_missing_file_keeps_the_previous_solution(core, rig, capsys):
    journal, temp, model_dir = rig
    core._Solution_ = previous = object()
    assert core.solve(str(model_dir / "missing.velm"), "Aster", True) is None
    assert capsys.readouterr().out == "Invalid filename\n"
    assert core._Solution_ is previous
    assert journal == []
    assert os.listdir(temp) == []


@pytest.mark.parametrize(
    "code, solvername, front_end, arguments",
    [
        (PipingCode, "PipeStress", "solvePipingModel", lambda v, f, d: (v, f, "PipeStress", d)),
        (PipingCode, "nonsense", "solvePipingModel", lambda v, f, d: (v, f, "nonsense", d)),
        (StructureCode, "PipeStress", "solveStructureModel", lambda v, f, d: (v, f, d)),
    ],
)
def test_in_place_call_order(core, rig, code, solvername, front_end, arguments):
    journal, temp, model_dir = rig
    velm = journal.results["loadVelm"] = FakeModel(code, journal)
    journal.results["find_first_file"] = str(model_dir / "b.thf")
    filename = make_files(model_dir, "plant.velm", "b.thf")
    core._tempDirectory_ = "earlier"

    assert core.solve(filename, solvername, 0) == f"solution of {front_end}"

    reads = ["velm.CalculationCode"] * (1 if code is PipingCode else 2)
    assert journal.paths() == ["disposeSolution", "find_first_file", "loadVelm", "load_dll", *reads, front_end]
    assert journal.calls("disposeSolution") == [((), {})]
    assert journal.calls("find_first_file") == [((str(model_dir), ".thf"), {})]
    assert journal.calls("loadVelm") == [((filename,), {})]
    assert journal.calls("load_dll") == [(("Norvex.Conduvia.Core.dll",), {})]
    assert journal.calls(front_end) == [(arguments(velm, filename, str(model_dir)), {})]
    assert core._tempDirectory_ == "earlier"
    assert os.listdir(temp) == [] and sorted(os.listdir(model_dir)) == ["b.thf", "plant.velm"]


@pytest.mark.parametrize(
    "present, model, expected_copies",
    [
        (["model.velm", "model.fre", "conception.fre"], "model.velm", ["model.fre", "model.velm"]),
        (["model.velm", "conception.fre"], "model.velm", ["conception.fre", "model.velm"]),
        (["model.velm"], "model.velm", ["model.velm"]),
        (["model", "model.fre"], "model", ["model", "model.fre"]),
        (["model.velm", "first.thf", "other.txt", "x.fre"], "model.velm", ["first.thf", "model.velm"]),
    ],
)
def test_sandbox_copies_the_model_and_its_companions(core, rig, present, model, expected_copies):
    journal, temp, model_dir = rig
    make_files(model_dir, *present)
    if "first.thf" in present:
        journal.results["find_first_file"] = str(model_dir / "first.thf")
    filename = str(model_dir / model)

    assert core.solve(filename, "Aster", "yes") == "solution of solvePipingModel"

    (name,) = os.listdir(temp)
    sandbox = os.path.join(str(temp), name)
    assert UUID4.match(name)
    assert sorted(os.listdir(sandbox)) == expected_copies
    if os.name != "nt":  # no permission modes there
        assert stat.S_IMODE(os.stat(sandbox).st_mode) & 0o077 == 0
    assert core._tempDirectory_ == sandbox
    copy = os.path.join(sandbox, model)
    assert journal.calls("loadVelm") == [((copy,), {})]
    assert journal.calls("find_first_file") == [((str(model_dir), ".thf"), {})]
    (velm, velm_filename, solvername, directory), _ = journal.calls("solvePipingModel")[0]
    assert (velm_filename, solvername, directory) == (copy, "Aster", sandbox)
    assert sorted(os.listdir(model_dir)) == sorted(present)


def test_every_sandbox_solve_draws_a_new_directory(core, rig):
    journal, temp, model_dir = rig
    filename = make_files(model_dir, "model.velm")
    core.solve(filename, "Aster", True)
    first = core._tempDirectory_
    core.solve(filename, "Aster", True)
    assert core._tempDirectory_ != first
    assert len(os.listdir(temp)) == 2  # the disposal is a double here
    assert journal.paths().count("disposeSolution") == 2


@pytest.mark.parametrize("loaded", [None, NullLike()], ids=["None", "equal to None"])
@pytest.mark.parametrize("sandbox", [True, False])
def test_unloadable_model(core, rig, capsys, sandbox, loaded):
    journal, temp, model_dir = rig
    journal.results["loadVelm"] = loaded
    core._tempDirectory_ = None
    filename = make_files(model_dir, "model.velm")

    assert core.solve(filename, "Aster", sandbox) is None

    assert capsys.readouterr().out == "Invalid velm\n"
    assert journal.paths() == ["disposeSolution", "find_first_file", "loadVelm"]
    assert len(os.listdir(temp)) == (1 if sandbox else 0)
    assert core._tempDirectory_ == (os.path.join(str(temp), os.listdir(temp)[0]) if sandbox else None)


def test_model_of_neither_kind(core, rig, capsys):
    journal, temp, model_dir = rig
    journal.results["loadVelm"] = FakeModel(OtherCode, journal)
    core._Solution_ = None
    assert core.solve(make_files(model_dir, "model.velm"), "Aster", False) is None
    assert capsys.readouterr().out == ""
    assert "solvePipingModel" not in journal.paths() and "solveStructureModel" not in journal.paths()


@pytest.mark.parametrize("failing", [1, 2, 3])  # the model, its fre file, its thf file
@pytest.mark.parametrize("failure", [PermissionError(13, "Permission denied"), KeyboardInterrupt()])
def test_failed_sandbox_is_removed(core, rig, monkeypatch, failing, failure):
    journal, temp, model_dir = rig
    journal.results["find_first_file"] = str(model_dir / "model.thf")
    copies = []

    def copy(source, target):
        copies.append(target)
        if len(copies) == failing:
            raise failure
        return shutil.copy(source, target)

    monkeypatch.setattr(core, "shutil", types.SimpleNamespace(copy=copy, rmtree=shutil.rmtree))
    core._tempDirectory_ = "earlier"
    with pytest.raises(type(failure)):
        core.solve(make_files(model_dir, "model.velm", "model.fre", "model.thf"), "Aster", True)
    assert "loadVelm" not in journal.paths()
    assert os.listdir(temp) == [] and core._tempDirectory_ == "earlier"


@posix_only(SPECIAL_FILES)
def test_sandbox_of_an_uncopyable_companion_is_removed(core, rig):
    journal, temp, model_dir = rig
    os.mkfifo(str(model_dir / "model.fre"))  # exists, but shutil.copy refuses a named pipe
    with pytest.raises(shutil.SpecialFileError):
        core.solve(make_files(model_dir, "model.velm"), "Aster", True)
    assert os.listdir(temp) == []


# --- end to end, against the emulated installation -------------------------------------------------


@pytest.fixture
def studies(set_up, installation, monkeypatch, tmp_path):
    """Copies of the two sample studies, and the host's temporary directory
    inside tmp_path."""
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    piping = shutil.copytree(os.path.dirname(installation.sample_piping_velm), tmp_path / "piping")
    structure = shutil.copytree(os.path.dirname(installation.sample_structure_velm), tmp_path / "structure")
    yield types.SimpleNamespace(piping=os.path.join(piping, "piping.velm"),
                                structure=os.path.join(structure, "frame.velm"), temp=temp)
    set_up.disposeSolution()


def write_program(path, body):
    if os.name == "nt":
        pytest.skip(SHELL_PROGRAMS)
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return str(path)


@pytest.mark.parametrize(
    "model, solvername, program",
    [("piping", "PipeStress", "pipestress"), ("piping", "Aster", "aster"), ("structure", "PipeStress", "aster")],
)
@pytest.mark.parametrize("sandbox", [False, True])
def test_solves_end_to_end(set_up, studies, model, solvername, program, sandbox):
    core = set_up
    filename = getattr(studies, model)
    study_dir = os.path.dirname(filename)
    before = sorted(os.listdir(study_dir))

    solution = core.solve(filename, solvername, sandbox)

    assert solution is core._Solution_ and solution is not None
    assert (solution.Program, solution.Status) == (program, "OK")
    assert solution.ElementCount > 0
    results_dir = os.path.dirname(solution.ResultsFile)
    if sandbox:
        assert results_dir == core._tempDirectory_
        assert os.path.dirname(results_dir) == str(studies.temp)
        assert sorted(os.listdir(study_dir)) == before
    else:
        assert results_dir == study_dir
        assert core._tempDirectory_ is None
        assert os.listdir(studies.temp) == []


@pytest.mark.parametrize("solver", ["PipeStress", "Aster"])
@pytest.mark.parametrize(
    "program",
    [
        "exit 2",  # malformed input
        "exit 3",  # wrong command line
        "exit 4",  # unreadable or unwritable file
        "exit 0",  # finished without writing results
        None,  # no program at the solver path
    ],
)
def test_failed_runs_give_no_solution(set_up, studies, tmp_path, solver, program):
    core = set_up
    path = write_program(tmp_path / "solver", program) if program else str(tmp_path / "missing")
    setattr(core, f"_{solver}_", path)
    assert core.solve(studies.piping, solver, True) is None
    assert core._Solution_ is None


def test_model_without_elements_is_not_run(set_up, studies, tmp_path):
    from Norvex.Conduvia.Core import Model
    from Norvex.SDK import NorvexModule

    core = set_up
    empty = tmp_path / "empty" / "empty.velm"
    empty.parent.mkdir()
    Model(NorvexModule.Framvia).SaveToFile(str(empty))
    core._Aster_ = write_program(tmp_path / "aster", f"touch {tmp_path}/ran")
    assert core.solve(str(empty), "Aster", False) is None
    assert not (tmp_path / "ran").exists()


def test_file_that_is_no_model(set_up, studies, tmp_path, capsys):
    other = tmp_path / "notes.velm"
    other.write_text("not a model")
    capsys.readouterr()
    assert set_up.solve(str(other), "Aster", False) is None
    assert capsys.readouterr().out.splitlines()[-1] == "Invalid velm"


def test_worker_exception_is_reported_and_gives_none(set_up, studies, capsys, monkeypatch):
    core = set_up
    # the host's own report (threading.__excepthook__ is 3.10+; _thread's is the same function)
    monkeypatch.setattr(threading, "excepthook", _thread._excepthook)
    core._CultureInfo_ = "not a culture"
    capsys.readouterr()
    assert core.solve(studies.structure, "Aster", True) is None
    assert core._Solution_ is None
    err = capsys.readouterr().err
    assert "Exception in thread" in err and "CultureInfo" in err   # the bridge refuses the str
    # the worker's COM set-up was undone: the same thread machinery solves again
    core._CultureInfo_ = __import__("System.Globalization", fromlist=["CultureInfo"]).CultureInfo("en-US")
    assert core.solve(studies.structure, "Aster", True) is not None


def test_two_sandbox_solves_in_a_row(set_up, studies):
    core = set_up
    first = core.solve(studies.piping, "PipeStress", True)
    first_dir = core._tempDirectory_
    assert os.path.isdir(first_dir)

    second = core.solve(studies.piping, "PipeStress", True)

    assert first.IsDisposed and not second.IsDisposed
    assert not os.path.exists(first_dir)
    assert os.listdir(studies.temp) == [os.path.basename(core._tempDirectory_)]


def test_dispose_twice_after_a_sandbox_solve(set_up, studies, capsys):
    core = set_up
    solution = core.solve(studies.structure, "Aster", True)
    sandbox = core._tempDirectory_
    capsys.readouterr()

    assert core.disposeSolution() is None
    assert solution.IsDisposed and core._Solution_ is None
    assert not os.path.exists(sandbox)
    assert core.disposeSolution() is None
    assert capsys.readouterr().out == ""
    assert core._tempDirectory_ == sandbox


@windows_pending("a solve in a child whose culture writes decimal commas fails")
@pytest.mark.parametrize("solver", ["Aster", "PipeStress"])
def test_decimal_comma_machine_still_solves(installation, tmp_path, solver):
    """A fresh interpreter whose threads start with a decimal-comma culture:
    the worker applies the set-up's en-US culture (the PipeStress worker
    writes the missing deck with it) and solves; given a decimal-comma
    culture instead, the same run fails."""
    source = installation.sample_structure_velm if solver == "Aster" else installation.sample_piping_velm
    done = run_python(
        f"""
        import glob, os, shutil
        from norvex_computer import norvex_core as core
        from System.Globalization import CultureInfo
        assert CultureInfo.CurrentCulture.NumberFormat.NumberDecimalSeparator == ","
        core._settingsPath_ = {installation.settings_path!r}
        core._dataSourcesPath_ = {installation.data_sources_path!r}
        core.setup_norvex_computer({installation.root!r}, core.NorvexModule.Conduvia)
        study = shutil.copytree({os.path.dirname(source)!r}, {str(tmp_path / "s")!r})
        model = os.path.join(study, {os.path.basename(source)!r})
        assert not glob.glob(study + "/*.fre")  # the PipeStress worker writes it
        solution = core.solve(model, {solver!r}, False)
        print("en-US:", solution.Status)
        for deck in glob.glob(study + "/*.fre"):
            os.remove(deck)
        core._CultureInfo_ = CultureInfo("fr-FR")
        print("fr-FR:", core.solve(model, {solver!r}, False))
        """,
        # Mono takes the default culture from the environment.
        env={"LANG": "fr_FR.UTF-8", "LC_ALL": None, "LC_NUMERIC": None},
    )
    assert done.stdout.splitlines()[-2:] == ["en-US: OK", "fr-FR: None"], done.stdout + done.stderr


def solving_child(installation, tmp_path):
    """The start of a fresh interpreter's code that solves: set up against
    the installation, its temporaries under `tmp_path`/temp; the rest is
    indented as it is (eight spaces)."""
    return f"""
        import os, shutil, tempfile, threading, time
        from norvex_computer import norvex_core as core
        tempfile.tempdir = {str(tmp_path / "temp")!r}
        os.makedirs(tempfile.tempdir)
        core._settingsPath_ = {installation.settings_path!r}
        core._dataSourcesPath_ = {installation.data_sources_path!r}
        core.setup_norvex_computer({installation.root!r}, core.NorvexModule.Conduvia)"""


@windows_pending("solves on several threads at once lose their results")
def test_several_threads_solving_at_once(installation, tmp_path):
    """Host threads that solve at the same time, with both solvers: a call
    made while another thread's solve runs is refused
    at once; every solution a call returns is of its own model; the process
    neither crashes nor hangs."""
    done = run_python(
        solving_child(installation, tmp_path) + f"""
        samples = [{installation.sample_piping_velm!r}, {installation.sample_structure_velm!r}]
        solved, refused, failures = [], [], []

        def solver(index):
            source = samples[index % 2]
            study = shutil.copytree(os.path.dirname(source), {str(tmp_path)!r} + "/study%d" % index)
            filename = os.path.join(study, os.path.basename(source))
            attempt = 0
            try:
                while len([s for s in solved if s[0] == index]) < 2 and attempt < 500:
                    attempt += 1
                    solvername = ("PipeStress", "Aster")[(index + attempt) % 2]
                    try:
                        result = core.solve(filename, solvername, False)
                    except RuntimeError as error:
                        assert "norvex_computer.batch" in str(error), error
                        refused.append(index)
                        time.sleep(0.01)
                        continue
                    # solved in place: the results of this thread's model are in its study
                    solved.append((index, os.path.dirname(result.ResultsFile) == study, result.Module))
            except BaseException as error:
                failures.append(repr(error))

        threads = [threading.Thread(target=solver, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(150)
        assert not any(t.is_alive() for t in threads), "a solving thread hangs"
        core.disposeSolution()
        print("failures", failures)
        print("solved", sorted(set(solved)))
        print("refused", len(refused) > 0)
        """,
        timeout=200,
    )
    lines = done.stdout.splitlines()
    assert "failures []" in lines, done.stdout + done.stderr
    assert "refused True" in lines
    solved = eval(next(line for line in lines if line.startswith("solved"))[len("solved "):])
    assert sorted(solved) == [(i, True, "Conduvia" if i % 2 == 0 else "Framvia") for i in range(4)], solved


@windows_pending("a solve running while another thread disposes fails")
def test_dispose_on_another_thread_leaves_a_running_solve_alone(installation, tmp_path):
    """disposeSolution on another thread while a sandbox solve runs is
    refused like a second solve: the running solve keeps its sandbox and
    succeeds; once it is done, the same call disposes as always."""
    done = run_python(
        solving_child(installation, tmp_path) + f"""
        source = {installation.sample_piping_velm!r}
        study = shutil.copytree(os.path.dirname(source), {str(tmp_path / "study")!r})
        inside, tried = threading.Event(), threading.Event()
        load = core.loadVelm

        def held_load(filename):
            inside.set()  # the sandbox is made and named by now
            tried.wait(60)
            return load(filename)

        def disposer():
            inside.wait(60)
            try:
                core.disposeSolution()
                print("disposed during the solve")
            except RuntimeError as error:
                print("refused", "norvex_computer.batch" in str(error))
            print("sandbox kept", os.path.isdir(core._tempDirectory_))
            tried.set()

        core.loadVelm = held_load
        thread = threading.Thread(target=disposer)
        thread.start()
        solution = core.solve(os.path.join(study, os.path.basename(source)), "PipeStress", True)
        thread.join(60)
        print("solved", solution is not None and solution.Status)
        sandbox = core._tempDirectory_
        threading.Thread(target=core.disposeSolution).start()
        for t in threading.enumerate():
            if t is not threading.current_thread():
                t.join(60)
        print("afterwards", solution.IsDisposed, os.path.isdir(sandbox))
        """,
        timeout=200,
    )
    lines = [line for line in done.stdout.splitlines() if not line.endswith(" loaded")]
    assert lines == ["refused True", "sandbox kept True", "solved OK",
                     "afterwards True False"], done.stdout + done.stderr


def test_host_path_functions_are_looked_up_at_each_call(core, rig, monkeypatch, capsys):
    journal, temp, model_dir = rig
    filename = make_files(model_dir, "model.velm")
    monkeypatch.setattr(os.path, "exists", lambda path: False)
    assert core.solve(filename, "Aster", False) is None
    assert capsys.readouterr().out == "Invalid filename\n"


@pytest.mark.parametrize("sandbox", [False, True])
def test_bare_file_name_solves_in_the_current_directory(set_up, studies, monkeypatch, sandbox):
    monkeypatch.chdir(os.path.dirname(studies.piping))
    solution = set_up.solve("piping.velm", "PipeStress", sandbox)
    assert solution is not None and solution.Status == "OK"
    expected = set_up._tempDirectory_ if sandbox else os.getcwd()
    assert os.path.dirname(os.path.abspath(solution.ResultsFile)) == expected


def test_bare_file_name_reads_as_the_current_directory(core, rig, monkeypatch):
    journal, temp, model_dir = rig
    make_files(model_dir, "model.velm")
    monkeypatch.chdir(str(model_dir))
    core.solve("model.velm", "Aster", False)
    assert journal.calls("find_first_file") == [((".", ".thf"), {})]
    (velm, velm_filename, solvername, directory), _ = journal.calls("solvePipingModel")[0]
    assert (velm_filename, directory) == ("model.velm", ".")


def test_callees_are_looked_up_before_their_arguments(core, rig, monkeypatch):
    """The host evaluates `f(g(x))` as: look f up, then g, call g, call f.
    Here calling an inner function rebinds the outer name: only the callee
    taken before the arguments may be called."""
    journal, temp, model_dir = rig
    log = []

    class Path:
        def __getattr__(self, name):
            log.append(("get", name))
            function = getattr(os.path, name)

            def call(*args):
                log.append(("call", name))
                if name == "dirname":
                    monkeypatch.setattr(core, "find_first_file", Double(journal, "find_first_file rebound"))
                return function(*args)

            return call

    monkeypatch.setattr(core, "os", types.SimpleNamespace(path=Path(), makedirs=os.makedirs, curdir=os.curdir))
    filename = make_files(model_dir, "model.velm", "model.fre")
    core.solve(filename, "Aster", True)
    assert "find_first_file rebound" not in journal.paths() and "find_first_file" in journal.paths()
    sandbox = core._tempDirectory_
    gets_and_calls = [entry for entry in log if entry[1] != "exists"]
    assert gets_and_calls == [
        ("get", "splitext"), ("call", "splitext"),
        ("get", "dirname"), ("call", "dirname"),  # find_first_file's argument
        ("get", "join"), ("call", "join"),  # the sandbox path, after gettempdir and uuid4
        ("get", "join"), ("get", "basename"), ("call", "basename"), ("call", "join"),  # the model's copy
        ("get", "join"), ("get", "basename"), ("call", "basename"), ("call", "join"),  # the fre file's copy
    ]
    assert sorted(os.listdir(sandbox)) == ["model.fre", "model.velm"]


@pytest.mark.parametrize("name, sandbox", [
    ("Line 2", False),
    pytest.param("été", True, marks=windows_pending("a sandbox solve of a model whose name has accents gives no solution")),
])
@pytest.mark.parametrize(
    "model, solvername, program",
    [("piping", "PipeStress", "pipestress"), ("piping", "Aster", "aster"), ("structure", "PipeStress", "aster")],
)
def test_names_with_blanks_and_accents_solve(set_up, studies, tmp_path, name, sandbox, model, solvername, program):
    source = getattr(studies, model)
    study_dir = tmp_path / name
    study_dir.mkdir()
    filename = str(study_dir / (name + ".velm"))
    shutil.copy(source, filename)
    thf = [entry for entry in os.listdir(os.path.dirname(source)) if entry.endswith(".thf")][0]
    shutil.copy(os.path.join(os.path.dirname(source), thf), str(study_dir / (name + " hot.thf")))

    solution = set_up.solve(filename, solvername, sandbox)

    assert solution is not None
    assert (solution.Program, solution.Status) == (program, "OK")
    assert solution.ElementCount > 0
    assert any(element["growth"] > 0 for element in solution.Elements)


@pytest.mark.parametrize("solvername", ["PipeStress", "Aster"])
def test_solution_carries_the_full_results_and_the_picture_draws_them(set_up, studies, solvername):
    from Norvex.Conduvia.Core import Model

    filename = studies.piping
    velm = Model()
    velm.LoadFromFile(filename)
    velm.ContentsDensity = 1000.0        # water: a version 2 document
    velm.SaveToFile(filename)
    with open(filename, encoding="utf-8") as stream:
        document = json.load(stream)
    assert document["version"] == 2

    solution = set_up.solve(filename, solvername, False)

    assert solution is not None and solution.HasFullResults
    assert solution.Material.ContentsDensity == 1000.0
    water_weight = sum(1000.0 * math.pi / 4 * (e["outerDiameter"] - 2 * e["wallThickness"]) ** 2
                       * _length(document, e) for e in document["elements"]) * 9.80665
    extra = -sum(load["fz"] for load in document.get("loads", []))
    sustained = solution.Sustained
    assert sum(r.Fz for r in sustained.Reactions) == pytest.approx(
        solution.TotalWeight + water_weight + extra, rel=1e-6)
    assert len(sustained.Displacements) == solution.NodeCount
    assert len(solution.Operating.EndForces) == solution.ElementCount

    picture = os.path.join(os.path.dirname(filename), "picture.png")
    done = subprocess.run([sys.executable, "-m", "norvex_emulation", "plot", filename,
                           "--results", solution.FullResultsFile, "-o", picture],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "deflection drawn" in done.stdout
    with open(picture, "rb") as stream:
        assert stream.read(8) == b"\x89PNG\r\n\x1a\n"


def _length(document, element):
    nodes = {n["id"]: (n["x"], n["y"], n["z"]) for n in document["nodes"]}
    start, end = nodes[element["from"]], nodes[element["to"]]
    return sum((a - b) ** 2 for a, b in zip(start, end)) ** 0.5
