"""Batch solves: many velm documents solved in parallel worker processes.

    from norvex_computer import batch

    jobs = [batch.Job(path, "Aster", sandbox=True) for path in velm_files]
    results = batch.run(jobs, installation_directory)
    for result in results:
        print(result.job.velm, result.ok, result.value or result.error)

The module keeps one solution and one sandbox per process, so parallel solves
need parallel processes.  `run` hands each job to a worker process that sets
the module up once (on its first job), solves, calls `extract(solution)`,
disposes the solution and sends back a `JobResult`.  Results come back in job
order.

Executors: by default a pool of fresh (spawned) local processes; also any
`concurrent.futures.Executor`, or a Dask `distributed.Client` passed as it is
(the optional extra `norvex-computer[dask]`).

Faults: a job that raises, whose solve answers None, or whose worker process
dies fails alone, with its reason in `JobResult.error`; the batch goes on.
Ctrl-C (KeyboardInterrupt) cancels the jobs not yet started, stops the local
workers together with their solver programs, removes their sandboxes, and is
raised again from `run`.  Local workers and their solver programs also end
when the process that started them ends in any way, SIGKILL included.

Command line:

    python -m norvex_computer.batch JOBS.csv --installation DIR [--workers N] [--out results.jsonl]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import csv
import errno
import importlib
import io
import json
import multiprocessing
import multiprocessing.connection
import os
import pickle
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

import norvex_computer
from norvex_computer import NorvexModule

__all__ = ["Job", "JobResult", "run", "default_extract", "main"]

Extract = Callable[[Any], Any]


@dataclass(frozen=True)
class Job:
    """One solve: the velm document, the solver ("Aster" or "PipeStress") and
    whether to solve on copies in a sandbox directory.  `name` is the
    caller's label for the job; it is handed back unchanged."""

    velm: str
    solver: str
    sandbox: bool = False
    name: Optional[str] = None


@dataclass(frozen=True)
class JobResult:
    """The outcome of one job.

    `value` is what `extract` returned (None when the job failed); `error` the
    reason of a failure as text (None when it succeeded); `seconds` the time
    the job took in its worker, the worker's set-up included when the job was
    its first; `worker` the worker process ("host:pid"), None when unknown."""

    job: Job
    ok: bool
    value: Any = None
    error: Optional[str] = None
    seconds: float = 0.0
    worker: Optional[str] = None


def default_extract(solution: Any) -> Dict[str, Any]:
    """A small summary of a solution: its type name (`type`) and its text
    (`text`), read through the members every object of the object model
    has.  A member the solution lacks, or that fails, is left out."""
    summary: Dict[str, Any] = {}
    with contextlib.suppress(Exception):
        summary["type"] = str(solution.GetType().FullName)
    with contextlib.suppress(Exception):
        summary["text"] = str(solution.ToString())
    return summary


# ---------------------------------------------------------------------------
# Worker side: runs in the worker processes.
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class _Task:
    job: Job
    installation: str
    module: str  # member name of NorvexModule
    settings_dir: Optional[str]
    extract: Optional[Extract]


# One job at a time per process: the module's solution and sandbox are
# process-wide, and an executor may run several tasks on threads of one process.
_job_lock = threading.Lock()
_set_up_for: Optional[Tuple[str, str, Optional[str]]] = None


def _worker_name() -> str:
    return f"{socket.gethostname()}:{os.getpid()}"


def _reason(error: BaseException) -> str:
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _with_printed(reason: str, printed: str) -> str:
    # The lines the module printed during the job, less its "<library> loaded" progress lines.
    lines = [line for line in printed.splitlines() if line.strip() and not line.endswith(" loaded")]
    return f"{reason} (printed: {' | '.join(lines)})" if lines else reason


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
        norvex_computer._settingsPath_ = os.path.join(task.settings_dir, "Conduvia.settings")
        norvex_computer._dataSourcesPath_ = os.path.join(task.settings_dir, "DataSources.settings")
    if not norvex_computer.setup_norvex_computer(task.installation, NorvexModule[task.module]):
        raise RuntimeError(f"the set-up with the installation '{task.installation}' answered False")
    _set_up_for = key


def _execute(task: _Task) -> Dict[str, Any]:
    """Runs one job in this process; returns the fields of its JobResult
    (without the job).  Exceptions of the job become its reason."""
    with _job_lock:
        started = time.perf_counter()
        printed = io.StringIO()
        ok, value, error = False, None, None
        try:
            with contextlib.redirect_stdout(printed):
                _set_up(task)
                try:
                    solution = norvex_computer.solve(task.job.velm, task.job.solver, task.job.sandbox)
                    if solution is None:
                        error = "the solve answered None"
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
        # directory the owner removes when this worker ends, however it ends.
        tempfile.tempdir = tmpdir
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


# ---------------------------------------------------------------------------
# Owner side.
# ---------------------------------------------------------------------------

_Record = Callable[[int, JobResult], None]


def _failed(job: Job, reason: str, *, seconds: float = 0.0, worker: Optional[str] = None) -> JobResult:
    return JobResult(job=job, ok=False, value=None, error=reason, seconds=seconds, worker=worker)


def _from_reply(job: Job, reply: Dict[str, Any]) -> JobResult:
    return JobResult(job=job, **reply)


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
        self.tmpdir = tempfile.mkdtemp(prefix="norvex-batch-")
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


def _run_executor(executor: concurrent.futures.Executor, tasks: Sequence[_Task], record: _Record) -> None:
    futures: Dict[concurrent.futures.Future[Dict[str, Any]], int] = {}
    try:
        for index, task in enumerate(tasks):
            try:
                futures[executor.submit(_execute, task)] = index
            except Exception as exc:
                record(index, _failed(task.job, f"the executor refused the job: {_reason(exc)}"))
        for future in concurrent.futures.as_completed(futures):
            index = futures[future]
            error = future.exception()
            if error is None:
                record(index, _from_reply(tasks[index].job, future.result()))
            else:
                record(index, _failed(tasks[index].job, _reason(error)))
    except BaseException:
        for future in futures:
            future.cancel()
        raise


def _run_dask(client: Any, tasks: Sequence[_Task], record: _Record) -> None:
    distributed: Any = importlib.import_module("distributed")

    futures: Dict[Any, int] = {}
    try:
        for index, task in enumerate(tasks):
            futures[client.submit(_execute, task, pure=False)] = index
        # Results are fetched as each job finishes: a worker that dies later
        # takes the results it holds with it.
        completed = distributed.as_completed(list(futures), with_results=True, raise_errors=False)
        for future, outcome in completed:
            index = futures[future]
            if isinstance(outcome, dict):
                record(index, _from_reply(tasks[index].job, outcome))
            elif future.status == "error":
                record(index, _failed(tasks[index].job, _reason(future.exception())))
            else:
                record(index, _failed(tasks[index].job, f"the job ended as {future.status}"))
    except BaseException:
        with contextlib.suppress(Exception):
            client.cancel(list(futures))
        raise


def _is_dask_client(executor: Any) -> bool:
    distributed = sys.modules.get("distributed")
    return distributed is not None and isinstance(executor, distributed.Client)


def _progress_bar(total: int, progress: Optional[bool]) -> Any:
    from tqdm import tqdm

    enabled = sys.stderr.isatty() if progress is None else bool(progress)
    return tqdm(total=total, file=sys.stderr, disable=not enabled, unit="job", desc="solves")


def run(
    jobs: Iterable[Job],
    installation: str,
    module: NorvexModule = NorvexModule.Conduvia,
    *,
    settings_dir: Optional[str] = None,
    extract: Optional[Extract] = None,
    executor: Any = None,
    workers: Optional[int] = None,
    progress: Optional[bool] = None,
) -> List[JobResult]:
    """Solves `jobs` in parallel worker processes; returns one JobResult per
    job, in job order.

    Each worker process sets the module up with `installation` and `module`
    once (settings documents from `settings_dir` when given), then for each
    of its jobs: `solve`, `extract(solution)` (default: `default_extract`),
    `disposeSolution`.  `extract` runs in the worker and its value travels
    back, so both must pickle (a module-level function).

    `executor`: None for a pool of `workers` fresh local processes (default:
    the number of cores), a `concurrent.futures.Executor`, or a Dask
    `distributed.Client`.  `progress`: a progress bar on standard error;
    None shows it when standard error is a terminal.

    Ctrl-C cancels the jobs not yet started, stops the local workers with
    their solver programs and sandboxes, and raises KeyboardInterrupt.  With
    an executor or a Dask client, jobs already running finish in their
    workers (which dispose their solutions and sandboxes themselves)."""
    return _run(
        jobs,
        installation,
        module,
        settings_dir=settings_dir,
        extract=extract,
        executor=executor,
        workers=workers,
        progress=progress,
    )


def _run(
    jobs: Iterable[Job],
    installation: str,
    module: NorvexModule,
    *,
    settings_dir: Optional[str],
    extract: Optional[Extract],
    executor: Any,
    workers: Optional[int],
    progress: Optional[bool],
    finished: Optional[Callable[[JobResult], None]] = None,
) -> List[JobResult]:
    # `run`, and `finished` called with each result as its job finishes.
    job_list = list(jobs)
    for job in job_list:
        if not isinstance(job, Job):
            raise TypeError(f"run expects Job objects, got {type(job).__name__}")
    if not isinstance(module, NorvexModule):
        raise TypeError(f"module must be a NorvexModule member, got {module!r}")
    if executor is not None and workers is not None:
        raise ValueError("workers sets the size of the local pool; it does not apply to an executor")
    if workers is None:
        workers = os.cpu_count() or 1
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a positive integer, got {workers!r}")

    tasks = [_Task(job, installation, module.name, settings_dir, extract) for job in job_list]
    results: List[Optional[JobResult]] = [None] * len(tasks)
    bar = _progress_bar(len(tasks), progress)
    failures = 0

    def record(index: int, result: JobResult) -> None:
        nonlocal failures
        results[index] = result
        if finished is not None:
            finished(result)
        if not result.ok:
            failures += 1
            bar.set_postfix(failed=failures, refresh=False)
        bar.update(1)

    try:
        if not tasks:
            pass
        elif executor is None:
            _run_local(tasks, workers, record)
        elif _is_dask_client(executor):
            _run_dask(executor, tasks, record)
        elif isinstance(executor, concurrent.futures.Executor):
            _run_executor(executor, tasks, record)
        else:
            raise TypeError(
                f"executor must be a concurrent.futures.Executor or a distributed.Client, got {type(executor).__name__}"
            )
    finally:
        bar.close()
    done: List[JobResult] = []
    for task, result in zip(tasks, results):
        done.append(result if result is not None else _failed(task.job, "no result came back"))
    return done


# ---------------------------------------------------------------------------
# Command line.
# ---------------------------------------------------------------------------

_TRUE = {"1", "true", "yes", "y"}
_FALSE = {"", "0", "false", "no", "n"}
_COLUMNS = ("velm", "solver", "sandbox", "name")


class _JobsFileError(ValueError):
    pass


def read_jobs(path: str) -> List[Job]:
    """The jobs of a CSV file: a header row naming the columns velm, solver,
    and optionally sandbox (1/0, true/false, yes/no; empty is false) and
    name, then one job a row.  Relative velm paths are taken from the CSV
    file's directory."""
    base = os.path.dirname(os.path.abspath(path))
    jobs: List[Job] = []
    with open(path, newline="", encoding="utf-8-sig") as stream:
        reader = csv.DictReader(stream)
        columns = [c.strip().lower() for c in reader.fieldnames or []]
        unknown = [c for c in columns if c not in _COLUMNS]
        if unknown or "velm" not in columns or "solver" not in columns:
            raise _JobsFileError(
                f"{path}: the header row must name the columns velm, solver and optionally sandbox, name"
                + (f" (unknown: {', '.join(unknown)})" if unknown else "")
            )
        reader.fieldnames = columns
        for row in reader:
            where = f"{path}, line {reader.line_num}"
            if None in row:
                raise _JobsFileError(f"{where}: more cells than columns")
            cells = {key: (value or "").strip() for key, value in row.items()}
            if not any(cells.values()):
                continue
            if not cells["velm"] or not cells["solver"]:
                raise _JobsFileError(f"{where}: velm and solver must not be empty")
            flag = cells.get("sandbox", "").lower()
            if flag not in _TRUE and flag not in _FALSE:
                raise _JobsFileError(f"{where}: sandbox must be 1/0, true/false or yes/no, not {cells['sandbox']!r}")
            jobs.append(
                Job(
                    velm=os.path.normpath(os.path.join(base, os.path.expanduser(cells["velm"]))),
                    solver=cells["solver"],
                    sandbox=flag in _TRUE,
                    name=cells.get("name") or None,
                )
            )
    return jobs


def _result_line(result: JobResult) -> str:
    job = result.job
    record = {
        "name": job.name,
        "velm": job.velm,
        "solver": job.solver,
        "sandbox": job.sandbox,
        "ok": result.ok,
        "value": result.value,
        "error": result.error,
        "seconds": round(result.seconds, 6),
        "worker": result.worker,
    }
    return json.dumps(record, default=str)


def _umask() -> int:
    # The process's umask, read without changing it where the system says it.
    with contextlib.suppress(OSError, ValueError):
        with open("/proc/self/status", encoding="ascii") as stream:
            for line in stream:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class _ResultsFile:
    """The --out file.  Made ready before any job runs, so that a path that
    cannot be written fails at once; each result is added to a file beside
    it as its job finishes (in the order they finish), so that a failure of
    the final write, or the end of this process, loses none; the file itself
    is replaced whole, in job order, at the end."""

    def __init__(self, path: str) -> None:
        self.path = path
        if os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        self.directory = os.path.dirname(os.path.abspath(path))
        # The mode any file the user writes gets: an existing file's own,
        # else what the umask leaves of rw-rw-rw-.
        try:
            self.mode = stat.S_IMODE(os.stat(path).st_mode)
        except OSError:
            self.mode = 0o666 & ~_umask()
        fd, self.partial = tempfile.mkstemp(prefix=os.path.basename(path) + ".", suffix=".partial", dir=self.directory)
        try:
            os.fchmod(fd, self.mode)
            self.stream: Optional[io.TextIOWrapper] = os.fdopen(fd, "w", encoding="utf-8")
        except BaseException:
            os.close(fd)
            os.unlink(self.partial)
            raise
        self.added = 0
        self.failure: Optional[OSError] = None

    def add(self, result: JobResult) -> None:
        if self.stream is None or self.failure is not None:
            return
        try:
            self.stream.write(_result_line(result) + "\n")
            self.stream.flush()
            self.added += 1
        except OSError as exc:
            # The results stay in memory; the final write says where they went.
            self.failure = exc

    def _close(self) -> None:
        if self.stream is not None:
            stream, self.stream = self.stream, None
            with contextlib.suppress(OSError):
                stream.close()

    def discard(self) -> None:
        self._close()
        with contextlib.suppress(OSError):
            os.unlink(self.partial)

    def finish(self, text: str, count: int) -> Optional[str]:
        """Writes the file whole; on failure, the message that says what
        happened and where the results are."""
        self._close()
        try:
            self._write(text)
        except OSError as exc:
            reason = f"error: cannot write the results to {self.path}: {exc.strerror or exc}"
            if self.failure is None and self.added == count and os.path.isfile(self.partial):
                return f"{reason}; they are in {self.partial} (one line a job, in the order the jobs finished)"
            with contextlib.suppress(OSError):
                os.unlink(self.partial)
            try:
                sys.stdout.write(text)
                sys.stdout.flush()
            except OSError:
                return f"{reason}; nor could they be written to standard output"
            return f"{reason}; they were written to standard output instead"
        with contextlib.suppress(OSError):
            os.unlink(self.partial)
        return None

    def _write(self, text: str) -> None:
        fd, partial = tempfile.mkstemp(prefix=".results-", dir=self.directory)
        try:
            os.fchmod(fd, self.mode)
            with os.fdopen(fd, "w", encoding="utf-8") as stream:
                stream.write(text)
                stream.flush()
                os.fsync(stream.fileno())
            os.replace(partial, self.path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(partial)
            raise


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        return _main(argv)
    except KeyboardInterrupt:
        print("interrupted: no results written", file=sys.stderr)
        return 130


def _main(argv: Optional[Sequence[str]]) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m norvex_computer.batch",
        description="Solve the jobs of a CSV file (columns velm, solver, sandbox, name) in parallel "
        "worker processes and write one JSON line of result per job.",
    )
    parser.add_argument("jobs", metavar="JOBS.csv", help="the jobs, one a row, after a header row")
    parser.add_argument("--installation", required=True, metavar="DIR", help="installation directory")
    parser.add_argument("--workers", type=int, metavar="N", help="worker processes (default: the number of cores)")
    parser.add_argument("--out", metavar="FILE", help="write the results there instead of standard output")
    parser.add_argument("--settings-dir", metavar="DIR", help="directory of the settings documents")
    parser.add_argument(
        "--module", choices=["Conduvia", "Framvia"], default="Conduvia", help="default: Conduvia"
    )
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    try:
        jobs = read_jobs(args.jobs)
    except (OSError, UnicodeDecodeError, csv.Error, _JobsFileError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    out: Optional[_ResultsFile] = None
    if args.out:
        try:
            out = _ResultsFile(args.out)
        except OSError as exc:
            print(f"error: cannot write the results to {args.out}: {exc.strerror or exc}", file=sys.stderr)
            return 2
    try:
        results = _run(
            jobs,
            args.installation,
            NorvexModule[args.module],
            settings_dir=args.settings_dir,
            extract=None,
            executor=None,
            workers=args.workers,
            progress=None,
            finished=out.add if out is not None else None,
        )
        text = "".join(_result_line(r) + "\n" for r in results)
        problem = out.finish(text, len(results)) if out is not None else None
    except BaseException:
        if out is not None:
            out.discard()
        raise
    if problem is not None:
        print(problem, file=sys.stderr)
        return 2
    if out is None:
        sys.stdout.write(text)
        sys.stdout.flush()
    failed = sum(not r.ok for r in results)
    if failed:
        print(f"{failed} of {len(results)} jobs failed", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    # Run the package's copy of this module, so that the objects handed to
    # the worker processes are the ones they import.
    try:
        from norvex_computer.batch import main as _package_main
    except KeyboardInterrupt:
        print("interrupted: no results written", file=sys.stderr)
        sys.exit(130)
    sys.exit(_package_main())
