"""The emulated .NET bridge.

Importing this module makes the base namespaces (``System``,
``System.IO``, ``System.Globalization``, ``System.Threading``,
``System.Windows``) importable as host modules; ``AddReference`` adds the
namespaces of an assembly manifest.
"""

from norvex_emulation import assembly as _assembly

_assembly.install_import_hook()


def AddReference(name):
    """Reference an assembly by base name ("mscorlib") or by the path of an
    assembly file, and return it. A missing file raises
    System.IO.FileNotFoundException, a file that is no assembly
    System.BadImageFormatException; nothing is registered then."""
    return _assembly.add_reference(name)


def FindAssembly(name):
    """Path of the assembly file a bare name would load, or None."""
    return _assembly._locate(name)
