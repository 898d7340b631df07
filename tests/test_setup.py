"""The set-up: binding the module to an installation, what each failure
leaves behind, and pointing the module at an installation's settings
documents through the environment."""

import json
import os
import shutil
import signal
import subprocess
import sys
import types

import pytest

from support import (SETUP_ERROR, SIGNALS, UNDECODABLE_NAMES, Double, Journal, child_environment, install_namespace,
                     posix_only, run_python)

ASSEMBLIES = ("Norvex.SDK.dll", "Norvex.Conduvia.Core.dll")
# Variables the set-up writes, apart from _validSetup_.
WRITTEN = ("_CultureInfo_", "_exePath_", "_dllPath_", "_Aster_", "_PipeStress_", "_dataPath_",
           "_projectPath_", "_Application_", "_commandController_")


def make_installation(base, installation, *, extensions=ASSEMBLIES, settings=None, data_sources=None):
    """A small installation under `base`: the given files of the emulated
    installation's extensions directory (None: no Extensions directory) and
    the two settings documents, copied or replaced by the given bytes."""
    root = base / "Conduvia"
    root.mkdir()
    if extensions is not None:
        (root / "Extensions").mkdir()
        for name in extensions:
            shutil.copy(os.path.join(installation.extensions, name), root / "Extensions" / name)
    docs = base / "Settings"
    docs.mkdir()
    for name, source, content in (("Conduvia.settings", installation.settings_path, settings),
                                  ("DataSources.settings", installation.data_sources_path, data_sources)):
        if content is None:
            shutil.copy(source, docs / name)
        else:
            (docs / name).write_bytes(content)
    return str(root), str(docs / "Conduvia.settings"), str(docs / "DataSources.settings")


@pytest.fixture
def fresh(initial_values):
    """The module right after import, culture of this thread set elsewhere."""
    from System.Globalization import CultureInfo
    from System.Threading import Thread

    Thread.CurrentThread.CurrentCulture = CultureInfo("fr-FR")
    Thread.CurrentThread.CurrentUICulture = CultureInfo("fr-FR")
    return initial_values


def thread_cultures():
    from System.Threading import Thread

    return Thread.CurrentThread.CurrentCulture.Name, Thread.CurrentThread.CurrentUICulture.Name


# --- the steps, against recording doubles -----------------------------------


@pytest.fixture
def doubles(initial_values, monkeypatch, tmp_path):
    core = initial_values
    journal = Journal()
    monkeypatch.setattr(core, "clr", Double(journal, "clr"))
    install_namespace(monkeypatch, "System.Globalization", journal, CultureInfo=None)
    install_namespace(monkeypatch, "System.Threading", journal, Thread=None)
    install_namespace(monkeypatch, "Norvex.SDK", journal, NorvexApplication=None)
    install_namespace(monkeypatch, "Norvex.Conduvia.Core", journal, CommandController=None)
    for name in ("load_dll", "FindSolverPaths", "FindDataProjectPaths"):
        monkeypatch.setattr(core, name, Double(journal, name))
    journal.results["FindSolverPaths"] = ("A", "P")
    journal.results["FindDataProjectPaths"] = ["D", "R"]

    root = tmp_path / "install"
    (root / "Extensions").mkdir(parents=True)
    core._settingsPath_ = str(tmp_path / "Conduvia.settings")
    core._dataSourcesPath_ = str(tmp_path / "DataSources.settings")
    with open(core._settingsPath_, "w", encoding="utf-8") as f:
        json.dump({"Families": [], "Nom": "é"}, f, ensure_ascii=False)
    with open(core._dataSourcesPath_, "w", encoding="utf-8") as f:
        json.dump({"CurrentDatasDirectory": "d"}, f)
    return core, journal, str(root)


def test_steps_in_order(doubles):
    core, journal, root = doubles
    assert core.setup_norvex_computer(root, core.NorvexModule.All) is True

    culture = core._CultureInfo_
    application = core._Application_
    controller = core._commandController_
    assert repr(culture) == "<double CultureInfo()>"
    assert repr(application) == "<double NorvexApplication()>"
    assert repr(controller) == "<double CommandController()>"
    assert journal == [
        ("clr.AddReference", ("mscorlib",), {}),
        ("CultureInfo", ("en-US",), {}),
        ("Thread.CurrentThread.CurrentCulture=", (culture,), {}),
        ("Thread.CurrentThread.CurrentUICulture=", (culture,), {}),
        ("FindSolverPaths", ({"Families": [], "Nom": "é"},), {}),
        ("FindDataProjectPaths", ({"CurrentDatasDirectory": "d"},), {}),
        ("load_dll", ("Norvex.SDK.dll",), {}),
        ("NorvexApplication", (), {}),
        ("load_dll", ("Norvex.Conduvia.Core.dll",), {}),
        ("CommandController", (), {}),
        ("CommandController().SetApplication", (application,), {}),
    ]
    assert core._exePath_ is root
    assert core._dllPath_ == os.path.join(root, "Extensions")
    assert (core._Aster_, core._PipeStress_, core._dataPath_, core._projectPath_) == ("A", "P", "D", "R")


def test_the_flag_is_set_before_the_loads(doubles):
    core, journal, root = doubles
    seen = []
    journal.results["load_dll"] = lambda name: seen.append(core._validSetup_)
    core.setup_norvex_computer(root, core.NorvexModule.Conduvia)
    assert seen == [True, True]


def test_the_documents_are_read_as_utf8_text_and_closed(doubles, monkeypatch):
    core, journal, root = doubles
    files = []

    def load(f):
        files.append((f, f.mode, f.encoding, f.closed))
        return json.loads(f.read())

    monkeypatch.setattr(core, "json", types.SimpleNamespace(load=load))
    core.setup_norvex_computer(root, core.NorvexModule.Conduvia)
    assert [(mode, encoding, closed) for _, mode, encoding, closed in files] == [("r", "utf-8", False)] * 2
    assert [f.name for f, *_ in files] == [core._settingsPath_, core._dataSourcesPath_]
    assert all(f.closed for f, *_ in files)

    def fail(f):
        files.append((f, f.mode, f.encoding, f.closed))
        raise ZeroDivisionError("parse")

    files.clear()
    monkeypatch.setattr(core, "json", types.SimpleNamespace(load=fail))
    with pytest.raises(ZeroDivisionError, match="parse"):
        core.setup_norvex_computer(root, core.NorvexModule.Conduvia)
    assert len(files) == 1 and files[0][0].closed


@pytest.mark.parametrize(
    "result, error",
    [
        (("A", "P", "X"), "too many values to unpack (expected 2)"),
        (["A"], "not enough values to unpack (expected 2, got 1)"),
        (None, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_a_replaced_search_must_give_a_pair(doubles, result, error):
    core, journal, root = doubles
    journal.results["FindSolverPaths"] = lambda settings: result
    with pytest.raises((ValueError, TypeError)) as raised:
        core.setup_norvex_computer(root, core.NorvexModule.Conduvia)
    assert str(raised.value) == error
    assert core._Aster_ is None and core._PipeStress_ is None


# --- end to end against the emulated installation ------------------------------


@pytest.mark.parametrize("member", ["All", "Conduvia", "Framvia"])
def test_first_and_second_successful_set_up(fresh, installation, capsys, member):
    core = fresh
    core._settingsPath_ = installation.settings_path
    core._dataSourcesPath_ = installation.data_sources_path
    module = getattr(core.NorvexModule, member)

    assert core.setup_norvex_computer(installation.root, module) is True
    assert capsys.readouterr().out == "Norvex.SDK.dll loaded\nNorvex.Conduvia.Core.dll loaded\n"
    assert thread_cultures() == ("en-US", "en-US")
    assert core._validSetup_ is True
    assert core._exePath_ == installation.root
    assert core._dllPath_ == installation.extensions
    assert (core._Aster_, core._PipeStress_) == (installation.aster_path, installation.pipestress_path)
    assert (core._dataPath_, core._projectPath_) == (installation.data_dir, installation.projects_dir)
    assert core._CultureInfo_.Name == "en-US"
    assert type(core._Application_).__name__ == "NorvexApplication"
    assert type(core._commandController_).__name__ == "CommandController"
    assert core._dlls_ == list(ASSEMBLIES)

    first = {name: getattr(core, name) for name in ("_CultureInfo_", "_Application_", "_commandController_")}
    assert core.setup_norvex_computer(installation.root + os.sep, module) is True
    assert capsys.readouterr().out == ""
    for name, value in first.items():
        assert getattr(core, name) is not value, name
    assert core._dllPath_ == installation.extensions  # no doubled separator
    assert core._dlls_ == list(ASSEMBLIES)


def test_without_extensions_directory(fresh, installation, tmp_path, capsys):
    core = fresh
    root, core._settingsPath_, core._dataSourcesPath_ = make_installation(tmp_path, installation, extensions=None)
    assert core.setup_norvex_computer(root, core.NorvexModule.Conduvia) is False
    assert core._validSetup_ is False
    assert core._exePath_ == root and core._dllPath_ == os.path.join(root, "Extensions")
    assert (core._Aster_, core._dataPath_) == (installation.aster_path, installation.data_dir)
    assert core._Application_ is None and core._commandController_ is None
    assert capsys.readouterr().out == ""


def test_a_set_up_without_extensions_after_a_good_one_invalidates_it(set_up, installation, tmp_path):
    core = set_up
    application, controller = core._Application_, core._commandController_
    root, core._settingsPath_, core._dataSourcesPath_ = make_installation(tmp_path, installation, extensions=None)
    assert core.setup_norvex_computer(root, core.NorvexModule.Conduvia) is False
    assert core._Application_ is application and core._commandController_ is controller
    with pytest.raises(OSError) as raised:
        core.load_dll("Norvex.SDK.dll")
    assert raised.value.args == (SETUP_ERROR,)


BAD_UTF8 = '{"Families": [], "Name": "caf\u00e9"}'.encode("latin-1")


@pytest.mark.parametrize(
    "settings, data_sources, error, match, written",
    [
        pytest.param(b"{not json", None, json.JSONDecodeError, None, ("_exePath_", "_dllPath_"), id="settings not JSON"),
        pytest.param(b"", None, json.JSONDecodeError, None, ("_exePath_", "_dllPath_"), id="settings empty"),
        pytest.param(BAD_UTF8, None, UnicodeDecodeError, None, ("_exePath_", "_dllPath_"), id="settings not UTF-8"),
        pytest.param(b'{"Version": 1}', None, KeyError, "Families", ("_exePath_", "_dllPath_"),
                     id="settings without Families"),
        pytest.param(b'{"Families": [{"Name": "ASTER"}]}', None, KeyError, "SubFamilies",
                     ("_exePath_", "_dllPath_"), id="settings ASTER without SubFamilies"),
        pytest.param(b'{"Families": 1}', None, TypeError, None, ("_exePath_", "_dllPath_"),
                     id="settings Families a number"),
        pytest.param(b'[]', None, TypeError, None, ("_exePath_", "_dllPath_"), id="settings an array"),
        pytest.param(None, b"\xff\xfe{}", UnicodeDecodeError, None,
                     ("_exePath_", "_dllPath_", "_Aster_", "_PipeStress_"), id="data sources not UTF-8"),
        pytest.param(None, b'{"CurrentDatasDirectory": "x",}', json.JSONDecodeError, None,
                     ("_exePath_", "_dllPath_", "_Aster_", "_PipeStress_"), id="data sources not JSON"),
        pytest.param(None, b'{"CurrentProjectsDirectory": "p"}', KeyError, "CurrentDatasDirectory",
                     ("_exePath_", "_dllPath_", "_Aster_", "_PipeStress_"), id="data sources without data directory"),
        pytest.param(None, b'"text"', TypeError, None,
                     ("_exePath_", "_dllPath_", "_Aster_", "_PipeStress_"), id="data sources a string"),
    ],
)
def test_broken_documents(fresh, installation, tmp_path, capsys, settings, data_sources, error, match, written):
    core = fresh
    root, core._settingsPath_, core._dataSourcesPath_ = make_installation(
        tmp_path, installation, settings=settings, data_sources=data_sources)
    with pytest.raises(error) as raised:
        core.setup_norvex_computer(root, core.NorvexModule.Conduvia)
    if match is not None:
        assert raised.value.args == (match,)
    expected = {"_CultureInfo_", *written}
    for name in WRITTEN:
        assert (getattr(core, name) is not None) == (name in expected), name
    assert core._validSetup_ is False and core._dlls_ == []
    assert thread_cultures() == ("en-US", "en-US")
    assert capsys.readouterr().out == ""


def test_a_failure_while_reading_keeps_an_earlier_valid_set_up(set_up, installation, tmp_path):
    core = set_up
    root, core._settingsPath_, core._dataSourcesPath_ = make_installation(tmp_path, installation, settings=b"{")
    with pytest.raises(json.JSONDecodeError):
        core.setup_norvex_computer(root, core.NorvexModule.Conduvia)
    assert core._validSetup_ is True and core._exePath_ == root


@pytest.mark.parametrize(
    "missing",
    [
        ("directory",),
        ("_settingsPath_",),
        ("_dataSourcesPath_",),
        ("directory", "_settingsPath_", "_dataSourcesPath_"),
        ("_settingsPath_", "_dataSourcesPath_"),
    ],
    ids=["directory", "settings", "data sources", "all three: directory first", "both documents: settings first"],
)
def test_missing_directory_or_document(fresh, installation, tmp_path, missing):
    core = fresh
    root, core._settingsPath_, core._dataSourcesPath_ = make_installation(tmp_path, installation)
    for name in reversed(missing):
        if name == "directory":
            root = path = str(tmp_path / "nowhere")
        else:
            path = getattr(core, name)
            os.remove(path)
    with pytest.raises(FileNotFoundError) as raised:
        core.setup_norvex_computer(root, core.NorvexModule.Conduvia)
    assert raised.value.args == (f"The directory '{path}' does not exist.",)
    assert core._CultureInfo_.Name == "en-US" and thread_cultures() == ("en-US", "en-US")
    assert all(getattr(core, name) is None for name in WRITTEN if name != "_CultureInfo_")


@pytest.mark.parametrize(
    "directory, error, message",
    [
        ("x" * 100_000, FileNotFoundError, "The directory '" + "x" * 100_000 + "' does not exist."),
        ("/tmp/nul\0here", FileNotFoundError, "The directory '/tmp/nul\0here' does not exist."),
        (-1, FileNotFoundError, "The directory '-1' does not exist."),
        (None, TypeError, None),
        (["/"], TypeError, None),
    ],
    ids=["very long", "NUL", "bad descriptor", "None", "list"],
)
def test_bad_installation_directory(fresh, installation, directory, error, message):
    core = fresh
    core._settingsPath_ = installation.settings_path
    core._dataSourcesPath_ = installation.data_sources_path
    with pytest.raises(error) as raised:
        core.setup_norvex_computer(directory, core.NorvexModule.Conduvia)
    if message is not None:
        assert raised.value.args == (message,)
    assert core._exePath_ is None and core._validSetup_ is False


def test_a_bytes_directory_fails_on_the_extensions_path(fresh, installation):
    core = fresh
    core._settingsPath_ = installation.settings_path
    core._dataSourcesPath_ = installation.data_sources_path
    with pytest.raises(TypeError):
        core.setup_norvex_computer(os.fsencode(installation.root), core.NorvexModule.Conduvia)
    assert core._exePath_ == os.fsencode(installation.root) and core._dllPath_ is None


@pytest.mark.parametrize("absent", ASSEMBLIES)
def test_a_missing_assembly_leaves_the_set_up_valid(fresh, installation, tmp_path, capsys, absent):
    core = fresh
    present = tuple(name for name in ASSEMBLIES if name != absent)
    root, core._settingsPath_, core._dataSourcesPath_ = make_installation(tmp_path, installation,
                                                                         extensions=present)
    with pytest.raises(FileNotFoundError) as raised:
        core.setup_norvex_computer(root, core.NorvexModule.Conduvia)
    assert raised.value.args == (f"DLL '{absent}' not found.",)
    assert core._validSetup_ is True
    assert (core._dataPath_, core._projectPath_) == (installation.data_dir, installation.projects_dir)
    loaded = list(ASSEMBLIES[:ASSEMBLIES.index(absent)])
    assert core._dlls_ == loaded
    assert (core._Application_ is not None) == (absent == "Norvex.Conduvia.Core.dll")
    assert core._commandController_ is None
    assert capsys.readouterr().out == "".join(f"{name} loaded\n" for name in loaded)


# --- the settings documents named through the environment ------------------------

SCRIPT = """
    import norvex_computer as cc
    from norvex_computer import norvex_core as m
    print(m._settingsPath_)
    print(m._dataSourcesPath_)
    if {run!r}:
        print(cc.setup_norvex_computer({root!r}, cc.NorvexModule.Conduvia))
        print(cc._Aster_ == {aster!r}, cc._dataPath_ == {data!r})
"""


def test_the_environment_names_the_settings_directory(installation):
    done = run_python(
        SCRIPT.format(run=True, root=installation.root, aster=installation.aster_path, data=installation.data_dir),
        env=installation.environment(),
    )
    assert done.stdout.splitlines() == [
        installation.settings_path,
        installation.data_sources_path,
        "Norvex.SDK.dll loaded",
        "Norvex.Conduvia.Core.dll loaded",
        "True",
        "True True",
    ]


@pytest.mark.parametrize("env", [{}, {"NORVEX_SETTINGS_DIR": ""}], ids=["unset", "empty"])
def test_without_the_environment_the_fixed_paths_stay(env):
    done = run_python(SCRIPT.format(run=False, root="", aster="", data=""), env=env)
    assert done.stdout.splitlines() == [
        r"C:\ProgramData\Norvex\Conduvia\Settings\Conduvia.settings",
        r"C:\ProgramData\Norvex\Conduvia\Settings\DataSources.settings",
    ]


WITH_SCRIPT = """
import builtins, json, types
real_open = builtins.open
answer = None

class Manager:
    # a context manager around the real file whose __exit__ answers `answer`
    def __init__(self, *args, **kwargs):
        self.file = real_open(*args, **kwargs)
    def __enter__(self):
        return self.file
    def __exit__(self, *exc):
        self.file.close()
        return answer

builtins.open = Manager
import norvex_computer.norvex_core as m
builtins.open = real_open

def unbound(name):
    # the host's own message for a local read before it is bound
    try:
        exec("def f():\\n    if False:\\n        {{0}} = 1\\n    return {{0}}\\nf()".format(name), {{}})
    except UnboundLocalError as error:
        return str(error)

def load(file):
    if file.name.endswith({failing!r}):
        raise ZeroDivisionError("parse")
    return json.load(file)

m.json = types.SimpleNamespace(load=load)
for answer in (True, 1, "yes", 0, "", None):
    try:
        m.setup_norvex_computer({root!r}, m.NorvexModule.Conduvia)
        print("returned")
    except UnboundLocalError as error:
        print(str(error) == unbound({local!r}))
    except ZeroDivisionError:
        print("raised")
"""


@pytest.mark.parametrize(
    "failing, local",
    [("Conduvia.settings", "settings"), ("DataSources.settings", "dataSources")],
)
def test_settings_reads_follow_with_semantics(installation, failing, local):
    """An __exit__ that answers true suppresses the parse error: the with
    statement ends normally and the document is never bound."""
    done = run_python(WITH_SCRIPT.format(failing=failing, local=local, root=installation.root),
                      env=installation.environment())
    assert done.stdout.splitlines() == ["True"] * 3 + ["raised"] * 3


def test_module_uses_its_own_builtins_whatever_the_caller_runs_with(set_up):
    """A caller with its own __builtins__ changes nothing the module imports
    or calls."""
    imported = []

    def foreign_import(*args, **kwargs):
        imported.append(args[0])
        raise ImportError("foreign __import__")

    scope = {"core": set_up, "__builtins__": {"__import__": foreign_import}}
    exec("velm = core.createPipingVelm()\nfound = core.findNameSpaceAndAssembly('Model')", scope)
    assert imported == []
    assert scope["velm"] is not None and scope["found"] != (None, None)


FRAMES = """
import builtins, os, shutil
import norvex_computer as cc
import clr
# The bridge itself imports a helper module through the calling frame the
# first time it weighs a call's overloads: done here, from a plain frame.
from System.Globalization import CultureInfo
CultureInfo("en-US")
calls = []
hook = lambda *args, **kwargs: calls.append(args[0])
study = shutil.copytree(os.path.dirname({model!r}), os.path.join({work!r}, "study"))
code = r'''
assert cc.setup_norvex_computer({root!r}, cc.NorvexModule.Conduvia)
project = cc.addPipingProject({work!r}, "plant", "study", 800, 600)
solution = cc.solve(os.path.join(study, "piping.velm"), "PipeStress", True)
'''
# the caller's frame: builtins without __import__, then with a hook of its own
for frame_builtins in ({{}}, {{"__import__": hook}}):
    scope = {{"cc": cc, "os": os, "study": study, "__builtins__": frame_builtins}}
    exec(code, scope)
    print(os.path.basename(scope["project"]), scope["solution"].Status)
    shutil.rmtree(scope["project"])
print("frame hook", calls)
# the host's own __import__ replaced: the module's imports of .NET types go
# through it, none of its own machinery's
original = builtins.__import__
def recording(name, *args, **kwargs):
    calls.append(name)
    return original(name, *args, **kwargs)
builtins.__import__ = recording
exec(code, {{"cc": cc, "os": os, "study": study}})
builtins.__import__ = original
print(sorted(set(calls) & {{"threading", "time", "signal", "os", "fcntl", "uuid", "builtins", "stat"}}),
      "Norvex.PipeStress.Core" in calls)
"""


def test_module_machinery_does_not_import_through_the_callers_frame(installation, tmp_path):
    """Set-up, project creation and a solve called from a frame whose builtins
    lack __import__, or carry a hook of the caller's: both work, the hook is
    never called.  A replaced builtins.__import__ sees the .NET imports of
    the functions, as their import statements would, and nothing else."""
    done = run_python(FRAMES.format(root=installation.root, model=installation.sample_piping_velm, work=str(tmp_path)),
                      env={**installation.environment(), "TMPDIR": str(tmp_path)})
    lines = [line for line in done.stdout.splitlines() if not line.endswith(" loaded")]
    assert lines == ["plant OK", "plant OK", "frame hook []", "[] True"], done.stdout + done.stderr


# --- Ctrl-C while the runtime starts --------------------------------------------------------

# SIGINT sent at an audit event (its name, and a text its first argument
# holds): from the thread that raised the event, or from another thread of
# the script (the host may then take it on that thread); the script waits
# for it after the set-up.
INTERRUPTED_START = """
import os, signal, sys, threading, time
event_name, text, sender = sys.argv[1], sys.argv[2], sys.argv[3]
go = threading.Event()

def send():
    go.wait()
    os.kill(os.getpid(), signal.SIGINT)

if sender == "thread":
    threading.Thread(target=send, daemon=True).start()

def hook(event, args):
    if event == event_name and args and text in str(args[0]) and not go.is_set():
        go.set()
        if sender == "main":
            send()

sys.addaudithook(hook)
import norvex_computer as cc
print("imported", flush=True)
cc.setup_norvex_computer({root!r}, cc.NorvexModule.Conduvia)
print("set up", flush=True)
for _ in range(1200):
    time.sleep(0.1)
print("not interrupted")
"""


@posix_only(SIGNALS)
@pytest.mark.parametrize("sender", ["main", "thread"])
@pytest.mark.parametrize(
    "trigger",
    [
        ("import", "clr_loader.mono"),
        # host code the runtime runs while it initialises the bridge
        ("compile", "class A(object)"),
        ("compile", "DotNetLoader"),
        ("compile", "class PyErr"),
        ("import", "pythoncom"),
        # the set-up's first .NET import, and an assembly load
        ("import", "System.Globalization"),
        ("import", "Norvex.Conduvia.Core"),
    ],
    ids=lambda trigger: "-".join(trigger),
)
def test_ctrl_c_while_the_runtime_starts(installation, tmp_path, trigger, sender):
    """Ctrl-C during the runtime's start (import) or the assemblies' loads
    (set-up): the script ends with KeyboardInterrupt, never with an abort or
    a runtime dump, and the start that was under way is complete."""
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_START.format(root=installation.root), *trigger, sender],
                          env=child_environment(installation.environment()), capture_output=True, text=True,
                          timeout=180, cwd=str(tmp_path))  # where a crashed runtime leaves its report
    assert done.returncode == -signal.SIGINT, done.stdout + done.stderr
    assert done.stderr.rstrip().endswith("KeyboardInterrupt"), done.stderr
    assert "Python.Runtime" not in done.stderr and "Native stacktrace" not in done.stderr, done.stderr
    assert "not interrupted" not in done.stdout


@posix_only(UNDECODABLE_NAMES)
def test_installation_directory_that_is_not_utf8(installation, tmp_path):
    """The assemblies' paths then cannot cross to the platform: a ValueError
    naming the path, and the interpreter lives on."""
    done = run_python(
        f"""
        import os
        import norvex_computer as cc
        odd = os.path.join({str(tmp_path)!r}, os.fsdecode(b"inst\\xff"))
        os.symlink({installation.root!r}, odd)
        try:
            cc.setup_norvex_computer(odd, cc.NorvexModule.Conduvia)
        except ValueError as error:
            print("refused", ascii(odd)[1:-1] in str(error))
        print("alive")
        """,
        env=installation.environment(),
    )
    assert done.stdout.splitlines()[-2:] == ["refused True", "alive"], done.stdout + done.stderr
