"""Reader of the solver programs' results files, versions 1 (the summary,
``.psres``/``.asres``) and 2 (the full results, ``.psfull``/``.asfull``);
docs/solver-formats.md describes both."""

from urllib.parse import unquote

CASES = ("SUS", "EXP", "OPE")

_COUNTS = {"NODES": "nodeCount", "ELEMENTS": "elementCount",
           "SUPPORTS": "supportCount"}
_TOTALS = {"TOTAL-LENGTH": "totalLength", "TOTAL-MASS": "totalMass",
           "TOTAL-WEIGHT": "totalWeight"}
_NAMES = {"INPUT": "input", "THERMAL-INPUT": "thermal-input"}
# Records of a load case: key in the case, number of values after the id.
_CASE_RECORDS = {"DISPLACEMENT": ("displacements", 6),
                 "SUPPORT-REACTION": ("reactions", 6),
                 "END-FORCES": ("forces", 12), "STRESS": ("stress", 2)}


class ResultsError(ValueError):
    """The text is no results file of a version this reader knows."""


def _name(text, version):
    if text == "-":
        return None
    return unquote(text, errors="strict") if version >= 2 or "%" in text \
        else text


def parse(text, name="results"):
    """Read the text of a results file into a dict."""
    def bad(number, why):
        return ResultsError("%s, line %d: %s" % (name, number, why))

    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    header = lines[0] if lines else ""
    if header not in ("NORVEX-RESULTS 1", "NORVEX-RESULTS 2"):
        raise bad(1, "not a results file of version 1 or 2")
    version = int(header.split()[1])
    results = {"formatVersion": version, "warnings": [], "elements": [],
               "reactions": [], "cases": {}}
    case = None
    ended = False
    for number, line in enumerate(lines[1:], start=2):
        if ended:
            raise bad(number, "text after END")
        keyword, _, rest = line.partition(" ")
        fields = rest.split()
        try:
            if keyword == "END" and not rest and case is None:
                ended = True
            elif keyword == "WARNING" and case is None:
                results["warnings"].append(rest)
            elif keyword in _NAMES and (version >= 2 or len(fields) == 1):
                results[_NAMES[keyword]] = _name(rest, version)
            elif keyword == "PROGRAM" and len(fields) == 2:
                results["program"], results["version"] = fields
            elif keyword in ("MODULE", "STATUS") and len(fields) == 1:
                results[keyword.lower()] = fields[0]
            elif keyword in _COUNTS and len(fields) == 1:
                results[_COUNTS[keyword]] = int(fields[0])
            elif keyword in _TOTALS and len(fields) == 1:
                results[_TOTALS[keyword]] = float(fields[0])
            elif keyword == "ELEMENT" and len(fields) == 4:
                results["elements"].append({
                    "id": int(fields[0]), "length": float(fields[1]),
                    "mass": float(fields[2]), "growth": float(fields[3])})
            elif keyword == "REACTION" and len(fields) == 6:
                fx, fy, fz = (float(f) for f in fields[3:])
                results["reactions"].append({
                    "node": int(fields[0]), "type": fields[1],
                    "angle": float(fields[2]), "fx": fx, "fy": fy, "fz": fz})
            elif version < 2:
                raise bad(number, "unexpected record %r" % line)
            elif keyword == "ANALYSIS" and len(fields) == 2:
                results["analysis"], results["beamTheory"] = fields
            elif keyword == "MATERIAL" and len(fields) == 5:
                results["material"] = dict(zip(
                    ("young", "poisson", "alpha", "reference",
                     "contentsDensity"), map(float, fields)))
            elif keyword == "CASE" and case is None and fields \
                    and fields[0] in CASES and len(fields) == 1:
                case = results["cases"].setdefault(fields[0], {
                    "displacements": {}, "reactions": {}, "forces": {},
                    "stress": {}})
            elif case is not None and keyword in _CASE_RECORDS \
                    and len(fields) == 1 + _CASE_RECORDS[keyword][1]:
                case[_CASE_RECORDS[keyword][0]][int(fields[0])] = \
                    [float(f) for f in fields[1:]]
            elif case is not None and keyword == "BALANCE" and len(fields) == 13:
                values = [float(f) for f in fields]
                case["applied"], case["reacted"] = values[:6], values[6:12]
                case["imbalance"] = values[12]
            elif case is not None and keyword == "END-CASE" and not rest:
                case = None
            else:
                raise bad(number, "unexpected record %r" % line)
        except (ValueError, UnicodeDecodeError) as error:
            if isinstance(error, ResultsError):
                raise
            raise bad(number, "malformed value in %r" % line) from None
    if not ended:
        raise bad(len(lines), "the file ends without END")
    missing = [key for key in ("program", "input", "module", "status",
                               "nodeCount", "elementCount", "supportCount",
                               "totalLength", "totalMass", "totalWeight")
               if key not in results]
    if version >= 2:
        missing += [c for c in CASES if c not in results["cases"]]
    if missing:
        raise bad(len(lines), "missing records: " + ", ".join(missing))
    return results


def read(path):
    """Read a results file (UTF-8)."""
    with open(path, encoding="utf-8") as stream:
        return parse(stream.read(), str(path))
