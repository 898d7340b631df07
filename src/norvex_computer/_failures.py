"""Why the last solve answered None.

`solve` answers None for every failure and says why only in a printed line
or in the run log that the solver adapter leaves in the directory it solved
in, which in sandbox mode goes with the sandbox at the next solve or
disposeSolution.  The package's `solve` calls the module's and, when it
answers None, reads the reason at once: the module's own printed line
("Invalid filename", "Invalid velm", ...), else the run log this solve
wrote (the sandbox's, or one that appeared or changed beside the model),
else what the module's variables say.  The reason is logged on the
`norvex_computer` logger and kept for `last_solve_failure()`.

Nothing of the call changes: same arguments in the same order, same
result, same printed lines on the same standard output, same exceptions;
the bookkeeping reads the file system with the interpreter's own `os` (not
the module namespace's) and never fails the call."""

from __future__ import annotations

import logging
import os
import stat
import sys
import threading
from typing import Any, Callable, Dict, List, Optional, Tuple

logger = logging.getLogger("norvex_computer")
logger.addHandler(logging.NullHandler())

# The lines the module prints when a solve answers None without running.
_PRINTED_REASONS = (
    "Invalid filename",
    "Invalid velm",
    "Invalid solver name. use 'Aster' or 'PipeStress'.",
)
# Where the adapter's account of a run starts in its run log.
_ACCOUNT = "--- standard error and the adapter's account ---"
_LOG_SUFFIX = ".log"
# A run log larger than this is not the adapter's: it is not read.
_MAX_LOG_BYTES = 4 << 20


class SolveFailure:
    """Why a `solve` answered None.

    `filename`, `solvername`, `sandbox`: the call's arguments.  `reason`:
    one line, the module's printed line or the run log's account.  `log`:
    the text of the run log the solve wrote (None when it wrote none),
    read before a sandbox goes; `log_file`: where that log was written
    (in a sandbox, gone after the next solve or disposeSolution)."""

    __slots__ = ("filename", "solvername", "sandbox", "reason", "log", "log_file")

    def __init__(
        self, filename: Any, solvername: Any, sandbox: Any, reason: str, log: Optional[str], log_file: Optional[str]
    ) -> None:
        self.filename, self.solvername, self.sandbox = filename, solvername, sandbox
        self.reason, self.log, self.log_file = reason, log, log_file

    def __repr__(self) -> str:
        return f"SolveFailure(filename={self.filename!r}, reason={self.reason!r}, log_file={self.log_file!r})"


_last: Optional[SolveFailure] = None
_last_lock = threading.Lock()


def last() -> Optional[SolveFailure]:
    return _last


class _Tee:
    """Standard output as it was, also recording what is written through it
    while the solve runs."""

    def __init__(self, stream: Any) -> None:
        self._stream = stream
        self._parts: List[str] = []
        self._recording = True

    def write(self, text: Any) -> Any:
        written = self._stream.write(text)
        if self._recording and isinstance(text, str):
            self._parts.append(text)
        return written

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)

    def stop(self) -> str:
        self._recording = False
        parts, self._parts = self._parts, []
        return "".join(parts)


def _log_files(directory: str) -> Dict[str, Tuple[int, int, int]]:
    # The run logs in `directory`, each with what tells a rewrite apart.
    found: Dict[str, Tuple[int, int, int]] = {}
    try:
        with os.scandir(directory or os.curdir) as entries:
            for entry in entries:
                if entry.name.endswith(_LOG_SUFFIX) and entry.is_file(follow_symlinks=False):
                    info = entry.stat(follow_symlinks=False)
                    found[entry.path] = (info.st_ino, info.st_mtime_ns, info.st_size)
    except (OSError, TypeError, ValueError):
        pass
    return found


def _read_log(path: str) -> Optional[str]:
    # Regular files only, never waiting on a FIFO put there.
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
    try:
        fd = os.open(path, flags)
    except OSError:
        return None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size > _MAX_LOG_BYTES:
            return None
        with os.fdopen(fd, "rb", closefd=False) as stream:
            return stream.read().decode("utf-8", errors="replace")
    except OSError:
        return None
    finally:
        os.close(fd)


def reason_of_log(text: str) -> str:
    """The one-line reason of a run log: the program's first error line, if
    any, then the adapter's last word on the run."""
    account = text.split(_ACCOUNT, 1)[1] if _ACCOUNT in text else text
    lines = [line.strip() for line in account.splitlines() if line.strip()]
    if not lines:
        return "the run log gives no reason"
    error = next((line for line in lines[:-1] if ": error: " in line), None)
    return f"{error} ({lines[-1]})" if error else lines[-1]


class _Watch:
    """What a solve call is measured against: the run logs beside the model
    and the sandbox variable before it, and the lines it prints."""

    def __init__(self, core: Any, filename: Any) -> None:
        self.core = core
        try:
            self.model_directory: Optional[str] = os.path.dirname(os.fspath(filename))
            if not isinstance(self.model_directory, str):
                self.model_directory = None
        except (TypeError, ValueError):
            self.model_directory = None
        self.logs_before = _log_files(self.model_directory) if self.model_directory is not None else {}
        self.sandbox_before = getattr(core, "_tempDirectory_", None)
        self.tee: Optional[_Tee] = None
        self.previous_stdout: Any = None

    def __enter__(self) -> "_Watch":
        stream = sys.stdout
        if stream is not None:
            self.previous_stdout = stream
            self.tee = _Tee(stream)
            sys.stdout = self.tee
        return self

    def __exit__(self, *exc_info: Any) -> None:
        if self.tee is not None:
            self.printed = self.tee.stop()
            # Put back only what this call put there: a stream another
            # thread installed meanwhile stays (the tee then just forwards).
            if sys.stdout is self.tee:
                sys.stdout = self.previous_stdout
        else:
            self.printed = ""

    def run_log(self) -> Tuple[Optional[str], Optional[str]]:
        """The run log this solve wrote, and its text."""
        sandbox = getattr(self.core, "_tempDirectory_", None)
        candidates: List[Tuple[int, str]] = []
        if sandbox is not self.sandbox_before and isinstance(sandbox, str):
            # This solve made a sandbox: whatever log is in it is this run's.
            candidates = [(mtime, path) for path, (_, mtime, _) in _log_files(sandbox).items()]
        elif self.model_directory is not None:
            candidates = [
                (state[1], path)
                for path, state in _log_files(self.model_directory).items()
                if self.logs_before.get(path) != state
            ]
        for _, path in sorted(candidates, reverse=True):
            text = _read_log(path)
            if text is not None:
                return path, text
        return None, None


def _reason_without_log(core: Any, solvername: Any) -> str:
    for name, variable in (("Aster", "_Aster_"), ("PipeStress", "_PipeStress_")):
        if solvername == name and getattr(core, variable, None) is None:
            return f"the {name} solver has no path in the settings"
    return (
        "no run log was written: the model is neither a piping nor a structure model, or the run "
        "ended by an exception (reported on standard error)"
    )


_PARAMETERS = ("filename", "solvername", "sandbox")


def solve(core_solve: Callable[..., Any], core: Any, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
    """`core_solve(*args, **kwargs)`, with the reason of a None kept.  The
    module binds the arguments: a call it refuses raises as always."""
    global _last
    bound = dict(zip(_PARAMETERS, args))
    bound.update((key, value) for key, value in kwargs.items() if key in _PARAMETERS)
    filename, solvername, sandbox = (bound.get(name) for name in _PARAMETERS)
    watch = _Watch(core, filename)
    with _last_lock:
        _last = None
    with watch:
        solution = core_solve(*args, **kwargs)
    if solution is None:
        try:
            failure = _failure(watch, filename, solvername, sandbox)
        except Exception:  # the bookkeeping never fails the call
            failure = SolveFailure(filename, solvername, sandbox, "the reason could not be read", None, None)
        with _last_lock:
            _last = failure
        logger.warning("solve(%r, %r, %r) answered None: %s", filename, solvername, sandbox, failure.reason)
        if failure.log is not None:
            logger.debug("run log %s:\n%s", failure.log_file, failure.log)
    return solution


def _failure(watch: _Watch, filename: Any, solvername: Any, sandbox: Any) -> SolveFailure:
    printed = [line.strip() for line in watch.printed.splitlines()]
    for line in printed:
        if line in _PRINTED_REASONS:
            return SolveFailure(filename, solvername, sandbox, line, None, None)
    log_file, log = watch.run_log()
    if log is not None:
        return SolveFailure(filename, solvername, sandbox, reason_of_log(log), log, log_file)
    return SolveFailure(filename, solvername, sandbox, _reason_without_log(watch.core, solvername), None, None)
