"""Cross-check of the aster program against CalculiX on a 3D pipe route:
displacements at every node, reactions at the translational supports, and
the anchor's force by the balance of CalculiX's own results (its reactions at
nodes with held rotations are not reliable)."""

import math

import pytest

from calculix_cases import PipeModel, run_calculix
from solver_cases import read_full_results, run

ROUTE = PipeModel(
    nodes={1: (0, 0, 0), 2: (3, 0, 0), 3: (6, 0, 0), 4: (6, 2, 0),
           5: (6, 4, 0), 6: (6, 4, 3), 7: (9, 4, 3), 8: (11.5, 5.5, 3)},
    elements=[(1, 1, 2), (2, 2, 3), (3, 3, 4), (4, 4, 5), (5, 5, 6),
              (6, 6, 7), (7, 7, 8)],
    supports=[(1, "ANCHOR", 0.0), (2, "REST", 0.0),
              (4, "GUIDE", math.pi / 2), (7, "REST", 0.0),
              (8, "GUIDE", math.atan2(1.5, 2.5))],
    loads=[(5, 0.0, 0.0, -2000.0), (6, 300.0, -200.0, 0.0)],
    rise=120.0)


def close(got, expected, scale):
    return abs(got - expected) <= 0.01 * abs(expected) + 1e-3 * scale


@pytest.mark.parametrize("case", ["SUS", "EXP"])
def test_aster_agrees_with_calculix(tmp_path, case):
    (tmp_path / "route.aster").write_text(ROUTE.aster())
    (tmp_path / "route.thf").write_text(ROUTE.thf())
    done = run("aster", "route.aster", "route.thf", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    ours = read_full_results(tmp_path / "route.asfull")["cases"][case]
    theirs = run_calculix(str(tmp_path), "route", ROUTE.calculix(case, 64))

    scale = max(max(abs(v) for v in u) for u in theirs["U"].values())
    for node in ROUTE.nodes:
        for got, expected in zip(ours["displacements"][node][:3],
                                 theirs["U"][node]):
            assert close(got, expected, scale), (node, got, expected)

    translational = [n for n, kind, _ in ROUTE.supports if kind != "ANCHOR"]
    scale = max(max(abs(v) for v in theirs["RF"][n]) for n in translational)
    for node in translational:
        for got, expected in zip(ours["reactions"][node][:3],
                                 theirs["RF"][node]):
            assert close(got, expected, scale), (node, got, expected)

    applied = [0.0, 0.0, -ROUTE.weight() if case == "SUS" else 0.0]
    if case == "SUS":
        for _, *force in ROUTE.loads:
            applied = [a + f for a, f in zip(applied, force)]
    anchor = [-a - sum(theirs["RF"][n][i] for n in translational)
              for i, a in enumerate(applied)]
    for got, expected in zip(ours["reactions"][1][:3], anchor):
        assert close(got, expected, scale), (got, expected)
