"""The module's own import against a Cython module's, each in fresh processes.

The reference is a Cython module (binding=True) with what the extension's
import makes: the same host imports, the NorvexModule enumeration, the
process-wide variables and one `def` function per export with the same
parameters and docstring (bodies empty, which only makes the reference
smaller).  Each sample is one new interpreter that imports the host modules
first (both sides use them, and the .NET bridge's own start-up would swamp
the figure), then times `import` of the module alone in CPU time.  Samples
alternate between the two sides and pair up into ratios.

    PYTHONPATH=build/<dir>/stage python3 bench/bench_import.py [--keep DIR]

--keep DIR leaves the reference module in DIR and prints the two commands
that import each side, for timing whole processes with other tools.
--against STAGE pairs the import with that of another build of the extension
(STAGE: its build/<dir>/stage) instead: the figure of a change, before
against after.
"""

import ast
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cython_reference  # noqa: E402
from timing import Row, print_table  # noqa: E402

HOST_MODULES = "enum, os, clr, ctypes, pythoncom, json, threading, shutil, tempfile, uuid"
VARIABLES = ("_validSetup_", "_settingsPath_", "_dataSourcesPath_", "_CultureInfo_", "_exePath_", "_dllPath_",
             "_Aster_", "_PipeStress_", "_dlls_", "_Solution_", "_dataPath_", "_projectPath_", "_Application_",
             "_commandController_", "_tempDirectory_")


def exports(stub_path):
    """(name, parameters) of every function the stub declares."""
    with open(stub_path) as stream:
        tree = ast.parse(stream.read())
    return [(node.name, [arg.arg for arg in node.args.args])
            for node in tree.body if isinstance(node, ast.FunctionDef)]


def reference_source(core_package):
    from norvex_computer import norvex_core as core

    lines = ["import %s" % HOST_MODULES,
             "from enum import Enum",
             "NorvexModule = Enum('NorvexModule', (('All', -1), ('Conduvia', 0), ('Framvia', 1)),"
             " module=__name__, qualname='NorvexModule')"]
    lines += ["%s = %r" % (name, getattr(core, name) if name != "_dlls_" else []) for name in VARIABLES
              if isinstance(getattr(core, name), (bool, str, type(None), list))]
    for name, parameters in exports(os.path.join(core_package, "norvex_core.pyi")):
        lines.append("def %s(%s):\n    %r" % (name, ", ".join(parameters), getattr(core, name).__doc__))
    return "\n".join(lines) + "\n"


def child(directory, module, preamble=""):
    return ("import sys, time\n"
            "import %s\n"
            "%s\n"
            "sys.path.insert(0, %r)\n"
            "start = time.process_time()\n"
            "import %s\n"
            "print(time.process_time() - start)\n" % (HOST_MODULES, preamble, directory, module))


def sample(code):
    done = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, check=True, text=True)
    return float(done.stdout.split()[-1])


def main():
    import norvex_computer

    keep = sys.argv[sys.argv.index("--keep") + 1] if "--keep" in sys.argv else None
    against = sys.argv[sys.argv.index("--against") + 1] if "--against" in sys.argv else None
    ours_dir = os.path.dirname(norvex_computer.__file__)
    with tempfile.TemporaryDirectory() as scratch:
        if against:
            reference_dir, reference_module = os.path.join(os.path.abspath(against), "norvex_computer"), "norvex_core"
        else:
            reference_dir, reference_module = keep or scratch, "reference_core"
            os.makedirs(reference_dir, exist_ok=True)
            cython_reference.build("reference_core", reference_source(ours_dir), reference_dir)
        rows = []
        # The extension imported by its own name from the package directory:
        # the package's forwarding is not part of the figure.  The second row
        # has the shared unwinder loaded already, as a process running the
        # .NET bridge (Mono) has it.
        for label, preamble in (("import", ""),
                                ("import, unwinder already loaded", "import ctypes; ctypes.CDLL('libgcc_s.so.1')")):
            ours = child(ours_dir, "norvex_core", preamble)
            theirs = child(reference_dir, reference_module, preamble)
            if keep:
                print("ours:      %s -c %r" % (sys.executable, ours))
                print("reference: %s -c %r" % (sys.executable, theirs))
            sample(ours), sample(theirs)
            samples = []
            for round_ in range(41):
                if round_ % 2:
                    b = sample(theirs)
                    a = sample(ours)
                else:
                    a = sample(ours)
                    b = sample(theirs)
                samples.append((a, b))
            rows.append(Row(label, samples, None if against else 1.2))
    if against:
        print_table(f"Import of the module alone: norvex_core / norvex_core of {against}", rows, "other build")
    else:
        print_table("Import of the module alone: norvex_core / Cython module", rows, "Cython")


if __name__ == "__main__":
    main()
