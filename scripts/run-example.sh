#!/usr/bin/env bash
# The main job, on a fresh machine too: installs the emulated platform and the
# module into a virtual environment of its own (build/venv-example, made on
# first use), lays out an emulated installation in a temporary directory and
# runs the end-to-end example examples/first_hour.py against it.  Exits with
# the example's status (non-zero when a step fails).  What the machine lacks
# of the C++ compiler, Eigen's headers and Mono is installed first from
# Debian's packages, saying so, which needs root (or sudo); a machine that has
# them all needs neither.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/venv.sh
need_platform
use_venv build/venv-example
echo "== installing the emulated platform and norvex_computer into build/venv-example"
pip_install ./emulation .

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
installation="$scratch/Conduvia"
echo "== laying out an emulated installation in $installation"
"$python" -m norvex_emulation install "$installation" >/dev/null

echo "== running examples/first_hour.py"
NORVEX_SETTINGS_DIR="$installation/Settings" "$python" examples/first_hour.py "$installation"
