"""Python scripting for the Norvex engineering applications.

    import norvex_computer as cc
    cc.setup_norvex_computer(installation_directory, cc.NorvexModule.Conduvia)

The functions live in the extension module ``norvex_computer.norvex_core``;
they are re-exported here.  The process-wide variables (``_validSetup_``,
``_Solution_``, ...) are read live from that module: ``cc._Solution_`` is
always the current value.

When ``solve`` answers None, ``last_solve_failure()`` says why (the printed
line, or the run log the solver adapter wrote, read before a sandbox goes),
and the reason is logged on the ``norvex_computer`` logger (silent unless the
program configures logging).

Environment: ``NORVEX_SETTINGS_DIR`` names a directory that holds the product
settings documents ``Conduvia.settings`` and ``DataSources.settings``; when it
is set, the module reads them from there instead of the product's fixed
Windows location (so one script runs unchanged on Windows and on Linux).
"""

import functools as _functools
import ntpath as _ntpath
import os as _os
import sys as _sys
import types as _types

from . import _failures
from . import norvex_core as _core
from .norvex_core import NorvexModule


def _exported_functions():
    # The extension's functions, in the order its table binds them.
    return [
        name
        for name, value in vars(_core).items()
        if isinstance(value, _types.BuiltinFunctionType) and value.__module__ == _core.__name__
    ]


globals().update((name, getattr(_core, name)) for name in _exported_functions())
__all__ = ["NorvexModule", *(name for name in _exported_functions() if not name.startswith("_"))]


@_functools.wraps(_core.solve)
def solve(*args, **kwargs):
    # The module's solve, its arguments bound by it as always; the reason of
    # a None is kept (see _failures).
    return _failures.solve(_core_solve, _core, args, kwargs)


_core_solve = _core.solve


SolveFailure = _failures.SolveFailure


def last_solve_failure():
    """Why the last ``solve`` answered None: a ``SolveFailure`` with
    ``reason`` (one line: the line the module printed, such as "Invalid
    velm", or the run log's account, such as the program's error and exit
    code), ``log`` (the text of the run log that solve wrote, else None) and
    ``log_file``, and the call's ``filename``, ``solvername`` and
    ``sandbox``.  None when the last solve gave a solution or raised, or
    when no solve has run.  The run log of a sandbox solve is read before
    the sandbox goes, so ``log`` stays after ``disposeSolution()``.

    Only calls through this package (``norvex_computer.solve``) are seen;
    each failure is also logged, as a warning with its reason (and the run
    log at debug level), on the ``norvex_computer`` logger."""
    return _failures.last()

SETTINGS_DIR_VARIABLE = "NORVEX_SETTINGS_DIR"

# The file names of the two settings documents: those of the module's fixed
# Windows paths, as its body bound them (the package runs right after it;
# a reload of the package keeps what the first import took).
_SETTINGS_FILES = globals().get("_SETTINGS_FILES") or (
    _ntpath.basename(_core._settingsPath_),
    _ntpath.basename(_core._dataSourcesPath_),
)


def _use_settings_dir(directory):
    # The module reads the settings documents of `directory` from now on.
    settings, data_sources = _SETTINGS_FILES
    _core._settingsPath_ = _os.path.join(directory, settings)
    _core._dataSourcesPath_ = _os.path.join(directory, data_sources)


_settings_dir = _os.environ.get(SETTINGS_DIR_VARIABLE)
if _settings_dir:
    _use_settings_dir(_settings_dir)
del _settings_dir


def _is_variable(name):
    # `_validSetup_`, `_Solution_`, ...: one underscore on each side.
    return len(name) > 2 and name[0] == name[-1] == "_" and name[1] != "_" and hasattr(_core, name)


DISTRIBUTION = "norvex-computer"


def _version():
    # The installed distribution's version; a development build laid out
    # without metadata answers "0+unknown".  Read on first use, so importing
    # the package does not import the metadata machinery.
    from importlib import metadata

    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "0+unknown"


def __getattr__(name):
    # The process-wide variables live in norvex_core, where the functions
    # rebind them: read them there each time.
    if _is_variable(name):
        return getattr(_core, name)
    if name == "__version__":
        version = globals()["__version__"] = _version()
        return version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class _Package(_types.ModuleType):
    """Assigning a process-wide variable through the package rebinds it in
    norvex_core, where the functions read it."""

    def __setattr__(self, name, value):
        if _is_variable(name):
            setattr(_core, name, value)
        else:
            super().__setattr__(name, value)


_sys.modules[__name__].__class__ = _Package
