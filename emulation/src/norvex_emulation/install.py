"""Lay out a complete emulated installation in a directory.

Layout (README.md describes each file):

    ROOT/Extensions/   the six object-model assemblies and Norvex.PipeStress.lib
                       (on Windows also Norvex.WindowsBase.dll)
    ROOT/Solvers/Aster/aster, ROOT/Solvers/PipeStress/pipestress (.exe on Windows)
    ROOT/Settings/     Conduvia.settings and DataSources.settings
    ROOT/Data/         the data directory (empty)
    ROOT/Projects/     the projects directory, with the project "Sample Plant"
    ROOT/Samples/      Piping/piping.velm + piping.thf, Structure/frame.velm + frame.thf
"""

import math
import os
import shlex

from norvex_emulation import storage
from norvex_emulation.native import (ASSEMBLIES, ASTER_PROGRAM, NATIVE_LIBRARY,
                                     PIPESTRESS_PROGRAM, SUPPORT_ASSEMBLIES)

SETTINGS_FILE = "Conduvia.settings"
DATA_SOURCES_FILE = "DataSources.settings"
SAMPLE_PROJECT = "Sample Plant"


class InstallationError(RuntimeError):
    """The installation cannot be laid out."""


class Installation:
    """The paths of an emulated installation (all absolute strings)."""

    def __init__(self, root):
        join = os.path.join
        self.root = root
        self.extensions = join(root, "Extensions")
        self.native_library_path = join(self.extensions, NATIVE_LIBRARY)
        self.settings_dir = join(root, "Settings")
        self.settings_path = join(self.settings_dir, SETTINGS_FILE)
        self.data_sources_path = join(self.settings_dir, DATA_SOURCES_FILE)
        self.aster_path = join(root, "Solvers", "Aster", ASTER_PROGRAM)
        self.pipestress_path = join(root, "Solvers", "PipeStress", PIPESTRESS_PROGRAM)
        self.data_dir = join(root, "Data")
        self.projects_dir = join(root, "Projects")
        self.samples_dir = join(root, "Samples")
        self.sample_piping_velm = join(self.samples_dir, "Piping", "piping.velm")
        self.sample_structure_velm = join(self.samples_dir, "Structure", "frame.velm")
        self.sample_project_dir = join(self.projects_dir, SAMPLE_PROJECT)

    def environment(self):
        """The environment variables that point scripts at this installation."""
        return {"NORVEX_SETTINGS_DIR": self.settings_dir}

    def instructions(self):
        """How to point scripts at this installation (printed by the
        installation command)."""
        return "\n".join([
            "Emulated Norvex installation created in %s" % self.root,
            "  extensions: %s" % self.extensions,
            "  settings:   %s" % self.settings_dir,
            "  solvers:    %s" % os.path.join(self.root, "Solvers"),
            "  samples:    %s" % self.samples_dir,
            "  projects:   %s" % self.projects_dir,
            "",
            "Point scripts at it:",
            "  export NORVEX_SETTINGS_DIR=%s" % shlex.quote(self.settings_dir),
            "and pass the installation directory to the set-up:",
            "  import norvex_computer as cc",
            "  cc.setup_norvex_computer(%r, cc.NorvexModule.Conduvia)" % self.root,
        ])

    def __repr__(self):
        return "Installation(%r)" % self.root


def _binaries():
    """Paths of the compiled products, or InstallationError."""
    try:
        from norvex_emulation import native
        return {name: native.binary_path(name) for name in native.BINARY_NAMES}
    except (ImportError, FileNotFoundError, ValueError) as error:
        raise InstallationError(
            "The compiled parts of the emulation (assemblies, native library "
            "and solver programs) are not available: %s. Build and install "
            "the package with 'pip install ./emulation'." % error) from None


class _ObjectModel:
    """The types the installation command uses, from the installation's own
    assemblies, through the bridge."""

    def __init__(self, extensions):
        import clr
        clr.AddReference("WindowsBase")
        for name in SUPPORT_ASSEMBLIES + ASSEMBLIES:
            clr.AddReference(os.path.join(extensions, name))
        from System.Windows import Point
        from Norvex.SDK import NorvexModule
        from Norvex.Helper import FileNameHelper
        from Norvex.Conduvia.Core import Layer, Model
        from Norvex.Conduvia.Project import ProjectViewModel
        self.Point, self.NorvexModule, self.FileNameHelper = Point, NorvexModule, FileNameHelper
        self.Layer, self.Model, self.ProjectViewModel = Layer, Model, ProjectViewModel


def settings_document(aster_path, pipestress_path):
    """The product settings document of an installation."""
    def family(name, *subfamilies):
        return {"Name": name, "SubFamilies": list(subfamilies)}

    def subfamily(name, **settings):
        return {"Name": name, "Settings": [{"Name": key.replace("_", " "), "Value": value}
                                           for key, value in settings.items()]}
    return {"Version": 1, "Families": [
        family("ASTER", subfamily("PATH", WINDOWS_SOLVER_PATH=aster_path)),
        family("PIPESTRESS",
               subfamily("PATH", SOLVER_PATH=pipestress_path),
               subfamily("FRE", MAX_FIELD_LENGTH="80", ROTATION_UNITS="Degrees",
                         GENERATE_RESTRAINTS_INLINE="1", GENERATE_DLCS_INLINE="0",
                         GENERATE_INDI_INLINE="1")),
        family("CONDUVIA", subfamily("UNITS", USE_IMPERIAL_NOTATION="0")),
    ]}


def data_sources_document(data_dir, projects_dir):
    return {"Version": 1, "CurrentDatasDirectory": data_dir,
            "CurrentProjectsDirectory": projects_dir}


def sample_piping_model(om):
    """An L-shaped steel line, anchored at both ends, with one extra load."""
    model = om.Model(om.NorvexModule.Conduvia)
    model.Layers.Add(om.Layer("0"))
    for node, xyz in ((10, (0.0, 0.0, 0.0)), (20, (5.0, 0.0, 0.0)),
                      (30, (5.0, 4.0, 0.0)), (40, (5.0, 4.0, 3.0))):
        model.AddNode(node, *xyz)
    for element, (a, b) in enumerate(((10, 20), (20, 30), (30, 40)), 1):
        model.AddElement(element, a, b, "0", 0.1683, 0.00711, 7850.0)
    model.AddSupport(10, "ANCHOR", 0.0)
    model.AddSupport(20, "REST", 0.0)
    model.AddSupport(30, "GUIDE", math.pi / 2)
    model.AddSupport(40, "ANCHOR", 0.0)
    model.AddLoad(30, 0.0, 0.0, -1500.0)
    return model


def sample_structure_model(om):
    """A portal frame of tubes, fixed at both feet, pushed sideways."""
    model = om.Model(om.NorvexModule.Framvia)
    model.Layers.Add(om.Layer("0"))
    model.Layers.Add(om.Layer("Beams"))
    for node, xyz in ((1, (0.0, 0.0, 0.0)), (2, (0.0, 0.0, 4.0)),
                      (3, (6.0, 0.0, 4.0)), (4, (6.0, 0.0, 0.0))):
        model.AddNode(node, *xyz)
    model.AddElement(1, 1, 2, "0", 0.2191, 0.00818, 7850.0)
    model.AddElement(2, 2, 3, "Beams", 0.2191, 0.00818, 7850.0)
    model.AddElement(3, 3, 4, "0", 0.2191, 0.00818, 7850.0)
    model.AddSupport(1, "ANCHOR", 0.0)
    model.AddSupport(4, "ANCHOR", 0.0)
    model.AddLoad(2, 2000.0, 0.0, 0.0)
    return model


PIPING_THF = ("NORVEX-THF 1\n# hot line: 80 K above installation temperature\n"
              "ALPHA 1.2e-5\nDT 1 80\nDT 2 80\nDT 3 80\nEND\n")
STRUCTURE_THF = "NORVEX-THF 1\n# sun on the beam\nDT 2 30\nEND\n"


def _copy(source, target, executable=False):
    storage.atomic_copy(source, target, 0o755 if executable else 0o644)


def create_installation(directory):
    """Lay out a complete emulated installation in ``directory`` (created if
    missing; running it again refreshes everything but an existing sample
    project) and return its Installation."""
    binaries = _binaries()
    root = os.path.abspath(os.fspath(directory))
    if os.path.exists(root) and not os.path.isdir(root):
        raise InstallationError("'%s' exists and is not a directory." % root)
    inst = Installation(root)
    for folder in (inst.extensions, os.path.dirname(inst.aster_path),
                   os.path.dirname(inst.pipestress_path), inst.settings_dir,
                   inst.data_dir, inst.projects_dir,
                   os.path.dirname(inst.sample_piping_velm),
                   os.path.dirname(inst.sample_structure_velm)):
        os.makedirs(folder, exist_ok=True)

    for name in ASSEMBLIES + SUPPORT_ASSEMBLIES:
        _copy(binaries[name], os.path.join(inst.extensions, name))
    _copy(binaries[NATIVE_LIBRARY], inst.native_library_path)
    _copy(binaries[ASTER_PROGRAM], inst.aster_path, executable=True)
    _copy(binaries[PIPESTRESS_PROGRAM], inst.pipestress_path, executable=True)

    storage.atomic_write_text(inst.settings_path, storage.dump_json(
        settings_document(inst.aster_path, inst.pipestress_path)))
    storage.atomic_write_text(inst.data_sources_path, storage.dump_json(
        data_sources_document(inst.data_dir, inst.projects_dir)))

    om = _ObjectModel(inst.extensions)
    piping, structure = sample_piping_model(om), sample_structure_model(om)
    piping.SaveToFile(inst.sample_piping_velm)
    structure.SaveToFile(inst.sample_structure_velm)
    storage.atomic_write_text(os.path.join(os.path.dirname(inst.sample_piping_velm),
                                           "piping.thf"), PIPING_THF)
    storage.atomic_write_text(os.path.join(os.path.dirname(inst.sample_structure_velm),
                                           "frame.thf"), STRUCTURE_THF)

    if not os.path.exists(om.FileNameHelper.GetProjectFileName(inst.sample_project_dir)):
        os.makedirs(inst.sample_project_dir, exist_ok=True)
        view = om.ProjectViewModel(None)
        position = om.Point(810.0, 340.0)
        view.CreateNewProject(inst.sample_project_dir, position, "", "Piping",
                              om.NorvexModule.Conduvia)
        view.AddEmptyStudy(position, om.NorvexModule.Framvia, "Structure")
        piping.SaveToFile(view.GetStudy("Piping").ModelFileName)
        structure.SaveToFile(view.GetStudy("Structure").ModelFileName)
    return inst
