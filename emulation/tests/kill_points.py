"""The emulation's kill helper, with the tests' marker for a machine
without strace."""

import pytest

from norvex_emulation.kill_points import environment, every_kill_point, have_strace, run_killed_at  # noqa: F401

needs_strace = pytest.mark.skipif(not have_strace(), reason="kills at chosen system calls need strace")
