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

# `need_mono`: the .NET runtime of the emulated platform from Debian's
# packages when the machine lacks a part of it: Mono's C# compiler (mcs), the
# SGen runtime library that the bridge (pythonnet) hosts, and the framework
# facades (netstandard.dll) that the bridge's own assemblies are built
# against; mono-devel brings all three, with WindowsBase and System.Json.
need_mono() {
  if ! command -v mcs >/dev/null 2>&1 \
      || [ ! -e /usr/lib/mono/4.5/Facades/netstandard.dll ] \
      || [ ! -e /usr/lib/mono/4.5/WindowsBase.dll ] \
      || ! ldconfig -p | grep -q 'libmonosgen-2\.0\.so'; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends mono-devel libmono-windowsbase4.0-cil >/dev/null
  fi
}
