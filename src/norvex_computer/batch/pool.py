"""The local pool: fresh worker processes on this machine."""

from __future__ import annotations

import contextlib
import multiprocessing
import multiprocessing.connection
import os
import pickle
import shutil
import signal
import socket
import tempfile
import threading
import time
from collections import deque
from typing import Any, Deque, Iterator, List, Optional, Sequence

from . import leftovers
from .types import _failed, _from_reply, _reason, _Record, _Task
from .worker import _pool_worker


@contextlib.contextmanager
def _no_interrupts() -> Iterator[None]:
    """Holds Ctrl-C off while the workers are being stopped (main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def _interrupts_deferred() -> Iterator[None]:
    """Holds Ctrl-C back while a worker starts; an interrupt that comes
    meanwhile takes effect at the end.

    SIGINT is blocked in this thread, and a process started here inherits
    that: the worker cannot be ended by the terminal's Ctrl-C while its
    runtime starts (it ignores SIGINT, in a session of its own, once
    started).  In the main thread the interrupt's handler is deferred too, so
    that a KeyboardInterrupt cannot come between a worker's start and its
    registration in the pool."""
    blocked = hasattr(signal, "pthread_sigmask")
    previous: Any = None
    received: List[int] = []
    if threading.current_thread() is threading.main_thread():
        previous = signal.getsignal(signal.SIGINT)
        if callable(previous):
            signal.signal(signal.SIGINT, lambda signum, frame: received.append(signum))
        else:
            previous = None
    if blocked:
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
        if blocked:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        if received:
            signal.raise_signal(signal.SIGINT)


class _Worker:
    """A local worker process; `start` starts it."""

    def __init__(self, context: Any, lifeline: Optional[multiprocessing.connection.Connection]) -> None:
        self.tmpdir = tempfile.mkdtemp(prefix=leftovers.PREFIX)
        self.conn, self._child_conn = context.Pipe()
        owner = os.getpid() if lifeline is not None else None
        self.process = context.Process(
            target=_pool_worker, args=(self._child_conn, self.tmpdir, lifeline, owner), daemon=True
        )
        self.index: Optional[int] = None
        self.started = 0.0

    def start(self) -> None:
        if os.name == "posix":
            # Started first: starting multiprocessing's resource tracker
            # unblocks SIGINT in this thread, which would let the worker
            # start without the block.
            from multiprocessing import resource_tracker

            resource_tracker.ensure_running()
        try:
            with _interrupts_deferred():
                self.process.start()
        finally:
            self._child_conn.close()

    @property
    def name(self) -> str:
        return f"{socket.gethostname()}:{self.process.pid}"

    def death(self) -> str:
        self.process.join(5)
        code = self.process.exitcode
        if code is not None and code < 0:
            with contextlib.suppress(ValueError):
                return f"the worker process died (signal {signal.Signals(-code).name})"
            return f"the worker process died (signal {-code})"
        return f"the worker process died (exit status {code})"

    def stop(self, *, kill: bool) -> None:
        """Ends the worker; with kill, at once, with every process of its
        group (the solver programs it started).  Removes its temporary
        directory in all cases."""
        self._child_conn.close()
        pid = self.process.pid
        if pid is None:  # never started
            self.conn.close()
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            return
        if not kill:
            with contextlib.suppress(OSError):
                self.conn.send_bytes(b"")
            self.process.join(30)
            kill = self.process.exitcode is None
        if kill:
            self._kill_group(pid)
            with contextlib.suppress(OSError):
                self.process.kill()
        self.process.join()
        if kill:
            # Solver programs left by a worker that died on its own.
            self._kill_group(pid)
        self.conn.close()
        shutil.rmtree(self.tmpdir, ignore_errors=True)

    @staticmethod
    def _kill_group(pid: int) -> None:
        if hasattr(os, "killpg"):
            with contextlib.suppress(OSError):
                os.killpg(pid, signal.SIGKILL)


def _readable(conn: multiprocessing.connection.Connection, ready: List[Any]) -> bool:
    if conn in ready:
        return True
    try:
        return conn.poll()
    except OSError:
        return True


# The local pool is written by hand rather than taken from
# concurrent.futures: a ProcessPoolExecutor whose worker dies is broken as a
# whole (every job still queued fails), where here only the dead worker's job
# fails and a fresh worker takes its place; and Ctrl-C, or the end of this
# process, must stop the solver programs the workers started, which needs
# each worker in a process group of its own that can be killed at once.
def _run_local(tasks: Sequence[_Task], workers: int, record: _Record) -> None:
    context = multiprocessing.get_context("spawn")
    # What workers of earlier batches, killed with their owners, left.
    leftovers.sweep(tempfile.gettempdir())
    pending: Deque[int] = deque(range(len(tasks)))
    pool: List[_Worker] = []
    finished = False
    # The lifeline: the workers' watchdogs read end of file from it when this
    # process ends, however it ends, and then end the workers and their
    # solver programs.  Only this process holds the write end.
    lifeline: Optional[multiprocessing.connection.Connection] = None
    lifeline_write: Optional[int] = None
    if hasattr(os, "setsid"):
        read_end, lifeline_write = os.pipe()
        lifeline = multiprocessing.connection.Connection(read_end, writable=False)

    def started() -> _Worker:
        # In the pool before it starts: an interrupt at any moment finds it there.
        worker = _Worker(context, lifeline)
        pool.append(worker)
        worker.start()
        return worker

    try:
        for _ in range(min(workers, len(tasks))):
            started()

        def dispatch(worker: _Worker) -> None:
            while pending:
                index = pending.popleft()
                try:
                    data = pickle.dumps(tasks[index])
                except Exception as exc:
                    record(index, _failed(tasks[index].job, f"the job cannot be sent to a worker: {_reason(exc)}"))
                    continue
                worker.index, worker.started = index, time.perf_counter()
                with contextlib.suppress(OSError):
                    # A worker that is gone is found out by its sentinel.
                    worker.conn.send_bytes(data)
                return

        for worker in pool:
            dispatch(worker)
        while True:
            busy = [w for w in pool if w.index is not None]
            if not busy:
                break
            waitables: List[Any] = [w.conn for w in busy] + [w.process.sentinel for w in busy]
            ready = multiprocessing.connection.wait(waitables)
            for worker in busy:
                index = worker.index
                assert index is not None
                if _readable(worker.conn, ready):
                    try:
                        reply = pickle.loads(worker.conn.recv_bytes())
                    except (EOFError, OSError):
                        pass
                    else:
                        worker.index = None
                        record(index, _from_reply(tasks[index].job, reply))
                        dispatch(worker)
                        continue
                elif worker.process.sentinel not in ready:
                    continue
                # The worker died during the job: that job fails, a fresh
                # worker takes the place of the dead one.
                seconds = time.perf_counter() - worker.started
                reason, name = worker.death(), worker.name
                worker.index = None
                worker.stop(kill=True)
                pool.remove(worker)
                record(index, _failed(tasks[index].job, reason, seconds=seconds, worker=name))
                if pending:
                    dispatch(started())
        finished = True
    finally:
        with _no_interrupts():
            for worker in pool:
                worker.stop(kill=not finished)
            if lifeline is not None:
                lifeline.close()
            if lifeline_write is not None:
                os.close(lifeline_write)
