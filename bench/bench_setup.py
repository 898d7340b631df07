"""Library loading and the solver-path search, each against the same steps
written in plain Python, measured in the same run.

    PYTHONPATH=build/<dir>/stage python3 bench/bench_setup.py
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from timing import paired, print_table  # noqa: E402

from norvex_computer import norvex_core as core  # noqa: E402

SETUP_ERROR = (
    "Invalid setup! Please call 'from norvex_computer import setup_norvex_computer' "
    "and set up with Conduvia installation directory."
)


def reference_namespace():
    """The reference functions, with module-level state like the extension's."""
    namespace = {"_validSetup_": True, "_dlls_": ["Norvex.SDK.dll", "Norvex.Conduvia.Core.dll"]}
    source = '''
def load_dll(dllname):
    if not _validSetup_:
        raise EnvironmentError(SETUP_ERROR)
    if dllname in _dlls_:
        return None
    raise AssertionError("not measured")


def FindSolverPaths(settings):
    Aster = None
    for famille in settings["Families"]:
        if famille["Name"] == "ASTER":
            for sous_famille in famille["SubFamilies"]:
                if sous_famille["Name"] == "PATH":
                    for setting in sous_famille["Settings"]:
                        if setting["Name"] == "WINDOWS SOLVER PATH":
                            Aster = setting["Value"]
    PipeStress = None
    for famille in settings["Families"]:
        if famille["Name"] == "PIPESTRESS":
            for sous_famille in famille["SubFamilies"]:
                if sous_famille["Name"] == "PATH":
                    for setting in sous_famille["Settings"]:
                        if setting["Name"] == "SOLVER PATH":
                            PipeStress = setting["Value"]
    if Aster == "":
        Aster = None
    if PipeStress == "":
        PipeStress = None
    return (Aster, PipeStress)
'''
    namespace["SETUP_ERROR"] = SETUP_ERROR
    exec(compile(source, "<reference>", "exec"), namespace)
    return namespace


def settings_document(families):
    """A product settings document with `families` families, the two
    searched ones near the end, as a parsed JSON document arrives."""
    def family(name, sub, setting, value):
        return {"Name": name, "SubFamilies": [
            {"Name": "OPTIONS", "Settings": [{"Name": "X", "Value": "1"}]},
            {"Name": sub, "Settings": [{"Name": "OTHER", "Value": ""}, {"Name": setting, "Value": value}]},
        ]}
    document = [{"Name": "FAMILY %d" % i, "SubFamilies": []} for i in range(families - 2)]
    document.insert(families // 2, family("ASTER", "PATH", "WINDOWS SOLVER PATH", "C:\\Aster\\aster.exe"))
    document.append(family("PIPESTRESS", "PATH", "SOLVER PATH", "C:\\PipeStress\\ps.exe"))
    return {"Version": 1, "Families": document}


def main():
    reference = reference_namespace()
    core._validSetup_ = True
    core._dlls_[:] = reference["_dlls_"]

    rows = []
    load, ref_load = core.load_dll, reference["load_dll"]
    name = "Norvex.Conduvia.Core.dll"  # the last of the list: the longest membership test
    rows.append(paired("load_dll of an already-loaded name", lambda: load(name), lambda: ref_load(name),
                       number=20_000, target=1.0))
    # The same name as a new string each time, as callers that build it pass it.
    other = "".join(["Norvex.Conduvia", ".Core.dll"])
    assert other is not core._dlls_[-1]
    rows.append(paired("load_dll, equal name of another object", lambda: load(other), lambda: ref_load(other),
                       number=20_000, target=1.0))

    settings = settings_document(10_000)
    find, ref_find = core.FindSolverPaths, reference["FindSolverPaths"]
    assert find(settings) == ref_find(settings) == ("C:\\Aster\\aster.exe", "C:\\PipeStress\\ps.exe")
    rows.append(paired("FindSolverPaths, 10,000 families", lambda: find(settings), lambda: ref_find(settings),
                       number=5, rounds=21))

    print_table("Set-up and library loading: norvex_core / plain Python", rows, "Python")


if __name__ == "__main__":
    main()
