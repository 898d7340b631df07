"""The real bridge (pythonnet on Mono) as the emulation sets it up, the
object-model assemblies it loads, and COM (pythoncom) as the object model
sees it."""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import clr
import pythoncom
from fresh_interpreter import run_fresh
from norvex_emulation import native


def test_import_clr_needs_no_set_up_and_runs_on_mono():
    done = run_fresh("""
        import clr, System
        print(System.Type.GetType("Mono.Runtime") is not None)
        try:
            from System.Windows import Point
        except ImportError:
            print("no Point before WindowsBase")
        clr.AddReference("WindowsBase")
        from System.Windows import Point
        print(Point(810, 340.5))
    """)
    assert done.stdout.split("\n")[:-1] == ["True", "no Point before WindowsBase", "810,340.5"]
    assert done.stderr == ""       # the old-Mono warning of the loader is filtered


def test_default_culture_follows_the_environment():
    code = """
        import clr
        from System.Globalization import CultureInfo
        print(CultureInfo.CurrentCulture.NumberFormat.NumberDecimalSeparator)
    """
    for lang, separator in (("fr_FR.UTF-8", ","), ("C.UTF-8", ".")):
        env = {"LANG": lang, "LC_ALL": None, "LC_NUMERIC": None, "LC_MESSAGES": None}
        assert run_fresh(code, env).stdout.strip() == separator


# The types of each assembly that the module and the installation use.
TYPES = {
    "Norvex.SDK": ["NorvexApplication", "NorvexModule", "NorvexClassInspector",
                   "SettingsController", "ComApartment"],
    "Norvex.Helper": ["FileNameHelper"],
    "Norvex.Conduvia.Core": ["Model", "Layer", "LayerCollection", "CalculationCode",
                             "PipingCode", "StructureCode", "PSLibrary", "CommandController",
                             "CustomCommand", "Solution"],
    "Norvex.Conduvia.Project": ["ProjectViewModel", "StudyModel"],
    "Norvex.Aster.Core": ["AsterSolver"],
    "Norvex.PipeStress.Core": ["PipeStressSolver"],
}


def test_compiled_assemblies_hold_the_object_model():
    assert sorted(name + ".dll" for name in TYPES) == sorted(native.ASSEMBLIES)
    for name, types in TYPES.items():
        assembly = clr.AddReference(native.binary_path(name + ".dll"))
        assert assembly.GetName().Name == name
        assert str(assembly.GetName().Version) == "20.1.0.0"
        exported = {t.Name: t for t in assembly.GetExportedTypes()}
        for type_name in types:
            assert exported[type_name].Namespace == name


# -- COM -----------------------------------------------------------------------


@pytest.fixture
def apartment():
    """Norvex.SDK.ComApartment, and the calling thread without COM after the test."""
    from Norvex.SDK import ComApartment
    yield ComApartment
    while ComApartment.IsInitialized:
        pythoncom.CoUninitialize()


def on_new_thread(function):
    result = []
    thread = threading.Thread(target=lambda: result.append(function()))
    thread.start()
    thread.join()
    return result[0]


def test_com_is_counted_per_thread_in_the_object_model(apartment):
    from System import InvalidOperationException
    with pytest.raises(pythoncom.com_error) as failed:
        pythoncom.CoUninitialize()
    assert failed.value.hresult == pythoncom.CO_E_NOTINITIALIZED
    with pytest.raises(InvalidOperationException, match="requires COM"):
        apartment.RequireInitialized("Run")

    assert pythoncom.CoInitialize() is None
    pythoncom.CoInitialize()
    assert apartment.InitializationCount == 2 and apartment.IsSingleThreaded
    assert on_new_thread(lambda: apartment.IsInitialized) is False
    apartment.RequireInitialized("Run")
    pythoncom.CoUninitialize()
    assert apartment.IsInitialized
    pythoncom.CoUninitialize()
    assert apartment.InitializationCount == 0
    with pytest.raises(pythoncom.com_error):
        pythoncom.CoUninitialize()


def test_com_apartment_cannot_change_while_initialised(apartment):
    pythoncom.CoInitializeEx(pythoncom.COINIT_MULTITHREADED)
    assert not apartment.IsSingleThreaded
    with pytest.raises(pythoncom.com_error) as failed:
        pythoncom.CoInitialize()
    assert failed.value.hresult == pythoncom.RPC_E_CHANGED_MODE
    assert apartment.InitializationCount == 1
    with pytest.raises(TypeError):
        pythoncom.CoInitializeEx(True)


def test_com_before_any_reference_uses_the_emulation_sdk(tmp_path):
    done = run_fresh("""
        import threading, pythoncom, clr
        pythoncom.CoInitialize()
        from Norvex.SDK import ComApartment
        print(ComApartment.IsInitialized)
        t = threading.Thread(target=lambda: print(ComApartment.IsInitialized))
        t.start(); t.join()
    """)
    assert done.stdout.split() == ["True", "False"]


@pytest.mark.parametrize("interrupt", [False, True])
def test_exit_while_a_thread_is_inside_a_dotnet_call(interrupt):
    # The runtime is not shut down at exit: no thread abort, no runtime dump,
    # the interpreter's own exit (status 0, or KeyboardInterrupt on Ctrl-C).
    code = textwrap.dedent("""
        import sys, threading, time, clr
        from System.Threading import Thread
        threading.Thread(target=lambda: Thread.Sleep(20000), daemon=True).start()
        time.sleep(0.2)
        print("ready", flush=True)
        if %r:
            time.sleep(30)
    """ % interrupt)
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith("PYTHONNET_")}
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=environment)
    assert child.stdout.readline() == "ready\n"
    if interrupt:
        child.send_signal(signal.SIGINT)
    _, stderr = child.communicate(timeout=60)
    assert "Unhandled Exception" not in stderr and "ThreadAbort" not in stderr
    if interrupt:
        assert child.returncode in (-signal.SIGINT, 128 + signal.SIGINT)
        assert stderr.rstrip().endswith("KeyboardInterrupt")
    else:
        assert child.returncode == 0 and stderr == ""
