"""Batch solves: throughput of the local pool with 1 and 2 workers on
solve-bound jobs, and the per-job overhead of the local pool and of a Dask
cluster against plain sequential solve calls in one process.

Everything runs against one emulated installation made for the run.

- Throughput: 40 sandboxed Aster solves of a piping model large enough that
  the solve dominates each job (tenths of a second each), through
  `batch.run` with workers=1 and workers=2, in alternating order, round after
  round.  Each run includes starting its worker processes and their set-up.
- Overhead: 40 sandboxed solves of the small sample model, done three ways in
  each round, in rotating order: a plain loop of solve, summary and
  disposeSolution in this process (set up once beforehand); `batch.run` on
  the local pool with one worker (its start and set-up included); `batch.run`
  on a Dask cluster of one worker process that is already running and set up
  (as a user's cluster would be).  Overhead per job = (batch time - loop
  time) / 40, paired within a round.  A one-job batch on the local pool,
  in the same rotation, splits the pool's cost into its start and its cost
  per further job.

Figures are medians over the rounds with their spread (min to max); the
throughput ratio is taken per round (the two runs of a round side by side),
then its median.  The installation, the models and the sandboxes live in
memory (/dev/shm when the machine has it), so that disk flushes, which the
emulated platform makes on every solve, do not stand in for solving.  The
load average is printed: on a shared machine the ratio can only be as good
as the cores that are free.

    PYTHONPATH=build/<dir>/stage python3 bench/bench_batch.py [--rounds N]
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

JOBS = 40


def big_model(sample, path, elements):
    """A straight piping run of `elements` elements, from the sample model."""
    with open(sample, encoding="utf-8") as stream:
        document = json.load(stream)
    nodes = [{"id": 10 * (i + 1), "x": float(i), "y": 0.0, "z": 0.0} for i in range(elements + 1)]
    pipes = [
        {"id": i + 1, "from": 10 * (i + 1), "to": 10 * (i + 2), "layer": "0",
         "outerDiameter": 0.1683, "wallThickness": 0.00711, "density": 7850.0}
        for i in range(elements)
    ]
    supports = [{"node": 10 * (i + 1), "type": "ANCHOR" if i % 5 == 0 else "REST", "angle": 0.0}
                for i in range(0, elements + 1, 3)]
    document.update(nodes=nodes, elements=pipes, supports=supports,
                    loads=[{"node": 20, "fx": 0.0, "fy": 0.0, "fz": -100.0}])
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(document, stream)


def timed(function):
    began = time.perf_counter()
    function()
    return time.perf_counter() - began


def spread(values, scale=1.0, unit="s", digits=3):
    values = [v * scale for v in values]
    return (f"median {statistics.median(values):.{digits}f} {unit} "
            f"(min {min(values):.{digits}f}, max {max(values):.{digits}f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--elements", type=int, default=1000, help="elements of the solve-bound model")
    args = parser.parse_args()

    memory = "/dev/shm" if os.path.isdir("/dev/shm") else None
    scratch = tempfile.mkdtemp(prefix="bench-batch-", dir=memory)
    # Sandboxes: the local workers keep theirs under this process's temporary
    # directory, the Dask worker under its TMPDIR.
    tempfile.tempdir = scratch
    os.environ["TMPDIR"] = scratch
    try:
        measure(args, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def measure(args, scratch):
    from norvex_emulation.install import create_installation

    import norvex_computer as cc
    from norvex_computer import batch

    inst = create_installation(os.path.join(scratch, "Conduvia"))
    os.environ["NORVEX_SETTINGS_DIR"] = inst.settings_dir
    cc._settingsPath_ = inst.settings_path
    cc._dataSourcesPath_ = inst.data_sources_path
    models = os.path.join(scratch, "models")
    os.makedirs(models)
    heavy = os.path.join(models, "heavy.velm")
    big_model(inst.sample_piping_velm, heavy, args.elements)
    common = dict(settings_dir=inst.settings_dir, progress=False)

    # Throughput on solve-bound jobs.
    heavy_jobs = [batch.Job(heavy, "Aster", sandbox=True) for _ in range(JOBS)]
    times = {1: [], 2: []}
    load = os.getloadavg()
    for round_ in range(args.rounds):
        for workers in ((1, 2) if round_ % 2 == 0 else (2, 1)):
            results = []
            times[workers].append(timed(lambda: results.extend(
                batch.run(heavy_jobs, inst.root, workers=workers, **common))))
            assert all(r.ok for r in results), [r.error for r in results if not r.ok][:1]
    solve_seconds = statistics.median(r.seconds for r in results)
    ratios = [one / two for one, two in zip(times[1], times[2])]
    print(f"== throughput: {JOBS} solve-bound jobs ({args.elements} elements, "
          f"{solve_seconds:.3f} s per job in a worker), {args.rounds} rounds, {os.cpu_count()} cores, "
          f"load average before {load[0]:.2f}, after {os.getloadavg()[0]:.2f}")
    print(f"workers=1: {spread(times[1])}")
    print(f"workers=2: {spread(times[2])}")
    print(f"throughput 2 workers / 1 worker: {spread(ratios, unit='x', digits=2)} (target >= 1.8x)")

    # Per-job overhead against a plain loop in this process.
    import distributed

    light_jobs = [batch.Job(inst.sample_piping_velm, "Aster", sandbox=True) for _ in range(JOBS)]

    def loop():
        for job in light_jobs:
            solution = cc.solve(job.velm, job.solver, job.sandbox)
            assert solution is not None
            batch.default_extract(solution)
            cc.disposeSolution()

    with open(os.devnull, "w") as devnull:
        real_stdout, sys.stdout = sys.stdout, devnull  # the module's "loaded" lines
        try:
            assert cc.setup_norvex_computer(inst.root, cc.NorvexModule.Conduvia)
            loop()
        finally:
            sys.stdout = real_stdout
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        batch.run(light_jobs[:2], inst.root, executor=client, **common)  # worker set up
        ways = {
            "loop": loop,
            "pool": lambda: batch.run(light_jobs, inst.root, workers=1, **common),
            "pool, one job": lambda: batch.run(light_jobs[:1], inst.root, workers=1, **common),
            "dask": lambda: batch.run(light_jobs, inst.root, executor=client, **common),
        }
        names = list(ways)
        measured = {name: [] for name in names}
        rounds = args.rounds
        for round_ in range(rounds):
            for name in names[round_ % len(names):] + names[:round_ % len(names)]:
                measured[name].append(timed(ways[name]))
    print(f"== per-job overhead: {JOBS} small jobs, {rounds} rounds")
    print(f"plain loop, per job: {spread([t / JOBS for t in measured['loop']], 1e3, 'ms', 2)}")
    for name, label in (("pool", "local pool, 1 worker (start and set-up included)"),
                        ("dask", "Dask, 1 worker process (running)")):
        overhead = [(t - base) / JOBS for t, base in zip(measured[name], measured["loop"])]
        print(f"{label}: overhead per job {spread(overhead, 1e3, 'ms', 2)}; "
              f"per job in all {spread([t / JOBS for t in measured[name]], 1e3, 'ms', 2)}")
    # The pool's start (spawn, imports, set-up) apart from its cost per job.
    start = [one - base / JOBS for one, base in zip(measured["pool, one job"], measured["loop"])]
    marginal = [(t - one) / (JOBS - 1) - base / JOBS
                for t, one, base in zip(measured["pool"], measured["pool, one job"], measured["loop"])]
    print(f"local pool start (one-job batch less one loop job): {spread(start, 1e3, 'ms', 1)}")
    print(f"local pool overhead per further job: {spread(marginal, 1e3, 'ms', 2)}")


if __name__ == "__main__":
    main()
