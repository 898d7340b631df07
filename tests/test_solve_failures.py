"""Why a solve answered None: the package's solve keeps the reason (the line
the module printed, or the run log that solve wrote, read before its sandbox
goes) for last_solve_failure() and logs it on the norvex_computer logger,
while answering and printing exactly what the module does."""

import inspect
import logging
import os
import sys

import pytest

import norvex_computer
from support import add_line, run_python


def _model(directory, name, *, mechanism=False):
    from Norvex.Conduvia.Core import Layer, Model

    model = Model()
    model.Layers.Add(Layer("0"))
    if mechanism:  # a rest alone holds nothing against turning
        model.AddNode(1, 0.0, 0.0, 0.0)
        model.AddNode(2, 5.0, 0.0, 0.0)
        model.AddElement(1, 1, 2, "0", 0.1683, 0.00711, 7850.0)
        model.AddSupport(1, "REST", 0.0)
    else:
        add_line(model)
    directory.mkdir(exist_ok=True)
    path = str(directory / f"{name}.velm")
    norvex_computer.saveVelm(model, path)
    return model, path


@pytest.fixture
def models(set_up, tmp_path):
    _, good = _model(tmp_path / "good", "line")
    _, mechanism = _model(tmp_path / "mechanism", "loose", mechanism=True)
    not_a_model = tmp_path / "other" / "notes.velm"
    not_a_model.parent.mkdir()
    not_a_model.write_text("not a model\n")
    yield {"good": good, "mechanism": mechanism, "missing": str(tmp_path / "gone.velm"), "junk": str(not_a_model)}
    set_up.disposeSolution()


# (model, solver, sandbox, what the module prints, reason fragments, run log written)
CASES = [
    ("missing", "Aster", True, "Invalid filename\n", ["Invalid filename"], False),
    ("junk", "Aster", False, "Invalid velm\n", ["Invalid velm"], False),
    ("good", "Bogus", False, "Invalid solver name. use 'Aster' or 'PipeStress'.\n", ["Invalid solver name"], False),
    ("mechanism", "Aster", True, "", ["is a mechanism", "exit code 5"], True),
    ("mechanism", "PipeStress", False, "", ["is a mechanism", "exit code 5"], True),
]


@pytest.mark.parametrize("model, solver, sandbox, printed, fragments, logged", CASES)
def test_a_failed_solve_says_why(models, capsys, caplog, model, solver, sandbox, printed, fragments, logged):
    cc = norvex_computer
    capsys.readouterr()
    assert cc.solve(models["good"], "Aster", False) is not None
    assert cc.last_solve_failure() is None
    capsys.readouterr()

    filename = models[model]
    stdout = sys.stdout
    with caplog.at_level(logging.DEBUG, logger="norvex_computer"):
        assert cc.solve(filename, solver, sandbox) is None
    assert sys.stdout is stdout
    assert capsys.readouterr().out.replace(" loaded\n", "").endswith(printed)
    failure = cc.last_solve_failure()
    assert (failure.filename, failure.solvername, failure.sandbox) == (filename, solver, sandbox)
    assert all(fragment in failure.reason for fragment in fragments), failure.reason
    assert "\n" not in failure.reason
    warnings = [r.getMessage() for r in caplog.records if r.name == "norvex_computer" and r.levelno == logging.WARNING]
    assert len(warnings) == 1 and repr(filename) in warnings[0] and failure.reason in warnings[0]
    if logged:
        where = cc._tempDirectory_ if sandbox else os.path.dirname(filename)
        assert os.path.dirname(failure.log_file) == where
        assert "is a mechanism" in failure.log and failure.log.startswith("adapter: ")
        cc.disposeSolution()  # the sandbox goes, what was read of it stays
        assert os.path.exists(failure.log_file) is not sandbox
        assert "is a mechanism" in failure.log
    else:
        assert failure.log is failure.log_file is None

    # A solve that gives a solution leaves no failure behind.
    assert cc.solve(models["good"], "Aster", True) is not None
    assert cc.last_solve_failure() is None


def test_an_old_run_log_beside_the_model_is_not_the_reason(models, set_up):
    cc = norvex_computer
    assert cc.solve(models["mechanism"], "PipeStress", False) is None
    # The same model again, with no solver to run it: the earlier log
    # beside it is not this solve's.
    set_up._PipeStress_ = None
    assert cc.solve(models["mechanism"], "PipeStress", False) is None
    failure = cc.last_solve_failure()
    assert failure.reason == "the PipeStress solver has no path in the settings" and failure.log is None


@pytest.mark.parametrize("args, kwargs", [(("a.velm",), {}), (("a.velm", "Aster", True, 1), {}), (("a.velm", "Aster"), {"x": 2})])
def test_the_package_solve_binds_like_the_module(set_up, args, kwargs):
    errors = []
    for solve in (norvex_computer.solve, set_up.solve):
        with pytest.raises(TypeError) as caught:
            solve(*args, **kwargs)
        errors.append(str(caught.value))
    assert errors[0] == errors[1]
    assert inspect.signature(norvex_computer.solve) == inspect.signature(set_up.solve)
    assert norvex_computer.solve.__doc__ == set_up.solve.__doc__


@pytest.mark.parametrize(
    "configure, expected",
    [("", ""), ("import logging; logging.basicConfig(format='%(name)s %(levelname)s %(message)s')", "warned")],
)
def test_the_logger_is_silent_until_the_program_configures_logging(tmp_path, configure, expected):
    missing = str(tmp_path / "gone.velm")
    done = run_python(
        f"""
        {configure}
        import norvex_computer as cc
        cc._validSetup_ = True   # the file check comes before anything the set-up gives
        assert cc.solve({missing!r}, "Aster", False) is None
        assert cc.last_solve_failure().reason == "Invalid filename"
        """
    )
    assert done.stdout == "Invalid filename\n"
    if expected:
        assert done.stderr == f"norvex_computer WARNING solve({missing!r}, 'Aster', False) answered None: Invalid filename\n"
    else:
        assert done.stderr == ""


def test_studies_sharing_a_deck_are_told_how_to_part(set_up, tmp_path):
    cc = norvex_computer
    project = tmp_path / "project"
    first, first_path = _model(project, "north")
    second, second_path = _model(project, "south")
    second.AddLoad(3, 0.0, 0.0, -900.0)
    cc.saveVelm(second, second_path)  # replaces the conception.fre both studies read
    try:
        assert cc.solve(first_path, "PipeStress", False) is None
        reason = cc.last_solve_failure().reason
        assert "study 'north'" in reason and "writeFreFile(velm, velmFilename)" in reason
        assert "Model.WriteFreFile" not in reason
        assert "the studies 'north', 'south' share this conception.fre" in reason

        # As the message says: a deck of its own, named after the study.
        (project / "north.fre").write_text("")
        cc.writeFreFile(first, first_path)
        assert cc.solve(first_path, "PipeStress", False) is not None
        assert cc.solve(second_path, "PipeStress", False) is not None
        assert sorted(p for p in os.listdir(project) if p.endswith(".fre")) == ["conception.fre", "north.fre"]
    finally:
        cc.disposeSolution()
