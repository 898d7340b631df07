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
import time

import pytest

from norvex_computer import batch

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

    # The jobs run in this process: its set-up and settings are put back afterwards.
    monkeypatch.setenv("NORVEX_SETTINGS_DIR", farm.settings_dir)
    monkeypatch.setattr(batch, "_set_up_for", None)

    jobs = [batch.Job(farm.model(f"thread{i}"), "Aster", sandbox=True) for i in range(6)]
    with ThreadPoolExecutor(3) as executor:
        results = batch.run(
            jobs,
            farm.installation,
            settings_dir=farm.settings_dir,
            extract=total_mass,
            executor=executor,
            progress=False,
        )
    assert all(r.ok for r in results), results
    assert len({r.value for r in results}) == 1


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


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="reads /proc")
def test_ctrl_c_leaves_nothing_behind(farm, tmp_path):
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
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0 and out.strip() == "KeyboardInterrupt raised", out
    assert _descendants_with(marker.encode()) == []
    assert os.listdir(tmp) == []


def test_command_line(farm, tmp_path):
    jobs_csv = tmp_path / "jobs.csv"
    good = os.path.relpath(farm.model("cli"), tmp_path)
    jobs_csv.write_text(f"velm,solver,sandbox,name\n{good},Aster,1,good\nnone.velm,Aster,0,bad\n")
    out = tmp_path / "results.jsonl"
    command = [sys.executable, "-m", "norvex_computer.batch", str(jobs_csv), "--installation", farm.installation]
    command += ["--settings-dir", farm.settings_dir, "--workers", "2", "--out", str(out)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stderr
    assert "solves" not in done.stderr  # no progress bar when standard error is no terminal
    lines = [json.loads(line) for line in out.read_text().splitlines()]
    assert [(r["name"], r["ok"], r["sandbox"]) for r in lines] == [("good", True, True), ("bad", False, False)]
    assert lines[0]["velm"] == farm.model("cli") and "Solution" in lines[0]["value"]["text"]
    assert "Invalid filename" in lines[1]["error"]

    jobs_csv.write_text(f"velm,solver,sandbox\n{good},Aster,yes\n")
    done = subprocess.run(command[:-2], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["ok"] is True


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
