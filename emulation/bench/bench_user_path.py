"""The user's path around the analysis, step by step, against the analysis
program's own run on the same model.

    python emulation/bench/bench_user_path.py [--sizes 1000 10000 50000 200000]
        [--rounds 3] [--build-up-to N] [--program-sizes 1000000]

A 3D pipe route of N elements of 0.5 m (runs of 6 m turning in plan, a
riser every eighth run) on rests every 3 m, guides every 12 m (at the run's
angle) and an anchor at each end, with a load every 6 m, goes through every
step a script takes with the module against an emulated installation:

- building it through the object model: createPipingVelm, then AddNode,
  AddElement, AddSupport and AddLoad once per item, each timed on its own;
- saveVelm (the velm document and its fre deck), loadVelm, writeFreFile;
- a PipeStress solve (solvePipingModel on the deck saveVelm wrote) and an
  Aster solve (which writes its own input first);
- reading the results: the solution's per-element and per-support lists and
  the three load cases of the full results (object model), and the same
  results files through the emulation's Python reader.

Every round runs each step once and, before the steps or after them (the
order alternating), the pipestress program on a copy of the deck as a
process of its own: the analysis alone. Each row gives the step's median
wall time over the rounds with its range, its time per element, and the
median and range of its ratio to the analysis run of the same round: a step
at or below 1 takes no longer than the analysis. Sizes above --build-up-to
load the model from a velm document written here instead of building it
(the build row is then left out), so that a slow build can still be
measured up to where it finishes. Last, the two programs alone on larger
models (--program-sizes; inputs written by the object model's writers):
each round runs both, in alternating order, and the aster row's ratio is
to the pipestress run of its round.
"""

import argparse
import gc
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STEP = 0.5        # element length, m
RUN = 12          # elements per straight run
TURNS = [(1, 0, 0), (0, 1, 0), (1, 0, 0), (0, -1, 0)]
OD, WT, DENSITY = 0.1683, 0.00711, 7850.0


def route(count):
    """Nodes {id: (x, y, z)}, elements [(id, from, to)], supports
    [(node, type, angle)] and loads [(node, fx, fy, fz)]."""
    nodes = {1: (0.0, 0.0, 0.0)}
    elements, supports, loads = [], [(1, "ANCHOR", 0.0)], []
    x = y = z = 0.0
    for k in range(count):
        d = (0, 0, 1) if (k // RUN) % 8 == 7 else TURNS[(k // RUN) % 4]
        x, y, z = x + STEP * d[0], y + STEP * d[1], z + STEP * d[2]
        node = k + 2
        nodes[node] = (x, y, z)
        elements.append((k + 1, node - 1, node))
        if node == count + 1:
            supports.append((node, "ANCHOR", 0.0))
        elif d[2] == 0 and (k + 1) % 6 == 0:
            kind = "GUIDE" if (k + 1) % 24 == 0 else "REST"
            supports.append((node, kind, math.atan2(d[1], d[0]) if kind == "GUIDE" else 0.0))
        if (k + 1) % 12 == 6:
            loads.append((node, 0.0, 0.0, -500.0))
    return nodes, elements, supports, loads


def velm_document(count):
    nodes, elements, supports, loads = route(count)
    return {
        "format": "norvex-velm", "version": 1, "module": "Conduvia",
        "calculationCode": {"type": "PipingCode", "name": "B31.3"}, "units": "SI",
        "layers": [{"name": "0"}],
        "nodes": [{"id": i, "x": p[0], "y": p[1], "z": p[2]} for i, p in nodes.items()],
        "elements": [{"id": e, "from": a, "to": b, "layer": "0", "outerDiameter": OD,
                      "wallThickness": WT, "density": DENSITY} for e, a, b in elements],
        "supports": [{"node": n, "type": t, "angle": a} for n, t, a in supports],
        "loads": [{"node": n, "fx": fx, "fy": fy, "fz": fz} for n, fx, fy, fz in loads],
    }


def timed(function):
    gc.collect()
    start = time.perf_counter()
    value = function()
    return time.perf_counter() - start, value


class Steps:
    """The steps of one model size; each method times one step and returns
    {row label: seconds}."""

    def __init__(self, core, directory, count, build):
        self.core, self.count, self.build_model = core, count, build
        self.route = route(count)
        self.directory = directory
        self.velm_path = os.path.join(directory, "route.velm")
        # With no "route.fre" beside it, the writer names the deck conception.fre.
        self.fre_path = os.path.join(directory, "conception.fre")
        self.source = os.path.join(directory, "source.velm")
        with open(self.source, "w") as stream:
            json.dump(velm_document(count), stream)
        self.program_dir = os.path.join(directory, "program")
        os.makedirs(self.program_dir)
        self.velm = None

    def build(self):
        core = self.core
        if not self.build_model:
            velm = core.loadVelm(self.source)
            assert velm.ElementCount == self.count
            self.velm = velm
            return {}
        nodes, elements, supports, loads = self.route
        times = {}
        seconds, velm = timed(core.createPipingVelm)
        add = velm.AddNode
        times["build: AddNode"], _ = timed(lambda: [add(i, *p) for i, p in nodes.items()])
        add = velm.AddElement
        times["build: AddElement"], _ = timed(
            lambda: [add(e, a, b, "0", OD, WT, DENSITY) for e, a, b in elements])
        add = velm.AddSupport
        times["build: AddSupport"], _ = timed(lambda: [add(*s) for s in supports])
        add = velm.AddLoad
        times["build: AddLoad"], _ = timed(lambda: [add(*f) for f in loads])
        times["build: whole"] = seconds + sum(times.values())
        assert velm.ElementCount == self.count
        self.velm = velm
        return times

    def files(self):
        core, times = self.core, {}
        times["saveVelm"], _ = timed(lambda: core.saveVelm(self.velm, self.velm_path))
        times["loadVelm"], loaded = timed(lambda: core.loadVelm(self.velm_path))
        assert loaded.ElementCount == self.count
        times["writeFreFile"], _ = timed(lambda: core.writeFreFile(self.velm, self.velm_path))
        return times

    def solves(self):
        core, times = self.core, {}
        for solver in ("PipeStress", "Aster"):
            seconds, _ = timed(lambda: core.solvePipingModel(self.velm, self.velm_path, solver,
                                                             self.directory))
            solution = core._Solution_
            assert solution is not None, solver
            times["solve: " + solver] = seconds
            times["results (object model): " + solver], _ = timed(lambda: self.read(solution))
            times["results (results.py): " + solver], _ = timed(
                lambda: self.read_files(solution.ResultsFile, solution.FullResultsFile))
            core.disposeSolution()
        return times

    def read(self, solution):
        assert len(solution.Elements) == self.count
        assert len(solution.Reactions) == len(self.route[2])
        for name in solution.LoadCaseNames:
            solution.GetLoadCase(name)

    @staticmethod
    def read_files(summary, full):
        from norvex_emulation import results
        results.read(summary)
        if os.path.exists(full):
            results.read(full)

    def analysis(self, program):
        deck = os.path.join(self.program_dir, "conception.fre")
        if not os.path.exists(deck):
            shutil.copy(self.fre_path, deck)
        seconds, finished = timed(lambda: subprocess.run([program, deck], cwd=self.program_dir,
                                                         stdout=subprocess.DEVNULL,
                                                         stderr=subprocess.DEVNULL))
        assert finished.returncode in (0, 1), finished.returncode
        return seconds


def measure(core, installation, count, rounds, build, work):
    directory = os.path.join(work, "model%d" % count)
    os.makedirs(directory)
    steps = Steps(core, directory, count, build)
    samples = {}   # label -> [(seconds, analysis seconds)]
    for round_ in range(rounds):
        times = {}
        before = round_ % 2 == 0
        times.update(steps.build())
        times.update(steps.files())
        if before:
            reference = steps.analysis(installation.pipestress_path)
        times.update(steps.solves())
        if not before:
            reference = steps.analysis(installation.pipestress_path)
        for label, seconds in times.items():
            samples.setdefault(label, []).append((seconds, reference))
        samples.setdefault("analysis: pipestress program", []).append((reference, reference))
    shutil.rmtree(directory)
    return samples


def programs_alone(core, installation, count, rounds, work):
    """The pipestress program on the deck and the aster program on the
    input that the object model writes for a model of `count` elements."""
    import pythoncom
    from Norvex.Aster.Core import AsterSolver
    directory = os.path.join(work, "programs%d" % count)
    os.makedirs(directory)
    source = os.path.join(directory, "source.velm")
    with open(source, "w") as stream:
        json.dump(velm_document(count), stream)
    velm = core.loadVelm(source)
    velm_path = os.path.join(directory, "route.velm")
    core.writeFreFile(velm, velm_path)
    deck = os.path.join(directory, "conception.fre")
    pythoncom.CoInitialize()
    try:
        solver = AsterSolver(installation.aster_path, velm, velm_path, "", False)
        assert solver.BuildAnalysisModel(False) == 0
        aster_input = solver.InputFile
        solver.Dispose()
    finally:
        pythoncom.CoUninitialize()
    del velm

    def run(program, path):
        seconds, finished = timed(lambda: subprocess.run([program, path], cwd=directory,
                                                         stdout=subprocess.DEVNULL,
                                                         stderr=subprocess.DEVNULL))
        assert finished.returncode in (0, 1), finished.returncode
        return seconds

    samples = {"analysis: pipestress program": [], "analysis: aster program": []}
    for round_ in range(rounds):
        if round_ % 2:
            aster = run(installation.aster_path, aster_input)
            pipestress = run(installation.pipestress_path, deck)
        else:
            pipestress = run(installation.pipestress_path, deck)
            aster = run(installation.aster_path, aster_input)
        samples["analysis: pipestress program"].append((pipestress, pipestress))
        samples["analysis: aster program"].append((aster, pipestress))
    shutil.rmtree(directory)
    return samples


def print_size(count, samples, title="%d elements"):
    print(title % count)
    print("%-40s %9s %19s %10s %6s %13s" % ("step", "median s", "range s", "us/elem", "ratio",
                                           "ratio range"))
    for label, pairs in samples.items():
        seconds = [s for s, _ in pairs]
        ratios = [s / r for s, r in pairs]
        print("%-40s %9.4f %9.4f-%-9.4f %10.2f %6.2f %6.2f-%-6.2f" % (
            label, statistics.median(seconds), min(seconds), max(seconds),
            1e6 * statistics.median(seconds) / count, statistics.median(ratios), min(ratios),
            max(ratios)))
    print(flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="*", default=[1000, 10000, 50000, 200000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--build-up-to", type=int, default=None,
                        help="build through the object model only up to this size")
    parser.add_argument("--program-sizes", type=int, nargs="*", default=[1000000],
                        help="sizes at which the programs alone run (none: skipped)")
    args = parser.parse_args()

    from norvex_computer import norvex_core as core
    from norvex_emulation.install import create_installation

    memory = "/dev/shm"
    work = tempfile.mkdtemp(prefix="bench_user_path_", dir=memory if os.path.isdir(memory) else None)
    try:
        installation = create_installation(os.path.join(work, "Conduvia"))
        os.environ["NORVEX_SETTINGS_DIR"] = installation.settings_dir
        core._settingsPath_ = installation.settings_path
        core._dataSourcesPath_ = installation.data_sources_path
        assert core.setup_norvex_computer(installation.root, core.NorvexModule.Conduvia) is True
        for count in args.sizes:
            build = args.build_up_to is None or count <= args.build_up_to
            print_size(count, measure(core, installation, count, args.rounds, build, work))
        for count in args.program_sizes:
            print_size(count, programs_alone(core, installation, count, args.rounds, work),
                       "the programs alone, %d elements")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
