# Sourced by the scripts.
#
# `use_venv DIR [INTERPRETER]` makes the virtual environment DIR on first use
# (with INTERPRETER, default python3) and puts it first: $python names its
# interpreter, its tools come first on PATH.
use_venv() {
  local venv=$1 base=${2:-python3}
  if [ ! -x "$venv/bin/python" ]; then
    "$base" -m venv "$venv"
  fi
  python="$PWD/$venv/bin/python"
  export PATH="$PWD/$venv/bin:$PATH"
}

# `pip_install ARG...`: pip install into $python, quietly.
pip_install() {
  "$python" -m pip install --quiet --disable-pip-version-check "$@"
}

# `test_venv DIR [INTERPRETER]`: the virtual environment the tests run in,
# made and filled: the build and test tools, the emulated platform and the
# module.  One place for every Python version the tests run on.
test_venv() {
  use_venv "$@"
  pip_install -r requirements-dev.txt
  pip_install ./emulation ".[dask,pandas]"
}

# `find_python VERSION` prints the interpreter of CPython VERSION (3.9, say):
# pyenv's installation of it, else pythonVERSION on PATH.  Fails, saying so,
# when the machine has neither.
find_python() {
  local version=$1 candidate
  for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python"$version" \
                   "$(command -v "python$version" || true)"; do
    if [ -x "$candidate" ] && "$candidate" -c "import sys, venv; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  echo "error: CPython $version is not installed (looked in ${PYENV_ROOT:-$HOME/.pyenv}/versions and for python$version on PATH)" >&2
  return 1
}

# The `need_*` functions below look for what the machine has first and
# install only what is missing, from Debian's packages, saying so; a machine
# that has everything needs neither root nor the network for them.

# `apt_install [OPTION...] PACKAGE...`: installs Debian packages, as root, or through
# sudo for another user; without either it fails, naming the packages.
apt_install() {
  local run=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "error: missing system packages; as root, run: apt-get install $*" >&2
      return 1
    fi
    run=(sudo)
  fi
  ${run[@]+"${run[@]}"} apt-get update -qq
  ${run[@]+"${run[@]}"} env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

# `has_library NAME`: true when the dynamic linker's cache lists a library
# whose file name starts with NAME.  The cache is read whole before it is
# searched: a reader that stops early (`grep -q` in a pipe) would make the
# lister fail with SIGPIPE, and under `pipefail` the test with it, at random.
# ldconfig lives in /sbin, which is not on every user's PATH.
has_library() {
  local cache
  cache=$(PATH="$PATH:/usr/sbin:/sbin" ldconfig -p 2>/dev/null) || return 1
  [[ $cache == *"$1"* ]]
}

# `need_compiler`: a C++ compiler, from Debian's packages when the machine
# has none (the only system package the module's build needs).
need_compiler() {
  if ! command -v g++ >/dev/null 2>&1; then
    echo "== no C++ compiler: installing Debian's g++ (apt-get install g++)"
    apt_install g++
  fi
}

# `need_sanitizer_runtimes`: the compiler's AddressSanitizer and
# UndefinedBehaviorSanitizer runtimes, from Debian's packages when missing.
need_sanitizer_runtimes() {
  need_compiler
  if [ ! -e "$(g++ -print-file-name=libasan.so)" ] || [ ! -e "$(g++ -print-file-name=libubsan.so)" ]; then
    local package
    package="libgcc-$(g++ -dumpversion | cut -d. -f1)-dev"
    echo "== no sanitizer runtimes: installing Debian's $package (apt-get install $package)"
    apt_install "$package"
  fi
}

# `need_packages FILE PACKAGE...`: Debian packages the build or the tests use
# (Eigen's headers, CalculiX), installed when FILE, which one of them
# provides, is missing.
need_packages() {
  local probe=$1
  shift
  if [ ! -e "$probe" ]; then
    echo "== no $probe: installing Debian's $* (apt-get install $*)"
    apt_install "$@"
  fi
}

# `need_mono`: the .NET runtime of the emulated platform from Debian's
# packages when the machine lacks a part of it: Mono's C# compiler (mcs), the
# SGen runtime library that the bridge (pythonnet) hosts, and the framework
# facades (netstandard.dll) that the bridge's own assemblies are built
# against; mono-devel brings all three, with WindowsBase and System.Json.
need_mono() {
  if ! command -v mcs >/dev/null 2>&1 \
      || [ ! -e /usr/lib/mono/4.5/Facades/netstandard.dll ] \
      || [ ! -e /usr/lib/mono/4.5/WindowsBase.dll ] \
      || ! has_library libmonosgen-2.0.so; then
    echo "== Mono incomplete: installing Debian's mono-devel and libmono-windowsbase4.0-cil (apt-get install)"
    apt_install --no-install-recommends mono-devel libmono-windowsbase4.0-cil
  fi
}

# `need_platform`: what building and running the module and the emulated
# platform needs of the system: a C++ compiler, Eigen's headers (the solver
# programs) and Mono.
need_platform() {
  need_compiler
  need_packages /usr/include/eigen3/Eigen/Sparse libeigen3-dev
  need_mono
}
