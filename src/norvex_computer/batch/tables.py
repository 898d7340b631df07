"""Batch results as tables: one row a job, its parameters, status and reason,
then what `extract` returned, one column a value."""

from __future__ import annotations

import csv
import importlib
import io
import json
import math
from typing import Any, Dict, Iterable, List, Sequence

from .types import JobResult


# The job's own columns, in this order; the values of `extract` follow.
JOB_COLUMNS = ("name", "velm", "solver", "sandbox", "status", "reason", "seconds", "worker")
_VALUE_PREFIX = "value."


def _flattened(value: Any, prefix: str, into: Dict[str, Any]) -> None:
    # Nested dictionaries become dotted column names.
    if isinstance(value, dict):
        for key, item in value.items():
            _flattened(item, f"{prefix}.{key}" if prefix else str(key), into)
    else:
        into[prefix or "value"] = value


def row(result: JobResult) -> Dict[str, Any]:
    """One job as a flat row: the job's columns, then the value of `extract`
    (a dictionary's entries as columns, nested ones with dotted names, any
    other value in the column "value").  A value column whose name is one
    of the job's is prefixed with "value."."""
    job = result.job
    record: Dict[str, Any] = {
        "name": job.name,
        "velm": job.velm,
        "solver": job.solver,
        "sandbox": job.sandbox,
        "status": "ok" if result.ok else "failed",
        "reason": result.error,
        "seconds": result.seconds,
        "worker": result.worker,
    }
    if result.value is not None:
        values: Dict[str, Any] = {}
        _flattened(result.value, "", values)
        for key, item in values.items():
            record[_VALUE_PREFIX + key if key in record else key] = item
    return record


def columns(rows: Iterable[Dict[str, Any]]) -> List[str]:
    """The job's columns, then every value column in the order it first appears."""
    names: Dict[str, None] = dict.fromkeys(JOB_COLUMNS)
    for record in rows:
        names.update(dict.fromkeys(record))
    return list(names)


def to_dataframe(results: Sequence[JobResult]) -> Any:
    """The results as a `pandas.DataFrame`, one row a job in job order, with
    the columns of `row` (a value a job lacks is missing, NaN or None).
    Needs pandas (the optional extra `norvex-computer[pandas]`)."""
    try:
        pandas: Any = importlib.import_module("pandas")
    except ImportError as error:
        raise ImportError(
            'to_dataframe needs pandas: the optional extra norvex-computer[pandas], or pandas itself'
        ) from error
    rows = [row(result) for result in results]
    return pandas.DataFrame(rows, columns=columns(rows))


def _cell(value: Any) -> Any:
    # Numbers and text as they are; lists and other containers as JSON.
    if value is None:
        return ""
    if isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else str(value)
    if isinstance(value, (list, tuple, dict)):
        return json.dumps(value, ensure_ascii=False, default=str)
    return str(value)


def csv_text(results: Sequence[JobResult]) -> str:
    """The results as CSV text: a header row, then one row a job."""
    rows = [row(result) for result in results]
    names = columns(rows)
    stream = io.StringIO()
    writer = csv.writer(stream)
    writer.writerow(names)
    for record in rows:
        writer.writerow([_cell(record.get(name)) for name in names])
    return stream.getvalue()
