"""The solver adapters (PipeStressSolver, AsterSolver) and the Solution
they leave behind.

An adapter runs its solver program as a child process in the working
directory (the directory of the fre file, or of the velm file for Aster),
waits for it and maps its exit code to an integer status: 0 success, a
positive value the program's own failure code, a negative value a failure
of the adapter (no program, no input, time-out, ...). The statuses, file
names and formats are described in docs/solver-formats.md.
"""

import math
import os
import subprocess
import threading

from norvex_emulation import com, dotnet
from norvex_emulation.dotnet import Boolean, Object, Ref, String
from norvex_emulation.model import Model
from norvex_emulation.native import write_atomically

# Statuses of Run() and BuildAnalysisModel().
SUCCESS = 0
WARNINGS = 1
NO_PROGRAM = -1
NO_INPUT = -2
TIMED_OUT = -3
NO_RESULTS = -4
NOT_BUILT = -5
ENDED = -6
EMPTY_MODEL = -1
CANNOT_WRITE = -2

DEFAULT_TIMEOUT = 600.0
ASTER_VERSION = 1


def _results_path(input_path, extension):
    return os.path.splitext(input_path)[0] + extension


# ---------------------------------------------------------------------------
# Results file
# ---------------------------------------------------------------------------

_COUNTS = {"NODES": "nodeCount", "ELEMENTS": "elementCount",
           "SUPPORTS": "supportCount"}
_TOTALS = {"TOTAL-LENGTH": "totalLength", "TOTAL-MASS": "totalMass",
           "TOTAL-WEIGHT": "totalWeight"}


def parse_results(text, name="results"):
    """Read a results file's text into a dict; a text that is not a version 1
    results file raises InvalidDataException."""
    def bad(number, why):
        return dotnet.InvalidDataException(
            "%s, line %d: %s" % (name, number, why))

    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0] != "NORVEX-RESULTS 1":
        raise bad(1, "not a version 1 results file")
    results = {"warnings": [], "elements": [], "reactions": []}
    ended = False
    for number, line in enumerate(lines[1:], start=2):
        if ended:
            raise bad(number, "text after END")
        keyword, _, rest = line.partition(" ")
        fields = rest.split()
        try:
            if keyword == "END" and not rest:
                ended = True
            elif keyword == "WARNING":
                results["warnings"].append(rest)
            elif keyword == "PROGRAM" and len(fields) == 2:
                results["program"], results["version"] = fields
            elif keyword in ("INPUT", "THERMAL-INPUT", "MODULE", "STATUS") \
                    and len(fields) == 1:
                results[keyword.lower()] = fields[0]
            elif keyword in _COUNTS and len(fields) == 1:
                results[_COUNTS[keyword]] = int(fields[0])
            elif keyword in _TOTALS and len(fields) == 1:
                results[_TOTALS[keyword]] = float(fields[0])
            elif keyword == "ELEMENT" and len(fields) == 4:
                results["elements"].append({
                    "id": int(fields[0]), "length": float(fields[1]),
                    "mass": float(fields[2]), "growth": float(fields[3])})
            elif keyword == "REACTION" and len(fields) == 6:
                fx, fy, fz = (float(f) for f in fields[3:])
                results["reactions"].append({
                    "node": int(fields[0]), "type": fields[1],
                    "angle": float(fields[2]), "fx": fx, "fy": fy, "fz": fz})
            else:
                raise bad(number, "unexpected record %r" % line)
        except ValueError:
            raise bad(number, "malformed number in %r" % line) from None
    if not ended:
        raise bad(len(lines), "the file ends without END")
    missing = [key for key in ("program", "input", "module", "status",
                               "nodeCount", "elementCount", "supportCount", "totalLength",
                               "totalMass", "totalWeight")
               if key not in results]
    if missing:
        raise bad(len(lines), "missing records: " + ", ".join(missing))
    return results


class AnalysisModel:
    """The analysed model of a finished run, as the program reported it."""

    def __init__(self, results):
        self._results = results

    NodeCount = property(lambda self: self._results["nodeCount"])
    ElementCount = property(lambda self: self._results["elementCount"])
    SupportCount = property(lambda self: self._results["supportCount"])
    TotalLength = property(lambda self: self._results["totalLength"])
    TotalMass = property(lambda self: self._results["totalMass"])
    Module = property(lambda self: self._results["module"])

    def ToString(self):
        return "AnalysisModel (%d nodes, %d elements)" % (
            self.NodeCount, self.ElementCount)


# ---------------------------------------------------------------------------
# Solver adapters
# ---------------------------------------------------------------------------


class _Solver:
    """What both adapters share: the program run and its outcome."""

    _NAME = "Solver"
    _RESULTS_EXTENSION = ""

    def __init__(self, solver_path, model, working_directory):
        com.require_initialized(self._NAME + "..ctor")
        dotnet.require_text(solver_path, "solverPath", allow_empty=True)
        if model is None:
            raise dotnet.ArgumentNullException("model")
        self._solver_path = solver_path
        self._model = model
        self._directory = working_directory
        self._ignore_warnings = False
        self._timeout = DEFAULT_TIMEOUT
        self._lock = threading.Lock()
        self._process = None
        self._disposed = False
        self._exit_code = None
        self._output = ""
        self._error = ""
        self._results_file = None
        self._results = None

    # -- properties ---------------------------------------------------------

    IgnoreWarnings = dotnet.checked_property("IgnoreWarnings", Boolean, "_ignore_warnings")

    @property
    def Timeout(self) -> float:
        """Seconds a run may take before the program is ended."""
        return self._timeout

    @Timeout.setter
    def Timeout(self, value):
        dotnet.check_overload(self._NAME + ".Timeout", (value,),
                              (dotnet.Double,))
        if not value > 0 or not math.isfinite(value):
            raise dotnet.ArgumentOutOfRangeException(
                "value", "The time-out must be a positive number of seconds.")
        self._timeout = float(value)

    @property
    def SolverPath(self) -> str:
        return self._solver_path

    @property
    def WorkingDirectory(self) -> str:
        return self._directory

    @property
    def ExitCode(self):
        """The program's exit code of the last run, or None."""
        return self._exit_code

    @property
    def LastOutput(self) -> str:
        return self._output

    @property
    def LastError(self) -> str:
        return self._error

    @property
    def ResultsFile(self):
        """The results file of the last successful run, or None."""
        return self._results_file

    @property
    def IsDisposed(self) -> bool:
        return self._disposed

    # -- running ------------------------------------------------------------

    def _check_usable(self, operation):
        if self._disposed:
            raise dotnet.ObjectDisposedException(self._NAME)
        com.require_initialized("%s.%s" % (self._NAME, operation))

    def _run_program(self, input_path, thf_path):
        """Run the program on ``input_path`` and return the status."""
        self._exit_code = None
        self._output = self._error = ""
        self._results_file = self._results = None
        program = self._solver_path
        if not program or not os.path.isfile(program) \
                or not os.access(program, os.X_OK):
            self._error = "No solver program at '%s'." % program
            return NO_PROGRAM
        if not os.path.isfile(input_path):
            self._error = "No solver input '%s'." % input_path
            return NO_INPUT
        arguments = [os.path.abspath(program), input_path]
        if thf_path:
            arguments.append(os.path.abspath(thf_path))
        with self._lock:
            if self._disposed:
                raise dotnet.ObjectDisposedException(self._NAME)
            try:
                process = subprocess.Popen(
                    arguments, cwd=self._directory or None,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True, errors="replace")
            except OSError as error:
                self._error = "Cannot start '%s': %s" % (program, error)
                return NO_PROGRAM
            self._process = process
        timed_out = False
        try:
            try:
                self._output, self._error = process.communicate(
                    timeout=self._timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                process.kill()
                self._output, self._error = process.communicate()
        finally:
            with self._lock:
                self._process = None
        code = self._exit_code = process.returncode
        if timed_out:
            return TIMED_OUT
        if code < 0:
            return ENDED
        if code == WARNINGS and self._ignore_warnings:
            code = SUCCESS
        if code != SUCCESS:
            return code
        results_file = _results_path(input_path, self._RESULTS_EXTENSION)
        try:
            with open(results_file, encoding="ascii") as stream:
                self._results = parse_results(stream.read(), results_file)
        except (OSError, UnicodeDecodeError, dotnet.InvalidDataException) \
                as error:
            self._error += "Cannot read the results: %s\n" % error
            return NO_RESULTS
        self._results_file = results_file
        return SUCCESS

    def Dispose(self) -> None:
        """End a program that still runs and release the run's results.
        Calling it again does nothing."""
        with self._lock:
            self._disposed = True
            process = self._process
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        self._results = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.Dispose()
        return False


def _check_thf(thf_file):
    # A .NET string argument may be null; no thermal input then.
    return thf_file or ""


class PipeStressSolver(_Solver):
    """Runs the PipeStress program on a model's fre file."""

    _NAME = "PipeStressSolver"
    _RESULTS_EXTENSION = ".psres"

    def __init__(self, *args):
        dotnet.check_overload("PipeStressSolver..ctor", args,
                              (String, Ref(Model), String, String))
        solver_path, model, fre_file, thf_file = args
        dotnet.require_text(fre_file, "freFile")
        fre_file = os.path.abspath(fre_file)
        super().__init__(solver_path, model, os.path.dirname(fre_file))
        self._fre_file = fre_file
        self._thf_file = _check_thf(thf_file)

    @property
    def FreFile(self) -> str:
        return self._fre_file

    @property
    def ThfFile(self) -> str:
        return self._thf_file

    def Run(self) -> int:
        """Run the program on the fre file; 0 on success."""
        self._check_usable("Run")
        return self._run_program(self._fre_file, self._thf_file)

    def GetAnalysisModel(self):
        """The analysis model of the last successful run, else None."""
        if self._disposed or self._results is None:
            return None
        return AnalysisModel(self._results)


def _dotnet_number(value, separator):
    """A double as .NET's shortest round-trip text, with ``separator``."""
    text = repr(float(value))
    if text.endswith(".0"):
        text = text[:-2]
    return text.replace("e", "E").replace(".", separator)


def aster_input_bytes(content, keep_distant, separator):
    """The Aster input of ``content`` (engineering content, SI)."""
    def number(value):
        return _dotnet_number(value, separator)

    lines = ["NORVEX-ASTER %d" % ASTER_VERSION,
             "MODULE %s" % content.get("module", "Conduvia"),
             "KEEP-DISTANT %d" % (1 if keep_distant else 0)]
    for n in content.get("nodes") or []:
        lines.append("NODE %d %s %s %s" % (
            n["id"], number(n["x"]), number(n["y"]), number(n["z"])))
    for e in content.get("elements") or []:
        lines.append("ELEM %d %d %d %s %s %s" % (
            e["id"], e["from"], e["to"], number(e["outerDiameter"]),
            number(e["wallThickness"]), number(e["density"])))
    for s in content.get("supports") or []:
        lines.append("SUPPORT %d %s %s" % (s["node"], s["type"],
                                           number(s["angle"])))
    for f in content.get("loads") or []:
        lines.append("LOAD %d %s %s %s" % (
            f["node"], number(f["fx"]), number(f["fy"]), number(f["fz"])))
    lines.append("END")
    return ("\n".join(lines) + "\n").encode("utf-8")


class AsterSolver(_Solver):
    """Builds the Aster input of a model and runs the Aster program on it."""

    _NAME = "AsterSolver"
    _RESULTS_EXTENSION = ".asres"

    def __init__(self, *args):
        dotnet.check_overload("AsterSolver..ctor", args,
                              (String, Ref(Model), String, String, Boolean))
        solver_path, model, velm_filename, thf_file, keep_distant = args
        dotnet.require_text(velm_filename, "velmFilename")
        velm_filename = os.path.abspath(velm_filename)
        super().__init__(solver_path, model, os.path.dirname(velm_filename))
        self._velm_filename = velm_filename
        self._thf_file = _check_thf(thf_file)
        self._keep_distant = keep_distant
        study = os.path.splitext(os.path.basename(velm_filename))[0]
        self._input_file = os.path.join(self._directory, study + ".aster")
        self._built = False

    @property
    def InputFile(self) -> str:
        """The Aster input that BuildAnalysisModel writes."""
        return self._input_file

    @property
    def ThfFile(self) -> str:
        return self._thf_file

    def BuildAnalysisModel(self, *args) -> int:
        """Write the Aster input from the model with the current thread's
        culture. 0 on success; -1 when the model has no elements, -2 when
        the input cannot be written."""
        dotnet.check_overload("AsterSolver.BuildAnalysisModel", args,
                              (Boolean,))
        self._check_usable("BuildAnalysisModel")
        self._built = False
        content = self._model.engineering_content()
        if not content.get("elements"):
            self._error = "The model has no elements to analyse."
            return EMPTY_MODEL
        separator = dotnet.current_culture().NumberFormat.NumberDecimalSeparator
        data = aster_input_bytes(content, args[0] or self._keep_distant,
                                 separator)
        try:
            write_atomically(self._input_file, data)
        except dotnet.IOException as error:
            self._error = str(error)
            return CANNOT_WRITE
        self._built = True
        return SUCCESS

    def Run(self) -> int:
        """Run the program on the built input; 0 on success."""
        self._check_usable("Run")
        if not self._built:
            self._error = "BuildAnalysisModel has not succeeded."
            return NOT_BUILT
        return self._run_program(self._input_file, self._thf_file)


# ---------------------------------------------------------------------------
# Solution
# ---------------------------------------------------------------------------


def _results_member(key):
    def get(self):
        return self._read()[key]
    return property(get)


class Solution:
    """The results of a finished solver run, read back from the results
    file, which stays open until Dispose()."""

    def __init__(self, *args):
        dotnet.check_overload("Solution..ctor", args, (Object, Ref(_Solver)))
        owner, solver = args
        if solver is None:
            raise dotnet.ArgumentNullException("solver")
        if solver.IsDisposed or solver.ResultsFile is None:
            raise dotnet.InvalidOperationException(
                "The solver has no results: it has not run successfully.")
        self._owner = owner
        self._solver = solver
        self._results_file = solver.ResultsFile
        try:
            self._stream = open(self._results_file, encoding="ascii")
        except OSError as error:
            raise dotnet.FileNotFoundException(
                "Cannot open the results file '%s': %s"
                % (self._results_file, error.strerror), self._results_file
            ) from None
        try:
            self._results = parse_results(self._stream.read(),
                                          self._results_file)
        except BaseException:
            self._stream.close()
            raise
        self._disposed = False

    def _read(self):
        if self._disposed:
            raise dotnet.ObjectDisposedException("Solution")
        return self._results

    @property
    def Solver(self):
        return self._solver

    @property
    def Owner(self):
        return self._owner

    @property
    def ResultsFile(self) -> str:
        return self._results_file

    @property
    def IsDisposed(self) -> bool:
        return self._disposed

    Program = _results_member("program")
    Module = _results_member("module")
    Status = _results_member("status")
    NodeCount = _results_member("nodeCount")
    ElementCount = _results_member("elementCount")
    SupportCount = _results_member("supportCount")
    TotalLength = _results_member("totalLength")
    TotalMass = _results_member("totalMass")
    TotalWeight = _results_member("totalWeight")

    @property
    def Warnings(self):
        return list(self._read()["warnings"])

    @property
    def Elements(self):
        return [dict(e) for e in self._read()["elements"]]

    @property
    def Reactions(self):
        return [dict(r) for r in self._read()["reactions"]]

    def Dispose(self) -> None:
        """Close the results file and free the results; disposes the solver.
        Calling it again does nothing."""
        if self._disposed:
            return
        self._disposed = True
        self._stream.close()
        self._results = None
        self._solver.Dispose()

    def ToString(self):
        return "Norvex.Conduvia.Core.Solution (%s)" % self._results_file
