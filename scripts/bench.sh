#!/usr/bin/env bash
# Runs the benchmarks (bench/) against the optimised development build of the
# module, in a virtual environment of their own (build/venv-bench, made on
# first use, with Cython for the reference modules).  Every figure is a ratio
# measured side by side: paired, interleaved rounds in CPU time, median and
# spread.
#
#     bash scripts/bench.sh [NAME ...]     NAME: import, calls, setup, solve,
#                                          find_first_file (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/venv.sh
need_platform
use_venv build/venv-bench
pip_install -r requirements-dev.txt Cython==3.3.2
pip_install ./emulation

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j2 >/dev/null

names=("$@")
[ ${#names[@]} -gt 0 ] || names=(import calls setup solve find_first_file)
for name in "${names[@]}"; do
  echo "== bench/bench_$name.py"
  PYTHONPATH="$build/stage" "$python" "bench/bench_$name.py"
done
