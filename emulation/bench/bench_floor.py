"""The aster program's whole run against its floor, measured beside it on the
same machine: what any program that reads the same input, factorises the
same stiffness and writes the same results must spend at least.

    python emulation/bench/bench_floor.py [--elements 50000] [--rounds 9]
        [--directory DIR]

The route is bench_analysis.py's (0.5 m elements, rests, guides, a riser
every eighth run) with a temperature rise of every element, so that all
three load cases carry load. analysis_floor.cpp, compiled here against the
programs' own sources and CHOLMOD (Debian's libsuitesparse-dev), times
alone: reading both input files with a minimal parse; CHOLMOD's ordering,
factorisation and solve of the very stiffness the program assembles (it
also prints how far its solution is from the program's); writing the bytes
of the program's two results files raw to temporaries renamed into place.
The floor is their sum and the run of a process that does nothing.

Each round runs the program, then the floor, then the empty process
(paired, interleaved); the table gives the median of each with its spread
(min-max), and the median and spread of the per-round ratio run / floor.
The results files are written in DIR (default a temporary directory). On
a disk file system, replacing a file of tens of MB now and then waits for
the old one's blocks (ext4 flushes on such a rename), in the run and in the
floor alike, so their ratio swings between rounds; a directory in memory
(/dev/shm) gives the steady figure.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATION = os.path.join(HERE, "..")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(EMULATION, "tests"))

from bench_analysis import route, timed  # noqa: E402
from norvex_emulation import native  # noqa: E402
from solver_cases import generate_format_rules  # noqa: E402

RISE = 80.0
SOURCES = os.path.join(EMULATION, "native", "solver")


def build_floor(directory):
    """Compiles analysis_floor with the programs' analysis and readers."""
    if not os.path.isfile("/usr/include/suitesparse/cholmod.h"):
        sys.exit("bench_floor: needs CHOLMOD's headers "
                 "(apt-get install libsuitesparse-dev)")
    sources = [os.path.join(SOURCES, name) for name in sorted(
        os.listdir(SOURCES)) if name.endswith(".cpp") and name not in (
            "aster_main.cpp", "pipestress_main.cpp", "program.cpp")]
    binary = os.path.join(directory, "analysis_floor")
    generated = os.path.join(directory, "generated")
    generate_format_rules(generated)
    subprocess.run(["g++", "-std=c++17", "-O2", "-I", SOURCES, "-I", generated,
                    "-I",
                    os.path.join(EMULATION, "native", "include"), "-isystem",
                    "/usr/include/eigen3",
                    os.path.join(HERE, "analysis_floor.cpp")] + sources +
                   ["-lcholmod", "-pthread", "-o", binary], check=True)
    return binary


def spread(values, unit="s"):
    return "%8.4f %s (%.4f-%.4f)" % (statistics.median(values), unit,
                                     min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--elements", type=int, default=50000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--directory")
    args = parser.parse_args()
    aster = native.binary_path("aster")
    work = args.directory or tempfile.mkdtemp(prefix="bench_floor.")
    try:
        floor = build_floor(work)
        model = route(args.elements)
        model.rise = RISE
        with open(os.path.join(work, "route.aster"), "w") as stream:
            stream.write(model.aster())
        with open(os.path.join(work, "route.thf"), "w") as stream:
            stream.write(model.thf())
        rows = {name: [] for name in ("run", "read", "solve", "write",
                                      "empty", "floor", "ratio")}
        difference = None
        for _ in range(args.rounds):
            run, _ = timed([aster, "route.aster", "route.thf"], work)
            done = subprocess.run(
                [floor, "route.aster", "route.thf", "route.asfull",
                 "route.asres"], cwd=work, capture_output=True, text=True,
                check=True)
            read, solve, write = map(float, done.stdout.split()[:3])
            difference = float(done.stdout.split()[3])
            empty, _ = timed(["true"], work)
            total = read + solve + write + empty
            for name, value in (("run", run), ("read", read),
                                ("solve", solve), ("write", write),
                                ("empty", empty), ("floor", total),
                                ("ratio", run / total)):
                rows[name].append(value)
        size = sum(os.path.getsize(os.path.join(work, name))
                   for name in ("route.asfull", "route.asres"))
    finally:
        if not args.directory:
            shutil.rmtree(work)
    print("%d elements, %.1f MB of results, %d rounds (median, min-max)"
          % (args.elements, size / 1e6, args.rounds))
    labels = {"run": "aster, whole run",
              "read": "floor: read and minimal parse",
              "solve": "floor: CHOLMOD order, factorise, solve",
              "write": "floor: raw write of the results",
              "empty": "floor: a process that does nothing",
              "floor": "floor, in all"}
    for name, label in labels.items():
        print("%-40s %s" % (label, spread(rows[name])))
    print("%-40s %s" % ("ratio run / floor", spread(rows["ratio"], "x")))
    print("CHOLMOD's displacements against the program's: largest "
          "difference %.1e of the largest" % difference)


if __name__ == "__main__":
    main()
