#!/usr/bin/env bash
# Installs what the tests need into a virtual environment of their own
# (build/venv, made on first use), then runs the test suites: the module and
# the emulated platform, then the module again built with AddressSanitizer
# and UndefinedBehaviorSanitizer, and the emulation's native library and
# solver programs built the same way under its native, analysis and solver
# tests, then the module's tests on Windows CPython under Wine
# (scripts/test-windows.sh).
#
#     bash scripts/test.sh [VERSION ...]
#
# Each VERSION (3.9, 3.13, ...) names a further CPython installed on the
# machine: the module is built with it and its tests run there too, in
# build/venv-VERSION.  Without any, the oldest and the newest supported
# ones (3.9 and 3.13); `--` alone runs the default interpreter only.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  set -- 3.9 3.13
elif [ "$1" = "--" ]; then
  shift
fi

source scripts/venv.sh
need_platform
need_sanitizer_runtimes
need_packages /usr/bin/ccx calculix-ccx
# The kill tests stop a process before chosen system calls with strace.
need_packages /usr/bin/strace strace
# Every interpreter asked for is looked up first, so a missing one fails
# before the long runs.
declare -A interpreters=()
for version in "$@"; do
  interpreters[$version]=$(find_python "$version")
done

test_venv build/venv
echo "== tests ($("$python" -V))"
"$python" -m pytest -q -p no:cacheprovider tests emulation/tests

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer (module, native library, solver programs)"
PYTHON="$python" bash scripts/sanitize.sh

for version in "$@"; do
  test_venv "build/venv-$version" "${interpreters[$version]}"
  echo "== module tests ($("$python" -V))"
  # The offline wheel install is tested once, on the default interpreter:
  # `scripts/build-wheels.sh` builds and checks the other versions' wheels.
  "$python" -m pytest -q -p no:cacheprovider tests --ignore=tests/test_wheel.py
done

echo "== module tests on Windows CPython, under Wine"
bash scripts/test-windows.sh
