"""The installation command: layout, settings documents, samples, and an
installation that the object model and the solver programs work with."""

import json
import os
import subprocess
import sys

import pytest

from norvex_emulation import install, native

try:
    native.binary_path("aster")
    BUILT = True
except FileNotFoundError:
    BUILT = False

needs_binaries = pytest.mark.skipif(not BUILT, reason="compiled products not built")


@pytest.fixture(scope="module")
def installation(tmp_path_factory):
    return install.create_installation(str(tmp_path_factory.mktemp("inst") / "Norvex"))


@pytest.fixture(scope="module")
def om(installation):
    """The object-model types, from the assemblies the installation loaded."""
    from Norvex.SDK import NorvexModule
    from Norvex.Conduvia.Core import Model
    from Norvex.Conduvia.Project import ProjectViewModel
    return NorvexModule, Model, ProjectViewModel


def settings_value(document, family, subfamily, name):
    """The walk of the set-up over the product settings document."""
    value = None
    for fam in document["Families"]:
        if fam["Name"] == family:
            for sub in fam["SubFamilies"]:
                if sub["Name"] == subfamily:
                    for entry in sub["Settings"]:
                        if entry["Name"] == name:
                            value = entry["Value"]
    return value


@needs_binaries
def test_layout(installation):
    inst = installation
    assert sorted(os.listdir(inst.extensions)) == sorted(
        install.ASSEMBLIES + ("Norvex.PipeStress.lib",))
    for program in (inst.aster_path, inst.pipestress_path):
        assert os.access(program, os.X_OK)
    for folder in (inst.data_dir, inst.projects_dir, inst.samples_dir):
        assert os.path.isdir(folder)
    assert inst.settings_dir == os.path.dirname(inst.settings_path) == \
        os.path.dirname(inst.data_sources_path)
    assert inst.environment() == {"NORVEX_SETTINGS_DIR": inst.settings_dir}
    assert all(isinstance(getattr(inst, name), str) for name in vars(inst))


@needs_binaries
def test_settings_documents(installation):
    with open(installation.settings_path, encoding="utf-8") as stream:
        settings = json.load(stream)
    assert settings_value(settings, "ASTER", "PATH", "WINDOWS SOLVER PATH") == \
        installation.aster_path
    assert settings_value(settings, "PIPESTRESS", "PATH", "SOLVER PATH") == \
        installation.pipestress_path
    for name in ("MAX FIELD LENGTH", "GENERATE RESTRAINTS INLINE",
                 "GENERATE DLCS INLINE", "GENERATE INDI INLINE"):
        int(settings_value(settings, "PIPESTRESS", "FRE", name))
    assert settings_value(settings, "PIPESTRESS", "FRE", "ROTATION UNITS") == "Degrees"
    assert int(settings_value(settings, "CONDUVIA", "UNITS", "USE IMPERIAL NOTATION")) == 0
    with open(installation.data_sources_path, encoding="utf-8") as stream:
        sources = json.load(stream)
    assert (sources["CurrentDatasDirectory"], sources["CurrentProjectsDirectory"]) == \
        (installation.data_dir, installation.projects_dir)


@needs_binaries
def test_samples_and_sample_project(installation, om):
    NorvexModule, Model, ProjectViewModel = om
    for path, module in ((installation.sample_piping_velm, NorvexModule.Conduvia),
                         (installation.sample_structure_velm, NorvexModule.Framvia)):
        velm = Model()
        velm.LoadFromFile(path)
        assert velm.Module == module and velm.ElementCount >= 3
        assert any(name.endswith(".thf") for name in os.listdir(os.path.dirname(path)))
    view = ProjectViewModel(None)
    view.LoadFromFile(os.path.join(installation.sample_project_dir, "Sample Plant.project"))
    assert list(view.StudyNames) == ["Piping", "Structure"]
    assert view.GetStudy("Structure").LoadModel().ElementCount == 3


@needs_binaries
def test_installation_works_from_a_fresh_process(installation):
    """Settings found beside Extensions, fre deck written, pipestress run."""
    workdir = os.path.dirname(installation.sample_piping_velm)
    env = {k: v for k, v in os.environ.items() if k != "NORVEX_SETTINGS_DIR"}
    code = """if True:
        import os, subprocess, clr, pythoncom
        ext = %r
        for name in ("Norvex.SDK.dll", "Norvex.Conduvia.Core.dll"):
            clr.AddReference(os.path.join(ext, name))
        from Norvex.SDK import NorvexApplication
        from Norvex.Conduvia.Core import Model, PSLibrary
        settings = NorvexApplication().GetSettingsController()
        PSLibrary.Initialize(os.path.join(ext, "Norvex.PipeStress.lib"))
        velm = Model()
        velm.LoadFromFile(%r)
        fre = os.path.join(%r, "conception.fre")
        velm.WriteFreFile(fre, None, int(settings.GetSettingValue("PIPESTRESS", "MAX FIELD LENGTH")),
                          1, False, False, True, False, True, False, None, None)
        run = subprocess.run([settings.GetSettingValue("PIPESTRESS", "SOLVER PATH"),
                              "conception.fre"], cwd=%r)
        print(run.returncode)
    """ % (installation.extensions, installation.sample_piping_velm, workdir, workdir)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True,
                            text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == "0"


@needs_binaries
def test_command_line_and_rerun_keep_the_sample_project(tmp_path, om):
    ProjectViewModel = om[2]
    root = str(tmp_path / "inst")
    run = subprocess.run([sys.executable, "-m", "norvex_emulation", "install", root],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "export NORVEX_SETTINGS_DIR=%s" % os.path.join(root, "Settings") in run.stdout
    project = os.path.join(root, "Projects", "Sample Plant")
    view = ProjectViewModel(None)
    view.LoadFromFile(os.path.join(project, "Sample Plant.project"))
    view.SetCurrentStudy("Structure")
    view.DeleteCurrentStudy()
    install.create_installation(root)
    view.LoadFromFile(os.path.join(project, "Sample Plant.project"))
    assert list(view.StudyNames) == ["Piping"]


def test_missing_binaries_fail_clearly(tmp_path, monkeypatch):
    def missing(name):
        raise FileNotFoundError("%s is not installed" % name)
    monkeypatch.setattr(native, "binary_path", missing)
    with pytest.raises(install.InstallationError, match="pip install"):
        install.create_installation(str(tmp_path / "inst"))
    assert not os.path.exists(tmp_path / "inst")


@needs_binaries
def test_target_must_be_a_directory(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(install.InstallationError, match="not a directory"):
        install.create_installation(str(tmp_path / "file"))
