// Compiled into every assembly of the emulated object model.
using System.Reflection;

[assembly: AssemblyVersion("20.1.0.0")]
[assembly: AssemblyFileVersion("20.1.0.0")]
[assembly: AssemblyCompany("Norvex")]
[assembly: AssemblyProduct("Norvex platform emulation")]
