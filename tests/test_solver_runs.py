"""The piping and structure front-ends and the two solver runs, against
recording doubles of the object model, COM and the thread machinery."""

import os
import sys
import threading
import types

import pytest

from support import SETUP_ERROR, Double, FakeModel, Journal, NullLike, PipingCode, StructureCode, install_namespace

CORE = "Norvex.Conduvia.Core.dll"
SDK = "Norvex.SDK.dll"
HELPER = "Norvex.Helper.dll"
ASTER = "Norvex.Aster.Core.dll"
PIPESTRESS = "Norvex.PipeStress.Core.dll"
INVALID_SOLVER = "Invalid solver name. use 'Aster' or 'PipeStress'.\n"


# --- the front-ends ---------------------------------------------------------------------------


@pytest.fixture
def front(core, monkeypatch):
    """solvePipingModel / solveStructureModel with recording doubles for the
    libraries, the worker bodies and threading.Thread (a real thread that
    journals how it is made and driven)."""
    journal = Journal()
    core._validSetup_ = True
    core._Aster_ = "aster"
    core._PipeStress_ = "pipestress"
    install_namespace(monkeypatch, "Norvex.Conduvia.Core", journal, PipingCode=PipingCode,
                      StructureCode=StructureCode)
    monkeypatch.setattr(core, "load_dll", Double(journal, "load_dll"))

    def worker(name):
        def body(*args):
            current = threading.current_thread()
            journal.append((name, args, {"daemon": current.daemon, "caller": current is caller,
                                         "solution at start": core._Solution_}))
            core._Solution_ = f"solution of {name}"
        return body

    caller = threading.current_thread()
    workers = {name: worker(name) for name in ("_AsterSolve", "_PipeStressSolve")}
    for name, body in workers.items():
        monkeypatch.setattr(core, name, body)

    class RecordingThread(threading.Thread):
        def __init__(self, *args, **kwargs):
            journal.append(("Thread", args, kwargs))
            super().__init__(*args, **kwargs)

        @property
        def daemon(self):
            return threading.Thread.daemon.fget(self)

        @daemon.setter
        def daemon(self, value):
            journal.append(("daemon=", (value,), {}))
            threading.Thread.daemon.fset(self, value)

        def setDaemon(self, value):  # pragma: no cover - must not be used
            journal.append(("setDaemon", (value,), {}))
            super().setDaemon(value)

        def start(self):
            journal.append(("start", (), {}))
            super().start()

        def join(self, *args):
            journal.append(("join", args, {}))
            super().join(*args)

    monkeypatch.setattr(core, "threading", types.SimpleNamespace(Thread=RecordingThread))
    return journal, workers


@pytest.mark.parametrize(
    "function, code, solvername, worker, assemblies",
    [
        ("solvePipingModel", PipingCode, "Aster", "_AsterSolve", [CORE, SDK, HELPER, ASTER]),
        ("solvePipingModel", PipingCode, "PipeStress", "_PipeStressSolve", [CORE, SDK, PIPESTRESS]),
        ("solveStructureModel", StructureCode, None, "_AsterSolve", [CORE, SDK, HELPER, ASTER]),
    ],
)
def test_worker_thread_made_started_and_joined(core, front, function, code, solvername, worker, assemblies):
    journal, workers = front
    velm = FakeModel(code)
    core._Solution_ = previous = Double(journal, "previous")
    arguments = (velm, "dir/m.velm", solvername, "dir") if solvername else (velm, "dir/m.velm", "dir")

    assert getattr(core, function)(*arguments) == f"solution of {worker}"

    assert journal.paths() == ["load_dll"] * len(assemblies) + ["Thread", "daemon=", "start", worker, "join"]
    assert [args[0] for args, _ in journal.calls("load_dll")] == assemblies
    assert journal.calls("Thread") == [((), {"target": workers[worker], "args": (velm, "dir/m.velm", "dir")})]
    assert journal.calls("daemon=") == [((True,), {})]
    assert journal.calls("join") == [((), {})]
    (args, seen), = journal.calls(worker)
    assert args == (velm, "dir/m.velm", "dir")
    assert seen == {"daemon": True, "caller": False, "solution at start": None}
    assert "previous.Dispose" not in journal.paths()  # cleared, not disposed
    assert previous is not core._Solution_


def test_worker_is_looked_up_when_the_thread_is_made(core, front, monkeypatch):
    journal, _ = front

    def replacement(*args):
        core._Solution_ = "replacement"

    monkeypatch.setattr(core, "_AsterSolve", replacement)
    assert core.solveStructureModel(FakeModel(StructureCode), "m.velm", ".") == "replacement"
    assert journal.calls("Thread")[0][1]["target"] is replacement


@pytest.mark.parametrize(
    "function, arguments, message",
    [
        ("solvePipingModel", (None, "m.velm", "Aster", "."), "Invalid velm."),
        ("solveStructureModel", (None, "m.velm", "."), "Invalid velm."),
        ("solvePipingModel", (NullLike(), "m.velm", "Aster", "."), "Invalid velm."),
        ("solvePipingModel", (FakeModel(StructureCode), "m.velm", "Aster", "."), "The velm is not a piping model."),
        ("solveStructureModel", (FakeModel(PipingCode), "m.velm", "."), "The velm is not a structure model."),
    ],
)
def test_model_checks(core, front, function, arguments, message):
    journal, _ = front
    core._Solution_ = previous = object()
    with pytest.raises(OSError) as caught:
        getattr(core, function)(*arguments)
    assert type(caught.value) is OSError and caught.value.args == (message,)
    assert core._Solution_ is previous
    expected = [] if message == "Invalid velm." else [((CORE,), {})]
    assert journal.calls("load_dll") == expected
    assert "Thread" not in journal.paths()


@pytest.mark.parametrize("function", ["solvePipingModel", "solveStructureModel"])
def test_not_set_up_comes_before_the_model_check(core, front, function):
    core._validSetup_ = False
    arguments = (None, "m.velm", "Aster", ".") if function == "solvePipingModel" else (None, "m.velm", ".")
    with pytest.raises(OSError) as caught:
        getattr(core, function)(*arguments)
    assert caught.value.args == (SETUP_ERROR,)


@pytest.mark.parametrize("solvername", ["aster", "PIPESTRESS", "", "Aster ", 1])
def test_invalid_solver_name(core, front, capsys, solvername):
    journal, _ = front
    core._Solution_ = object()
    assert core.solvePipingModel(FakeModel(PipingCode), "m.velm", solvername, ".") is None
    assert capsys.readouterr().out == INVALID_SOLVER
    assert core._Solution_ is None
    assert journal.paths() == ["load_dll"]


@pytest.mark.parametrize(
    "function, arguments, missing",
    [
        ("solvePipingModel", (FakeModel(PipingCode), "m.velm", "Aster", "."), "_Aster_"),
        ("solvePipingModel", (FakeModel(PipingCode), "m.velm", "PipeStress", "."), "_PipeStress_"),
        ("solveStructureModel", (FakeModel(StructureCode), "m.velm", "."), "_Aster_"),
    ],
)
@pytest.mark.parametrize("no_path", [None, NullLike()], ids=["None", "equal to None"])
def test_solver_without_path(core, front, capsys, function, arguments, missing, no_path):
    journal, _ = front
    setattr(core, missing, no_path)
    core._Solution_ = object()
    assert getattr(core, function)(*arguments) is None
    assert core._Solution_ is None
    assert journal.calls("load_dll") == [((CORE,), {})]
    assert journal.paths() == ["load_dll"]
    assert capsys.readouterr().out == ""


# --- the worker bodies ----------------------------------------------------------------------------


@pytest.fixture
def runs(core, monkeypatch, tmp_path):
    """_PipeStressSolve / _AsterSolve with doubles for COM, the bridge, the
    solver adapters, Solution and the module helpers they call."""
    journal = Journal()
    monkeypatch.setattr(core, "pythoncom", Double(journal, "pythoncom"))
    monkeypatch.setattr(core, "clr", Double(journal, "clr"))
    for name in ("find_first_file", "writeFreFile"):
        monkeypatch.setattr(core, name, Double(journal, name))
    install_namespace(monkeypatch, "Norvex.Conduvia.Core", journal, Solution=None)
    install_namespace(monkeypatch, "Norvex.PipeStress.Core", journal, PipeStressSolver=None)
    install_namespace(monkeypatch, "Norvex.Aster.Core", journal, AsterSolver=None)
    install_namespace(monkeypatch, "System.Threading", journal, Thread=None)
    solver = Double(journal, "solver")
    journal.results.update({
        "find_first_file": "",
        "PipeStressSolver": solver,
        "AsterSolver": solver,
        "Solution": "the solution",
        "solver.Run": 0,
        "solver.BuildAnalysisModel": 0,
    })
    core._PipeStress_ = "pipestress-path"
    core._Aster_ = "aster-path"
    core._CultureInfo_ = "en-US culture"
    core._Solution_ = "earlier"
    return journal, solver, tmp_path


@pytest.mark.parametrize(
    "status, analysis_model, solved, tail",
    [
        (0, "analysis", True, ["solver.GetAnalysisModel", "Solution"]),
        (0, None, False, ["solver.GetAnalysisModel"]),
        (0, NullLike(), False, ["solver.GetAnalysisModel"]),
        (0.0, "analysis", True, ["solver.GetAnalysisModel", "Solution"]),  # the host's ==
        (1, "analysis", False, ["solver.Dispose"]),
        (-3, "analysis", False, ["solver.Dispose"]),
    ],
)
def test_pipestress_run(core, runs, status, analysis_model, solved, tail):
    journal, solver, directory = runs
    (directory / "plant.fre").write_text("")
    journal.results["solver.Run"] = status
    journal.results["solver.GetAnalysisModel"] = analysis_model
    journal.results["find_first_file"] = "x.thf"
    velm = object()

    assert core._PipeStressSolve(velm, str(directory / "plant.velm"), str(directory)) is None

    # the set-up's culture before anything that may write the deck
    assert journal.paths() == ["pythoncom.CoInitialize", "clr.AddReference", "Thread.CurrentThread.CurrentCulture=",
                               "Thread.CurrentThread.CurrentUICulture=", "find_first_file", "PipeStressSolver",
                               "solver.IgnoreWarnings=", "solver.Run", *tail, "pythoncom.CoUninitialize"]
    assert journal.calls("clr.AddReference") == [(("mscorlib",), {})]
    assert journal.calls("Thread.CurrentThread.CurrentCulture=") == [(("en-US culture",), {})]
    assert journal.calls("Thread.CurrentThread.CurrentUICulture=") == [(("en-US culture",), {})]
    assert journal.calls("find_first_file") == [((str(directory), ".thf"), {})]
    assert journal.calls("PipeStressSolver") == [(("pipestress-path", velm, str(directory / "plant.fre"), "x.thf"), {})]
    assert journal.calls("solver.IgnoreWarnings=") == [((True,), {})]
    if solved:
        assert journal.calls("Solution") == [((None, solver), {})]
    assert core._Solution_ == ("the solution" if solved else None)


@pytest.mark.parametrize(
    "present, velm_name, fre, written",
    [
        (["plant.fre", "conception.fre"], "plant.velm", "plant.fre", False),
        (["conception.fre"], "plant.velm", "conception.fre", False),
        ([], "plant.velm", "conception.fre", True),
        (["plant.fre"], "plant", "plant.fre", False),
    ],
)
def test_pipestress_input_file(core, runs, present, velm_name, fre, written):
    journal, _, directory = runs
    for name in present:
        (directory / name).write_text("")
    velm = object()
    velm_filename = str(directory / velm_name)

    core._PipeStressSolve(velm, velm_filename, str(directory))

    assert journal.calls("writeFreFile") == ([((velm, velm_filename), {})] if written else [])
    assert journal.calls("PipeStressSolver")[0][0][2] == str(directory / fre)
    if written:
        assert journal.paths().index("writeFreFile") < journal.paths().index("find_first_file")


@pytest.mark.parametrize(
    "build, run, tail, solved",
    [
        (0, 0, ["solver.BuildAnalysisModel", "solver.Run", "Solution"], True),
        (1, 0, ["solver.BuildAnalysisModel", "solver.Run", "Solution"], True),
        (-1, 0, ["solver.BuildAnalysisModel", "solver.Dispose"], False),
        (0, 2, ["solver.BuildAnalysisModel", "solver.Run", "solver.Dispose"], False),
        (0, -5, ["solver.BuildAnalysisModel", "solver.Run", "solver.Dispose"], False),
        (-0.5, 0, ["solver.BuildAnalysisModel", "solver.Dispose"], False),  # the host's <
        (0, False, ["solver.BuildAnalysisModel", "solver.Run", "Solution"], True),
    ],
)
def test_aster_run(core, runs, build, run, tail, solved):
    journal, solver, directory = runs
    journal.results["solver.BuildAnalysisModel"] = build
    journal.results["solver.Run"] = run
    velm = object()

    assert core._AsterSolve(velm, "d/frame.velm", str(directory)) is None

    assert journal.paths() == [
        "pythoncom.CoInitialize", "find_first_file", "clr.AddReference",
        "Thread.CurrentThread.CurrentCulture=", "Thread.CurrentThread.CurrentUICulture=",
        "AsterSolver", "solver.IgnoreWarnings=", *tail, "pythoncom.CoUninitialize",
    ]
    assert journal.calls("clr.AddReference") == [(("mscorlib",), {})]
    assert journal.calls("Thread.CurrentThread.CurrentCulture=") == [(("en-US culture",), {})]
    assert journal.calls("Thread.CurrentThread.CurrentUICulture=") == [(("en-US culture",), {})]
    assert journal.calls("AsterSolver") == [(("aster-path", velm, "d/frame.velm", "", False), {})]
    assert journal.calls("solver.BuildAnalysisModel") == [((False,), {})]
    assert journal.calls("writeFreFile") == []
    if solved:
        assert journal.calls("Solution") == [((None, solver), {})]
    assert core._Solution_ == ("the solution" if solved else None)


WORKERS = pytest.mark.parametrize("worker, solver_type", [("_PipeStressSolve", "PipeStressSolver"),
                                                          ("_AsterSolve", "AsterSolver")])


@WORKERS
def test_exception_in_the_run_still_shuts_com_down(core, runs, worker, solver_type):
    journal, _, directory = runs
    (directory / "plant.fre").write_text("")

    def fails(*args):
        raise RuntimeError("constructor failed")

    journal.results[solver_type] = fails
    with pytest.raises(RuntimeError, match="constructor failed"):
        getattr(core, worker)(object(), str(directory / "plant.velm"), str(directory))
    assert journal.paths().count("pythoncom.CoInitialize") == 1
    assert journal.paths()[-1] == "pythoncom.CoUninitialize"
    assert journal.paths().count("pythoncom.CoUninitialize") == 1
    assert core._Solution_ is None


@WORKERS
def test_failed_com_start_is_not_paired(core, runs, worker, solver_type):
    journal, _, directory = runs

    def fails():
        raise OSError("no COM")

    journal.results["pythoncom.CoInitialize"] = fails
    with pytest.raises(OSError, match="no COM"):
        getattr(core, worker)(object(), str(directory / "plant.velm"), str(directory))
    assert journal.paths() == ["pythoncom.CoInitialize"]
    assert core._Solution_ is None


@WORKERS
@pytest.mark.parametrize("body_fails", [True, False])
def test_failing_com_shutdown_chains_like_finally(core, runs, worker, solver_type, body_fails):
    """A failing CoUninitialize replaces the run's exception and carries it as
    __context__; during the shut-down the run's exception is the one handled."""
    journal, _, directory = runs
    (directory / "plant.fre").write_text("")
    original = RuntimeError("constructor failed")
    handled = []

    def fails(*args):
        raise original

    def shutdown():
        handled.append(sys.exc_info()[1])
        raise OSError("COM shut-down failed")

    if body_fails:
        journal.results[solver_type] = fails
    journal.results["pythoncom.CoUninitialize"] = shutdown
    with pytest.raises(OSError, match="COM shut-down failed") as caught:
        getattr(core, worker)(object(), str(directory / "plant.velm"), str(directory))
    expected = original if body_fails else None
    assert caught.value.__context__ is expected and handled == [expected]
    assert sys.exc_info() == (None, None, None)


def test_pipestress_run_before_set_up_meets_the_set_up_error(initial_values, tmp_path):
    """No deck to solve and no set-up yet: the deck's writer raises the set-up
    error, and the run stores nothing."""
    core = initial_values
    with pytest.raises(OSError) as raised:
        core._PipeStressSolve(None, str(tmp_path / "plant.velm"), str(tmp_path))
    assert raised.value.args == (SETUP_ERROR,)
    assert core._Solution_ is None and os.listdir(tmp_path) == []
