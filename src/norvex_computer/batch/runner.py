"""`run`: a batch on the local pool or on a caller's executor."""

from __future__ import annotations

import concurrent.futures
import os
import sys
from typing import Any, Callable, Iterable, List, Optional

from norvex_computer import NorvexModule

from .executors import _is_dask_client, _run_dask, _run_executor
from .pool import _run_local
from .types import Extract, Job, JobResult, _failed, _Task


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
    finished: Optional[Callable[[int, JobResult], None]] = None,
) -> List[JobResult]:
    # `run`, and `finished` called with each job's index and result as it finishes.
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
            finished(index, result)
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
