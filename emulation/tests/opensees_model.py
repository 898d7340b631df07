"""A pipe route as an OpenSees model (openseespy), built in one place for the
comparison tests and the benchmark: its shear-flexible elastic beam
(ElasticTimoshenkoBeam) in the solver programs' local axes, their supports,
and the load cases as load patterns, all solved with one factorisation.

A route is a dict: "nodes" [(id, x, y, z)], "elements" [(id, from, to)],
"supports" [(node, type, angle)], "loads" [(node, fx, fy, fz)], one pipe
section "od", "wt", "density", the material "young", "poisson", "alpha" and
a temperature rise "rise" of every element. Guides must hold a pipe that
runs along x or y (OpenSees holds global directions only)."""

import math

from solver_cases import GRAVITY, tube_section


def section(route):
    """Area, second moment of area and shear coefficient of the tube."""
    return tube_section(route["od"], route["wt"], route["poisson"])


def local_axes(a, b):
    """The programs' local axes of an element from a to b: x along it; y
    horizontal (global z cross x), or global y when it is vertical; z = x
    cross y."""
    x = [bi - ai for ai, bi in zip(a, b)]
    n = math.sqrt(sum(v * v for v in x))
    x = [v / n for v in x]
    if abs(x[2]) > 1 - 1e-9:
        y = [0.0, 1.0, 0.0]
    else:
        m = math.hypot(x[0], x[1])
        y = [-x[1] / m, x[0] / m, 0.0]
    z = [x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2],
         x[0] * y[1] - x[1] * y[0]]
    return x, y, z


class Model:
    """The route built in OpenSees (which holds one model at a time)."""

    def __init__(self, ops, route):
        self.ops, self.route = ops, route
        area, inertia, shear = section(route)
        young, nu = route["young"], route["poisson"]
        g = young / (2 * (1 + nu))
        self.weight = route["density"] * area * GRAVITY
        self.thermal = young * area * route["alpha"] * route.get("rise", 0.0)
        position = {n: (x, y, z) for n, x, y, z in route["nodes"]}
        vertical = {n: True for n in position}
        for _, a, b in route["elements"]:
            if any(abs(position[b][i] - position[a][i]) > 1e-12
                   for i in (0, 1)):
                vertical[a] = vertical[b] = False
        ops.wipe()
        ops.model("basic", "-ndm", 3, "-ndf", 6)
        for n, (x, y, z) in position.items():
            ops.node(n, x, y, z)
        for node, kind, angle in route["supports"]:
            if kind == "ANCHOR":
                ops.fix(node, 1, 1, 1, 1, 1, 1)
            elif kind == "REST":
                ops.fix(node, 0, 0, 1, 0, 0, 0)
            elif vertical[node]:
                ops.fix(node, 1, 1, 0, 0, 0, 0)
            else:
                across_x = abs(math.sin(angle)) > 0.5
                ops.fix(node, int(across_x), int(not across_x), 1, 0, 0, 0)
        self.axes = {}
        for tag, a, b in route["elements"]:
            axes = self.axes[tag] = local_axes(position[a], position[b])
            ops.geomTransf("Linear", tag, *axes[2])
            ops.element("ElasticTimoshenkoBeam", tag, a, b, young, g, area,
                        2 * inertia, inertia, inertia, shear * area,
                        shear * area, tag)
        ops.timeSeries("Constant", 1)
        # One analysis for every case: the linear algorithm factorises the
        # stiffness once and solves each pattern's loads with that factor.
        ops.system("BandSPD")
        ops.numberer("RCM")
        ops.constraints("Plain")
        ops.integrator("LoadControl", 1.0)
        ops.algorithm("Linear", "-factorOnce")
        ops.analysis("Static")
        self.patterns = 0

    def sustained(self):
        """The pipes' weight as uniform element loads, and the nodal loads."""
        for tag, _, _ in self.route["elements"]:
            x, y, z = self.axes[tag]
            self.ops.eleLoad("-ele", tag, "-type", "-beamUniform",
                             -self.weight * y[2], -self.weight * z[2],
                             -self.weight * x[2])
        for node, fx, fy, fz in self.route["loads"]:
            self.ops.load(node, fx, fy, fz, 0.0, 0.0, 0.0)

    def expansion(self):
        """The restrained thermal strain as the equivalent end loads."""
        for tag, a, b in self.route["elements"]:
            x = self.axes[tag][0]
            self.ops.load(a, *[-self.thermal * v for v in x], 0.0, 0.0, 0.0)
            self.ops.load(b, *[self.thermal * v for v in x], 0.0, 0.0, 0.0)

    def add(self, loads):
        """Adds the loads of `loads` (sustained or expansion) as a pattern of
        their own and solves with the one factorisation: the state is then
        that of every pattern added so far."""
        self.patterns += 1
        self.ops.pattern("Plain", self.patterns, 1)
        loads()
        if self.ops.analyze(1) != 0:
            raise RuntimeError("OpenSees could not solve the route")
        self.ops.reactions()

    def state(self, thermal):
        """Displacements, reactions and local end forces (the nodes' push on
        the element) of the state; with `thermal`, the end forces less the
        thermal strain's equivalent loads, which act at the nodes here, as
        the programs report them."""
        forces = {e[0]: self.ops.eleResponse(e[0], "localForce")
                  for e in self.route["elements"]}
        if thermal:
            for values in forces.values():
                values[0] += self.thermal
                values[6] -= self.thermal
        return {"displacements": {n: self.ops.nodeDisp(n)
                                  for n, *_ in self.route["nodes"]},
                "reactions": {s[0]: self.ops.nodeReaction(s[0])
                              for s in self.route["supports"]},
                "forces": forces}


def solve_cases(model):
    """The three cases as the programs define them: the sustained loads,
    then the expansion loads added for the operating case; the expansion
    case is their difference (the analysis is linear)."""
    model.add(model.sustained)
    sus = model.state(thermal=False)
    model.add(model.expansion)
    ope = model.state(thermal=True)
    exp = {key: {k: [o - s for o, s in zip(ope[key][k], sus[key][k])]
                 for k in ope[key]} for key in ope}
    return {"SUS": sus, "EXP": exp, "OPE": ope}
