"""pytest fixtures that run automation scripts against an emulated Norvex
installation, so they can be tested on any machine, in CI, without the
product. Copy this file next to your own tests."""

import os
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
    # them at the installation does what NORVEX_SETTINGS_DIR does when the
    # package is imported. The emulated object model reads the variable
    # itself whenever it needs a setting (the fre writer's options).
    previous = os.environ.get("NORVEX_SETTINGS_DIR")
    os.environ["NORVEX_SETTINGS_DIR"] = norvex_installation.settings_dir
    norvex_core._settingsPath_ = norvex_installation.settings_path
    norvex_core._dataSourcesPath_ = norvex_installation.data_sources_path
    assert cc.setup_norvex_computer(norvex_installation.root, cc.NorvexModule.Conduvia)
    yield
    cc.disposeSolution()
    if previous is None:
        del os.environ["NORVEX_SETTINGS_DIR"]
    else:
        os.environ["NORVEX_SETTINGS_DIR"] = previous
