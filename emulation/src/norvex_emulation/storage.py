"""Atomic file writes and JSON document reading shared by the documents of
the object model (velm models, projects)."""

import json
import os
import tempfile

from norvex_emulation import dotnet


def _process_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# New files get the usual permissions (temporary files start as 0600).
_NEW_FILE_MODE = 0o666 & ~_process_umask()


def atomic_write_text(path, text):
    """Write ``text`` (UTF-8) to ``path`` so that the file is either the
    complete new text or left as it was."""
    atomic_write_bytes(path, text.encode("utf-8"))


def atomic_copy(source, target):
    """Copy a file's bytes to ``target`` atomically."""
    with open(source, "rb") as stream:
        atomic_write_bytes(target, stream.read())


def atomic_write_bytes(path, data):
    """A temporary file in the target's folder, flushed to disk, then renamed
    over the target: the file is complete or untouched."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise dotnet.DirectoryNotFoundException(
            "Could not find a part of the path '%s'." % path)
    if os.path.isdir(path):
        raise dotnet.UnauthorizedAccessException(
            "Access to the path '%s' is denied." % path)
    descriptor, temporary = tempfile.mkstemp(
        dir=directory, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    try:
        with os.fdopen(descriptor, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        try:
            mode = os.stat(path).st_mode & 0o7777    # keep a replaced file's mode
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


def read_json_document(path, kind, format_name, max_version):
    """Read a JSON document whose top-level object names its ``format`` and
    ``version``; raise the .NET exception a loader gives for each failure."""
    dotnet.require_text(path, "path")
    if os.path.isdir(path):
        raise dotnet.UnauthorizedAccessException(
            "Access to the path '%s' is denied." % path)
    if not os.path.exists(path):
        raise dotnet.FileNotFoundException(
            "Could not find file '%s'." % path, path)
    try:
        with open(path, "r", encoding="utf-8") as stream:
            document = json.load(stream)
    except (UnicodeDecodeError, ValueError) as error:
        raise dotnet.InvalidDataException(
            "'%s' is not a %s: %s" % (path, kind, error)) from None
    if not isinstance(document, dict) or document.get("format") != format_name:
        raise dotnet.InvalidDataException(
            "'%s' is not a %s (format %r expected)." % (path, kind, format_name))
    version = document.get("version")
    if not isinstance(version, int) or isinstance(version, bool) \
            or not 1 <= version <= max_version:
        raise dotnet.InvalidDataException(
            "'%s': unsupported %s version %r." % (path, kind, version))
    return document


def dump_json(document):
    return json.dumps(document, indent=2, ensure_ascii=False, allow_nan=False) + "\n"
