# Type information for the package: it forwards the functions and the
# enumeration of the extension module, and its process-wide variables.
from typing import Any, Optional

from . import norvex_core as norvex_core
from .norvex_core import *
from .norvex_core import NorvexModule as NorvexModule

# What `from norvex_computer import *` gives: NorvexModule and the public
# functions of norvex_core (at run time the package derives it from them).
__all__ = [
    "NorvexModule",
    "setup_norvex_computer",
    "load_dll",
    "load_dll_c",
    "FindSolverPaths",
    "FindDataProjectPaths",
    "loadVelm",
    "saveVelm",
    "getVelm",
    "createVelm",
    "createPipingVelm",
    "createStructureVelm",
    "solve",
    "disposeSolution",
    "solvePipingModel",
    "solveStructureModel",
    "find_first_file",
    "copyDirectoryToTemp",
    "inspectClass",
    "findNameSpaceAndAssembly",
    "writeFreFile",
    "createCommand",
    "executeCommand",
    "addProjectFolder",
    "removeProjectFolder",
    "addProject",
    "addPipingProject",
    "addStructureProject",
    "removeProject",
    "addStudy",
    "addPipingStudy",
    "addStructureStudy",
    "removeStudy",
    "duplicateStudy",
]

class SolveFailure:
    filename: Any
    solvername: Any
    sandbox: Any
    reason: str
    log: Optional[str]
    log_file: Optional[str]
    def __init__(
        self, filename: Any, solvername: Any, sandbox: Any, reason: str, log: Optional[str], log_file: Optional[str]
    ) -> None: ...

# Why the last solve (through this package) answered None; None after a solution.
def last_solve_failure() -> Optional[SolveFailure]: ...

SETTINGS_DIR_VARIABLE: str
DISTRIBUTION: str
__version__: str

# `_validSetup_`, `_Solution_`, ...: read and assigned in norvex_core.
def __getattr__(name: str) -> Any: ...
