"""Interruptions while a solver runs: Ctrl-C and interpreter exit with a
worker thread inside the module end the process as the host would, never
with an abort or a crash."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support import child_environment

RUNS = 4  # the fault showed in about one run of five, and runs race differently each time

SCRIPT = """
import os, sys, threading, time
import norvex_computer as cc

assert cc.setup_norvex_computer({root!r}, cc.NorvexModule.Conduvia)
cc._PipeStress_ = {solver!r}
if {in_thread!r}:
    threading.Thread(target=cc.solve, args=({model!r}, "PipeStress", True), daemon=True).start()
    while not os.path.exists({started!r}):
        time.sleep(0.01)
    print("leaving", flush=True)
else:
    cc.solve({model!r}, "PipeStress", True)
    print("solve returned", flush=True)
"""


def wait_for(condition, limit=120.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.02)


@pytest.fixture
def run_child(installation, tmp_path):
    """Runs the script in a process group of its own, with a PipeStress
    solver that marks its start and then sleeps; whatever is left of the
    group is ended afterwards."""
    groups = []

    def run(number, in_thread, interrupt):
        directory = tmp_path / f"run{number}"
        (directory / "temp").mkdir(parents=True)
        started = directory / "started"
        solver = directory / "pipestress"
        solver.write_text(f"#!/bin/sh\ntouch '{started}'\nexec sleep 60\n")
        solver.chmod(0o755)
        code = SCRIPT.format(root=installation.root, solver=str(solver), model=installation.sample_piping_velm,
                             started=str(started), in_thread=in_thread)
        env = child_environment(installation.environment())
        env["TMPDIR"] = str(directory / "temp")
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        groups.append(child.pid)
        if interrupt:
            wait_for(started.exists)
            os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=120)
        return child.returncode, out, err

    yield run
    for group in groups:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_ctrl_c_during_a_solve_ends_with_keyboard_interrupt(run_child):
    for number in range(RUNS):
        code, out, err = run_child(number, in_thread=False, interrupt=True)
        assert code == -signal.SIGINT, err
        assert "KeyboardInterrupt" in err and "FATAL" not in err


def test_exit_while_a_worker_is_inside_the_module(run_child):
    for number in range(RUNS):
        code, out, err = run_child(number, in_thread=True, interrupt=False)
        assert (code, out.splitlines()[-1]) == (0, "leaving"), err
