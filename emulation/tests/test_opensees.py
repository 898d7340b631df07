"""The aster program against OpenSees (openseespy, its shear-flexible elastic
beam) on 3D pipe routes with rests and guides: displacements, rotations,
reactions, reaction moments and element end forces of the sustained case."""

import math

import pytest

from solver_cases import aster_text, read_full_results, run, tube_section

try:
    import openseespy.opensees as ops
except (ImportError, RuntimeError) as reason:   # its loader raises RuntimeError
    pytest.skip("openseespy is not usable here: %s" % reason,
                allow_module_level=True)

OD, WT, RHO = 0.1683, 0.00711, 7850.0
E, NU = 2.0e11, 0.3
MATERIAL = (E, NU, 1.2e-5, 293.15, 0.0)
GRAVITY = 9.80665


def route(legs, step=0.5, supports_every=4, close_at=None):
    """Nodes, elements and supports of a route: `legs` is a list of
    (direction, elements); an anchor at each end, a rest or guide (every
    third support a guide) every `supports_every` elements along horizontal
    legs, a guide in the middle of vertical legs. A route that closes comes
    back to node `close_at`: its last element ends there, with no anchor."""
    nodes, elements, supports = [(1, 0.0, 0.0, 0.0)], [], [(1, "ANCHOR", 0.0)]
    x = y = z = 0.0
    count = 0
    for leg, (direction, length) in enumerate(legs):
        dx, dy, dz = direction
        for k in range(length):
            x, y, z = x + step * dx, y + step * dy, z + step * dz
            count += 1
            if close_at and leg + 1 == len(legs) and k + 1 == length:
                assert nodes[close_at - 1][1:] == (x, y, z)
                elements.append((count, count, close_at, OD, WT, RHO))
                return nodes, elements, supports
            nodes.append((count + 1, x, y, z))
            elements.append((count, count, count + 1, OD, WT, RHO))
            inside = k + 1 < length
            if dz == 0 and inside and (k + 1) % supports_every == 0:
                if len(supports) % 3 == 0:
                    supports.append((count + 1, "GUIDE", math.atan2(dy, dx)))
                else:
                    supports.append((count + 1, "REST", 0.0))
            elif dz != 0 and inside and k + 1 == length // 2:
                supports.append((count + 1, "GUIDE", 0.0))
    supports.append((count + 1, "ANCHOR", 0.0))
    return nodes, elements, supports


ROUTES = {
    "plan-loop-with-riser": (
        route([((1, 0, 0), 12), ((0, 1, 0), 10), ((0, 0, 1), 8),
               ((-1, 0, 0), 12), ((0, -1, 0), 6)]),
        [(6, 0.0, 0.0, -800.0), (20, 300.0, -150.0, 0.0)]),
    "drop-and-branchless-zigzag": (
        route([((0, 1, 0), 9), ((1, 0, 0), 9), ((0, 0, -1), 6),
               ((0, 1, 0), 9), ((1, 0, 0), 5)], supports_every=3),
        [(15, 0.0, 500.0, -1200.0)]),
    # A loop that closes at a node no anchor holds: the factorisation fills
    # in around it.
    "loop-with-riser-and-drop": (
        route([((1, 0, 0), 12), ((0, 0, 1), 4), ((0, 1, 0), 8),
               ((-1, 0, 0), 6), ((0, 0, -1), 4), ((0, -1, 0), 8)],
              close_at=7),
        [(9, 0.0, 0.0, -800.0), (30, 250.0, 0.0, -400.0)]),
}


def section():
    return tube_section(OD, WT, NU)


def local_z(a, b):
    """The program's local z: x along the element, y horizontal (global z
    cross x), or global y for a vertical element; z = x cross y."""
    x = [bi - ai for ai, bi in zip(a, b)]
    n = math.sqrt(sum(v * v for v in x))
    x = [v / n for v in x]
    if abs(x[2]) > 1 - 1e-9:
        y = [0.0, 1.0, 0.0]
    else:
        y = [-x[1], x[0], 0.0]
        m = math.hypot(*y)
        y = [v / m for v in y]
    return [x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2],
            x[0] * y[1] - x[1] * y[0]]


def opensees(nodes, elements, supports, loads):
    """Displacements, reactions and local end forces from OpenSees."""
    area, inertia, shear = section()
    g = E / (2 * (1 + NU))
    weight = RHO * area * GRAVITY
    position = {n: (x, y, z) for n, x, y, z in nodes}
    vertical = {n: True for n in position}
    for _, a, b, *_ in elements:
        if abs(position[b][2] - position[a][2]) < 1e-12:
            vertical[a] = vertical[b] = False
        elif abs(position[b][0] - position[a][0]) > 1e-12 or \
                abs(position[b][1] - position[a][1]) > 1e-12:
            vertical[a] = vertical[b] = False
    ops.wipe()
    ops.model("basic", "-ndm", 3, "-ndf", 6)
    for n, x, y, z in nodes:
        ops.node(n, x, y, z)
    for node, kind, angle in supports:
        if kind == "ANCHOR":
            ops.fix(node, 1, 1, 1, 1, 1, 1)
        elif kind == "REST":
            ops.fix(node, 0, 0, 1, 0, 0, 0)
        elif vertical[node]:
            ops.fix(node, 1, 1, 0, 0, 0, 0)
        else:
            # The routes run along x or y: across is the other one.
            across_x = abs(math.sin(angle)) > 0.5
            ops.fix(node, int(across_x), int(not across_x), 1, 0, 0, 0)
    ops.timeSeries("Constant", 1)
    ops.pattern("Plain", 1, 1)
    for tag, a, b, *_ in elements:
        ops.geomTransf("Linear", tag, *local_z(position[a], position[b]))
        ops.element("ElasticTimoshenkoBeam", tag, a, b, E, g, area,
                    2 * inertia, inertia, inertia, shear * area,
                    shear * area, tag)
        # Gravity in local axes: local z is global z's component.
        zl = local_z(position[a], position[b])
        xl = [bi - ai for ai, bi in zip(position[a], position[b])]
        n = math.sqrt(sum(v * v for v in xl))
        yl = [zl[1] * xl[2] / n - zl[2] * xl[1] / n,
              zl[2] * xl[0] / n - zl[0] * xl[2] / n,
              zl[0] * xl[1] / n - zl[1] * xl[0] / n]
        ops.eleLoad("-ele", tag, "-type", "-beamUniform",
                    -weight * yl[2], -weight * zl[2], -weight * xl[2] / n)
    for node, fx, fy, fz in loads:
        ops.load(node, fx, fy, fz, 0.0, 0.0, 0.0)
    ops.system("FullGeneral")
    ops.numberer("Plain")
    ops.constraints("Plain")
    ops.integrator("LoadControl", 1.0)
    ops.algorithm("Linear")
    ops.analysis("Static")
    assert ops.analyze(1) == 0
    ops.reactions()
    result = {
        "displacements": {n: ops.nodeDisp(n) for n, *_ in nodes},
        "reactions": {s[0]: ops.nodeReaction(s[0]) for s in supports},
        "forces": {e[0]: ops.eleResponse(e[0], "localForce")
                   for e in elements},
    }
    ops.wipe()
    return result


def largest_difference(ours, theirs, keys, columns):
    scale = max(abs(theirs[k][i]) for k in keys for i in columns)
    return max(abs(ours[k][i] - theirs[k][i]) for k in keys
               for i in columns) / scale


@pytest.mark.parametrize("name", ROUTES)
def test_sustained_case_agrees_with_opensees(tmp_path, name):
    (nodes, elements, supports), loads = ROUTES[name]
    (tmp_path / "route.aster").write_text(
        aster_text(nodes, elements, supports, loads, MATERIAL))
    done = run("aster", "route.aster", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    ours = read_full_results(tmp_path / "route.asfull")["cases"]["SUS"]
    theirs = opensees(nodes, elements, supports, loads)
    node_ids = [n[0] for n in nodes]
    held = [s[0] for s in supports]
    # Each quantity against its own scale: translations, rotations, forces
    # and moments of reactions, each end's forces and moments.
    checks = [("displacements", node_ids, range(0, 3)),
              ("displacements", node_ids, range(3, 6)),
              ("reactions", held, range(0, 3)),
              ("reactions", held, range(3, 6))]
    checks += [("forces", [e[0] for e in elements], columns)
               for columns in (range(0, 3), range(3, 6), range(6, 9),
                               range(9, 12))]
    for key, keys, columns in checks:
        assert largest_difference(ours[key], theirs[key], keys, columns) \
            < 1e-7, (key, list(columns))
