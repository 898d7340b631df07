"""loadVelm, saveVelm and model creation: their calls into the object model
(recording doubles) and the round trip through the emulated installation."""

import json
import os
import types

import pytest

from support import (SETUP_ERROR, UNDECODABLE_NAMES, Double, Journal, NullLike, add_line, install_namespace,
                     posix_only, run_python)

CORE = "Norvex.Conduvia.Core"


@pytest.fixture
def journal():
    return Journal()


@pytest.fixture
def recorded(core, monkeypatch, journal):
    """The module as after a set-up, with `load_dll` and the model types
    replaced by recording doubles."""
    core._validSetup_ = True
    monkeypatch.setattr(core, "load_dll", Double(journal, "load_dll"))
    install_namespace(monkeypatch, CORE, journal, Model=None, Layer=None)
    return core


# --- calls into the object model ------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.loadVelm("x.velm"),
        lambda c: c.saveVelm(None, "x.velm"),
        lambda c: c.createPipingVelm(),
        lambda c: c.createStructureVelm(),
        lambda c: c.createVelm(None),
    ],
    ids=["loadVelm", "saveVelm", "createPipingVelm", "createStructureVelm", "createVelm"],
)
def test_setup_error_before_anything_else(initial_values, monkeypatch, journal, call):
    install_namespace(monkeypatch, CORE, journal, Model=None, Layer=None)
    with pytest.raises(EnvironmentError) as raised:
        call(initial_values)
    assert raised.value.args == (SETUP_ERROR,)
    assert journal == []


def test_load_order_of_calls(recorded, journal, tmp_path):
    path = str(tmp_path / "pipe1.velm")
    open(path, "w").close()
    velm = recorded.loadVelm(path)
    assert journal == [
        ("load_dll", ("Norvex.SDK.dll",), {}),
        ("load_dll", ("Norvex.Helper.dll",), {}),
        ("load_dll", ("Norvex.Conduvia.Core.dll",), {}),
        ("Model", (), {}),
        ("Model().LoadFromFile", (path,), {}),
    ]
    assert repr(velm) == "<double Model()>"


def test_load_missing_file_touches_nothing(recorded, journal, tmp_path):
    assert recorded.loadVelm(str(tmp_path / "missing.velm")) is None
    assert journal == []


class Refused(Exception):
    pass


@pytest.mark.parametrize("error", [Refused, ValueError, OSError])
def test_load_rejected_by_the_object_model_gives_none(recorded, journal, tmp_path, error):
    def refuse(path):
        raise error("not a velm document")

    journal.results["Model().LoadFromFile"] = refuse
    assert recorded.loadVelm(str(tmp_path)) is None


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_load_passes_non_exceptions_through(recorded, journal, tmp_path, error):
    def interrupt(path):
        raise error()

    journal.results["Model().LoadFromFile"] = interrupt
    with pytest.raises(error):
        recorded.loadVelm(str(tmp_path))


def test_load_failures_before_the_load_pass_through(recorded, journal, monkeypatch, tmp_path):
    def missing(name):
        raise FileNotFoundError("DLL '%s' not found." % name)

    journal.results["load_dll"] = missing
    with pytest.raises(FileNotFoundError):
        recorded.loadVelm(str(tmp_path))
    journal.results.clear()
    install_namespace(monkeypatch, CORE, journal)
    with pytest.raises(ImportError):
        recorded.loadVelm(str(tmp_path))


def test_save_writes_the_model_then_its_fre_file(recorded, journal, monkeypatch):
    monkeypatch.setattr(recorded, "writeFreFile", Double(journal, "writeFreFile"))
    velm = Double(journal, "velm")
    assert recorded.saveVelm(velm, "D/pipe1.velm") is None
    assert journal == [
        ("velm.SaveToFile", ("D/pipe1.velm",), {}),
        ("writeFreFile", (velm, "D/pipe1.velm"), {}),
    ]


@pytest.mark.parametrize("velm", [None, NullLike()], ids=["None", "equal-to-None"])
def test_save_of_no_model_writes_nothing(recorded, journal, monkeypatch, velm):
    monkeypatch.setattr(recorded, "writeFreFile", Double(journal, "writeFreFile"))
    assert recorded.saveVelm(velm, "D/pipe1.velm") is None
    assert journal == []


def test_failed_save_leaves_the_fre_file_alone(recorded, journal, monkeypatch):
    monkeypatch.setattr(recorded, "writeFreFile", Double(journal, "writeFreFile"))

    def refuse(path):
        raise PermissionError(path)

    journal.results["velm.SaveToFile"] = refuse
    with pytest.raises(PermissionError):
        recorded.saveVelm(Double(journal, "velm"), "D/pipe1.velm")
    assert journal.paths() == ["velm.SaveToFile"]


def test_create_order_of_calls(recorded, journal):
    module = object()
    velm = recorded.createVelm(module)
    assert journal.paths() == ["load_dll", "load_dll", "Model", "Layer", "Model().Layers.Add"]
    assert [args for _, args, _ in journal[:4]] == [
        ("Norvex.Helper.dll",),
        ("Norvex.Conduvia.Core.dll",),
        (module,),
        ("0",),
    ]
    (added,), _ = journal.calls("Model().Layers.Add")[0]
    assert repr(added) == "<double Layer()>"
    assert repr(velm) == "<double Model()>"


def test_every_creation_builds_new_objects(recorded, journal):
    first, second = recorded.createVelm(1), recorded.createVelm(1)
    assert first is not second
    layers = [args[0] for args, _ in journal.calls("Model().Layers.Add")]
    assert len(layers) == 2 and layers[0] is not layers[1]


@pytest.mark.parametrize(
    "front_end, member",
    [("createPipingVelm", "Conduvia"), ("createStructureVelm", "Framvia")],
)
def test_front_ends_pass_the_object_model_module(recorded, journal, monkeypatch, front_end, member):
    sdk = install_namespace(monkeypatch, "Norvex.SDK", journal, NorvexModule=None)
    monkeypatch.setattr(recorded, "createVelm", Double(journal, "createVelm"))
    journal.results["createVelm"] = "the model"
    assert getattr(recorded, front_end)() == "the model"
    assert journal == [
        ("load_dll", ("Norvex.SDK.dll",), {}),
        ("createVelm", (getattr(sdk.NorvexModule, member),), {}),
    ]


@pytest.mark.parametrize("front_end", ["createPipingVelm", "createStructureVelm"])
def test_front_ends_look_up_createvelm_before_the_member(recorded, journal, monkeypatch, front_end):
    install_namespace(monkeypatch, "Norvex.SDK", journal, NorvexModule=types.SimpleNamespace())
    monkeypatch.delattr(recorded, "createVelm")
    with pytest.raises(NameError, match="createVelm"):
        getattr(recorded, front_end)()


# --- through the emulated installation --------------------------------------------


@pytest.mark.parametrize(
    "front_end, module, code",
    [("createPipingVelm", "Conduvia", "PipingCode"), ("createStructureVelm", "Framvia", "StructureCode")],
)
def test_created_model_saved_and_reloaded(set_up, tmp_path, front_end, module, code):
    velm = getattr(set_up, front_end)()
    assert str(velm.Module) == module
    assert type(velm.CalculationCode).__name__ == code
    assert [layer.Name for layer in velm.Layers] == ["0"]
    add_line(velm)
    path = str(tmp_path / "plant.velm")
    assert set_up.saveVelm(velm, path) is None
    assert sorted(os.listdir(tmp_path)) == ["conception.fre", "plant.velm"]
    assert set_up.getVelm(str(tmp_path)) == path

    loaded = set_up.loadVelm(path)
    assert loaded != velm
    assert str(loaded.Module) == module
    assert [layer.Name for layer in loaded.Layers] == ["0"]
    assert json.loads(loaded.GetEngineeringContent()) == json.loads(velm.GetEngineeringContent())


def test_each_creation_is_a_new_model(set_up):
    first, second = set_up.createPipingVelm(), set_up.createPipingVelm()
    # The bridge compares .NET objects by identity (Object.Equals).
    assert first != second and first.Layers[0] != second.Layers[0]


@pytest.mark.parametrize("content", [None, "not json", json.dumps({"format": "other", "version": 1})])
def test_load_of_what_is_no_velm_document_gives_none(set_up, tmp_path, content):
    path = tmp_path / "odd.velm"
    if content is None:
        path.mkdir()
    else:
        path.write_text(content)
    assert set_up.loadVelm(str(path)) is None


def test_the_module_enumeration_of_the_script_is_refused(set_up):
    with pytest.raises(TypeError, match="Model..ctor"):
        set_up.createVelm(set_up.NorvexModule.Conduvia)


# Every exported function that hands a path or a name to the object model,
# called with one that is not UTF-8 (os.listdir gives such a name with
# surrogate escapes), in an interpreter that must live on.
UNCROSSABLE = """
import os, shutil
import norvex_computer as cc
assert cc.setup_norvex_computer({root!r}, cc.NorvexModule.Conduvia)
base = {base!r}
odd = os.fsdecode(b"\\xff-odd")
study = shutil.copytree({piping!r}, os.path.join(base, "study"))
good = os.path.join(study, "piping.velm")
bad = os.path.join(base, odd + ".velm")
shutil.copy(good, bad)
bad_dir = os.path.join(base, odd)
os.mkdir(bad_dir)
velm = cc.loadVelm(good)
frame = cc.loadVelm({frame!r})
project = cc.addPipingProject(base, "Plant", "First", 1920, 1080)
for assembly in ("Norvex.PipeStress.Core.dll", "Norvex.Aster.Core.dll"):
    cc.load_dll(assembly)  # the worker bodies' assemblies, as the front-ends load them
project_dir = os.path.join(base, "Plant")
calls = {{
    "loadVelm": lambda: cc.loadVelm(bad),
    "saveVelm": lambda: cc.saveVelm(velm, bad),
    "writeFreFile": lambda: cc.writeFreFile(velm, bad),
    "solve": lambda: cc.solve(bad, "PipeStress", False),
    "solve in a sandbox": lambda: cc.solve(bad, "Aster", True),
    "solvePipingModel": lambda: cc.solvePipingModel(velm, bad, "PipeStress", study),
    "solvePipingModel directory": lambda: cc.solvePipingModel(velm, good, "Aster", bad_dir),
    "solveStructureModel": lambda: cc.solveStructureModel(frame, bad, study),
    "_PipeStressSolve": lambda: cc._PipeStressSolve(velm, good, bad_dir),
    "_AsterSolve": lambda: cc._AsterSolve(velm, bad, study),
    "load_dll": lambda: cc.load_dll(odd + ".dll") if shutil.copy(
        os.path.join(cc._dllPath_, "Norvex.Helper.dll"), os.path.join(cc._dllPath_, odd + ".dll")) else None,
    "findNameSpaceAndAssembly": lambda: cc.findNameSpaceAndAssembly(odd),
    "createCommand": lambda: cc.createCommand(odd, velm),
    "addPipingProject": lambda: cc.addPipingProject(base, "Other", odd, 1920, 1080),
    "addProject in such a directory": lambda: cc.addProject(bad_dir, "P", "S", 1920, 1080, cc.NorvexModule.Conduvia),
    "addPipingStudy": lambda: cc.addPipingStudy(project_dir, odd, 1920, 1080),
    "removeStudy": lambda: cc.removeStudy(project_dir, odd),
    "duplicateStudy": lambda: cc.duplicateStudy(project_dir, "First", odd),
}}
for name, call in calls.items():
    try:
        call()
        print(name, "accepted")
    except ValueError as error:
        print(name, "refused" if ascii(odd)[1:-1] in str(error) else "other: " + str(error))
print("alive")
"""


@posix_only(UNDECODABLE_NAMES)
def test_names_that_are_not_utf8_are_refused_before_the_bridge(installation, tmp_path):
    done = run_python(
        UNCROSSABLE.format(root=installation.root, base=str(tmp_path),
                           piping=os.path.dirname(installation.sample_piping_velm),
                           frame=installation.sample_structure_velm),
        env=installation.environment(), check=False, timeout=180)
    lines = [line for line in done.stdout.splitlines() if not line.endswith(" loaded")]
    assert lines[-1:] == ["alive"], done.stdout + done.stderr
    assert [line for line in lines[:-1] if not line.endswith(" refused")] == [], done.stdout + done.stderr
    assert len(lines) == 19
