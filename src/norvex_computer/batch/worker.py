"""The worker side: runs in the worker processes (a local pool's, an
executor's or a Dask cluster's) and solves one job at a time."""

from __future__ import annotations

import atexit
import contextlib
import io
import multiprocessing.connection
import os
import pickle
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

import norvex_computer
from norvex_computer import NorvexModule

from . import leftovers
from .types import _reason, _Task, default_extract


# One job at a time per process: the module's solution and sandbox are
# process-wide, and an executor may run several tasks on threads of one process.
_job_lock = threading.Lock()
_set_up_for: Optional[Tuple[str, str, Optional[str]]] = None


def _worker_name() -> str:
    return f"{socket.gethostname()}:{os.getpid()}"


def _with_printed(reason: str, printed: str) -> str:
    # The lines the module printed during the job, less its "<library> loaded"
    # progress lines and the line that is already the reason.
    lines = [
        line
        for line in printed.splitlines()
        if line.strip() and not line.endswith(" loaded") and not reason.endswith(": " + line.strip())
    ]
    return f"{reason} (printed: {' | '.join(lines)})" if lines else reason


def _none_reason() -> Tuple[str, Optional[str]]:
    # Why the job's solve answered None, and the text of its run log.
    failure = norvex_computer.last_solve_failure()
    if failure is None:
        return "the solve answered None", None
    return f"the solve answered None: {failure.reason}", failure.log


def _set_up(task: _Task) -> None:
    global _set_up_for
    key = (task.installation, task.module, task.settings_dir)
    if _set_up_for == key:
        return
    _set_up_for = None
    if task.settings_dir is not None:
        # The package's settings paths for the set-up, the environment for
        # the settings the object model reads itself.
        os.environ[norvex_computer.SETTINGS_DIR_VARIABLE] = task.settings_dir
        norvex_computer._use_settings_dir(task.settings_dir)
    if not norvex_computer.setup_norvex_computer(task.installation, NorvexModule[task.module]):
        raise RuntimeError(f"the set-up with the installation '{task.installation}' answered False")
    _set_up_for = key


# This process's directory for the sandboxes of its jobs: a local worker's
# own, else made on the first job (see leftovers).
_process_tmpdir: Optional[str] = None


def _job_tmpdir() -> str:
    global _process_tmpdir
    if _process_tmpdir is None or not os.path.isdir(_process_tmpdir):
        root = tempfile.gettempdir()
        leftovers.sweep(root)
        _process_tmpdir = tempfile.mkdtemp(prefix=leftovers.PREFIX, dir=root)
        leftovers.claim(_process_tmpdir)
        atexit.register(shutil.rmtree, _process_tmpdir, True)
    return _process_tmpdir


@contextlib.contextmanager
def _sandboxes_in_own_directory() -> Any:
    # During the job only: an executor's process is not ours to change for good.
    previous = tempfile.tempdir
    directory = _job_tmpdir()
    tempfile.tempdir = directory
    try:
        yield
    finally:
        if tempfile.tempdir == directory:
            tempfile.tempdir = previous


def _execute(task: _Task) -> Dict[str, Any]:
    """Runs one job in this process; returns the fields of its JobResult
    (without the job).  Exceptions of the job become its reason."""
    with _job_lock, _sandboxes_in_own_directory():
        started = time.perf_counter()
        printed = io.StringIO()
        ok, value, error, log = False, None, None, None
        try:
            with contextlib.redirect_stdout(printed):
                _set_up(task)
                try:
                    solution = norvex_computer.solve(task.job.velm, task.job.solver, task.job.sandbox)
                    if solution is None:
                        error, log = _none_reason()
                    else:
                        value = (task.extract or default_extract)(solution)
                        ok = True
                finally:
                    norvex_computer.disposeSolution()
        except Exception as exc:
            ok, value, error = False, None, _reason(exc)
        if error is not None:
            error = _with_printed(error, printed.getvalue())
        return {
            "ok": ok,
            "value": value,
            "error": error,
            "seconds": time.perf_counter() - started,
            "worker": _worker_name(),
            "log": log,
        }


# The watchdog of a local worker's process group: a separate small program,
# so that it acts whatever the worker is doing (a thread of the worker would
# need the interpreter, which a long call into the runtime may hold).  It
# waits in the group, where stopping the group ends it too, until the
# owner's lifeline or the worker's own pipe reads end of file (the process
# holding the other end has ended, SIGKILL included); it then leaves the
# group, kills it (the worker and the solver programs it started) and
# removes the worker's temporary directory with its sandboxes.
_WATCHDOG = """\
import os, select, shutil, signal, sys, time
group, tmpdir = int(sys.argv[1]), sys.argv[2]
select.select([int(fd) for fd in sys.argv[3:]], [], [])
if os.getpgrp() == group:
    os.setpgid(0, 0)
    try:
        os.killpg(group, signal.SIGKILL)
    except OSError:
        pass
    for _ in range(50):
        shutil.rmtree(tmpdir, ignore_errors=True)
        if not os.path.lexists(tmpdir):
            break
        time.sleep(0.1)
"""


def _die_with_parent() -> None:
    # Linux: SIGKILL when the process that started this one ends.
    if not sys.platform.startswith("linux"):
        return
    with contextlib.suppress(Exception):
        import ctypes

        pr_set_pdeathsig = 1
        ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, int(signal.SIGKILL), 0, 0, 0)


def _start_watchdog(
    lifeline: multiprocessing.connection.Connection, tmpdir: str
) -> Optional[subprocess.Popen[bytes]]:
    """Starts the watchdog of this worker's group; None where there are no
    process groups, or this worker does not lead its own."""
    if not hasattr(os, "killpg") or os.getpgrp() != os.getpid():
        return None
    own_read, own_write = os.pipe()
    try:
        fds = (lifeline.fileno(), own_read)
        watchdog = subprocess.Popen(
            [sys.executable, "-I", "-S", "-c", _WATCHDOG, str(os.getpid()), tmpdir, *map(str, fds)],
            pass_fds=fds,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
        )
    except OSError:
        # No interpreter to run it (an embedding program): the worker still
        # dies with its owner (see _die_with_parent), its solver programs
        # are then left to end on their own.
        os.close(own_write)
        return None
    except BaseException:
        os.close(own_write)
        raise
    finally:
        os.close(own_read)
    # The write end stays open, unseen by other programs, until this
    # process ends.
    _watchdog_pipe.append(own_write)
    return watchdog


_watchdog_pipe: List[int] = []


def _pool_worker(
    conn: multiprocessing.connection.Connection,
    tmpdir: str,
    lifeline: Optional[multiprocessing.connection.Connection] = None,
    owner: Optional[int] = None,
) -> None:
    """Main function of a local pool worker: jobs in, results out, until the
    owner sends an empty message or goes away."""
    global _process_tmpdir
    # A session (and so a process group) of its own, like a program started
    # on its own: Ctrl-C at the terminal reaches the pool's owner only, the
    # owner can stop this worker together with the solver programs it
    # starts, and a scheduler that shares the processor between sessions
    # counts each worker as one.
    if hasattr(os, "setsid"):
        os.setsid()
    # The owner started this process with Ctrl-C blocked, so that an
    # interrupt at the terminal could not end the runtime's start half-way;
    # ignoring it here drops one that came meanwhile.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    watchdog = None
    try:
        if owner is not None:
            _die_with_parent()
            if os.getppid() != owner:
                return  # the owner has already gone
        if lifeline is not None:
            watchdog = _start_watchdog(lifeline, tmpdir)
            lifeline.close()
        # Sandboxes (and whatever else uses the temporary directory) go into a
        # directory the owner removes when this worker ends, however it ends,
        # and the next batch when neither this worker nor its owner could.
        leftovers.claim(tmpdir)
        _process_tmpdir = tempfile.tempdir = tmpdir
        os.environ["TMPDIR"] = tmpdir
        while True:
            try:
                message = conn.recv_bytes()
            except (EOFError, OSError):
                return
            if not message:
                return
            task = pickle.loads(message)
            reply = _execute(task)
            try:
                data = pickle.dumps(reply)
            except Exception as exc:
                reply.update(ok=False, value=None, error=f"the value of extract cannot be sent back: {_reason(exc)}")
                data = pickle.dumps(reply)
            try:
                conn.send_bytes(data)
            except OSError:
                return
    finally:
        if watchdog is not None:
            with contextlib.suppress(OSError):
                watchdog.kill()
            watchdog.wait()
        shutil.rmtree(tmpdir, ignore_errors=True)
