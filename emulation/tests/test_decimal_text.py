"""The results files' numbers: the solver programs' own writer of "%.10g"
against the standard library's, compiled with a small probe, on random
doubles of every exponent, values like the analysis's results, exact halves
at the eleventh digit (which round to even), the doubles around halves and
powers of ten, and the extremes."""

import subprocess

import pytest

from solver_cases import build_probe


def test_writes_what_the_standard_library_writes(tmp_path):
    binary = build_probe(tmp_path, "decimal_text_probe.cpp", "decimal_text.cpp",
                         optimise="-O2")
    for seed in ("1", "2"):
        done = subprocess.run([binary, "200000", seed], capture_output=True,
                              text=True, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.startswith("0 of ")
