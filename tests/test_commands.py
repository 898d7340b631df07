"""Custom commands and class introspection: the exact calls into the command
controller and the class inspector (recording doubles), then commands run on
saved models and classes described against the emulated installation."""

import json
import os
import shutil
import types

import pytest

from support import Double, Journal, NullLike, install_namespace, run_python

CORE_DLL = "Norvex.Conduvia.Core.dll"
SDK_DLL = "Norvex.SDK.dll"
EXPORT = "NorvexClassInspector.ExportObjectToJson"
FIND = "NorvexClassInspector.FindNamespaceAndAssemblyFromClassName"


@pytest.fixture
def om(core, monkeypatch):
    """Recording doubles for `load_dll`, the controller, the two namespaces."""
    journal = Journal()
    core._validSetup_ = True
    core._dllPath_ = "extensions-dir"
    core._commandController_ = Double(journal, "controller")
    monkeypatch.setattr(core, "load_dll", Double(journal, "load_dll"))
    install_namespace(monkeypatch, "Norvex.Conduvia.Core", journal, CustomCommand=None, Model=None)
    install_namespace(monkeypatch, "Norvex.SDK", journal, NorvexClassInspector=None)
    return journal


# --- commands: calls -----------------------------------------------------------------


def test_create_command_sets_the_model_first_and_both_flags_false(core, om):
    model = object()
    command = core.createCommand("ClearLoads", model)
    assert om == [
        ("load_dll", (CORE_DLL,), {}),
        ("controller.model=", (model,), {}),
        ("CustomCommand", (model, "ClearLoads"), {}),
        ("CustomCommand().NeedToReloadModelAfterCommand=", (False,), {}),
        ("CustomCommand().NeedToSaveModelAfterCommand=", (False,), {}),
    ]
    assert all(args[0] is False for path, args, _ in om[-2:])
    assert repr(command) == "<double CustomCommand()>"


def test_failing_constructor_leaves_the_controller_model_set(core, om):
    def unknown(model, name):
        raise LookupError(name)

    om.results["CustomCommand"] = unknown
    with pytest.raises(LookupError, match="NoSuchCommand"):
        core.createCommand("NoSuchCommand", "m")
    assert om.paths() == ["load_dll", "controller.model=", "CustomCommand"]


def test_execute_command_gives_the_controller_only_the_command(core, om):
    first = core.createCommand("A", "m1")
    core.createCommand("B", "m2")
    om.clear()
    assert core.executeCommand(first) is None
    assert om == [("controller.AddCommand", (first,), {})]


def test_execute_command_reads_the_controller_at_call_time(core, om):
    core._commandController_ = Double(om, "newer")
    core.executeCommand("command")
    assert om.paths() == ["newer.AddCommand"]


# --- introspection: calls ------------------------------------------------------------


@pytest.mark.parametrize("indent", [True, False, 0, 2, None])
def test_inspect_class_loads_sdk_first_and_passes_arguments_unchanged(core, om, indent):
    instance = object()
    text = om.results[EXPORT] = "json text"
    assert core.inspectClass(instance, indent) is text
    assert om == [("load_dll", (SDK_DLL,), {}), ("load_dll", (CORE_DLL,), {}), (EXPORT, (instance, indent), {})]
    assert om[-1][1][1] is indent


def test_inspect_class_needs_the_piping_core_types(core, om, monkeypatch):
    install_namespace(monkeypatch, "Norvex.Conduvia.Core", om)  # no Model there
    with pytest.raises(ImportError, match="Model"):
        core.inspectClass(object(), True)
    assert EXPORT not in om.paths()


@pytest.mark.parametrize(
    "answer, expected",
    [
        (None, (None, None)),
        (NullLike(), (None, None)),
        (types.SimpleNamespace(Item1="Norvex.SDK", Item2="Norvex.SDK.dll"), ("Norvex.SDK", "Norvex.SDK.dll")),
    ],
    ids=["None", "equal to None", "pair"],
)
def test_find_namespace_and_assembly(core, om, answer, expected):
    om.results[FIND] = answer
    result = core.findNameSpaceAndAssembly("Name")
    assert type(result) is tuple and result == expected
    assert om == [("load_dll", (SDK_DLL,), {}), (FIND, ("extensions-dir", "Name"), {})]


# --- end to end against the emulated installation ------------------------------------


@pytest.fixture
def piping(set_up, installation, tmp_path):
    """A copy of the sample piping model, loaded (path, model)."""
    from Norvex.Conduvia.Core import Model

    path = str(tmp_path / "piping.velm")
    shutil.copyfile(installation.sample_piping_velm, path)
    model = Model()
    model.LoadFromFile(path)
    return path, model


def test_command_changes_the_model_and_the_script_saves_it(set_up, piping):
    cc = set_up
    path, model = piping
    with open(path, "rb") as stream:
        saved = stream.read()
    assert model.LoadCount == 1

    command = cc.createCommand("ClearLoads", model)
    assert cc._commandController_.model == model    # the same .NET object
    assert (command.NeedToReloadModelAfterCommand, command.NeedToSaveModelAfterCommand) == (False, False)
    assert cc.executeCommand(command) is None
    assert model.LoadCount == 0
    with open(path, "rb") as stream:
        assert stream.read() == saved  # nothing written by the command

    model.SaveToFile(path)
    from Norvex.Conduvia.Core import Model

    reloaded = Model()
    reloaded.LoadFromFile(path)
    assert reloaded.LoadCount == 0


def test_command_runs_on_the_controller_model_of_the_latest_create(set_up, installation, piping):
    from Norvex.Conduvia.Core import Model

    cc = set_up
    _, first = piping
    second = Model()
    second.LoadFromFile(installation.sample_piping_velm)
    command = cc.createCommand("ClearLoads", first)
    cc.createCommand("RenumberNodes", second)
    cc.executeCommand(command)
    assert (first.LoadCount, second.LoadCount) == (1, 0)


@pytest.mark.parametrize(
    "name, model",
    [("NoSuchCommand", "piping"), (42, "piping"), ("", "piping"), ("ClearLoads", None), ("ClearLoads", "text")],
)
def test_bad_command_arguments_raise_the_object_model_errors(set_up, piping, name, model):
    cc = set_up
    _, loaded = piping
    argument = loaded if model == "piping" else model
    with pytest.raises(Exception) as raised:
        cc.createCommand(name, argument)
    assert not isinstance(raised.value, SystemError)
    assert loaded.LoadCount == 1


@pytest.mark.parametrize("command", [None, "ClearLoads", 3])
def test_execute_command_with_no_command_raises_the_object_model_error(set_up, command):
    with pytest.raises(Exception) as raised:
        set_up.executeCommand(command)
    assert not isinstance(raised.value, SystemError)


@pytest.mark.parametrize(
    "class_name, expected",
    [
        ("CustomCommand", ("Norvex.Conduvia.Core", "Norvex.Conduvia.Core.dll")),
        ("Norvex.SDK.NorvexClassInspector", ("Norvex.SDK", "Norvex.SDK.dll")),
        ("ProjectViewModel", ("Norvex.Conduvia.Project", "Norvex.Conduvia.Project.dll")),
        ("NoSuchClass", (None, None)),
    ],
)
def test_find_namespace_and_assembly_in_the_installation(set_up, class_name, expected):
    namespace, assembly = set_up.findNameSpaceAndAssembly(class_name)
    assert (namespace, assembly) == expected


def test_finding_classes_first_leaves_later_solves_and_projects_working(installation, tmp_path):
    """A fresh process that looks classes up before it loads their
    assemblies (one found in an assembly not loaded yet, one found nowhere,
    so that every assembly is looked into) then solves with both solvers and
    makes a project."""
    piping = shutil.copytree(os.path.dirname(installation.sample_piping_velm), tmp_path / "piping")
    done = run_python(
        f"""
        import norvex_computer as cc
        assert cc.setup_norvex_computer({installation.root!r}, cc.NorvexModule.Conduvia)
        print(cc.findNameSpaceAndAssembly("PipeStressSolver"), cc.findNameSpaceAndAssembly("NoSuchClass"))
        model = {str(piping / "piping.velm")!r}
        print(cc.solve(model, "PipeStress", True).Status, cc.solve(model, "Aster", True).Status)
        print(cc.addPipingProject({str(tmp_path)!r}, "plant", "study", 800, 600))
        """,
        env=installation.environment(),
    )
    lines = [line for line in done.stdout.splitlines() if not line.endswith(" loaded")]
    assert lines == ["('Norvex.PipeStress.Core', 'Norvex.PipeStress.Core.dll') (None, None)", "OK OK",
                     str(tmp_path / "plant")], done.stdout + done.stderr


@pytest.mark.parametrize("class_name", [None, "", 12])
def test_find_namespace_and_assembly_bad_names(set_up, class_name):
    with pytest.raises(Exception) as raised:
        set_up.findNameSpaceAndAssembly(class_name)
    assert not isinstance(raised.value, SystemError)


@pytest.mark.parametrize("indent", [True, False])
def test_inspect_a_class_and_an_instance(set_up, piping, indent):
    from Norvex.Conduvia.Core import Model
    from Norvex.SDK import NorvexClassInspector

    _, model = piping
    text = set_up.inspectClass(Model, indent)
    assert text == NorvexClassInspector.ExportObjectToJson(Model, indent)
    assert ("\n" in text) is indent
    described = json.loads(text)
    assert described["IsInstance"] is False
    assert "LoadFromFile" in [method["Name"] for method in described["Methods"]]

    instance = json.loads(set_up.inspectClass(model, indent))
    values = {entry["Name"]: entry.get("Value") for entry in instance["Properties"]}
    assert instance["IsInstance"] is True and values["NodeCount"] == 4


def test_inspect_nothing_raises_the_object_model_error(set_up):
    with pytest.raises(Exception) as raised:
        set_up.inspectClass(None, True)
    assert not isinstance(raised.value, SystemError)
