#!/usr/bin/env bash
# Checks the type information shipped with the package against the built
# module: mypy's stubtest compares the stub with what the module really
# exports (names, kinds, variables, the functions' signatures), then the
# examples are type-checked through the stub, as an editor or a user's CI
# would see them.  Installs into a virtual environment of its own
# (build/venv-stubs, made on first use).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/venv.sh
need_platform
use_venv build/venv-stubs
"$python" -m pip install --quiet --disable-pip-version-check mypy==2.4.1 types-tqdm==4.70.0.20261204
"$python" -m pip install --quiet --disable-pip-version-check ./emulation .

echo "== stub check"
# From a neutral directory, so that the installed package is the one checked.
repo=$PWD
(cd build/venv-stubs && "$python" -m mypy.stubtest norvex_computer)
# The pure-Python batch package (norvex_computer.batch).
(cd build/venv-stubs && "$python" -m mypy --strict --no-incremental -p norvex_computer.batch)
# The examples' automation code (the test scaffolding of examples/ci uses
# pytest and the emulation, which ship no type information).
"$python" -m mypy --strict --no-incremental "$repo/examples/first_hour.py" "$repo/examples/ci/line_mass.py"
