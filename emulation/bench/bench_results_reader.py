"""The results readers against the analysis program's own run on the same
model.

    python emulation/bench/bench_results_reader.py [--sizes 10000 50000 200000]
        [--rounds 7]

The route of bench_user_path.py (N elements of 0.5 m) is written as an Aster
input and solved once by the aster program; then every round runs the
program again on it and each reader once on the files it wrote, in an order
that alternates from round to round: the Python reader's parse of the full
results, its read of both files (the summary, then the full results checked
against it), and the object model's reader of the full results. Each row
gives the reader's median wall time with its range, its time per element
and the median and range of its ratio to the program's run of the same
round: at or below 1 the reader takes no longer than the analysis. A
reader's results are kept until its clock has stopped (freeing them is no
part of reading)."""

import argparse
import gc
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_user_path import print_size, route  # noqa: E402


def aster_input(count):
    nodes, elements, supports, loads = route(count)
    lines = ["NORVEX-ASTER 2", "MODULE Conduvia", "KEEP-DISTANT 0"]
    lines += ["NODE %d %r %r %r" % (i, *p) for i, p in nodes.items()]
    lines += ["ELEM %d %d %d 0.1683 0.00711 7850" % e for e in elements]
    lines += ["SUPPORT %d %s %r" % s for s in supports]
    lines += ["LOAD %d %r %r %r" % f for f in loads]
    return "\n".join(lines + ["END"]) + "\n"


def timed(function):
    """Wall seconds of one call; what it returns is freed after the clock."""
    gc.collect()
    start = time.perf_counter()
    value = function()
    seconds = time.perf_counter() - start
    del value
    return seconds


def readers(directory):
    from norvex_emulation import native, results
    summary = os.path.join(directory, "route.asres")
    full = os.path.join(directory, "route.asfull")
    steps = {}
    with open(full, encoding="utf-8") as stream:
        text = stream.read()
    steps["results.parse (full results)"] = lambda: results.parse(text, full)
    steps["results.read (summary, full results)"] = lambda: (results.read(summary),
                                                             results.read(full))
    try:
        native.binary_path("Norvex.Conduvia.Core.dll")
    except FileNotFoundError:
        return steps
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "tests"))
    import object_model  # noqa: F401  (references the assemblies)
    from System import Int32
    from System.IO import File
    from System.Reflection import Assembly, BindingFlags
    parse = Assembly.LoadFrom(native.binary_path("Norvex.Conduvia.Core.dll")).GetType(
        "Norvex.Conduvia.Core.SolverResults").GetMethod(
        "Parse", BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic)
    steps["object model (full results)"] = lambda: parse.Invoke(
        None, [File.ReadAllBytes(full), full, Int32(2)])
    return steps


def measure(count, rounds, work):
    from norvex_emulation import native
    directory = os.path.join(work, "route%d" % count)
    os.makedirs(directory)
    with open(os.path.join(directory, "route.aster"), "w") as stream:
        stream.write(aster_input(count))

    def program():
        finished = subprocess.run([native.binary_path("aster"), "route.aster"], cwd=directory,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert finished.returncode in (0, 1), finished.returncode

    program()
    steps = readers(directory)
    samples = {label: [] for label in steps}
    samples["analysis: aster program"] = []
    for round_ in range(rounds):
        reference = timed(program) if round_ % 2 == 0 else None
        times = {label: timed(step) for label, step in steps.items()}
        if reference is None:
            reference = timed(program)
        for label, seconds in times.items():
            samples[label].append((seconds, reference))
        samples["analysis: aster program"].append((reference, reference))
    shutil.rmtree(directory)
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[10000, 50000, 200000])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    memory = "/dev/shm"
    work = tempfile.mkdtemp(prefix="bench_results_reader_",
                            dir=memory if os.path.isdir(memory) else None)
    try:
        for count in args.sizes:
            print_size(count, measure(count, args.rounds, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
