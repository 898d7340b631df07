"""The examples that the user guide points to still run: the end-to-end
first hour against the emulated installation, and the pytest fixture
example for testing one's own automation in CI."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")


def _run(args, *, cwd, env=None):
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    child_env.pop("NORVEX_SETTINGS_DIR", None)
    child_env.update(env or {})
    return subprocess.run(
        [sys.executable, *args],
        cwd=cwd,
        env=child_env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=600,
    )


def test_first_hour_passes_every_step(installation, tmp_path):
    done = _run(
        [os.path.join(EXAMPLES, "first_hour.py"), installation.root],
        cwd=tmp_path,
        env={"NORVEX_SETTINGS_DIR": installation.settings_dir},
    )
    assert done.returncode == 0, done.stdout
    assert "FAILED" not in done.stdout
    assert done.stdout.rstrip().endswith("all steps passed")


def test_first_hour_reports_a_failing_step(tmp_path):
    done = _run([os.path.join(EXAMPLES, "first_hour.py"), str(tmp_path / "missing")], cwd=tmp_path)
    assert done.returncode == 1
    assert "[1/9] FAILED set-up: FileNotFoundError: The directory '" in done.stdout


def test_ci_fixture_example_passes(tmp_path):
    done = _run(["-m", "pytest", "-q", "-p", "no:cacheprovider", os.path.join(EXAMPLES, "ci")], cwd=ROOT)
    assert done.returncode == 0, done.stdout
