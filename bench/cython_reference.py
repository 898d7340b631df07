"""Compiles a Cython module for the benchmarks' reference side, as a typical
Cython module is built: `binding=True` (its functions are full function
objects with signatures and introspection), language level 3, and the
interpreter's own compiler flags for extensions (optimised)."""

import os
import subprocess
import sys
import sysconfig


def build(name, source, directory):
    """Compiles `source` (Cython text) to the extension module `name` in
    `directory` and returns the module's file path; `directory` must be on
    sys.path for the import."""
    pyx = os.path.join(directory, name + ".pyx")
    c_file = os.path.join(directory, name + ".c")
    with open(pyx, "w") as stream:
        stream.write(source)
    run([sys.executable, "-m", "cython", "-3", "-X", "binding=True", "-o", c_file, pyx])
    config = sysconfig.get_config_vars()
    target = os.path.join(directory, name + config["EXT_SUFFIX"])
    compiler = config.get("CC") or "cc"
    flags = "%s %s" % (config.get("CFLAGS") or "-O2", config.get("CCSHARED") or "-fPIC")
    command = (compiler.split() + flags.split() + ["-shared", "-I" + sysconfig.get_paths()["include"],
               c_file, "-o", target])
    run(command)
    return target


def run(command):
    """Runs a build step quietly; its output is shown when it fails."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode:
        raise SystemExit("%s failed:\n%s" % (" ".join(command), done.stdout))
