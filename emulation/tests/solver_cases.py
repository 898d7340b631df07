"""Models and helpers shared by the native and solver tests."""

import copy
import math
import subprocess

from norvex_emulation import native

STEEL = {"outerDiameter": 0.1683, "wallThickness": 0.00711, "density": 7850.0}
GRAVITY = 9.80665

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


def library():
    return native.load_library(native.binary_path("Norvex.PipeStress.lib"))


DEFAULT_OPTIONS = dict(max_field_length=80, rotation_units=0, imperial=False,
                       inline_restraints=True, inline_dlcs=True,
                       inline_indi=True, decimal_separator=".")


def write_deck(path, model=None, **options):
    native.write_fre_deck(library(), str(path), model or L_SHAPE,
                          **dict(DEFAULT_OPTIONS, **options))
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
    from norvex_emulation.solvers import parse_results
    return parse_results(path.read_text(), str(path))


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
