"""Reader of the solver programs' results files, versions 1 (the summary,
``.psres``/``.asres``) and 2 (the full results, ``.psfull``/``.asfull``);
docs/solver-formats.md describes both."""

import json
import os
import re
from urllib.parse import unquote

#: The rules the text formats share (numbers, material, units, support
#: kinds, file stems), as format_rules.json states them.
with open(os.path.join(os.path.dirname(__file__), "format_rules.json"),
          encoding="utf-8") as _stream:
    RULES = json.load(_stream)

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


# The number syntax of the solver formats: an optional sign, digits with an
# optional decimal point, an optional exponent; nothing else (no "nan",
# "inf", "_" or blanks, which the host's float would take).
_REAL = re.compile(RULES["numbers"]["real"].replace("$", r"\Z"), re.ASCII)
_INTEGER = re.compile(RULES["numbers"]["integer"].replace("$", r"\Z"),
                      re.ASCII)
_INTEGER_RANGE = RULES["numbers"]["integerRange"]


def _real(text):
    if not _REAL.match(text):
        raise ValueError("not a number: %r" % text)
    value = float(text)
    if value in (float("inf"), float("-inf")):
        raise ValueError("beyond the largest number: %r" % text)
    return value


def _integer(text):
    if not _INTEGER.match(text):
        raise ValueError("not an integer: %r" % text)
    value = int(text)
    if not _INTEGER_RANGE[0] <= value <= _INTEGER_RANGE[1]:
        raise ValueError("out of range: %r" % text)
    return value


def material_fault(material):
    """Why a material (a dict of the names of RULES["material"]["order"])
    breaks a range of the rules, else None."""
    for key in RULES["material"]["order"]:
        rule, value = RULES["material"][key], material[key]
        if ("above" in rule and not value > rule["above"]) or \
                ("below" in rule and not value < rule["below"]) or \
                ("atLeast" in rule and not value >= rule["atLeast"]):
            return "material %s %r out of its range" % (key, value)
    return None


def _name(text, version):
    if text == "-":
        return None
    return unquote(text, errors="strict") if version >= 2 or "%" in text \
        else text


def parse(text, name="results"):
    """Read the text of a results file into a dict; anything that is not a
    complete results file raises ResultsError naming the line."""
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
    seen = set()
    case = None
    ended = False
    for number, line in enumerate(lines[1:], start=2):
        if ended:
            raise bad(number, "text after END")
        keyword, space, rest = line.partition(" ")
        fields = rest.split()
        try:
            if case is not None:
                record = _CASE_RECORDS.get(keyword)
                if record and len(fields) == 1 + record[1]:
                    items = case[record[0]]
                    item = _integer(fields[0])
                    if item in items:
                        raise bad(number, "a second %s record for %d"
                                  % (keyword, item))
                    items[item] = [_real(f) for f in fields[1:]]
                elif keyword == "BALANCE" and len(fields) == 13 \
                        and "applied" not in case:
                    values = [_real(f) for f in fields]
                    case["applied"], case["reacted"] = values[:6], values[6:12]
                    case["imbalance"] = values[12]
                elif keyword == "END-CASE" and not space:
                    if "applied" not in case:
                        raise bad(number, "the %s case has no BALANCE record"
                                  % case_name)
                    case = None
                else:
                    raise bad(number, "unexpected record %r" % line)
                continue
            if keyword == "END" and not space:
                ended = True
            elif keyword == "WARNING":
                results["warnings"].append(rest)
            elif keyword in _NAMES and rest.strip():
                results[_NAMES[keyword]] = _name(rest, version)
            elif keyword == "PROGRAM" and len(fields) == 2:
                results["program"], results["version"] = fields
            elif keyword in ("MODULE", "STATUS") and len(fields) == 1:
                results[keyword.lower()] = fields[0]
            elif keyword in _COUNTS and len(fields) == 1:
                results[_COUNTS[keyword]] = _integer(fields[0])
            elif keyword in _TOTALS and len(fields) == 1:
                results[_TOTALS[keyword]] = _real(fields[0])
            elif keyword == "ELEMENT" and len(fields) == 4:
                results["elements"].append({
                    "id": _integer(fields[0]), "length": _real(fields[1]),
                    "mass": _real(fields[2]), "growth": _real(fields[3])})
            elif keyword == "REACTION" and len(fields) == 6:
                node = _integer(fields[0])
                angle, fx, fy, fz = (_real(f) for f in fields[2:])
                results["reactions"].append({
                    "node": node, "type": fields[1],
                    "angle": angle, "fx": fx, "fy": fy, "fz": fz})
            elif version < 2:
                raise bad(number, "unexpected record %r" % line)
            elif keyword == "ANALYSIS" and len(fields) == 2:
                results["analysis"], results["beamTheory"] = fields
            elif keyword == "MATERIAL" and len(fields) == 5:
                results["material"] = dict(zip(
                    RULES["material"]["order"], map(_real, fields)))
                fault = material_fault(results["material"])
                if fault:
                    raise bad(number, fault)
            elif keyword == "CASE" and len(fields) == 1 and fields[0] in CASES \
                    and fields[0] not in results["cases"]:
                case_name = fields[0]
                case = results["cases"][case_name] = {
                    "displacements": {}, "reactions": {}, "forces": {},
                    "stress": {}}
            else:
                raise bad(number, "unexpected record %r" % line)
        except ResultsError:
            raise
        except (ValueError, UnicodeDecodeError):
            raise bad(number, "malformed value in %r" % line) from None
        seen.add(keyword)
    if not ended:
        raise bad(len(lines), "the file ends without END")
    missing = []
    if version >= 2:
        missing += [r for r in ("ANALYSIS", "MATERIAL") if r not in seen]
        missing += ["CASE " + c for c in CASES if c not in results["cases"]]
    missing += [r for r in ("PROGRAM", "INPUT", "MODULE", "STATUS", "NODES",
                            "ELEMENTS", "SUPPORTS", "TOTAL-LENGTH",
                            "TOTAL-MASS", "TOTAL-WEIGHT") if r not in seen]
    if missing:
        raise bad(len(lines), "missing records: " + ", ".join(missing))
    return results


def read(path):
    """Read a results file (UTF-8, lines ending in LF)."""
    with open(path, "rb") as stream:
        data = stream.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ResultsError("%s, line %d: the file is not UTF-8 text"
                           % (path, data.count(b"\n", 0, error.start) + 1)) \
            from None
    return parse(text, str(path))
