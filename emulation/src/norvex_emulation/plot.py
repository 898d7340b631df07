"""Picture of a model (a velm document) in isometric view with its supports,
node numbers and a triad of the global axes; with the solver's full results,
for one load case: the elements coloured by their largest longitudinal stress
magnitude (colour bar in MPa), the deflected shape (scaled; case and scale in
the title) and the support reactions as arrows.  Labels are placed clear of
the nodes and of each other.

    python -m norvex_emulation plot MODEL.velm [--results [FILE]]
        [--case SUS|EXP|OPE] [-o PICTURE.png]
"""

import json
import math
import os
import tempfile

from norvex_emulation import results as results_files

SUPPORT_MARKERS = {"ANCHOR": ("s", "anchor"), "REST": ("^", "rest"),
                   "GUIDE": ("D", "guide")}


class PlotError(Exception):
    """The model or the results cannot be drawn."""


def read_model(path):
    """Nodes {id: (x, y, z)}, elements [(id, from, to)], supports
    [(node, type)] of a velm document."""
    try:
        with open(path, encoding="utf-8") as stream:
            document = json.load(stream)
    except (OSError, ValueError) as error:
        raise PlotError("cannot read the model %s: %s" % (path, error)) from None
    if not isinstance(document, dict) or document.get("format") != "norvex-velm":
        raise PlotError("%s is not a velm document" % path)
    try:
        nodes = {int(n["id"]): (float(n["x"]), float(n["y"]), float(n["z"]))
                 for n in document.get("nodes", [])}
        elements = [(int(e["id"]), int(e["from"]), int(e["to"]))
                    for e in document.get("elements", [])]
        supports = [(int(s["node"]), str(s["type"]))
                    for s in document.get("supports", [])]
    except (KeyError, TypeError, ValueError) as error:
        raise PlotError("%s holds a malformed record: %r" % (path, error)) from None
    unknown = [n for e in elements for n in e[1:] if n not in nodes] + \
        [n for n, _ in supports if n not in nodes]
    if unknown:
        raise PlotError("%s names node %d, which it does not hold"
                        % (path, unknown[0]))
    if not elements:
        raise PlotError("%s holds no elements" % path)
    return nodes, elements, supports


def find_results(model_path):
    """The full results beside a velm document: <stem>.asfull, else
    <stem>.psfull."""
    stem = os.path.splitext(model_path)[0]
    for extension in (".asfull", ".psfull"):
        if os.path.exists(stem + extension):
            return stem + extension
    raise PlotError("no results beside %s (looked for %s.asfull and .psfull)"
                    % (model_path, os.path.basename(stem)))


def _iso(point):
    x, y, z = point
    return ((x - y) * math.cos(math.pi / 6),
            z + (x + y) * math.sin(math.pi / 6))


def _nice(value):
    """The largest of 1, 2 and 5 times a power of ten not above value."""
    if value <= 0:
        return 1.0
    power = 10.0 ** math.floor(math.log10(value))
    for step in (5, 2, 1):
        if step * power <= value:
            return step * power
    return power


CASE_NAMES = {"SUS": "sustained", "EXP": "expansion", "OPE": "operating"}
# Half the side of the square kept free around a node for its marker, in
# points (the support markers are 8 points wide).
NODE_CLEARANCE = 5.0
# Where a label may go, tried in this order: offsets in points from its
# anchor, right and below first (where the node labels always were).
_LABEL_OFFSETS = [(dx * r, dy * r) for r in (7, 13, 20)
                  for dx, dy in ((1, -1), (1, 1), (-1, -1), (-1, 1),
                                 (1, 0), (-1, 0), (0, -1), (0, 1))]


def _read_case(results_path, case):
    try:
        data = results_files.read(results_path)
    except (OSError, UnicodeDecodeError, results_files.ResultsError) as error:
        raise PlotError("cannot read the results %s: %s"
                        % (results_path, error)) from None
    if data["formatVersion"] < 2:
        raise PlotError("%s holds no analysis results (version 1 summary;"
                        " draw the .asfull or .psfull file)" % results_path)
    if case not in data["cases"]:
        raise PlotError("%s holds no load case %s (its cases: %s)"
                        % (results_path, case, ", ".join(data["cases"])))
    return data["cases"][case]


def _covering(box, boxes):
    """How many of boxes (an array of rows x0, y0, x1, y1) box overlaps."""
    return int(((boxes[:, 0] < box.x1) & (box.x0 < boxes[:, 2]) &
                (boxes[:, 1] < box.y1) & (box.y0 < boxes[:, 3])).sum())


def _crossing(box, starts, ends):
    """How many of the segments (arrays of start and end points) pass
    through box: clipped to the box's x range, a segment must still reach
    into its y range."""
    import numpy

    delta = ends - starts
    with numpy.errstate(divide="ignore", invalid="ignore"):
        t0 = (box.x0 - starts[:, 0]) / delta[:, 0]
        t1 = (box.x1 - starts[:, 0]) / delta[:, 0]
    vertical = delta[:, 0] == 0
    inside = (box.x0 <= starts[:, 0]) & (starts[:, 0] <= box.x1)
    low = numpy.where(vertical, numpy.where(inside, 0.0, 2.0),
                      numpy.maximum(numpy.minimum(t0, t1), 0.0))
    high = numpy.where(vertical, numpy.where(inside, 1.0, -1.0),
                       numpy.minimum(numpy.maximum(t0, t1), 1.0))
    y_low = starts[:, 1] + low * delta[:, 1]
    y_high = starts[:, 1] + high * delta[:, 1]
    reach = (low <= high) & (numpy.minimum(y_low, y_high) <= box.y1) & \
        (numpy.maximum(y_low, y_high) >= box.y0)
    return int(reach.sum())


def _place_labels(figure, axes, labels, node_points, segments):
    """Adds each label (text, anchor, style) at the first offset where it
    covers no node, no label placed before it, nor the legend or the triad,
    preferring offsets that cross no line of the drawing (else the one that
    crosses fewest); returns how many labels found no such place and were
    left out."""
    import numpy
    from matplotlib.transforms import Bbox

    renderer = figure.canvas.get_renderer()
    to_pixels = figure.dpi / 72.0
    half = NODE_CLEARANCE * to_pixels
    centres = axes.transData.transform(node_points)
    obstacles = [numpy.hstack([centres - half, centres + half])]
    obstacles += [artist.get_window_extent(renderer).extents.reshape(1, 4)
                  for artist in [axes.get_legend()] + [
                      t for t in axes.texts if t.get_text()]
                  if artist is not None]
    obstacles = numpy.vstack(obstacles)
    ends = axes.transData.transform(numpy.asarray(segments).reshape(-1, 2))
    starts, ends = ends[0::2], ends[1::2]
    left_out = 0
    for text, anchor, style in labels:
        # Measured once; each offset's box follows from the alignment.
        label = axes.annotate(text, anchor, xytext=(0, 0),
                              textcoords="offset points", ha="left",
                              va="bottom", **style)
        size = label.get_window_extent(renderer)
        x, y = axes.transData.transform(anchor)
        best = None
        for dx, dy in _LABEL_OFFSETS:
            left = x + dx * to_pixels - (0 if dx > 0 else size.width
                                         if dx < 0 else size.width / 2)
            bottom = y + dy * to_pixels - (0 if dy > 0 else size.height
                                           if dy < 0 else size.height / 2)
            box = Bbox.from_bounds(left, bottom, size.width,
                                   size.height).padded(to_pixels)
            cost = 1000 * _covering(box, obstacles) + \
                _crossing(box, starts, ends)
            if best is None or cost < best[0]:
                best = (cost, dx, dy, box)
            if cost == 0:
                break
        cost, dx, dy, box = best
        if cost >= 1000:
            # No room clear of the nodes and the other labels: left out
            # rather than drawn over them.
            label.remove()
            left_out += 1
            continue
        label.xyann = (dx, dy)
        label.set_horizontalalignment(
            "left" if dx > 0 else "right" if dx < 0 else "center")
        label.set_verticalalignment(
            "bottom" if dy > 0 else "top" if dy < 0 else "center")
        obstacles = numpy.vstack([obstacles, box.extents.reshape(1, 4)])
    return left_out


def _draw_triad(axes, origin=(0.07, 0.08), length=28.0):
    """The global axes as the projection draws them, in the figure's corner,
    outside the drawing."""
    for name, unit in (("X", (1, 0, 0)), ("Y", (0, 1, 0)), ("Z", (0, 0, 1))):
        u, v = _iso(unit)
        size = math.hypot(u, v)
        axes.annotate(name, origin, xycoords="figure fraction",
                      xytext=(length * u / size, length * v / size),
                      textcoords="offset points", ha="center", va="center",
                      fontsize=8, fontweight="bold", color="0.15",
                      arrowprops=dict(arrowstyle="<|-", color="0.15",
                                      linewidth=1.2, shrinkA=5, shrinkB=0))


def draw(model_path, results_path=None, case="OPE"):
    """The figure of a model, with a load case of its full results when
    results_path names them; returns (figure, deflection scale or None)."""
    nodes, elements, supports = read_model(model_path)
    case_results = None if results_path is None else \
        _read_case(results_path, case)

    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.collections import LineCollection
    from matplotlib.figure import Figure
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    extent = max(max(p[i] for p in nodes.values()) -
                 min(p[i] for p in nodes.values()) for i in range(3)) or 1.0
    figure = Figure(figsize=(9, 7), dpi=110)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot(1, 1, 1)
    axes.set_aspect("equal")
    axes.axis("off")

    segments = [[_iso(nodes[a]), _iso(nodes[b])] for _, a, b in elements]
    node_points = [_iso(p) for p in nodes.values()]
    model = LineCollection(segments, linewidths=3.0, zorder=2,
                           capstyle="round", gid="model")
    axes.add_collection(model)
    numbered = len(nodes) <= 60
    if numbered:
        axes.plot(*zip(*node_points), linestyle="none", marker="o",
                  markersize=3, color="0.2", zorder=3)

    scale = None
    title = os.path.basename(model_path)
    labels = []
    drawn = list(segments)
    if case_results is None:
        # The plain model has its legend entry; coloured by stress, the
        # colour bar explains it.
        model.set_color("0.35")
        model.set_label("model")
    else:
        # Each element in the colour of the largest magnitude of its
        # longitudinal stress (at either end); one without a stress record
        # stays grey rather than taking the colour of zero.
        stress = case_results["stress"]
        magnitudes = [max(abs(v) for v in stress[e]) / 1e6
                      if e in stress else math.nan for e, _, _ in elements]
        top = max((m for m in magnitudes if not math.isnan(m)), default=0.0)
        model.set_array(magnitudes)
        model.set_cmap(matplotlib.colormaps["plasma"].with_extremes(bad="0.6"))
        model.set_clim(0.0, top if top > 0 else 1.0)
        bar = figure.colorbar(model, ax=axes, shrink=0.7, pad=0.02)
        bar.set_label("largest longitudinal stress magnitude (MPa)")

        moved = case_results["displacements"]
        largest = max((math.sqrt(sum(c * c for c in u[:3]))
                       for u in moved.values()), default=0.0)
        scale = _nice(0.1 * extent / largest) if largest > 0 else 1.0

        def shifted(n):
            u = moved.get(n, (0.0, 0.0, 0.0))
            return _iso(tuple(p + scale * d for p, d in zip(nodes[n], u[:3])))

        deflected = [[shifted(a), shifted(b)] for _, a, b in elements
                     if a in moved and b in moved]
        axes.add_collection(LineCollection(
            deflected, colors="0.1", linewidths=1.0, linestyles="--",
            zorder=4, label="deflected (x%g)" % scale))
        drawn += deflected

        forces = case_results["reactions"]
        strongest = max((math.sqrt(sum(c * c for c in f[:3]))
                         for f in forces.values()), default=0.0)
        for node, f in sorted(forces.items()):
            size = math.sqrt(sum(c * c for c in f[:3]))
            if strongest <= 0 or size < 1e-6 * strongest or node not in nodes:
                continue
            length = 0.15 * extent * size / strongest
            tip = nodes[node]
            tail = _iso(tuple(p - length * c / size
                              for p, c in zip(tip, f[:3])))
            axes.annotate("", xy=_iso(tip), xytext=tail, zorder=5,
                          arrowprops=dict(arrowstyle="-|>", color="tab:blue",
                                          linewidth=1.4))
            drawn.append([tail, _iso(tip)])
            labels.append(("%.3g kN" % (size / 1000.0), tail,
                           dict(fontsize=7, color="tab:blue", zorder=7)))
        axes.plot([], [], color="tab:blue", label="reactions")
        title += " - %s case (%s), deflection scale x%g" % (
            case, CASE_NAMES.get(case, case), scale)

    seen = set()
    for node, kind in supports:
        marker, label = SUPPORT_MARKERS.get(kind, ("o", kind.lower()))
        x, y = _iso(nodes[node])
        axes.plot([x], [y], marker=marker, markersize=8, color="black",
                  linestyle="none", zorder=6,
                  label=label if kind not in seen else None)
        seen.add(kind)
    if numbered:
        labels[:0] = [("%d" % node, _iso(point),
                       dict(fontsize=7, color="0.2", zorder=7))
                      for node, point in nodes.items()]
    axes.set_title(title, pad=18)
    axes.legend(loc="upper right", fontsize=8)
    _draw_triad(axes)

    # The labels are placed on the finished layout: limits fixed, the
    # equal aspect applied, the colour bar's room taken.
    axes.autoscale_view()
    axes.margins(0.12)
    axes.autoscale_view()
    axes.set_xlim(axes.get_xlim())
    axes.set_ylim(axes.get_ylim())
    axes.apply_aspect()
    left_out = _place_labels(figure, axes, labels, node_points, drawn)
    if left_out:
        figure.text(0.5, 0.02, "%d of %d labels left out: no room clear of the"
                    " nodes and the other labels" % (left_out, len(labels)),
                    ha="center", fontsize=8, color="0.3")
    return figure, scale


def plot(model_path, output, results_path=None, case="OPE"):
    """Write the picture; returns the deflection scale (None without
    results)."""
    figure, scale = draw(model_path, results_path, case)
    directory = os.path.dirname(os.path.abspath(output))
    handle, temporary = tempfile.mkstemp(suffix=".png", dir=directory)
    try:
        with os.fdopen(handle, "wb") as stream:
            figure.savefig(stream, format="png")
        os.replace(temporary, output)
    except BaseException:
        os.unlink(temporary)
        raise
    return scale
