"""Interruptions while a solver runs: Ctrl-C and interpreter exit with a
worker thread inside the module end the process as the host would, never
with an abort or a crash; an interrupted solve in a process that lives on
is stopped, and one solve runs at a time per process."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

import pytest

from support import SIGNALS, child_environment, posix_only, run_python

pytestmark = posix_only(SIGNALS)

RUNS = 4  # the fault showed in about one run of five, and runs race differently each time

SCRIPT = """
import os, sys, threading, time
import norvex_computer as cc

assert cc.setup_norvex_computer({root!r}, cc.NorvexModule.Conduvia)
cc._PipeStress_ = {solver!r}
if {in_thread!r}:
    threading.Thread(target=cc.solve, args=({model!r}, "PipeStress", True), daemon=True).start()
    while not os.path.exists({started!r}):
        time.sleep(0.01)
    print("leaving", flush=True)
else:
    cc.solve({model!r}, "PipeStress", True)
    print("solve returned", flush=True)
"""


def wait_for(condition, limit=120.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.02)


@pytest.fixture
def run_child(installation, tmp_path):
    """Runs the script in a process group of its own, with a PipeStress
    solver that marks its start and then sleeps; whatever is left of the
    group is ended afterwards."""
    groups = []

    def run(number, in_thread, interrupt):
        directory = tmp_path / f"run{number}"
        (directory / "temp").mkdir(parents=True)
        started = directory / "started"
        solver = directory / "pipestress"
        solver.write_text(f"#!/bin/sh\ntouch '{started}'\nexec sleep 60\n")
        solver.chmod(0o755)
        code = SCRIPT.format(root=installation.root, solver=str(solver), model=installation.sample_piping_velm,
                             started=str(started), in_thread=in_thread)
        env = child_environment(installation.environment())
        env["TMPDIR"] = str(directory / "temp")
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        groups.append(child.pid)
        if interrupt:
            wait_for(started.exists)
            os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=120)
        return child.returncode, out, err

    yield run
    for group in groups:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_ctrl_c_during_a_solve_ends_with_keyboard_interrupt(run_child):
    for number in range(RUNS):
        code, out, err = run_child(number, in_thread=False, interrupt=True)
        assert code == -signal.SIGINT, err
        assert "KeyboardInterrupt" in err and "FATAL" not in err


def test_exit_while_a_worker_is_inside_the_module(run_child):
    for number in range(RUNS):
        code, out, err = run_child(number, in_thread=True, interrupt=False)
        assert (code, out.splitlines()[-1]) == (0, "leaving"), err


# --- a solve interrupted while the process lives on ---------------------------------------------

STOPPED = """
import os, signal, sys, tempfile, threading, time
import norvex_computer as cc

marks = {marks!r}
assert cc.setup_norvex_computer({root!r}, cc.NorvexModule.Conduvia)
real = cc._Aster_, cc._PipeStress_
cc._Aster_ = cc._PipeStress_ = {slow!r}
if {interrupt!r} == "alarm":
    def time_is_up(signum, frame):
        if not os.path.exists(marks + "/pid"):
            signal.alarm(1)  # the limit counts once the program runs
            return
        raise TimeoutError("time limit")
    signal.signal(signal.SIGALRM, time_is_up)
    signal.alarm(1)
print("solving", flush=True)
try:
    cc.solve({model!r}, {solver!r}, {sandbox!r})
    print("not interrupted")
    sys.exit(1)
except (KeyboardInterrupt, TimeoutError) as stop:
    print("stopped by", type(stop).__name__)
pid = int(open(marks + "/pid").read())
try:
    os.kill(pid, 0)
    print("program runs on")
except ProcessLookupError:
    pass
print("threads", [t.name for t in threading.enumerate() if t is not threading.main_thread()])
print("solution", cc._Solution_)
print("sandboxes", os.listdir(tempfile.gettempdir()))
listing = sorted(os.listdir(os.path.dirname({model!r})))
cc._Aster_, cc._PipeStress_ = real
solution = cc.solve({model!r}, {solver!r}, {sandbox!r})
print("next", solution.Status, solution is cc._Solution_, solution.Program)
"""


@pytest.mark.parametrize(
    "interrupt, solver, sandbox",
    [("sigint", "PipeStress", True), ("sigint", "Aster", False), ("alarm", "Aster", True),
     ("alarm", "PipeStress", False)],
)
def test_interrupted_solve_is_stopped(installation, tmp_path, interrupt, solver, sandbox):
    """A KeyboardInterrupt the script catches (SIGINT to the process alone,
    not to its group: the program does not get it) or a signal.alarm time
    limit during the run: the program is ended and reaped, the worker has
    ended, nothing is stored, the sandbox is gone, and the next solve's
    solution is the one in _Solution_."""
    marks = tmp_path / "marks"
    marks.mkdir()
    (tmp_path / "temp").mkdir()
    slow = tmp_path / "slow-solver"
    slow.write_text(f"#!/bin/sh\necho $$ > '{marks}/pid.tmp'\nmv '{marks}/pid.tmp' '{marks}/pid'\nexec sleep 600\n")
    slow.chmod(0o755)
    source = installation.sample_piping_velm if solver == "PipeStress" else installation.sample_structure_velm
    study = shutil.copytree(os.path.dirname(source), tmp_path / "study")
    model = str(study / os.path.basename(source))
    code = STOPPED.format(marks=str(marks), root=installation.root, slow=str(slow), interrupt=interrupt,
                          model=model, solver=solver, sandbox=sandbox)
    env = child_environment(installation.environment())
    env["TMPDIR"] = str(tmp_path / "temp")
    child = subprocess.Popen([sys.executable, "-c", code], env=env, text=True, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
    try:
        if interrupt == "sigint":
            wait_for((marks / "pid").exists)
            os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=180)
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert child.returncode == 0, out + err
    lines = [line for line in out.splitlines() if not line.endswith(" loaded")]
    stopped = "KeyboardInterrupt" if interrupt == "sigint" else "TimeoutError"
    assert lines[-5:] == [f"stopped by {stopped}", "threads []", "solution None", "sandboxes []",
                          f"next OK True {solver.lower()}"], out + err
    assert "Exception in thread" not in err, err


def test_second_solve_while_one_runs_is_refused(installation, tmp_path):
    """A solve on another thread while one runs raises at once, naming what
    to use instead, and touches nothing of the running solve: its sandbox
    stays, and its own solution comes back to it."""
    gate = tmp_path / "go"
    started = tmp_path / "started"
    held = tmp_path / "held-solver"
    held.write_text(f"#!/bin/sh\ntouch '{started}'\nwhile [ ! -e '{gate}' ]; do sleep 0.05; done\n"
                    f"exec '{installation.pipestress_path}' \"$@\"\n")
    held.chmod(0o755)
    piping = shutil.copytree(os.path.dirname(installation.sample_piping_velm), tmp_path / "piping")
    structure = shutil.copytree(os.path.dirname(installation.sample_structure_velm), tmp_path / "structure")
    (tmp_path / "temp").mkdir()
    done = run_python(
        f"""
        import os, threading, time
        import norvex_computer as cc
        assert cc.setup_norvex_computer({installation.root!r}, cc.NorvexModule.Conduvia)
        cc._PipeStress_ = {str(held)!r}
        result = {{}}
        first = threading.Thread(target=lambda: result.update(solution=cc.solve({str(piping / "piping.velm")!r},
                                                                             "PipeStress", True)))
        first.start()
        while not os.path.exists({str(started)!r}):
            time.sleep(0.01)
        sandbox = cc._tempDirectory_
        attempts = [lambda: cc.solve({str(structure / "frame.velm")!r}, "Aster", True),
                    lambda: cc.solveStructureModel(cc.loadVelm({str(structure / "frame.velm")!r}),
                                                   {str(structure / "frame.velm")!r}, {str(structure)!r}),
                    lambda: cc._AsterSolve(None, "x.velm", ".")]
        for attempt in attempts:
            try:
                attempt()
                print("accepted")
            except RuntimeError as error:
                print("refused", "norvex_computer.batch" in str(error))
        print("sandbox kept", os.path.isdir(sandbox), cc._tempDirectory_ == sandbox)
        open({str(gate)!r}, "w").close()
        first.join()
        print("first", result["solution"].Status, os.path.dirname(result["solution"].ResultsFile) == sandbox)
        print("then", cc.solve({str(structure / "frame.velm")!r}, "Aster", False).Status)
        """,
        env={**installation.environment(), "TMPDIR": str(tmp_path / "temp")},
        timeout=180,
    )
    lines = [line for line in done.stdout.splitlines() if not line.endswith(" loaded")]
    assert lines[-6:] == ["refused True"] * 3 + ["sandbox kept True True", "first OK True",
                                                                   "then OK"], done.stdout + done.stderr


# --- Ctrl-C before the run's worker has done its work ----------------------------------------


class UnstartedThread(threading.Thread):
    def start(self):
        raise KeyboardInterrupt


class PausedWorker:
    """The worker's thread, whose wait is interrupted (KeyboardInterrupt out
    of join) once the worker reaches `pause`: the start of its body, or a
    step of it; the worker goes on only after the interrupt."""

    def __init__(self, before_body):
        self.reached = threading.Event()
        self.interrupted = threading.Event()
        worker = self

        class Thread(threading.Thread):
            def run(self):
                if before_body:
                    worker.pause()
                super().run()

            def join(self, timeout=None):
                worker.reached.wait()
                worker.interrupted.set()
                raise KeyboardInterrupt

        self.Thread = Thread

    def pause(self):
        if threading.current_thread() is not threading.main_thread() and not self.reached.is_set():
            self.reached.set()
            self.interrupted.wait()


class PausingPath:
    """os.path with a pause in the worker's test for a deck."""

    def __init__(self, pause):
        self.pause = pause

    def __getattr__(self, name):
        return getattr(os.path, name)

    def exists(self, path):
        if str(path).endswith(".fre"):
            self.pause()
        return os.path.exists(path)


def interrupted_load(velmFilename):
    raise KeyboardInterrupt


@pytest.mark.parametrize(
    "where, sandbox, solver",
    [("loading", True, "PipeStress"), ("starting", True, "PipeStress"), ("body", True, "PipeStress"),
     ("body", False, "PipeStress"), ("body", False, "Aster"), ("deck", False, "PipeStress"),
     ("inputs", False, "PipeStress"), ("stored", True, "PipeStress"),
     ("inputs", False, "Aster")],
)
def test_ctrl_c_before_the_worker_is_done(set_up, installation, tmp_path, monkeypatch, where, sandbox,
                                                    solver):
    """Ctrl-C while the model loads, while the worker starts, before the
    worker's body has begun, or once it has but before it writes the deck or
    starts the program: the program never runs, the worker ends quietly,
    nothing is stored or written from then on, and the sandbox goes.  A
    solution stored just before the interrupt goes with its sandbox."""
    core = set_up
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    study = shutil.copytree(os.path.dirname(installation.sample_piping_velm), tmp_path / "study")
    ran = tmp_path / "ran"
    for name, real in (("_PipeStress_", installation.pipestress_path), ("_Aster_", core._Aster_)):
        program = tmp_path / name
        program.write_text(f"#!/bin/sh\ntouch '{ran}'\nexec '{real}' \"$@\"\n")
        program.chmod(0o755)
        setattr(core, name, str(program))
    if where == "loading":
        monkeypatch.setattr(core, "loadVelm", interrupted_load)
    elif where == "starting":
        monkeypatch.setattr(core, "threading", types.SimpleNamespace(Thread=UnstartedThread))
    else:
        worker = PausedWorker(before_body=where == "body")
        monkeypatch.setattr(core, "threading", types.SimpleNamespace(Thread=worker.Thread))
        if where == "deck":
            monkeypatch.setattr(core, "os", types.SimpleNamespace(**{**vars(os), "path": PausingPath(worker.pause)}))
        elif where == "inputs":
            find_first_file = core.find_first_file
            monkeypatch.setattr(core, "find_first_file", lambda *args: (worker.pause(), find_first_file(*args))[1])
        elif where == "stored":  # the run has stored its solution and shuts COM down
            com = core.pythoncom
            monkeypatch.setattr(core, "pythoncom", types.SimpleNamespace(
                CoInitialize=com.CoInitialize, CoUninitialize=lambda: (worker.pause(), com.CoUninitialize())[1]))
    # the deck is written before the inputs are looked for
    expected = sorted(os.listdir(study) + (["conception.fre"] if (where, solver) == ("inputs", "PipeStress") else []))
    threads = threading.active_count()
    reported = []
    monkeypatch.setattr(threading, "excepthook", reported.append)
    # No switch of threads while the module holds the interpreter: the
    # worker goes on only once the interrupted wait lets it.
    switch = sys.getswitchinterval()
    sys.setswitchinterval(60)
    try:
        with pytest.raises(KeyboardInterrupt):
            core.solve(str(study / "piping.velm"), solver, sandbox)
    finally:
        sys.setswitchinterval(switch)
    assert threading.active_count() == threads and reported == []
    assert ran.exists() == (where == "stored")
    assert core._Solution_ is None
    assert os.listdir(temp) == []
    assert sorted(os.listdir(study)) == expected


@pytest.mark.parametrize("interrupt", ["start", "second"])
def test_stopped_run_whose_worker_begins_later_does_nothing(set_up, installation, tmp_path, monkeypatch, interrupt):
    """Ctrl-C in the worker's start once the thread runs, or a second Ctrl-C
    that ends the wait for a stopped run's worker: the solve ends at once;
    that worker, whose body begins only later, does nothing, and the next
    solve works."""
    core = set_up
    study = shutil.copytree(os.path.dirname(installation.sample_piping_velm), tmp_path / "study")
    ran = tmp_path / "ran"
    program = tmp_path / "pipestress"
    program.write_text(f"#!/bin/sh\ntouch '{ran}'\nexec '{installation.pipestress_path}' \"$@\"\n")
    program.chmod(0o755)
    core._PipeStress_ = str(program)
    released = threading.Event()

    def second_interrupt(signum, frame):
        raise KeyboardInterrupt

    class Thread(threading.Thread):
        def start(self):
            super().start()
            if interrupt == "start":
                raise KeyboardInterrupt

        def run(self):
            released.wait()
            super().run()

        def join(self, timeout=None):
            signal.setitimer(signal.ITIMER_REAL, 0.1)  # lands while the worker is waited for
            raise KeyboardInterrupt

    monkeypatch.setattr(core, "threading", types.SimpleNamespace(Thread=Thread))
    reported = []
    monkeypatch.setattr(threading, "excepthook", reported.append)
    before = sorted(os.listdir(study))
    previous = signal.signal(signal.SIGALRM, second_interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            core.solve(str(study / "piping.velm"), "PipeStress", False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    (worker,) = [thread for thread in threading.enumerate() if isinstance(thread, Thread)]
    released.set()
    threading.Thread.join(worker, 60)
    assert not worker.is_alive() and reported == []
    assert not ran.exists() and core._Solution_ is None and sorted(os.listdir(study)) == before

    monkeypatch.setattr(core, "threading", threading)
    assert core.solve(str(study / "piping.velm"), "PipeStress", False).Status == "OK"
    core.disposeSolution()


def test_sandbox_outlives_what_is_no_interrupt_of_its_run(set_up, installation, tmp_path, monkeypatch):
    """After a solve whose run was stopped: a later solve that fails with an
    ordinary error keeps its sandbox (named in _tempDirectory_, for the next
    disposeSolution), and an interrupt that comes once a solve's solution is
    current keeps that solution with its sandbox."""
    core = set_up
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    model = str(shutil.copytree(os.path.dirname(installation.sample_piping_velm), tmp_path / "study") / "piping.velm")
    monkeypatch.setattr(core, "threading", types.SimpleNamespace(Thread=UnstartedThread))
    with pytest.raises(KeyboardInterrupt):
        core.solve(model, "PipeStress", True)
    monkeypatch.setattr(core, "threading", threading)
    solve_piping = core.solvePipingModel

    def failing(*args):
        raise OSError("front-end failed")

    def interrupted_after(*args):
        solve_piping(*args)
        raise KeyboardInterrupt

    for front_end, raised in ((failing, OSError), (interrupted_after, KeyboardInterrupt)):
        monkeypatch.setattr(core, "solvePipingModel", front_end)
        with pytest.raises(raised):
            core.solve(model, "PipeStress", True)
        assert os.listdir(temp) == [os.path.basename(core._tempDirectory_)]
    assert core._Solution_.Status == "OK"
    core.disposeSolution()
