"""The solver adapters and Solution, driven with the calls and in the order
the module uses: COM initialised on the thread, constructor, IgnoreWarnings,
(BuildAnalysisModel,) Run, GetAnalysisModel, Solution(None, solver),
Dispose."""

import os
import stat
import threading
import time

import pytest

import pythoncom
from norvex_emulation import dotnet, native, solvers
from norvex_emulation.model import Layer, Model, PSLibrary
from norvex_emulation.sdk import NorvexModule
from norvex_emulation.solvers import AsterSolver, PipeStressSolver, Solution
from solver_cases import DISTANT, GRAVITY, L_SHAPE, content, element_mass

S = {name: getattr(solvers, name) for name in (
    "SUCCESS", "WARNINGS", "NO_PROGRAM", "NO_INPUT", "TIMED_OUT", "NO_RESULTS",
    "NOT_BUILT", "ENDED", "EMPTY_MODEL", "CANNOT_WRITE")}


@pytest.fixture(autouse=True)
def com_thread():
    pythoncom.CoInitialize()
    yield
    pythoncom.CoUninitialize()


@pytest.fixture
def en_us():
    thread = dotnet.Thread.CurrentThread
    thread.CurrentCulture = dotnet.CultureInfo("en-US")
    yield thread
    thread.CurrentCulture = dotnet.CultureInfo("en-US")


def make_model(data=L_SHAPE, module=NorvexModule.Conduvia):
    model = Model(module)
    model.Layers.Add(Layer("P"))
    for n in data["nodes"]:
        model.AddNode(n["id"], n["x"], n["y"], n["z"])
    for e in data["elements"]:
        model.AddElement(e["id"], e["from"], e["to"], "P", e["outerDiameter"],
                         e["wallThickness"], e["density"])
    for s in data["supports"]:
        model.AddSupport(s["node"], s["type"], s["angle"])
    for f in data["loads"]:
        model.AddLoad(f["node"], f["fx"], f["fy"], f["fz"])
    return model


def write_fre(model, path):
    PSLibrary.Initialize(native.binary_path("Norvex.PipeStress.lib"))
    model.WriteFreFile(str(path), None, 80, 1, False, False, True, False, True,
                       False, None, None)
    return str(path)


PIPESTRESS = native.binary_path("pipestress")
ASTER = native.binary_path("aster")


# -- PipeStress ----------------------------------------------------------------

def test_pipestress_run_and_solution(tmp_path, en_us):
    model = make_model()
    fre = write_fre(model, tmp_path / "conception.fre")
    solver = PipeStressSolver(PIPESTRESS, model, fre, "")
    solver.IgnoreWarnings = True
    assert solver.Run() == 0
    assert solver.GetAnalysisModel().ElementCount == 2
    solution = Solution(None, solver)
    m1, m2 = element_mass(5.0), element_mass(4.0)
    assert solution.TotalMass == pytest.approx(m1 + m2, rel=1e-9)
    assert solution.ResultsFile == str(tmp_path / "conception.psres")
    assert solution.Status == "OK" and solution.Warnings == []
    assert [r["node"] for r in solution.Reactions] == [1, 3]
    assert sum(r["fz"] for r in solution.Reactions) == pytest.approx(
        (m1 + m2) * GRAVITY + 1500.0)
    assert solution.Solver is solver

    solution.Dispose()
    solution.Dispose()
    assert solver.IsDisposed and solver.GetAnalysisModel() is None
    with pytest.raises(dotnet.ObjectDisposedException):
        solution.TotalMass
    with pytest.raises(dotnet.ObjectDisposedException):
        solver.Run()


def test_pipestress_thermal_file(tmp_path, en_us):
    model = make_model()
    fre = write_fre(model, tmp_path / "plant.fre")
    thf = tmp_path / "plant.thf"
    thf.write_text("NORVEX-THF 1\nDT 1 100\nEND\n")
    solver = PipeStressSolver(PIPESTRESS, model, fre, str(thf))
    assert solver.Run() == 0
    growth = [e["growth"] for e in Solution(None, solver).Elements]
    assert growth == [pytest.approx(1.2e-5 * 100 * 5.0), 0.0]


@pytest.mark.parametrize("ignore, status", [(False, S["WARNINGS"]),
                                            (True, S["SUCCESS"])])
def test_warnings_fail_a_run_unless_ignored(tmp_path, en_us, ignore, status):
    model = make_model(DISTANT)
    solver = PipeStressSolver(PIPESTRESS, model,
                              write_fre(model, tmp_path / "a.fre"), "")
    solver.IgnoreWarnings = ignore
    assert solver.Run() == status
    assert solver.ExitCode == 1
    assert "element 3 reaches no support" in solver.LastError
    if ignore:
        solution = Solution(None, solver)
        assert solution.Status == "WARNINGS" and solution.Warnings
    else:
        assert solver.GetAnalysisModel() is None
        with pytest.raises(dotnet.InvalidOperationException):
            Solution(None, solver)


def test_decimal_comma_culture_makes_the_run_fail(tmp_path, en_us):
    model = make_model()
    en_us.CurrentCulture = dotnet.CultureInfo("fr-FR")
    fre = write_fre(model, tmp_path / "conception.fre")
    solver = PipeStressSolver(PIPESTRESS, model, fre, "")
    solver.IgnoreWarnings = True
    assert solver.Run() == 2
    assert "decimal comma" in solver.LastError
    assert solver.GetAnalysisModel() is None
    solver.Dispose()


def make_script(path, body):
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


@pytest.mark.parametrize("program, status", [
    (lambda d: str(d / "missing" / "pipestress"), "NO_PROGRAM"),
    (lambda d: "", "NO_PROGRAM"),
    (lambda d: str(d), "NO_PROGRAM"),                       # a directory
    (lambda d: make_script(d / "quiet", "exit 0"), "NO_RESULTS"),
    (lambda d: make_script(d / "crash", "kill -9 $$"), "ENDED"),
    (lambda d: make_script(d / "broken", "exit 4"), 4),
])
def test_run_statuses_for_bad_programs(tmp_path, en_us, program, status):
    model = make_model()
    fre = write_fre(model, tmp_path / "a.fre")
    solver = PipeStressSolver(program(tmp_path), model, fre, "")
    solver.IgnoreWarnings = True
    assert solver.Run() == S.get(status, status)
    assert solver.GetAnalysisModel() is None
    solver.Dispose()


def test_missing_fre_file_is_a_status(tmp_path):
    solver = PipeStressSolver(PIPESTRESS, make_model(),
                              str(tmp_path / "none.fre"), "")
    assert solver.Run() == S["NO_INPUT"]


def test_time_out_ends_the_program(tmp_path, en_us):
    model = make_model()
    solver = PipeStressSolver(make_script(tmp_path / "slow", "exec sleep 60"),
                              model, write_fre(model, tmp_path / "a.fre"), "")
    solver.Timeout = 0.2
    assert solver.Run() == S["TIMED_OUT"]


def test_dispose_ends_a_running_program(tmp_path, en_us):
    model = make_model()
    solver = PipeStressSolver(make_script(tmp_path / "slow", "exec sleep 60"),
                              model, write_fre(model, tmp_path / "a.fre"), "")
    statuses = []

    def worker():
        pythoncom.CoInitialize()
        try:
            statuses.append(solver.Run())
        finally:
            pythoncom.CoUninitialize()

    thread = threading.Thread(target=worker)
    thread.start()
    for _ in range(2000):       # wait for the child to start
        if solver._process is not None or statuses:
            break
        time.sleep(0.005)
    process = solver._process
    solver.Dispose()
    thread.join()
    assert statuses == [S["ENDED"]]
    assert process is not None and process.poll() is not None
    solver.Dispose()


# -- argument and COM checks ---------------------------------------------------

def test_constructors_check_arguments_like_dotnet(tmp_path):
    model = make_model()
    fre = str(tmp_path / "a.fre")
    with pytest.raises(TypeError, match="PipeStressSolver..ctor"):
        PipeStressSolver(PIPESTRESS, NorvexModule.Conduvia, fre, "")
    with pytest.raises(TypeError, match="AsterSolver..ctor"):
        AsterSolver(ASTER, model, fre, "", 0)
    with pytest.raises(TypeError):
        PipeStressSolver(PIPESTRESS, model, fre)
    with pytest.raises(dotnet.ArgumentNullException):
        PipeStressSolver(PIPESTRESS, None, fre, "")
    with pytest.raises(dotnet.ArgumentNullException):
        AsterSolver(None, model, fre, "", False)
    with pytest.raises(dotnet.ArgumentException):
        PipeStressSolver(PIPESTRESS, model, "", "")
    solver = PipeStressSolver(PIPESTRESS, model, fre, None)
    with pytest.raises(TypeError):
        solver.IgnoreWarnings = 1
    with pytest.raises(TypeError):
        Solution(None, model)


def test_solvers_require_com_on_the_calling_thread(tmp_path):
    model = make_model()
    velm = str(tmp_path / "a.velm")
    solver = AsterSolver(ASTER, model, velm, "", False)
    pythoncom.CoUninitialize()
    try:
        for call in (lambda: AsterSolver(ASTER, model, velm, "", False),
                     lambda: PipeStressSolver(PIPESTRESS, model, velm, ""),
                     lambda: solver.BuildAnalysisModel(False),
                     solver.Run):
            with pytest.raises(dotnet.InvalidOperationException,
                               match="CoInitialize"):
                call()
    finally:
        pythoncom.CoInitialize()


# -- Aster ---------------------------------------------------------------------

def test_aster_build_run_and_solution(tmp_path, en_us):
    model = make_model(content(module="Framvia"), NorvexModule.Framvia)
    velm = str(tmp_path / "frame.velm")
    solver = AsterSolver(ASTER, model, velm, "", False)
    solver.IgnoreWarnings = True
    assert solver.BuildAnalysisModel(False) == 0
    text = (tmp_path / "frame.aster").read_text()
    assert text.startswith("NORVEX-ASTER 1\nMODULE Framvia\nKEEP-DISTANT 0\n")
    assert "ELEM 1 1 2 0.1683 0.00711 7850\n" in text
    assert solver.Run() == 0
    solution = Solution(None, solver)
    assert solution.Program == "aster" and solution.Module == "Framvia"
    assert solution.ResultsFile == str(tmp_path / "frame.asres")
    assert solution.TotalMass == pytest.approx(element_mass(9.0), rel=1e-9)
    solution.Dispose()


def test_aster_input_under_a_decimal_comma_culture_fails(tmp_path, en_us):
    en_us.CurrentCulture = dotnet.CultureInfo("fr-FR")
    solver = AsterSolver(ASTER, make_model(), str(tmp_path / "p.velm"), "",
                         False)
    solver.IgnoreWarnings = True
    assert solver.BuildAnalysisModel(False) == 0
    assert "0,1683" in (tmp_path / "p.aster").read_text()
    assert solver.Run() == 2
    solver.Dispose()


def test_aster_statuses_without_an_analysis_model(tmp_path, en_us):
    empty = Model()
    solver = AsterSolver(ASTER, empty, str(tmp_path / "e.velm"), "", False)
    assert solver.BuildAnalysisModel(False) == S["EMPTY_MODEL"]
    assert solver.Run() == S["NOT_BUILT"]
    assert not (tmp_path / "e.aster").exists()
    gone = AsterSolver(ASTER, make_model(),
                       str(tmp_path / "missing" / "e.velm"), "", False)
    assert gone.BuildAnalysisModel(False) == S["CANNOT_WRITE"]
    missing = AsterSolver(str(tmp_path / "no-aster"), make_model(),
                          str(tmp_path / "x.velm"), "", False)
    assert missing.BuildAnalysisModel(False) == 0
    assert missing.Run() == S["NO_PROGRAM"]


@pytest.mark.parametrize("keep, flag, expected", [
    (False, False, "KEEP-DISTANT 0"), (True, False, "KEEP-DISTANT 1"),
    (False, True, "KEEP-DISTANT 1")])
def test_aster_keep_distant_models(tmp_path, en_us, keep, flag, expected):
    solver = AsterSolver(ASTER, make_model(DISTANT), str(tmp_path / "d.velm"),
                         "", keep)
    solver.IgnoreWarnings = True
    assert solver.BuildAnalysisModel(flag) == 0
    assert expected in (tmp_path / "d.aster").read_text()
    assert solver.Run() == 0
    assert Solution(None, solver).ElementCount == (3 if "1" in expected else 2)
