"""Compiled products of the emulation: the native PipeStress library and the
two solver programs, and the fre deck writer built on the library."""

import os

import norvex_emulation

#: Names of the compiled products installed in the package's ``_bin`` folder.
BINARY_NAMES = ("Norvex.PipeStress.lib", "pipestress", "aster")


def binary_path(name):
    """Return the path of one of the compiled products (see BINARY_NAMES).

    Raises ValueError for an unknown name and FileNotFoundError when the
    package was installed without its compiled products."""
    if name not in BINARY_NAMES:
        raise ValueError("unknown compiled product %r (expected one of %s)"
                         % (name, ", ".join(BINARY_NAMES)))
    # An editable install keeps the sources and the compiled products in two
    # different folders of the package's search path.
    for folder in norvex_emulation.__path__:
        candidate = os.path.join(folder, "_bin", name)
        if os.path.isfile(candidate):
            return candidate
    raise FileNotFoundError(
        "%s is not installed; rebuild the package (pip install ./emulation)"
        % name)
