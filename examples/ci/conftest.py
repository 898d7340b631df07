"""pytest fixtures that run automation scripts against an emulated Norvex
installation, so they can be tested on any machine, in CI, without the
product. Copy this file next to your own tests."""

from typing import Iterator

import pytest
from norvex_emulation.install import Installation, create_installation

import norvex_computer as cc
from norvex_computer import norvex_core


@pytest.fixture(scope="session")
def norvex_installation(tmp_path_factory: pytest.TempPathFactory) -> Installation:
    """A complete emulated installation (assemblies, solvers, settings,
    samples), laid out once per test session."""
    return create_installation(str(tmp_path_factory.mktemp("norvex") / "Conduvia"))


@pytest.fixture(scope="session")
def norvex(norvex_installation: Installation) -> Iterator[None]:
    """The module set up against the emulated installation."""
    # The set-up reads the two settings documents from these paths; pointing
    # them at the installation does what NORVEX_SETTINGS_DIR does at import.
    norvex_core._settingsPath_ = norvex_installation.settings_path
    norvex_core._dataSourcesPath_ = norvex_installation.data_sources_path
    assert cc.setup_norvex_computer(norvex_installation.root, cc.NorvexModule.Conduvia)
    yield
    cc.disposeSolution()
