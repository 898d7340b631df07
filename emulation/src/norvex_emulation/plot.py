"""Picture of a model (a velm document) in isometric view with its supports;
with the solver's full results, the deflected shape of a load case (scaled,
scale printed) and the support reactions as arrows.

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
    """Nodes {id: (x, y, z)}, elements [(from, to)], supports [(node, type)]
    of a velm document."""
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
        elements = [(int(e["from"]), int(e["to"]))
                    for e in document.get("elements", [])]
        supports = [(int(s["node"]), str(s["type"]))
                    for s in document.get("supports", [])]
    except (KeyError, TypeError, ValueError) as error:
        raise PlotError("%s holds a malformed record: %r" % (path, error)) from None
    unknown = [n for e in elements for n in e if n not in nodes] + \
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


def plot(model_path, output, results_path=None, case="OPE"):
    """Write the picture; returns the deflection scale (None without
    results)."""
    nodes, elements, supports = read_model(model_path)
    case_results = None
    if results_path is not None:
        try:
            data = results_files.read(results_path)
        except (OSError, UnicodeDecodeError,
                results_files.ResultsError) as error:
            raise PlotError("cannot read the results %s: %s"
                            % (results_path, error)) from None
        if data["formatVersion"] < 2:
            raise PlotError("%s holds no analysis results (version 1 summary;"
                            " draw the .asfull or .psfull file)" % results_path)
        case_results = data["cases"][case]

    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    extent = max(max(p[i] for p in nodes.values()) -
                 min(p[i] for p in nodes.values()) for i in range(3)) or 1.0
    figure = Figure(figsize=(9, 7), dpi=110)
    axes = figure.add_subplot(1, 1, 1)
    axes.set_aspect("equal")
    axes.axis("off")

    def draw_line(a, b, **style):
        (x0, y0), (x1, y1) = _iso(a), _iso(b)
        axes.plot([x0, x1], [y0, y1], **style)

    for i, (a, b) in enumerate(elements):
        draw_line(nodes[a], nodes[b], color="0.35", linewidth=2.0,
                  label="model" if i == 0 else None, zorder=2)

    scale = None
    title = os.path.basename(model_path)
    if case_results is not None:
        moved = case_results["displacements"]
        largest = max((math.sqrt(sum(c * c for c in u[:3]))
                       for u in moved.values()), default=0.0)
        scale = _nice(0.1 * extent / largest) if largest > 0 else 1.0

        def shifted(n):
            u = moved.get(n, (0.0, 0.0, 0.0))
            return tuple(p + scale * d for p, d in zip(nodes[n], u[:3]))

        for i, (a, b) in enumerate(elements):
            if a in moved and b in moved:
                draw_line(shifted(a), shifted(b), color="tab:red",
                          linewidth=1.4, linestyle="--", zorder=3,
                          label="deflected (x%g)" % scale if i == 0 else None)
        forces = case_results["reactions"]
        strongest = max((math.sqrt(sum(c * c for c in f[:3]))
                         for f in forces.values()), default=0.0)
        for node, f in forces.items():
            size = math.sqrt(sum(c * c for c in f[:3]))
            if strongest <= 0 or size < 1e-6 * strongest or node not in nodes:
                continue
            length = 0.15 * extent * size / strongest
            tip = nodes[node]
            tail = tuple(p - length * c / size for p, c in zip(tip, f[:3]))
            (x0, y0), (x1, y1) = _iso(tail), _iso(tip)
            axes.annotate("", xy=(x1, y1), xytext=(x0, y0), zorder=4,
                          arrowprops=dict(arrowstyle="-|>", color="tab:blue",
                                          linewidth=1.4))
            axes.text(x0, y0, "%.3g kN" % (size / 1000.0), fontsize=7,
                      color="tab:blue", zorder=5)
        axes.plot([], [], color="tab:blue", label="reactions")
        title += " - %s case, deflection scale x%g" % (case, scale)

    seen = set()
    for node, kind in supports:
        marker, label = SUPPORT_MARKERS.get(kind, ("o", kind.lower()))
        x, y = _iso(nodes[node])
        axes.plot([x], [y], marker=marker, markersize=8, color="black",
                  linestyle="none", zorder=6,
                  label=label if kind not in seen else None)
        seen.add(kind)
    if len(nodes) <= 60:
        for node, point in nodes.items():
            x, y = _iso(point)
            axes.annotate("%d" % node, (x, y), xytext=(6, -10),
                          textcoords="offset points", fontsize=7, color="0.2",
                          zorder=7)
    axes.margins(0.12)
    axes.set_title(title, pad=18)
    axes.legend(loc="best", fontsize=8)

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
