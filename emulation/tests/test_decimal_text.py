"""The results files' numbers: the solver programs' own writer of "%.10g"
against the standard library's, compiled with a small probe, on random
doubles of every exponent, values like the analysis's results, exact halves
at the eleventh digit (which round to even), the doubles around halves and
powers of ten, and the extremes."""

import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "native", "solver")


def test_writes_what_the_standard_library_writes(tmp_path):
    compiler = shutil.which("g++") or shutil.which("c++")
    if not compiler:
        pytest.skip("needs a C++ compiler")
    binary = str(tmp_path / "decimal_text_probe")
    subprocess.run([compiler, "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror",
                    "-I", SOURCES, os.path.join(HERE, "decimal_text_probe.cpp"),
                    os.path.join(SOURCES, "decimal_text.cpp"), "-o", binary],
                   check=True, timeout=600)
    for seed in ("1", "2"):
        done = subprocess.run([binary, "200000", seed], capture_output=True,
                              text=True, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.startswith("0 of ")
