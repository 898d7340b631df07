"""Batches on a caller's executor: a concurrent.futures.Executor or a Dask
distributed.Client."""

from __future__ import annotations

import concurrent.futures
import contextlib
import importlib
import sys
from typing import Any, Dict, Sequence

from .types import _failed, _from_reply, _reason, _Record, _Task
from .worker import _execute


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
