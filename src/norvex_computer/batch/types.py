"""The batch's values: jobs, their results, and the task a worker receives."""

from __future__ import annotations

import contextlib
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional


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
    its first; `worker` the worker process ("host:pid"), None when unknown;
    `log` the text of the run log of a solve that answered None, when it
    wrote one (read in the worker before its sandbox went)."""

    job: Job
    ok: bool
    value: Any = None
    error: Optional[str] = None
    seconds: float = 0.0
    worker: Optional[str] = None
    log: Optional[str] = None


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


@dataclass(frozen=True)
class _Task:
    job: Job
    installation: str
    module: str  # member name of NorvexModule
    settings_dir: Optional[str]
    extract: Optional[Extract]


def _reason(error: BaseException) -> str:
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


_Record = Callable[[int, JobResult], None]


def _failed(job: Job, reason: str, *, seconds: float = 0.0, worker: Optional[str] = None) -> JobResult:
    return JobResult(job=job, ok=False, value=None, error=reason, seconds=seconds, worker=worker)


def _from_reply(job: Job, reply: Dict[str, Any]) -> JobResult:
    return JobResult(job=job, **reply)
