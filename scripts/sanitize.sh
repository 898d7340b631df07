#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the module's tests against that build; then builds the emulated
# platform's native library and solver programs the same way and runs the
# native, analysis and solver tests against them.  PYTHON names the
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

# The emulated platform's native parts: a copy of the package whose compiled
# products are the sanitized ones (the assemblies as they are), first on the
# path; the solver programs started by the tests and by the object model
# inherit the runtimes and their options.
emulation=build/sanitize-emulation
cmake -S emulation -B "$emulation" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DNORVEX_SANITIZE=ON >/dev/null
cmake --build "$emulation" -j2 >/dev/null
package="$emulation/stage/norvex_emulation"
rm -rf "$emulation/stage"
mkdir -p "$package/_bin"
cp -R emulation/src/norvex_emulation/. "$package/"
rm -rf "$package/_bin"/* "$package/__pycache__"
cp "$emulation/aster" "$emulation/pipestress" "$emulation/Norvex.PipeStress.lib" \
  "$emulation"/assemblies/*.dll "$package/_bin/"
PYTHONPATH="$emulation/stage" \
LD_PRELOAD="$asan_runtime:$ubsan_runtime" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
MONO_DEBUG=no-gdb-backtrace \
  "$python" -m pytest -q -p no:cacheprovider emulation/tests/test_native.py \
    emulation/tests/test_element.py emulation/tests/test_analysis.py \
    emulation/tests/test_solvers.py emulation/tests/test_opensees.py
