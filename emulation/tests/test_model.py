"""The object model of Norvex.SDK and Norvex.Conduvia.Core (C#), reached
through the bridge as the module reaches it."""

import enum
import json
import math
import os
import random
import shutil

import pytest

import clr
from norvex_emulation import native

for _name in ("Norvex.SDK.dll", "Norvex.Helper.dll", "Norvex.Conduvia.Core.dll"):
    clr.AddReference(native.binary_path(_name))

from System import (  # noqa: E402
    ArgumentException, ArgumentNullException, ArgumentOutOfRangeException, BadImageFormatException,
    Exception as DotNetException, InvalidOperationException, NotSupportedException,
    UnauthorizedAccessException)
from System.IO import (  # noqa: E402
    DirectoryNotFoundException, FileNotFoundException, InvalidDataException)
from Norvex.SDK import NorvexApplication, NorvexClassInspector, NorvexModule  # noqa: E402
from Norvex.Conduvia.Core import (  # noqa: E402
    CommandController, CustomCommand, Layer, Model, PipingCode, PSLibrary,
    StructureCode)

from fresh_interpreter import run_fresh  # noqa: E402


def content(velm):
    """The engineering content of a model, as host values."""
    return json.loads(velm.GetEngineeringContent())


def pipe_model():
    """Three nodes, two elements, an anchor and a load."""
    velm = Model(NorvexModule.Conduvia)
    velm.Layers.Add(Layer("0"))
    velm.AddNode(1, 0, 0, 0)
    velm.AddNode(2, 5.0, 0, 0)
    velm.AddNode(3, 5.0, 4.0, 0)
    velm.AddElement(1, 1, 2, "0", 0.1683, 0.00711, 7850)
    velm.AddElement(2, 2, 3, "0", 0.1683, 0.00711, 7850)
    velm.AddSupport(1, "ANCHOR", 0.0)
    velm.AddLoad(3, 0, 0, -1500)
    return velm


@pytest.fixture
def saved(tmp_path):
    path = str(tmp_path / "pipe1.velm")
    pipe_model().SaveToFile(path)
    return path


# -- Model -----------------------------------------------------------------------


class NorvexModuleOfTheScript(enum.Enum):
    All = -1
    Conduvia = 0
    Framvia = 1


def test_model_constructor_and_calculation_code():
    assert Model().Module == NorvexModule.Conduvia
    assert isinstance(Model().CalculationCode, PipingCode)
    assert isinstance(Model(NorvexModule.Framvia).CalculationCode, StructureCode)


@pytest.mark.parametrize("args, shown", [
    ((NorvexModuleOfTheScript.Conduvia,), "<enum 'NorvexModuleOfTheScript'>"),
    ((0,), "<class 'int'>"),
    (("Conduvia",), "<class 'str'>"),
    ((None,), "<class 'NoneType'>"),
    ((NorvexModule.Conduvia, 1), "<class 'Norvex.SDK.NorvexModule'>, <class 'int'>"),
])
def test_model_constructor_refuses_other_arguments(args, shown):
    with pytest.raises(TypeError) as caught:
        Model(*args)
    assert str(caught.value) == \
        "No method matches given arguments for Model..ctor: (%s)" % shown


def test_layers_are_named_and_unique():
    velm = Model()
    velm.Layers.Add(Layer("0"))
    assert [layer.Name for layer in velm.Layers] == ["0"]
    with pytest.raises(ArgumentException):
        velm.Layers.Add(Layer("0"))
    with pytest.raises(ArgumentNullException, match="Parameter name: name"):
        Layer(None)
    with pytest.raises(TypeError):
        Layer(0)
    with pytest.raises(TypeError):
        velm.Layers.Add("1")


@pytest.mark.parametrize("method, args", [
    ("AddNode", (1, 9, 9, 9)),                                   # id taken
    ("AddNode", (4, math.nan, 0, 0)),
    ("AddElement", (2, 1, 3, "0", 0.1, 0.01, 7850)),             # id taken
    ("AddElement", (3, 1, 9, "0", 0.1, 0.01, 7850)),             # unknown node
    ("AddElement", (3, 1, 1, "0", 0.1, 0.01, 7850)),             # same node
    ("AddElement", (3, 1, 3, "pipes", 0.1, 0.01, 7850)),         # unknown layer
    ("AddElement", (3, 1, 3, "0", 0.1, 0.06, 7850)),             # wall too thick
    ("AddElement", (3, 1, 3, "0", 0.1, 0.01, -1)),               # negative density
    ("AddElement", (3, 1, 3, "0", 0.1, 0.01, math.inf)),
    ("AddSupport", (2, "HANGER", 0.0)),
    ("AddSupport", (1, "REST", 0.0)),                            # has one
    ("AddLoad", (8, 0, 0, 1)),
])
def test_editing_keeps_the_content_consistent(method, args):
    velm = pipe_model()
    before = content(velm)
    with pytest.raises(ArgumentException):
        getattr(velm, method)(*args)
    assert content(velm) == before


def test_save_and_load_round_trip(saved):
    velm = Model()
    velm.LoadFromFile(saved)
    loaded = content(velm)
    assert loaded == content(pipe_model())
    assert os.stat(saved).st_mode & 0o777 == 0o666 & ~_umask()
    assert loaded["elements"][0] == {"id": 1, "from": 1, "to": 2, "layer": "0",
                                     "outerDiameter": 0.1683,
                                     "wallThickness": 0.00711, "density": 7850.0}
    assert velm.FileName == saved
    document = json.load(open(saved, encoding="utf-8"))
    assert (document["format"], document["version"], document["module"]) == \
        ("norvex-velm", 1, "Conduvia")


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _pipe_document():
    velm = pipe_model()
    document = {"format": "norvex-velm", "version": 1, "module": "Conduvia",
                "calculationCode": {"type": "PipingCode", "name": "B31.3"},
                "units": "SI", "layers": [{"name": "0"}]}
    document.update(content(velm))
    return document


def _document(**changes):
    document = _pipe_document()
    document.update(changes)
    return document


def test_documents_of_the_python_emulation_still_load(tmp_path):
    # Written by the object model this one replaces (json.dumps, indent 2).
    path = tmp_path / "old.velm"
    path.write_text(json.dumps(_pipe_document(), indent=2, ensure_ascii=False) + "\n",
                    encoding="utf-8")
    velm = Model()
    velm.ContentsDensity = 1000.0
    velm.LoadFromFile(str(path))
    assert content(velm) == content(pipe_model())
    assert material(velm) == DEFAULT_MATERIAL     # version 1: carbon steel, empty
    velm.SaveToFile(str(path))
    assert json.loads(path.read_text(encoding="utf-8")) == _pipe_document()


# -- material ------------------------------------------------------------------

MATERIAL_PROPERTIES = ("YoungModulus", "PoissonRatio", "ThermalExpansion",
                       "InstallationTemperature", "ContentsDensity")
DEFAULT_MATERIAL = (2.03e11, 0.3, 1.2e-5, 293.15, 0.0)


def material(velm):
    return tuple(getattr(velm, name) for name in MATERIAL_PROPERTIES)


@pytest.mark.parametrize("name, good, bad", [
    ("YoungModulus", [1e-3, 7e10], [0.0, -2e11, math.inf, math.nan]),
    ("PoissonRatio", [-0.999, 0.0, 0.499], [-1.0, 0.5, 0.7, math.nan]),
    ("ThermalExpansion", [0.0, 2.3e-5], [-1e-6, math.inf, math.nan]),
    ("InstallationTemperature", [1e-9, 313.15], [0.0, -20.0, math.inf, math.nan]),
    ("ContentsDensity", [0.0, 1000.0], [-1.0, math.inf, math.nan]),
])
def test_material_properties_check_their_values(name, good, bad):
    velm = Model()
    assert material(velm) == DEFAULT_MATERIAL
    for value in good:
        setattr(velm, name, value)
        assert getattr(velm, name) == value
    for value in bad:
        with pytest.raises(ArgumentOutOfRangeException):
            setattr(velm, name, value)
        assert getattr(velm, name) == good[-1]
    with pytest.raises(TypeError):
        setattr(velm, name, "1")


def test_material_and_weightless_elements_round_trip(tmp_path):
    path = str(tmp_path / "water.velm")
    velm = pipe_model()
    velm.AddNode(4, 5.0, 4.0, 3.0)
    velm.AddElement(3, 3, 4, "0", 0.1, 0.005, 0)        # a weightless element
    changed = (1.95e11, 0.29, 1.6e-5, 283.15, 998.0)
    for name, value in zip(MATERIAL_PROPERTIES, changed):
        setattr(velm, name, value)
    velm.SaveToFile(path)
    document = json.load(open(path, encoding="utf-8"))
    assert document["version"] == 2
    assert document["material"] == dict(zip(
        ("young", "poisson", "alpha", "reference", "contentsDensity"), changed))
    loaded = Model()
    loaded.LoadFromFile(path)
    assert material(loaded) == changed
    assert content(loaded) == content(velm)
    # Back to the defaults: the lowest version that holds the model.
    for name, value in zip(MATERIAL_PROPERTIES, DEFAULT_MATERIAL):
        setattr(loaded, name, value)
    loaded.SaveToFile(path)
    document = json.load(open(path, encoding="utf-8"))
    assert document["version"] == 1 and "material" not in document
    # A version 2 document may leave values out: they keep their defaults.
    document.update(version=2, material={"contentsDensity": 850})
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(document, stream)
    loaded.LoadFromFile(path)
    assert material(loaded) == DEFAULT_MATERIAL[:4] + (850.0,)


BAD_DOCUMENTS = {
    "not json": b"hello",
    "not utf-8": b"\xff\xfe{",
    "array": b"[]",
    "other format": _document(format="norvex-project"),
    "future version": _document(version=3),
    "material out of range": _document(version=2, material={"poisson": 0.5}),
    "material not a number": _document(version=2, material={"young": "2e11"}),
    "unknown module": _document(module="Plumbing"),
    "code of the other module": _document(
        calculationCode={"type": "StructureCode", "name": "x"}),
    "dangling element": _document(elements=[
        {"id": 1, "from": 1, "to": 99, "layer": "0", "outerDiameter": 0.1,
         "wallThickness": 0.01, "density": 7850}]),
    "missing member": _document(nodes=[{"id": 1, "x": 0, "y": 0}]),
    "element on unknown layer": _document(layers=[{"name": "1"}]),
}


@pytest.mark.parametrize("case", sorted(BAD_DOCUMENTS))
def test_load_refuses_what_is_no_velm_document(tmp_path, saved, case):
    path = tmp_path / "bad.velm"
    data = BAD_DOCUMENTS[case]
    path.write_bytes(data if isinstance(data, bytes) else json.dumps(data).encode())
    velm = Model(NorvexModule.Framvia)
    with pytest.raises(InvalidDataException):
        velm.LoadFromFile(str(path))
    assert velm.Module == NorvexModule.Framvia and velm.NodeCount == 0


@pytest.mark.parametrize("path, error", [
    ("missing.velm", FileNotFoundException),
    (".", UnauthorizedAccessException),
    (None, ArgumentNullException),
])
def test_load_missing_file_or_directory(tmp_path, path, error):
    with pytest.raises(error):
        Model().LoadFromFile(None if path is None else str(tmp_path / path))


def test_save_is_atomic(tmp_path):
    # A name so long that no temporary file can be made beside it: the save
    # fails before the file is touched.
    path = tmp_path / ("m" * 245 + ".velm")
    path.write_bytes(b"original")
    with pytest.raises(DotNetException):
        Model(NorvexModule.Framvia).SaveToFile(str(path))
    assert path.read_bytes() == b"original"
    assert os.listdir(tmp_path) == [path.name]
    with pytest.raises(DirectoryNotFoundException):
        Model().SaveToFile(str(tmp_path / "no" / "x.velm"))


# -- fre writer --------------------------------------------------------------

FRE_ARGS = (None, 80, 1, False, False, True, False, True, False, None, None)


@pytest.mark.parametrize("args", [
    FRE_ARGS[:-1],                                              # eleven
    (None, "80", 1, False, False, True, False, True, False, None, None),
    (None, 80, 1, False, 0, True, False, True, False, None, None),
    (None, 80, 1.0, False, False, True, False, True, False, None, None),
])
def test_write_fre_file_checks_its_arguments(tmp_path, args):
    with pytest.raises(TypeError, match="Model.WriteFreFile"):
        pipe_model().WriteFreFile(str(tmp_path / "a.fre"), *args)


@pytest.mark.parametrize("change, error", [
    ({0: "title"}, ArgumentException),             # reserved object arguments must be null
    ({10: 1.5}, ArgumentException),
    ({3: True}, NotSupportedException),            # reserved flags must be off
    ({1: 0}, ArgumentOutOfRangeException),         # maximum field length
    ({2: 3}, ArgumentOutOfRangeException),         # rotation units
    ({1: 12}, ArgumentException),                  # a record cannot fit
])
def test_write_fre_file_refuses_bad_values_and_writes_nothing(tmp_path, change, error):
    PSLibrary.Initialize(native.binary_path("Norvex.PipeStress.lib"))
    args = list(FRE_ARGS)
    for index, value in change.items():
        args[index] = value
    with pytest.raises(error):
        pipe_model().WriteFreFile(str(tmp_path / "a.fre"), *args)
    assert not os.listdir(tmp_path)


def test_write_fre_file_needs_the_native_library(tmp_path):
    # A fresh process: the library is loaded once per process.
    done = run_fresh("""
        import clr
        from norvex_emulation import native
        for name in ("Norvex.SDK.dll", "Norvex.Conduvia.Core.dll"):
            clr.AddReference(native.binary_path(name))
        from System import InvalidOperationException
        from Norvex.Conduvia.Core import Model, PSLibrary
        try:
            Model().WriteFreFile(%r, *%r)
        except InvalidOperationException as error:
            print(PSLibrary.IsInitialized(), "Initialize" in error.Message)
    """ % (str(tmp_path / "a.fre"), FRE_ARGS))
    assert done.stdout.split() == ["False", "True"]
    assert not os.listdir(tmp_path)


def test_native_library_is_loaded_from_the_given_file(tmp_path):
    text = tmp_path / "Norvex.PipeStress.lib"
    text.write_text("not a library")
    for path, error in [(tmp_path / "none.lib", FileNotFoundException),
                        (text, BadImageFormatException),
                        # a shared library without the entry points
                        (native.binary_path("pipestress"), BadImageFormatException),
                        (None, ArgumentNullException)]:
        with pytest.raises(error):
            PSLibrary.Initialize(None if path is None else str(path))
    library = native.binary_path("Norvex.PipeStress.lib")
    PSLibrary.Initialize(library)
    PSLibrary.Initialize(library)           # again: harmless
    assert PSLibrary.IsInitialized()


@pytest.fixture
def culture():
    """The calling thread's culture, restored after the test."""
    from System.Threading import Thread
    thread = Thread.CurrentThread
    saved = thread.CurrentCulture
    yield thread
    thread.CurrentCulture = saved


def test_write_fre_file_follows_the_thread_culture(tmp_path, culture):
    from System.Globalization import CultureInfo
    PSLibrary.Initialize(native.binary_path("Norvex.PipeStress.lib"))
    path = str(tmp_path / "conception.fre")
    velm = pipe_model()
    culture.CurrentCulture = CultureInfo("en-US")
    velm.WriteFreFile(path, *FRE_ARGS)
    deck = open(path).read()
    assert deck.startswith("NORVEX-FRE 2\n") and "0.1683" in deck
    assert deck.splitlines()[-1].startswith("END ")
    culture.CurrentCulture = CultureInfo("fr-FR")
    velm.WriteFreFile(path, *FRE_ARGS)
    assert "0,1683" in open(path).read()


@pytest.mark.parametrize("contents, max_field, record", [
    (None, 30, None),             # the default material: no record, narrow decks still fit
    (998.0, 80, "MATERIAL 2.03e11 0.3 1.2e-5 293.15 998"),
    (998.0, 30, ArgumentException),   # the record cannot fit: nothing written
])
def test_fre_deck_carries_the_material(tmp_path, culture, contents, max_field, record):
    from System.Globalization import CultureInfo
    culture.CurrentCulture = CultureInfo("en-US")
    PSLibrary.Initialize(native.binary_path("Norvex.PipeStress.lib"))
    path = tmp_path / "conception.fre"
    velm = pipe_model()
    if contents is not None:
        velm.ContentsDensity = contents
    if record is ArgumentException:
        with pytest.raises(ArgumentException, match="material"):
            velm.WriteFreFile(str(path), None, max_field, *FRE_ARGS[2:])
        assert not path.exists()
        return
    velm.WriteFreFile(str(path), None, max_field, *FRE_ARGS[2:])
    lines = path.read_text().splitlines()
    assert lines[0] == "NORVEX-FRE 2" and lines[7] == "MODULE Conduvia"
    assert [line for line in lines if line.startswith("MATERIAL")] == ([record] if record else [])
    if record:
        assert lines[8] == record


# -- commands --------------------------------------------------------------


def _nodes(velm):
    return [n["id"] for n in content(velm)["nodes"]]


def _merge_case():
    velm = pipe_model()
    velm.AddNode(4, 5.0, 0, 0)                  # on node 2
    velm.AddNode(5, 9.0, 9.0, 9.0)
    velm.AddElement(3, 4, 5, "0", 0.1, 0.01, 7850)
    velm.AddElement(4, 2, 4, "0", 0.1, 0.01, 7850)   # becomes zero-length
    return velm


@pytest.mark.parametrize("name, build, check", [
    ("RenumberNodes", pipe_model, lambda c: (
        [n["id"] for n in c["nodes"]] == [10, 20, 30]
        and (c["elements"][1]["from"], c["elements"][1]["to"]) == (20, 30)
        and c["supports"][0]["node"] == 10 and c["loads"][0]["node"] == 30)),
    ("DeleteUnusedNodes", lambda: _with_free_node(pipe_model()), lambda c: (
        [n["id"] for n in c["nodes"]] == [1, 2, 3] and len(c["loads"]) == 1)),
    ("MergeCoincidentNodes", _merge_case, lambda c: (
        [n["id"] for n in c["nodes"]] == [1, 2, 3, 5]
        and [(e["from"], e["to"]) for e in c["elements"]] == [(1, 2), (2, 3), (2, 5)])),
    ("AnchorFreeEnds", pipe_model, lambda c: (
        [(s["node"], s["type"]) for s in c["supports"]] == [(1, "ANCHOR"), (3, "ANCHOR")])),
    ("ClearLoads", pipe_model, lambda c: c["loads"] == []),
])
def test_named_commands_change_the_model(name, build, check):
    velm = build()
    controller = CommandController()
    controller.SetApplication(NorvexApplication())
    controller.model = velm
    command = CustomCommand(velm, name)
    command.NeedToReloadModelAfterCommand = False
    command.NeedToSaveModelAfterCommand = False
    controller.AddCommand(command)
    assert check(content(velm))
    assert list(controller.ExecutedCommands) == [name]


def test_edits_check_the_ids_that_edits_and_commands_left():
    velm = pipe_model()
    with pytest.raises(ArgumentException):
        velm.AddNode(4, math.nan, 0, 0)
    velm.AddNode(4, 1, 1, 1)                  # a refused item takes no id
    with pytest.raises(ArgumentException):
        velm.AddElement(3, 1, 4, "0", 0.1, 0.06, 7850)
    velm.AddElement(3, 1, 4, "0", 0.1, 0.01, 7850)
    controller = CommandController()
    controller.SetApplication(NorvexApplication())
    controller.model = velm
    command = CustomCommand(velm, "RenumberNodes")
    command.NeedToReloadModelAfterCommand = command.NeedToSaveModelAfterCommand = False
    controller.AddCommand(command)
    velm.AddNode(1, 2, 2, 2)                  # freed by the renumbering
    for method, args, message in [
            ("AddNode", (40, 0, 0, 0), "node 40 exists already"),
            ("AddElement", (4, 2, 10, "0", 0.1, 0.01, 7850), "unknown node 2"),
            ("AddElement", (3, 10, 20, "0", 0.1, 0.01, 7850), "element 3 exists already"),
            ("AddSupport", (10, "REST", 0.0), "node 10 has a support already")]:
        with pytest.raises(ArgumentException, match=message):
            getattr(velm, method)(*args)
    assert _nodes(velm) == [10, 20, 30, 40, 1]


def test_merging_takes_the_first_kept_node_within_the_tolerance():
    # Clusters around the grid's cell bounds, at, within and beyond the
    # tolerance, chains whose ends are apart: each node goes into the first
    # node kept before it that is within the tolerance in every coordinate,
    # as comparing it with each of them does.
    rnd, tolerance = random.Random(5), 1e-6
    points = []
    for _ in range(500):
        if points and rnd.random() < 0.7:
            step = rnd.choice([0.0, 0.4, 0.99, 1.0, 1.01, 1.5, 2.0]) * tolerance
            points.append(tuple(c + rnd.choice([-1, 0, 1]) * step for c in rnd.choice(points)))
        else:
            points.append(tuple(rnd.randint(-3, 3) * 2e-6 + rnd.choice([0.0, 1e-7, -1e-7, 3e5])
                                for _ in range(3)))
    velm = Model(NorvexModule.Conduvia)
    velm.Layers.Add(Layer("0"))
    for i, point in enumerate(points, 1):
        velm.AddNode(i, *point)
    for i in range(1, len(points)):
        velm.AddElement(i, i, i + 1, "0", 0.1, 0.01, 7850)
    kept, into = [], {}
    for i, point in enumerate(points, 1):
        same = next((k for k in kept if max(abs(a - b) for a, b in zip(point, points[k - 1])) <= tolerance), None)
        into[i] = same or i
        if same is None:
            kept.append(i)
    controller = CommandController()
    controller.SetApplication(NorvexApplication())
    controller.model = velm
    command = CustomCommand(velm, "MergeCoincidentNodes")
    command.NeedToReloadModelAfterCommand = command.NeedToSaveModelAfterCommand = False
    controller.AddCommand(command)
    merged = content(velm)
    assert [n["id"] for n in merged["nodes"]] == kept
    assert [(e["from"], e["to"]) for e in merged["elements"]] == [
        (into[i], into[i + 1]) for i in range(1, len(points)) if into[i] != into[i + 1]]
    assert 50 < len(kept) < 400


def _with_free_node(velm):
    velm.AddNode(9, 1, 1, 1)
    velm.AddLoad(9, 1, 0, 0)
    return velm


def test_commands_act_on_the_controllers_model(saved):
    first, second = pipe_model(), Model()
    second.LoadFromFile(saved)
    controller = CommandController()
    controller.SetApplication(NorvexApplication())
    controller.model = first
    command = CustomCommand(first, "ClearLoads")
    command.NeedToReloadModelAfterCommand = False
    command.NeedToSaveModelAfterCommand = False
    controller.model = second
    controller.AddCommand(command)
    assert first.LoadCount == 1 and second.LoadCount == 0
    reread = Model()
    reread.LoadFromFile(saved)
    assert reread.LoadCount == 1          # not saved: left to the script
    command.NeedToSaveModelAfterCommand = True
    controller.AddCommand(CustomCommand(second, "RenumberNodes"))
    reread.LoadFromFile(saved)
    assert _nodes(reread) == [10, 20, 30]


def test_command_errors():
    velm = pipe_model()
    with pytest.raises(ArgumentException, match="Unknown command 'FormatDisk'"):
        CustomCommand(velm, "FormatDisk")
    with pytest.raises(TypeError):
        CustomCommand("model", "ClearLoads")
    with pytest.raises(TypeError):
        CustomCommand(velm, "ClearLoads").NeedToSaveModelAfterCommand = 0
    controller = CommandController()
    with pytest.raises(InvalidOperationException, match="no application"):
        controller.AddCommand(CustomCommand(velm, "ClearLoads"))
    controller.SetApplication(NorvexApplication())
    with pytest.raises(InvalidOperationException, match="no model"):
        controller.AddCommand(CustomCommand(velm, "ClearLoads"))
    with pytest.raises(ArgumentNullException):
        controller.AddCommand(None)
    with pytest.raises(TypeError):
        controller.model = "velm"
    with pytest.raises(TypeError):
        controller.SetApplication(velm)


# -- settings ----------------------------------------------------------------

SETTINGS = {"Families": [
    {"Name": "PIPESTRESS", "SubFamilies": [
        {"Name": "PATH", "Settings": [{"Name": "SOLVER PATH", "Value": "/x"}]},
        {"Name": "FRE", "Settings": [{"Name": "MAX FIELD LENGTH", "Value": "80"},
                                     {"Name": "ROTATION UNITS", "Value": "Degrees"}]}]},
    {"Name": "CONDUVIA", "SubFamilies": [
        {"Name": "UNITS", "Settings": [{"Name": "USE IMPERIAL NOTATION", "Value": 1}]}]},
    {"Name": "NOTES"},
]}


@pytest.fixture
def settings_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("NORVEX_SETTINGS_DIR", str(tmp_path))
    (tmp_path / "Conduvia.settings").write_text(json.dumps(SETTINGS), encoding="utf-8")
    return tmp_path


@pytest.mark.parametrize("family, key, value", [
    ("PIPESTRESS", "MAX FIELD LENGTH", "80"),
    ("PIPESTRESS", "ROTATION UNITS", "Degrees"),
    ("CONDUVIA", "USE IMPERIAL NOTATION", 1),
    ("PIPESTRESS", "USE IMPERIAL NOTATION", None),     # other family
    ("pipestress", "MAX FIELD LENGTH", None),          # case-sensitive
    ("NOTES", "ANY", None),
])
def test_setting_values(settings_dir, family, key, value):
    controller = NorvexApplication().GetSettingsController()
    assert controller.GetSettingValue(family, key) == value


def test_settings_controller_absent_or_invalid(settings_dir):
    for text in ("{", '{"Families": {}}'):
        (settings_dir / "Conduvia.settings").write_text(text, encoding="utf-8")
        with pytest.raises(InvalidDataException):
            NorvexApplication().GetSettingsController()
    os.remove(settings_dir / "Conduvia.settings")
    assert NorvexApplication().GetSettingsController() is None
    with pytest.raises(TypeError):
        NorvexApplication(1)


def test_settings_found_beside_the_extensions_folder(tmp_path):
    extensions = tmp_path / "Extensions"
    extensions.mkdir()
    (tmp_path / "Settings").mkdir()
    shutil.copy(native.binary_path("Norvex.SDK.dll"), extensions)
    (tmp_path / "Settings" / "Conduvia.settings").write_text(
        json.dumps(SETTINGS), encoding="utf-8")
    done = run_fresh("""
        import os, clr
        os.environ.pop("NORVEX_SETTINGS_DIR", None)
        clr.AddReference(%r)
        from Norvex.SDK import NorvexApplication
        print(NorvexApplication().GetSettingsController().GetSettingValue(
            "PIPESTRESS", "MAX FIELD LENGTH"))
    """ % str(extensions / "Norvex.SDK.dll"), env={"NORVEX_SETTINGS_DIR": None})
    assert done.stdout.strip() == "80"


# -- class inspector ---------------------------------------------------------


def test_export_object_to_json_describes_instances_and_types(saved):
    velm = Model()
    velm.LoadFromFile(saved)
    described = json.loads(NorvexClassInspector.ExportObjectToJson(velm, False))
    assert described["Type"] == "Norvex.Conduvia.Core.Model"
    properties = {p["Name"]: p for p in described["Properties"]}
    assert properties["NodeCount"]["Value"] == 3
    assert properties["Module"]["Value"] == "Conduvia"
    methods = {m["Name"]: m for m in described["Methods"]}
    assert [p["Name"] for p in methods["LoadFromFile"]["Parameters"]] == ["path"]
    assert len(methods["WriteFreFile"]["Parameters"]) == 12
    of_type = json.loads(NorvexClassInspector.ExportObjectToJson(Model, True))
    assert "Value" not in of_type["Properties"][0]
    assert NorvexClassInspector.ExportObjectToJson(Model, True).count("\n") > 10
    assert "\n" not in NorvexClassInspector.ExportObjectToJson(Model, False)
    members = json.loads(NorvexClassInspector.ExportObjectToJson(NorvexModule, False))
    assert {p["Name"] for p in members["Properties"]} >= {"Conduvia", "Framvia"}
    with pytest.raises(ArgumentNullException):
        NorvexClassInspector.ExportObjectToJson(None, True)


def test_find_namespace_and_assembly(tmp_path):
    for name in ("Norvex.SDK.dll", "Norvex.Conduvia.Core.dll"):
        shutil.copy(native.binary_path(name), tmp_path)
    (tmp_path / "Broken.dll").write_bytes(b"\x00\x01")
    find = NorvexClassInspector.FindNamespaceAndAssemblyFromClassName
    found = find(str(tmp_path), "Model")
    assert (found.Item1, found.Item2) == ("Norvex.Conduvia.Core", "Norvex.Conduvia.Core.dll")
    assert find(str(tmp_path), "Norvex.SDK.NorvexModule").Item2 == "Norvex.SDK.dll"
    assert find(str(tmp_path), "ProjectViewModel") is None
    assert find(str(tmp_path), "model") is None
    with pytest.raises(DirectoryNotFoundException):
        find(str(tmp_path / "none"), "Model")
