"""The object-model boundary: how the module imports .NET types."""

import builtins

import pytest

from support import Double, Journal, install_namespace


def test_imports_go_through_the_current_builtin_import(core, monkeypatch):
    journal = Journal()
    monkeypatch.setattr(core, "_validSetup_", True)
    monkeypatch.setattr(core, "load_dll", Double(journal, "load_dll"))
    install_namespace(monkeypatch, "Norvex.SDK", journal, NorvexModule=None)
    install_namespace(monkeypatch, "Norvex.Conduvia.Core", journal, Model=None, Layer=None)
    seen = []
    original = builtins.__import__

    def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
        seen.append((name, tuple(fromlist or ()), level, globals is core.__dict__, locals))
        return original(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", recording_import)
    core.createPipingVelm()
    assert seen == [
        ("Norvex.SDK", ("NorvexModule",), 0, True, None),
        ("Norvex.Conduvia.Core", ("Model", "Layer"), 0, True, None),
    ]


@pytest.mark.parametrize("namespace", [{}, {"Model": None}])
def test_a_missing_name_is_an_import_error(core, monkeypatch, namespace):
    journal = Journal()
    monkeypatch.setattr(core, "_validSetup_", True)
    monkeypatch.setattr(core, "load_dll", Double(journal, "load_dll"))
    install_namespace(monkeypatch, "Norvex.Conduvia.Core", journal, **namespace)
    with pytest.raises(ImportError) as raised:
        core.createVelm(1)
    missing = "Layer" if namespace else "Model"
    assert str(raised.value).startswith(f"cannot import name '{missing}' from 'Norvex.Conduvia.Core'")
    assert raised.value.name == "Norvex.Conduvia.Core"
