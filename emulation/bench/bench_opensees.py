"""Whole runs of the aster program against OpenSees (openseespy, the same
shear-flexible beam) on the same 3D pipe routes, three load cases each:
sustained (weight and loads), expansion (a temperature rise of every
element) and operating (both).

    python emulation/bench/bench_opensees.py [--sizes 10000 50000]
        [--rounds 5] [--scaling 1000 10000 50000 100000]

Each round runs both programs as whole processes, one after the other
(paired, interleaved); the table gives the median wall time of each, its
spread (min-max), the median of the per-round ratios with its spread, and
the peak memory of each. The answers are compared (largest difference of
the operating displacements, relative to the largest). Then the aster
program alone on routes from 1,000 to 100,000 elements: time and peak
memory per element. OpenSees' side is a Python process that builds the
model with openseespy and runs three static analyses with its profile
solver after a reverse Cuthill-McKee numbering (as fast as its sparse
symmetric solver at 10,000 elements, which crashes at 50,000); the
expansion case is the equivalent end loads of the
restrained thermal strain, as the aster program applies it.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from bench_analysis import route  # noqa: E402
from norvex_emulation import native, results  # noqa: E402

RISE = 80.0

# The OpenSees side, run as a process of its own on the model as JSON.
OPENSEES = r"""
import json, math, sys
import openseespy.opensees as ops
m = json.load(open(sys.argv[1]))
od, wt, E, nu, alpha = m["od"], m["wt"], m["young"], m["poisson"], m["alpha"]
inner = od - 2 * wt
A = math.pi / 4 * (od * od - inner * inner)
I = math.pi / 64 * (od ** 4 - inner ** 4)
r = inner / od; r2 = (1 + r * r) ** 2
k = 6 * (1 + nu) * r2 / ((7 + 6 * nu) * r2 + (20 + 12 * nu) * r * r)
G = E / (2 * (1 + nu))
w = m["density"] * A * 9.80665
pos = {int(n): p for n, p in m["nodes"].items()}
ops.model("basic", "-ndm", 3, "-ndf", 6)
for n, (x, y, z) in pos.items():
    ops.node(n, x, y, z)
vertical = {n: True for n in pos}
for e, a, b in m["elements"]:
    if abs(pos[b][2] - pos[a][2]) < 1e-12 or abs(pos[b][0] - pos[a][0]) > 1e-12 \
            or abs(pos[b][1] - pos[a][1]) > 1e-12:
        vertical[a] = vertical[b] = False
for n, kind, angle in m["supports"]:
    if kind == "ANCHOR":
        ops.fix(n, 1, 1, 1, 1, 1, 1)
    elif kind == "REST":
        ops.fix(n, 0, 0, 1, 0, 0, 0)
    elif vertical[n]:
        ops.fix(n, 1, 1, 0, 0, 0, 0)
    else:
        across_x = abs(math.sin(angle)) > 0.5
        ops.fix(n, int(across_x), int(not across_x), 1, 0, 0, 0)
axes = {}
for e, a, b in m["elements"]:
    x = [pos[b][i] - pos[a][i] for i in range(3)]
    L = math.sqrt(sum(v * v for v in x)); x = [v / L for v in x]
    y = [0.0, 1.0, 0.0] if abs(x[2]) > 1 - 1e-9 else [-x[1] / math.hypot(x[0], x[1]), x[0] / math.hypot(x[0], x[1]), 0.0]
    z = [x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]]
    axes[e] = (x, y, z)
    ops.geomTransf("Linear", e, *z)
    ops.element("ElasticTimoshenkoBeam", e, a, b, E, G, A, 2 * I, I, I, k * A, k * A, e)
ops.timeSeries("Constant", 1)
def sustained():
    for e, a, b in m["elements"]:
        x, y, z = axes[e]
        ops.eleLoad("-ele", e, "-type", "-beamUniform", -w * y[2], -w * z[2], -w * x[2])
    for n, fx, fy, fz in m["loads"]:
        ops.load(n, fx, fy, fz, 0.0, 0.0, 0.0)
def expansion():
    force = E * A * alpha * m["rise"]
    for e, a, b in m["elements"]:
        x = axes[e][0]
        ops.load(a, *[-force * v for v in x], 0.0, 0.0, 0.0)
        ops.load(b, *[force * v for v in x], 0.0, 0.0, 0.0)
out = {}
for tag, (name, parts) in enumerate((("SUS", [sustained]), ("EXP", [expansion]),
                                     ("OPE", [sustained, expansion])), start=1):
    ops.pattern("Plain", tag, 1)
    for part in parts:
        part()
    ops.system("ProfileSPD"); ops.numberer("RCM"); ops.constraints("Plain")
    ops.integrator("LoadControl", 1.0); ops.algorithm("Linear"); ops.analysis("Static")
    assert ops.analyze(1) == 0
    out[name] = {n: ops.nodeDisp(n)[:3] for n in pos}
    ops.remove("loadPattern", tag)
    ops.wipeAnalysis()
    ops.setTime(0.0)
    for n in pos:
        ops.setNodeDisp(n, 1, 0.0, "-commit")
        for d in range(2, 7):
            ops.setNodeDisp(n, d, 0.0, "-commit")
json.dump(out["OPE"], open(sys.argv[2], "w"))
"""


# Runs a command from a small interpreter of its own (the peak memory the
# kernel reports for a child includes what its parent held when it forked):
# wall time, processor time (user and system) and peak memory.
MEASURE = """
import resource, subprocess, sys, time
start = time.perf_counter()
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL,
                      stderr=subprocess.PIPE)
elapsed = time.perf_counter() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
sys.stderr.write(done.stderr.decode(errors="replace")[-2000:])
print(done.returncode, elapsed, usage.ru_utime + usage.ru_stime,
      usage.ru_maxrss)
"""


def timed(command, cwd):
    """Wall time (s), processor time (s) and peak memory (MiB) of a run."""
    done = subprocess.run([sys.executable, "-c", MEASURE] + command, cwd=cwd,
                          capture_output=True, text=True,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    code, elapsed, cpu, peak = done.stdout.split()
    if done.returncode != 0 or code != "0":
        raise RuntimeError("%s failed (%s): %s" % (command[0], code,
                                                   done.stderr))
    return float(elapsed), float(cpu), int(peak) / 1024.0


def write_models(directory, count):
    model = route(count)
    model.rise = RISE
    with open(os.path.join(directory, "route.aster"), "w") as stream:
        stream.write(model.aster())
    with open(os.path.join(directory, "route.thf"), "w") as stream:
        stream.write(model.thf())
    with open(os.path.join(directory, "route.json"), "w") as stream:
        json.dump({"od": model.od, "wt": model.wt, "density": model.density,
                   "young": model.young, "poisson": model.poisson,
                   "alpha": model.alpha, "rise": RISE,
                   "nodes": model.nodes, "elements": model.elements,
                   "supports": model.supports, "loads": model.loads}, stream)
    with open(os.path.join(directory, "opensees_run.py"), "w") as stream:
        stream.write(OPENSEES)
    return model


def compare(directory):
    ours = results.read(os.path.join(directory, "route.asfull"))
    ours = ours["cases"]["OPE"]["displacements"]
    with open(os.path.join(directory, "opensees.json")) as stream:
        theirs = {int(n): v for n, v in json.load(stream).items()}
    scale = max(abs(v) for values in theirs.values() for v in values)
    return max(abs(a - b) for n, values in theirs.items()
               for a, b in zip(ours[n][:3], values)) / scale


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 50000])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--scaling", type=int, nargs="*",
                        default=[1000, 10000, 50000, 100000])
    args = parser.parse_args()
    aster = native.binary_path("aster")
    print("%9s %-9s %10s %17s %10s %10s %10s" % (
        "elements", "program", "median s", "spread s", "cpu s", "peak MiB",
        "KiB/elem"))
    for count in args.sizes:
        with tempfile.TemporaryDirectory() as directory:
            write_models(directory, count)
            commands = {
                "aster": [aster, "route.aster", "route.thf"],
                "opensees": [sys.executable, "opensees_run.py", "route.json",
                             "opensees.json"]}
            times = {name: [] for name in commands}
            cpus = {name: [] for name in commands}
            peaks = {name: 0.0 for name in commands}
            for _ in range(args.rounds):
                for name, command in commands.items():
                    elapsed, cpu, peak = timed(command, directory)
                    times[name].append(elapsed)
                    cpus[name].append(cpu)
                    peaks[name] = max(peaks[name], peak)
            difference = compare(directory)
        for name in commands:
            t = times[name]
            print("%9d %-9s %10.3f %8.3f-%-8.3f %10.3f %10.1f %10.2f" % (
                count, name, statistics.median(t), min(t), max(t),
                statistics.median(cpus[name]), peaks[name],
                peaks[name] * 1024 / count))
        for label, table in (("wall", times), ("cpu", cpus)):
            ratios = [o / a for o, a in zip(table["opensees"], table["aster"])]
            print("%9s ratio opensees/aster (%s): median %.1f (spread "
                  "%.1f-%.1f)" % ("", label, statistics.median(ratios),
                                  min(ratios), max(ratios)))
        print("%9s largest difference of the operating displacements %.1e"
              % ("", difference))
    if args.scaling:
        _, _, floor = timed(["true"], ".")
        print("\naster alone (a process that does nothing: %.1f MiB)" % floor)
        print("%9s %10s %12s %10s %12s" % ("elements", "s", "us/element",
                                            "peak MiB", "KiB/element"))
        for count in args.scaling:
            with tempfile.TemporaryDirectory() as directory:
                write_models(directory, count)
                runs = [timed([aster, "route.aster", "route.thf"], directory)
                        for _ in range(3)]
            elapsed = statistics.median(r[0] for r in runs)
            peak = max(r[2] for r in runs)
            print("%9d %10.3f %12.2f %10.1f %12.2f" % (
                count, elapsed, 1e6 * elapsed / count, peak,
                peak * 1024 / count))


if __name__ == "__main__":
    main()
