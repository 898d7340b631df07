"""Namespace Norvex.Conduvia.Core: models and their velm documents, layers,
calculation codes, the native library gate, and custom commands.

A velm document is UTF-8 JSON (README.md documents it). Engineering content
is kept in SI units: metres, kilograms per cubic metre, newtons, radians.
"""

import copy
import math
import os
import threading

from norvex_emulation import dotnet, storage
from norvex_emulation.dotnet import Boolean, Double, Int32, Object, Ref, String, Value
from norvex_emulation.sdk import NorvexApplication, NorvexModule

VELM_FORMAT = "norvex-velm"
VELM_VERSION = 1
SUPPORT_TYPES = ("ANCHOR", "REST", "GUIDE")
# Nodes closer than this (metres) are one node for MergeCoincidentNodes.
COINCIDENCE_TOLERANCE = 1e-6


# ---------------------------------------------------------------------------
# Layers and calculation codes
# ---------------------------------------------------------------------------


class Layer:
    """A named layer of a model."""

    def __init__(self, *args):
        dotnet.check_overload("Layer..ctor", args, (String,))
        self._name = dotnet.require_text(args[0], "name")

    @property
    def Name(self) -> str:
        return self._name

    def ToString(self):
        return self._name

    def __repr__(self):
        return "Layer(%r)" % self._name


class LayerCollection:
    """The layers of a model; names are unique."""

    def __init__(self):
        self._layers = []

    def Add(self, layer: Layer) -> None:
        dotnet.check_overload("LayerCollection.Add", (layer,), (Ref(Layer),))
        if layer is None:
            raise dotnet.ArgumentNullException("layer")
        if self.Contains(layer.Name):
            raise dotnet.ArgumentException(
                "A layer named '%s' already exists." % layer.Name, "layer")
        self._layers.append(layer)

    def Contains(self, name: str) -> bool:
        return any(layer.Name == name for layer in self._layers)

    @property
    def Count(self) -> int:
        return len(self._layers)

    def __len__(self):
        return len(self._layers)

    def __iter__(self):
        return iter(list(self._layers))

    def __getitem__(self, index):
        return self._layers[index]

    def ToString(self):
        return ", ".join(layer.Name for layer in self._layers)


class CalculationCode:
    """Base of the design codes a model is checked against."""
    DEFAULT_NAME = ""

    def __init__(self, *args):
        dotnet.check_overload(type(self).__name__ + "..ctor", args, (), (String,))
        self._name = dotnet.require_text(args[0], "name") if args else self.DEFAULT_NAME

    @property
    def Name(self) -> str:
        return self._name

    def ToString(self):
        return "%s (%s)" % (type(self).__name__, self._name)

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self._name)


class PipingCode(CalculationCode):
    """The design code of a piping (Conduvia) model."""
    DEFAULT_NAME = "B31.3"


class StructureCode(CalculationCode):
    """The design code of a structure (Framvia) model."""
    DEFAULT_NAME = "EN 1993-1-1"


_CODE_OF_MODULE = {NorvexModule.Conduvia: PipingCode,
                   NorvexModule.Framvia: StructureCode}


# ---------------------------------------------------------------------------
# Validation of engineering content
# ---------------------------------------------------------------------------


class _Invalid(Exception):
    """A reason why content is invalid; turned into the caller's exception."""


def _integer(value, what):
    if not isinstance(value, int) or isinstance(value, bool):
        raise _Invalid("%s must be an integer" % what)
    return value


def _number(value, what, positive=False):
    if not isinstance(value, (int, float)) or isinstance(value, bool) \
            or not math.isfinite(value):
        raise _Invalid("%s must be a finite number" % what)
    if positive and value <= 0:
        raise _Invalid("%s must be positive" % what)
    return float(value)


class _Content:
    """Engineering content with its invariants: unique ids, references to
    existing nodes and layers, sensible section properties."""

    def __init__(self):
        self.nodes = []
        self.elements = []
        self.supports = []
        self.loads = []

    def node_ids(self):
        return {node["id"] for node in self.nodes}

    def add_node(self, node_id, x, y, z):
        node_id = _integer(node_id, "node id")
        if node_id in self.node_ids():
            raise _Invalid("node %d exists already" % node_id)
        self.nodes.append({"id": node_id, "x": _number(x, "node x"),
                           "y": _number(y, "node y"), "z": _number(z, "node z")})

    def add_element(self, element_id, start, end, layer, od, wt, density, layers):
        element_id = _integer(element_id, "element id")
        if any(e["id"] == element_id for e in self.elements):
            raise _Invalid("element %d exists already" % element_id)
        ids = self.node_ids()
        for node in (_integer(start, "element from"), _integer(end, "element to")):
            if node not in ids:
                raise _Invalid("element %d refers to unknown node %d"
                               % (element_id, node))
        if start == end:
            raise _Invalid("element %d starts and ends at node %d"
                           % (element_id, start))
        if not isinstance(layer, str) or not layers.Contains(layer):
            raise _Invalid("element %d is on unknown layer %r" % (element_id, layer))
        od = _number(od, "outer diameter", positive=True)
        wt = _number(wt, "wall thickness", positive=True)
        if wt > od / 2:
            raise _Invalid("element %d: wall thickness exceeds half the outer "
                           "diameter" % element_id)
        self.elements.append({
            "id": element_id, "from": start, "to": end, "layer": layer,
            "outerDiameter": od, "wallThickness": wt,
            "density": _number(density, "density", positive=True)})

    def add_support(self, node, kind, angle):
        node = _integer(node, "support node")
        if node not in self.node_ids():
            raise _Invalid("support on unknown node %d" % node)
        if any(s["node"] == node for s in self.supports):
            raise _Invalid("node %d has a support already" % node)
        if kind not in SUPPORT_TYPES:
            raise _Invalid("support type must be one of %s" % ", ".join(SUPPORT_TYPES))
        self.supports.append({"node": node, "type": kind,
                              "angle": _number(angle, "support angle")})

    def add_load(self, node, fx, fy, fz):
        node = _integer(node, "load node")
        if node not in self.node_ids():
            raise _Invalid("load on unknown node %d" % node)
        self.loads.append({"node": node, "fx": _number(fx, "fx"),
                           "fy": _number(fy, "fy"), "fz": _number(fz, "fz")})

    @classmethod
    def from_document(cls, document, layers):
        content = cls()
        for key in ("nodes", "elements", "supports", "loads"):
            items = document.get(key, [])
            if not isinstance(items, list) or not all(isinstance(i, dict) for i in items):
                raise _Invalid("%r must be an array of objects" % key)
        try:
            for n in document.get("nodes", []):
                content.add_node(n["id"], n["x"], n["y"], n["z"])
            for e in document.get("elements", []):
                content.add_element(e["id"], e["from"], e["to"], e["layer"],
                                    e["outerDiameter"], e["wallThickness"],
                                    e["density"], layers)
            for s in document.get("supports", []):
                content.add_support(s["node"], s["type"], s["angle"])
            for f in document.get("loads", []):
                content.add_load(f["node"], f["fx"], f["fy"], f["fz"])
        except KeyError as missing:
            raise _Invalid("member %s missing" % missing) from None
        return content


# ---------------------------------------------------------------------------
# Model
# ---------------------------------------------------------------------------


class Model:
    """A piping (Conduvia) or structure (Framvia) model."""

    def __init__(self, *args):
        dotnet.check_overload("Model..ctor", args, (), (Value(NorvexModule),))
        self._reset(args[0] if args else NorvexModule.Conduvia)
        self._file_name = None

    def _reset(self, module):
        self._module = module
        self._code = _CODE_OF_MODULE[module]()
        self._layers = LayerCollection()
        self._content = _Content()

    # -- properties -------------------------------------------------------

    @property
    def Module(self) -> NorvexModule:
        return self._module

    @property
    def Layers(self) -> LayerCollection:
        return self._layers

    @property
    def CalculationCode(self) -> CalculationCode:
        return self._code

    @property
    def FileName(self) -> str:
        """The file last loaded or saved, or None."""
        return self._file_name

    @property
    def NodeCount(self) -> int:
        return len(self._content.nodes)

    @property
    def ElementCount(self) -> int:
        return len(self._content.elements)

    @property
    def SupportCount(self) -> int:
        return len(self._content.supports)

    @property
    def LoadCount(self) -> int:
        return len(self._content.loads)

    # -- editing ----------------------------------------------------------

    def _edit(self, method, args, signature, action):
        dotnet.check_overload("Model." + method, args, signature)
        try:
            action(*args)
        except _Invalid as reason:
            raise dotnet.ArgumentException(str(reason)) from None

    def AddNode(self, id: int, x: float, y: float, z: float) -> None:
        """Add a node at (x, y, z), in metres."""
        self._edit("AddNode", (id, x, y, z), (Int32, Double, Double, Double),
                   self._content.add_node)

    def AddElement(self, id: int, fromNode: int, toNode: int, layer: str,
                   outerDiameter: float, wallThickness: float,
                   density: float) -> None:
        """Add a tube element between two nodes, on a layer of the model
        (diameter and thickness in metres, density in kg/m3)."""
        self._edit("AddElement",
                   (id, fromNode, toNode, layer, outerDiameter, wallThickness, density),
                   (Int32, Int32, Int32, String, Double, Double, Double),
                   lambda *a: self._content.add_element(*a, self._layers))

    def AddSupport(self, node: int, type: str, angle: float) -> None:
        """Add a support (ANCHOR, REST or GUIDE) at a node; angle in radians."""
        self._edit("AddSupport", (node, type, angle), (Int32, String, Double),
                   self._content.add_support)

    def AddLoad(self, node: int, fx: float, fy: float, fz: float) -> None:
        """Add a force (newtons) at a node."""
        self._edit("AddLoad", (node, fx, fy, fz), (Int32, Double, Double, Double),
                   self._content.add_load)

    def engineering_content(self):
        """A deep copy of the engineering content, in SI units."""
        return {"module": self._module.name,
                "nodes": copy.deepcopy(self._content.nodes),
                "elements": copy.deepcopy(self._content.elements),
                "supports": copy.deepcopy(self._content.supports),
                "loads": copy.deepcopy(self._content.loads)}

    # -- documents --------------------------------------------------------

    def to_document(self):
        document = {"format": VELM_FORMAT, "version": VELM_VERSION,
                    "module": self._module.name,
                    "calculationCode": {"type": type(self._code).__name__,
                                        "name": self._code.Name},
                    "units": "SI",
                    "layers": [{"name": layer.Name} for layer in self._layers]}
        content = self.engineering_content()
        del content["module"]
        document.update(content)
        return document

    def LoadFromFile(self, path: str) -> None:
        """Load a velm document into this model. Anything that is no valid
        velm document raises, and leaves the model as it was."""
        dotnet.check_overload("Model.LoadFromFile", (path,), (String,))
        document = storage.read_json_document(path, "velm document",
                                              VELM_FORMAT, VELM_VERSION)
        try:
            state = _state_from_document(document)
        except _Invalid as reason:
            raise dotnet.InvalidDataException(
                "'%s' is not a valid velm document: %s" % (path, reason)) from None
        self._module, self._code, self._layers, self._content = state
        self._file_name = path

    def SaveToFile(self, path: str) -> None:
        """Write the model as a velm document; the file is complete or
        untouched."""
        dotnet.check_overload("Model.SaveToFile", (path,), (String,))
        dotnet.require_text(path, "path")
        storage.atomic_write_text(path, storage.dump_json(self.to_document()))
        self._file_name = path

    def WriteFreFile(self, fileName: str, reserved1: object, maxFieldLength: int,
                     rotationUnits: int, reserved2: bool, imperial: bool,
                     inlineRestraints: bool, inlineDLCS: bool, inlineINDI: bool,
                     reserved3: bool, reserved4: object, reserved5: object) -> None:
        """Write the PipeStress input deck (fre file) of this model.
        rotationUnits: 0 radians, 1 degrees, 2 milliradians. The reserved
        arguments must be null or false. Needs PSLibrary.Initialize first.
        Numbers are written with the current thread's culture."""
        args = (fileName, reserved1, maxFieldLength, rotationUnits, reserved2,
                imperial, inlineRestraints, inlineDLCS, inlineINDI, reserved3,
                reserved4, reserved5)
        dotnet.check_overload("Model.WriteFreFile", args,
                              (String, Object, Int32, Int32, Boolean, Boolean,
                               Boolean, Boolean, Boolean, Boolean, Object, Object))
        dotnet.require_text(fileName, "fileName")
        for name, value in (("reserved1", reserved1), ("reserved4", reserved4),
                            ("reserved5", reserved5)):
            if value is not None:
                raise dotnet.ArgumentException("The argument must be null.", name)
        for name, value in (("reserved2", reserved2), ("reserved3", reserved3)):
            if value:
                raise dotnet.NotSupportedException(
                    "The option '%s' is not supported." % name)
        library = PSLibrary._current()
        directory = os.path.dirname(os.path.abspath(fileName))
        if not os.path.isdir(directory):
            raise dotnet.DirectoryNotFoundException(
                "Could not find a part of the path '%s'." % fileName)
        from norvex_emulation import native
        native.write_fre_deck(
            library, fileName, self.engineering_content(),
            max_field_length=maxFieldLength, rotation_units=rotationUnits,
            imperial=imperial, inline_restraints=inlineRestraints,
            inline_dlcs=inlineDLCS, inline_indi=inlineINDI,
            decimal_separator=dotnet.current_culture().NumberFormat.NumberDecimalSeparator)

    def ToString(self):
        return "Norvex.Conduvia.Core.Model (%s)" % self._module.name


def _state_from_document(document):
    try:
        module = NorvexModule[document.get("module")]
    except (KeyError, TypeError):
        raise _Invalid("unknown module %r" % document.get("module")) from None
    if document.get("units", "SI") != "SI":
        raise _Invalid("units must be SI")
    code_entry = document.get("calculationCode")
    code_class = _CODE_OF_MODULE[module]
    if not isinstance(code_entry, dict) or code_entry.get("type") != code_class.__name__:
        raise _Invalid("a %s model needs a %s calculation code"
                       % (module.name, code_class.__name__))
    code_name = code_entry.get("name", code_class.DEFAULT_NAME)
    if not isinstance(code_name, str) or not code_name:
        raise _Invalid("calculation code name must be a non-empty string")
    layers = LayerCollection()
    entries = document.get("layers", [])
    if not isinstance(entries, list):
        raise _Invalid("'layers' must be an array")
    for entry in entries:
        name = entry.get("name") if isinstance(entry, dict) else None
        if not isinstance(name, str) or not name or layers.Contains(name):
            raise _Invalid("layer names must be distinct non-empty strings")
        layers.Add(Layer(name))
    content = _Content.from_document(document, layers)
    return module, code_class(code_name), layers, content


# ---------------------------------------------------------------------------
# Native library
# ---------------------------------------------------------------------------


class PSLibrary:
    """The native PipeStress library, loaded once per process for the fre
    writer."""

    _lock = threading.Lock()
    _library = None
    _path = None

    def __init__(self, *args):
        raise dotnet.InvalidOperationException("PSLibrary is a static class.")

    @staticmethod
    def Initialize(path: str) -> None:
        """Load the native library at ``path``; calling it again with the same
        library is harmless."""
        dotnet.check_overload("PSLibrary.Initialize", (path,), (String,))
        dotnet.require_text(path, "path")
        if not os.path.isfile(path):
            raise dotnet.FileNotFoundException(
                "Unable to load native library '%s'." % path, path)
        real = os.path.realpath(path)
        with PSLibrary._lock:
            if PSLibrary._library is not None and PSLibrary._path == real:
                return
            from norvex_emulation import native
            library = native.load_library(path)
            PSLibrary._library, PSLibrary._path = library, real

    @staticmethod
    def IsInitialized() -> bool:
        return PSLibrary._library is not None

    @staticmethod
    def _current():
        library = PSLibrary._library
        if library is None:
            raise dotnet.InvalidOperationException(
                "The PipeStress library is not initialised: call "
                "PSLibrary.Initialize first.")
        return library


# ---------------------------------------------------------------------------
# Custom commands
# ---------------------------------------------------------------------------


def _renumber_nodes(content):
    """Number the nodes 10, 20, 30... in their order, keeping references."""
    mapping = {node["id"]: 10 * (index + 1)
               for index, node in enumerate(content.nodes)}
    for node in content.nodes:
        node["id"] = mapping[node["id"]]
    for element in content.elements:
        element["from"], element["to"] = mapping[element["from"]], mapping[element["to"]]
    for item in content.supports + content.loads:
        item["node"] = mapping[item["node"]]


def _used_nodes(content):
    return {n for e in content.elements for n in (e["from"], e["to"])}


def _delete_unused_nodes(content):
    """Remove the nodes that no element uses, with their supports and loads."""
    used = _used_nodes(content)
    content.nodes = [n for n in content.nodes if n["id"] in used]
    content.supports = [s for s in content.supports if s["node"] in used]
    content.loads = [f for f in content.loads if f["node"] in used]


def _merge_coincident_nodes(content):
    """Merge nodes at the same place into the first of them; elements that
    become zero-length are removed."""
    kept, mapping = [], {}
    for node in content.nodes:
        for other in kept:
            if max(abs(node[a] - other[a]) for a in "xyz") <= COINCIDENCE_TOLERANCE:
                mapping[node["id"]] = other["id"]
                break
        else:
            kept.append(node)
            mapping[node["id"]] = node["id"]
    content.nodes = kept
    elements = []
    for element in content.elements:
        element["from"], element["to"] = mapping[element["from"]], mapping[element["to"]]
        if element["from"] != element["to"]:
            elements.append(element)
    content.elements = elements
    supports, supported = [], set()
    for support in content.supports:
        support["node"] = mapping[support["node"]]
        if support["node"] not in supported:
            supported.add(support["node"])
            supports.append(support)
    content.supports = supports
    for load in content.loads:
        load["node"] = mapping[load["node"]]


def _anchor_free_ends(content):
    """Anchor every node that ends exactly one element and has no support."""
    degree = {}
    for element in content.elements:
        for node in (element["from"], element["to"]):
            degree[node] = degree.get(node, 0) + 1
    supported = {s["node"] for s in content.supports}
    for node in content.nodes:
        if degree.get(node["id"]) == 1 and node["id"] not in supported:
            content.supports.append({"node": node["id"], "type": "ANCHOR", "angle": 0.0})


def _clear_loads(content):
    """Remove every extra load."""
    content.loads = []


COMMANDS = {
    "RenumberNodes": _renumber_nodes,
    "DeleteUnusedNodes": _delete_unused_nodes,
    "MergeCoincidentNodes": _merge_coincident_nodes,
    "AnchorFreeEnds": _anchor_free_ends,
    "ClearLoads": _clear_loads,
}


class CustomCommand:
    """A named command of the object model, to be run by a CommandController."""

    def __init__(self, *args):
        dotnet.check_overload("CustomCommand..ctor", args, (Ref(Model), String))
        model, name = args
        if model is None:
            raise dotnet.ArgumentNullException("model")
        dotnet.require_text(name, "commandName")
        if name not in COMMANDS:
            raise dotnet.ArgumentException(
                "Unknown command '%s'. Known commands: %s."
                % (name, ", ".join(sorted(COMMANDS))), "commandName")
        self._model = model
        self._name = name
        self._reload = True
        self._save = True

    @property
    def Name(self) -> str:
        return self._name

    @property
    def Model(self) -> Model:
        return self._model

    NeedToReloadModelAfterCommand = dotnet.checked_property(
        "NeedToReloadModelAfterCommand", Boolean, "_reload")
    NeedToSaveModelAfterCommand = dotnet.checked_property(
        "NeedToSaveModelAfterCommand", Boolean, "_save")

    @staticmethod
    def GetCommandNames() -> list:
        return sorted(COMMANDS)

    def ToString(self):
        return "CustomCommand %s" % self._name


class CommandController:
    """Runs custom commands on its current model."""

    def __init__(self, *args):
        dotnet.check_overload("CommandController..ctor", args, ())
        self._application = None
        self._model = None
        self._history = []

    def SetApplication(self, application: NorvexApplication) -> None:
        dotnet.check_overload("CommandController.SetApplication",
                              (application,), (Ref(NorvexApplication),))
        if application is None:
            raise dotnet.ArgumentNullException("application")
        self._application = application

    @property
    def model(self) -> Model:
        return self._model

    @model.setter
    def model(self, value):
        dotnet.check_overload("CommandController.model", (value,), (Ref(Model),))
        self._model = value

    @property
    def ExecutedCommands(self) -> list:
        return list(self._history)

    def AddCommand(self, command: CustomCommand) -> None:
        """Run the command on the controller's current model; then save the
        model to its file and reload it, as the command's flags ask."""
        dotnet.check_overload("CommandController.AddCommand", (command,),
                              (Ref(CustomCommand),))
        if command is None:
            raise dotnet.ArgumentNullException("command")
        if self._application is None:
            raise dotnet.InvalidOperationException(
                "The command controller has no application.")
        model = self._model
        if model is None:
            raise dotnet.InvalidOperationException(
                "The command controller has no model.")
        COMMANDS[command.Name](model._content)
        self._history.append(command.Name)
        if model.FileName:
            if command.NeedToSaveModelAfterCommand:
                model.SaveToFile(model.FileName)
            if command.NeedToReloadModelAfterCommand:
                model.LoadFromFile(model.FileName)
