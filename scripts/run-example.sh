#!/usr/bin/env bash
# Installs the module and the emulated platform (on a fresh machine too) and
# runs the end-to-end example against an emulated installation.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m pip install --quiet --disable-pip-version-check ./emulation .
cd examples
python3 first_hour.py "$@"
