"""Benchmark of the aster program's analysis against CalculiX on the same
piping model, in the same run. CalculiX expands every beam element into 3D
solid elements (20-node bricks) and solves that: its time is that of a
different, much larger analysis, not like for like. The like-for-like
comparison, against OpenSees' beam element, is bench_opensees.py.

    python emulation/bench/bench_analysis.py [--elements 10000] [--rounds 3]
        [--split 1]

A 3D pipe route of `--elements` elements of 0.5 m (runs of 6 m turning in
plan, a riser every eighth run) on rests every 3 m, guides every 12 m and an
anchor at each end, under self-weight and a load per run (the sustained
case). Both programs solve it `--rounds` times, interleaved; the table gives
the median wall time with its spread (min-max) and the ratio of the medians,
the peak memory of each program, and the largest difference of the
displacements at the model's nodes and of the reactions at its rests and
guides, relative to the largest value. CalculiX gets each element split into
`--split` B32R elements. Then the aster program alone on models of growing
size shows how its peak memory grows.
"""

import argparse
import math
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from calculix_cases import PipeModel, read_dat  # noqa: E402
from norvex_emulation import native, results  # noqa: E402

STEP = 0.5        # element length, m
RUN = 12          # elements per straight run
TURNS = [(1, 0, 0), (0, 1, 0), (1, 0, 0), (0, -1, 0)]


def route(count):
    nodes = {1: (0.0, 0.0, 0.0)}
    elements, supports, loads = [], [(1, "ANCHOR", 0.0)], []
    x = y = z = 0.0
    for k in range(count):
        run_index = k // RUN
        if run_index % 8 == 7:
            d = (0, 0, 1)
        else:
            d = TURNS[run_index % 4]
        x, y, z = x + STEP * d[0], y + STEP * d[1], z + STEP * d[2]
        node = k + 2
        nodes[node] = (x, y, z)
        elements.append((k + 1, node - 1, node))
        if node == count + 1:
            supports.append((node, "ANCHOR", 0.0))
        elif d[2] == 0 and (k + 1) % 6 == 0:
            if (k + 1) % 24 == 0:
                supports.append((node, "GUIDE", math.atan2(d[1], d[0])))
            else:
                supports.append((node, "REST", 0.0))
        if (k + 1) % RUN == 3:
            loads.append((node, 0.0, 0.0, -500.0))
    return PipeModel(nodes, elements, supports, loads)


# Runs a command from a small interpreter of its own: the peak memory the
# kernel reports for a child includes what its parent held when it forked,
# so the benchmark's own memory must not be the parent's.
MEASURE = """
import resource, subprocess, sys, time
start = time.perf_counter()
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL,
                      stderr=subprocess.PIPE)
elapsed = time.perf_counter() - start
sys.stderr.write(done.stderr.decode(errors="replace")[-2000:])
print(done.returncode, elapsed,
      resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def timed(command, cwd):
    """Wall time (s) and peak memory (MiB) of one run of `command`."""
    done = subprocess.run([sys.executable, "-c", MEASURE] + command, cwd=cwd,
                          capture_output=True, text=True,
                          env=dict(os.environ, OMP_NUM_THREADS="1"))
    code, elapsed, peak = done.stdout.split()
    if done.returncode != 0 or code != "0":
        raise RuntimeError("%s failed: %s" % (command[0], done.stderr))
    return float(elapsed), int(peak) / 1024.0


def largest_difference(ours, theirs, keys):
    scale = max(abs(v) for k in keys for v in theirs[k])
    return max(abs(a - b) for k in keys
               for a, b in zip(ours[k][:3], theirs[k])) / scale


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--elements", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--split", type=int, default=1)
    args = parser.parse_args()
    aster = native.binary_path("aster")
    model = route(args.elements)
    with tempfile.TemporaryDirectory() as directory:
        with open(os.path.join(directory, "route.aster"), "w") as stream:
            stream.write(model.aster())
        with open(os.path.join(directory, "route.inp"), "w") as stream:
            stream.write(model.calculix("SUS", args.split))
        times = {"aster": [], "ccx": []}
        memory = {}
        for _ in range(args.rounds):
            for name, command in (("aster", [aster, "route.aster"]),
                                  ("ccx", ["ccx", "route"])):
                elapsed, peak = timed(command, directory)
                times[name].append(elapsed)
                memory[name] = max(memory.get(name, 0.0), peak)
        ours = results.read(os.path.join(directory, "route.asfull"))
        ours = ours["cases"]["SUS"]
        theirs = read_dat(os.path.join(directory, "route.dat"))
    held = [n for n, kind, _ in model.supports if kind != "ANCHOR"]
    print("model: %d elements, %d nodes, %d supports; CalculiX: %d B32R"
          % (len(model.elements), len(model.nodes), len(model.supports),
             len(model.elements) * args.split))
    print("%-8s %12s %18s %12s" % ("program", "median s", "spread s",
                                   "peak MiB"))
    for name in ("aster", "ccx"):
        t = times[name]
        print("%-8s %12.3f %8.3f-%-9.3f %12.1f" % (
            name, statistics.median(t), min(t), max(t), memory[name]))
    print("ratio of the medians (ccx / aster; CalculiX solves the beams "
          "expanded into 3D solids, not like for like): %.1f" % (
        statistics.median(times["ccx"]) / statistics.median(times["aster"])))
    print("largest difference of the displacements: %.3f %%" % (100 *
          largest_difference(ours["displacements"], theirs["U"],
                             list(model.nodes))))
    print("largest difference of the reactions at rests and guides: %.3f %%"
          % (100 * largest_difference(ours["reactions"], theirs["RF"], held)))

    _, floor = timed(["true"], ".")
    print("\naster alone: peak memory by model size (a program that does"
          " nothing: %.1f MiB)" % floor)
    print("%10s %12s %14s" % ("elements", "peak MiB", "KiB/element"))
    for count in (2500, 5000, 10000, 20000, 40000):
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "route.aster"), "w") as stream:
                stream.write(route(count).aster())
            _, peak = timed([aster, "route.aster"], directory)
        print("%10d %12.1f %14.2f" % (count, peak, peak * 1024 / count))


if __name__ == "__main__":
    main()
