"""The command line: python -m norvex_computer.batch JOBS.csv ..."""

from __future__ import annotations

import argparse
import contextlib
import csv
import errno
import importlib
import io
import json
import os
import stat
import sys
import tempfile
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from norvex_computer import NorvexModule

from .runner import _run
from .tables import csv_text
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
        "log": result.log,
    }
    return json.dumps(record, default=str, ensure_ascii=False)


def _json_lines(results: Sequence[JobResult]) -> str:
    return "".join(_result_line(r) + "\n" for r in results)


def load_extract(spec: str) -> Callable[[Any], Any]:
    """The function that `spec` ("package.module:function", the function
    possibly a dotted attribute path) names, imported here.  The workers
    import it again by the same name, so its module must be importable
    there too."""
    module_name, colon, attribute = spec.partition(":")
    if not colon or not module_name or not attribute:
        raise _JobsFileError(f"--extract must name a function as module:function, not {spec!r}")
    try:
        value: Any = importlib.import_module(module_name)
        for part in attribute.split("."):
            value = getattr(value, part)
    except Exception as exc:
        raise _JobsFileError(f"cannot import the extract function {spec}: {type(exc).__name__}: {exc}") from exc
    if not callable(value):
        raise _JobsFileError(f"the extract function {spec} is not callable")
    function: Callable[[Any], Any] = value
    return function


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


class _Journal:
    """The results as their jobs finish, one JSON line each, in a file beside
    the first output file (`<name>.XXXXXXXX.partial`), so that the end of
    this process, Ctrl-C or a failed final write loses none.  Deleted only
    once every output file is written."""

    def __init__(self, target: "_Target") -> None:
        fd, self.path = tempfile.mkstemp(
            prefix=os.path.basename(target.path) + ".", suffix=".partial", dir=target.directory
        )
        try:
            _set_mode(fd, self.path, target.mode)
            self.stream: Optional[io.TextIOWrapper] = os.fdopen(fd, "w", encoding="utf-8")
        except BaseException:
            os.close(fd)
            os.unlink(self.path)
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

    def close(self) -> None:
        if self.stream is not None:
            stream, self.stream = self.stream, None
            with contextlib.suppress(OSError):
                stream.close()

    def holds(self, count: int) -> bool:
        # Whether the file holds `count` results, all of them complete.
        return self.failure is None and self.added == count and os.path.isfile(self.path)

    def remove(self) -> None:
        self.close()
        with contextlib.suppress(OSError):
            os.unlink(self.path)


class _Target:
    """An output file (--out, --csv).  Checked before any job runs, so that a
    path that cannot be written fails at once; replaced whole at the end."""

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
        # Whether a file can be made there.
        fd, probe = tempfile.mkstemp(prefix=".results-", dir=self.directory)
        os.close(fd)
        os.unlink(probe)

    def write(self, text: str) -> None:
        fd, partial = tempfile.mkstemp(prefix=".results-", dir=self.directory)
        try:
            _set_mode(fd, partial, self.mode)
            with os.fdopen(fd, "w", encoding="utf-8", newline="") as stream:
                stream.write(text)
                stream.flush()
                os.fsync(stream.fileno())
            os.replace(partial, self.path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(partial)
            raise


def _write_stdout(text: str) -> None:
    # UTF-8 whatever the terminal's encoding says, as the files are.
    sys.stdout.flush()
    buffer = getattr(sys.stdout, "buffer", None)
    if buffer is None:
        sys.stdout.write(text)
    else:
        buffer.write(text.encode("utf-8"))
    sys.stdout.flush()


class _Outputs:
    """Where the results go: the --out (JSON lines) and --csv files, else
    standard output (JSON lines); with the journal of the finished jobs."""

    def __init__(self, out: Optional[str], csv_path: Optional[str]) -> None:
        self.targets: List[Tuple[_Target, Callable[[Sequence[JobResult]], str]]] = []
        for path, render in ((out, _json_lines), (csv_path, csv_text)):
            if path:
                try:
                    self.targets.append((_Target(path), render))
                except OSError as exc:
                    raise _OutputError(f"error: cannot write the results to {path}: {exc.strerror or exc}") from exc
        self.journal: Optional[_Journal] = None
        if self.targets:
            first = self.targets[0][0]
            try:
                self.journal = _Journal(first)
            except OSError as exc:
                raise _OutputError(f"error: cannot write the results to {first.path}: {exc.strerror or exc}") from exc
        self.finished: Dict[int, JobResult] = {}

    def add(self, index: int, result: JobResult) -> None:
        self.finished[index] = result
        if self.journal is not None:
            self.journal.add(result)

    def done(self) -> List[JobResult]:
        return [self.finished[index] for index in sorted(self.finished)]

    def write(self, results: Sequence[JobResult]) -> List[str]:
        """Writes `results` everywhere; the messages of what could not be
        written, and where those results are instead.  The journal goes
        only when every file was written."""
        if not self.targets:
            _write_stdout(_json_lines(results))
            return []
        assert self.journal is not None
        self.journal.close()
        problems: List[str] = []
        on_stdout = False
        for target, render in self.targets:
            text = render(results)
            try:
                target.write(text)
            except OSError as exc:
                reason = f"error: cannot write the results to {target.path}: {exc.strerror or exc}"
                if self.journal.holds(len(results)):
                    problems.append(
                        f"{reason}; they are in {self.journal.path} (one line a job, in the order the jobs finished)"
                    )
                    continue
                if not on_stdout:
                    try:
                        _write_stdout(_json_lines(results))
                        on_stdout = True
                    except OSError:
                        problems.append(f"{reason}; nor could they be written to standard output")
                        continue
                problems.append(f"{reason}; they were written to standard output instead")
        if not problems or not self.journal.holds(len(results)):
            self.journal.remove()
        return problems

    def where(self) -> str:
        if not self.targets:
            return "standard output"
        return " and ".join(target.path for target, _ in self.targets)

    def abandon(self) -> Optional[str]:
        """After a failure of this command itself: the journal stays when it
        holds a result (its path is then answered), else it goes."""
        if self.journal is None:
            return None
        self.journal.close()
        if self.journal.added and os.path.isfile(self.journal.path):
            return self.journal.path
        self.journal.remove()
        return None


class _OutputError(Exception):
    pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    state: Dict[str, _Outputs] = {}
    try:
        return _main(argv, state)
    except KeyboardInterrupt:
        # An interrupt outside the batch (reading the jobs, writing the
        # results): finished results stay where they are.
        kept = state["outputs"].abandon() if "outputs" in state else None
        if kept is not None:
            print(f"interrupted: the results of the jobs that finished are in {kept}", file=sys.stderr)
        else:
            print("interrupted: no results written", file=sys.stderr)
        return 130
    except BaseException:
        if "outputs" in state:
            state["outputs"].abandon()
        raise


def _main(argv: Optional[Sequence[str]], state: Dict[str, _Outputs]) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m norvex_computer.batch",
        description="Solve the jobs of a CSV file (columns velm, solver, sandbox, name) in parallel "
        "worker processes and write one JSON line of result per job (or a CSV table).",
    )
    parser.add_argument("jobs", metavar="JOBS.csv", help="the jobs, one a row, after a header row")
    parser.add_argument("--installation", required=True, metavar="DIR", help="installation directory")
    parser.add_argument("--workers", type=int, metavar="N", help="worker processes (default: the number of cores)")
    parser.add_argument("--out", metavar="FILE", help="write the JSON lines there instead of standard output")
    parser.add_argument("--csv", metavar="FILE", help="write the results as a CSV table there")
    parser.add_argument(
        "--extract",
        metavar="MODULE:FUNCTION",
        help="the function that reads each solution (default: norvex_computer.batch:default_extract; "
        "engineering peaks: norvex_computer.batch:load_case_peaks)",
    )
    parser.add_argument("--settings-dir", metavar="DIR", help="directory of the settings documents")
    parser.add_argument(
        "--module", choices=["Conduvia", "Framvia"], default="Conduvia", help="default: Conduvia"
    )
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    try:
        jobs = read_jobs(args.jobs)
        extract = load_extract(args.extract) if args.extract else None
    except (OSError, UnicodeDecodeError, csv.Error, _JobsFileError) as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    try:
        outputs = state["outputs"] = _Outputs(args.out, args.csv)
    except _OutputError as exc:
        print(exc, file=sys.stderr)
        return 2
    try:
        results = _run(
            jobs,
            args.installation,
            NorvexModule[args.module],
            settings_dir=args.settings_dir,
            extract=extract,
            executor=None,
            workers=args.workers,
            progress=None,
            finished=outputs.add,
        )
    except KeyboardInterrupt:
        return _interrupted(outputs, len(jobs))
    problems = outputs.write(results)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 2
    failed = sum(not r.ok for r in results)
    if failed:
        print(f"{failed} of {len(results)} jobs failed", file=sys.stderr)
    return 1 if failed else 0


def _interrupted(outputs: _Outputs, total: int) -> int:
    # Ctrl-C during the batch: what finished is written as if the batch had
    # been those jobs; nothing finished is lost.
    done = outputs.done()
    if not done:
        outputs.abandon()
        print("interrupted: no results written", file=sys.stderr)
        return 130
    problems = outputs.write(done)
    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print(
            f"interrupted: the results of the {len(done)} of {total} jobs that finished were written to "
            f"{outputs.where()}",
            file=sys.stderr,
        )
    return 130
