#!/usr/bin/env bash
# Installs what the tests need (on a fresh machine too), then runs the test
# suites: the module and the emulated platform, then the module again built
# with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
python3 -m pip install --quiet --disable-pip-version-check ./emulation .

echo "== tests"
python3 -m pytest -q tests emulation/tests

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/sanitize.sh
