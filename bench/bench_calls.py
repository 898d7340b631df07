"""Cost of calling the exported functions, against a Cython module (compiled
with binding=True, as a typical Cython module is) whose `def` functions have
the same parameters and do the same work, measured side by side.

Rows:
- argument binding: 2, 4 and 6 parameters, positionally and by keyword.
  Guarded functions are called before set-up, so they end at the set-up
  guard; the only six-parameter function (addProject) is unguarded, so its
  row takes the path that returns "" for an existing project directory, and
  the reference does the same two os.path calls.
- the functions without parameters, called correctly and with one argument
  too many (the host's TypeError);
- load_dll of a name already loaded (after set-up).

    PYTHONPATH=build/<dir>/stage python3 bench/bench_calls.py   (needs Cython)

--against STAGE pairs the same rows with another build of the extension
instead (STAGE: its build/<dir>/stage), loaded beside this one under another
module name, so that both run in one process: the figure of a change, before
against after.
"""

import glob
import importlib.util
import os
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cython_reference  # noqa: E402
from timing import paired, print_table  # noqa: E402

import norvex_computer.norvex_core as core  # noqa: E402

REFERENCE = textwrap.dedent(
    '''
    import os
    _validSetup_ = False
    _dlls_ = []
    _Solution_ = None
    _tempDirectory_ = None
    MESSAGE = ("Invalid setup! Please call 'from norvex_computer import setup_norvex_computer' "
               "and set up with Conduvia installation directory.")

    def createPipingVelm():
        if not _validSetup_:
            raise EnvironmentError(MESSAGE)

    def createStructureVelm():
        if not _validSetup_:
            raise EnvironmentError(MESSAGE)

    def disposeSolution():
        global _Solution_
        if _Solution_ != None:
            _Solution_.Dispose()
            _Solution_ = None
        try:
            if _tempDirectory_ and os.path.isdir(_tempDirectory_):
                raise AssertionError("not measured")
        except Exception as e:
            print("Impossible to delete temp directory :", e)

    def load_dll(dllname):
        if not _validSetup_:
            raise EnvironmentError(MESSAGE)
        if dllname in _dlls_:
            return None
        raise AssertionError("not measured")

    def saveVelm(velm, velmFilename):
        if not _validSetup_:
            raise EnvironmentError(MESSAGE)

    def addPipingStudy(projectDirectory, studyName, screenWidth, screenheight):
        if not _validSetup_:
            raise EnvironmentError(MESSAGE)

    def addProject(directory, projectName, studyName, screenWidth, screenheight, module):
        projectDirectory = os.path.join(directory, projectName)
        if os.path.exists(projectDirectory):
            return ""
    '''
)

BINDING, EXACT = 0.8, 1.0  # targets: ours / Cython


def loop(call_source, namespace):
    """A function running `call_source` n times, each error of the kinds the
    rows raise caught, so that both sides carry the same loop."""
    source = (
        "def loop(n):\n"
        "    for _ in range(n):\n"
        "        try:\n"
        f"            {call_source}\n"
        "        except (OSError, TypeError):\n"
        "            pass\n"
    )
    scope = dict(namespace)
    exec(source, scope)
    return scope["loop"]


def rows_for(cases, reference, values, calls=200):
    rows = []
    for label, call, name, target in cases:
        ours = loop(call, {**values, "f": getattr(core, name)})
        theirs = loop(call, {**values, "f": getattr(reference, name)})
        row = paired(f"{name}: {label}", lambda: ours(calls), lambda: theirs(calls), number=20, target=target)
        # per call
        row.samples = [(a / calls, b / calls) for a, b in row.samples]
        rows.append(row)
    return rows


def without_targets(rows):
    """Rows of a comparison between builds: the targets are against Cython."""
    for row in rows:
        row.target = None
    return rows


def other_build(stage):
    """The extension module of another build, executed under the name
    `against.norvex_core`: its own copy of the library, its own namespace."""
    (path,) = glob.glob(os.path.join(stage, "norvex_computer", "norvex_core*.so"))
    spec = importlib.util.spec_from_file_location("against.norvex_core", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    against = sys.argv[sys.argv.index("--against") + 1] if "--against" in sys.argv else None
    with tempfile.TemporaryDirectory() as build_dir:
        if against:
            reference, name = other_build(against), "other build"
        else:
            cython_reference.build("reference_calls", REFERENCE, build_dir)
            sys.path.insert(0, build_dir)
            import reference_calls as reference

            name = "Cython"

        values = {"a": "a", "b": "b", "c": 1920, "d": 1080, "e": None, "x": build_dir}
        # Before set-up: the guarded functions end at the guard.
        core._validSetup_ = reference._validSetup_ = False
        rows = rows_for([
            ("2 parameters, positional", "f(a, b)", "saveVelm", BINDING),
            ("2 parameters, keywords", "f(velm=a, velmFilename=b)", "saveVelm", BINDING),
            ("4 parameters, positional", "f(a, b, c, d)", "addPipingStudy", BINDING),
            ("4 parameters, keywords",
             "f(projectDirectory=a, studyName=b, screenWidth=c, screenheight=d)", "addPipingStudy", BINDING),
            # addProject(existing parent, "", ...): the path exists
            ("6 parameters, positional", "f(x, '', b, c, d, e)", "addProject", BINDING),
            ("6 parameters, keywords",
             "f(directory=x, projectName='', studyName=b, screenWidth=c, screenheight=d, module=e)",
             "addProject", BINDING),
            ("no parameters (set-up error)", "f()", "createPipingVelm", EXACT),
            ("no parameters (set-up error)", "f()", "createStructureVelm", EXACT),
            ("no parameters", "f()", "disposeSolution", EXACT),
            ("one argument too many", "f(a)", "createPipingVelm", EXACT),
            ("one argument too many", "f(a)", "createStructureVelm", EXACT),
            ("one argument too many", "f(a)", "disposeSolution", EXACT),
        ], reference, values)
        if against:
            without_targets(rows)
        title = "Cython def (binding=True)" if name == "Cython" else f"norvex_core of {against}"
        print_table(f"Calls: norvex_core / {title}", rows, name)

        # After set-up: load_dll of a loaded name returns at once.
        loaded = ["Norvex.SDK.dll", "Norvex.Conduvia.Core.dll"]
        saved = core._validSetup_, list(core._dlls_)
        core._validSetup_ = reference._validSetup_ = True
        core._dlls_[:] = loaded
        reference._dlls_ = list(loaded)
        try:
            same = core._dlls_[-1]  # the last of the list: the longest membership test
            other = "".join(["Norvex.Conduvia", ".Core.dll"])  # equal, another object
            assert other is not same
            rows = rows_for([
                ("loaded name, the listed object", "f(same)", "load_dll", EXACT),
                ("loaded name, an equal string", "f(other)", "load_dll", EXACT),
            ], reference, {"same": same, "other": other})
        finally:
            core._validSetup_ = saved[0]
            core._dlls_[:] = saved[1]
        if against:
            without_targets(rows)
        print_table(f"load_dll: norvex_core / {title}", rows, name)


if __name__ == "__main__":
    main()
