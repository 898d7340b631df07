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
program alone on routes from 1,000 to 1,000,000 elements: time and peak
memory per element. OpenSees' side is a Python process that builds the
model with openseespy as the comparison tests build it
(tests/opensees_model.py) and sets it up lean: one static analysis, its
banded solver after a reverse Cuthill-McKee numbering, the linear algorithm
factorising once, each case a load pattern solved with that factor; the
expansion case is the equivalent end loads of the restrained thermal
strain, as the aster program applies it.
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
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, HERE)
sys.path.insert(0, TESTS)

from bench_analysis import route  # noqa: E402
from norvex_emulation import native, results  # noqa: E402

RISE = 80.0

# The OpenSees side, run as a process of its own on the route as JSON: the
# model the comparison tests build (opensees_model), solved as they solve it.
OPENSEES = r"""
import json, sys
sys.path.insert(0, sys.argv[3])
import openseespy.opensees as ops
from opensees_model import Model, solve_cases
route = json.load(open(sys.argv[1]))
cases = solve_cases(Model(ops, route))
json.dump({n: d[:3] for n, d in cases["OPE"]["displacements"].items()},
          open(sys.argv[2], "w"))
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
                   "nodes": [(n,) + tuple(p) for n, p in model.nodes.items()],
                   "elements": model.elements,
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
                        default=[1000, 10000, 100000, 1000000])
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
                             "opensees.json", TESTS]}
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
