import signal

import pytest

from support import VARIABLES

# Children that the tests interrupt must start with SIGINT's default
# disposition.  Started from a shell without job control (`nohup ... &`),
# the suite has SIGINT ignored, which every child would inherit; handled
# here, SIGINT is back at its default in every program the suite starts.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def core():
    """The extension module, with its namespace restored after the test:
    variables, replaced functions and the contents of `_dlls_`."""
    from norvex_computer import norvex_core

    saved = dict(norvex_core.__dict__)
    dlls = list(norvex_core._dlls_)
    yield norvex_core
    namespace = norvex_core.__dict__
    for name in [n for n in namespace if n not in saved]:
        del namespace[name]
    namespace.update(saved)
    norvex_core._dlls_[:] = dlls


@pytest.fixture
def initial_values(core):
    """Puts every variable back to its value right after import."""
    for name in VARIABLES:
        if name == "_dlls_":
            core._dlls_.clear()
        elif name == "_validSetup_":
            core._validSetup_ = False
        elif name not in ("_settingsPath_", "_dataSourcesPath_"):
            setattr(core, name, None)
    return core


@pytest.fixture(scope="session")
def installation(tmp_path_factory):
    """A complete emulated installation, laid out once for the test session.
    Tests that change files copy what they need into their own tmp_path."""
    from norvex_emulation.install import create_installation

    return create_installation(str(tmp_path_factory.mktemp("install") / "Conduvia"))


@pytest.fixture
def set_up(core, installation, monkeypatch):
    """The module set up against the emulated installation.  The emulated
    settings controller reads the documents named by NORVEX_SETTINGS_DIR, as
    the package does for the set-up."""
    monkeypatch.setenv("NORVEX_SETTINGS_DIR", installation.settings_dir)
    core._settingsPath_ = installation.settings_path
    core._dataSourcesPath_ = installation.data_sources_path
    assert core.setup_norvex_computer(installation.root, core.NorvexModule.Conduvia) is True
    return core
