"""Picture of a model (a velm document) in isometric view with its supports
(open markers, so that the elements' colours show through), its concentrated
loads, node numbers and a triad of the global axes; with the solver's full
results, for one load case: the elements coloured by their largest
longitudinal stress magnitude (colour bar in MPa) with the most stressed
element marked and its value, the deflected shape (scaled; case and scale in
the title), the support reactions as arrows in kN, each anchor's moment in
kN m, and each rest that holds the pipe down (a pulling vertical reaction)
flagged as lifting off.  Labels are placed clear of the nodes and of each
other, next to what they label, or left out (the figure says how many).

    python -m norvex_emulation plot MODEL.velm [--results [FILE]]
        [--case CASE] [-o PICTURE.png]
"""

import collections
import json
import math
import os
import tempfile

from norvex_emulation import results as results_files

SUPPORT_MARKERS = {"ANCHOR": ("s", "anchor"), "REST": ("^", "rest"),
                   "GUIDE": ("D", "guide")}


class PlotError(Exception):
    """The model or the results cannot be drawn."""


class Model(collections.namedtuple("Model", "nodes elements supports loads")):
    """What the picture draws of a velm document."""


def read_model(path):
    """Nodes {id: (x, y, z)}, elements [(id, from, to)], supports
    [(node, type)] and concentrated loads [(node, (fx, fy, fz))] of a velm
    document."""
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
        loads = [(int(f["node"]), (float(f.get("fx", 0.0)),
                                   float(f.get("fy", 0.0)),
                                   float(f.get("fz", 0.0))))
                 for f in document.get("loads", [])]
    except (KeyError, TypeError, ValueError, AttributeError) as error:
        raise PlotError("%s holds a malformed record: %r" % (path, error)) from None
    unknown = [n for e in elements for n in e[1:] if n not in nodes] + \
        [n for n, _ in supports + loads if n not in nodes]
    if unknown:
        raise PlotError("%s names node %d, which it does not hold"
                        % (path, unknown[0]))
    if not elements:
        raise PlotError("%s holds no elements" % path)
    return Model(nodes, elements, supports, loads)


# The deck a model is solved from when none is named after it.
SHARED_DECK_STEM = "conception"


def find_results(model_path):
    """The full results the last solve of a model wrote beside it.  Aster
    names its results after the model, PipeStress after the deck it solved:
    <stem>.fre where that exists, else the shared conception.fre.  Of the
    full results so named that exist, the newest is the last solve's."""
    directory = os.path.dirname(model_path)
    stem = os.path.splitext(os.path.basename(model_path))[0]
    stems = [stem]
    if not os.path.exists(os.path.join(directory, stem + ".fre")):
        stems.append(SHARED_DECK_STEM)
    candidates = [os.path.join(directory, name + extension)
                  for name in stems for extension in (".asfull", ".psfull")]
    found = []
    for candidate in candidates:
        try:
            found.append((os.stat(candidate).st_mtime_ns, candidate))
        except OSError:
            continue
    if not found:
        raise PlotError("no results beside %s (looked for %s)" % (
            model_path, ", ".join(os.path.basename(c) for c in candidates)))
    return max(found)[1]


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


class Label(collections.namedtuple("Label", "text anchor kind style")):
    """A text to place next to its anchor (a point in data coordinates);
    kind says what it labels (node, reaction, moment, load, stress, lift)."""


def _distance_to_box(points, box):
    """Distance of each point (an array of rows x, y) from box."""
    import numpy

    dx = numpy.maximum(numpy.maximum(box.x0 - points[:, 0], 0.0),
                       points[:, 0] - box.x1)
    dy = numpy.maximum(numpy.maximum(box.y0 - points[:, 1], 0.0),
                       points[:, 1] - box.y1)
    return numpy.hypot(dx, dy)


def _place_labels(figure, axes, labels, node_points, segments):
    """Adds each label at the first offset where it stays inside the axes
    and covers no node, no label placed before it, nor the legend or the
    triad, and where no other
    anchor is nearer to it than its own (so that it reads as the label of
    what it sits next to); it prefers offsets that cross no line of the
    drawing (else the one that crosses fewest).  Returns how many labels
    found no such place and were left out."""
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
    anchors = axes.transData.transform(
        numpy.asarray([label.anchor for label in labels], float).reshape(-1, 2))
    frame = axes.get_window_extent(renderer)
    left_out = 0
    for index, (text, anchor, kind, style) in enumerate(labels):
        # Measured once; each offset's box follows from the alignment.
        label = axes.annotate(text, anchor, xytext=(0, 0),
                              textcoords="offset points", ha="left",
                              va="bottom", gid="label:" + kind, **style)
        size = label.get_window_extent(renderer)
        x, y = anchors[index]
        others = numpy.delete(anchors, index, axis=0)
        others = others[(others[:, 0] != x) | (others[:, 1] != y)]
        best = None
        for dx, dy in _LABEL_OFFSETS:
            left = x + dx * to_pixels - (0 if dx > 0 else size.width
                                         if dx < 0 else size.width / 2)
            bottom = y + dy * to_pixels - (0 if dy > 0 else size.height
                                           if dy < 0 else size.height / 2)
            box = Bbox.from_bounds(left, bottom, size.width,
                                   size.height).padded(to_pixels)
            own = _distance_to_box(anchors[index:index + 1], box)[0]
            strays = int((_distance_to_box(others, box) < own).sum())
            outside = not (frame.x0 <= box.x0 and box.x1 <= frame.x1 and
                           frame.y0 <= box.y0 and box.y1 <= frame.y1)
            cost = 1000 * (_covering(box, obstacles) + strays + outside) + \
                _crossing(box, starts, ends)
            if best is None or cost < best[0]:
                best = (cost, dx, dy, box)
            if cost == 0:
                break
        cost, dx, dy, box = best
        if cost >= 1000:
            # No room clear of the nodes and the other labels, or only
            # nearer to something else: left out rather than misread.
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


REACTION_COLOUR = "tab:blue"
LOAD_COLOUR = "tab:green"
LIFT_COLOUR = "tab:red"


def _size(vector):
    return math.sqrt(sum(c * c for c in vector))


class _Picture:
    """The figure of one model, drawn step by step: each step adds its
    artists, the lines that labels should not cross and the labels, which
    are placed last on the finished layout."""

    def __init__(self, model):
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.collections import LineCollection
        from matplotlib.figure import Figure

        self.model = model
        points = model.nodes.values()
        self.extent = max(max(p[i] for p in points) - min(p[i] for p in points)
                          for i in range(3)) or 1.0
        self.figure = Figure(figsize=(9, 7), dpi=110)
        FigureCanvasAgg(self.figure)
        self.axes = self.figure.add_subplot(1, 1, 1)
        self.axes.set_aspect("equal")
        self.axes.axis("off")
        nodes = model.nodes
        self.segments = [[_iso(nodes[a]), _iso(nodes[b])]
                         for _, a, b in model.elements]
        self.node_points = [_iso(p) for p in nodes.values()]
        self.lines = LineCollection(self.segments, linewidths=3.0, zorder=2,
                                    capstyle="round", gid="model")
        self.axes.add_collection(self.lines)
        self.drawn = list(self.segments)
        # Labels of values come before node numbers: where there is room
        # for only some, the numbers give way.
        self.labels = []
        self.numbers = []

    def plain(self):
        """The model's lines in grey, with their legend entry (coloured by
        stress, the colour bar explains them)."""
        self.lines.set_color("0.35")
        self.lines.set_label("model")

    def colour_by_stress(self, stress):
        """Each element in the colour of the largest magnitude of its
        longitudinal stress (at either end); one without a stress record
        stays grey rather than taking the colour of zero.  The most
        stressed element is labelled with its stress."""
        import matplotlib

        elements = self.model.elements
        magnitudes = [max(abs(v) for v in stress[e]) / 1e6
                      if e in stress else math.nan for e, _, _ in elements]
        known = [m for m in magnitudes if not math.isnan(m)]
        top = max(known, default=0.0)
        self.lines.set_array(magnitudes)
        self.lines.set_cmap(
            matplotlib.colormaps["plasma"].with_extremes(bad="0.6"))
        self.lines.set_clim(0.0, top if top > 0 else 1.0)
        bar = self.figure.colorbar(self.lines, ax=self.axes, shrink=0.7,
                                   pad=0.02)
        bar.set_label("largest longitudinal stress magnitude (MPa)")
        if top > 0:
            (a, b) = self.segments[magnitudes.index(top)]
            middle = ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2)
            self.axes.plot(*middle, marker="o", markersize=7,
                           markerfacecolor="none", markeredgecolor="black",
                           markeredgewidth=1.2, linestyle="none", zorder=6,
                           gid="most stressed",
                           label="most stressed element")
            self.labels.append(Label(
                "max %.3g MPa" % top, middle, "stress",
                dict(fontsize=7, color="black", fontweight="bold", zorder=7)))

    def deflected(self, moved):
        """The deflected shape, at a round scale that makes the largest
        displacement about a tenth of the model's size; returns the scale."""
        from matplotlib.collections import LineCollection

        nodes = self.model.nodes
        largest = max((_size(u[:3]) for u in moved.values()), default=0.0)
        scale = _nice(0.1 * self.extent / largest) if largest > 0 else 1.0

        def shifted(n):
            u = moved.get(n, (0.0, 0.0, 0.0))
            return _iso(tuple(p + scale * d for p, d in zip(nodes[n], u[:3])))

        deflected = [[shifted(a), shifted(b)] for _, a, b in self.model.elements
                     if a in moved and b in moved]
        self.axes.add_collection(LineCollection(
            deflected, colors="0.1", linewidths=1.0, linestyles="--",
            zorder=4, label="deflected (x%g)" % scale))
        self.drawn += deflected
        return scale

    def _arrow(self, node, force, length, colour, into):
        """An arrow of length (model units) along force at node: ending at
        the node when into, else starting there.  Returns its far end."""
        size = _size(force)
        tip = self.model.nodes[node]
        far = _iso(tuple(p - length * c / size for p, c in zip(tip, force)))
        self.axes.annotate("", xy=_iso(tip), xytext=far, zorder=5,
                           arrowprops=dict(arrowstyle="-|>", color=colour,
                                           linewidth=1.4))
        self.drawn.append([far, _iso(tip)])
        return far

    def reactions(self, forces):
        """The support reactions as arrows onto their nodes, sized by their
        force and labelled in kN; an anchor's moment labelled in kN m."""
        anchors = {n for n, kind in self.model.supports if kind == "ANCHOR"}
        strongest = max((_size(f[:3]) for f in forces.values()), default=0.0)
        moments = max((_size(forces[n][3:6]) for n in anchors if n in forces),
                      default=0.0)
        style = dict(fontsize=7, color=REACTION_COLOUR, zorder=7)
        for node, f in sorted(forces.items()):
            if node not in self.model.nodes:
                continue
            size = _size(f[:3])
            if strongest > 0 and size >= 1e-6 * strongest:
                tail = self._arrow(node, f[:3], 0.15 * self.extent * size
                                   / strongest, REACTION_COLOUR, into=True)
                self.labels.append(Label("%.3g kN" % (size / 1000.0), tail,
                                         "reaction", style))
            moment = _size(f[3:6])
            if node in anchors and moments > 0 and moment >= 1e-6 * moments:
                self.labels.append(Label(
                    "%.3g kN\u00b7m" % (moment / 1000.0),
                    _iso(self.model.nodes[node]), "moment", style))
        self.axes.plot([], [], color=REACTION_COLOUR, label="reactions")

    def loads(self):
        """The concentrated loads of the model as arrows onto their nodes,
        labelled in kN."""
        strongest = max((_size(f) for _, f in self.model.loads), default=0.0)
        if strongest <= 0:
            return
        for node, force in self.model.loads:
            size = _size(force)
            if size < 1e-6 * strongest:
                continue
            tail = self._arrow(node, force, 0.12 * self.extent * size
                               / strongest, LOAD_COLOUR, into=True)
            self.labels.append(Label(
                "%.3g kN" % (size / 1000.0), tail, "load",
                dict(fontsize=7, color=LOAD_COLOUR, zorder=7)))
        self.axes.plot([], [], color=LOAD_COLOUR, label="loads")

    def supports(self, forces=None):
        """The supports as open markers (the element's colour shows through
        them); with the reactions, a rest that holds the pipe down (its
        vertical reaction pulls) is marked as lifting off."""
        strongest = max((_size(f[:3]) for f in (forces or {}).values()),
                        default=0.0)
        seen = set()
        for node, kind in self.model.supports:
            marker, name = SUPPORT_MARKERS.get(kind, ("o", kind.lower()))
            lifted = kind == "REST" and forces is not None and \
                node in forces and forces[node][2] < -1e-9 * strongest
            x, y = _iso(self.model.nodes[node])
            key = (kind, lifted)
            self.axes.plot([x], [y], marker=marker, markersize=9,
                           markerfacecolor="none", markeredgewidth=1.6,
                           markeredgecolor=LIFT_COLOUR if lifted else "black",
                           linestyle="none", zorder=6, gid="support",
                           label=None if key in seen else
                           "rest lifting off" if lifted else name)
            seen.add(key)
            if lifted:
                self.labels.append(Label(
                    "lifts off", (x, y), "lift",
                    dict(fontsize=7, color=LIFT_COLOUR, zorder=7)))

    def node_numbers(self):
        """Node points and numbers, for models small enough to read them."""
        if len(self.model.nodes) > 60:
            return
        self.axes.plot(*zip(*self.node_points), linestyle="none", marker="o",
                       markersize=3, color="0.2", zorder=3)
        self.numbers = [Label("%d" % node, _iso(point), "node",
                              dict(fontsize=7, color="0.2", zorder=7))
                        for node, point in self.model.nodes.items()]

    def finish(self, title):
        """Title, legend and triad; then the labels, placed on the finished
        layout (limits fixed, the equal aspect applied, the colour bar's room
        taken), and a note of how many found no room."""
        axes = self.axes
        axes.set_title(title, pad=18)
        axes.legend(loc="upper right", fontsize=8)
        _draw_triad(axes)
        axes.autoscale_view()
        axes.margins(0.12)
        axes.autoscale_view()
        axes.set_xlim(axes.get_xlim())
        axes.set_ylim(axes.get_ylim())
        axes.apply_aspect()
        labels = self.labels + self.numbers
        left_out = _place_labels(self.figure, axes, labels, self.node_points,
                                 self.drawn)
        if left_out:
            self.figure.text(
                0.5, 0.02, "%d of %d labels left out: no room clear of the"
                " nodes and the other labels" % (left_out, len(labels)),
                ha="center", fontsize=8, color="0.3")
        return self.figure


def draw(model_path, results_path=None, case="OPE"):
    """The figure of a model, with a load case of its full results when
    results_path names them; returns (figure, deflection scale or None)."""
    model = read_model(model_path)
    case_results = None if results_path is None else \
        _read_case(results_path, case)
    picture = _Picture(model)
    title = os.path.basename(model_path)
    scale = None
    if case_results is None:
        picture.plain()
    else:
        picture.colour_by_stress(case_results["stress"])
        scale = picture.deflected(case_results["displacements"])
        picture.reactions(case_results["reactions"])
        title += " - %s case (%s), deflection scale x%g" % (
            case, CASE_NAMES.get(case, case), scale)
    picture.loads()
    picture.supports(None if case_results is None
                     else case_results["reactions"])
    picture.node_numbers()
    return picture.finish(title), scale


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
