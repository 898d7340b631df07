#!/usr/bin/env bash
# The module's tests on Windows CPython, under Wine: the win_amd64 wheels
# built by scripts/build-windows-wheels.sh, installed with `pip --no-index`
# into a fresh Windows virtual environment per version, with what they need
# from PyPI's win_amd64 wheels (the bridge, pythonnet, on the .NET Core
# runtime of dotnetcore2; pytest), then the tests run there.
#
#     bash scripts/test-windows.sh [--import-only VERSION ...] [VERSION ...]
#
# Each VERSION gets the module's full suite (default: 3.9 and 3.13, in
# parallel); those after --import-only only an install, import and set-up
# check (default, without any VERSION given: 3.10, 3.11 and 3.12).  A run
# passes when every suite's summary line reports no failure and no error
# (Wine's launcher can exit 0 after an abort, so the exit status alone is
# not trusted).  Logs are in build/windows/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
full=()
imports=()
if [ $# -eq 0 ]; then
  full=(3.9 3.13)
  imports=(3.10 3.11 3.12)
fi
while [ $# -gt 0 ]; do
  if [ "$1" = "--import-only" ]; then
    shift
    while [ $# -gt 0 ]; do imports+=("$1"); shift; done
  else
    full+=("$1")
    shift
  fi
done

source scripts/venv.sh
source scripts/windows.sh
wheels=build/windows/dist
bash scripts/build-windows-wheels.sh -o "$wheels" ${full[@]+"${full[@]}"} ${imports[@]+"${imports[@]}"}

trap stop_wine EXIT
start_wine
logs="$windows_root/logs"
rm -rf "$logs"
mkdir -p "$logs"

# Wine 8 lacks two calls of CPython 3.12 and later: KERNEL32's CopyFile2
# (shutil's copies) and propsys' VariantToString (the _wmi module, for
# platform's queries).  Without them CPython takes the ways it has for
# systems that lack them; a line run at every start of the test
# environments' interpreters (a .pth file of theirs, nothing installed).
wine_workarounds='import sys, _winapi; _winapi.__dict__.pop("CopyFile2", None); sys.modules.setdefault("_wmi", None)'

# NumPy (for the emulation's plots) from 2.2 on calls ucrtbase's crealf at
# import, which Wine 8 lacks too.
numpy='numpy<2.2'

# `windows_venv VERSION`: a fresh Windows virtual environment for VERSION
# with the wheels installed from local files alone.  What it needs from
# PyPI is fetched by the Linux CPython of the same version, as win_amd64
# wheels, into a folder of its own.
windows_venv() {
  local version=$1 target venv deps
  use_venv "build/venv-wheel-$version" "$(find_python "$version")"
  target=$(windows_python "$version")
  venv="$windows_root/venv-$version"
  deps="$windows_root/wheels-$version"
  "$python" -m pip download --quiet --disable-pip-version-check --only-binary :all: \
    --platform win_amd64 -d "$deps" \
    -r <(grep -E '^(pytest|tqdm)==' requirements-dev.txt | grep -v '^#') \
    "$wheels"/norvex_emulation-*-win_amd64.whl \
    dotnetcore2==3.1.23 "$numpy" colorama 'exceptiongroup; python_version < "3.11"' \
    'tomli; python_version < "3.11"'
  rm -rf "$venv"
  windows_run "$target/python.exe" -c "$wine_workarounds; import runpy, sys; sys.argv[1:] = ['--without-pip', r'$(winpath "$venv")']; runpy.run_module('venv', run_name='__main__')" \
    >"$logs/venv-$version.log" || { cat "$logs/venv-$version.log" >&2; return 1; }
  echo "$wine_workarounds" >"$venv/Lib/site-packages/wine_workarounds.pth"
  windows_run "$venv/Scripts/python.exe" -m ensurepip --default-pip >>"$logs/venv-$version.log" \
    || { cat "$logs/venv-$version.log" >&2; return 1; }
  local tag="cp${version/./}"
  windows_run "$venv/Scripts/python.exe" -m pip install --quiet --disable-pip-version-check \
    --no-index --find-links "$(winpath "$deps")" \
    "$(winpath "$(ls "$wheels"/norvex_computer-*-"$tag"-"$tag"-win_amd64.whl)")" \
    "$(winpath "$(ls "$wheels"/norvex_emulation-*-win_amd64.whl)")" \
    pytest colorama "$numpy" >>"$logs/venv-$version.log" \
    || { cat "$logs/venv-$version.log" >&2; return 1; }
}

# `windows_suite VERSION`: the module's tests there; the summary line is
# the verdict.
windows_suite() {
  local version=$1 log="$logs/tests-$1.log"
  rm -rf "$windows_root/tmp-$version"
  windows_run "$windows_root/venv-$version/Scripts/python.exe" -m pytest -q -p no:cacheprovider \
    --basetemp="$(winpath "$windows_root/tmp-$version")" tests >"$log" 2>&1 || true
  local summary
  summary=$(tr -d '\r' <"$log" \
              | grep -E '^(=+ )?[0-9]+ (passed|failed|skipped|errors?|xfailed|xpassed|deselected)\b.* in [0-9.]+s' \
              | tail -1 || true)
  echo "== Windows CPython $version: ${summary:-no summary line}"
  [ -n "$summary" ] && ! grep -qE '(^|[ =,])[0-9]+ (failed|errors?)([ ,=]|$)' <<<"$summary"
}

# `windows_import VERSION`: installed, imported, set up against an emulated
# installation.
windows_import() {
  local version=$1 log="$logs/import-$1.log"
  windows_run "$windows_root/venv-$version/Scripts/python.exe" -c '
import os, tempfile
from norvex_emulation.install import create_installation
inst = create_installation(os.path.join(tempfile.mkdtemp(), "Conduvia"))
os.environ["NORVEX_SETTINGS_DIR"] = inst.settings_dir
import norvex_computer as cc
print("set up:", cc.setup_norvex_computer(inst.root, cc.NorvexModule.Conduvia))
' >"$log" 2>&1 || true
  if grep -q '^set up: True' "$log"; then
    echo "== Windows CPython $version: installed, imported and set up"
  else
    echo "== Windows CPython $version: the import check failed:" >&2
    cat "$log" >&2
    return 1
  fi
}

# `windows_example VERSION`: examples/first_hour.py against an emulated
# installation whose settings documents lie where the product keeps them on
# Windows (C:\ProgramData\Norvex\Conduvia\Settings in the Wine prefix),
# NORVEX_SETTINGS_DIR unset.
windows_example() {
  local version=$1 log="$logs/example-$1.log" python_exe
  python_exe="$windows_root/venv-$version/Scripts/python.exe"
  local installation="$windows_root/example-$version/Conduvia"
  local settings="$WINEPREFIX/drive_c/ProgramData/Norvex/Conduvia/Settings"
  rm -rf "$windows_root/example-$version"
  mkdir -p "$windows_root/example-$version" "$settings"
  {
    windows_run "$python_exe" -m norvex_emulation install "$(winpath "$installation")" &&
      cp "$installation"/Settings/*.settings "$settings"/ &&
      env -u NORVEX_SETTINGS_DIR bash -c 'source scripts/windows.sh; windows_run "$@"' _ \
        "$python_exe" examples/first_hour.py "$(winpath "$installation")"
  } >"$log" 2>&1 || true
  # The example's last line says when all its steps passed.
  if [ "$(tail -1 "$log" | tr -d '\r')" = "all steps passed" ]; then
    echo "== Windows CPython $version: examples/first_hour.py: $(grep -c '^\[[0-9]*/[0-9]*\] ok ' "$log") steps ok, all steps passed"
  else
    echo "== Windows CPython $version: examples/first_hour.py failed:" >&2
    cat "$log" >&2
    return 1
  fi
}

# The environments are made side by side (mostly waiting for Wine).
began=$SECONDS
pids=()
for version in ${full[@]+"${full[@]}"} ${imports[@]+"${imports[@]}"}; do
  windows_venv "$version" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid"
done
echo "== Windows environments made in $((SECONDS - began)) s"

# The full suites run side by side (a Wine process is mostly waiting); the
# import checks after them.
began=$SECONDS
pids=()
for version in ${full[@]+"${full[@]}"}; do
  windows_suite "$version" &
  pids+=($!)
done
failed=0
for pid in ${pids[@]+"${pids[@]}"}; do
  wait "$pid" || failed=1
done
for version in ${full[@]+"${full[@]}"}; do
  windows_example "$version" || failed=1
done
for version in ${imports[@]+"${imports[@]}"}; do
  windows_import "$version" || failed=1
done
echo "== Windows tests took $((SECONDS - began)) s"
if [ "$failed" -ne 0 ]; then
  for version in ${full[@]+"${full[@]}"}; do
    echo "== failures on Windows CPython $version:" >&2
    grep -E '^(FAILED|ERROR) ' "$logs/tests-$version.log" >&2 || tail -30 "$logs/tests-$version.log" >&2
  done
  exit 1
fi
