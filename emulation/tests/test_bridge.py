"""The .NET bridge, the base library and COM, through the calls the module
makes (clr.AddReference, namespace imports, cultures, threads, points,
pythoncom)."""

import os
import subprocess
import sys
import textwrap
import threading

import pytest

import clr
import pythoncom
from norvex_emulation import assembly, com, dotnet

ASSEMBLIES = os.path.join(os.path.dirname(assembly.__file__), "assemblies")


def run_fresh(code, env=None):
    """Run ``code`` in a new interpreter (a process whose bridge has
    referenced nothing yet) and return its standard output."""
    environment = dict(os.environ, **(env or {}))
    environment["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.dirname(assembly.__file__))]
        + [p for p in environment.get("PYTHONPATH", "").split(os.pathsep) if p])
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, env=environment)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture
def cultures():
    """Restore the process default culture and this thread's cultures."""
    thread = dotnet.Thread.CurrentThread
    saved = (dotnet.default_culture(), thread._culture, thread._ui_culture)
    yield
    dotnet.set_default_culture(saved[0])
    thread._culture, thread._ui_culture = saved[1], saved[2]


# -- clr ---------------------------------------------------------------------


def test_base_namespaces_after_mscorlib():
    assert "mscorlib" in clr.AddReference("mscorlib").FullName
    from System.Globalization import CultureInfo
    from System.Threading import Thread
    from System.Windows import Point
    import System
    assert System.Globalization.CultureInfo is CultureInfo
    assert issubclass(System.ArgumentException, Exception)
    assert Thread.CurrentThread is Thread.CurrentThread
    assert Point(1, 2).X == 1.0


def test_object_model_namespace_needs_its_assembly():
    out = run_fresh("""
        import os, clr
        from norvex_emulation import dotnet
        d = %r
        def importable():
            try:
                from Norvex.Conduvia.Core import Model
                return True
            except ModuleNotFoundError:
                return False
        print(importable())
        bad = os.path.join(d, "..", "dotnet.py")
        for path in (os.path.join(d, "Missing.dll"), bad, "NoSuchAssembly"):
            try:
                clr.AddReference(path)
            except Exception as error:
                print(type(error).__name__, isinstance(error, dotnet.DotNetException))
        print(importable())
        clr.AddReference(os.path.join(d, "Norvex.Conduvia.Core.dll"))
        print(importable())
        import Norvex.Conduvia.Core as core
        print(core.Model.__name__, core.Layer.__name__)
        try:
            import Norvex.SDK
        except ModuleNotFoundError:
            print("SDK not referenced")
    """ % ASSEMBLIES)
    assert out.split("\n")[:-1] == [
        "False",
        "FileNotFoundException True",
        "BadImageFormatException True",
        "FileNotFoundException True",
        "False", "True", "Model Layer", "SDK not referenced"]


def test_add_reference_by_bare_name_searches_the_module_path():
    out = run_fresh("""
        import sys, clr
        sys.path.insert(0, %r)
        print(clr.AddReference("Norvex.Conduvia.Project").Location.endswith(
            "Norvex.Conduvia.Project.dll"))
        from Norvex.Conduvia.Project import ProjectViewModel
        print(ProjectViewModel.__name__)
    """ % ASSEMBLIES)
    assert out.split() == ["True", "ProjectViewModel"]


GOOD = ("norvex-assembly 1\nassembly A.B\nversion 1.0.0.0\n"
        "namespace A.B\ntype T norvex_emulation.model:Model\n")


@pytest.mark.parametrize("text, reason", [
    ("", "empty"),
    ("assembly A\nversion 1.0.0.0\n", "header"),
    ("norvex-assembly 2\nassembly A\nversion 1.0.0.0\n", "unsupported"),
    ("norvex-assembly 1\nversion 1.0.0.0\n", "missing"),
    ("norvex-assembly 1\nassembly A\nversion 1.0\n", "version"),
    ("norvex-assembly 1\nassembly A\nversion 1.0.0.0\ntype T norvex_emulation.model:Model\n",
     "outside a namespace"),
    ("norvex-assembly 1\nassembly A\nversion 1.0.0.0\nnamespace A\ntype T os:system\n",
     "expected"),
    ("norvex-assembly 1\nassembly A\nversion 1.0.0.0\nnamespace A\nnamespace A\n",
     "twice"),
    ("norvex-assembly 1\nassembly A\nversion 1.0.0.0\nimport os\n", "unknown keyword"),
])
def test_invalid_manifests_are_refused(text, reason):
    with pytest.raises(dotnet.BadImageFormatException, match=reason):
        assembly.parse_manifest(text, "x.dll")


def test_manifest_parsing_and_binary_files(tmp_path):
    manifest = assembly.parse_manifest("# comment\n\n" + GOOD)
    assert (manifest.name, manifest.version) == ("A.B", "1.0.0.0")
    assert manifest.find_type("A.B.T") == ("A.B", "T")
    binary = tmp_path / "native.dll"
    binary.write_bytes(b"\x7fELF\x02\x01\x01\0" + bytes(100))
    with pytest.raises(dotnet.BadImageFormatException):
        clr.AddReference(str(binary))


def test_packaged_manifests_name_their_assemblies_and_types():
    expected = {
        "Norvex.SDK.dll": {"NorvexApplication", "NorvexModule", "NorvexClassInspector"},
        "Norvex.Helper.dll": set(),
        "Norvex.Conduvia.Core.dll": {"Model", "Layer", "PipingCode", "StructureCode",
                                     "PSLibrary", "CommandController",
                                     "CustomCommand", "Solution"},
        "Norvex.Conduvia.Project.dll": {"ProjectViewModel"},
        "Norvex.Aster.Core.dll": {"AsterSolver"},
        "Norvex.PipeStress.Core.dll": {"PipeStressSolver"},
    }
    for file_name, types in expected.items():
        manifest = assembly.read_manifest(os.path.join(ASSEMBLIES, file_name))
        assert manifest.name + ".dll" == file_name
        namespace = manifest.namespaces[manifest.name]
        assert types <= set(namespace)
        for type_name, target in namespace.items():
            assert isinstance(assembly.resolve_target(manifest.name, type_name, target),
                              type)


# -- cultures and threads ----------------------------------------------------


@pytest.mark.parametrize("name, canonical, decimal", [
    ("en-US", "en-US", "."), ("EN-us", "en-US", "."), ("fr-FR", "fr-FR", ","),
    ("de-DE", "de-DE", ","), ("", "", "."), ("invariant", "", "."),
])
def test_culture_number_formats(name, canonical, decimal):
    culture = dotnet.CultureInfo(name)
    assert culture.Name == canonical
    assert culture.NumberFormat.NumberDecimalSeparator == decimal


@pytest.mark.parametrize("args, error", [
    (("xx-XX",), dotnet.CultureNotFoundException),
    ((None,), dotnet.ArgumentNullException),
    ((1033,), TypeError),
    ((), TypeError),
])
def test_culture_constructor_errors(args, error):
    with pytest.raises(error):
        dotnet.CultureInfo(*args)


def test_cultures_are_per_thread_and_new_threads_take_the_default(cultures):
    from System.Globalization import CultureInfo
    from System.Threading import Thread
    Thread.CurrentThread.CurrentCulture = CultureInfo("fr-FR")
    Thread.CurrentThread.CurrentUICulture = CultureInfo("de-DE")
    seen = {}

    def worker():
        seen["before"] = dotnet.current_culture().Name
        Thread.CurrentThread.CurrentCulture = CultureInfo("de-DE")
        seen["after"] = dotnet.current_culture().Name

    dotnet.set_default_culture("en-GB")
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert seen == {"before": "en-GB", "after": "de-DE"}
    assert dotnet.current_culture().Name == "fr-FR"
    assert dotnet.current_ui_culture().Name == "de-DE"
    with pytest.raises(TypeError, match="No method matches given arguments"):
        Thread.CurrentThread.CurrentCulture = "en-US"
    with pytest.raises(dotnet.ArgumentNullException):
        Thread.CurrentThread.CurrentCulture = None


def test_default_culture_from_environment():
    out = run_fresh("""
        from norvex_emulation import dotnet
        print(dotnet.current_culture().NumberFormat.NumberDecimalSeparator)
    """, env={"NORVEX_EMULATION_CULTURE": "fr-FR"})
    assert out.strip() == ","


# -- values, exceptions, overloads ---------------------------------------------


def test_point_coordinates_are_doubles():
    point = dotnet.Point((1920 - 300) / 2, (1080 - 400) // 2)
    assert (point.X, point.Y) == (810.0, 340.0)
    assert isinstance(point.Y, float)
    for args in [("1", 2), (1,), (True, 2), (None, 1)]:
        with pytest.raises(TypeError):
            dotnet.Point(*args)


def test_overload_failure_message_and_exception_shapes():
    with pytest.raises(dotnet.NoMatchingOverloadError) as caught:
        dotnet.check_overload("Model..ctor", (7,), (), (dotnet.String,))
    assert str(caught.value) == \
        "No method matches given arguments for Model..ctor: (<class 'int'>)"
    assert dotnet.check_overload("M", ("a", None), (dotnet.Int32,),
                                 (dotnet.String, dotnet.String)) == 1
    error = dotnet.ArgumentNullException("path")
    assert isinstance(error, dotnet.ArgumentException)
    assert error.ParamName == "path" and "path" in error.Message
    assert dotnet.FileNotFoundException("gone").ToString() == \
        "System.IO.FileNotFoundException: gone"


# -- COM -----------------------------------------------------------------------


def test_com_is_counted_per_thread():
    assert not com.is_initialized()
    with pytest.raises(dotnet.InvalidOperationException):
        com.require_initialized("Run")
    with pytest.raises(pythoncom.com_error):
        pythoncom.CoUninitialize()
    pythoncom.CoInitialize()
    pythoncom.CoInitialize()
    other = []
    thread = threading.Thread(target=lambda: other.append(com.is_initialized()))
    thread.start()
    thread.join()
    assert other == [False]
    com.require_initialized("Run")
    pythoncom.CoUninitialize()
    assert com.is_initialized()
    pythoncom.CoUninitialize()
    assert com.init_count() == 0
    with pytest.raises(pythoncom.com_error):
        pythoncom.CoUninitialize()


def test_com_apartment_cannot_change_while_initialised():
    pythoncom.CoInitializeEx(pythoncom.COINIT_MULTITHREADED)
    try:
        with pytest.raises(pythoncom.com_error):
            pythoncom.CoInitialize()
    finally:
        pythoncom.CoUninitialize()
