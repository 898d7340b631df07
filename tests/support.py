"""Test support shared by the module's tests: the record of the exports,
fresh interpreters and recording doubles of the object model."""

import os
import subprocess
import sys
import textwrap
import types

import pytest

# What cannot mean anything on Windows, each with its reason: a test of it is
# skipped there (`@posix_only(SIGNALS)`, or `pytestmark = posix_only(...)`).
SIGNALS = "POSIX signals (to a process group, or ending a process) do not exist on Windows"
MODES = "files have no POSIX permission modes or umask on Windows"
UNDECODABLE_NAMES = "file names are Unicode on Windows: a name cannot be undecodable bytes"
SPECIAL_FILES = "named pipes in the file system do not exist on Windows"
LINKS = "symbolic links on Windows need a privilege that users do not have"
SHELL_PROGRAMS = "the stand-in programs are shell scripts, which Windows cannot start"
BASH_SCRIPTS = "the project's bash scripts build and test on Linux"


def posix_only(reason):
    """Skips a test on Windows, for `reason`."""
    return pytest.mark.skipif(os.name == "nt", reason=reason)


def windows_pending(reason):
    """A known difference on Windows not resolved yet: the test runs there
    and its failure is reported as expected, with `reason`."""
    return pytest.mark.xfail(os.name == "nt", reason="on Windows, not resolved yet: " + reason, strict=False)

# Every exported function as (name, parameters, guarded), in binding order:
# the tests' record, kept by hand, of what the module must export.  The
# module's own list (exports.def) is checked against it, never read by it;
# a guarded function raises the set-up error before looking at its
# arguments.
EXPORTS = (
    ("setup_norvex_computer", ("conduvia_installation_directory", "norvexModule"), False),
    ("load_dll", ("dllname",), True),
    ("load_dll_c", ("dllname",), True),
    ("FindSolverPaths", ("settings",), False),
    ("FindDataProjectPaths", ("dataSources",), False),
    ("loadVelm", ("velmFilename",), True),
    ("saveVelm", ("velm", "velmFilename"), True),
    ("getVelm", ("directory",), True),
    ("createVelm", ("module",), False),
    ("createPipingVelm", (), True),
    ("createStructureVelm", (), True),
    ("solve", ("filename", "solvername", "sandbox"), True),
    ("disposeSolution", (), False),
    ("solvePipingModel", ("velm", "velmFilename", "solvername", "directory"), True),
    ("solveStructureModel", ("velm", "velmFilename", "directory"), True),
    ("_PipeStressSolve", ("velm", "velmFilename", "directory"), False),
    ("_AsterSolve", ("velm", "velmFilename", "directory"), False),
    ("find_first_file", ("directory", "ext"), False),
    ("copyDirectoryToTemp", ("directory",), False),
    ("inspectClass", ("instance", "indent"), True),
    ("findNameSpaceAndAssembly", ("className",), True),
    ("writeFreFile", ("velm", "velmFilename"), True),
    ("createCommand", ("commandName", "velm"), True),
    ("executeCommand", ("command",), True),
    ("addProjectFolder", ("directory", "folderName"), True),
    ("removeProjectFolder", ("folderDirectory",), True),
    ("addProject", ("directory", "projectName", "studyName", "screenWidth", "screenheight", "module"),
     False),
    ("addPipingProject", ("directory", "projectName", "studyName", "screenWidth", "screenheight"), True),
    ("addStructureProject", ("directory", "projectName", "studyName", "screenWidth", "screenheight"), True),
    ("removeProject", ("projectDirectory",), True),
    ("addStudy", ("projectDirectory", "studyName", "screenWidth", "screenheight", "module"), False),
    ("addPipingStudy", ("projectDirectory", "studyName", "screenWidth", "screenheight"), True),
    ("addStructureStudy", ("projectDirectory", "studyName", "screenWidth", "screenheight"), True),
    ("removeStudy", ("projectDirectory", "studyName"), True),
    ("duplicateStudy", ("projectDirectory", "studyName", "copyStudyName"), True),
)

GUARDED = [(name, params) for name, params, guarded in EXPORTS if guarded]


# Every process-wide variable of the module, in binding order.
VARIABLES = (
    "_validSetup_",
    "_settingsPath_",
    "_dataSourcesPath_",
    "_CultureInfo_",
    "_exePath_",
    "_dllPath_",
    "_Aster_",
    "_PipeStress_",
    "_dlls_",
    "_Solution_",
    "_dataPath_",
    "_projectPath_",
    "_Application_",
    "_commandController_",
    "_tempDirectory_",
)

SETUP_ERROR = (
    "Invalid setup! Please call 'from norvex_computer import setup_norvex_computer' "
    "and set up with Conduvia installation directory."
)


def child_environment(env=None):
    """The environment of a fresh interpreter with this one's import path,
    without the settings directory unless `env` names it.  `env` adds
    variables (None removes one)."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    child_env.pop("NORVEX_SETTINGS_DIR", None)
    for name, value in (env or {}).items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    return child_env


def run_python(code, *, env=None, cwd=None, check=True, timeout=120):
    """Runs `code` in a fresh interpreter with this one's import path.

    `env` adds variables to the child's environment (None removes one).
    Returns the CompletedProcess (text mode).  With check, a non-zero exit
    fails the calling test with the child's output."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=child_environment(env),
        cwd=cwd,
        timeout=timeout,
    )
    if check and done.returncode != 0:
        raise AssertionError(
            f"child exited {done.returncode}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}"
        )
    return done


class Journal(list):
    """The calls made on a family of doubles, in order: (path, args, kwargs).

    `results` maps a call path (for example "ProjectViewModel().GetStudy") to
    what the call returns: a value, or a callable given the arguments."""

    def __init__(self):
        super().__init__()
        self.results = {}

    def paths(self):
        return [entry[0] for entry in self]

    def calls(self, path):
        return [(args, kwargs) for p, args, kwargs in self if p == path]


class Double:
    """Stands for any object-model object: records calls and attribute sets.

    Reading an attribute gives a child double named `<path>.<attr>`; calling a
    double records `<path>` and returns journal.results[path] (called with the
    arguments when callable) or a new double named `<path>()`."""

    def __init__(self, journal, path):
        object.__setattr__(self, "_journal", journal)
        object.__setattr__(self, "_path", path)
        object.__setattr__(self, "_children", {})

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        children = object.__getattribute__(self, "_children")
        if name not in children:
            children[name] = Double(self._journal, f"{self._path}.{name}")
        return children[name]

    def __setattr__(self, name, value):
        self._journal.append((f"{self._path}.{name}=", (value,), {}))

    def __call__(self, *args, **kwargs):
        journal = self._journal
        journal.append((self._path, args, kwargs))
        if self._path in journal.results:
            result = journal.results[self._path]
            return result(*args, **kwargs) if callable(result) and not isinstance(result, Double) else result
        return Double(journal, f"{self._path}()")

    def __repr__(self):
        return f"<double {self._path}>"


def install_namespace(monkeypatch, dotnet_namespace, journal, **types_):
    """Makes `from <dotnet_namespace> import X` yield the given objects; a
    value of None gives a recording double named X."""
    module = types.ModuleType(dotnet_namespace)
    for name, value in types_.items():
        setattr(module, name, Double(journal, name) if value is None else value)
    monkeypatch.setitem(sys.modules, dotnet_namespace, module)
    return module


class NullLike:
    """Equal to None by the host's == (and not unequal by !=), as a bridged
    null reference can be: catches identity tests where equality is meant."""

    def __eq__(self, other):
        return other is None

    def __ne__(self, other):
        return other is not None

    __hash__ = object.__hash__


class RecordingPath:
    """os.path logging each function as it is looked up and as it is called."""

    def __init__(self, log):
        self._log = log

    def __getattr__(self, name):
        function = getattr(os.path, name)
        self._log.append(("get", name))

        def call(*args):
            self._log.append(("call", name))
            return function(*args)

        return call


# --- stand-ins for the object model's calculation codes and models --------------------


class PipingCode:
    pass


class StructureCode:
    pass


class OtherCode:
    pass


class FakeModel:
    """A loaded model of the given calculation code; with a journal, each
    read of its CalculationCode is journalled."""

    def __init__(self, code, journal=None):
        self._code = code
        self._journal = journal

    @property
    def CalculationCode(self):
        if self._journal is not None:
            self._journal.append(("velm.CalculationCode", (), {}))
        return self._code()


def add_line(model):
    """Three nodes, two tubes, two supports and a load, on a real model of
    the emulated object model."""
    for node, xyz in ((1, (0.0, 0.0, 0.0)), (2, (5.0, 0.0, 0.0)), (3, (5.0, 4.0, 0.0))):
        model.AddNode(node, *xyz)
    model.AddElement(1, 1, 2, "0", 0.1683, 0.00711, 7850.0)
    model.AddElement(2, 2, 3, "0", 0.1683, 0.00711, 7850.0)
    model.AddSupport(1, "ANCHOR", 0.0)
    model.AddSupport(3, "GUIDE", 0.5)
    model.AddLoad(2, 0.0, 0.0, -1500.0)
    return model
