"""The command line: python -m norvex_computer.batch JOBS.csv ..."""

from __future__ import annotations

import argparse
import contextlib
import csv
import errno
import io
import json
import os
import stat
import sys
import tempfile
from typing import List, Optional, Sequence

from norvex_computer import NorvexModule

from .runner import _run
from .types import Job, JobResult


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


def _set_mode(fd: int, path: str, mode: int) -> None:
    if hasattr(os, "fchmod"):
        os.fchmod(fd, mode)
    else:  # Windows before Python 3.13
        with contextlib.suppress(OSError):
            os.chmod(path, mode)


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
            _set_mode(fd, self.partial, self.mode)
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
            _set_mode(fd, partial, self.mode)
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
