"""Emulation of the Norvex platform on Linux: the .NET bridge (``clr``), COM
(``pythoncom``), the .NET base library, the product's object model, its
native library, the two solver programs and an installation command."""

__version__ = "0.1.0"
