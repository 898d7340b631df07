"""Emulation of the Norvex platform on Linux: the product's object model as
.NET assemblies compiled from C# and run by Mono through the real bridge
(pythonnet's ``clr``), COM (``pythoncom``), the native PipeStress library,
the two solver programs and an installation command."""

__version__ = "0.1.0"
