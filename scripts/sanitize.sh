#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the module's tests against that build.  PYTHON names the
# interpreter (default python3); it needs the packages of requirements-dev.txt
# and the emulated platform installed.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}

build=build/sanitize
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVEX_SANITIZE=ON \
  -DPython_EXECUTABLE="$(command -v "$python" || echo "$python")" >/dev/null
cmake --build "$build" -j2 >/dev/null

# The interpreter itself is not instrumented: the runtimes are preloaded, and
# the exit-time leak report is off (the interpreter keeps objects to the end).
# The object model runs for real here too: Mono hosted by the bridge, under
# the preloaded runtimes; should it crash, it reports without attaching a
# debugger (which would wait forever).
asan_runtime=$(g++ -print-file-name=libasan.so)
ubsan_runtime=$(g++ -print-file-name=libubsan.so)
PYTHONPATH="$build/stage" \
LD_PRELOAD="$asan_runtime:$ubsan_runtime" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
MONO_DEBUG=no-gdb-backtrace \
  "$python" -m pytest -q -p no:cacheprovider tests
