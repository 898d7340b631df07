"""The plot command: a PNG of a model, with the stresses, the deflected
shape and the reactions of its full results.  The figure's content is
checked (artists, colour-bar range against the results), not its pixels."""

import itertools
import json
import math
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


@pytest.mark.parametrize("nodes, elements, supports, results, everything", [
    (CROWDED_NODES, CROWDED_ELEMENTS, CROWDED_SUPPORTS, False, True),
    (CROWDED_NODES, CROWDED_ELEMENTS, CROWDED_SUPPORTS, True, True),
    (PACKED_NODES, PACKED_ELEMENTS, PACKED_SUPPORTS, True, False),
])
def test_labels_cover_no_node_and_no_other_label(
        tmp_path, nodes, elements, supports, results, everything):
    stem = make_study(tmp_path, "line", nodes, elements, supports,
                      loads=[(3, 0.0, 0.0, -20000.0)])
    figure, _ = plot.draw(str(stem.with_suffix(".velm")),
                          str(stem.with_suffix(".asfull")) if results else None)
    figure.canvas.draw()
    renderer = figure.canvas.get_renderer()
    axes, model = model_collection(figure)
    texts = [t for t in axes.texts if t.get_text()]
    numbers = [t for t in texts if t.get_text().isdigit()]
    forces = [t for t in texts if t.get_text().endswith(" kN")]
    expected = len(nodes) + (len(supports) if results else 0)
    notes = [t.get_text() for t in figure.texts]
    if everything:
        assert (len(numbers), len(forces), notes) == (
            len(nodes), len(supports) if results else 0, [])
    else:
        # What is left out is said, with how much.
        assert notes == ["%d of %d labels left out: no room clear of the nodes"
                         " and the other labels"
                         % (expected - len(numbers) - len(forces), expected)]
    # The texts alone: the triad's arrows meet at its origin.
    boxes = [Text.get_window_extent(t, renderer) for t in texts]
    for a, b in itertools.combinations(range(len(texts)), 2):
        assert not boxes[a].overlaps(boxes[b]), (texts[a], texts[b])
    radius = 3.0 * figure.dpi / 72.0                    # the support markers
    points = {tuple(p) for s in model.get_segments()
              for p in axes.transData.transform(s)}
    for text, box in zip(texts, boxes):
        for x, y in points:
            assert not (box.x0 - radius < x < box.x1 + radius and
                        box.y0 - radius < y < box.y1 + radius), (text, x, y)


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
