"""Compiled products of the emulation: the native PipeStress library and the
two solver programs, and the fre deck writer built on the library."""

import ctypes
import math
import os
import tempfile

import norvex_emulation
from norvex_emulation import dotnet

#: Names of the compiled products installed in the package's ``_bin`` folder.
BINARY_NAMES = ("Norvex.PipeStress.lib", "pipestress", "aster")


def binary_path(name):
    """Return the path of one of the compiled products (see BINARY_NAMES).

    Raises ValueError for an unknown name and FileNotFoundError when the
    package was installed without its compiled products."""
    if name not in BINARY_NAMES:
        raise ValueError("unknown compiled product %r (expected one of %s)"
                         % (name, ", ".join(BINARY_NAMES)))
    # An editable install keeps the sources and the compiled products in two
    # different folders of the package's search path.
    for folder in norvex_emulation.__path__:
        candidate = os.path.join(folder, "_bin", name)
        if os.path.isfile(candidate):
            return candidate
    raise FileNotFoundError(
        "%s is not installed; rebuild the package (pip install ./emulation)"
        % name)


# ---------------------------------------------------------------------------
# The native library
# ---------------------------------------------------------------------------

ABI_VERSION = 1
NUMBER_WIDTH = 16  # widest number field of a fre deck

_ERROR_FIELD = -2
_ERROR_NOT_FINITE = -3

_libraries = {}


class NativeLibrary:
    """The loaded native PipeStress library."""

    def __init__(self, path, cdll):
        self.path = path
        self._cdll = cdll
        cdll.nvx_version.restype = ctypes.c_char_p
        cdll.nvx_version.argtypes = []
        cdll.nvx_format_number.restype = ctypes.c_int
        cdll.nvx_format_number.argtypes = [
            ctypes.c_double, ctypes.c_int, ctypes.c_char_p,
            ctypes.c_char_p, ctypes.c_size_t]
        cdll.nvx_crc32.restype = ctypes.c_uint32
        cdll.nvx_crc32.argtypes = [
            ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]
        cdll.nvx_strerror.restype = ctypes.c_char_p
        cdll.nvx_strerror.argtypes = [ctypes.c_int]

    @property
    def version(self):
        return self._cdll.nvx_version().decode("ascii")

    def format_number(self, value, max_width, separator):
        """Text of ``value`` in at most ``max_width`` characters with the
        given decimal separator; raises ValueError when it cannot fit."""
        buffer = ctypes.create_string_buffer(64)
        code = self._cdll.nvx_format_number(
            float(value), int(max_width), separator.encode("utf-8"),
            buffer, len(buffer))
        if code < 0:
            raise ValueError(self._cdll.nvx_strerror(code).decode("ascii"),
                             code)
        return buffer.value.decode("utf-8")

    def crc32(self, data, crc=0):
        return self._cdll.nvx_crc32(crc, data, len(data))

    def __repr__(self):
        return "<NativeLibrary %s %s>" % (self.path, self.version)


def load_library(path):
    """Load the native library at ``path`` (ctypes.CDLL) and check that it is
    the PipeStress library this emulation speaks to.

    A missing file raises FileNotFoundException; a file that is no such
    library (not a shared library, or without the expected interface)
    raises BadImageFormatException."""
    if path is None:
        raise dotnet.ArgumentNullException("path")
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise dotnet.FileNotFoundException(
            "Could not load the native library '%s': the file does not exist."
            % path, path)
    key = os.path.realpath(path)
    library = _libraries.get(key)
    if library is not None:
        return library
    try:
        cdll = ctypes.CDLL(path)
    except OSError as error:
        raise dotnet.BadImageFormatException(
            "'%s' is not a valid native library: %s" % (path, error)) from None
    try:
        abi = ctypes.CFUNCTYPE(ctypes.c_int)(("nvx_abi_version", cdll))()
        for name in ("nvx_version", "nvx_format_number", "nvx_crc32",
                     "nvx_strerror"):
            getattr(cdll, name)
    except AttributeError:
        raise dotnet.BadImageFormatException(
            "'%s' is not the PipeStress native library (an entry point is "
            "missing)." % path) from None
    if abi != ABI_VERSION:
        raise dotnet.BadImageFormatException(
            "'%s' has interface version %d; version %d is required."
            % (path, abi, ABI_VERSION))
    library = _libraries[key] = NativeLibrary(path, cdll)
    return library


# ---------------------------------------------------------------------------
# The fre deck
# ---------------------------------------------------------------------------

FRE_VERSION = 1
FOOT = 0.3048
INCH = 0.0254
POUND_PER_CUBIC_FOOT = 16.018463373960138
POUND_FORCE = 4.4482216152605
ROTATION_FACTORS = {0: 1.0, 1: 180.0 / math.pi, 2: 1000.0}


def _indicator(connections):
    if connections == 0:
        return "I"
    if connections == 1:
        return "E"
    return "R" if connections == 2 else "T"


class _DeckBuilder:
    def __init__(self, library, max_field_length, decimal_separator):
        self.library = library
        self.max_length = max_field_length
        self.width = min(max_field_length, NUMBER_WIDTH)
        self.separator = decimal_separator
        self.lines = []

    def _number(self, value, width, what):
        try:
            return self.library.format_number(value, width, self.separator)
        except ValueError as error:
            raise dotnet.ArgumentException(
                "Cannot write %s = %r in a field of %d characters: %s."
                % (what, value, width, error.args[0])) from None

    def add(self, *fields, values=(), what=""):
        """Add a record: its fixed fields, then its numbers. Numbers get at
        most NUMBER_WIDTH characters each; when the record would be longer
        than the maximum, they share the room left equally (with fewer
        digits, as long as the native library can keep enough)."""
        head = " ".join(str(field) for field in fields)
        width = min(self.max_length, NUMBER_WIDTH)
        texts = [self._number(v, width, what) for v in values]
        line = " ".join([head] + texts)
        if len(line) > self.max_length and values:
            room = self.max_length - len(head) - len(values)
            if room >= len(values):
                width = room // len(values)
                texts = [self._number(v, width, what) for v in values]
                line = " ".join([head] + texts)
        if len(line) > self.max_length:
            raise dotnet.ArgumentException(
                "The fre record '%s' is %d characters long; the maximum "
                "field length is %d." % (line, len(line), self.max_length))
        self.lines.append(line)

    def text(self):
        body = "".join(line + "\n" for line in self.lines).encode("utf-8")
        end = "END %08X" % self.library.crc32(body)
        if len(end) > self.max_length:
            raise dotnet.ArgumentException(
                "The fre record '%s' does not fit the maximum field length "
                "%d." % (end, self.max_length))
        return body + (end + "\n").encode("ascii")


def fre_deck_bytes(library, content, *, max_field_length, rotation_units,
                   imperial, inline_restraints, inline_dlcs, inline_indi,
                   decimal_separator):
    """The bytes of the fre deck of ``content`` (see write_fre_deck)."""
    if isinstance(max_field_length, bool) or not isinstance(
            max_field_length, int) or max_field_length < 1:
        raise dotnet.ArgumentOutOfRangeException(
            "maxFieldLength",
            "The maximum field length must be a positive integer.")
    if rotation_units not in ROTATION_FACTORS or isinstance(
            rotation_units, bool):
        raise dotnet.ArgumentOutOfRangeException(
            "rotationUnits", "The rotation units must be 0, 1 or 2.")
    if not decimal_separator:
        raise dotnet.ArgumentException(
            "The decimal separator cannot be empty.", "decimalSeparator")

    length = 1.0 / FOOT if imperial else 1.0
    section = 1.0 / INCH if imperial else 1.0
    density = 1.0 / POUND_PER_CUBIC_FOOT if imperial else 1.0
    force = 1.0 / POUND_FORCE if imperial else 1.0
    rotation = ROTATION_FACTORS[rotation_units]

    nodes = list(content.get("nodes") or [])
    elements = list(content.get("elements") or [])
    supports = list(content.get("supports") or [])
    loads = list(content.get("loads") or [])
    connections = {node["id"]: 0 for node in nodes}
    for element in elements:
        for end in {element["from"], element["to"]}:
            if end in connections:
                connections[end] += 1

    deck = _DeckBuilder(library, max_field_length, decimal_separator)

    def restraint(s):
        deck.add("RESTRAINT", int(s["node"]), s["type"],
                 values=[s["angle"] * rotation],
                 what="the angle of the support at node %d" % s["node"])

    def dlc(load):
        deck.add("DLC", int(load["node"]),
                 values=[load[key] * force for key in ("fx", "fy", "fz")],
                 what="the load at node %d" % load["node"])

    def indi(node_id):
        count = connections[node_id]
        deck.add("INDI", int(node_id), _indicator(count), count)

    placement = {True: "INLINE", False: "SECTION"}
    deck.add("NORVEX-FRE", FRE_VERSION)
    deck.add("OPTION", "MAXFIELD", max_field_length)
    deck.add("OPTION", "ROTATION", rotation_units)
    deck.add("OPTION", "UNITS", "IMPERIAL" if imperial else "SI")
    deck.add("OPTION", "RESTRAINTS", placement[bool(inline_restraints)])
    deck.add("OPTION", "DLCS", placement[bool(inline_dlcs)])
    deck.add("OPTION", "INDI", placement[bool(inline_indi)])
    deck.add("MODULE", content.get("module", "Conduvia"))
    deck.add("NODES", len(nodes))
    for node in nodes:
        deck.add("NODE", int(node["id"]),
                 values=[node[key] * length for key in ("x", "y", "z")],
                 what="a coordinate of node %d" % node["id"])
        if inline_restraints:
            for s in supports:
                if s["node"] == node["id"]:
                    restraint(s)
        if inline_dlcs:
            for load in loads:
                if load["node"] == node["id"]:
                    dlc(load)
        if inline_indi:
            indi(node["id"])
    deck.add("ELEMENTS", len(elements))
    for e in elements:
        deck.add("ELEM", int(e["id"]), int(e["from"]), int(e["to"]),
                 values=[e["outerDiameter"] * section,
                         e["wallThickness"] * section, e["density"] * density],
                 what="a property of element %d" % e["id"])
    if not inline_restraints:
        deck.add("RESTRAINTS", len(supports))
        for s in supports:
            restraint(s)
    if not inline_dlcs:
        deck.add("DLCS", len(loads))
        for load in loads:
            dlc(load)
    if not inline_indi:
        deck.add("INDI", len(nodes))
        for node in nodes:
            indi(node["id"])
    return deck.text()


def write_atomically(path, data):
    """Write ``data`` (bytes) to ``path``: the file is complete or untouched.

    A temporary file in the same directory is filled, flushed to disk and
    renamed over the target. OS failures raise the .NET IO exceptions."""
    path = os.fspath(path)
    directory = os.path.dirname(path) or "."
    if not os.path.isdir(directory):
        raise dotnet.DirectoryNotFoundException(
            "Could not find a part of the path '%s'." % path)
    temporary = None
    try:
        handle, temporary = tempfile.mkstemp(
            dir=directory, prefix="." + os.path.basename(path) + ".",
            suffix=".tmp")
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
        temporary = None
    except OSError as error:
        raise dotnet.IOException(
            "Cannot write '%s': %s" % (path, error.strerror or error)) from None
    finally:
        if temporary is not None:
            try:
                os.unlink(temporary)
            except OSError:
                pass


def write_fre_deck(library, path, content, *, max_field_length,
                   rotation_units, imperial, inline_restraints, inline_dlcs,
                   inline_indi, decimal_separator):
    """Write the fre deck of ``content`` (a model's engineering content, SI)
    at ``path``, atomically: the file is complete or left as it was.

    Numbers are formatted by the native ``library`` with
    ``decimal_separator``; a value or record that does not fit
    ``max_field_length`` raises ArgumentException before anything is
    written."""
    if not isinstance(library, NativeLibrary):
        raise dotnet.InvalidOperationException(
            "The PipeStress native library is not loaded.")
    data = fre_deck_bytes(
        library, content, max_field_length=max_field_length,
        rotation_units=rotation_units, imperial=imperial,
        inline_restraints=inline_restraints, inline_dlcs=inline_dlcs,
        inline_indi=inline_indi, decimal_separator=decimal_separator)
    write_atomically(path, data)
