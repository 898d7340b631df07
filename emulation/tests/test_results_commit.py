"""How the solver programs put their results in place: the summary and the
full results of one run (a pair that a stopped run left mixed is refused
by the readers), no temporaries left behind, modes kept, any name the file
system takes."""

import os
import shutil
import subprocess
import sys

import pytest

from kill_points import needs_strace, run_killed_at
from norvex_emulation import native, results
from solver_cases import aster_text, run

GOLDEN = os.path.join(os.path.dirname(__file__), os.pardir, "golden")

NODES = [(1, 0.0, 0.0, 0.0), (2, 3.0, 0.0, 0.0)]
ELEMENTS = [(1, 1, 2, 0.2, 0.01, 7850.0)]
SUPPORTS = [(1, "ANCHOR", 0.0)]
RENAMES = "rename,renameat,renameat2"


def write_model(directory, load, name="m"):
    (directory / (name + ".aster")).write_text(
        aster_text(NODES, ELEMENTS, SUPPORTS, [(2, 0.0, 0.0, load)]))


def aster(directory, name="m"):
    return subprocess.run([native.binary_path("aster"), name + ".aster"], cwd=directory,
                          capture_output=True, text=True, timeout=120)


def aster_killed_at_rename(directory, n):
    """Runs the program, killed before its n-th rename."""
    operation = "import subprocess\nsubprocess.run([%r, 'm.aster'], cwd=%r, capture_output=True)" % (
        native.binary_path("aster"), str(directory))
    run_killed_at(RENAMES, n, "", operation)


def names(directory):
    return sorted(p.name for p in directory.iterdir())


@needs_strace
def test_a_run_killed_between_its_two_renames_leaves_no_pair_the_reader_takes(tmp_path):
    write_model(tmp_path, -1000.0)
    assert aster(tmp_path).returncode == 0
    earlier = results.read(tmp_path / "m.asfull")
    write_model(tmp_path, -3000.0)
    aster_killed_at_rename(tmp_path, 2)     # the full results are in place, the summary not yet
    with pytest.raises(results.ResultsError, match=r"m\.asfull, line \d+: the full results are not of the run"):
        results.read(tmp_path / "m.asfull")
    # Each file on its own is complete: the summary is the earlier run's.
    assert results.read(tmp_path / "m.asres")["run"] == earlier["run"]
    os.remove(tmp_path / "m.asres")
    assert results.read(tmp_path / "m.asfull")["run"] != earlier["run"]


@needs_strace
@pytest.mark.parametrize("n", [1, 2])
def test_the_next_run_removes_the_temporaries_of_a_stopped_one(tmp_path, n):
    write_model(tmp_path, -1000.0)
    aster_killed_at_rename(tmp_path, n)
    left = [name for name in names(tmp_path) if name.endswith(".tmp")]
    assert len(left) == 3 - n
    # Files of that name that are no stopped run's temporary stay: a link,
    # one whose writer still holds it, one that is no results file.
    (tmp_path / "other").write_text("precious\n")
    os.symlink("other", tmp_path / ".nvxres.0123456789abcdef.tmp")
    (tmp_path / ".nvxres.fedcba9876543210.tmp").write_text("notes of the day, to keep\n")
    held = tmp_path / ".nvxres.00000000000000ff.tmp"
    held.write_text("NORVEX-RESULTS 2\n")
    holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys\nf = open(sys.argv[1])\n"
                               "fcntl.flock(f, fcntl.LOCK_EX)\nprint(flush=True)\nsys.stdin.read()",
                               str(held)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        holder.stdout.readline()
        assert aster(tmp_path).returncode == 0
    finally:
        holder.communicate("")
    assert names(tmp_path) == sorted([".nvxres.0123456789abcdef.tmp", ".nvxres.00000000000000ff.tmp",
                                      ".nvxres.fedcba9876543210.tmp", "m.asfull", "m.asres",
                                      "m.aster", "other"])
    assert (tmp_path / "other").read_text() == "precious\n"


def test_replaced_results_keep_their_mode(tmp_path):
    write_model(tmp_path, -1000.0)
    assert aster(tmp_path).returncode == 0
    os.chmod(tmp_path / "m.asres", 0o600)
    os.chmod(tmp_path / "m.asfull", 0o640)
    earlier = results.read(tmp_path / "m.asfull")["run"]
    assert aster(tmp_path).returncode == 0
    assert results.read(tmp_path / "m.asfull")["run"] != earlier
    assert [os.stat(tmp_path / name).st_mode & 0o777 for name in ("m.asres", "m.asfull")] == [0o600, 0o640]


@pytest.mark.parametrize("program", ["aster", "pipestress"])
def test_inputs_of_the_longest_names_solve(tmp_path, program):
    # A study named up to the limit: its results and run log (".psres.log")
    # fit 255 bytes, and so must the programs' temporaries.
    stem = "\u00e9" * 116         # 232 bytes
    if program == "aster":
        write_model(tmp_path, -1000.0, stem)
        extensions = (".asres", ".asfull")
    else:
        shutil.copy(os.path.join(GOLDEN, "fre", "v2-material.fre"), tmp_path / (stem + ".fre"))
        extensions = (".psres", ".psfull")
    done = run(program, stem + (".aster" if program == "aster" else ".fre"), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert results.read(tmp_path / (stem + extensions[1]))["run"] == \
        results.read(tmp_path / (stem + extensions[0]))["run"]
    assert not [name for name in names(tmp_path) if name.endswith(".tmp")]
