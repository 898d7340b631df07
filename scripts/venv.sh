# Sourced by the scripts.
#
# `use_venv DIR` makes the virtual environment DIR on
# first use and puts it first: $python names its interpreter, its tools come
# first on PATH.
use_venv() {
  local venv=$1
  if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv "$venv"
  fi
  python="$PWD/$venv/bin/python"
  export PATH="$PWD/$venv/bin:$PATH"
}

# `need_compiler`: the C++ compiler (and its sanitizer runtimes) from Debian's
# packages when the machine has none.
need_compiler() {
  if ! command -v g++ >/dev/null 2>&1 || [ ! -e "$(g++ -print-file-name=libasan.so)" ]; then
    apt-get update -qq && apt-get install -y -qq g++ >/dev/null
  fi
}

# `need_packages FILE PACKAGE...`: Debian packages the build or the tests use
# (Eigen's headers, CalculiX), installed when FILE, which one of them
# provides, is missing.
need_packages() {
  local probe=$1
  shift
  if [ ! -e "$probe" ]; then
    apt-get update -qq && apt-get install -y -qq "$@" >/dev/null
  fi
}
