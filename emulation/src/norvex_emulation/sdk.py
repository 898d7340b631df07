"""Namespace Norvex.SDK: the application object, its settings controller,
the module enumeration and the class inspector."""

import enum
import inspect
import json
import math
import os

from norvex_emulation import assembly, dotnet

SETTINGS_FILE = "Conduvia.settings"
DATA_SOURCES_FILE = "DataSources.settings"
SDK_ASSEMBLY = "Norvex.SDK"


class NorvexModule(dotnet.DotNetEnum):
    """The product's application modules."""
    Conduvia = 0
    Framvia = 1


def settings_directory():
    """The folder of the product settings documents: NORVEX_SETTINGS_DIR when
    set, else the "Settings" folder beside the folder ("Extensions") of the
    referenced SDK assembly; None when neither is known."""
    configured = os.environ.get("NORVEX_SETTINGS_DIR")
    if configured:
        return configured
    sdk = assembly.loaded(SDK_ASSEMBLY)
    if sdk is None or not sdk.Location:
        return None
    extensions = os.path.dirname(sdk.Location)
    return os.path.join(os.path.dirname(extensions), "Settings")


class SettingsController:
    """Read access to the product settings document.

    The document (JSON, UTF-8) holds "Families", each with a "Name" and
    "SubFamilies"; each sub-family holds "Settings" entries of "Name" and
    "Value". A setting is found by its family's name and its own name, in
    whichever sub-family it lies."""

    def __init__(self, path, document):
        self._path = path
        self._document = document

    @property
    def SettingsFileName(self) -> str:
        return self._path

    @classmethod
    def load(cls, path):
        try:
            with open(path, "r", encoding="utf-8") as stream:
                document = json.load(stream)
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            raise dotnet.InvalidDataException(
                "The settings document '%s' is not valid JSON: %s"
                % (path, error)) from None
        families = (document.get("Families")
                    if isinstance(document, dict) else None)
        if not isinstance(families, list):
            raise dotnet.InvalidDataException(
                "The settings document '%s' has no \"Families\" array." % path)
        return cls(path, document)

    def GetSettingValue(self, family: str, key: str):
        """The value of setting ``key`` in family ``family`` (the last one
        when several match), or None when the settings hold no such setting."""
        dotnet.check_overload("SettingsController.GetSettingValue",
                              (family, key), (dotnet.String, dotnet.String))
        dotnet.require_text(family, "family")
        dotnet.require_text(key, "key")
        value = None
        for fam in self._document["Families"]:
            if not isinstance(fam, dict) or fam.get("Name") != family:
                continue
            for sub in fam.get("SubFamilies") or ():
                if not isinstance(sub, dict):
                    continue
                for entry in sub.get("Settings") or ():
                    if isinstance(entry, dict) and entry.get("Name") == key:
                        value = entry.get("Value")
        return value

    def GetFamilyNames(self):
        return [fam.get("Name") for fam in self._document["Families"]
                if isinstance(fam, dict)]


class NorvexApplication:
    """The application object: the entry to the product's settings."""

    def __init__(self, *args):
        dotnet.check_overload("NorvexApplication..ctor", args, ())

    def GetSettingsController(self) -> SettingsController:
        """The settings controller, read afresh from the product settings
        document, or None when no settings document is found."""
        folder = settings_directory()
        if folder is None:
            return None
        path = os.path.join(folder, SETTINGS_FILE)
        if not os.path.isfile(path):
            return None
        return SettingsController.load(path)

    def ToString(self):
        return "Norvex.SDK.NorvexApplication"


# ---------------------------------------------------------------------------
# Class inspector
# ---------------------------------------------------------------------------

_TYPE_NAMES = {str: "String", int: "Int32", float: "Double", bool: "Boolean",
               type(None): "Void", object: "Object"}


def _type_name(annotation):
    if annotation is inspect.Parameter.empty:
        return "Object"
    if isinstance(annotation, str):
        return annotation
    return _TYPE_NAMES.get(annotation, getattr(annotation, "__name__", "Object"))


def _json_value(value, depth=0):
    if value is None or isinstance(value, (bool, str, int)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if isinstance(value, enum.Enum):
        return value.name
    if depth == 0 and isinstance(value, (list, tuple)):
        return [_json_value(item, 1) for item in value]
    to_string = getattr(value, "ToString", None)
    if callable(to_string):
        try:
            return to_string()
        except Exception:
            pass
    return "%s.%s" % (type(value).__module__, type(value).__qualname__)


def _full_name(cls):
    """.NET name of an emulated type: its namespace from the referenced
    assemblies, else the Python module."""
    with assembly._lock:
        for namespace, members in assembly._namespaces.items():
            for name, member in members.items():
                if member is cls or member == "%s:%s" % (cls.__module__,
                                                          cls.__qualname__):
                    return namespace + "." + name
    return "%s.%s" % (cls.__module__, cls.__qualname__)


def _describe(target, with_values):
    cls = target if with_values is False else type(target)
    properties, methods = [], []
    seen = set()
    for klass in cls.__mro__:
        if klass is object or klass.__module__ in ("builtins", "enum"):
            continue
        for name, member in vars(klass).items():
            if name.startswith("_") or name in seen:
                continue
            seen.add(name)
            if isinstance(member, property):
                entry = {"Name": name,
                         "Type": _type_name(
                             member.fget.__annotations__.get("return",
                                                             inspect.Parameter.empty)),
                         "CanRead": member.fget is not None,
                         "CanWrite": member.fset is not None}
                if with_values:
                    try:
                        entry["Value"] = _json_value(getattr(target, name))
                    except Exception as error:
                        entry["Value"] = None
                        entry["Error"] = type(error).__name__
                properties.append(entry)
            elif isinstance(member, (staticmethod, classmethod)) or inspect.isfunction(member):
                function = member.__func__ if isinstance(
                    member, (staticmethod, classmethod)) else member
                try:
                    signature = inspect.signature(function)
                except (TypeError, ValueError):
                    continue
                parameters = list(signature.parameters.values())
                if not isinstance(member, staticmethod) and parameters:
                    parameters = parameters[1:]
                methods.append({
                    "Name": name,
                    "IsStatic": isinstance(member, (staticmethod, classmethod)),
                    "ReturnType": _type_name(signature.return_annotation),
                    "Parameters": [{"Name": p.name, "Type": _type_name(p.annotation)}
                                   for p in parameters
                                   if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)],
                })
    if isinstance(cls, enum.EnumMeta):
        properties.extend({"Name": member.name, "Type": cls.__name__,
                           "CanRead": True, "CanWrite": False,
                           "Value": member.value} for member in cls)
    properties.sort(key=lambda entry: entry["Name"])
    methods.sort(key=lambda entry: entry["Name"])
    description = {"Type": _full_name(cls), "IsInstance": bool(with_values),
                   "Properties": properties, "Methods": methods}
    if with_values and isinstance(target, enum.Enum):
        description["Value"] = target.name
    return description


class NorvexClassInspector:
    """Describes object-model types and finds them in an installation."""

    def __init__(self, *args):
        raise dotnet.InvalidOperationException(
            "NorvexClassInspector is a static class.")

    @staticmethod
    def ExportObjectToJson(instance: object, indent: bool) -> str:
        """JSON text describing the properties (with their values, for an
        instance) and the public methods (with their parameters) of an
        instance or a type; indented when ``indent`` is true."""
        dotnet.check_overload(
            "NorvexClassInspector.ExportObjectToJson", (instance, indent),
            (dotnet.Object, dotnet.Boolean), (dotnet.Object, dotnet.Int32))
        if instance is None:
            raise dotnet.ArgumentNullException("instance")
        is_type = isinstance(instance, type)
        description = _describe(instance, False if is_type else True)
        return json.dumps(description, indent=2 if indent else None,
                          ensure_ascii=False)

    @staticmethod
    def FindNamespaceAndAssemblyFromClassName(directory: str, className: str):
        """The namespace (Item1) and assembly file name (Item2) of the type
        ``className`` (simple or full name) among the assembly manifests of
        ``directory``, or None when none holds it."""
        dotnet.check_overload(
            "NorvexClassInspector.FindNamespaceAndAssemblyFromClassName",
            (directory, className), (dotnet.String, dotnet.String))
        dotnet.require_text(directory, "directory")
        dotnet.require_text(className, "className")
        if not os.path.isdir(directory):
            raise dotnet.DirectoryNotFoundException(
                "Could not find a part of the path '%s'." % directory)
        for entry in sorted(os.listdir(directory)):
            path = os.path.join(directory, entry)
            if not entry.lower().endswith(".dll") or not os.path.isfile(path):
                continue
            try:
                manifest = assembly.read_manifest(path)
            except dotnet.DotNetException:
                continue    # not an assembly of the object model
            found = manifest.find_type(className)
            if found is not None:
                return dotnet.Tuple(found[0], entry)
        return None
