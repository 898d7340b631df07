"""Kill -9 at chosen points of an operation run in a child process, for
testing that what an operation writes survives a crash.

The child runs `prepare` (starts the runtime, loads what it needs), says
"ready" and waits; strace is attached to it and kills it on entry to the
n-th call of one of the file-changing system calls (STEPS), before that call
does anything.  Running with n = 1, 2, ... for each of them until the
operation completes kills it once before every step that changes a file.
Needs strace on PATH."""

import os
import shutil
import subprocess
import sys
import textwrap

# Steps that change what a directory holds (strace counts the calls of each
# system call apart): a kill before each of them stands for a kill anywhere
# between the previous step and this one.
STEPS = ["rename,renameat,renameat2", "unlink,unlinkat", "fsync,fdatasync", "mkdir,mkdirat", "rmdir"]

CHILD = """\
import sys
{prepare}
print("ready", flush=True)
sys.stdin.readline()
{operation}
print("done", flush=True)
"""


def have_strace():
    return shutil.which("strace") is not None


def environment():
    """This environment with the running interpreter's import path, for a
    child that imports what this process imports."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def run_killed_at(calls, n, prepare, operation, env=None, cwd=None, timeout=300):
    """Runs `operation` in a child, killed at the n-th of `calls`; True when
    the operation completed first."""
    code = CHILD.format(prepare=textwrap.dedent(prepare), operation=textwrap.dedent(operation))
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env or environment(), cwd=cwd)
    tracer = None
    try:
        for line in child.stdout:   # what the preparation prints comes first
            if line.strip() == "ready":
                break
        else:
            raise AssertionError(child.communicate(timeout=timeout))
        tracer = subprocess.Popen(
            [shutil.which("strace"), "-f", "-o", os.devnull, "-e", "trace=" + calls,
             "-e", "inject=%s:signal=KILL:when=%d" % (calls, n), "-p", str(child.pid)],
            stderr=subprocess.PIPE, text=True)
        # strace says when it holds every thread of the child.
        while "attached" not in tracer.stderr.readline():
            assert tracer.poll() is None, "strace could not attach"
        out, err = child.communicate("go\n", timeout=timeout)
        if out.strip().endswith("done"):
            return True       # (a kill in the runtime's own exit comes after)
        assert child.returncode == -9, (child.returncode, out, err)
        return False
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if tracer is not None:
            tracer.wait(timeout=timeout)


def every_kill_point(reset, prepare, operation, check, env=None, cwd=None, limit=50):
    """For each step of the operation: reset() lays the files out afresh,
    the operation is killed before that step, then check(done) looks at
    what is left (done: it completed, at the last round of each kind of
    step).  Returns the number of steps killed at."""
    killed = 0
    for calls in STEPS:
        for n in range(1, limit):
            reset()
            done = run_killed_at(calls, n, prepare, operation, env=env, cwd=cwd)
            check(done)
            if done:
                break
            killed += 1
        else:
            raise AssertionError("the operation did not complete within %d calls of %s" % (limit, calls))
    return killed
