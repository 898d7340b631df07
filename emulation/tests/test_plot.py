"""The plot command: a PNG of a model, with the stresses, the deflected
shape and the reactions of its full results.  The figure's content is
checked (artists, colour-bar range against the results), not its pixels."""

import itertools
import json
import math
import os
import re

import pytest
from matplotlib.text import Text

from norvex_emulation import plot
from norvex_emulation.__main__ import main
from solver_cases import aster_text, read_full_results, run

NODES = [(1, 0.0, 0.0, 0.0), (2, 4.0, 0.0, 0.0), (3, 4.0, 3.0, 0.0)]
ELEMENTS = [(1, 1, 2, 0.1683, 0.00711, 7850.0), (2, 2, 3, 0.1683, 0.00711,
                                                  7850.0)]
SUPPORTS = [(1, "ANCHOR", 0.0), (3, "REST", 0.0)]


def make_study(directory, name, nodes, elements, supports, loads=()):
    """A velm document and its full results (Aster), beside each other."""
    stem = directory / name
    stem.with_suffix(".velm").write_text(json.dumps({
        "format": "norvex-velm", "version": 1, "module": "Conduvia",
        "nodes": [dict(zip("id x y z".split(), n)) for n in nodes],
        "elements": [{"id": e[0], "from": e[1], "to": e[2]} for e in elements],
        "supports": [{"node": s[0], "type": s[1], "angle": s[2]}
                     for s in supports]}), encoding="utf-8")
    stem.with_suffix(".aster").write_text(aster_text(nodes, elements,
                                                     supports, loads))
    assert run("aster", stem.with_suffix(".aster").name,
               cwd=directory).returncode == 0
    return stem


@pytest.fixture
def study(tmp_path):
    return make_study(tmp_path, "Zürich plant", NODES, ELEMENTS, SUPPORTS)


# Nodes a few centimetres apart on a 4 m line, and two supports among them:
# labels at one fixed offset would cover each other and the nodes.
CROWDED_NODES = [(1, 0.0, 0.0, 0.0), (2, 3.7, 0.0, 0.0), (3, 3.8, 0.0, 0.0),
                 (4, 3.9, 0.0, 0.0), (5, 4.0, 0.0, 0.0), (6, 4.0, 0.1, 0.0),
                 (7, 4.0, 0.2, 0.0), (8, 4.0, 3.0, 0.0)]
CROWDED_ELEMENTS = [(i, i, i + 1, 0.1683, 0.00711, 7850.0) for i in range(1, 8)]
CROWDED_SUPPORTS = [(1, "ANCHOR", 0.0), (4, "REST", 0.0), (6, "REST", 0.0),
                    (8, "ANCHOR", 0.0)]


@pytest.fixture
def crowded(tmp_path):
    return make_study(tmp_path, "line", CROWDED_NODES, CROWDED_ELEMENTS,
                      CROWDED_SUPPORTS, loads=[(3, 0.0, 0.0, -20000.0)])


def model_collection(figure):
    [axes] = [a for a in figure.axes if a.get_label() != "<colorbar>"]
    [model] = [c for c in axes.collections if c.get_gid() == "model"]
    return axes, model


def test_plot_with_results_writes_a_png_and_prints_the_scale(study, capsys):
    velm = str(study.with_suffix(".velm"))
    assert main(["plot", velm, "--results", "--case", "SUS"]) == 0
    out = capsys.readouterr().out
    assert "case SUS, deflection drawn" in out
    assert study.with_suffix(".png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    target = study.parent / "model only.png"
    assert main(["plot", velm, "-o", str(target)]) == 0
    assert target.read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize("results, message", [
    (".asres", "no analysis results"),            # the version 1 summary
    (".missing", "cannot read the results"),
])
def test_plot_refuses_what_it_cannot_draw(study, capsys, results, message):
    assert main(["plot", str(study.with_suffix(".velm")), "--results",
                 str(study.with_suffix(results))]) == 1
    assert message in capsys.readouterr().err
    assert not study.with_suffix(".png").exists()


def test_plot_refuses_full_results_of_another_run_than_their_summary(study, capsys):
    # What a run stopped between its two renames leaves: its full results
    # beside the summary of the run before.
    full = study.with_suffix(".asfull")
    text = full.read_text(encoding="utf-8")
    full.write_text(re.sub(r"\nRUN [0-9a-f]+\n", "\nRUN " + "0" * 32 + "\n", text), encoding="utf-8")
    assert main(["plot", str(study.with_suffix(".velm")), "--results"]) == 1
    assert "the full results are not of the run of the summary" in capsys.readouterr().err
    assert not study.with_suffix(".png").exists()


def test_plot_draws_the_cases_the_results_list(study, capsys):
    # Full results that list two cases: the operating case is not there.
    full = study.with_suffix(".asfull")
    text = full.read_text(encoding="utf-8").replace("CASES SUS EXP OPE\n", "CASES SUS EXP\n")
    full.write_text(re.sub(r"CASE OPE\n.*?END-CASE\n", "", text, flags=re.S), encoding="utf-8")
    velm = str(study.with_suffix(".velm"))
    assert main(["plot", velm, "--results", "--case", "EXP"]) == 0
    assert main(["plot", velm, "--results"]) == 1
    assert "holds no load case OPE (its cases: SUS, EXP)" in capsys.readouterr().err
    # A case the results name is drawn, whatever its name.
    text = full.read_text(encoding="utf-8").replace("CASES SUS EXP\n", "CASES SUS EXP HYD\n")
    block = re.search(r"CASE EXP\n.*?END-CASE\n", text, flags=re.S).group(0)
    full.write_text(text.replace(block, block + block.replace("CASE EXP", "CASE HYD")),
                    encoding="utf-8")
    assert main(["plot", velm, "--results", "--case", "HYD"]) == 0
    assert "case HYD, deflection drawn" in capsys.readouterr().out


# The crowded line is held at both ends: some of its elements are most
# stressed at their end node, others at their start.
@pytest.mark.parametrize("model, elements, case", [
    ("study", ELEMENTS, "SUS"), ("study", ELEMENTS, "OPE"),
    ("crowded", CROWDED_ELEMENTS, "SUS")])
def test_elements_take_the_colour_of_their_largest_stress_magnitude(
        request, model, elements, case):
    stem = request.getfixturevalue(model)
    stress = read_full_results(stem.with_suffix(".asfull"))["cases"][case]["stress"]
    expected = [max(abs(v) for v in stress[e[0]]) / 1e6 for e in elements]
    assert max(expected) > 0
    figure, scale = plot.draw(str(stem.with_suffix(".velm")),
                              str(stem.with_suffix(".asfull")), case)
    figure.canvas.draw()
    axes, model = model_collection(figure)
    assert list(model.get_array()) == pytest.approx(expected, rel=1e-12)
    bar = model.colorbar
    assert bar.ax.get_ylim() == (0.0, pytest.approx(max(expected), rel=1e-12))
    assert "MPa" in bar.ax.get_ylabel()
    # The most stressed element is drawn in the top colour of the bar.
    colours = model.get_colors()
    top = expected.index(max(expected))
    assert tuple(colours[top]) == pytest.approx(model.cmap(1.0))
    assert axes.get_title() == (
        stem.name + ".velm - %s case (%s), deflection scale x%g"
        % (case, plot.CASE_NAMES[case], scale))


def test_without_results_the_model_is_plain_with_a_triad_along_its_axes(study):
    figure, scale = plot.draw(str(study.with_suffix(".velm")))
    axes, model = model_collection(figure)
    assert scale is None and model.get_array() is None
    assert len(figure.axes) == 1                        # no colour bar
    # Each arrow of the triad points as the model's lines along that axis
    # are drawn: element 1 runs along X, element 2 along Y.
    def direction(u, v):
        size = math.hypot(u, v)
        return (u / size, v / size)

    segments = [axes.transData.transform(s) for s in model.get_segments()]
    along = {"X": direction(*(segments[0][1] - segments[0][0])),
             "Y": direction(*(segments[1][1] - segments[1][0])),
             "Z": (0.0, 1.0)}
    triad = {t.get_text(): t for t in axes.texts if t.get_text() in along}
    assert set(triad) == {"X", "Y", "Z"}
    for name, label in triad.items():
        assert label.arrow_patch is not None
        assert direction(*label.xyann) == pytest.approx(along[name], abs=1e-9)


# Twelve nodes a centimetre apart: not every label has room.
PACKED_NODES = [(1, 0.0, 0.0, 0.0)] + [(i, 4.0 + 0.01 * (i - 2), 0.0, 0.0)
                                       for i in range(2, 14)]
PACKED_ELEMENTS = [(i, i, i + 1, 0.1683, 0.00711, 7850.0) for i in range(1, 13)]
PACKED_SUPPORTS = [(1, "ANCHOR", 0.0), (13, "ANCHOR", 0.0)]


def placed_labels(figure):
    """The labels the picture placed, by kind: {kind: [text artist]}."""
    axes, _ = model_collection(figure)
    kinds = {}
    for text in axes.texts:
        if (text.get_gid() or "").startswith("label:"):
            kinds.setdefault(text.get_gid()[len("label:"):], []).append(text)
    return kinds


@pytest.mark.parametrize("nodes, elements, supports, results, everything", [
    (CROWDED_NODES, CROWDED_ELEMENTS, CROWDED_SUPPORTS, False, True),
    (CROWDED_NODES, CROWDED_ELEMENTS, CROWDED_SUPPORTS, True, False),
    (PACKED_NODES, PACKED_ELEMENTS, PACKED_SUPPORTS, True, False),
])
def test_labels_sit_next_to_what_they_label_or_are_left_out(
        tmp_path, nodes, elements, supports, results, everything):
    stem = make_study(tmp_path, "line", nodes, elements, supports,
                      loads=[(3, 0.0, 0.0, -20000.0)])
    figure, _ = plot.draw(str(stem.with_suffix(".velm")),
                          str(stem.with_suffix(".asfull")) if results else None)
    figure.canvas.draw()
    renderer = figure.canvas.get_renderer()
    axes, model = model_collection(figure)
    kinds = placed_labels(figure)
    texts = [t for group in kinds.values() for t in group]
    # Every label the picture meant to place: node numbers, and with the
    # results a force for each support, a moment for each anchor, the most
    # stressed element's value and a flag for each rest lifting off.
    expected = len(nodes)
    if results:
        reactions = read_full_results(stem.with_suffix(".asfull"))[
            "cases"]["OPE"]["reactions"]
        expected += len(supports) + 1 + sum(
            kind == "ANCHOR" or (kind == "REST" and reactions[n][2] < 0)
            for n, kind, _ in supports)
    notes = [t.get_text() for t in figure.texts]
    if everything:
        assert (len(kinds["node"]), notes) == (len(nodes), [])
    else:
        # What is left out is said, with how much.
        assert notes == ["%d of %d labels left out: no room clear of the nodes"
                         " and the other labels"
                         % (expected - len(texts), expected)]
        assert len(texts) < expected
    boxes = [Text.get_window_extent(t, renderer) for t in texts]
    for a, b in itertools.combinations(range(len(texts)), 2):
        assert not boxes[a].overlaps(boxes[b]), (texts[a], texts[b])
    radius = 3.0 * figure.dpi / 72.0                    # the support markers
    points = {tuple(p) for s in model.get_segments()
              for p in axes.transData.transform(s)}
    frame = axes.get_window_extent(renderer)
    for text, box in zip(texts, boxes):
        for x, y in points:
            assert not (box.x0 - radius < x < box.x1 + radius and
                        box.y0 - radius < y < box.y1 + radius), (text, x, y)
        # Inside the drawing, and nearer to its own anchor than to any
        # other labelled point: read as the label of what it sits next to.
        assert frame.x0 <= box.x0 and box.x1 <= frame.x1
        assert frame.y0 <= box.y0 and box.y1 <= frame.y1
        own = axes.transData.transform(text.xy)
        for other in texts:
            there = axes.transData.transform(other.xy)
            if tuple(there) != tuple(own):
                assert distance_to(box, own) <= distance_to(box, there), (
                    text, other)


def distance_to(box, point):
    x, y = point
    return math.hypot(max(box.x0 - x, 0.0, x - box.x1),
                      max(box.y0 - y, 0.0, y - box.y1))


# A route along X then Y then up, held at both ends, with rests, a guide and
# a valve's weight at node 11.
ROUTE_NODES = [(i + 1, 3.0 * min(i, 10), 3.0 * max(0, min(i, 14) - 10),
                3.0 * (i == 15)) for i in range(16)]
ROUTE_ELEMENTS = [(i, i, i + 1, 0.2191, 0.00818, 7850.0) for i in range(1, 16)]
ROUTE_SUPPORTS = [(1, "ANCHOR", 0.0), (3, "REST", 0.0), (5, "REST", 0.0),
                  (7, "GUIDE", 0.0), (9, "REST", 0.0), (13, "REST", 0.0),
                  (16, "ANCHOR", 0.0)]
VALVE = (11, 0.0, 0.0, -15000.0)


@pytest.fixture
def route(tmp_path):
    stem = make_study(tmp_path, "route", ROUTE_NODES, ROUTE_ELEMENTS,
                      ROUTE_SUPPORTS, loads=[VALVE])
    velm = stem.with_suffix(".velm")
    document = json.loads(velm.read_text(encoding="utf-8"))
    document["loads"] = [dict(zip("node fx fy fz".split(), VALVE))]
    velm.write_text(json.dumps(document), encoding="utf-8")
    return stem


def label_value(text):
    return float(text.get_text().split()[-2 if "max" not in text.get_text()
                                         else 1])


def test_the_values_engineers_look_at_first_are_marked(route):
    case = read_full_results(route.with_suffix(".asfull"))["cases"]["SUS"]
    figure, _ = plot.draw(str(route.with_suffix(".velm")),
                          str(route.with_suffix(".asfull")), "SUS")
    figure.canvas.draw()
    axes, model = model_collection(figure)
    kinds = placed_labels(figure)
    assert [t.get_text() for t in figure.texts] == []   # room for all
    by_point = {k: {tuple(numpy_round(axes, t.xy)): t for t in group}
                for k, group in kinds.items()}
    nodes = {n[0]: n[1:] for n in ROUTE_NODES}

    def at(node):
        return tuple(numpy_round(axes, plot._iso(nodes[node])))

    # Each anchor's moment, in kN m, at the anchor.
    for node, kind, _ in ROUTE_SUPPORTS:
        if kind == "ANCHOR":
            moment = math.sqrt(sum(m * m for m in case["reactions"][node][3:]))
            assert label_value(by_point["moment"][at(node)]) == \
                pytest.approx(moment / 1000, rel=5e-3)
    # The reactions: one label per support, the force in kN.
    forces = sorted(math.sqrt(sum(f * f for f in r[:3])) / 1000
                    for r in case["reactions"].values())
    assert sorted(label_value(t) for t in kinds["reaction"]) == \
        pytest.approx(forces, rel=5e-3)
    # The valve's weight: an arrow onto node 11 and its value.
    [load] = kinds["load"]
    assert label_value(load) == pytest.approx(15.0)
    assert any(a.arrow_patch is not None and tuple(
        numpy_round(axes, a.xy)) == at(11) for a in axes.texts
        if not a.get_text())
    # The most stressed element: its value, at its middle, with a marker.
    stress = {e: max(abs(v) for v in s) / 1e6
              for e, s in case["stress"].items()}
    top = max(stress, key=stress.get)
    [label] = kinds["stress"]
    assert label_value(label) == pytest.approx(stress[top], rel=5e-3)
    _, a, b = next(e[:3] for e in ROUTE_ELEMENTS if e[0] == top)
    middle = [(p + q) / 2 for p, q in zip(plot._iso(nodes[a]),
                                         plot._iso(nodes[b]))]
    assert label.xy == pytest.approx(middle)
    [marker] = [line for line in axes.lines if line.get_gid() == "most stressed"]
    assert (marker.get_xdata()[0], marker.get_ydata()[0]) == \
        pytest.approx(middle)


def numpy_round(axes, point):
    return [round(v, 3) for v in axes.transData.transform(point)]


def test_supports_are_open_and_a_rest_that_holds_the_pipe_down_is_flagged(
        crowded):
    reactions = read_full_results(crowded.with_suffix(".asfull"))[
        "cases"]["OPE"]["reactions"]
    rests = {n for n, kind, _ in CROWDED_SUPPORTS if kind == "REST"}
    pulled = {n for n in rests if reactions[n][2] < 0}
    assert pulled and pulled != rests     # the fixture has one of each
    figure, _ = plot.draw(str(crowded.with_suffix(".velm")),
                          str(crowded.with_suffix(".asfull")))
    axes, _ = model_collection(figure)
    markers = [line for line in axes.lines if line.get_gid() == "support"]
    assert len(markers) == len(CROWDED_SUPPORTS)
    # The element's colour shows through every marker.
    assert all(line.get_markerfacecolor() == "none" for line in markers)
    flagged = {n for (n, kind, _), line in zip(CROWDED_SUPPORTS, markers)
               if line.get_markeredgecolor() == plot.LIFT_COLOUR}
    assert flagged == pulled
    legend = [t.get_text() for t in axes.get_legend().get_texts()]
    assert "rest lifting off" in legend
    # Without results nothing is known of lifting.
    figure, _ = plot.draw(str(crowded.with_suffix(".velm")))
    axes, _ = model_collection(figure)
    assert not any(line.get_markeredgecolor() == plot.LIFT_COLOUR
                   for line in axes.lines)


@pytest.mark.parametrize("files, own_deck, found", [
    # PipeStress solves the shared deck when none is named after the model.
    (["conception.psfull"], False, "conception.psfull"),
    (["plant.asfull"], False, "plant.asfull"),
    # A deck named after the model: its results, not a neighbour's.
    (["plant.psfull", "conception.psfull"], True, "plant.psfull"),
    # Both solvers' results: the newer is the last solve's.
    (["plant.asfull", "conception.psfull"], False, "conception.psfull"),
    (["conception.psfull", "plant.asfull"], False, "plant.asfull"),
])
def test_the_results_found_are_those_the_last_solve_wrote(
        tmp_path, files, own_deck, found):
    velm = tmp_path / "plant.velm"
    velm.write_text("{}")
    if own_deck:
        (tmp_path / "plant.fre").write_text("")
    for age, name in enumerate(files):
        (tmp_path / name).write_text("")
        os.utime(tmp_path / name, ns=(10**18 + age * 10**9,) * 2)
    assert plot.find_results(str(velm)) == str(tmp_path / found)


def test_no_results_names_what_was_looked_for(tmp_path):
    velm = tmp_path / "plant.velm"
    with pytest.raises(plot.PlotError, match=r"no results beside .*plant\.velm"
                       r" \(looked for plant\.asfull, plant\.psfull,"
                       r" conception\.asfull, conception\.psfull\)"):
        plot.find_results(str(velm))


@pytest.mark.parametrize("start, end, crosses", [
    ((0, 4), (9, 4), True),          # straight through
    ((0, 0), (2.9, 9), False),       # ends left of the box, rising past it
    ((0, 4), (2.5, 4), False),       # ends short of the box, at its height
    ((9, 4), (6.5, 4), False),       # the same from the right
    ((0, 7), (9, 7), False),         # above
    ((4, 0), (4, 9), True),          # vertical, through
    ((7, 0), (7, 9), False),         # vertical, beside
    ((5, 4), (8, 8), True),          # starts inside
    ((0, 9), (9, 0), True),          # diagonal over a corner region
    ((0, 2), (2, 0), False),         # diagonal short of the corner
])
def test_a_segment_crosses_a_label_box_only_where_it_passes_through(start, end, crosses):
    from matplotlib.transforms import Bbox
    import numpy

    box = Bbox.from_extents(3, 3, 6, 5)
    assert plot._crossing(box, numpy.array([start], float),
                          numpy.array([end], float)) == int(crosses)
