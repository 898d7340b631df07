"""The same pipe model for the aster program and for CalculiX (Debian's
calculix-ccx), and the reading of CalculiX's printed results."""

import math
import os
import re
import subprocess

GRAVITY = 9.80665


class PipeModel:
    """Nodes {id: (x, y, z)}, elements [(id, from, to)] of one pipe section,
    supports [(node, type, angle)], loads [(node, fx, fy, fz)], one uniform
    temperature rise of every element."""

    def __init__(self, nodes, elements, supports, loads=(), od=0.1683,
                 wt=0.00711, density=7850.0, young=2.0e11, poisson=0.3,
                 alpha=1.2e-5, reference=293.15, rise=0.0):
        self.nodes, self.elements = dict(nodes), list(elements)
        self.supports, self.loads = list(supports), list(loads)
        self.od, self.wt, self.density = od, wt, density
        self.young, self.poisson, self.alpha = young, poisson, alpha
        self.reference, self.rise = reference, rise

    def aster(self):
        lines = ["NORVEX-ASTER 2", "MODULE Conduvia", "KEEP-DISTANT 0",
                 "MATERIAL %r %r %r %r 0" % (self.young, self.poisson,
                                             self.alpha, self.reference)]
        lines += ["NODE %d %r %r %r" % ((n,) + tuple(p))
                  for n, p in self.nodes.items()]
        lines += ["ELEM %d %d %d %r %r %r" % (e, a, b, self.od, self.wt,
                                              self.density)
                  for e, a, b in self.elements]
        lines += ["SUPPORT %d %s %r" % s for s in self.supports]
        lines += ["LOAD %d %r %r %r" % f for f in self.loads]
        return "\n".join(lines + ["END"]) + "\n"

    def thf(self):
        return "NORVEX-THF 2\n" + "".join(
            "TEMP %d %r\n" % (e, self.reference + self.rise)
            for e, _, _ in self.elements) + "END\n"

    def calculix(self, case, split):
        """Input of one load case ("SUS" or "EXP"), each element split into
        `split` B32R elements (nodes end, middle, end)."""
        nodes = dict(self.nodes)
        next_node = max(nodes) + 1
        beams = []
        for _, a, b in self.elements:
            pa, pb = nodes[a], nodes[b]
            chain = [a]
            for k in range(1, 2 * split):
                t = k / (2 * split)
                nodes[next_node] = tuple(pa[i] + t * (pb[i] - pa[i])
                                         for i in range(3))
                chain.append(next_node)
                next_node += 1
            chain.append(b)
            beams += [(chain[2 * k], chain[2 * k + 1], chain[2 * k + 2])
                      for k in range(split)]
        out = ["*NODE, NSET=NALL"]
        out += ["%d, %r, %r, %r" % ((n,) + tuple(p)) for n, p in nodes.items()]
        # The section's first axis must not run along the element.
        groups = {"EFLAT": [], "EUPRIGHT": []}
        for number, beam in enumerate(beams, start=1):
            pa, pb = nodes[beam[0]], nodes[beam[2]]
            upright = math.isclose(pa[0], pb[0]) and math.isclose(pa[1], pb[1])
            groups["EUPRIGHT" if upright else "EFLAT"].append((number, beam))
        for name, members in groups.items():
            if members:
                out.append("*ELEMENT, TYPE=B32R, ELSET=" + name)
                out += ["%d, %d, %d, %d" % ((n,) + beam) for n, beam in members]
        out += ["*ELSET, ELSET=EALL"] + [g for g in groups if groups[g]]
        out += ["*MATERIAL, NAME=STEEL", "*ELASTIC",
                "%r, %r" % (self.young, self.poisson), "*DENSITY",
                "%r" % self.density, "*EXPANSION, ZERO=%r" % self.reference,
                "%r" % self.alpha]
        for name, axis in (("EFLAT", "0, 0, 1"), ("EUPRIGHT", "1, 0, 0")):
            if groups[name]:
                out += ["*BEAM SECTION, ELSET=%s, MATERIAL=STEEL, SECTION=PIPE"
                        % name, "%r, %r" % (self.od / 2, self.wt), axis]
        held = [s[0] for s in self.supports]
        out += ["*NSET, NSET=NMAIN"] + ["%d" % n for n in self.nodes]
        out += ["*NSET, NSET=NHELD"] + ["%d" % n for n in held]
        boundary = []
        for node, kind, angle in self.supports:
            if kind == "ANCHOR":
                boundary.append("%d, 1, 6" % node)
            elif kind == "REST":
                boundary.append("%d, 3, 3" % node)
            elif abs(math.sin(angle)) < 1e-12 or abs(math.cos(angle)) < 1e-12:
                across = 1 if abs(math.cos(angle)) < 1e-12 else 2
                boundary += ["%d, %d, %d" % (node, across, across),
                             "%d, 3, 3" % node]
            else:   # across the axis at the angle, and vertically
                out += ["*NSET, NSET=NG%d" % node, "%d" % node,
                        "*TRANSFORM, NSET=NG%d, TYPE=R" % node,
                        "%r, %r, 0, %r, %r, 0" % (math.cos(angle),
                                                  math.sin(angle),
                                                  -math.sin(angle),
                                                  math.cos(angle))]
                boundary.append("%d, 2, 3" % node)
        out += ["*INITIAL CONDITIONS, TYPE=TEMPERATURE"]
        out += ["NALL, %r" % self.reference]
        out += ["*BOUNDARY"] + boundary + ["*STEP", "*STATIC"]
        if case == "SUS":
            out += ["*DLOAD", "EALL, GRAV, %r, 0., 0., -1." % GRAVITY]
            if self.loads:
                out.append("*CLOAD")
                for node, *force in self.loads:
                    out += ["%d, %d, %r" % (node, i + 1, f)
                            for i, f in enumerate(force) if f]
        else:
            out += ["*TEMPERATURE", "NALL, %r" % (self.reference + self.rise)]
        out += ["*NODE PRINT, NSET=NMAIN, GLOBAL=YES", "U",
                "*NODE PRINT, NSET=NHELD, GLOBAL=YES", "RF", "*END STEP"]
        return "\n".join(out) + "\n"

    def weight(self):
        inner = self.od - 2 * self.wt
        area = math.pi / 4 * (self.od ** 2 - inner ** 2)
        length = sum(math.dist(self.nodes[a], self.nodes[b])
                     for _, a, b in self.elements)
        return self.density * area * length * GRAVITY


def run_calculix(directory, name, text):
    """Run ccx on `text`; returns {"U": {node: [..]}, "RF": {...}}."""
    with open(os.path.join(directory, name + ".inp"), "w") as stream:
        stream.write(text)
    done = subprocess.run(["ccx", name], cwd=directory, capture_output=True,
                          text=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    return read_dat(os.path.join(directory, name + ".dat"))


def read_dat(path):
    values = {}
    block = None
    with open(path) as stream:
        for raw in stream:
            text = raw.strip()
            header = re.match(r"(displacements|forces) \(", text)
            if header:
                block = values.setdefault(
                    "U" if header.group(1) == "displacements" else "RF", {})
                continue
            fields = text.split()
            if block is not None and len(fields) == 4 and fields[0].isdigit():
                block[int(fields[0])] = [float(f) for f in fields[1:]]
    return values
