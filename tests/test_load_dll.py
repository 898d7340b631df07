"""Library loading: load_dll (.NET assemblies through the bridge) and
load_dll_c (native libraries through ctypes), which share `_dlls_`."""

import os
import shutil
import sys

import pytest

from support import SETUP_ERROR, Double, Journal, posix_only, run_python

# (function, the namespace entry it loads through, the operation called)
LOADERS = [
    pytest.param("load_dll", "clr", "clr.AddReference", id="load_dll"),
    pytest.param("load_dll_c", "ctypes", "ctypes.CDLL", id="load_dll_c"),
]


@pytest.fixture
def dirs(initial_values, tmp_path):
    """An installation directory and its extensions directory, set up by hand."""
    core = initial_values
    exe = tmp_path / "install"
    ext = exe / "Extensions"
    ext.mkdir(parents=True)
    (ext / "Both.dll").write_text("x")
    (exe / "Both.dll").write_text("x")
    (ext / "OnlyExt.dll").write_text("x")
    (exe / "OnlyExe.dll").write_text("x")
    core._validSetup_ = True
    core._exePath_ = str(exe)
    core._dllPath_ = str(ext)
    return core, str(exe), str(ext)


@pytest.fixture
def journal(dirs, monkeypatch):
    """Both loaders replaced by recording doubles."""
    core = dirs[0]
    journal = Journal()
    monkeypatch.setattr(core, "clr", Double(journal, "clr"))
    monkeypatch.setattr(core, "ctypes", Double(journal, "ctypes"))
    return journal


@pytest.mark.parametrize("function, module, operation", LOADERS)
@pytest.mark.parametrize(
    "name, where",
    [("OnlyExt.dll", "ext"), ("OnlyExe.dll", "exe"), ("Both.dll", "ext")],
)
def test_first_load_searches_extensions_then_installation(dirs, journal, capsys, function, module, operation,
                                                          name, where):
    core, exe, ext = dirs
    load = getattr(core, function)
    assert load(name) is None
    assert journal == [(operation, (os.path.join(ext if where == "ext" else exe, name),), {})]
    assert core._dlls_ == [name]
    assert capsys.readouterr().out == f"{name} loaded\n"

    assert load(name) is None
    assert len(journal) == 1
    assert core._dlls_ == [name]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("function, module, operation", LOADERS)
@pytest.mark.parametrize(
    "name, message",
    [
        ("Missing.dll", "DLL 'Missing.dll' not found."),
        ("Bad\0name.dll", "DLL 'Bad\0name.dll' not found."),
        pytest.param("x" * 100_000, "DLL '" + "x" * 100_000 + "' not found.", id="a 100000-character name",
                     marks=posix_only("Windows limits an environment variable to 32767 characters")),
        ("", None),  # the extensions directory itself exists: it is "loaded"
    ],
)
def test_name_in_neither_directory(dirs, journal, capsys, function, module, operation, name, message):
    core = dirs[0]
    load = getattr(core, function)
    if message is None:
        load(name)
        assert core._dlls_ == [""]
        return
    with pytest.raises(FileNotFoundError) as raised:
        load(name)
    assert raised.value.args == (message,)
    assert journal == [] and core._dlls_ == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("function", ["load_dll", "load_dll_c"])
@pytest.mark.parametrize("name", [None, 42, b"OnlyExt.dll", ["OnlyExt.dll"]])
def test_names_of_other_types_give_the_hosts_type_error(dirs, journal, capsys, function, name):
    core = dirs[0]
    with pytest.raises(TypeError):
        getattr(core, function)(name)
    assert journal == [] and core._dlls_ == [] and capsys.readouterr().out == ""


def test_both_functions_share_the_list_of_loaded_names(dirs, journal, capsys):
    core = dirs[0]
    core.load_dll("OnlyExt.dll")
    core.load_dll_c("OnlyExt.dll")
    core.load_dll_c("OnlyExe.dll")
    core.load_dll("OnlyExe.dll")
    assert journal.paths() == ["clr.AddReference", "ctypes.CDLL"]
    assert core._dlls_ == ["OnlyExt.dll", "OnlyExe.dll"]
    assert capsys.readouterr().out == "OnlyExt.dll loaded\nOnlyExe.dll loaded\n"


def test_an_absolute_path_is_used_unchanged_and_recorded(dirs, journal, capsys):
    core, exe, ext = dirs
    absolute = os.path.join(exe, "OnlyExe.dll")
    core.load_dll(absolute)
    core.load_dll(absolute)
    assert journal == [("clr.AddReference", (absolute,), {})]
    assert core._dlls_ == [absolute]
    assert capsys.readouterr().out == f"{absolute} loaded\n"


def test_a_name_in_other_letter_case_is_loaded_again(dirs, journal, capsys):
    core, exe, ext = dirs
    if os.name != "nt":  # on Windows both names are one file already
        shutil.copy(os.path.join(ext, "OnlyExt.dll"), os.path.join(ext, "ONLYEXT.DLL"))
    core.load_dll("OnlyExt.dll")
    core.load_dll("ONLYEXT.DLL")
    assert len(journal) == 2
    assert core._dlls_ == ["OnlyExt.dll", "ONLYEXT.DLL"]


@pytest.mark.parametrize("function, module, operation", LOADERS)
def test_a_failing_load_appends_and_prints_nothing_and_is_retried(dirs, journal, capsys, function, module,
                                                                 operation):
    core = dirs[0]

    def refuse(path):
        raise ValueError("not a library")

    journal.results[operation] = refuse
    with pytest.raises(ValueError, match="not a library"):
        getattr(core, function)("OnlyExt.dll")
    assert core._dlls_ == [] and capsys.readouterr().out == ""

    del journal.results[operation]
    getattr(core, function)("OnlyExt.dll")
    assert journal.paths() == [operation, operation]
    assert core._dlls_ == ["OnlyExt.dll"]


@pytest.mark.parametrize("function", ["load_dll", "load_dll_c"])
def test_guard_comes_before_the_list(dirs, journal, function):
    core = dirs[0]
    core._dlls_.append("OnlyExt.dll")
    core._validSetup_ = 0
    with pytest.raises(OSError) as raised:
        getattr(core, function)("OnlyExt.dll")
    assert raised.value.args == (SETUP_ERROR,)
    assert journal == []


def test_the_real_bridge_and_ctypes_with_the_installation(initial_values, installation, tmp_path, capsys):
    core = initial_values
    core._validSetup_ = True
    core._exePath_ = installation.root
    core._dllPath_ = installation.extensions

    bad = tmp_path / "Broken.dll"
    bad.write_text("not an assembly")
    with pytest.raises(Exception) as raised:
        core.load_dll(str(bad))
    assert "BadImageFormat" in type(raised.value).__name__
    assert core._dlls_ == []

    core.load_dll("Norvex.SDK.dll")
    from Norvex.SDK import NorvexApplication  # noqa: F401  importable once referenced

    with pytest.raises(OSError):
        core.load_dll_c(str(bad))  # ctypes refuses a file that is no library
    core.load_dll_c("Norvex.PipeStress.lib")
    assert core._dlls_ == ["Norvex.SDK.dll", "Norvex.PipeStress.lib"]
    assert capsys.readouterr().out == "Norvex.SDK.dll loaded\nNorvex.PipeStress.lib loaded\n"


def test_loading_makes_the_assembly_and_the_native_library_available(installation):
    done = run_python(
        f"""
        import os, sys
        import norvex_computer.norvex_core as m
        try:
            from Norvex.SDK import NorvexApplication
            print("importable before")
        except ImportError:
            pass
        m._validSetup_ = True
        m._exePath_ = {installation.root!r}
        m._dllPath_ = {installation.extensions!r}
        m.load_dll("Norvex.SDK.dll")
        from Norvex.SDK import NorvexApplication
        lib = {installation.native_library_path!r}
        if sys.platform.startswith("linux"):
            mapped = lambda: lib in open("/proc/self/maps").read()
            print("mapped before", mapped())
            m.load_dll_c("Norvex.PipeStress.lib")
            print("mapped after", mapped())
        """
    )
    assert "importable before" not in done.stdout
    assert done.stdout.startswith("Norvex.SDK.dll loaded\n")
    if sys.platform.startswith("linux"):
        assert done.stdout.endswith("mapped before False\nNorvex.PipeStress.lib loaded\nmapped after True\n")


def test_membership_is_the_hosts_in(dirs, journal):
    core = dirs[0]

    class Matches:
        def __eq__(self, other):
            return other == "OnlyExt.dll"

    class Shouting(str):
        def __eq__(self, other):
            return str.__eq__(self.lower(), other.lower())

        __hash__ = str.__hash__

    core._dlls_.extend([Matches(), "onlyexe.dll"])
    core.load_dll("OnlyExt.dll")
    core.load_dll(Shouting("ONLYEXE.DLL"))
    core.load_dll("".join(["only", "exe.dll"]))
    assert journal == []


def test_a_list_subclass_of_loaded_names_answers_for_itself(dirs, journal, monkeypatch):
    core = dirs[0]

    class Names(list):
        def __contains__(self, name):
            return name == "Claimed.dll"

        def append(self, name):
            list.append(self, name.upper())

    monkeypatch.setattr(core, "_dlls_", Names())
    core.load_dll("Claimed.dll")
    core.load_dll("OnlyExt.dll")
    assert journal.paths() == ["clr.AddReference"]
    assert list(core._dlls_) == ["ONLYEXT.DLL"]
