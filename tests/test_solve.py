"""solve: the file checks, the companion files, the sandbox copies, the load
and the hand-off to the piping or structure solve."""

import os
import re
import stat
import tempfile
import types

import pytest

from support import SETUP_ERROR, Double, Journal, install_namespace

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class PipingCode:
    pass


class StructureCode:
    pass


class OtherCode:
    pass


class FakeModel:
    """A loaded model whose calculation code reads are journalled."""

    def __init__(self, journal, code):
        self._journal = journal
        self._code = code

    @property
    def CalculationCode(self):
        self._journal.append(("velm.CalculationCode", (), {}))
        return self._code()


@pytest.fixture
def rig(core, monkeypatch, tmp_path):
    """solve with every helper it calls replaced by a recording double.

    The piping and structure solves leave a marker in `_Solution_`, as a
    solver run would; the host's temporary directory is under tmp_path."""
    journal = Journal()
    core._validSetup_ = True
    install_namespace(monkeypatch, "Norvex.Conduvia.Core", journal, PipingCode=PipingCode,
                      StructureCode=StructureCode)
    for name in ("disposeSolution", "load_dll", "find_first_file", "loadVelm"):
        monkeypatch.setattr(core, name, Double(journal, name))
    journal.results["find_first_file"] = ""
    journal.results["loadVelm"] = FakeModel(journal, PipingCode)

    def solved(name):
        def front_end(*args):
            journal.append((name, args, {}))
            core._Solution_ = f"solution of {name}"
            return "front-end result is ignored"
        return front_end

    monkeypatch.setattr(core, "solvePipingModel", solved("solvePipingModel"))
    monkeypatch.setattr(core, "solveStructureModel", solved("solveStructureModel"))
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    model_dir = tmp_path / "study"
    model_dir.mkdir()
    return journal, temp, model_dir


def make_files(directory, *names):
    for name in names:
        (directory / name).write_text(name)
    return str(directory / names[0])


def test_not_set_up_raises_before_anything(core, tmp_path, capsys):
    core._validSetup_ = False
    with pytest.raises(OSError) as caught:
        core.solve(str(tmp_path / "missing.velm"), "Aster", True)
    assert caught.value.args == (SETUP_ERROR,)
    assert capsys.readouterr().out == ""


def test_missing_file_keeps_the_previous_solution(core, rig, capsys):
    journal, temp, model_dir = rig
    core._Solution_ = previous = object()
    assert core.solve(str(model_dir / "missing.velm"), "Aster", True) is None
    assert capsys.readouterr().out == "Invalid filename\n"
    assert core._Solution_ is previous
    assert journal == []
    assert os.listdir(temp) == []


@pytest.mark.parametrize(
    "code, solvername, front_end, arguments",
    [
        (PipingCode, "PipeStress", "solvePipingModel", lambda v, f, d: (v, f, "PipeStress", d)),
        (PipingCode, "nonsense", "solvePipingModel", lambda v, f, d: (v, f, "nonsense", d)),
        (StructureCode, "PipeStress", "solveStructureModel", lambda v, f, d: (v, f, d)),
    ],
)
def test_in_place_call_order(core, rig, code, solvername, front_end, arguments):
    journal, temp, model_dir = rig
    velm = journal.results["loadVelm"] = FakeModel(journal, code)
    journal.results["find_first_file"] = str(model_dir / "b.thf")
    filename = make_files(model_dir, "plant.velm", "b.thf")
    core._tempDirectory_ = "earlier"

    assert core.solve(filename, solvername, 0) == f"solution of {front_end}"

    reads = ["velm.CalculationCode"] * (1 if code is PipingCode else 2)
    assert journal.paths() == ["disposeSolution", "find_first_file", "loadVelm", "load_dll", *reads, front_end]
    assert journal.calls("disposeSolution") == [((), {})]
    assert journal.calls("find_first_file") == [((str(model_dir), ".thf"), {})]
    assert journal.calls("loadVelm") == [((filename,), {})]
    assert journal.calls("load_dll") == [(("Norvex.Conduvia.Core.dll",), {})]
    assert journal.calls(front_end) == [(arguments(velm, filename, str(model_dir)), {})]
    assert core._tempDirectory_ == "earlier"
    assert os.listdir(temp) == [] and sorted(os.listdir(model_dir)) == ["b.thf", "plant.velm"]


@pytest.mark.parametrize(
    "present, model, expected_copies",
    [
        (["model.velm", "model.fre", "conception.fre"], "model.velm", ["model.fre", "model.velm"]),
        (["model.velm", "conception.fre"], "model.velm", ["conception.fre", "model.velm"]),
        (["model.velm"], "model.velm", ["model.velm"]),
        (["model", "model.fre"], "model", ["model", "model.fre"]),
        (["model.velm", "first.thf", "other.txt", "x.fre"], "model.velm", ["first.thf", "model.velm"]),
    ],
)
def test_sandbox_copies_the_model_and_its_companions(core, rig, present, model, expected_copies):
    journal, temp, model_dir = rig
    make_files(model_dir, *present)
    if "first.thf" in present:
        journal.results["find_first_file"] = str(model_dir / "first.thf")
    filename = str(model_dir / model)

    assert core.solve(filename, "Aster", "yes") == "solution of solvePipingModel"

    (name,) = os.listdir(temp)
    sandbox = os.path.join(str(temp), name)
    assert UUID4.match(name)
    assert sorted(os.listdir(sandbox)) == expected_copies
    assert stat.S_IMODE(os.stat(sandbox).st_mode) & 0o077 == 0
    assert core._tempDirectory_ == sandbox
    copy = os.path.join(sandbox, model)
    assert journal.calls("loadVelm") == [((copy,), {})]
    assert journal.calls("find_first_file") == [((str(model_dir), ".thf"), {})]
    (velm, velm_filename, solvername, directory), _ = journal.calls("solvePipingModel")[0]
    assert (velm_filename, solvername, directory) == (copy, "Aster", sandbox)
    assert sorted(os.listdir(model_dir)) == sorted(present)


def test_every_sandbox_solve_draws_a_new_directory(core, rig):
    journal, temp, model_dir = rig
    filename = make_files(model_dir, "model.velm")
    core.solve(filename, "Aster", True)
    first = core._tempDirectory_
    core.solve(filename, "Aster", True)
    assert core._tempDirectory_ != first
    assert len(os.listdir(temp)) == 2  # the disposal is a double here
    assert journal.paths().count("disposeSolution") == 2


@pytest.mark.parametrize("sandbox", [True, False])
def test_unloadable_model(core, rig, capsys, sandbox):
    journal, temp, model_dir = rig
    journal.results["loadVelm"] = None
    core._tempDirectory_ = None
    filename = make_files(model_dir, "model.velm")

    assert core.solve(filename, "Aster", sandbox) is None

    assert capsys.readouterr().out == "Invalid velm\n"
    assert journal.paths() == ["disposeSolution", "find_first_file", "loadVelm"]
    assert len(os.listdir(temp)) == (1 if sandbox else 0)
    assert core._tempDirectory_ == (os.path.join(str(temp), os.listdir(temp)[0]) if sandbox else None)


def test_model_of_neither_kind(core, rig, capsys):
    journal, temp, model_dir = rig
    journal.results["loadVelm"] = FakeModel(journal, OtherCode)
    core._Solution_ = None
    assert core.solve(make_files(model_dir, "model.velm"), "Aster", False) is None
    assert capsys.readouterr().out == ""
    assert "solvePipingModel" not in journal.paths() and "solveStructureModel" not in journal.paths()


def test_errors_of_the_host_file_functions_pass_through(core, rig, monkeypatch):
    journal, temp, model_dir = rig

    def copy(source, target):
        raise PermissionError(13, "Permission denied", target)

    monkeypatch.setattr(core, "shutil", types.SimpleNamespace(copy=copy))
    with pytest.raises(PermissionError):
        core.solve(make_files(model_dir, "model.velm"), "Aster", True)
    assert "loadVelm" not in journal.paths()
    assert len(os.listdir(temp)) == 1 and core._tempDirectory_ is None
