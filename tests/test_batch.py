"""Batch solves against the emulated installation: a local batch with jobs that
fail in different ways (a raising extract, a solve that answers None, a worker
killed by its solver program), the same jobs on a Dask cluster of two worker
processes, Ctrl-C leaving no process or sandbox behind, and the command line.

The Aster program of the installation is replaced, through a copy of the
settings documents, by a wrapper that looks at its input file's name: "crash"
kills the worker process that started it (a crash inside the platform),
"hang" announces itself and sleeps; anything else runs the real program."""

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
  *hang*) : > "{started}/$$"; exec sleep 600 ;;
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


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """The owner's temporary directory, where the local workers keep theirs."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(tmp))
    return tmp


@pytest.mark.parametrize("workers", [1, 2])
def test_local_batch_fails_only_the_faulty_jobs(farm, private_tmp, workers):
    cases = mixed_jobs(farm)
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
    from concurrent.futures import ThreadPoolExecutor

    import norvex_computer

    # The jobs run in this process: its set-up and settings are put back afterwards.
    monkeypatch.setenv("NORVEX_SETTINGS_DIR", farm.settings_dir)
    monkeypatch.setattr(batch.worker, "_set_up_for", None)

    # Each job's span, from the start of its solve to the end of its extract,
    # on the threads of the executor; a short pause in extract keeps the
    # spans of jobs that were let run together from missing each other.
    spans, started, solve = [], {}, norvex_computer.solve

    def timed_solve(*args):
        started[threading.get_ident()] = time.monotonic()
        return solve(*args)

    def timed_extract(solution):
        time.sleep(0.05)
        value = total_mass(solution)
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
def hanging_batch(farm, tmp_path):
    """Starts, in a child process, a batch of two workers whose solves hang,
    and waits until both solver programs run.  Yields the child, its marker
    (an environment entry every process it starts carries) and its
    temporary directory; whatever is left running is killed afterwards."""
    for entry in os.listdir(farm.started):
        os.unlink(os.path.join(farm.started, entry))
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    marker = f"NORVEX_BATCH_TEST={os.getpid()}-{time.time_ns()}"
    jobs = [batch.Job(farm.model(f"hang{i}"), "Aster", sandbox=True) for i in range(4)]
    code = f"""
        import sys
        from norvex_computer import batch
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
def test_ctrl_c_leaves_nothing_behind(hanging_batch):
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
    assert (child.returncode, out, err) == (130, "", "interrupted: no results written\n")


def test_command_line(farm, tmp_path):
    jobs_csv = tmp_path / "jobs.csv"
    good = os.path.relpath(farm.model("cli"), tmp_path)
    jobs_csv.write_text(f"velm,solver,sandbox,name\n{good},Aster,1,good\nnone.velm,Aster,0,bad\n")
    out = tmp_path / "results.jsonl"
    command = [sys.executable, "-m", "norvex_computer.batch", str(jobs_csv), "--installation", farm.installation]
    command += ["--settings-dir", farm.settings_dir, "--workers", "2", "--out", str(out)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(
        command, env=env, capture_output=True, text=True, timeout=300, preexec_fn=lambda: os.umask(0o027)
    )
    assert done.returncode == 1, done.stderr
    assert "solves" not in done.stderr  # no progress bar when standard error is no terminal
    # A file the user writes: its mode is what the umask leaves; nothing else is left beside it.
    assert oct(out.stat().st_mode & 0o777) == oct(0o640)
    assert sorted(os.listdir(tmp_path)) == ["jobs.csv", "results.jsonl"]
    lines = [json.loads(line) for line in out.read_text().splitlines()]
    assert [(r["name"], r["ok"], r["sandbox"]) for r in lines] == [("good", True, True), ("bad", False, False)]
    assert lines[0]["velm"] == farm.model("cli") and "Solution" in lines[0]["value"]["text"]
    assert "Invalid filename" in lines[1]["error"]

    jobs_csv.write_text(f"velm,solver,sandbox\n{good},Aster,yes\n")
    done = subprocess.run(command[:-2], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["ok"] is True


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
        for result in reversed(results):
            finished(result)
        if how == "a directory in the way":
            os.mkdir(out)
            (out / "keep").write_text("")
        else:
            shutil.rmtree(out_dir)
        return results

    return run


@pytest.mark.parametrize("how", [
    "a directory in the way",
    pytest.param("the directory gone", marks=posix_only(
        "on Windows a directory with a file open in it cannot be removed")),
])
def test_command_line_keeps_the_results_when_the_final_write_fails(tmp_path, monkeypatch, capsys, how):
    jobs_csv = tmp_path / "jobs.csv"
    jobs_csv.write_text("velm,solver,name\na.velm,Aster,a\nb.velm,Aster,b\n")
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    out = out_dir / "results.jsonl"
    monkeypatch.setattr(batch.cli, "_run", _breaking_the_output(out_dir, out, how))
    code = batch.main([str(jobs_csv), "--installation", str(tmp_path), "--out", str(out)])
    printed = capsys.readouterr()
    assert code == 2
    assert printed.err.startswith(f"error: cannot write the results to {out}: "), printed.err
    if how == "a directory in the way":
        (partial,) = [name for name in os.listdir(out_dir) if name.endswith(".partial")]
        assert printed.err.rstrip().endswith(f"they are in {out_dir / partial} (one line a job, in the order the jobs finished)")
        assert printed.out == ""
        lines = (out_dir / partial).read_text().splitlines()
        assert [json.loads(line)["name"] for line in lines] == ["b", "a"]
    else:
        assert printed.err.rstrip().endswith("they were written to standard output instead")
        assert [(r["name"], r["value"]) for r in map(json.loads, printed.out.splitlines())] == [("a", 0), ("b", 1)]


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
