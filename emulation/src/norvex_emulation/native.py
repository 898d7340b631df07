"""Compiled products of the emulation: the six object-model assemblies, the
native PipeStress library and the two solver programs."""

import os

import norvex_emulation

#: The object-model assemblies, compiled from C# (emulation/dotnet/).
ASSEMBLIES = ("Norvex.SDK.dll", "Norvex.Helper.dll", "Norvex.Conduvia.Core.dll",
              "Norvex.Conduvia.Project.dll", "Norvex.Aster.Core.dll",
              "Norvex.PipeStress.Core.dll")
NATIVE_LIBRARY = "Norvex.PipeStress.lib"
#: The solver programs' file names (programs end in ".exe" on Windows).
PROGRAM_SUFFIX = ".exe" if os.name == "nt" else ""
PIPESTRESS_PROGRAM = "pipestress" + PROGRAM_SUFFIX
ASTER_PROGRAM = "aster" + PROGRAM_SUFFIX
#: Assemblies the object model needs beside the runtime's own: where the
#: runtime's WindowsBase has no System.Windows.Point (.NET Core on Windows),
#: the emulation's assembly that gives it.
SUPPORT_ASSEMBLIES = ("Norvex.WindowsBase.dll",) if os.name == "nt" else ()
#: Names of the compiled products installed in the package's ``_bin`` folder.
BINARY_NAMES = ASSEMBLIES + SUPPORT_ASSEMBLIES + (NATIVE_LIBRARY, PIPESTRESS_PROGRAM, ASTER_PROGRAM)
#: Interface version of the native library (nvx_abi_version).
ABI_VERSION = 1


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
