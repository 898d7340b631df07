"""A user's first hour with norvex_computer, end to end.

    python first_hour.py INSTALLATION_DIR

INSTALLATION_DIR is the product's installation directory; without the
argument the environment variable NORVEX_INSTALLATION_DIR names it. On
Windows with the product installed nothing else is needed. Anywhere else,
lay out an emulated installation and point the settings at it first:

    python -m norvex_emulation install /tmp/norvex/Conduvia
    export NORVEX_SETTINGS_DIR=/tmp/norvex/Conduvia/Settings
    python first_hour.py /tmp/norvex/Conduvia

The script sets the module up, makes a project with a piping study in a
temporary directory, builds a small piping model and saves it as the study's
model, reloads it, solves it with PipeStress in a sandbox and with Aster in
place, reads the solutions, runs a command on the model, adds, duplicates
and removes studies, inspects a class, and removes what it made. It prints
one line per step ("ok" or "FAILED") and exits with status 1 when a step
fails. The lines "<name>.dll loaded" come from the module itself, the first
time each assembly is loaded.
"""

import json
import os
import shutil
import sys
import tempfile
from typing import Any, Callable, List, Optional, Tuple

import norvex_computer as cc

SCREEN = (1920, 1080)  # screen size: studies are placed in its middle


class StepFailed(Exception):
    pass


def expect(condition: bool, message: str) -> None:
    if not condition:
        raise StepFailed(message)


def project_file(project_directory: str) -> str:
    """The file that holds a project: named after its directory."""
    stem = os.path.splitext(os.path.basename(project_directory))[0]
    return os.path.join(project_directory, stem + ".project")


def has_study(project_directory: str, name: str) -> bool:
    """Asks the object model whether a project holds a study of that name.
    The project functions have already loaded its assembly."""
    from Norvex.Conduvia.Project import ProjectViewModel  # type: ignore[import-not-found]

    view = ProjectViewModel(None)
    view.LoadFromFile(project_file(project_directory))
    return bool(view.GetStudy(name) is not None)


def reactions(solution: Any) -> str:
    return ", ".join(f"node {r['node']} fz={r['fz']:.1f} N" for r in solution.Reactions)


class FirstHour:
    def __init__(self, installation: str, work: str) -> None:
        self.installation = installation
        self.work = work
        self.folder = ""
        self.project = ""
        self.model_file = ""
        self.model: Any = None

    def set_up(self) -> str:
        try:
            valid = cc.setup_norvex_computer(self.installation, cc.NorvexModule.Conduvia)
        except FileNotFoundError as error:
            if ".settings'" in str(error) and not os.environ.get("NORVEX_SETTINGS_DIR"):
                hint = "off Windows, set NORVEX_SETTINGS_DIR to the directory of the settings documents"
                raise StepFailed(f"{error} ({hint})") from error
            raise
        expect(valid, "the installation has no Extensions directory")
        expect(cc._Aster_ is not None and cc._PipeStress_ is not None, "the settings name no solver paths")
        return f"set up; solvers {cc._PipeStress_} and {cc._Aster_}"

    def make_project(self) -> str:
        self.folder = cc.addProjectFolder(self.work, "Automation")
        expect(self.folder != "", "the project folder exists already")
        self.project = cc.addPipingProject(self.folder, "Plant A", "Piping", *SCREEN)
        expect(self.project != "", "the project exists already")
        expect(os.path.isfile(project_file(self.project)), "no project file")
        expect(has_study(self.project, "Piping"), "the project has no study 'Piping'")
        return f"project 'Plant A' with piping study 'Piping' in {self.project}"

    def make_model(self) -> str:
        # A tee: a 5 m run along x, a 4 m branch along y, a 3 m riser along z.
        model = cc.createPipingVelm()
        for node, x, y, z in [(10, 0, 0, 0), (20, 5, 0, 0), (30, 5, 4, 0), (40, 5, 0, 3)]:
            model.AddNode(node, float(x), float(y), float(z))
        for element, start, end in [(1, 10, 20), (2, 20, 30), (3, 20, 40)]:
            # layer "0", outer diameter and wall thickness in m, density in kg/m3
            model.AddElement(element, start, end, "0", 0.1683, 0.00711, 7850.0)
        model.AddSupport(10, "ANCHOR", 0.0)
        model.AddSupport(30, "REST", 0.0)
        model.AddLoad(20, 0.0, 0.0, -1500.0)

        # Saved as the study's own model file; the fre file is written beside it.
        self.model_file = os.path.join(self.project, "Piping.velm")
        cc.saveVelm(model, self.model_file)
        expect(cc.getVelm(self.project) == self.model_file, "getVelm does not find the saved model")
        fre = cc.find_first_file(self.project, ".fre")
        expect(fre != "", "no fre file was written")

        self.model = cc.loadVelm(self.model_file)
        expect(self.model is not None, "the saved model does not load")
        counts = (self.model.NodeCount, self.model.ElementCount, self.model.SupportCount, self.model.LoadCount)
        expect(counts == (4, 3, 2, 1), f"reloaded model has {counts} nodes, elements, supports, loads")
        return f"model saved as {os.path.basename(self.model_file)} (+ {os.path.basename(fre)}), reloaded: 4 nodes, 3 elements, 2 supports, 1 load"

    def solve_pipestress_in_sandbox(self) -> str:
        solution = cc.solve(self.model_file, "PipeStress", True)
        if solution is None:
            raise StepFailed("PipeStress gave no solution")
        sandbox = cc._tempDirectory_
        expect(sandbox is not None and os.path.isdir(sandbox), "no sandbox directory")
        expect(os.path.dirname(solution.ResultsFile) == sandbox, "the results are not in the sandbox")
        line = f"PipeStress in a sandbox: total mass {solution.TotalMass:.2f} kg, reactions {reactions(solution)}"
        cc.disposeSolution()
        expect(cc._Solution_ is None and not os.path.exists(sandbox), "the solution or its sandbox is still there")
        return line + "; disposed, sandbox removed"

    def solve_aster_in_place(self) -> str:
        solution = cc.solve(self.model_file, "Aster", False)
        if solution is None:
            raise StepFailed("Aster gave no solution")
        results = solution.ResultsFile
        expect(os.path.dirname(results) == self.project, "the results are not beside the model")
        line = f"Aster in place: total mass {solution.TotalMass:.2f} kg, results {os.path.basename(results)}"
        cc.disposeSolution()
        return line + "; disposed"

    def run_command(self) -> str:
        before = self.model.SupportCount
        command = cc.createCommand("AnchorFreeEnds", self.model)
        cc.executeCommand(command)
        after = self.model.SupportCount
        expect(after == before + 1, f"AnchorFreeEnds left {after} supports")
        cc.saveVelm(self.model, self.model_file)  # commands never save: the script does
        reloaded = cc.loadVelm(self.model_file)
        expect(reloaded is not None and reloaded.SupportCount == after, "the command's result was not saved")
        return f"command AnchorFreeEnds: supports {before} -> {after}, model saved"

    def manage_studies(self) -> str:
        study = cc.addPipingStudy(self.project, "Line 2", *SCREEN)
        expect(study is not None and study.Name == "Line 2", "study 'Line 2' was not added")
        expect(cc.addPipingStudy(self.project, "Line 2", *SCREEN) is None, "a study was added twice")
        cc.duplicateStudy(self.project, "Piping", "Piping copy")
        expect(has_study(self.project, "Piping copy"), "no study 'Piping copy' after duplicating")
        cc.removeStudy(self.project, "Piping copy")
        expect(not has_study(self.project, "Piping copy"), "study 'Piping copy' is still there")
        return "study 'Line 2' added; 'Piping' duplicated as 'Piping copy', then the copy removed"

    def inspect_class(self) -> str:
        namespace, assembly = cc.findNameSpaceAndAssembly("Model")
        expect(namespace is not None, "class Model not found")
        description = json.loads(cc.inspectClass(self.model, True))
        names = [p["Name"] for p in description["Properties"]]
        expect("NodeCount" in names, "Model has no property NodeCount")
        return (
            f"class Model: {namespace} in {assembly}, "
            f"{len(description['Properties'])} properties, {len(description['Methods'])} methods"
        )

    def clean_up(self) -> str:
        cwd = os.getcwd()
        cc.removeProject(self.project)
        cc.removeProjectFolder(self.folder)  # also moves the working directory to the folder's parent
        os.chdir(cwd)
        expect(not os.path.exists(self.folder), "the project folder is still there")
        return "project and project folder removed"

    def steps(self) -> List[Tuple[str, Callable[[], str]]]:
        return [
            ("set-up", self.set_up),
            ("project", self.make_project),
            ("model", self.make_model),
            ("PipeStress", self.solve_pipestress_in_sandbox),
            ("Aster", self.solve_aster_in_place),
            ("command", self.run_command),
            ("studies", self.manage_studies),
            ("class", self.inspect_class),
            ("clean-up", self.clean_up),
        ]


def run(installation: str) -> int:
    print(f"norvex_computer, first hour, installation {installation}")
    work = tempfile.mkdtemp(prefix="norvex-first-hour-")
    try:
        steps = FirstHour(installation, work).steps()
        for number, (name, step) in enumerate(steps, 1):
            try:
                line = step()
            except Exception as error:  # report the step and stop
                print(f"[{number}/{len(steps)}] FAILED {name}: {type(error).__name__}: {error}", flush=True)
                return 1
            print(f"[{number}/{len(steps)}] ok {line}", flush=True)
        print("all steps passed")
        return 0
    finally:
        cc.disposeSolution()
        shutil.rmtree(work, ignore_errors=True)


def main(argv: List[str]) -> int:
    installation: Optional[str] = argv[1] if len(argv) > 1 else os.environ.get("NORVEX_INSTALLATION_DIR")
    if not installation:
        print("usage: python first_hour.py INSTALLATION_DIR (or set NORVEX_INSTALLATION_DIR)", file=sys.stderr)
        return 2
    return run(installation)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
