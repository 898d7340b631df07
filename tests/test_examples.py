"""The examples that the user guide points to still run: the end-to-end
first hour against the emulated installation, the guide's first script,
and the pytest fixture example for testing one's own automation in CI; what
the guide quotes of their output is what they print."""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
GUIDE = os.path.join(ROOT, "docs", "guide.md")


def guide_blocks(section):
    """The fenced blocks of a section of the user guide (up to the next
    section of its level), in order."""
    with open(GUIDE, encoding="utf-8") as stream:
        text = stream.read()
    start = text.index("\n## %s\n" % section)
    end = text.find("\n## ", start + 1)
    return re.findall(r"^```[a-z]*\n(.*?)^```$", text[start:end if end > 0 else None],
                      re.M | re.S)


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
    # The step the guide quotes, as the example prints it.
    [quoted] = [b for b in guide_blocks("3. A first script") if b.startswith("[")]
    for line in quoted.splitlines():
        assert line in done.stdout.splitlines()


def test_the_guides_first_script_prints_what_the_guide_says(installation, tmp_path):
    script, printed = guide_blocks("3. A first script")[:2]
    models = tmp_path / "data" / "models"
    # Into the script's string literals, backslashes (Windows paths) escaped.
    script = script.replace("/opt/norvex/Conduvia", installation.root.replace("\\", "\\\\")).replace(
        "/data/models", str(models).replace("\\", "\\\\"))
    (tmp_path / "first.py").write_text(script, encoding="utf-8")
    done = _run([str(tmp_path / "first.py")], cwd=tmp_path,
                env={"NORVEX_SETTINGS_DIR": installation.settings_dir})
    assert (done.returncode, done.stdout) == (0, printed)
    assert (models / "line" / "line.velm").is_file()


def test_first_hour_reports_a_failing_step(tmp_path):
    done = _run([os.path.join(EXAMPLES, "first_hour.py"), str(tmp_path / "missing")], cwd=tmp_path)
    assert done.returncode == 1
    assert "[1/9] FAILED set-up: FileNotFoundError: The directory '" in done.stdout


def test_ci_fixture_example_passes(tmp_path):
    done = _run(["-m", "pytest", "-q", "-p", "no:cacheprovider", os.path.join(EXAMPLES, "ci")], cwd=ROOT)
    assert done.returncode == 0, done.stdout
