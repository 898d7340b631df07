"""The solver adapters and Solution, driven with the calls and in the order
the module uses: COM initialised on the thread, constructor, IgnoreWarnings,
(BuildAnalysisModel,) Run, GetAnalysisModel, Solution(None, solver),
Dispose."""

import math
import os
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import pythoncom
from object_model import ASTER, NATIVE_LIBRARY, PIPESTRESS
from Norvex.SDK import NorvexModule
from Norvex.Conduvia.Core import Model, PSLibrary, Solution, Solver
from Norvex.Aster.Core import AsterSolver
from Norvex.PipeStress.Core import PipeStressSolver
from System import (ArgumentException, ArgumentNullException, ArgumentOutOfRangeException,
                    InvalidOperationException, ObjectDisposedException)
from System.Collections.Generic import KeyNotFoundException
from System.IO import InvalidDataException
from System.Globalization import CultureInfo
from System.Threading import Thread
from kill_points import needs_strace, run_killed_at
from norvex_emulation import results
from solver_cases import DISTANT, GRAVITY, L_SHAPE, STEEL, content, element_mass, object_model_model


@pytest.fixture(autouse=True)
def com_thread():
    pythoncom.CoInitialize()
    yield
    pythoncom.CoUninitialize()


@pytest.fixture
def culture():
    """The calling thread's culture, en-US for the test and afterwards."""
    thread = Thread.CurrentThread
    thread.CurrentCulture = CultureInfo("en-US")
    yield thread
    thread.CurrentCulture = CultureInfo("en-US")


def make_model(data=L_SHAPE, module=NorvexModule.Conduvia):
    return object_model_model(dict(data, module=module.ToString()))


def write_fre(model, path):
    PSLibrary.Initialize(NATIVE_LIBRARY)
    model.WriteFreFile(str(path), None, 80, 1, False, False, True, False, True,
                       False, None, None)
    return str(path)


def make_script(path, body):
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def slow_program(directory):
    """A program that notes its process id, then sleeps for a minute."""
    return make_script(directory / "slow", 'echo $$ > "%s"\nexec sleep 60'
                       % (directory / "slow.pid"))


def wait_for_pid(directory, thread=None):
    path = directory / "slow.pid"
    while not (path.exists() and path.read_text().strip()):
        assert thread is None or thread.is_alive(), "the run ended before its program started"
        time.sleep(0.01)
    return int(path.read_text())


def gone(pid):
    """Whether the process has ended (a zombie waiting for its parent counts)."""
    try:
        with open("/proc/%d/stat" % pid) as stream:
            return stream.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def wait_until_gone(pid):
    for _ in range(2000):
        if gone(pid):
            return True
        time.sleep(0.01)
    return False


def log_of(solver):
    with open(solver.RunLogFile, encoding="utf-8") as stream:
        return stream.read()


# -- PipeStress ----------------------------------------------------------------

def test_pipestress_run_and_solution(tmp_path, culture):
    model = make_model()
    fre = write_fre(model, tmp_path / "conception.fre")
    solver = PipeStressSolver(PIPESTRESS, model, fre, "")
    solver.IgnoreWarnings = True
    assert solver.Run() == Solver.Success
    assert solver.GetAnalysisModel().ElementCount == 2
    assert solver.RunLogFile == str(tmp_path / "conception.psres.log")
    assert "status: 0 (success)" in log_of(solver)
    solution = Solution(None, solver)
    m1, m2 = element_mass(5.0), element_mass(4.0)
    assert solution.TotalMass == pytest.approx(m1 + m2, rel=1e-9)
    assert solution.ResultsFile == str(tmp_path / "conception.psres")
    assert solution.Status == "OK" and list(solution.Warnings) == []
    assert [r["node"] for r in solution.Reactions] == [1, 3]
    assert sum(r["fz"] for r in solution.Reactions) == pytest.approx(
        (m1 + m2) * GRAVITY + 1500.0)
    assert solution.Solver.Equals(solver)

    solution.Dispose()
    solution.Dispose()
    assert solver.IsDisposed and solver.GetAnalysisModel() is None
    with pytest.raises(ObjectDisposedException):
        solution.TotalMass
    with pytest.raises(ObjectDisposedException):
        solver.Run()


def test_pipestress_thermal_file(tmp_path, culture):
    model = make_model()
    fre = write_fre(model, tmp_path / "plant.fre")
    thf = tmp_path / "plant.thf"
    thf.write_text("NORVEX-THF 1\nDT 1 100\nEND\n")
    solver = PipeStressSolver(PIPESTRESS, model, fre, str(thf))
    assert solver.Run() == Solver.Success
    growth = [e["growth"] for e in Solution(None, solver).Elements]
    assert growth == [pytest.approx(1.2e-5 * 100 * 5.0), 0.0]


@pytest.mark.parametrize("name", ["Line 2", "été", "a b  é"])
def test_names_with_blanks_and_accents_solve_with_both_solvers(tmp_path, culture, name):
    model = make_model()
    directory = tmp_path / name
    directory.mkdir()
    thf = directory / (name + ".thf")
    thf.write_text("NORVEX-THF 1\nDT 1 100\nEND\n")
    pipestress = PipeStressSolver(PIPESTRESS, model, write_fre(model, directory / (name + ".fre")),
                                  str(thf))
    aster = AsterSolver(ASTER, model, str(directory / (name + ".velm")), str(thf), False)
    assert aster.BuildAnalysisModel(False) == Solver.Success
    for solver, extension in ((pipestress, ".psres"), (aster, ".asres")):
        assert solver.Run() == Solver.Success, solver.LastError
        solution = Solution(None, solver)
        assert solution.ResultsFile == str(directory / (name + extension))
        assert solution.Input == name + (".fre" if solver is pipestress else ".aster")
        assert solution.ThermalInput == name + ".thf"
        assert solution.ElementCount == 2
        assert solution.Elements[0]["growth"] > 0
        solution.Dispose()


def _vector(item, names):
    return [getattr(item, name) for name in names]


FORCE = ("Fx", "Fy", "Fz", "Mx", "My", "Mz")
MOTION = ("Ux", "Uy", "Uz", "Rx", "Ry", "Rz")


@pytest.mark.parametrize("program", ["pipestress", "aster"])
def test_solution_exposes_the_full_results(tmp_path, culture, program):
    model = make_model()
    model.ContentsDensity = 1000.0
    model.YoungModulus = 1.9e11
    thf = tmp_path / "hot.thf"
    thf.write_text("NORVEX-THF 2\nTEMP 1 373.15\nDT 2 80\nEND\n")
    if program == "pipestress":
        solver = PipeStressSolver(PIPESTRESS, model, write_fre(model, tmp_path / "line.fre"), str(thf))
        full = tmp_path / "line.psfull"
    else:
        solver = AsterSolver(ASTER, model, str(tmp_path / "line.velm"), str(thf), False)
        assert solver.BuildAnalysisModel(False) == Solver.Success
        assert "\nMATERIAL 190000000000 0.3 1.2E-05 293.15 1000\n" in (tmp_path / "line.aster").read_text()
        full = tmp_path / "line.asfull"
    assert solver.Run() == Solver.Success, solver.LastError
    solution = Solution(None, solver)
    assert solution.HasFullResults and solution.FullResultsFile == str(full)
    assert (solution.Analysis, solution.BeamTheory) == ("FRAME-3D", "TIMOSHENKO")
    used = solution.Material
    assert (used.YoungModulus, used.PoissonRatio, used.ThermalExpansion,
            used.InstallationTemperature, used.ContentsDensity) == (1.9e11, 0.3, 1.2e-5, 293.15, 1000.0)
    assert list(solution.LoadCaseNames) == ["SUS", "EXP", "OPE"]

    sus, exp, ope = solution.Sustained, solution.Expansion, solution.Operating
    assert solution.GetLoadCase("EXP") is not None and exp.Name == "EXP"
    # Sustained: the supports carry the pipes, their water and the extra load.
    inner = STEEL["outerDiameter"] - 2 * STEEL["wallThickness"]
    water = 1000.0 * math.pi / 4 * inner ** 2 * 9.0
    weight = (element_mass(9.0) + water) * GRAVITY
    assert [r.Node for r in sus.Reactions] == [1, 3]
    assert sum(r.Fz for r in sus.Reactions) == pytest.approx(weight + 1500.0, rel=1e-6)
    assert sum(r.Fx for r in sus.Reactions) == pytest.approx(-100.0, rel=1e-6)
    for case in (sus, exp, ope):
        assert [a + r for a, r in zip(_vector(case.AppliedLoads, FORCE), _vector(case.ReactionLoads, FORCE))] \
            == pytest.approx([0.0] * 6, abs=1e-6 * weight * 10)
        assert 0 <= case.Imbalance < 1e-6
        assert _vector(case.GetDisplacement(1), MOTION) == [0.0] * 6       # the anchor
        assert [e.Element for e in case.EndForces] == [s.Element for s in case.Stresses] == [1, 2]
    # Expansion: the thermal loads are held by the supports alone.
    assert exp.GetReaction(3).Fx != 0 and exp.GetReaction(3).Fx == pytest.approx(-exp.GetReaction(1).Fx)
    # Linear analysis: operating is sustained plus expansion.
    for node in (2, 3):
        assert _vector(ope.GetDisplacement(node), MOTION) == pytest.approx(
            [s + e for s, e in zip(_vector(sus.GetDisplacement(node), MOTION),
                                   _vector(exp.GetDisplacement(node), MOTION))], rel=1e-6, abs=1e-12)
    forces = ope.GetEndForces(1)
    assert forces.AtFrom.N == pytest.approx(-forces.AtTo.N, rel=1e-6)     # no load along element 1
    assert abs(ope.GetStress(1).AtFrom) > 0
    with pytest.raises(ArgumentException):
        solution.GetLoadCase("HOT")
    with pytest.raises(KeyNotFoundException):
        sus.GetDisplacement(99)
    solution.Dispose()
    with pytest.raises(ObjectDisposedException):
        solution.Sustained


@pytest.mark.parametrize("ignore, status", [(False, Solver.FinishedWithWarnings),
                                            (True, Solver.Success)])
def test_warnings_fail_a_run_unless_ignored(tmp_path, culture, ignore, status):
    model = make_model(DISTANT)
    solver = PipeStressSolver(PIPESTRESS, model,
                              write_fre(model, tmp_path / "a.fre"), "")
    solver.IgnoreWarnings = ignore
    assert solver.Run() == status
    assert solver.ExitCode == 1
    assert "element 3 reaches no support" in solver.LastError
    if ignore:
        solution = Solution(None, solver)
        assert solution.Status == "WARNINGS" and len(solution.Warnings) == 2
    else:
        assert solver.GetAnalysisModel() is None
        assert "IgnoreWarnings is false" in log_of(solver)
        with pytest.raises(InvalidOperationException):
            Solution(None, solver)


def test_decimal_comma_culture_makes_the_run_fail(tmp_path, culture):
    model = make_model()
    culture.CurrentCulture = CultureInfo("fr-FR")
    fre = write_fre(model, tmp_path / "conception.fre")
    solver = PipeStressSolver(PIPESTRESS, model, fre, "")
    solver.IgnoreWarnings = True
    assert solver.Run() == 2
    assert "decimal comma" in solver.LastError
    assert "decimal comma" in log_of(solver)
    assert solver.GetAnalysisModel() is None
    solver.Dispose()


@pytest.mark.parametrize("program, status, reason", [
    (lambda d: str(d / "missing" / "pipestress"), Solver.NoProgram, "No solver program"),
    (lambda d: "", Solver.NoProgram, "No solver program"),
    (lambda d: str(d), Solver.NoProgram, "No solver program"),          # a directory
    (lambda d: str(d / "a.fre"), Solver.NoProgram, "Permission denied"),  # not executable
    (lambda d: make_script(d / "quiet", "exit 0"), Solver.NoResults, "Cannot read the results"),
    (lambda d: make_script(d / "crash", "kill -9 $$"), Solver.Ended, "signal 9"),
    (lambda d: make_script(d / "broken", "echo why >&2; exit 4"), 4, "why\n"),
], ids=["missing", "empty", "directory", "not-executable", "no-results", "killed", "exit-code"])
def test_run_statuses_for_bad_programs(tmp_path, culture, program, status, reason):
    model = make_model()
    fre = write_fre(model, tmp_path / "a.fre")
    solver = PipeStressSolver(program(tmp_path), model, fre, "")
    solver.IgnoreWarnings = True
    assert solver.Run() == status
    assert solver.GetAnalysisModel() is None and solver.ResultsFile is None
    assert reason in solver.LastError
    assert solver.RunLogFile == str(tmp_path / "a.psres.log")
    assert reason in log_of(solver)
    solver.Dispose()


RESULTS_HEAD = ("NORVEX-RESULTS 1\nPROGRAM pipestress 1.0.0\nINPUT a.fre\nTHERMAL-INPUT -\n"
                "MODULE Conduvia\nSTATUS OK\nNODES 2\nELEMENTS 1\nSUPPORTS 1\n"
                "TOTAL-LENGTH 5\nTOTAL-MASS 141.3\nTOTAL-WEIGHT 1385.8\n")


@pytest.mark.parametrize("text, reason", [
    ("", "not a version 1 results file"),
    (RESULTS_HEAD, "ends without END"),
    (RESULTS_HEAD + "END\nEND\n", "text after END"),
    (RESULTS_HEAD.replace("NODES 2", "NODES two") + "END\n", "malformed number"),
    (RESULTS_HEAD.replace("MODULE Conduvia\n", "") + "END\n", "missing records: MODULE"),
    (RESULTS_HEAD + "ELEMENT 1 5 141.3\nEND\n", "unexpected record"),
    (RESULTS_HEAD.replace("a.fre", "a\udcff.fre") + "END\n", "not UTF-8"),
], ids=["empty", "no-end", "after-end", "number", "missing", "fields", "encoding"])
def test_unreadable_results_are_a_status(tmp_path, culture, text, reason):
    results = tmp_path / "a.psres"
    results.write_bytes(text.encode("utf-8", "surrogateescape"))
    model = make_model()
    program = make_script(tmp_path / "writer", "exit 0")
    solver = PipeStressSolver(program, model, write_fre(model, tmp_path / "a.fre"), "")
    assert solver.Run() == Solver.NoResults
    assert reason in solver.LastError


FULL_TAIL = ("ANALYSIS FRAME-3D TIMOSHENKO\nMATERIAL 2.03e+11 0.3 1.2e-05 293.15 0\n" +
             "".join("CASE %s\nDISPLACEMENT 1 0 0 0 0 0 0\nBALANCE" % case + " 0" * 13 + "\nEND-CASE\n"
                     for case in ("SUS", "EXP", "OPE")) + "END\n")


@pytest.mark.parametrize("full, error", [
    (None, InvalidOperationException),                                   # a summary alone
    (RESULTS_HEAD.replace(" 1\n", " 2\n", 1) + FULL_TAIL, None),
    (RESULTS_HEAD.replace(" 1\n", " 2\n", 1) + FULL_TAIL.replace("CASE OPE", "CASE SUS"), InvalidDataException),
    (RESULTS_HEAD.replace(" 1\n", " 2\n", 1) + FULL_TAIL.replace("BALANCE", "BALANCE 1"), InvalidDataException),
    (RESULTS_HEAD + FULL_TAIL, InvalidDataException),                    # version 1 header
], ids=["absent", "minimal", "case-twice", "balance-fields", "version"])
def test_full_results_read_when_asked_for(tmp_path, culture, full, error):
    (tmp_path / "a.psres").write_text(RESULTS_HEAD + "END\n")
    if full is not None:
        (tmp_path / "a.psfull").write_text(full)
    model = make_model()
    solver = PipeStressSolver(make_script(tmp_path / "writer", "exit 0"), model,
                              write_fre(model, tmp_path / "a.fre"), "")
    assert solver.Run() == Solver.Success
    solution = Solution(None, solver)
    assert solution.TotalMass == 141.3 and solution.HasFullResults == (full is not None)
    if error is None:
        assert _vector(solution.Operating.Displacements[0], MOTION) == [0.0] * 6
    else:
        with pytest.raises(error):
            solution.Sustained
    solution.Dispose()


def test_missing_fre_file_is_a_status(tmp_path):
    solver = PipeStressSolver(PIPESTRESS, make_model(), str(tmp_path / "none.fre"), "")
    assert solver.Run() == Solver.NoInput
    assert "No solver input" in log_of(solver)


def test_time_out_ends_the_program(tmp_path, culture):
    model = make_model()
    solver = PipeStressSolver(slow_program(tmp_path), model, write_fre(model, tmp_path / "a.fre"), "")
    solver.Timeout = 0.2
    assert solver.Run() == Solver.TimedOut
    assert gone(wait_for_pid(tmp_path))
    assert "did not finish within 0.2 s" in log_of(solver)
    for bad in (0, -1.0, float("inf"), float("nan")):
        with pytest.raises(ArgumentOutOfRangeException):
            solver.Timeout = bad
    assert solver.Timeout == 0.2


def pipestress_killed_at_rename(directory, fre, n):
    """Runs the program on `fre` in a child, killed before its n-th rename."""
    run_killed_at("rename,renameat,renameat2", n, "", "import subprocess\nsubprocess.run([%r, %r], cwd=%r)"
                  % (PIPESTRESS, fre, str(directory)))


@needs_strace
def test_results_of_two_runs_are_no_pair(tmp_path, culture):
    model = make_model()
    fre = write_fre(model, tmp_path / "a.fre")
    solver = PipeStressSolver(PIPESTRESS, model, fre, "")
    assert solver.Run() == Solver.Success
    assert "run: %s\n" % results.read(tmp_path / "a.psres")["run"] in log_of(solver)
    # Another run in the folder, stopped between its renames: new full
    # results beside this run's summary.
    pipestress_killed_at_rename(tmp_path, fre, 2)
    solution = Solution(None, solver)
    assert solution.TotalMass > 0
    with pytest.raises(InvalidDataException, match="a.psfull, line [0-9]+: the full results are not of the run"):
        solution.Sustained
    solution.Dispose()


def test_a_failed_run_says_whose_results_it_leaves(tmp_path, culture):
    model = make_model()
    fre = write_fre(model, tmp_path / "a.fre")
    assert PipeStressSolver(PIPESTRESS, model, fre, "").Run() == Solver.Success
    run = results.read(tmp_path / "a.psfull")["run"]
    stopped = PipeStressSolver(slow_program(tmp_path), model, fre, "")
    stopped.Timeout = 0.2
    assert stopped.Run() == Solver.TimedOut
    assert "results: none\nearlier results kept: '%s' and '%s' (run %s)\n" % (
        tmp_path / "a.psres", tmp_path / "a.psfull", run) in log_of(stopped)
    # Full results of another run beside the summary go; the summary stays.
    text = (tmp_path / "a.psfull").read_text()
    (tmp_path / "a.psfull").write_text(text.replace("RUN " + run, "RUN " + "0" * 32))
    stopped.Timeout = 0.2
    assert stopped.Run() == Solver.TimedOut
    assert "earlier results kept: '%s' (run %s); the full results '%s' of another run (%s) were removed\n" % (
        tmp_path / "a.psres", run, tmp_path / "a.psfull", "0" * 32) in log_of(stopped)
    assert sorted(p.name for p in tmp_path.glob("a.ps*")) == ["a.psres", "a.psres.log"]


def test_dispose_ends_a_running_program(tmp_path, culture):
    model = make_model()
    solver = PipeStressSolver(slow_program(tmp_path), model, write_fre(model, tmp_path / "a.fre"), "")
    statuses = []

    def worker():
        pythoncom.CoInitialize()
        try:
            statuses.append(solver.Run())
        finally:
            pythoncom.CoUninitialize()

    thread = threading.Thread(target=worker)
    thread.start()
    pid = wait_for_pid(tmp_path, thread)
    solver.Dispose()
    thread.join()
    assert statuses == [Solver.Ended]
    assert gone(pid)
    assert "cancelled" in solver.LastError
    solver.Dispose()


EXITING_HOST = textwrap.dedent("""
    import os, sys, threading
    sys.path[:0] = {path!r}
    import pythoncom
    from object_model import NATIVE_LIBRARY
    from Norvex.Conduvia.Core import Model
    from Norvex.PipeStress.Core import PipeStressSolver

    def solve():
        pythoncom.CoInitialize()
        PipeStressSolver({program!r}, Model(), {fre!r}, "").Run()

    worker = threading.Thread(target=solve, daemon=True)
    worker.start()
    if {hard!r}:
        sys.stdin.readline()
        os._exit(0)
    worker.join()
""")


@pytest.mark.parametrize("how", ["ctrl-c", "sigint-to-python", "hard-exit"])
def test_program_ends_with_the_python_process(tmp_path, how):
    """The module waits for its solver worker in join(); Ctrl-C there (the
    terminal signals the whole process group), a SIGINT to the interpreter
    alone, or an abrupt end of the process: the interpreter ends as usual
    and the program goes with it."""
    fre = tmp_path / "a.fre"
    fre.write_text("deck\n")
    script = EXITING_HOST.format(path=sys.path, program=slow_program(tmp_path), fre=str(fre),
                                 hard=how == "hard-exit")
    host = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        pid = wait_for_pid(tmp_path)
        if how == "ctrl-c":
            os.killpg(host.pid, signal.SIGINT)
        elif how == "sigint-to-python":
            host.send_signal(signal.SIGINT)
        _, stderr = host.communicate("\n", timeout=120)
    finally:
        if host.poll() is None:
            host.kill()
    assert wait_until_gone(pid)
    assert "Unhandled Exception" not in stderr
    if how != "hard-exit":
        assert host.returncode in (-signal.SIGINT, 128 + signal.SIGINT)
        assert stderr.rstrip().endswith("KeyboardInterrupt")


# -- argument and COM checks ---------------------------------------------------

def test_constructors_check_arguments(tmp_path):
    model = make_model()
    fre = str(tmp_path / "a.fre")
    with pytest.raises(TypeError):
        PipeStressSolver(PIPESTRESS, NorvexModule.Conduvia, fre, "")
    with pytest.raises(TypeError):
        AsterSolver(ASTER, model, fre, "", 0)
    with pytest.raises(TypeError):
        PipeStressSolver(PIPESTRESS, model, fre)
    for make in (lambda: PipeStressSolver(PIPESTRESS, None, fre, ""),
                 lambda: AsterSolver(None, model, fre, "", False),
                 lambda: PipeStressSolver(PIPESTRESS, model, None, "")):
        with pytest.raises(ArgumentNullException):
            make()
    with pytest.raises(ArgumentException):
        PipeStressSolver(PIPESTRESS, model, "", "")
    solver = PipeStressSolver(PIPESTRESS, model, fre, None)
    assert solver.ThfFile == "" and solver.FreFile == fre and solver.WorkingDirectory == str(tmp_path)
    with pytest.raises(TypeError):
        solver.IgnoreWarnings = 1
    with pytest.raises(TypeError):
        Solution(None, model)
    with pytest.raises(ArgumentNullException):
        Solution(None, None)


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
            with pytest.raises(InvalidOperationException, match="CoInitialize"):
                call()
    finally:
        pythoncom.CoInitialize()


# -- Aster ---------------------------------------------------------------------

def test_aster_build_run_and_solution(tmp_path, culture):
    model = make_model(content(module="Framvia"), NorvexModule.Framvia)
    velm = str(tmp_path / "frame.velm")
    solver = AsterSolver(ASTER, model, velm, "", False)
    solver.IgnoreWarnings = True
    assert solver.BuildAnalysisModel(False) == Solver.Success
    text = (tmp_path / "frame.aster").read_text()
    assert text.startswith("NORVEX-ASTER 2\nMODULE Framvia\nKEEP-DISTANT 0\n"
                           "MATERIAL 203000000000 0.3 1.2E-05 293.15 0\n")
    assert "ELEM 1 1 2 0.1683 0.00711 7850\n" in text
    assert solver.Run() == Solver.Success
    solution = Solution(None, solver)
    assert solution.Program == "aster" and solution.Module == "Framvia"
    assert solution.ResultsFile == str(tmp_path / "frame.asres")
    assert solution.TotalMass == pytest.approx(element_mass(9.0), rel=1e-9)
    solution.Dispose()


def test_aster_input_under_a_decimal_comma_culture_fails(tmp_path, culture):
    culture.CurrentCulture = CultureInfo("fr-FR")
    solver = AsterSolver(ASTER, make_model(), str(tmp_path / "p.velm"), "", False)
    solver.IgnoreWarnings = True
    assert solver.BuildAnalysisModel(False) == Solver.Success
    assert "0,1683" in (tmp_path / "p.aster").read_text()
    assert solver.Run() == 2
    solver.Dispose()


@pytest.mark.parametrize("adapter", ["pipestress", "aster"])
def test_the_longest_model_names_solve_with_a_run_log(tmp_path, culture, adapter):
    stem = "\u00e9" * 116      # 232 bytes: "<stem>.velm" is the longest name a model saves under
    model = make_model(content(module="Framvia"), NorvexModule.Framvia) if adapter == "aster" else make_model()
    if adapter == "aster":
        solver = AsterSolver(ASTER, model, str(tmp_path / (stem + ".velm")), "", False)
        assert solver.BuildAnalysisModel(False) == Solver.Success
    else:
        solver = PipeStressSolver(PIPESTRESS, model, write_fre(model, tmp_path / (stem + ".fre")), "")
    solver.IgnoreWarnings = True
    assert solver.Run() == Solver.Success, solver.LastError
    extension = ".asres" if adapter == "aster" else ".psres"
    assert solver.RunLogFile == str(tmp_path / (stem + extension + ".log"))
    assert "status: 0 (success)" in log_of(solver)
    assert Solution(None, solver).Sustained.Imbalance < 1e-6
    assert not [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")]


def test_aster_statuses_without_an_analysis_model(tmp_path, culture):
    solver = AsterSolver(ASTER, Model(), str(tmp_path / "e.velm"), "", False)
    assert solver.BuildAnalysisModel(False) == Solver.EmptyModel
    assert "no elements" in solver.LastError
    assert solver.Run() == Solver.NotBuilt
    assert "BuildAnalysisModel has not succeeded" in log_of(solver)
    assert not (tmp_path / "e.aster").exists()
    gone_dir = AsterSolver(ASTER, make_model(), str(tmp_path / "missing" / "e.velm"), "", False)
    assert gone_dir.BuildAnalysisModel(False) == Solver.CannotWrite
    assert "Could not find a part of the path" in gone_dir.LastError
    missing = AsterSolver(str(tmp_path / "no-aster"), make_model(), str(tmp_path / "x.velm"), "", False)
    assert missing.BuildAnalysisModel(False) == Solver.Success
    assert missing.Run() == Solver.NoProgram


@pytest.mark.parametrize("keep, flag, expected", [
    (False, False, "KEEP-DISTANT 0"), (True, False, "KEEP-DISTANT 1"),
    (False, True, "KEEP-DISTANT 1")])
def test_aster_keep_distant_models(tmp_path, culture, keep, flag, expected):
    solver = AsterSolver(ASTER, make_model(DISTANT), str(tmp_path / "d.velm"), "", keep)
    solver.IgnoreWarnings = True
    assert solver.BuildAnalysisModel(flag) == Solver.Success
    assert expected in (tmp_path / "d.aster").read_text()
    assert solver.Run() == Solver.Success
    assert Solution(None, solver).ElementCount == (3 if "1" in expected else 2)
