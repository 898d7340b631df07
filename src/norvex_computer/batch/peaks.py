"""A ready `extract`: what engineers look at first in each load case."""

from __future__ import annotations

import math
from typing import Any, Dict, Iterable, Optional, Tuple


_ANCHOR = "ANCHOR"
_COMPONENTS = ("Fx", "Fy", "Fz", "Mx", "My", "Mz")


def _largest(items: Iterable[Tuple[float, int]]) -> Tuple[Optional[float], Optional[int]]:
    # The largest magnitude and its id; the first of equals.
    best: Tuple[Optional[float], Optional[int]] = (None, None)
    for magnitude, ident in items:
        if best[0] is None or magnitude > best[0]:
            best = (magnitude, ident)
    return best


def load_case_peaks(solution: Any) -> Dict[str, Any]:
    """For each load case of the solution (`SUS`, `EXP`, `OPE`, ...), as a
    flat dictionary of plain numbers (SI units), keys prefixed with the
    case's name:

    - `max_displacement` (m, the length of a node's translation) and
      `max_displacement_node`;
    - `max_stress` (Pa, the largest magnitude of an element's end stresses)
      and `max_stress_element`;
    - for each anchor node N, `anchor_N.Fx` ... `anchor_N.Mz` (N, N m: what
      the anchor exerts on the pipe, global axes).

    Reads the solution's full results (`LoadCaseNames`, `GetLoadCase`) and
    its supports (`Reactions`, for which nodes are anchors)."""
    anchors = {int(support["node"]) for support in solution.Reactions if str(support["type"]) == _ANCHOR}
    peaks: Dict[str, Any] = {}
    for case in solution.LoadCaseNames:
        results = solution.GetLoadCase(case)
        displacement, node = _largest(
            (math.sqrt(d.Ux * d.Ux + d.Uy * d.Uy + d.Uz * d.Uz), int(d.Node)) for d in results.Displacements
        )
        stress, element = _largest(
            (max(abs(s.AtFrom), abs(s.AtTo)), int(s.Element)) for s in results.Stresses
        )
        prefix = f"{case}."
        peaks[prefix + "max_displacement"] = displacement
        peaks[prefix + "max_displacement_node"] = node
        peaks[prefix + "max_stress"] = stress
        peaks[prefix + "max_stress_element"] = element
        for reaction in results.Reactions:
            anchor = int(reaction.Node)
            if anchor in anchors:
                for component in _COMPONENTS:
                    peaks[f"{prefix}anchor_{anchor}.{component}"] = float(getattr(reaction, component))
    return peaks
