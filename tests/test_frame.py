"""The module frame: identity, namespace layout, NorvexModule, the exported
functions' signatures and docstrings, argument binding, the set-up guard, and
what importing does (fresh interpreters for everything that imports)."""

import builtins
import inspect
import pydoc
import sys
import types

import pytest

from support import EXPORTS, GUARDED, SETUP_ERROR, VARIABLES, run_python


SETTINGS = r"C:\ProgramData\Norvex\Conduvia\Settings\Conduvia.settings"
DATA_SOURCES = r"C:\ProgramData\Norvex\Conduvia\Settings\DataSources.settings"


def test_namespace_right_after_import():
    done = run_python(
        """
        import norvex_computer.norvex_core as m
        names = [n for n in m.__dict__ if not n.startswith("__")]
        print(repr(names))
        print(repr([getattr(m, n) for n in names if n.startswith("_") and n.endswith("_")]))
        print(repr(m.__doc__), m.__name__, m.__package__, m.__file__ == m.__spec__.origin)
        """
    )
    names_line, values_line, identity_line = done.stdout.splitlines()
    names = eval(names_line)
    hosts = ["os", "clr", "ctypes", "pythoncom", "json", "threading", "shutil", "tempfile", "uuid"]
    assert names == ["Enum", *hosts, "NorvexModule", *VARIABLES, *[e[0] for e in EXPORTS]]
    expected = [False, SETTINGS, DATA_SOURCES, None, None, None, None, None, [], *[None] * 6]
    assert eval(values_line) == expected
    assert identity_line == "None norvex_computer.norvex_core norvex_computer True"
    assert done.stderr == ""


def test_norvex_module_enumeration(core):
    NorvexModule = core.NorvexModule
    assert issubclass(NorvexModule, core.Enum) and core.Enum.__module__ == "enum"
    assert [(m.name, m.value) for m in NorvexModule] == [("All", -1), ("Conduvia", 0), ("Framvia", 1)]
    assert NorvexModule(0) is NorvexModule.Conduvia and NorvexModule(1) is NorvexModule.Framvia
    # No docstring of its own: whatever the host gives an undocumented Enum.
    undocumented = core.Enum("Undocumented", [("A", 1)])
    assert (NorvexModule.__module__, NorvexModule.__qualname__, NorvexModule.__doc__) == (
        "norvex_computer.norvex_core",
        "NorvexModule",
        undocumented.__doc__,
    )


# What follows the signature line in each export's docstring, word for word.
SETUP_DESCRIPTION = "\n".join(
    [
        "Setup the Norvex Computer by defining its installation's directory and the module to use.",
        "Example : ",
        "",
        "   import norvex_computer as cc",
        '   valid = cc.setup_norvex_computer("C:\\Program Files\\Norvex\\Conduvia 20XX.Y", cc.NorvexModule.Conduvia)',
        "",
        "Return True if the directory exists.",
        "",
        "norvexModule can be:",
        "- cc.NorvexModule.All",
        "- cc.NorvexModule.Conduvia",
        "- cc.NorvexModule.Framvia",
    ]
)
DESCRIPTIONS = {
    "setup_norvex_computer": SETUP_DESCRIPTION,
    "load_dll": "Load a .NET DLL from assembly name.",
    "load_dll_c": (
        "Load a native DLL from its name.\n"
        "For internal use only."
    ),
    "FindSolverPaths": (
        "Return the path of Aster solver and PipeStress solver in the current settings json object.\n"
        "None if not defined."
    ),
    "FindDataProjectPaths": (
        "Return the path of the datas and of the projets in the current settings json object."
    ),
    "loadVelm": (
        "Load a velm based on its filename.\n"
        "Return the velm class if exists. None otherwise."
    ),
    "saveVelm": "Save the velm with its filename. It will also save a fre file with the same name.",
    "getVelm": "Return the first velm filename in the directory or empty string if doesn't exist.",
    "createVelm": "For internal use.",
    "createPipingVelm": "Return an empty piping model with layer 0.",
    "createStructureVelm": "",  # the signature line alone
    "solve": (
        "Solve a piping/structure velm with use of a solver in a sandbox or not.\n"
        "solvername can be 'Aster' or 'PipeStress'.\n"
        "The path of the selected solver must exist in Conduvia's settings.\n"
        "Return a Solution object or None if invalid filename or solvername."
    ),
    "disposeSolution": "Close the solution file and free the memory.",
    "solvePipingModel": (
        "Solve a piping velm with use of a solver.\n"
        "solvername can be 'Aster' or 'PipeStress'.\n"
        "The path of the selected solver must exist in Conduvia's settings.\n"
        "Return a Solution object."
    ),
    "solveStructureModel": (
        "Solve a structure velm with use of a Aster solver.\n"
        "The path of Aster solver must exist in Conduvia's settings.\n"
        "Return a Solution object."
    ),
    "_PipeStressSolve": (
        "Private method.\n"
        "Solve a velm with PipeStress solver in directory.\n"
        "Global _PipeStress_ path exists.\n"
        "Fill the global variable _Solution_ "
    ),
    "_AsterSolve": (
        "Private method.\n"
        "Solve a velm with Aster solver in directory.\n"
        "Global _Aster_ path exists.\n"
        "Fill the global variable _Solution_ "
    ),
    "find_first_file": (
        "Return the first file with extension = ext in directory or empty string if not exists."
    ),
    "copyDirectoryToTemp": (
        "Return a unic temporary directory with all the content of directory.\n"
        "Return an empty string if a problem occurs."
    ),
    "inspectClass": (
        "Return a json structure with all properties and public method of an instance or a class.\n"
        "indent = True for indented json"
    ),
    "findNameSpaceAndAssembly": (
        "Return the c# namespace and assembly of a className.\n"
        "Return None if doesn't exists in Conduvia installation."
    ),
    "writeFreFile": (
        "Write the fre file corresponding to the velm in the directory with respect of the settings."
    ),
    "createCommand": "Create a custom command based on its name.",
    "executeCommand": "Execute the custom command on current velm. You need to save the velm manually!",
    "addProjectFolder": (
        "Add a project folder in directory. "
        "Return the folder path or an empty string if already exist or problem."
    ),
    "removeProjectFolder": "Try to remove a folder by its path.",
    "addProject": "For internal use.",
    "addPipingProject": (
        "Add a project (projectName) with a piping study (studyName). "
        "Return the project directory if succed, empty string otherwise."
    ),
    "addStructureProject": (
        "Add a project (projectName) with a structure study (studyName). "
        "Return the project directory if succed, empty string otherwise."
    ),
    "removeProject": "Try to remove a project by its path.",
    "addStudy": "For internal use.",
    "addPipingStudy": (
        "Add a piping study (studyName) in project (projectDirectory). "
        "Return a StudyModel if no problem or None otherwise."
    ),
    "addStructureStudy": (
        "Add a structure study (studyName) in project (projectDirectory). "
        "Return a StudyModel if no problem or None otherwise."
    ),
    "removeStudy": (
        "Try to delete the study (studyName) in project (projectDirectory). "
        "There must be at least one study in the project."
    ),
    "duplicateStudy": (
        "Duplicate a study (studyName) in project (projectDirectory). "
        "The duplicated study will have copyStudyName as name if possible."
    ),
}


@pytest.mark.parametrize("name, params, guarded", EXPORTS)
def test_exported_function_identity_signature_and_docstring(core, name, params, guarded):
    function = getattr(core, name)
    assert isinstance(function, types.BuiltinFunctionType)
    assert (function.__name__, function.__qualname__, function.__module__) == (
        name,
        name,
        "norvex_computer.norvex_core",
    )
    # Every parameter plain (by position or keyword, required), as the binder takes them.
    assert function.__text_signature__ == f"({', '.join(params)})"
    assert all(
        p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty
        for p in inspect.signature(function).parameters.values()
    )
    # The docstring opens with the signature line, as before the signatures existed.
    signature = f"{name}({', '.join(params)})"
    description = DESCRIPTIONS[name]
    assert function.__doc__ == (f"{signature}\n\n{description}" if description else signature)
    # help() heads the page with the signature (wrapped over lines where long),
    # then shows the docstring, which repeats it.
    page = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert "".join(page.split()).count("".join(signature.split())) == 2


def test_package_exposes_public_names_and_live_variables(core):
    import norvex_computer as cc

    for name, _, _ in EXPORTS:
        forwarded = getattr(cc, name)
        if name == "solve":  # the package's keeps why the module's answered None
            forwarded = forwarded.__wrapped__
        assert forwarded is getattr(core, name)
    assert cc.NorvexModule is core.NorvexModule
    core._tempDirectory_ = "somewhere"
    assert cc._tempDirectory_ == "somewhere"
    cc._tempDirectory_ = "elsewhere"  # rebinds the module's variable
    assert core._tempDirectory_ == "elsewhere" and "_tempDirectory_" not in vars(cc)
    with pytest.raises(AttributeError):
        cc._noSuchVariable_


WRONG_CALLS = [
    ("load_dll", (), {}, "load_dll() takes exactly 1 positional argument (0 given)"),
    ("load_dll", ("a", "b"), {}, "load_dll() takes exactly 1 positional argument (2 given)"),
    ("saveVelm", ("a",), {}, "saveVelm() takes exactly 2 positional arguments (1 given)"),
    ("setup_norvex_computer", ("a",), {}, "setup_norvex_computer() takes exactly 2 positional arguments (1 given)"),
    # with keywords, the count is of the leading parameters supplied before the first missing one
    ("addProject", ("d", "p"), {"studyName": "s", "module": 1},
     "addProject() takes exactly 6 positional arguments (3 given)"),
    ("addProject", (), {"projectName": "p"}, "addProject() takes exactly 6 positional arguments (0 given)"),
    ("solve", ("a", "b", "c", "d"), {"sandbox": 1}, "solve() takes exactly 3 positional arguments (4 given)"),
    ("load_dll", (), {"dllname": "x", "other": 1}, "load_dll() got an unexpected keyword argument 'other'"),
    ("load_dll", ("x",), {"dllname": "y"}, "load_dll() got multiple values for keyword argument 'dllname'"),
    ("saveVelm", ("v", "f"), {"velm": 1}, "saveVelm() got multiple values for keyword argument 'velm'"),
    ("load_dll", (), {"dllname": "x", 1: 2}, "load_dll() keywords must be strings"),
    # a missing parameter is reported before a stray keyword
    ("load_dll", (), {"other": 1}, "load_dll() takes exactly 1 positional argument (0 given)"),
    ("disposeSolution", (1,), {}, "disposeSolution() takes no arguments (1 given)"),
    ("createPipingVelm", (1, 2), {}, "createPipingVelm() takes no arguments (2 given)"),
    ("disposeSolution", (), {"a": 1}, "disposeSolution() takes no keyword arguments"),
    ("createStructureVelm", (1,), {"a": 1}, "createStructureVelm() takes no keyword arguments"),
    ("disposeSolution", (), {1: 2}, "disposeSolution() takes no keyword arguments"),
]


@pytest.mark.parametrize("name, args, kwargs, message", WRONG_CALLS)
def test_wrong_calls(initial_values, name, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        getattr(initial_values, name)(*args, **kwargs)
    assert str(raised.value) == message
    assert initial_values._validSetup_ is False and initial_values._dlls_ == []


@pytest.mark.parametrize("name, params", GUARDED)
@pytest.mark.parametrize("by_keyword", [False, True])
def test_guarded_functions_raise_the_setup_error_first(initial_values, tmp_path, name, params, by_keyword):
    # Arguments that would touch the disk if looked at: nothing may appear.
    values = [str(tmp_path / f"arg{i}") for i in range(len(params))]
    # load_dll raises the set-up error too: replaced, it leaves the guard as
    # the only place the error can come from (load_dll's own guard included).
    loaded = []
    if name != "load_dll":
        initial_values.load_dll = loaded.append
    function = getattr(initial_values, name)
    with pytest.raises(EnvironmentError) as raised:
        if by_keyword:
            function(**dict(zip(reversed(params), reversed(values))))
        else:
            function(*values)
    assert type(raised.value) is OSError and raised.value.args == (SETUP_ERROR,)
    assert list(tmp_path.iterdir()) == [] and loaded == []
    assert initial_values._dlls_ == [] and initial_values._Solution_ is None


def test_guard_reads_the_flag_at_each_call_with_the_truth_test(initial_values):
    class Flag:
        def __init__(self, value):
            self.value = value

        def __bool__(self):
            if isinstance(self.value, Exception):
                raise self.value
            return self.value

    core = initial_values
    core._validSetup_ = Flag(False)
    with pytest.raises(OSError, match="Invalid setup!"):
        core.getVelm(".")
    core._validSetup_ = Flag(ValueError("flag broken"))
    with pytest.raises(ValueError, match="flag broken"):
        core.getVelm(".")
    del core.__dict__["_validSetup_"]
    with pytest.raises(NameError, match="_validSetup_"):
        core.getVelm(".")


def test_reimport_reload_and_spec_keep_the_same_module_and_values():
    done = run_python(
        """
        import importlib, importlib.util, sys
        import norvex_computer.norvex_core as m
        m._validSetup_ = True
        m._dlls_.append("Norvex.SDK.dll")
        marker = object()
        m._Solution_ = marker
        importlib.reload(m)
        del sys.modules["norvex_computer.norvex_core"]
        again = importlib.import_module("norvex_computer.norvex_core")
        from_spec = importlib.util.module_from_spec(m.__spec__)
        m.__spec__.loader.exec_module(from_spec)
        assert again is m and from_spec is m
        assert m._validSetup_ is True and m._dlls_ == ["Norvex.SDK.dll"] and m._Solution_ is marker
        print("same")
        """
    )
    assert done.stdout == "same\n"


def test_executing_another_module_object_is_refused():
    done = run_python(
        """
        import _imp, glob, importlib.machinery, importlib.util, os
        # Locate the extension without importing the package (which would
        # execute the module at once).
        package = importlib.machinery.PathFinder.find_spec("norvex_computer")
        directory = package.submodule_search_locations[0]
        path = [p for suffix in importlib.machinery.EXTENSION_SUFFIXES
                for p in glob.glob(os.path.join(directory, "norvex_core" + suffix))][0]
        spec = importlib.util.spec_from_file_location("norvex_core", path)
        first = _imp.create_dynamic(spec)
        second = _imp.create_dynamic(spec)
        assert first is not second
        _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as error:
            print(error)
        """
    )
    assert done.stdout == "Module 'norvex_core' has already been imported. Re-initialisation is not supported.\n"


@pytest.mark.skipif(
    sys.version_info >= (3, 12),
    reason="from 3.12 the host itself refuses the import in an isolated subinterpreter",
)
def test_second_interpreter_is_refused_and_first_unaffected():
    done = run_python(
        """
        import _xxsubinterpreters as interpreters
        import norvex_computer.norvex_core as m
        m._validSetup_ = True
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import norvex_computer.norvex_core")
        except interpreters.RunFailedError as error:
            print(error)
        finally:
            interpreters.destroy(interp)
        print(m._validSetup_)
        """
    )
    assert done.stdout == (
        "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.\nTrue\n"
    )


@pytest.mark.parametrize(
    "host, expected",
    [
        ("clr", "ModuleNotFoundError No module named 'clr'"),
        ("pythoncom", "OSError COM runtime missing"),
    ],
)
def test_failed_host_import_fails_the_import_and_a_later_import_starts_afresh(host, expected):
    done = run_python(
        f"""
        import importlib.abc, importlib.util, sys

        class Failing(importlib.abc.Loader):
            def create_module(self, spec):
                return None
            def exec_module(self, module):
                raise OSError("COM runtime missing")

        class Block(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "clr" == {host!r}:
                    raise ModuleNotFoundError("No module named 'clr'", name="clr")
                if name == "pythoncom" == {host!r}:
                    return importlib.util.spec_from_loader(name, Failing())
                return None

        blocker = Block()
        sys.meta_path.insert(0, blocker)
        try:
            import norvex_computer.norvex_core
        except Exception as error:
            print(type(error).__name__, error)
        assert "norvex_computer.norvex_core" not in sys.modules
        sys.meta_path.remove(blocker)
        sys.modules.pop({host!r}, None)
        import norvex_computer.norvex_core as m
        print(m._validSetup_, m._dlls_, m._CultureInfo_)
        """
    )
    assert done.stdout.splitlines() == [expected, "False [] None"]


def test_import_prints_nothing_and_captures_print_and_open_once():
    done = run_python(
        """
        import builtins, io, sys
        original_print, original_open = builtins.print, builtins.open
        import norvex_computer.norvex_core as m
        builtins.print = builtins.open = None
        m._validSetup_ = True
        captured = io.StringIO()
        sys.stdout, real = captured, sys.stdout
        try:
            m.solve("no/such/file.velm", "Aster", False)
        finally:
            sys.stdout = real
            builtins.print, builtins.open = original_print, original_open
        print(repr(captured.getvalue()))
        """
    )
    assert done.stdout == "'Invalid filename\\n'\n"
    assert done.stderr == ""


def test_builtins_are_untouched(core):
    assert builtins.print is print and "Enum" not in builtins.__dict__


def test_namespace_reads_see_every_rebinding(core, tmp_path):
    """Reads of the namespace are remembered only while it is unchanged."""
    core._validSetup_ = True
    core._dllPath_ = core._exePath_ = str(tmp_path)
    core._dlls_ = ["a.dll"]
    for _ in range(2):  # the second call reads what the first remembered
        assert core.load_dll("a.dll") is None
    core._dlls_ = ["b.dll"]
    with pytest.raises(FileNotFoundError, match="DLL 'a.dll' not found."):
        core.load_dll("a.dll")
    vars(core)["_validSetup_"] = 0  # falsy, and set through the dictionary itself
    with pytest.raises(OSError, match="Invalid setup"):
        core.load_dll("b.dll")
    core._validSetup_ = True
    del core._dlls_
    with pytest.raises(NameError, match="_dlls_"):
        core.load_dll("b.dll")
