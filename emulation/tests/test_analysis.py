"""The frame analysis of the solver programs against closed-form results,
refusal of mechanisms, inputs of the previous format version and file names
with spaces and non-ASCII letters."""

import math

import pytest

from solver_cases import (GRAVITY, aster_text, read_full_results, reseal, run,
                          tube_section, write_deck)

OD, WT, RHO = 0.1683, 0.00711, 7850.0
E, NU, ALPHA, TREF = 2.0e11, 0.3, 1.2e-5, 293.15
MATERIAL = (E, NU, ALPHA, TREF, 0.0)


def section():
    area, inertia, shear = tube_section(OD, WT, NU)
    g = E / (2 * (1 + NU))
    return area, inertia, shear * g * area   # A, I, shear stiffness kGA


def line(length, count, supports, start=1):
    """A straight pipe along x split into `count` elements."""
    nodes = [(start + i, length * i / count, 0.0, 0.0) for i in range(count + 1)]
    elements = [(i + 1, start + i, start + i + 1, OD, WT, RHO)
                for i in range(count)]
    return nodes, elements, supports


def solve(tmp_path, nodes, elements, supports, loads=(), thf=None,
          material=MATERIAL, name="model"):
    (tmp_path / (name + ".aster")).write_text(
        aster_text(nodes, elements, supports, loads, material))
    args = [name + ".aster"]
    if thf:
        (tmp_path / "t.thf").write_text(thf)
        args.append("t.thf")
    done = run("aster", *args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    results = read_full_results(tmp_path / (name + ".asfull"))
    for case in results["cases"].values():
        assert case["imbalance"] < 1e-9
    return results


# Each case: the model, the thermal input, and (computed, expected) pairs
# taken from the results.

def shear_flexibility():
    area, inertia, shear = section()
    return lambda length: length ** 3 / (3 * E * inertia) + length / shear


def cantilever(r):
    area, inertia, shear = section()
    w, length = RHO * area * GRAVITY, 5.0
    sus = r["cases"]["SUS"]
    pairs = [(sus["displacements"][5][2],
              -(w * length ** 4 / (8 * E * inertia) + w * length ** 2 / (2 * shear))),
             # The section turns by the bending alone: w L^3 / 6EI, the tip
             # going down along +x is a positive turn about y.
             (sus["displacements"][5][4], w * length ** 3 / (6 * E * inertia)),
             (sus["reactions"][1][2], w * length),
             (sus["reactions"][1][4], -w * length ** 2 / 2),
             (sus["stress"][1][0], w * length ** 2 / 2 * OD / 2 / inertia)]
    # Each node holds the pipe beyond it: shear w (L - x), moment
    # w (L - x)^2 / 2; the element before it gets the opposite.
    for element in (1, 2, 3, 4):
        x = (element - 1) * length / 4
        rest = length - x
        forces = sus["forces"][element]
        pairs += [(forces[2], w * rest), (forces[4], -w * rest ** 2 / 2),
                  (forces[0], 0.0), (forces[1], 0.0), (forces[3], 0.0),
                  (forces[5], 0.0)]
        if element > 1:
            before = sus["forces"][element - 1]
            pairs += [(before[8], -w * rest), (before[10], w * rest ** 2 / 2)]
    pairs += [(sus["forces"][4][8], 0.0), (sus["forces"][4][10], 0.0)]
    return pairs


TIP = (1.0e4, 500.0, -2000.0)   # tension, sideways, down


def tip_loaded(r):
    # Weightless cantilever of 2 m along x with a load at its tip: the root
    # carries N = fx, shears and moments fy L and fz L; the stress there is
    # N/A + M r/I with M the resultant of both bending moments.
    area, inertia, shear = section()
    length, (fx, fy, fz) = 2.0, TIP
    flex = shear_flexibility()(length)
    sus = r["cases"]["SUS"]
    root = [-fx, -fy, -fz, 0.0, fz * length, -fy * length]
    tip = [fx, fy, fz, 0.0, 0.0, 0.0]
    moment = math.hypot(fz * length, fy * length)
    return (list(zip(sus["forces"][1][:6], root)) +
            list(zip(sus["forces"][2][6:], tip)) +
            list(zip(sus["reactions"][1], root)) +
            list(zip(sus["displacements"][3],
                     [fx * length / (E * area), fy * flex, fz * flex, 0.0,
                      -fz * length ** 2 / (2 * E * inertia),
                      fy * length ** 2 / (2 * E * inertia)])) +
            [(sus["stress"][1][0], fx / area + moment * OD / 2 / inertia),
             (sus["stress"][2][1], fx / area)])


def propped(r):
    area, inertia, shear = section()
    w, length = RHO * area * GRAVITY, 6.0
    # The rest takes what makes the cantilever's tip deflection vanish
    # (3/8 of the weight in the slender limit).
    prop = w * (length ** 4 / (8 * E * inertia) + length ** 2 / (2 * shear)) / (
        length ** 3 / (3 * E * inertia) + length / shear)
    sus = r["cases"]["SUS"]
    pairs = [(sus["reactions"][7][2], prop),
             (sus["reactions"][1][2], w * length - prop),
             (sus["reactions"][1][4], -(w * length ** 2 / 2 - prop * length)),
             (prop / (w * length), pytest.approx(3 / 8, rel=0.01)),
             (sus["displacements"][7][2], 0.0),
             (sus["stress"][1][0],
              (w * length ** 2 / 2 - prop * length) * OD / 2 / inertia)]
    # The moment each node holds: that of the weight beyond it less the
    # rest's, w (L - x)^2 / 2 - R (L - x); it changes sign along the span.
    for element in range(1, 7):
        rest = length - (element - 1)
        pairs += [(sus["forces"][element][2], w * rest - prop),
                  (sus["forces"][element][4],
                   -(w * rest ** 2 / 2 - prop * rest))]
    return pairs


def fixed_fixed(r):
    area, _, _ = section()
    force = E * area * ALPHA * 80.0
    exp = r["cases"]["EXP"]
    pairs = [(exp["reactions"][1][0], force), (exp["reactions"][4][0], -force),
             (exp["forces"][2][0], force),           # compression at each end
             (exp["forces"][2][6], -force),
             (exp["stress"][2][0], -E * ALPHA * 80.0),
             (exp["stress"][2][1], -E * ALPHA * 80.0),
             (exp["displacements"][2][0], 0.0)]
    # Nothing bends or twists.
    pairs += [(v, 0.0) for element in (1, 2, 3)
              for i, v in enumerate(exp["forces"][element]) if i % 6]
    pairs += [(v, 0.0) for node in (1, 4) for v in exp["reactions"][node][1:]]
    return pairs


def l_bend(r):
    # Anchor at A, leg 1 (4 m along x) to the corner, leg 2 (3 m along y) to
    # B, which a guide holds across y: the growth of leg 1 bends leg 2.
    area, inertia, shear = section()
    l1, l2, dt = 4.0, 3.0, 150.0
    flexibility = (l2 ** 3 / (3 * E * inertia) + l2 / shear + l1 / (E * area)
                   + l2 ** 2 * l1 / (E * inertia))
    push = ALPHA * dt * l1 / flexibility
    exp = r["cases"]["EXP"]
    return [(exp["reactions"][3][0], -push), (exp["reactions"][1][0], push),
            (exp["reactions"][1][5], -push * l2),
            (exp["reactions"][1][1], 0.0), (exp["reactions"][3][2], 0.0)]


OUT_OF_PLANE = (2.0, 1.5, 3000.0)   # legs a (along x) and b (along y), load P


def out_of_plane_l(r):
    # Weightless L in plan, anchored at the end of leg a, loaded down at the
    # free end of leg b: leg a is twisted by P b and bent by P a.
    area, inertia, shear = section()
    a, b, p = OUT_OF_PLANE
    g = E / (2 * (1 + NU))
    flex = shear_flexibility()
    sus = r["cases"]["SUS"]
    pairs = [(sus["forces"][1][:6], [0.0, 0.0, p, p * b, -p * a, 0.0]),
             (sus["reactions"][1], [0.0, 0.0, p, p * b, -p * a, 0.0]),
             # Leg b's local y is -x: its root moment P b about x is -P b
             # about local y; it carries no torsion.
             (sus["forces"][2][:6], [0.0, 0.0, p, 0.0, -p * b, 0.0]),
             (sus["stress"][1][0], p * a * OD / 2 / inertia),
             (sus["stress"][2][0], p * b * OD / 2 / inertia),
             (sus["displacements"][3][2],
              -(flex(a) + flex(b) + p * a * b ** 2 / (g * 2 * inertia) / p) * p),
             # Leg a's end turns about x by the twist P b a / GJ.
             (sus["displacements"][2][3], -p * b * a / (g * 2 * inertia))]
    return [pair for got, expected in pairs
            for pair in (zip(got, expected) if isinstance(got, list)
                         else [(got, expected)])]


def weightless(elements):
    return [e[:5] + (0.0,) for e in elements]


def tip_model():
    nodes, elements, supports = line(2.0, 2, [(1, "ANCHOR", 0.0)])
    return nodes, weightless(elements), supports


CASES = {
    "cantilever-self-weight": (line(5.0, 4, [(1, "ANCHOR", 0.0)]), (), None,
                               cantilever),
    "cantilever-tip-load": (tip_model(), [(3,) + TIP], None, tip_loaded),
    "propped-cantilever": (line(6.0, 6, [(1, "ANCHOR", 0.0),
                                         (7, "REST", 0.0)]), (), None, propped),
    "fixed-fixed-thermal": (line(3.0, 3, [(1, "ANCHOR", 0.0),
                                          (4, "ANCHOR", 0.0)]), (),
                            "NORVEX-THF 1\n" + "".join(
                                "DT %d 80\n" % i for i in (1, 2, 3)) + "END\n",
                            fixed_fixed),
    "fixed-fixed-temperatures": (line(3.0, 3, [(1, "ANCHOR", 0.0),
                                               (4, "ANCHOR", 0.0)]), (),
                                 "NORVEX-THF 2\n" + "".join(
                                     "TEMP %d %r\n" % (i, TREF + 80)
                                     for i in (1, 2, 3)) + "END\n",
                                 fixed_fixed),
    "l-bend-thermal": (([(1, 0.0, 0.0, 0.0), (2, 4.0, 0.0, 0.0),
                         (3, 4.0, 3.0, 0.0)],
                        [(1, 1, 2, OD, WT, RHO), (2, 2, 3, OD, WT, RHO)],
                        [(1, "ANCHOR", 0.0), (3, "GUIDE", math.pi / 2)]), (),
                       "NORVEX-THF 1\nDT 1 150\nDT 2 150\nEND\n", l_bend),
    "out-of-plane-l-torsion": (
        ([(1, 0.0, 0.0, 0.0), (2, OUT_OF_PLANE[0], 0.0, 0.0),
          (3, OUT_OF_PLANE[0], OUT_OF_PLANE[1], 0.0)],
         [(1, 1, 2, OD, WT, 0.0), (2, 2, 3, OD, WT, 0.0)],
         [(1, "ANCHOR", 0.0)]),
        [(3, 0.0, 0.0, -OUT_OF_PLANE[2])], None, out_of_plane_l),
}


@pytest.mark.parametrize("name", CASES)
def test_closed_form_results(tmp_path, name):
    (nodes, elements, supports), loads, thf, check = CASES[name]
    results = solve(tmp_path, nodes, elements, supports, loads, thf=thf)
    for got, expected in check(results):
        if not hasattr(expected, "expected"):
            expected = pytest.approx(expected, rel=1e-6, abs=1e-6)
        assert got == expected
    # The operating case is the sum of the other two.
    ope, sus, exp = (results["cases"][c]["reactions"] for c in
                     ("OPE", "SUS", "EXP"))
    for node in ope:
        assert ope[node] == pytest.approx(
            [a + b for a, b in zip(sus[node], exp[node])], rel=1e-9, abs=1e-6)


def kinked_on_guides(kink):
    """Nine 1 m elements along x on a rest and three guides, the last three
    turned by `kink` in plan: only the kink holds the line along its length
    and about its axis."""
    nodes, elements, x, y = [(1, 0.0, 0.0, 0.0)], [], 0.0, 0.0
    for k in range(9):
        angle = 0.0 if k < 6 else -kink
        x, y = x + math.cos(angle), y + math.sin(angle)
        nodes.append((k + 2, x, y, 0.0))
        elements.append((k + 1, k + 1, k + 2, OD, WT, RHO))
    supports = [(1, "REST", 0.0), (2, "GUIDE", 0.0), (6, "GUIDE", 0.0),
                (10, "GUIDE", -kink)]
    return nodes, elements, supports


def test_a_turn_about_a_far_axis_is_described_as_a_move(tmp_path):
    # Kinked by 3e-5, the line is free to spin about its own axis and,
    # nearly, to slide along it: a turn about an axis some 10^5 m away,
    # which moves the whole line alike.
    (tmp_path / "m.aster").write_text(aster_text(*kinked_on_guides(3e-5)))
    done = run("aster", "m.aster", cwd=tmp_path)
    assert done.returncode == 5, done.stderr
    message = done.stderr.splitlines()[-1]
    assert message.count("turn about") == 1 and message.count("move along") == 1
    through = message.split("turn about the axis through (")[1].split(")")[0]
    assert 0 < float(through.split(",")[0]) < 9      # an axis through the line
    along = message.split("move along (")[1].split(")")[0]
    assert [abs(float(v)) for v in along.split(",")] == [
        pytest.approx(1.0), pytest.approx(0.0, abs=1e-4), 0.0]


@pytest.mark.parametrize("supports, free", [
    ([(1, "REST", 0.0), (3, "REST", 0.0)], "free to move along"),
    ([(1, "GUIDE", 0.0), (3, "GUIDE", 0.0)], "free to move along (1, 0, 0)"),
    ([(1, "REST", 0.0), (2, "GUIDE", math.pi / 2), (3, "REST", 0.0)],
     "free to turn about the axis through"),
], ids=["two-rests", "two-guides-along-the-pipe", "rotation-left-free"])
def test_mechanism_is_refused_with_where_it_is_free(tmp_path, supports, free):
    nodes, elements, _ = line(4.0, 2, supports)
    stale = tmp_path / "m.asfull"
    stale.write_text("results of an earlier run\n")
    (tmp_path / "m.aster").write_text(aster_text(nodes, elements, supports))
    done = run("aster", "m.aster", cwd=tmp_path)
    assert done.returncode == 5
    assert "mechanism: the part with nodes 1, 2 and 3 is " in done.stderr
    assert free in done.stderr
    assert not stale.exists() and not (tmp_path / "m.asres").exists()


def test_previous_input_version_reads_with_carbon_steel_defaults(tmp_path):
    nodes, elements, supports = line(5.0, 2, [(1, "ANCHOR", 0.0)])
    old = solve(tmp_path, nodes, elements, supports, material=None, name="old")
    assert old["material"] == {"young": 2.03e11, "poisson": 0.3,
                               "alpha": 1.2e-5, "reference": 293.15,
                               "contentsDensity": 0.0}
    new = solve(tmp_path, nodes, elements, supports,
                material=(2.03e11, 0.3, 1.2e-5, 293.15, 0.0), name="new")
    assert old["cases"] == new["cases"]
    # Contents add their weight to the sustained case.
    full = solve(tmp_path, nodes, elements, supports,
                 material=(2.03e11, 0.3, 1.2e-5, 293.15, 1000.0), name="full")
    inner = math.pi / 4 * (OD - 2 * WT) ** 2
    assert full["cases"]["SUS"]["reactions"][1][2] == pytest.approx(
        new["cases"]["SUS"]["reactions"][1][2] + 1000.0 * inner * 5.0 * GRAVITY)


def test_names_with_spaces_and_non_ascii_letters(tmp_path):
    nodes, elements, supports = line(2.0, 1, [(1, "ANCHOR", 0.0)])
    name = "Zürich plant 100%"
    (tmp_path / (name + ".aster")).write_text(
        aster_text(nodes, elements, supports))
    (tmp_path / "été 1.thf").write_text("NORVEX-THF 1\n# chaud: 80 °C\nEND\n")
    done = run("aster", name + ".aster", "été 1.thf", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    full = read_full_results(tmp_path / (name + ".asfull"))
    assert (full["input"], full["thermal-input"]) == (name + ".aster",
                                                       "été 1.thf")
    summary = tmp_path / (name + ".asres")
    assert read_full_results(summary)["input"] == name + ".aster"
    # The summary stays one ASCII field per name for readers of version 1.
    assert "INPUT Z%C3%BCrich%20plant%20100%25.aster" in summary.read_text(
        encoding="ascii").splitlines()


@pytest.mark.parametrize("material, message", [
    ("MATERIAL 2.1e11 0.29 1.1e-5 288.15 998", None),
    ("MATERIAL 2.1e11 0.5 1.1e-5 288.15 998", "Poisson's ratio"),
    ("MATERIAL 2.1e11 0.29 1.1e-5 -1 998", "installation temperature"),
])
def test_fre_deck_version_2_carries_the_material(tmp_path, material, message):
    deck = write_deck(tmp_path / "plant.fre")
    text = deck.read_text()
    assert text.startswith("NORVEX-FRE 2\n")
    reseal(deck, text.replace("MODULE Conduvia\n",
                              "MODULE Conduvia\n" + material + "\n"))
    done = run("pipestress", "plant.fre", cwd=tmp_path)
    if message:
        assert done.returncode == 2 and message in done.stderr
        return
    assert done.returncode == 0, done.stderr
    assert read_full_results(tmp_path / "plant.psfull")["material"] == {
        "young": 2.1e11, "poisson": 0.29, "alpha": 1.1e-5,
        "reference": 288.15, "contentsDensity": 998.0}


# ---- Geometry edges, numbers beyond range, temporaries -------------------

def kinked_line(kink, count=20):
    """A line of 1 m elements on guides only, turning by `kink` in plan
    half-way: only the kink holds it along its length."""
    nodes, elements, supports = [(1, 0.0, 0.0, 0.0)], [], []
    x = y = 0.0
    for k in range(count):
        angle = 0.0 if k < count // 2 else kink
        x, y = x + math.cos(angle), y + math.sin(angle)
        nodes.append((k + 2, x, y, 0.0))
        elements.append((k + 1, k + 1, k + 2, OD, WT, RHO))
    supports = [(n, "GUIDE", 0.0 if n <= count // 2 + 1 else kink)
                for n in range(1, count + 2)]
    return nodes, elements, supports


@pytest.mark.parametrize("kink, warned", [(1e-4, True), (0.3, False)])
def test_near_mechanism_is_warned_in_results_and_run_log(tmp_path, kink,
                                                         warned):
    nodes, elements, supports = kinked_line(kink)
    (tmp_path / "k.aster").write_text(aster_text(
        nodes, elements, supports, [(5, 100.0, 0.0, 0.0)], MATERIAL))
    done = run("aster", "k.aster", cwd=tmp_path)
    results = read_full_results(tmp_path / "k.asfull")
    found = [w for w in results["warnings"] if "close to a mechanism" in w]
    if not warned:
        assert done.returncode == 0 and not found
        return
    assert done.returncode == 1, done.stderr
    assert results["status"] == "WARNINGS"
    assert found and "more than the model's size (20 m)" in found[0]
    assert "warning: " + found[0] in done.stderr


@pytest.mark.parametrize("span, short, message", [
    (10.0, 0.0, "element 2 has zero length"),
    # Between two 5 m elements, 10 nm is 5e8 times as stiff: it joins rigidly.
    (10.0, 1e-8, "element 2 is 1e-08 m long, 5e+08 times as stiff as element "
                 "1 beside it: it joins its nodes rigidly"),
    (10.0, 5e-5, "element 2 is only 5e-05 m long, 100000 times as stiff as "
                 "element 1 beside it; its results may be inaccurate"),
    # The same 10 nm between two 2.5 cm elements is an element of its own.
    (0.05, 1e-8, "element 2 is only 1e-08 m long, 2.5e+06 times as stiff as "
                 "element 1 beside it; its results may be inaccurate"),
], ids=["zero", "10nm-in-10m", "50um-in-10m", "10nm-in-5cm"])
def test_short_elements_by_their_contrast_with_their_neighbours(
        tmp_path, span, short, message):
    # Anchored cantilever along x with a short element after the root.
    nodes = [(1, 0.0, 0.0, 0.0), (2, span / 2, 0.0, 0.0),
             (3, span / 2 + short, 0.0, 0.0), (4, span, 0.0, 0.0)]
    elements = [(1, 1, 2, OD, WT, RHO), (2, 2, 3, OD, WT, RHO),
                (3, 3, 4, OD, WT, RHO)]
    (tmp_path / "s.aster").write_text(aster_text(
        nodes, elements, [(1, "ANCHOR", 0.0)], [(4, 0.0, 0.0, -100.0)],
        MATERIAL))
    done = run("aster", "s.aster", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == ["aster: warning: " + message]
    results = read_full_results(tmp_path / "s.asfull")
    assert results["warnings"] == [message]
    # Rigid or not, the root holds the same load.
    area, _, _ = section()
    weight = RHO * area * GRAVITY * span
    assert results["cases"]["SUS"]["reactions"][1][2] == pytest.approx(
        weight + 100.0, rel=1e-6)


def test_long_routes_of_short_elements_warn_of_nothing(tmp_path):
    # 51 km of 0.5 m elements in a straight line on rests, and a 2 mm
    # element beside 0.5 m ones (250 times as stiff: an ordinary short
    # piece): nothing to warn of, whatever the extent.
    count = 102000
    nodes = [(i + 1, 0.5 * i, 0.0, 0.0) for i in range(count + 1)]
    nodes[1] = (2, 0.002, 0.0, 0.0)
    elements = [(i + 1, i + 1, i + 2, OD, WT, RHO) for i in range(count)]
    supports = [(1, "ANCHOR", 0.0)] + [(n, "REST", 0.0)
                                       for n in range(5, count + 2, 4)] + [
        (count + 1, "ANCHOR", 0.0)]
    (tmp_path / "r.aster").write_text(aster_text(nodes, elements, supports,
                                                 material=MATERIAL))
    done = run("aster", "r.aster", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    summary = read_full_results(tmp_path / "r.asres")
    assert summary["status"] == "OK" and summary["warnings"] == []
    # Each 0.5 m span between rests carries its own weight.
    area, _, _ = section()
    reaction = dict((r["node"], r["fz"]) for r in summary["reactions"])[9]
    assert reaction == pytest.approx(RHO * area * GRAVITY * 2.0, rel=1e-3)


def test_results_of_many_records_keep_every_record_once_in_order(tmp_path):
    # Enough records of each kind for the writer to make them in several
    # pieces on its two threads; element ids scrambled and nodes listed
    # from the far end, so that the files' order is the model's alone.
    count = 5000
    nodes = [(count + 1 - i, 0.5 * i, 0.0, 0.0) for i in range(count + 1)]
    ids = [(7919 * i) % count + 1 for i in range(count)]
    elements = [(ids[i], count + 1 - i, count - i, OD, WT, RHO)
                for i in range(count)]
    supports = [(count + 1, "ANCHOR", 0.0)] + [
        (n, "REST", 0.0) for n in range(count - 3, 0, -4)]
    (tmp_path / "p.aster").write_text(aster_text(nodes, elements, supports,
                                                 material=MATERIAL))
    done = run("aster", "p.aster", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    node_ids = [n[0] for n in nodes]
    full = (tmp_path / "p.asfull").read_text().splitlines()
    summary = (tmp_path / "p.asres").read_text().splitlines()
    assert full[-1] == summary[-1] == "END"

    def fields(lines, record, width):
        rows = [line.split() for line in lines
                if line.startswith(record + " ")]
        assert {len(row) for row in rows} == {width + 2}
        return [int(row[1]) for row in rows]

    assert fields(summary, "ELEMENT", 3) == fields(full, "ELEMENT", 3) == ids
    assert [line for line in summary if line.startswith("ELEMENT ")] == [
        line for line in full if line.startswith("ELEMENT ")]
    starts = [full.index("CASE " + name) for name in ("SUS", "EXP", "OPE")]
    for start, end in zip(starts, starts[1:] + [len(full)]):
        case = full[start:end]
        assert case.count("END-CASE") == 1
        assert fields(case, "DISPLACEMENT", 6) == node_ids
        assert fields(case, "END-FORCES", 12) == fields(case, "STRESS", 2) == ids
        body = [line.split()[0] for line in case
                if line.startswith(("END-FORCES ", "STRESS "))]
        assert body == ["END-FORCES", "STRESS"] * count


def test_a_long_list_of_warnings_is_counted_after_the_first_ones(tmp_path):
    # Thirty elements that reach no support: every one warned in the
    # results, the first ten and the count on standard error.
    nodes, elements, supports = line(2.0, 1, [(1, "ANCHOR", 0.0)])
    nodes = nodes + [(100 + i, 10.0 + i, 0.0, 0.0) for i in range(31)]
    elements = elements + [(10 + i, 100 + i, 101 + i, OD, WT, RHO)
                           for i in range(30)]
    (tmp_path / "w.aster").write_text(aster_text(nodes, elements, supports,
                                                 material=MATERIAL))
    done = run("aster", "w.aster", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    expected = ["element %d reaches no support; left out of the analysis"
                % (10 + i) for i in range(30)]
    assert read_full_results(tmp_path / "w.asfull")["warnings"] == expected
    assert done.stderr.splitlines() == [
        "aster: warning: " + w for w in expected[:10]] + [
        "aster: warning: 20 more warnings, 30 in all in the results files"]
    assert done.stdout.endswith("finished with 30 warnings\n")


@pytest.mark.parametrize("load, record", [
    ((1e308, 0.0, 0.0), "the STRESS of element 1 in the SUS case"),
    ((0.0, 1.7e308, 1.7e308), "the END-FORCES of element 1 in the SUS case"),
    ((0.0, 0.0, -1e300), None),        # huge but finite: a result
], ids=["1e308", "bending-overflows", "1e300"])
def test_results_beyond_the_range_of_numbers_fail_the_run(tmp_path, load,
                                                          record):
    nodes, elements, supports = line(2.0, 2, [(1, "ANCHOR", 0.0)])
    stale = tmp_path / "m.asfull"
    stale.write_text("results of an earlier run\n")
    (tmp_path / "m.aster").write_text(aster_text(
        nodes, elements, supports, [(3,) + load], MATERIAL))
    done = run("aster", "m.aster", cwd=tmp_path)
    if record is None:
        # It moves far more than the model is long: warned, not refused.
        assert done.returncode == 1, done.stderr
        assert "node 3 moves 1.15159e+294 m" in done.stderr
        results = read_full_results(stale)
        assert all(math.isfinite(v) for case in results["cases"].values()
                   for table in ("displacements", "reactions", "forces")
                   for values in case[table].values() for v in values)
        return
    assert done.returncode == 6, done.stderr
    assert record + " is not a finite number" in done.stderr
    assert not stale.exists() and not (tmp_path / "m.asres").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.aster"]


def test_a_summary_total_beyond_range_fails_the_run(tmp_path):
    # A piece that reaches no support, kept in the totals, so dense that its
    # mass (2.2e307 kg) is a number and its weight is not: the results would
    # hold "inf", which no reader takes.
    nodes, elements, supports = line(2.0, 1, [(1, "ANCHOR", 0.0)])
    nodes += [(8, 10.0, 0.0, 0.0), (9, 70.0, 0.0, 0.0)]
    elements += [(5, 8, 9, OD, WT, 1e308)]
    stale = tmp_path / "m.asfull"
    stale.write_text("results of an earlier run\n")
    (tmp_path / "m.aster").write_text(aster_text(nodes, elements, supports,
                                                 material=MATERIAL, keep=1))
    done = run("aster", "m.aster", cwd=tmp_path)
    assert done.returncode == 6, done.stderr
    assert "is not a finite number" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.aster"]


def test_temporaries_never_follow_a_planted_link(tmp_path):
    # A link planted where the programs used to put their temporary (the
    # results' name, ".tmp" and the process id, known to whoever starts it).
    nodes, elements, supports = line(2.0, 2, [(1, "ANCHOR", 0.0)])
    (tmp_path / "m.aster").write_text(aster_text(nodes, elements, supports))
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    import subprocess
    from norvex_emulation import native
    script = ('for f in m.asfull m.asres; do ln -s victim "$f.tmp$$"; done; '
              'umask 027; exec "$0" m.aster')
    done = subprocess.run(["sh", "-c", script, native.binary_path("aster")],
                          cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert victim.read_text() == "precious\n"
    assert read_full_results(tmp_path / "m.asfull")["status"] == "OK"
    # Nothing else left behind but the planted links; the results follow
    # the umask like any file the user writes.
    assert sorted(p.name for p in tmp_path.iterdir()
                  if not p.is_symlink()) == ["m.asfull", "m.asres",
                                             "m.aster", "victim"]
    for name in ("m.asfull", "m.asres"):
        assert (tmp_path / name).stat().st_mode & 0o777 == 0o640


# ---- Guards: the equilibrium check and the near-singular factors ---------

def split_cantilever(length, short, count=10):
    """A cantilever along x of `count` equal elements under its weight, with
    an element `short` long in the middle (element count // 2 + 1)."""
    xs = [length * i / count for i in range(count + 1)]
    middle = count // 2
    xs = xs[:middle + 1] + [x + short for x in xs[middle:]]
    nodes = [(i + 1, x, 0.0, 0.0) for i, x in enumerate(xs)]
    elements = [(i + 1, i + 1, i + 2, OD, WT, RHO) for i in range(count + 1)]
    return nodes, elements, [(1, "ANCHOR", 0.0)]


@pytest.mark.parametrize("length, short, refused", [
    # A 0.1 mm element in a 1 km cantilever, a million times as stiff as its
    # neighbours: the balance fails by about 0.2 %.
    (1000.0, 1e-4, (1e-4, 1e-2)),
    # A 1 cm element there: by about 1e-5, still beyond the tolerance.
    (1000.0, 1e-2, (1e-6, 1e-4)),
    # A 1 mm element in a 30 m cantilever: within 1e-7, solved.
    (30.0, 1e-3, None),
], ids=["1km-0.1mm", "1km-1cm", "30m-1mm"])
def test_a_failed_balance_is_refused_beyond_its_tolerance(tmp_path, length,
                                                          short, refused):
    (tmp_path / "c.aster").write_text(aster_text(
        *split_cantilever(length, short), material=MATERIAL))
    done = run("aster", "c.aster", cwd=tmp_path)
    if refused:
        assert done.returncode == 6, done.stderr
        message = done.stderr.splitlines()[-1]
        assert "equilibrium check failed in the SUS case" in message
        relative = float(message.split("(relative ")[1].split(")")[0])
        assert refused[0] < relative < refused[1]
        contrast = length / 10 / short
        assert ("element 6 is only %s m long, %s times as stiff as element 5 "
                "beside it, which the solve's round-off makes the likely cause"
                % (format(short, "g"), format(contrast, "g"))) in message
        assert sorted(p.name for p in tmp_path.iterdir()) == ["c.aster"]
        return
    assert (done.returncode, done.stderr) == (0, "")
    results = read_full_results(tmp_path / "c.asfull")
    assert max(c["imbalance"] for c in results["cases"].values()) < 1e-7
    area, _, _ = section()
    assert results["cases"]["SUS"]["reactions"][1][2] == pytest.approx(
        RHO * area * GRAVITY * (length + short), rel=1e-7)


def test_nearly_singular_factors_are_warned_on_either_side_of_the_limit(
        tmp_path):
    # Kinked by 7e-5 or 1e-4 the line on guides stands (its supports hold
    # every rigid motion), but only just: its smallest pivot is below 1e-12
    # of its largest, and that ratio is the only sign (under its weight it
    # hardly moves). The soft motion's stiffness goes with the kink squared,
    # and so does the ratio. Kinked by 2e-4 it is above the limit.
    ratios = {}
    area, _, _ = section()
    for kink in (7e-5, 1e-4, 2e-4):
        name = "k%g" % kink
        (tmp_path / (name + ".aster")).write_text(aster_text(
            *kinked_on_guides(kink), material=MATERIAL))
        done = run("aster", name + ".aster", cwd=tmp_path)
        results = read_full_results(tmp_path / (name + ".asfull"))
        sus = results["cases"]["SUS"]
        assert sum(r[2] for r in sus["reactions"].values()) == pytest.approx(
            RHO * area * GRAVITY * 9.0, rel=1e-9)
        if kink == 2e-4:
            assert (done.returncode, done.stderr, results["status"]) == (
                0, "", "OK")
            continue
        assert done.returncode == 1, done.stderr
        assert results["status"] == "WARNINGS"
        [warning] = results["warnings"]
        assert done.stderr == "aster: warning: " + warning + "\n"
        prefix = ("the model is close to a mechanism: the stiffness matrix is "
                  "nearly singular (smallest to largest pivot ")
        assert warning.startswith(prefix) and warning.endswith(")")
        ratios[kink] = float(warning[len(prefix):-1])
        assert 1e-14 < ratios[kink] < 1e-12
    assert ratios[7e-5] / ratios[1e-4] == pytest.approx(0.49, rel=0.02)
