"""Loading and saving velm documents of growing size through the object
model, in one process: each size is saved and loaded in `--rounds` paired,
interleaved rounds; the table gives the median time of each with its spread
(min-max), the time per element and the ratio load / save.

    python emulation/bench/bench_velm.py [--sizes 12500 25000 50000 100000]
        [--rounds 5]

Loading must grow linearly with the document (time per element flat) and a
100,000-element document must load no slower than it saves.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import object_model  # noqa: E402,F401  (references the assemblies)
from solver_cases import L_SHAPE, object_model_model  # noqa: E402


def document(template, count):
    """A velm document of `count` elements along a route, on the template's
    header (format, version, module, code, layers)."""
    doc = dict(template)
    doc["nodes"] = [{"id": i + 1, "x": 0.5 * i, "y": 0.25 * (i % 7),
                     "z": 0.0} for i in range(count + 1)]
    element = dict(template["elements"][0])
    doc["elements"] = [dict(element, id=i + 1, **{"from": i + 1, "to": i + 2})
                       for i in range(count)]
    doc["supports"] = [{"node": i + 1, "type": "REST", "angle": 0.0}
                       for i in range(0, count + 1, 6)]
    doc["loads"] = [{"node": i + 1, "fx": 0.0, "fy": 0.0, "fz": -500.0}
                    for i in range(3, count + 1, 12)]
    return doc


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+",
                        default=[12500, 25000, 50000, 100000])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    from Norvex.Conduvia.Core import Model
    with tempfile.TemporaryDirectory() as directory:
        seed = os.path.join(directory, "seed.velm")
        object_model_model(L_SHAPE).SaveToFile(seed)
        with open(seed) as stream:
            template = json.load(stream)
        print("%9s %22s %22s %12s %12s" % (
            "elements", "load s (min-max)", "save s (min-max)", "load us/el",
            "load/save"))
        for count in args.sizes:
            source = os.path.join(directory, "model%d.velm" % count)
            with open(source, "w") as stream:
                json.dump(document(template, count), stream)
            target = os.path.join(directory, "saved%d.velm" % count)
            loads, saves = [], []
            model = Model()
            for _ in range(args.rounds):
                start = time.perf_counter()
                model.LoadFromFile(source)
                loads.append(time.perf_counter() - start)
                start = time.perf_counter()
                model.SaveToFile(target)
                saves.append(time.perf_counter() - start)
            assert model.ElementCount == count
            load, save = statistics.median(loads), statistics.median(saves)
            print("%9d %8.3f (%5.3f-%5.3f) %8.3f (%5.3f-%5.3f) %12.2f %12.2f" % (
                count, load, min(loads), max(loads), save, min(saves),
                max(saves), 1e6 * load / count, load / save))


if __name__ == "__main__":
    main()
