"""Cost of calling the exported functions, against Cython-compiled `def`
functions with the same parameters and the same work, measured side by side.

Rows: 0, 2, 4 and 6 parameters, positionally and by keyword.  Guarded
functions are called before set-up, so they end at the set-up guard; the only
six-parameter function (addProject) is unguarded, so its row takes the path
that returns "" for an existing project directory, and the reference does
the same two os.path calls.

Usage: python3 bench/bench_calls.py   (needs Cython and a C compiler)
"""

import os
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import print_table, ratio  # noqa: E402

import norvex_computer.norvex_core as core  # noqa: E402

REFERENCE = textwrap.dedent(
    '''
    import os
    _validSetup_ = False
    MESSAGE = ("Invalid setup! Please call 'from norvex_computer import setup_norvex_computer' "
               "and set up with Conduvia installation directory.")

    def createPipingVelm():
        if not _validSetup_:
            raise EnvironmentError(MESSAGE)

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


def compile_reference(build_dir):
    import pyximport

    source = os.path.join(build_dir, "reference_calls.pyx")
    with open(source, "w") as handle:
        handle.write(REFERENCE)
    pyximport.install(build_dir=os.path.join(build_dir, "build"), language_level=3)
    sys.path.insert(0, build_dir)
    import reference_calls

    return reference_calls


def loop(call_source, namespace):
    source = (
        "def loop(n):\n"
        "    for _ in range(n):\n"
        "        try:\n"
        f"            {call_source}\n"
        "        except OSError:\n"
        "            pass\n"
    )
    scope = dict(namespace)
    exec(source, scope)
    return scope["loop"]


def main():
    with tempfile.TemporaryDirectory() as build_dir:
        reference = compile_reference(build_dir)
        existing = build_dir  # addProject(existing parent, "", ...) -> the path exists
        cases = [
            ("0 parameters", "f()", "f()", "createPipingVelm"),
            ("2 parameters, positional", "f(a, b)", None, "saveVelm"),
            ("2 parameters, keywords", "f(velm=a, velmFilename=b)", None, "saveVelm"),
            ("4 parameters, positional", "f(a, b, c, d)", None, "addPipingStudy"),
            ("4 parameters, keywords",
             "f(projectDirectory=a, studyName=b, screenWidth=c, screenheight=d)", None, "addPipingStudy"),
            ("6 parameters, positional", "f(x, '', b, c, d, e)", None, "addProject"),
            ("6 parameters, keywords",
             "f(directory=x, projectName='', studyName=b, screenWidth=c, screenheight=d, module=e)",
             None, "addProject"),
        ]
        rows = []
        values = {"a": "a", "b": "b", "c": 1920, "d": 1080, "e": None, "x": existing}
        for label, call, _, name in cases:
            ours = loop(call, {**values, "f": getattr(core, name)})
            theirs = loop(call, {**values, "f": getattr(reference, name)})
            r, t_ours, t_ref = ratio(lambda: ours(200), lambda: theirs(200), number=20, repeat=15)
            rows.append((f"{name}: {label}", r, t_ours / 200, t_ref / 200))
        print_table("norvex_core call cost vs Cython def (ratio <= 1.0 is the target)", rows)


if __name__ == "__main__":
    main()
