"""Cost of solve, in place and sandboxed, against the same steps in plain Python.

Both sides drive the same emulated installation and object model and call the
same module helpers (load_dll, find_first_file, loadVelm, writeFreFile); what
differs is the solving code itself: the extension's solve, front-ends, worker
bodies and disposal against a line-by-line Python rendering of them.  The
solver program is a copy of `true`, which returns at once, so the figures are
dominated by the orchestration (plus one process start per solve, on both
sides).  The last rows use a solver path with no program behind it: no process
is started and only the module's own work and the object model remain.
Each figure is the median of many short interleaved, paired rounds (CPU time),
since the machine is shared.

    PYTHONPATH=build/<dir>/stage python3 bench/bench_solve.py
"""

import json
import os
import shutil
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from timing import paired, print_table  # noqa: E402

# The same steps as the extension's solving functions, as a host module would
# hold them: module globals for the state, the helpers and the host modules.
REFERENCE = r'''
import os, shutil, tempfile, threading, uuid, pythoncom, clr

def disposeSolution():
    global _Solution_
    if _Solution_ != None:
        _Solution_.Dispose()
        _Solution_ = None
    try:
        if _tempDirectory_ and os.path.isdir(_tempDirectory_):
            shutil.rmtree(_tempDirectory_)
    except Exception as e:
        print("Impossible to delete temp directory :", e)

def solve(filename, solvername, sandbox):
    global _tempDirectory_
    if not _validSetup_:
        raise EnvironmentError("set-up")
    if not os.path.exists(filename):
        print("Invalid filename")
        return None
    disposeSolution()
    velmFilename = filename
    frefilename = os.path.splitext(filename)[0] + ".fre"
    if not os.path.exists(frefilename):
        frefilename = os.path.join(os.path.dirname(filename), "conception.fre")
    thffile = find_first_file(os.path.dirname(filename), ".thf")
    if sandbox:
        directory = os.path.join(tempfile.gettempdir(), str(uuid.uuid4()))
    else:
        directory = os.path.dirname(filename)
    if not os.path.exists(directory):
        os.makedirs(directory, 0o700)
        velmFilename = os.path.join(directory, os.path.basename(filename))
        shutil.copy(filename, velmFilename)
        if os.path.exists(frefilename):
            shutil.copy(frefilename, os.path.join(directory, os.path.basename(frefilename)))
        if os.path.exists(thffile):
            shutil.copy(thffile, os.path.join(directory, os.path.basename(thffile)))
        _tempDirectory_ = directory
    velm = loadVelm(velmFilename)
    if velm != None:
        load_dll("Norvex.Conduvia.Core.dll")
        from Norvex.Conduvia.Core import PipingCode, StructureCode
        if isinstance(velm.CalculationCode, PipingCode):
            solvePipingModel(velm, velmFilename, solvername, directory)
            return _Solution_
        if isinstance(velm.CalculationCode, StructureCode):
            solveStructureModel(velm, velmFilename, directory)
            return _Solution_
        return None
    print("Invalid velm")
    return None

def _run(target, velm, velmFilename, directory):
    sta_thread = threading.Thread(target=target, args=(velm, velmFilename, directory))
    sta_thread.daemon = True
    sta_thread.start()
    sta_thread.join()
    return _Solution_

def _check_model_and_clear(velm, code, wrong_kind):
    global _Solution_
    if not _validSetup_:
        raise EnvironmentError("set-up")
    if velm == None:
        raise EnvironmentError("Invalid velm.")
    load_dll("Norvex.Conduvia.Core.dll")
    Code = getattr(__import__("Norvex.Conduvia.Core", globals(), None, (code,), 0), code)
    if not isinstance(velm.CalculationCode, Code):
        raise EnvironmentError(wrong_kind)
    _Solution_ = None

def solvePipingModel(velm, velmFilename, solvername, directory):
    _check_model_and_clear(velm, "PipingCode", "The velm is not a piping model.")
    if solvername == "Aster":
        return _solve_with_aster(velm, velmFilename, directory)
    elif solvername == "PipeStress":
        if _PipeStress_ == None:
            return None
        load_dll("Norvex.SDK.dll")
        load_dll("Norvex.PipeStress.Core.dll")
        return _run(_PipeStressSolve, velm, velmFilename, directory)
    print("Invalid solver name. use 'Aster' or 'PipeStress'.")
    return None

def solveStructureModel(velm, velmFilename, directory):
    _check_model_and_clear(velm, "StructureCode", "The velm is not a structure model.")
    return _solve_with_aster(velm, velmFilename, directory)

def _solve_with_aster(velm, velmFilename, directory):
    if _Aster_ == None:
        return None
    load_dll("Norvex.SDK.dll")
    load_dll("Norvex.Helper.dll")
    load_dll("Norvex.Aster.Core.dll")
    return _run(_AsterSolve, velm, velmFilename, directory)

def _PipeStressSolve(velm, velmFilename, directory):
    global _Solution_
    _Solution_ = None
    pythoncom.CoInitialize()
    try:
        studyname = os.path.splitext(os.path.basename(velmFilename))[0]
        frefile = os.path.join(directory, studyname + ".fre")
        if not os.path.exists(frefile):
            frefile = os.path.join(directory, "conception.fre")
        if not os.path.exists(frefile):
            writeFreFile(velm, velmFilename)
        thffile = find_first_file(directory, ".thf")
        from Norvex.PipeStress.Core import PipeStressSolver
        from Norvex.Conduvia.Core import Solution
        solver = PipeStressSolver(_PipeStress_, velm, frefile, thffile)
        solver.IgnoreWarnings = True
        if solver.Run() == 0:
            if solver.GetAnalysisModel() != None:
                _Solution_ = Solution(None, solver)
        else:
            solver.Dispose()
    finally:
        pythoncom.CoUninitialize()

def copyDirectoryToTemp(directory):
    tempDirectory = os.path.join(tempfile.gettempdir(), str(uuid.uuid4()))
    try:
        shutil.copytree(directory, tempDirectory, dirs_exist_ok=True)
        return tempDirectory
    except Exception:
        return ""

def _AsterSolve(velm, velmFilename, directory):
    global _Solution_
    _Solution_ = None
    pythoncom.CoInitialize()
    try:
        thffile = find_first_file(directory, ".thf")
        clr.AddReference("mscorlib")
        from System.Threading import Thread
        Thread.CurrentThread.CurrentCulture = _CultureInfo_
        Thread.CurrentThread.CurrentUICulture = _CultureInfo_
        from Norvex.Aster.Core import AsterSolver
        from Norvex.Conduvia.Core import Solution
        keepDistantModels = False
        solver = AsterSolver(_Aster_, velm, velmFilename, thffile, keepDistantModels)
        solver.IgnoreWarnings = True
        if solver.BuildAnalysisModel(keepDistantModels) < 0:
            solver.Dispose()
        elif solver.Run() == 0:
            _Solution_ = Solution(None, solver)
        else:
            solver.Dispose()
    finally:
        pythoncom.CoUninitialize()
'''


def reference_module(core):
    module = types.ModuleType("reference_solving")
    for name in ("_validSetup_", "_Aster_", "_PipeStress_", "_CultureInfo_", "load_dll", "find_first_file",
                 "loadVelm", "writeFreFile"):
        setattr(module, name, getattr(core, name))
    module._Solution_ = None
    module._tempDirectory_ = None
    exec(compile(REFERENCE, "reference_solving", "exec"), module.__dict__)
    return module


class SynchronousThread:
    """Runs its target when started, on the caller's thread."""

    def __init__(self, target, args):
        self._target, self._args = target, args
        self.daemon = False

    def start(self):
        self._target(*self._args)

    def join(self):
        pass


def light_stand_ins(core, filename, frame):
    """Cheap replacements for everything around the solving code, shared by
    both sides: the loaded models are made once, the thread runs inline."""
    models = {filename: core.loadVelm(filename), frame: core.loadVelm(frame)}
    by_name = {os.path.basename(path): model for path, model in models.items()}
    return {
        "load_dll": lambda name: None,
        "find_first_file": lambda directory, ext: "",
        "loadVelm": lambda path: by_name[os.path.basename(path)],
        "writeFreFile": lambda velm, path: None,
        "threading": types.SimpleNamespace(Thread=SynchronousThread),
    }


def main():
    from norvex_computer import norvex_core as core
    from norvex_emulation.install import create_installation, settings_document

    # A memory file system, where there is one, keeps disk latency out of the figures.
    memory = "/dev/shm"
    work = tempfile.mkdtemp(prefix="bench_solve_", dir=memory if os.path.isdir(memory) else None)
    try:
        tempfile.tempdir = os.path.join(work, "temp")
        os.makedirs(tempfile.tempdir)
        installation = create_installation(os.path.join(work, "Conduvia"))
        instant = os.path.join(work, "instant")
        shutil.copy(shutil.which("true"), instant)
        settings = os.path.join(work, "Conduvia.settings")
        with open(settings, "w") as stream:
            json.dump(settings_document(instant, instant), stream)
        core._settingsPath_ = settings
        core._dataSourcesPath_ = installation.data_sources_path
        assert core.setup_norvex_computer(installation.root, core.NorvexModule.Conduvia) is True
        piping = os.path.join(shutil.copytree(os.path.dirname(installation.sample_piping_velm),
                                              os.path.join(work, "piping")), "piping.velm")
        frame = os.path.join(shutil.copytree(os.path.dirname(installation.sample_structure_velm),
                                             os.path.join(work, "frame")), "frame.velm")
        reference = reference_module(core)

        cases = [
            ("piping, PipeStress, in place", piping, "PipeStress", False),
            ("piping, PipeStress, sandboxed", piping, "PipeStress", True),
            ("structure, Aster, in place", frame, "Aster", False),
            ("structure, Aster, sandboxed", frame, "Aster", True),
        ]
        rows = []
        for label, filename, solvername, sandbox in cases:
            rows.append(paired(label, lambda: core.solve(filename, solvername, sandbox),
                               lambda: reference.solve(filename, solvername, sandbox), number=5, target=1.0))
        missing = os.path.join(work, "no-program")
        for module in (core, reference):
            module._Aster_ = module._PipeStress_ = missing
        for label, filename, solvername, sandbox in cases:
            rows.append(paired(label + ", no process", lambda: core.solve(filename, solvername, sandbox),
                               lambda: reference.solve(filename, solvername, sandbox), number=10, target=1.0))
        core.disposeSolution()
        reference.disposeSolution()
        # copyDirectoryToTemp: a small study tree, and a missing directory.
        tree = os.path.join(work, "tree")
        for sub in ("", "results", os.path.join("results", "cases")):
            os.makedirs(os.path.join(tree, sub), exist_ok=True)
            for i in range(5):
                with open(os.path.join(tree, sub, "file%d.dat" % i), "wb") as stream:
                    stream.write(b"x" * 4096)
        missing_tree = os.path.join(work, "no-such-directory")
        rows.append(paired("copyDirectoryToTemp, 15 files in 3 directories",
                           lambda: core.copyDirectoryToTemp(tree), lambda: reference.copyDirectoryToTemp(tree),
                           number=5, target=1.0))
        rows.append(paired("copyDirectoryToTemp, missing directory",
                           lambda: core.copyDirectoryToTemp(missing_tree),
                           lambda: reference.copyDirectoryToTemp(missing_tree), number=200, target=1.0))
        print_table("solve and copy: norvex_core / plain Python (same object model, same helpers)", rows, "Python")

        # The solving code alone: the helpers, the model load and the thread
        # replaced on both sides by the same light stand-ins.
        light = light_stand_ins(core, filename=piping, frame=frame)
        saved = {name: getattr(core, name) for name in light}
        rows = []
        try:
            for module in (core, reference):
                for name, value in light.items():
                    setattr(module, name, value)
            for label, filename, solvername, sandbox in cases:
                rows.append(paired(label, lambda: core.solve(filename, solvername, sandbox),
                                   lambda: reference.solve(filename, solvername, sandbox), number=20, target=1.0))
        finally:
            for name, value in saved.items():
                setattr(core, name, value)
        print_table("solve, orchestration only (light stand-ins for helpers, model load and thread)", rows, "Python")
    finally:
        tempfile.tempdir = None
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
