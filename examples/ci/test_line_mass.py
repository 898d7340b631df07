"""Tests of line_mass against the emulated installation."""

import os
import pathlib
import shutil

import pytest
from norvex_emulation.install import Installation

from line_mass import total_mass


@pytest.fixture
def piping_model(norvex_installation: Installation, tmp_path: pathlib.Path) -> str:
    """A private copy of the installation's sample piping model."""
    sample = os.path.dirname(norvex_installation.sample_piping_velm)
    copy = tmp_path / "piping"
    shutil.copytree(sample, copy)
    return str(copy / os.path.basename(norvex_installation.sample_piping_velm))


@pytest.mark.usefixtures("norvex")
@pytest.mark.parametrize("solver", ["PipeStress", "Aster"])
def test_total_mass_is_positive_and_leaves_the_model_directory_alone(piping_model: str, solver: str) -> None:
    before = sorted(os.listdir(os.path.dirname(piping_model)))
    mass = total_mass(piping_model, solver)
    assert mass is not None and mass > 0
    assert sorted(os.listdir(os.path.dirname(piping_model))) == before


@pytest.mark.usefixtures("norvex")
def test_missing_model_gives_none_and_the_module_says_why(
    tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]
) -> None:
    assert total_mass(str(tmp_path / "missing.velm")) is None
    assert capsys.readouterr().out == "Invalid filename\n"
