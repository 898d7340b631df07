"""The object model's assemblies, referenced once through the bridge, for
the emulation's tests."""

import clr

from norvex_emulation import native

for _name in native.ASSEMBLIES:
    clr.AddReference(native.binary_path(_name))
clr.AddReference("System")
clr.AddReference("WindowsBase")

NATIVE_LIBRARY = native.binary_path(native.NATIVE_LIBRARY)
PIPESTRESS = native.binary_path("pipestress")
ASTER = native.binary_path("aster")
