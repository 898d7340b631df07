"""Atomic file writes of the installation command: a temporary file in the
target's folder, flushed to disk, then renamed over the target, so that a
file is either complete or left as it was."""

import json
import os
import tempfile


def _process_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# New files get the usual permissions (temporary files start as 0600).
_NEW_FILE_MODE = 0o666 & ~_process_umask()


def atomic_write_bytes(path, data, mode=None):
    """Write ``data`` to ``path`` atomically, with ``mode`` (default: the
    replaced file's mode, else the usual one of a new file)."""
    directory = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(
        dir=directory, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    try:
        with os.fdopen(descriptor, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        if mode is None:
            try:
                mode = os.stat(path).st_mode & 0o7777
            except FileNotFoundError:
                mode = _NEW_FILE_MODE
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise


def atomic_write_text(path, text):
    atomic_write_bytes(path, text.encode("utf-8"))


def atomic_copy(source, target, mode=None):
    with open(source, "rb") as stream:
        atomic_write_bytes(target, stream.read(), mode)


def dump_json(document):
    return json.dumps(document, indent=2, ensure_ascii=False, allow_nan=False) + "\n"
