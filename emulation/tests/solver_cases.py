"""Models and helpers shared by the native and solver tests."""

import copy
import ctypes
import math
import os
import shutil
import subprocess
import sys

import pytest

from norvex_emulation import native

STEEL = {"outerDiameter": 0.1683, "wallThickness": 0.00711, "density": 7850.0}
GRAVITY = 9.80665


TESTS = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(TESTS, "..", "native", "solver")
EIGEN = "/usr/include/eigen3"
RULES = os.path.join(TESTS, "..", "src", "norvex_emulation", "format_rules.json")
GENERATOR = os.path.join(TESTS, "..", "native", "generate_format_rules.py")


def generate_format_rules(directory):
    """Writes the generated sources of the format rules (format_rules.h,
    FormatRules.cs) into `directory`, as the build does."""
    subprocess.run([sys.executable, GENERATOR, RULES, str(directory)], check=True, timeout=60)


def build_probe(directory, probe, *sources, optimise="-O1"):
    """Compiles the probe `probe` (a .cpp beside the tests) with the solver
    programs' `sources` (file names in native/solver) into `directory` and
    returns the program's path; skips the test without a C++ compiler or
    Eigen's headers."""
    compiler = shutil.which("g++") or shutil.which("c++")
    if not compiler or not os.path.isdir(EIGEN):
        pytest.skip("needs a C++ compiler and Eigen's headers")
    binary = os.path.join(str(directory), os.path.splitext(probe)[0])
    generated = os.path.join(str(directory), "generated")
    generate_format_rules(generated)
    subprocess.run([compiler, "-std=c++17", optimise, "-Wall", "-Wextra",
                    "-Werror", "-I", SOURCES, "-I", generated, "-isystem", EIGEN,
                    os.path.join(TESTS, probe)]
                   + [os.path.join(SOURCES, source) for source in sources]
                   + ["-o", binary], check=True, timeout=600)
    return binary


def tube_section(od, wt, nu):
    """Area, second moment of area and shear coefficient of a circular tube
    (the coefficient of a thick-walled tube in bending, by the wall ratio)."""
    inner = od - 2 * wt
    area = math.pi / 4 * (od ** 2 - inner ** 2)
    inertia = math.pi / 64 * (od ** 4 - inner ** 4)
    m = inner / od
    m2 = (1 + m * m) ** 2
    shear = 6 * (1 + nu) * m2 / ((7 + 6 * nu) * m2 + (20 + 12 * nu) * m * m)
    return area, inertia, shear

# An L-shaped line: anchored at node 1, guided at node 3, with a load at the
# corner (node 2), which is nearer to node 3.
L_SHAPE = {
    "module": "Conduvia",
    "nodes": [{"id": 1, "x": 0.0, "y": 0.0, "z": 0.0},
              {"id": 2, "x": 5.0, "y": 0.0, "z": 0.0},
              {"id": 3, "x": 5.0, "y": 4.0, "z": 0.0}],
    "elements": [dict(id=1, **{"from": 1, "to": 2, "layer": "P"}, **STEEL),
                 dict(id=2, **{"from": 2, "to": 3, "layer": "P"}, **STEEL)],
    "supports": [{"node": 1, "type": "ANCHOR", "angle": 0.0},
                 {"node": 3, "type": "GUIDE", "angle": math.pi / 2}],
    "loads": [{"node": 2, "fx": 100.0, "fy": 0.0, "fz": -1500.0}],
}


def element_mass(length, od=STEEL["outerDiameter"], wt=STEEL["wallThickness"],
                 density=STEEL["density"]):
    inner = od - 2 * wt
    return density * math.pi / 4 * (od * od - inner * inner) * length


def content(**changes):
    result = copy.deepcopy(L_SHAPE)
    result.update(copy.deepcopy(changes))
    return result


# The same line with a separate piece (elements 3, nodes 8 and 9, a load at 9)
# that reaches no support.
DISTANT = content(
    nodes=L_SHAPE["nodes"] + [{"id": 8, "x": 9.0, "y": 0.0, "z": 0.0},
                              {"id": 9, "x": 9.0, "y": 2.0, "z": 0.0}],
    elements=L_SHAPE["elements"] + [
        dict(L_SHAPE["elements"][0], id=3, **{"from": 8, "to": 9})],
    loads=[{"node": 9, "fx": 0.0, "fy": 0.0, "fz": -10.0}])


class Library:
    """The native PipeStress library through plain ctypes."""

    def __init__(self, path):
        cdll = self.cdll = ctypes.CDLL(path)
        cdll.nvx_version.restype = ctypes.c_char_p
        cdll.nvx_format_number.restype = ctypes.c_int
        cdll.nvx_format_number.argtypes = [
            ctypes.c_double, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
        cdll.nvx_crc32.restype = ctypes.c_uint32
        cdll.nvx_crc32.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]

    def format_number(self, value, width, separator):
        """The text, or ValueError with the library's (negative) code."""
        buffer = ctypes.create_string_buffer(64)
        code = self.cdll.nvx_format_number(value, width, separator.encode(), buffer, len(buffer))
        if code < 0:
            raise ValueError("cannot format", code)
        return buffer.value.decode()

    def crc32(self, data, crc=0):
        return self.cdll.nvx_crc32(crc, data, len(data))


def library():
    return Library(native.binary_path(native.NATIVE_LIBRARY))


DEFAULT_OPTIONS = dict(max_field_length=80, rotation_units=0, imperial=False,
                       inline_restraints=True, inline_dlcs=True,
                       inline_indi=True, decimal_separator=".")


def object_model_model(data):
    """The object model's Model holding ``data`` (layer "P" for every element)."""
    from Norvex.SDK import NorvexModule
    from Norvex.Conduvia.Core import Layer, Model
    model = Model(getattr(NorvexModule, data.get("module", "Conduvia")))
    model.Layers.Add(Layer("P"))
    for n in data["nodes"]:
        model.AddNode(n["id"], n["x"], n["y"], n["z"])
    for e in data["elements"]:
        model.AddElement(e["id"], e["from"], e["to"], "P", e["outerDiameter"],
                         e["wallThickness"], e["density"])
    for s in data["supports"]:
        model.AddSupport(s["node"], s["type"], s["angle"])
    for f in data["loads"]:
        model.AddLoad(f["node"], f["fx"], f["fy"], f["fz"])
    return model


def write_deck(path, model=None, **options):
    """Write the fre deck of ``model`` (content, default L_SHAPE) with the
    object model's writer; ``decimal_separator`` "," writes it under fr-FR."""
    import object_model
    from Norvex.Conduvia.Core import PSLibrary
    from System.Globalization import CultureInfo
    from System.Threading import Thread
    options = dict(DEFAULT_OPTIONS, **options)
    PSLibrary.Initialize(object_model.NATIVE_LIBRARY)
    thread = Thread.CurrentThread
    before = thread.CurrentCulture
    thread.CurrentCulture = CultureInfo("fr-FR" if options["decimal_separator"] == "," else "en-US")
    try:
        object_model_model(model or L_SHAPE).WriteFreFile(
            str(path), None, options["max_field_length"], options["rotation_units"], False,
            options["imperial"], options["inline_restraints"], options["inline_dlcs"],
            options["inline_indi"], False, None, None)
    finally:
        thread.CurrentCulture = before
    return path


def reseal(path, text):
    """Write a hand-edited deck with a correct checksum line."""
    body = "".join(line + "\n" for line in text.splitlines()
                   if not line.startswith("END "))
    crc = library().crc32(body.encode("ascii"))
    path.write_text(body + "END %08X\n" % crc)
    return path


def run(program, *args, cwd):
    return subprocess.run([native.binary_path(program)] + [str(a) for a in args],
                          cwd=cwd, capture_output=True, text=True, timeout=120)


def read_results(path):
    """A results file (summary or full results) as a dict."""
    from norvex_emulation import results
    return results.read(path)


def read_full_results(path):
    from norvex_emulation import results
    return results.read(path)


def aster_text(nodes, elements, supports, loads=(), material=None, keep=0):
    """An Aster input: nodes (id, x, y, z), elements (id, from, to, od, wt,
    density), supports (node, type, angle), loads (node, fx, fy, fz);
    material (young, poisson, alpha, reference, contents) makes it version 2."""
    lines = ["NORVEX-ASTER %d" % (2 if material else 1), "MODULE Conduvia",
             "KEEP-DISTANT %d" % keep]
    if material:
        lines.append("MATERIAL " + " ".join(repr(float(v)) for v in material))
    lines += ["NODE %d %r %r %r" % tuple(n) for n in nodes]
    lines += ["ELEM %d %d %d %r %r %r" % tuple(e) for e in elements]
    lines += ["SUPPORT %d %s %r" % tuple(s) for s in supports]
    lines += ["LOAD %d %r %r %r" % tuple(f) for f in loads]
    return "\n".join(lines + ["END"]) + "\n"
