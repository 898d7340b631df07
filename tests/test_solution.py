"""disposeSolution and copyDirectoryToTemp: the current solution, the
sandbox directory it leaves, and copies of whole trees."""

import os
import sys
import tempfile
import types

import pytest

from support import SPECIAL_FILES, Double, Journal, NullLike, posix_only

MESSAGE = "Impossible to delete temp directory :"


@pytest.fixture
def temp(monkeypatch, tmp_path):
    """The host's temporary directory, inside tmp_path."""
    directory = tmp_path / "temp"
    directory.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    return directory


@pytest.fixture
def sandbox(tmp_path):
    directory = tmp_path / "sandbox"
    (directory / "sub").mkdir(parents=True)
    (directory / "model.velm").write_text("m")
    (directory / "sub" / "result").write_text("r")
    return directory


def test_nothing_to_dispose(initial_values, capsys):
    core = initial_values
    assert core.disposeSolution() is None
    assert capsys.readouterr().out == ""
    assert core._Solution_ is None and core._tempDirectory_ is None


def test_works_without_set_up(initial_values, sandbox):
    core = initial_values
    journal = Journal()
    core._Solution_ = Double(journal, "solution")
    core._tempDirectory_ = str(sandbox)
    core.disposeSolution()
    assert journal.paths() == ["solution.Dispose"]
    assert not sandbox.exists()


def test_dispose_twice(core, sandbox, capsys):
    journal = Journal()
    core._Solution_ = Double(journal, "solution")
    core._tempDirectory_ = str(sandbox)

    assert core.disposeSolution() is None
    assert journal.paths() == ["solution.Dispose"]
    assert core._Solution_ is None
    assert not sandbox.exists()
    assert core._tempDirectory_ == str(sandbox)

    assert core.disposeSolution() is None
    assert journal.paths() == ["solution.Dispose"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("directory", ["", None, "not a directory"])
def test_nothing_deleted_without_a_sandbox(core, monkeypatch, tmp_path, directory, capsys):
    (tmp_path / "not a directory").write_text("x")
    monkeypatch.chdir(tmp_path)
    core._Solution_ = None
    core._tempDirectory_ = directory
    core.disposeSolution()
    assert (tmp_path / "not a directory").exists()
    assert capsys.readouterr().out == ""


def test_failed_deletion_is_reported_and_swallowed(core, monkeypatch, sandbox, capsys):
    journal = Journal()
    core._Solution_ = Double(journal, "solution")
    core._tempDirectory_ = str(sandbox)

    def rmtree(path):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(core, "shutil", types.SimpleNamespace(rmtree=rmtree))
    assert core.disposeSolution() is None
    assert capsys.readouterr().out == f"{MESSAGE} [Errno 13] Permission denied: {str(sandbox)!r}\n"
    assert core._Solution_ is None
    assert core._tempDirectory_ == str(sandbox)


def test_failing_report_carries_the_deletion_error(core, monkeypatch, sandbox):
    deletion = PermissionError(13, "Permission denied")

    def rmtree(path):
        raise deletion

    class ClosedStream:
        def write(self, text):
            raise ValueError("I/O operation on closed file.")

    core._Solution_ = None
    core._tempDirectory_ = str(sandbox)
    monkeypatch.setattr(core, "shutil", types.SimpleNamespace(rmtree=rmtree))
    monkeypatch.setattr(sys, "stdout", ClosedStream())
    with pytest.raises(ValueError) as caught:
        core.disposeSolution()
    assert caught.value.__context__ is deletion


def test_interrupt_during_deletion_is_not_swallowed(core, monkeypatch, sandbox):
    core._Solution_ = None
    core._tempDirectory_ = str(sandbox)

    def rmtree(path):
        raise KeyboardInterrupt

    monkeypatch.setattr(core, "shutil", types.SimpleNamespace(rmtree=rmtree))
    with pytest.raises(KeyboardInterrupt):
        core.disposeSolution()


def test_failing_dispose_keeps_solution_and_directory(core, sandbox):
    journal = Journal()
    solution = Double(journal, "solution")

    def fails():
        raise RuntimeError("still in use")

    journal.results["solution.Dispose"] = fails
    core._Solution_ = solution
    core._tempDirectory_ = str(sandbox)
    with pytest.raises(RuntimeError, match="still in use"):
        core.disposeSolution()
    assert core._Solution_ is solution
    assert sandbox.exists()


def test_solution_compared_with_none_by_equality(core):
    class EqualsNone(NullLike):
        def Dispose(self):  # pragma: no cover - must not be called
            raise AssertionError("disposed")

    core._Solution_ = value = EqualsNone()
    core._tempDirectory_ = None
    core.disposeSolution()
    assert core._Solution_ is value


def test_copy_directory_to_temp(core, temp, sandbox):
    first = core.copyDirectoryToTemp(str(sandbox))
    second = core.copyDirectoryToTemp(directory=str(sandbox))

    assert first != second
    for copy in (first, second):
        assert os.path.dirname(copy) == str(temp)
        assert (open(os.path.join(copy, "sub", "result")).read(), open(os.path.join(copy, "model.velm")).read()) == (
            "r", "m")
    assert sorted(os.listdir(temp)) == sorted([os.path.basename(first), os.path.basename(second)])


@pytest.mark.parametrize("failure, passes", [(None, False), (OSError, False), (KeyboardInterrupt, True)])
def test_copy_directory_to_temp_call(core, temp, monkeypatch, failure, passes):
    calls = []

    def copytree(*args, **kwargs):
        calls.append((args, kwargs))
        if failure:
            raise failure

    monkeypatch.setattr(core, "shutil", types.SimpleNamespace(copytree=copytree))
    if passes:
        with pytest.raises(failure):
            core.copyDirectoryToTemp("tree")
        return
    result = core.copyDirectoryToTemp("tree")
    ((args, kwargs),) = calls
    assert args[0] == "tree" and kwargs == {"dirs_exist_ok": True}
    assert result == ("" if failure else args[1])


def test_copy_of_a_missing_directory(core, temp, tmp_path, capsys):
    assert core.copyDirectoryToTemp(str(tmp_path / "missing")) == ""
    assert capsys.readouterr().out == ""
    assert os.listdir(temp) == []


def test_copy_without_a_temporary_directory_raises(core, monkeypatch, sandbox):
    def gettempdir():
        raise FileNotFoundError("No usable temporary directory found")

    monkeypatch.setattr(core, "tempfile", types.SimpleNamespace(gettempdir=gettempdir))
    with pytest.raises(FileNotFoundError):
        core.copyDirectoryToTemp(str(sandbox))


@posix_only(SPECIAL_FILES)
def test_copy_that_fails_part_way_leaves_nothing(core, temp, sandbox):
    os.mkfifo(str(sandbox / "sub" / "pipe"))  # copied last, and refused: shutil.Error after the rest
    assert core.copyDirectoryToTemp(str(sandbox)) == ""
    assert os.listdir(temp) == []


def test_interrupted_copy_leaves_nothing(core, temp, sandbox, monkeypatch):
    import shutil

    def copytree(source, target, **options):
        shutil.copytree(source, target, **options)
        raise KeyboardInterrupt

    monkeypatch.setattr(core, "shutil", types.SimpleNamespace(copytree=copytree, rmtree=shutil.rmtree))
    with pytest.raises(KeyboardInterrupt):
        core.copyDirectoryToTemp(str(sandbox))
    assert os.listdir(temp) == []


@pytest.mark.parametrize("source", ["missing", pytest.param("fails part-way", marks=posix_only(SPECIAL_FILES))])
def test_failed_copy_never_removes_a_directory_it_did_not_make(core, temp, sandbox, monkeypatch, source):
    """The new directory's name exists already (here: the same id drawn
    again): a copy into it that fails leaves it, and what it held."""
    import uuid

    taken = temp / "0ddba11a-0000-4000-8000-000000000000"
    taken.mkdir()
    (taken / "mine").write_text("kept")
    monkeypatch.setattr(core, "uuid", types.SimpleNamespace(uuid4=lambda: uuid.UUID(taken.name)))
    if source == "fails part-way":
        os.mkfifo(str(sandbox / "sub" / "pipe"))
    assert core.copyDirectoryToTemp(str(sandbox if source != "missing" else temp / "missing")) == ""
    assert (taken / "mine").read_text() == "kept"
