"""A small piece of automation to test: the total mass of a piping model,
solved with PipeStress on sandbox copies so that the model's own directory
is left as it was."""

from typing import Optional

import norvex_computer as cc


def total_mass(velm_file: str, solver: str = "PipeStress") -> Optional[float]:
    """Total mass in kg, or None when the file cannot be solved."""
    solution = cc.solve(velm_file, solver, True)
    if solution is None:
        return None
    try:
        return float(solution.TotalMass)
    finally:
        cc.disposeSolution()
