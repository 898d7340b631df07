"""The aster program against OpenSees (openseespy, its shear-flexible elastic
beam, the model built by opensees_model) on 3D pipe routes with rests and
guides: displacements, rotations, reactions, reaction moments and element end
forces of the sustained, expansion and operating cases."""

import math

import pytest

from opensees_model import Model, solve_cases
from solver_cases import aster_text, read_full_results, run

try:
    import openseespy.opensees as ops
except (ImportError, RuntimeError) as reason:   # its loader raises RuntimeError
    pytest.skip("openseespy is not usable here: %s" % reason,
                allow_module_level=True)

OD, WT, RHO = 0.1683, 0.00711, 7850.0
E, NU = 2.0e11, 0.3
MATERIAL = (E, NU, 1.2e-5, 293.15, 0.0)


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


RISE = 80.0


def opensees_route(nodes, elements, supports, loads):
    return {"nodes": nodes, "elements": [e[:3] for e in elements],
            "supports": supports, "loads": loads, "od": OD, "wt": WT,
            "density": RHO, "young": E, "poisson": NU, "alpha": MATERIAL[2],
            "rise": RISE}


def opensees(route):
    """Per case: displacements, reactions and local end forces from
    OpenSees."""
    result = solve_cases(Model(ops, route))
    ops.wipe()
    return result


def largest_difference(ours, theirs, keys, columns):
    scale = max(abs(theirs[k][i]) for k in keys for i in columns)
    return max(abs(ours[k][i] - theirs[k][i]) for k in keys
               for i in columns) / scale


@pytest.mark.parametrize("case", ["SUS", "EXP", "OPE"])
@pytest.mark.parametrize("name", ROUTES)
def test_every_case_agrees_with_opensees(tmp_path, name, case):
    (nodes, elements, supports), loads = ROUTES[name]
    (tmp_path / "route.aster").write_text(
        aster_text(nodes, elements, supports, loads, MATERIAL))
    (tmp_path / "route.thf").write_text("NORVEX-THF 1\n" + "".join(
        "DT %d %r\n" % (e[0], RISE) for e in elements) + "END\n")
    done = run("aster", "route.aster", "route.thf", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    ours = read_full_results(tmp_path / "route.asfull")["cases"][case]
    theirs = opensees(opensees_route(nodes, elements, supports, loads))[case]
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
