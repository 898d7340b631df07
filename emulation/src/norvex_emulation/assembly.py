"""Assembly manifests and the bridge's registry of referenced assemblies.

An assembly file of the emulated installation ("Norvex.SDK.dll" and its
siblings) is a small UTF-8 text manifest; README.md documents the format.
Referencing one makes its namespaces importable as host modules that hold the
Python classes implementing its types.
"""

import importlib
import os
import re
import sys
import threading
import types

from norvex_emulation import dotnet

MAGIC = "norvex-assembly"
FORMAT_VERSION = 1
MAX_MANIFEST_SIZE = 64 * 1024

# Names that the base library answers to in AddReference.
BASE_ASSEMBLIES = ("mscorlib", "System", "System.Core", "System.Runtime",
                   "WindowsBase", "PresentationCore", "PresentationFramework")

_DOTTED = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$")
_IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
_VERSION = re.compile(r"^\d{1,5}(\.\d{1,5}){3}$")
# Implementations must come from this package: a manifest never decides
# which other code the process imports.
_TARGET = re.compile(
    r"^(norvex_emulation(\.[A-Za-z_][A-Za-z0-9_]*)*):([A-Za-z_][A-Za-z0-9_]*)$")


class Manifest:
    """A parsed assembly manifest (types not resolved yet)."""

    def __init__(self, name, version, namespaces, path=None):
        self.name = name
        self.version = version
        self.namespaces = namespaces   # namespace -> {type name: "module:Class"}
        self.path = path

    @property
    def full_name(self):
        return "%s, Version=%s, Culture=neutral, PublicKeyToken=null" % (
            self.name, self.version)

    def find_type(self, class_name):
        """(namespace, type name) of a type given by simple or full name."""
        for namespace, members in self.namespaces.items():
            for type_name in members:
                if class_name in (type_name, namespace + "." + type_name):
                    return namespace, type_name
        return None



def resolve_target(namespace, type_name, target):
    """The class implementing a type: ``target`` is the class itself or its
    "module:Class" reference from a manifest."""
    if not isinstance(target, str):
        return target
    module_name, _, attribute = target.partition(":")
    try:
        return getattr(importlib.import_module(module_name), attribute)
    except (ImportError, AttributeError) as error:
        raise dotnet.FileLoadException(
            "Could not load type '%s.%s': %s" % (namespace, type_name, error)
        ) from None


def parse_manifest(text, path=None):
    """Parse manifest text; raise BadImageFormatException when it is none."""
    where = path or "<manifest>"

    def bad(line_number, reason):
        return dotnet.BadImageFormatException(
            "'%s' is not a valid assembly (line %d: %s)."
            % (where, line_number, reason))

    lines = [(number, line.strip()) for number, line
             in enumerate(text.splitlines(), 1)]
    lines = [(n, line) for n, line in lines if line and not line.startswith("#")]
    if not lines:
        raise bad(1, "empty file")
    number, first = lines[0]
    words = first.split()
    if len(words) != 2 or words[0] != MAGIC:
        raise bad(number, "missing '%s' header" % MAGIC)
    if words[1] != str(FORMAT_VERSION):
        raise bad(number, "unsupported manifest version %s" % words[1])

    name = version = None
    namespaces = {}
    current = None
    for number, line in lines[1:]:
        words = line.split()
        keyword, values = words[0], words[1:]
        if keyword == "assembly":
            if name is not None or len(values) != 1 or not _DOTTED.match(values[0]):
                raise bad(number, "one 'assembly NAME' line expected")
            name = values[0]
        elif keyword == "version":
            if version is not None or len(values) != 1 or not _VERSION.match(values[0]):
                raise bad(number, "one 'version A.B.C.D' line expected")
            version = values[0]
        elif keyword == "namespace":
            if len(values) != 1 or not _DOTTED.match(values[0]):
                raise bad(number, "'namespace NAME' expected")
            if values[0] in namespaces:
                raise bad(number, "namespace %s declared twice" % values[0])
            current = namespaces[values[0]] = {}
        elif keyword == "type":
            if current is None:
                raise bad(number, "type outside a namespace")
            if (len(values) != 2 or not _IDENT.match(values[0])
                    or not _TARGET.match(values[1])):
                raise bad(number, "'type NAME norvex_emulation.MODULE:CLASS' expected")
            if values[0] in current:
                raise bad(number, "type %s declared twice" % values[0])
            current[values[0]] = values[1]
        else:
            raise bad(number, "unknown keyword %r" % keyword)
    if name is None or version is None:
        raise bad(len(text.splitlines()) or 1, "'assembly' or 'version' missing")
    return Manifest(name, version, namespaces, path)


def read_manifest(path):
    """Read and parse the manifest at ``path``."""
    if not os.path.isfile(path):
        raise dotnet.FileNotFoundException(
            "Could not load file or assembly '%s'. The system cannot find "
            "the file specified." % path, path)
    with open(path, "rb") as stream:
        data = stream.read(MAX_MANIFEST_SIZE + 1)
    if len(data) > MAX_MANIFEST_SIZE or b"\0" in data:
        raise dotnet.BadImageFormatException(
            "'%s' is not a valid assembly (not a manifest)." % path)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise dotnet.BadImageFormatException(
            "'%s' is not a valid assembly (not UTF-8 text)." % path) from None
    return parse_manifest(text, path)


# ---------------------------------------------------------------------------
# The bridge's registry
# ---------------------------------------------------------------------------


class Assembly:
    """What AddReference returns: a loaded assembly."""

    def __init__(self, name, version, location, namespaces):
        self._name = name
        self._version = version
        self._location = location
        self._namespaces = namespaces

    @property
    def FullName(self) -> str:
        return "%s, Version=%s, Culture=neutral, PublicKeyToken=null" % (
            self._name, self._version)

    @property
    def Location(self) -> str:
        return self._location

    def GetName(self):
        return self._name

    def GetTypes(self):
        return [resolve_target(namespace, name, target)
                for namespace, members in self._namespaces.items()
                for name, target in members.items()]

    def ToString(self):
        return self.FullName

    def __repr__(self):
        return "<Assembly %s>" % self.FullName


_lock = threading.RLock()
_assemblies = {}                    # assembly name -> Assembly
_namespaces = {name: dict(members)  # namespace -> {type name: class}
               for name, members in dotnet.NAMESPACES.items()}
_BASE_VERSION = "4.0.0.0"


def loaded(name):
    """The referenced assembly of that name, or None."""
    with _lock:
        return _assemblies.get(name)


def _locate(name):
    """Path of an assembly given by a bare name, searched like the bridge
    does: the current directory, then the host's module search path."""
    for folder in [os.getcwd()] + [p for p in sys.path if isinstance(p, str)]:
        for candidate in (name, name + ".dll"):
            path = os.path.join(folder or os.curdir, candidate)
            if os.path.isfile(path):
                return path
    return None


def add_reference(name):
    """clr.AddReference: reference a base assembly by name or an assembly
    manifest by path (or by a bare name found on the search path)."""
    dotnet.check_overload("clr.AddReference", (name,), (dotnet.String,))
    dotnet.require_text(name, "name")
    if name in BASE_ASSEMBLIES:
        with _lock:
            assembly = _assemblies.get(name)
            if assembly is None:
                assembly = _assemblies[name] = Assembly(
                    name, _BASE_VERSION, "", dotnet.NAMESPACES)
            return assembly
    path = name
    if not (os.path.isabs(name) or os.sep in name or "/" in name
            or os.path.exists(name)):
        path = _locate(name)
        if path is None:
            raise dotnet.FileNotFoundException(
                "Unable to find assembly '%s'." % name, name)
    manifest = read_manifest(path)
    location = os.path.abspath(path)
    with _lock:
        existing = _assemblies.get(manifest.name)
        if existing is not None:
            return existing          # an identity is loaded once per process
        # Types are loaded on first use, as the runtime does.
        assembly = Assembly(manifest.name, manifest.version, location,
                            manifest.namespaces)
        _assemblies[manifest.name] = assembly
        for namespace, members in manifest.namespaces.items():
            _namespaces.setdefault(namespace, {}).update(members)
    return assembly


def _is_namespace(fullname):
    with _lock:
        return any(ns == fullname or ns.startswith(fullname + ".")
                   for ns in _namespaces)


class NamespaceModule(types.ModuleType):
    """A .NET namespace seen as a host module."""

    def __getattr__(self, attribute):
        with _lock:
            target = _namespaces.get(self.__name__, {}).get(attribute)
        if target is not None:
            cls = resolve_target(self.__name__, attribute, target)
            setattr(self, attribute, cls)
            return cls
        child = self.__name__ + "." + attribute
        if not attribute.startswith("_") and _is_namespace(child):
            return importlib.import_module(child)
        raise AttributeError("module %r has no attribute %r"
                             % (self.__name__, attribute))


class NamespaceFinder:
    """Meta-path finder and loader making namespaces importable."""

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if not _is_namespace(fullname):
            return None
        from importlib.machinery import ModuleSpec
        return ModuleSpec(fullname, cls, is_package=True)

    @staticmethod
    def create_module(spec):
        return NamespaceModule(spec.name)

    @staticmethod
    def exec_module(module):
        module.__path__ = []


def install_import_hook():
    if not any(finder is NamespaceFinder for finder in sys.meta_path):
        sys.meta_path.insert(0, NamespaceFinder)
