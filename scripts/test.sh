#!/usr/bin/env bash
# Installs what the tests need into a virtual environment of their own
# (build/venv, made on first use), then runs the test suites: the module and
# the emulated platform, then the module again built with AddressSanitizer
# and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/venv.sh
need_compiler
need_packages /usr/include/eigen3/Eigen/Sparse libeigen3-dev
need_packages /usr/bin/ccx calculix-ccx
use_venv build/venv
"$python" -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
"$python" -m pip install --quiet --disable-pip-version-check ./emulation .

echo "== tests"
"$python" -m pytest -q -p no:cacheprovider tests emulation/tests

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
PYTHON="$python" bash scripts/sanitize.sh
