"""The emulated platform on .NET (C# assemblies run by Mono through
pythonnet) against the Python emulation it replaced, in the same run.

Two virtual environments hold the module with one platform each:
build/venv-bench-dotnet (this checkout's emulation) and
build/venv-bench-python (the emulation of revision PYTHON_REVISION, taken
from git); each gets an installation of its own. Every round runs each
measurement once per platform, in fresh interpreters, the platform that goes
first alternating between rounds; a round's ratio is .NET / Python. The table
gives the median ratio with its spread (lowest and highest round) and the
median absolute times.

    python3 bench/bench_platform.py [--rounds 9]

Measurements:
  import + set-up  interpreter start to the end of setup_norvex_computer
                   (wall time of a process that does just that), and the
                   part after the interpreter's own start
  property read    model.NodeCount, one object-model call (mean of 20,000)
  add a node       model.AddNode(id, x, y, z), a call with four arguments
                   (mean of the first 1,000 nodes of a model)
  whole solve      cc.solve(sample piping model, "PipeStress", True) and
                   disposeSolution(), mean of 5
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON_REVISION = "ab878b8"     # the last revision with the Python emulation

CHILD = r'''
import json, os, sys, time
start = time.perf_counter()
mode, root = sys.argv[1], sys.argv[2]
import norvex_computer as cc
assert cc.setup_norvex_computer(root, cc.NorvexModule.Conduvia)
result = {"setup": time.perf_counter() - start}
if mode == "calls":
    velm = cc.createPipingVelm()
    count = 20000
    began = time.perf_counter()
    for _ in range(count):
        velm.NodeCount
    result["property"] = (time.perf_counter() - began) / count
    count = 1000     # each addition checks the ids of the nodes before it
    began = time.perf_counter()
    for node in range(count):
        velm.AddNode(node, 1.0, 2.0, 3.0)
    result["add_node"] = (time.perf_counter() - began) / count
elif mode == "solve":
    import shutil, tempfile
    work = tempfile.mkdtemp()
    sample = os.path.join(root, "Samples", "Piping")
    shutil.copytree(sample, os.path.join(work, "piping"))
    velm = os.path.join(work, "piping", "piping.velm")
    assert cc.solve(velm, "PipeStress", True) is not None     # warm-up
    times = []
    for _ in range(5):
        began = time.perf_counter()
        solution = cc.solve(velm, "PipeStress", True)
        cc.disposeSolution()
        times.append(time.perf_counter() - began)
        assert solution is not None
    shutil.rmtree(work)
    result["solve"] = sum(times) / len(times)
print(json.dumps(result))
'''


def run(command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


def prepare_venv(name, emulation_dir):
    """A virtual environment with the module and the emulation of
    `emulation_dir`, and an installation laid out by that emulation."""
    venv = os.path.join(ROOT, "build", name)
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        run([sys.executable, "-m", "venv", venv])
    quiet = ["--quiet", "--disable-pip-version-check"]
    run([python, "-m", "pip", "install", *quiet, emulation_dir, ROOT])
    installation = os.path.join(tempfile.mkdtemp(prefix="bench-" + name + "-"), "Conduvia")
    run([python, "-m", "norvex_emulation", "install", installation], stdout=subprocess.DEVNULL)
    return python, installation


def python_emulation_sources():
    """The emulation of PYTHON_REVISION, extracted from git."""
    target = tempfile.mkdtemp(prefix="bench-python-emulation-")
    archive = os.path.join(target, "emulation.tar")
    run(["git", "-C", ROOT, "archive", "-o", archive, PYTHON_REVISION, "emulation"])
    with tarfile.open(archive) as stream:
        stream.extractall(target)
    return os.path.join(target, "emulation")


def measure(python, installation, mode):
    env = dict(os.environ, NORVEX_SETTINGS_DIR=os.path.join(installation, "Settings"))
    began = time.perf_counter()
    done = subprocess.run([python, "-c", CHILD, mode, installation], capture_output=True,
                          text=True, env=env, cwd=tempfile.gettempdir())
    wall = time.perf_counter() - began
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["wall"] = wall
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    platforms = {
        "dotnet": prepare_venv("venv-bench-dotnet", os.path.join(ROOT, "emulation")),
        "python": prepare_venv("venv-bench-python", python_emulation_sources()),
    }
    rows = {  # label -> (mode, key)
        "import + set-up (process wall time)": ("setup", "wall"),
        "import + set-up (after interpreter start)": ("setup", "setup"),
        "property read model.NodeCount": ("calls", "property"),
        "model.AddNode(id, x, y, z)": ("calls", "add_node"),
        "whole solve (PipeStress, sandbox)": ("solve", "solve"),
    }
    samples = {label: {"dotnet": [], "python": []} for label in rows}
    for round_number in range(args.rounds):
        order = ["dotnet", "python"] if round_number % 2 == 0 else ["python", "dotnet"]
        for mode in ("setup", "calls", "solve"):
            results = {name: measure(*platforms[name], mode) for name in order}
            for label, (row_mode, key) in rows.items():
                if row_mode == mode:
                    for name in order:
                        samples[label][name].append(results[name][key])

    print("Emulated platform: .NET (Mono + pythonnet) / Python emulation, "
          "%d interleaved rounds" % args.rounds)
    print("%-44s %8s %17s %14s %14s" % ("case", "ratio", "spread", ".NET", "Python"))
    for label, by_platform in samples.items():
        ratios = [d / p for d, p in zip(by_platform["dotnet"], by_platform["python"])]
        dotnet, python = (statistics.median(by_platform[n]) for n in ("dotnet", "python"))
        unit, scale = ("us", 1e6) if dotnet < 1e-3 else ("ms", 1e3)
        print("%-44s %8.2f %8.2f - %6.2f %11.2f %s %11.2f %s" % (
            label, statistics.median(ratios), min(ratios), max(ratios),
            dotnet * scale, unit, python * scale, unit))


if __name__ == "__main__":
    main()
