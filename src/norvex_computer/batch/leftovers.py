"""Worker directories, and what is left of them when their process died.

Every process that solves batch jobs keeps its sandboxes in a directory of
its own, `norvex-batch-XXXXXXXX` under the temporary directory, which goes
when the process ends.  A process killed outright (a Dask worker whose
owner went, a local worker whose watchdog could not run) leaves it behind,
sandboxes and all.  Each such directory carries an owner record, written
by the process that uses it: the machine's boot, the process namespace,
the process id and its start time.  The next batch on the machine deletes
a directory only when its record proves that its process has ended: same
boot and namespace, and no process with that id and start time.  Anything
else (no record, a record that is a link or not a regular file, another
user's directory) is left alone.  Linux only: elsewhere the proof cannot
be made, and nothing is deleted."""

from __future__ import annotations

import contextlib
import os
import shutil
import stat
from typing import Optional

PREFIX = "norvex-batch-"
RECORD = ".owner"
_MAX_RECORD = 256


def _read_small(path: str) -> Optional[str]:
    # A regular file's text, never following a link or waiting on a FIFO.
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
    try:
        fd = os.open(path, flags)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        return os.read(fd, _MAX_RECORD).decode("ascii", errors="replace")
    except OSError:
        return None
    finally:
        os.close(fd)


def _start_time(pid: int) -> Optional[str]:
    # Field 22 of /proc/PID/stat (after the command name in parentheses) of
    # a process that runs; None for one that has ended, a zombie included.
    text = _read_small(f"/proc/{pid}/stat")
    if text is None or ")" not in text:
        return None
    fields = text.rsplit(")", 1)[1].split()
    if len(fields) <= 19 or fields[0] in ("Z", "X"):
        return None
    return fields[19]


def _identity(pid: int) -> Optional[str]:
    # "boot namespace pid start" of a live process, None where unknown.
    boot = _read_small("/proc/sys/kernel/random/boot_id")
    try:
        namespace = os.readlink("/proc/self/ns/pid")
    except OSError:
        return None
    start = _start_time(pid)
    if not boot or start is None:
        return None
    return f"{boot.strip()} {namespace} {pid} {start}"


def claim(directory: str) -> None:
    """Records this process as the owner of `directory` (made by it or for
    it, still empty of a record).  Where no proof can be written, none is,
    and the directory is never swept."""
    identity = _identity(os.getpid())
    if identity is None:
        return
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
    with contextlib.suppress(OSError):
        fd = os.open(os.path.join(directory, RECORD), flags, 0o600)
        try:
            os.write(fd, (identity + "\n").encode("ascii"))
        finally:
            os.close(fd)


def _ended(record: str) -> bool:
    # Whether the record names a process of this boot and namespace that no
    # longer runs.
    fields = record.split()
    if len(fields) != 4 or not fields[2].isdigit():
        return False
    boot, namespace, pid, start = fields
    mine = _identity(os.getpid())
    if mine is None:
        return False
    my_boot, my_namespace, _, _ = mine.split()
    if (boot, namespace) != (my_boot, my_namespace):
        return False
    return _start_time(int(pid)) != start


def sweep(root: str) -> None:
    """Deletes the worker directories under `root` whose processes ended."""
    if not os.path.isdir("/proc/self"):
        return
    try:
        entries = os.listdir(root)
    except OSError:
        return
    for name in entries:
        if not name.startswith(PREFIX):
            continue
        path = os.path.join(root, name)
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid():
            continue
        record = _read_small(os.path.join(path, RECORD))
        if record is not None and _ended(record):
            shutil.rmtree(path, ignore_errors=True)
