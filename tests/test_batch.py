"""Batch solves against the emulated installation: a local batch with jobs that
fail in different ways (a raising extract, a solve that answers None, a worker
killed by its solver program), the same jobs on a Dask cluster of two worker
processes, Ctrl-C leaving no process or sandbox behind, and the command line.

The Aster program of the installation is replaced, through a copy of the
settings documents, by a wrapper that looks at its input file's name: "crash"
kills the worker process that started it (a crash inside the platform),
"hang" announces itself and sleeps ("hangtree" in a child process of its
own), "sigint" sends SIGINT to the worker that started it, then runs, "planted-fault" fails as a program that finds a
fault in its input; anything else runs the real program."""

import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from norvex_computer import batch
from support import SHELL_PROGRAMS, posix_only

WRAPPER = """\
#!/bin/sh
case "$1" in
  *crash*) kill -KILL $PPID; exec sleep 60 ;;
  *hangtree*) : > "{started}/$$"; sleep 600; exit 0 ;;
  *hang*) : > "{started}/$$"; exec sleep 600 ;;
  *sigint*) kill -INT $PPID ;;
  *planted-fault*) echo "aster: error: $1: a planted failure" >&2; exit 5 ;;
esac
exec "{real}" "$@"
"""


@pytest.fixture(scope="module")
def farm(tmp_path_factory, installation):
    """Settings documents whose Aster program is the wrapper, and a directory
    of piping models named after what they make the wrapper do."""
    if os.name == "nt":
        pytest.skip(SHELL_PROGRAMS)
    root = tmp_path_factory.mktemp("farm")
    started = root / "started"
    started.mkdir()
    wrapper = root / "aster-wrapper"
    wrapper.write_text(WRAPPER.format(started=started, real=installation.aster_path))
    wrapper.chmod(0o755)
    settings = root / "Settings"
    settings.mkdir()
    with open(installation.settings_path, encoding="utf-8") as stream:
        document = json.load(stream)
    for family in document["Families"]:
        if family["Name"] == "ASTER":
            family["SubFamilies"][0]["Settings"][0]["Value"] = str(wrapper)
    (settings / "Conduvia.settings").write_text(json.dumps(document))
    shutil.copy(installation.data_sources_path, settings / "DataSources.settings")

    sample = os.path.dirname(installation.sample_piping_velm)

    def model(stem):
        directory = root / "models" / stem
        directory.mkdir(parents=True, exist_ok=True)
        shutil.copy(installation.sample_piping_velm, directory / f"{stem}.velm")
        shutil.copy(os.path.join(sample, "piping.thf"), directory / "piping.thf")
        return str(directory / f"{stem}.velm")

    class Farm:
        pass

    farm = Farm()
    farm.root, farm.started, farm.settings_dir, farm.model = root, started, str(settings), model
    farm.installation = installation.root
    farm.frame = installation.sample_structure_velm
    return farm


def total_mass(solution):
    return solution.TotalMass


def failing_extract(solution):
    raise ValueError("no such result")


# (job, expected error fragment or None for success)
def mixed_jobs(farm):
    return [
        (batch.Job(farm.model("first"), "Aster", sandbox=True, name="first"), None),
        (batch.Job(farm.model("missing") + ".gone", "Aster"), "Invalid filename"),
        (batch.Job(farm.model("crash"), "Aster", sandbox=True), "died"),
        (batch.Job(farm.model("unknown"), "Bogus"), "Invalid solver name"),
        (batch.Job(farm.model("in-place"), "PipeStress", sandbox=False), None),
        (batch.Job(farm.frame, "Aster", sandbox=True, name="frame"), None),
        (batch.Job(farm.model("planted-fault"), "Aster", sandbox=True), "the solve answered None: aster: error: "),
        (batch.Job(farm.model("last"), "Aster", sandbox=True), None),
    ]


def check_results(results, cases, dask=False):
    assert [r.job for r in results] == [job for job, _ in cases]
    for result, (job, fragment) in zip(results, cases):
        if fragment is None:
            assert result.ok, result
            assert result.error is None
            assert result.value > 0
            assert result.worker
        else:
            assert not result.ok
            assert result.value is None
            assert fragment in result.error or (dask and job.velm.endswith("crash.velm")), result
        # The run log of a failed run comes back, read before its sandbox went.
        if job.velm.endswith("planted-fault.velm"):
            assert "a planted failure (The solver program failed with exit code 5.)" in result.error
            assert result.log.startswith("adapter: AsterSolver") and "a planted failure" in result.log
        else:
            assert result.log is None


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """The owner's temporary directory, where the local workers keep theirs."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(tmp))
    return tmp


@pytest.mark.parametrize("workers", [1, 2])
def test_local_batch_fails_only_the_faulty_jobs(farm, private_tmp, workers):
    # A local worker, in a session of its own, takes no SIGINT: one sent to
    # it (here by the program it starts) does not end its job.
    cases = mixed_jobs(farm) + [(batch.Job(farm.model("sigint"), "Aster", sandbox=True), None)]
    results = batch.run(
        [job for job, _ in cases],
        farm.installation,
        settings_dir=farm.settings_dir,
        extract=total_mass,
        workers=workers,
        progress=False,
    )
    check_results(results, cases)
    crashed = results[2]
    assert crashed.error == "the worker process died (signal SIGKILL)"
    # Every sandbox and worker directory is gone, the crashed worker's too.
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize(
    "extract, fragment",
    [
        (failing_extract, "ValueError: no such result"),
        (lambda solution: 1, "cannot be sent to a worker"),
    ],
)
def test_local_batch_reports_extract_faults(farm, private_tmp, extract, fragment):
    job = batch.Job(farm.model("extract"), "Aster", sandbox=True)
    (result,) = batch.run([job], farm.installation, settings_dir=farm.settings_dir, extract=extract, progress=False)
    assert not result.ok and fragment in result.error
    assert os.listdir(private_tmp) == []


def test_default_summary_reads_only_what_the_solution_has(farm, capsys):
    class Bare:
        pass

    class Described:
        def ToString(self):
            return "a solution"

    assert batch.default_extract(Bare()) == {}
    assert batch.default_extract(Described()) == {"text": "a solution"}
    job = batch.Job(farm.model("summary"), "Aster", sandbox=True)
    (result,) = batch.run([job], farm.installation, settings_dir=farm.settings_dir, workers=1, progress=True)
    assert result.ok and "Solution" in result.value["text"], result
    assert "1/1" in capsys.readouterr().err


def test_thread_pool_executor_runs_the_jobs_one_at_a_time(farm, core, monkeypatch):
    import tempfile
    from concurrent.futures import ThreadPoolExecutor

    import norvex_computer

    # The jobs run in this process: its set-up and settings are put back afterwards.
    monkeypatch.setenv("NORVEX_SETTINGS_DIR", farm.settings_dir)
    monkeypatch.setattr(batch.worker, "_set_up_for", None)
    monkeypatch.setattr("tempfile.tempdir", None)

    # Each job's span, from the start of its solve to the end of its extract,
    # on the threads of the executor; a short pause in extract keeps the
    # spans of jobs that were let run together from missing each other.
    spans, started, solve = [], {}, norvex_computer.solve

    def timed_solve(*args):
        started[threading.get_ident()] = time.monotonic()
        return solve(*args)

    sandbox_parents = set()

    def timed_extract(solution):
        time.sleep(0.05)
        value = total_mass(solution)
        sandbox_parents.add(os.path.dirname(norvex_computer._tempDirectory_))
        spans.append((started.pop(threading.get_ident()), time.monotonic()))
        return value

    monkeypatch.setattr(norvex_computer, "solve", timed_solve)
    jobs = [batch.Job(farm.model(f"thread{i}"), "Aster", sandbox=True) for i in range(6)]
    with ThreadPoolExecutor(3) as executor:
        results = batch.run(
            jobs,
            farm.installation,
            settings_dir=farm.settings_dir,
            extract=timed_extract,
            executor=executor,
            progress=False,
        )
    assert all(r.ok for r in results), results
    assert len({r.value for r in results}) == 1
    # The sandboxes were in this process's own directory, which records its
    # process for the sweep; the temporary directory is the process's again.
    (parent,) = sandbox_parents
    assert os.path.basename(parent).startswith("norvex-batch-") and os.path.isfile(os.path.join(parent, ".owner"))
    assert tempfile.tempdir is None
    # A cleaner of temporary files took it meanwhile: the next job makes another.
    shutil.rmtree(parent)
    with ThreadPoolExecutor(1) as executor:
        (again,) = batch.run(jobs[:1], farm.installation, settings_dir=farm.settings_dir, executor=executor, progress=False)
    assert again.ok, again
    spans.sort()
    assert len(spans) == 6
    assert all(end <= next_start for (_, end), (next_start, _) in zip(spans, spans[1:])), spans


def test_dask_cluster_runs_the_same_jobs(farm):
    dask = pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")
    cases = mixed_jobs(farm)
    # One task at a time per worker, and a worker death fails the task that
    # was running at once instead of retrying it on the next worker.
    with dask.config.set(
        {"distributed.scheduler.allowed-failures": 0, "distributed.scheduler.worker-saturation": 1.0}
    ):
        with distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        ) as cluster, distributed.Client(cluster) as client:
            results = batch.run(
                [job for job, _ in cases],
                farm.installation,
                settings_dir=farm.settings_dir,
                extract=total_mass,
                executor=client,
                progress=False,
            )
    check_results(results, cases, dask=True)
    assert "KilledWorker" in results[2].error
    assert len({r.worker for r in results if r.ok}) >= 1


def _descendants_with(marker):
    """Processes whose environment carries the marker: everything started
    under the child, whatever became of its parent."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as stream:
                if marker in stream.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def _starting_workers(marker):
    """The worker processes of the marked command whose interpreter handles
    SIGINT already: their start is under way."""
    found = []
    for pid in _descendants_with(marker):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as stream:
                if b"spawn_main" not in stream.read():
                    continue
            with open(f"/proc/{pid}/status", encoding="ascii") as stream:
                caught = next(int(line.split()[1], 16) for line in stream if line.startswith("SigCgt:"))
        except (OSError, StopIteration):
            continue
        if caught & (1 << (signal.SIGINT - 1)):
            found.append(pid)
    return found


def _runs(pid):
    # Whether the process runs (a zombie has ended).
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stream:
            return stream.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def _kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def _wait_until(condition, what, limit=60):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


@pytest.fixture
def hanging_batch(farm, tmp_path, request):
    """Starts, in a child process, a batch of two workers whose solves hang,
    and waits until both solver programs run.  Yields the child, its marker
    (an environment entry every process it starts carries) and its
    temporary directory; whatever is left running is killed afterwards.
    Indirect parameter: the workers' guards against their owner's end,
    "both" (default), "death signal" or "watchdog" alone, or "no watchdog"
    (the death signal, with programs that are trees).  Their solver programs
    are trees of processes, except with the death signal alone, which
    reaches a worker's own children only."""
    guards = getattr(request, "param", "both")
    stem = "hang" if guards == "death signal" else "hangtree"
    for entry in os.listdir(farm.started):
        os.unlink(os.path.join(farm.started, entry))
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    marker = f"NORVEX_BATCH_TEST={os.getpid()}-{time.time_ns()}"
    jobs = [batch.Job(farm.model(f"{stem}{i}"), "Aster", sandbox=True) for i in range(4)]
    code = f"""
        import sys
        from norvex_computer import batch
        # Also in the workers, which import this script first.
        if {guards!r} in ("death signal", "no watchdog"):
            batch.worker._start_watchdog = lambda lifeline, tmpdir: None
        if {guards!r} == "watchdog":
            batch.worker._die_with_parent = lambda: None
        jobs = {[(j.velm, j.solver, j.sandbox) for j in jobs]!r}
        if __name__ == "__main__":
            try:
                batch.run([batch.Job(*j) for j in jobs], {farm.installation!r},
                          settings_dir={farm.settings_dir!r}, workers=2, progress=False)
            except KeyboardInterrupt:
                print("KeyboardInterrupt raised")
                sys.exit(0)
            print("run returned")
    """
    script = tmp_path / "interrupted.py"
    script.write_text(textwrap.dedent(code))
    env = dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.update([marker.split("=", 1)])
    child = subprocess.Popen([sys.executable, str(script)], env=env, stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while len(os.listdir(farm.started)) < 2:
            assert child.poll() is None, "the batch ended before its solves started"
            assert time.monotonic() < deadline, "the solves did not start"
            time.sleep(0.05)
        assert _descendants_with(marker.encode())
        yield child, marker.encode(), tmp
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        _kill_all(_descendants_with(marker.encode()))


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="reads /proc")
@pytest.mark.parametrize("hanging_batch", ["both", "no watchdog"], indirect=True)
def test_ctrl_c_leaves_nothing_behind(hanging_batch):
    # The owner stops its workers with their programs' processes itself.
    child, marker, tmp = hanging_batch
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=60)
    assert child.returncode == 0 and out.strip() == "KeyboardInterrupt raised", out
    assert _descendants_with(marker) == []
    assert os.listdir(tmp) == []


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process groups and /proc")
def test_killed_owner_takes_its_workers_and_solver_programs_along(hanging_batch):
    child, marker, tmp = hanging_batch
    child.kill()
    child.wait()
    _wait_until(lambda: _descendants_with(marker) == [], "workers or solver programs outlived their owner")
    _wait_until(lambda: os.listdir(tmp) == [], "the workers' sandboxes were left behind")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the parent-death signal and /proc")
@pytest.mark.parametrize("hanging_batch", ["death signal", "watchdog"], indirect=True)
def test_killed_owner_takes_its_workers_along_by_either_guard_alone(hanging_batch, request, farm, monkeypatch):
    child, marker, tmp = hanging_batch
    child.kill()
    child.wait()
    _wait_until(lambda: _descendants_with(marker) == [], "workers or solver programs outlived their owner")
    if request.node.callspec.params["hanging_batch"] == "watchdog":
        _wait_until(lambda: os.listdir(tmp) == [], "the workers' sandboxes were left behind")
        return
    # Without watchdogs, the workers' directories, sandboxes and all, are
    # left to the next batch.
    left = os.listdir(tmp)
    assert len(left) == 2 and all(name.startswith("norvex-batch-") for name in left)
    monkeypatch.setattr("tempfile.tempdir", str(tmp))
    (result,) = batch.run([batch.Job(farm.model("next"), "Aster", True)], farm.installation,
                          settings_dir=farm.settings_dir, progress=False)
    assert result.ok and os.listdir(tmp) == []


def test_a_worker_whose_owner_has_gone_ends_at_once(tmp_path):
    # Started after its owner ended (the parent-death signal then never
    # comes): it leaves at once, without waiting for a job.
    directory = tmp_path / "worker"
    directory.mkdir()
    done = subprocess.run(
        [sys.executable, "-c", "import multiprocessing, sys\n"
         "from norvex_computer.batch import worker\n"
         "mine, theirs = multiprocessing.Pipe()\n"
         f"worker._pool_worker(theirs, {str(directory)!r}, None, owner=1)\n"
         "print('ended')"],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
        capture_output=True, text=True, timeout=60,
    )
    assert done.stdout == "ended\n", done.stderr
    assert not directory.exists()


@pytest.mark.skipif(not hasattr(signal, "pthread_sigmask"), reason="signal masks")
def test_a_worker_starts_with_sigint_held(tmp_path):
    # Ctrl-C while a worker starts cannot reach it (SIGINT is blocked in what
    # is started then), and reaches the owner once the worker is started.
    # SIGINT to the process is taken by a thread that does not block it (here
    # a waiting one); its handler, run by the main thread, is deferred too.
    reached, done = [], threading.Event()
    waiting = threading.Thread(target=done.wait, args=(30,))
    waiting.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            with batch.pool._interrupts_deferred():
                started = subprocess.Popen(["sleep", "30"])
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.2)
                reached.append("the end of the block")
    finally:
        done.set()
        waiting.join()
    try:
        with open(f"/proc/{started.pid}/status", encoding="ascii") as stream:
            blocked = next(int(line.split()[1], 16) for line in stream if line.startswith("SigBlk:"))
    finally:
        started.kill()
        started.wait()
    assert reached == ["the end of the block"]
    assert blocked & (1 << (signal.SIGINT - 1))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process groups and /proc")
@pytest.mark.parametrize("pause", [0.0, 0.3])
def test_ctrl_c_while_the_workers_start(farm, tmp_path, pause):
    # Ctrl-C at the terminal: SIGINT to the command's whole process group,
    # once its first worker's interpreter is up (its imports and runtime then
    # start), and a moment later. Enough jobs that the batch cannot be done
    # by then, however fast the machine.
    jobs_csv = tmp_path / "jobs.csv"
    jobs_csv.write_text("velm,solver,sandbox\n" + "".join(f"{farm.model(f'start{k}')},Aster,1\n" for k in range(64)))
    marker = f"NORVEX_BATCH_TEST={os.getpid()}-{time.time_ns()}".encode()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.update([marker.decode().split("=", 1)])
    command = [sys.executable, "-m", "norvex_computer.batch", str(jobs_csv), "--installation", farm.installation]
    command += ["--settings-dir", farm.settings_dir, "--workers", "2"]
    child = subprocess.Popen(
        command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True
    )
    try:
        _wait_until(lambda: _starting_workers(marker) or child.poll() is not None, "no worker started", limit=120)
        time.sleep(pause)
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        _kill_all(_descendants_with(marker))
    # The jobs that finished by then, if any, are written; nothing else is.
    finished = [json.loads(line) for line in out.splitlines()]
    assert child.returncode == 130 and all(r["ok"] for r in finished), (out, err)
    if finished:
        assert err == f"interrupted: the results of the {len(finished)} of 64 jobs that finished were written to standard output\n"
    else:
        assert err == "interrupted: no results written\n"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process groups and /proc")
def test_ctrl_c_on_the_command_line_writes_what_finished(farm, tmp_path):
    for entry in os.listdir(farm.started):
        os.unlink(os.path.join(farm.started, entry))
    jobs_csv = tmp_path / "jobs.csv"
    rows = [(farm.model(f"done{k}"), f"done{k}") for k in range(2)] + [(farm.model(f"hang-cli{k}"), "") for k in range(2)]
    jobs_csv.write_text("velm,solver,sandbox,name\n" + "".join(f"{velm},Aster,1,{name}\n" for velm, name in rows))
    out, table = tmp_path / "results.jsonl", tmp_path / "results.csv"
    marker = f"NORVEX_BATCH_TEST={os.getpid()}-{time.time_ns()}".encode()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.update([marker.decode().split("=", 1)])
    command = [sys.executable, "-m", "norvex_computer.batch", str(jobs_csv), "--installation", farm.installation]
    command += ["--settings-dir", farm.settings_dir, "--workers", "2", "--out", str(out), "--csv", str(table)]
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        # The two quick jobs went first; both workers are now in a hanging solve.
        _wait_until(lambda: len(os.listdir(farm.started)) == 2 or child.poll() is not None, "the solves did not start", 120)
        os.killpg(child.pid, signal.SIGINT)
        _, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        _kill_all(_descendants_with(marker))
    assert child.returncode == 130, err
    assert err == f"interrupted: the results of the 2 of 4 jobs that finished were written to {out} and {table}\n"
    assert [json.loads(line)["name"] for line in out.read_text().splitlines()] == ["done0", "done1"]
    with open(table, newline="", encoding="utf-8") as stream:
        assert [(r["name"], r["status"]) for r in csv.DictReader(stream)] == [("done0", "ok"), ("done1", "ok")]
    assert sorted(os.listdir(tmp_path)) == ["jobs.csv", "results.csv", "results.jsonl"]
    assert _descendants_with(marker) == []


def test_command_line(farm, tmp_path):
    jobs_csv = tmp_path / "jobs.csv"
    good = os.path.relpath(farm.model("cli"), tmp_path)
    jobs_csv.write_text(f"velm,solver,sandbox,name\n{good},Aster,1,coude à 90°\nnone.velm,Aster,0,bad\n", encoding="utf-8")
    out, table = tmp_path / "results.jsonl", tmp_path / "results.csv"
    command = [sys.executable, "-m", "norvex_computer.batch", str(jobs_csv), "--installation", farm.installation]
    command += ["--settings-dir", farm.settings_dir, "--workers", "2", "--out", str(out), "--csv", str(table)]
    command += ["--extract", "norvex_computer.batch:load_case_peaks"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONIOENCODING="ascii")
    done = subprocess.run(
        command, env=env, capture_output=True, text=True, timeout=300, preexec_fn=lambda: os.umask(0o027)
    )
    assert done.returncode == 1, done.stderr
    assert "solves" not in done.stderr  # no progress bar when standard error is no terminal
    # Files the user writes: their mode is what the umask leaves; nothing else is left beside them.
    assert [oct(path.stat().st_mode & 0o777) for path in (out, table)] == [oct(0o640)] * 2
    assert sorted(os.listdir(tmp_path)) == ["jobs.csv", "results.csv", "results.jsonl"]
    text = out.read_text(encoding="utf-8")
    assert '"coude à 90°"' in text  # UTF-8 as it is, not escaped
    lines = [json.loads(line) for line in text.splitlines()]
    assert [(r["name"], r["ok"], r["sandbox"]) for r in lines] == [("coude à 90°", True, True), ("bad", False, False)]
    assert lines[0]["velm"] == farm.model("cli") and lines[0]["value"]["OPE.max_displacement"] > 0
    assert lines[1]["error"] == "the solve answered None: Invalid filename"
    with open(table, newline="", encoding="utf-8") as stream:
        rows = list(csv.DictReader(stream))
    assert [(r["name"], r["status"]) for r in rows] == [("coude à 90°", "ok"), ("bad", "failed")]
    assert rows[1]["reason"] == lines[1]["error"] and rows[1]["OPE.max_displacement"] == ""
    # Every number as exactly the value the extract gave.
    assert {key: float(rows[0][key]) for key in lines[0]["value"]} == lines[0]["value"]

    # Standard output: UTF-8 too, whatever encoding the interpreter gives it.
    jobs_csv.write_text(f"velm,solver,sandbox,name\n{good},Aster,yes,là\n", encoding="utf-8")
    done = subprocess.run(command[:-6], env=env, capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert '"name": "là"' in done.stdout.decode("utf-8") and json.loads(done.stdout)["ok"] is True


@pytest.mark.parametrize(
    "spec, message",
    [
        ("norvex_computer.batch", "error: --extract must name a function as module:function, not 'norvex_computer.batch'"),
        ("no_such_module_here:f", "error: cannot import the extract function no_such_module_here:f: ModuleNotFoundError"),
        ("norvex_computer.batch:JOB_COLUMNS", "error: cannot import the extract function norvex_computer.batch:JOB_COLUMNS: AttributeError"),
        ("norvex_computer.batch.tables:JOB_COLUMNS", "error: the extract function norvex_computer.batch.tables:JOB_COLUMNS is not callable"),
    ],
)
def test_command_line_checks_the_extract_before_any_job(tmp_path, capsys, spec, message):
    jobs_csv = tmp_path / "jobs.csv"
    jobs_csv.write_text("velm,solver\na.velm,Aster\n")
    assert batch.main([str(jobs_csv), "--installation", str(tmp_path), "--extract", spec]) == 2
    assert capsys.readouterr().err.startswith(message)


@pytest.mark.parametrize("out, stem", [("missing/results.jsonl", "unrun-missing"), (".", "unrun-directory")])
def test_command_line_checks_the_output_before_any_job(farm, tmp_path, out, stem):
    velm = farm.model(stem)  # solved in place, were it solved
    before = sorted(os.listdir(os.path.dirname(velm)))
    jobs_csv = tmp_path / "jobs.csv"
    jobs_csv.write_text(f"velm,solver,sandbox\n{velm},Aster,0\n")
    command = [sys.executable, "-m", "norvex_computer.batch", str(jobs_csv), "--installation", farm.installation]
    command += ["--settings-dir", farm.settings_dir, "--out", out]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(command, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(f"error: cannot write the results to {out}: "), done.stderr
    assert sorted(os.listdir(os.path.dirname(velm))) == before  # the in-place solve never ran
    assert sorted(os.listdir(tmp_path)) == ["jobs.csv"]


def _breaking_the_output(out_dir, out, how):
    """A stand-in for the batch that reports two results as they finish,
    then breaks the output as `how` says, as a full disk or another program
    would."""

    def run(jobs, *args, finished, **kwargs):
        results = [batch.JobResult(job, ok=True, value=index) for index, job in enumerate(jobs)]
        for index, result in reversed(list(enumerate(results))):
            if index or "unreported" not in how:
                finished(index, result)
        if how.startswith("a directory in the way"):
            os.unlink(out)
            os.mkdir(out)
            (out / "keep").write_text("")
        else:
            shutil.rmtree(out_dir)
        return results

    return run


@pytest.mark.parametrize("how", [
    "a directory in the way",
    "a directory in the way, a result unreported",
    pytest.param("the directory gone", marks=posix_only(
        "on Windows a directory with a file open in it cannot be removed")),
])
def test_command_line_keeps_the_results_when_the_final_write_fails(tmp_path, monkeypatch, capsys, how):
    jobs_csv = tmp_path / "jobs.csv"
    jobs_csv.write_text("velm,solver,name\na.velm,Aster,a\nb.velm,Aster,b\n")
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "results.jsonl"
    out.write_text("")
    out.chmod(0o640)  # kept by the results and by what holds them meanwhile
    monkeypatch.setattr(batch.cli, "_run", _breaking_the_output(out_dir, out, how))
    code = batch.main([str(jobs_csv), "--installation", str(tmp_path), "--out", str(out)])
    printed = capsys.readouterr()
    assert code == 2
    assert printed.err.startswith(f"error: cannot write the results to {out}: "), printed.err
    if how == "a directory in the way":
        (partial,) = [name for name in os.listdir(out_dir) if name.endswith(".partial")]
        if os.name != "nt":  # MODES
            assert (out_dir / partial).stat().st_mode & 0o777 == 0o640  # as the results file
        assert printed.err.rstrip().endswith(f"they are in {out_dir / partial} (one line a job, in the order the jobs finished)")
        assert printed.out == ""
        lines = (out_dir / partial).read_text().splitlines()
        assert [json.loads(line)["name"] for line in lines] == ["b", "a"]
    else:  # no file holds them all
        assert printed.err.rstrip().endswith("they were written to standard output instead")
        assert [(r["name"], r["value"]) for r in map(json.loads, printed.out.splitlines())] == [("a", 0), ("b", 1)]
        assert not out_dir.exists() or sorted(os.listdir(out_dir)) == ["results.jsonl"]


@pytest.mark.parametrize(
    "content, fragment",
    [
        ("velm,solver,sandox\na.velm,Aster,1\n", "unknown: sandox"),
        ("velm,sandbox\na.velm,1\n", "header row"),
        ("velm,solver,sandbox\na.velm,Aster,maybe\n", "line 2: sandbox"),
        ("velm,solver\n,Aster\n", "line 2: velm and solver"),
        ("velm,solver\na.velm,Aster,extra\n", "more cells"),
    ],
)
def test_jobs_file_errors(tmp_path, content, fragment):
    path = tmp_path / "jobs.csv"
    path.write_text(content)
    with pytest.raises(ValueError, match=fragment):
        batch.read_jobs(str(path))


# (value extract returned, the value columns of its row)
@pytest.mark.parametrize(
    "value, expected",
    [
        ({"mass": 339.5, "OPE": {"max_stress": 2.5e7, "node": 7}}, {"mass": 339.5, "OPE.max_stress": 2.5e7, "OPE.node": 7}),
        ({"status": "OK", "reason": 1}, {"value.status": "OK", "value.reason": 1}),
        (12.25, {"value": 12.25}),
        (None, {}),
    ],
)
def test_a_result_is_one_flat_row(value, expected):
    job = batch.Job("/m/à.velm", "Aster", True, name="coude à 90°")
    row = batch.tables.row(batch.JobResult(job, ok=value is not None, value=value, error=None if value else "why", seconds=1.5))
    fixed = {name: row.pop(name) for name in batch.tables.JOB_COLUMNS}
    assert fixed == {
        "name": "coude à 90°", "velm": "/m/à.velm", "solver": "Aster", "sandbox": True,
        "status": "ok" if value is not None else "failed", "reason": None if value else "why",
        "seconds": 1.5, "worker": None,
    }
    assert row == expected


def test_peaks_of_each_load_case_agree_with_the_results_file(farm, set_up):
    import math

    import norvex_computer
    from norvex_emulation.results import read

    solution = norvex_computer.solve(farm.model("peaks"), "Aster", True)
    try:
        peaks = batch.load_case_peaks(solution)
        full = read(solution.FullResultsFile)
    finally:
        set_up.disposeSolution()
    anchors = sorted(r["node"] for r in full["reactions"] if r["type"] == "ANCHOR")
    assert anchors and len(anchors) < len(full["reactions"])  # anchors, and supports that are not
    for name, case in full["cases"].items():
        lengths = {node: math.sqrt(sum(u * u for u in d[:3])) for node, d in case["displacements"].items()}
        stresses = {element: max(map(abs, s)) for element, s in case["stress"].items()}
        node, element = max(lengths, key=lengths.get), max(stresses, key=stresses.get)
        assert peaks[f"{name}.max_displacement_node"] == node and peaks[f"{name}.max_stress_element"] == element
        assert peaks[f"{name}.max_displacement"] == pytest.approx(lengths[node], rel=1e-12)
        assert peaks[f"{name}.max_stress"] == pytest.approx(stresses[element], rel=1e-12)
        for anchor in anchors:
            got = [peaks[f"{name}.anchor_{anchor}.{c}"] for c in ("Fx", "Fy", "Fz", "Mx", "My", "Mz")]
            assert got == pytest.approx(case["reactions"][anchor], rel=1e-12)
    assert not any(f"anchor_{r['node']}." in key for r in full["reactions"] if r["type"] != "ANCHOR" for key in peaks)


def test_results_as_a_dataframe(farm, private_tmp):
    pandas = pytest.importorskip("pandas")
    jobs = [batch.Job(farm.model("table"), "Aster", sandbox=True, name="là"), batch.Job("/nowhere.velm", "Aster")]
    results = batch.run(jobs, farm.installation, settings_dir=farm.settings_dir, extract=batch.load_case_peaks, progress=False)
    frame = batch.to_dataframe(results)
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns[:8]) == list(batch.tables.JOB_COLUMNS)
    assert frame.loc[0, "name"] == "là" and pandas.isna(frame.loc[1, "name"])
    assert frame["status"].tolist() == ["ok", "failed"]
    assert frame.loc[1, "reason"] == "the solve answered None: Invalid filename"
    for key, value in results[0].value.items():
        assert frame.loc[0, key] == value
    assert frame["OPE.max_stress"].dtype == float and pandas.isna(frame.loc[1, "OPE.max_stress"])


@posix_only("the ended workers are found through Linux's /proc")
@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="reads /proc")
def test_the_next_batch_removes_only_directories_of_ended_workers(tmp_path):
    from norvex_computer.batch import leftovers

    ended = subprocess.Popen(["sleep", "60"])
    ended_record = leftovers._identity(ended.pid)
    ended.kill()
    ended.wait()
    live = leftovers._identity(os.getpid())
    recycled = live.rsplit(" ", 1)[0] + " 1"  # a live id, with another start: its process ended
    other_namespace = ended_record.replace("pid:[", "pid:[9")  # perhaps alive there
    # (directory, its owner record or what stands there, swept)
    cases = [
        ("norvex-batch-ended", ended_record, True),
        ("norvex-batch-recycled", recycled, True),
        ("norvex-batch-live", live, False),
        ("norvex-batch-namespace", other_namespace, False),
        ("norvex-batch-garbled", "1 2 3", False),
        ("norvex-batch-none", None, False),
        ("norvex-batch-fifo", "fifo", False),
        ("norvex-batch-link", "link", False),
        ("other-ended", ended_record, False),
        ("norvex-batch-foreign", ended_record, False),
    ]
    for name, record, _ in cases:
        directory = tmp_path / name
        directory.mkdir()
        (directory / "sandbox").mkdir()
        if record == "fifo":
            os.mkfifo(directory / ".owner")
        elif record == "link":
            (tmp_path / "elsewhere").write_text(ended_record)
            os.symlink(tmp_path / "elsewhere", directory / ".owner")
        elif record is not None:
            (directory / ".owner").write_text(record + "\n")
    os.symlink(tmp_path / "norvex-batch-ended", tmp_path / "norvex-batch-symlink")
    if os.geteuid() == 0:  # another user's directory, made as that user would
        os.chown(tmp_path / "norvex-batch-foreign", os.geteuid() + 4242, -1)
    else:
        os.rename(tmp_path / "norvex-batch-foreign", tmp_path / "norvex-batch-foreign-unused")
        cases = [case if case[0] != "norvex-batch-foreign" else ("norvex-batch-foreign-unused",) + case[1:] for case in cases]
    leftovers.sweep(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["elsewhere", "norvex-batch-symlink"] + [name for name, _, swept in cases if not swept]
    )


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the parent-death signal and /proc")
def test_a_killed_executor_worker_leaves_its_sandbox_to_the_next_batch(farm, tmp_path, monkeypatch):
    # As a Dask worker killed during a job: its process ends at once, the
    # sandbox stays, in a directory of that process's own that records it.
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    for entry in os.listdir(farm.started):
        os.unlink(os.path.join(farm.started, entry))
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setattr("tempfile.tempdir", str(tmp))
    outcome = []
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as executor:
        running = threading.Thread(target=lambda: outcome.extend(batch.run(
            [batch.Job(farm.model("hang-executor"), "Aster", sandbox=True)], farm.installation,
            settings_dir=farm.settings_dir, executor=executor, progress=False)))
        running.start()
        _wait_until(lambda: os.listdir(farm.started), "the solve did not start", 120)
        (program,) = map(int, os.listdir(farm.started))
        try:
            for pid in list(executor._processes):
                os.kill(pid, signal.SIGKILL)
            running.join(120)
            _wait_until(lambda: not _runs(program), "the solver program outlived its worker")
        finally:
            if _runs(program):
                _kill_all([program])
    ((left, sandboxes),) = [(name, os.listdir(tmp / name)) for name in os.listdir(tmp)]
    assert left.startswith("norvex-batch-") and len(sandboxes) == 2  # its record and the sandbox
    assert not outcome[0].ok
    (result,) = batch.run([batch.Job(farm.model("after-executor"), "Aster", True)], farm.installation,
                          settings_dir=farm.settings_dir, progress=False)
    assert result.ok and os.listdir(tmp) == []
