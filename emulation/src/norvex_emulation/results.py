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


#: The load cases of full results that do not list theirs (a CASES record):
#: the files of earlier programs.
CASES = tuple(RULES["results"]["cases"])
_CASE_NAME = re.compile(RULES["results"]["caseName"].replace("$", r"\Z"),
                        re.ASCII)
_RUN = re.compile(RULES["results"]["run"].replace("$", r"\Z"), re.ASCII)
_REQUIRED = ("PROGRAM", "INPUT", "MODULE", "STATUS", "NODES", "ELEMENTS",
             "SUPPORTS", "TOTAL-LENGTH", "TOTAL-MASS", "TOTAL-WEIGHT")
_INFINITY = float("inf")


def _reals(fields):
    """The numbers of the text fields; any outside the syntax, or beyond
    the largest number, raises ValueError."""
    if not all(map(_REAL.match, fields)):
        raise ValueError("not a number")
    values = list(map(float, fields))
    if _INFINITY in values or -_INFINITY in values:
        raise ValueError("beyond the largest number")
    return values


def _plain(text):
    """Whether the host's int and float take exactly the texts of the
    number syntax in the fields of `text`: what else they take ("nan",
    "inf", "Infinity", "1_0", other scripts' digits) holds an "n", an "N",
    a "_" or a character that is not ASCII."""
    return text.isascii() and "_" not in text and "n" not in text and \
        "N" not in text


def _record(fields, plain):
    """The id and the numbers of a load case record's fields (`plain`:
    their text passed _plain)."""
    if plain:
        item = int(fields[0])
        values = list(map(float, fields[1:]))
        total = sum(values)     # not finite when a value is not
        if total - total == 0 and \
                _INTEGER_RANGE[0] <= item <= _INTEGER_RANGE[1]:
            return item, values
    return _integer(fields[0]), _reals(fields[1:])


class _Reading:
    """One pass over the lines of a results file: each record goes to the
    step of the part it belongs to (the summary's records, the analysis's,
    those of a load case block)."""

    def __init__(self, version, bad):
        self.version, self.bad = version, bad
        self.results = {"formatVersion": version, "warnings": [],
                        "elements": [], "reactions": [], "cases": {}}
        self.seen = set()
        self.listed = None          # the file's load cases, once known
        self.case_name = self.case = None
        self.ended = False

    def line(self, number, line):
        if self.ended:
            raise self.bad(number, "text after END")
        keyword, space, rest = line.partition(" ")
        try:
            if keyword == "END" and not space:
                self.ended = True
            elif not (self.summary_record(keyword, rest) or
                      self.version >= 2 and
                      self.analysis_record(number, keyword, rest)):
                raise self.bad(number, "unexpected record %r" % line)
        except ResultsError:
            raise
        except (ValueError, UnicodeDecodeError):
            raise self.bad(number, "malformed value in %r" % line) from None
        self.seen.add(keyword)

    def summary_record(self, keyword, rest):
        """A record of the summary (both versions hold them); False when
        the record is none of them."""
        results = self.results
        if keyword == "WARNING":
            results["warnings"].append(rest)
            return True
        if keyword in _NAMES and rest.strip():
            results[_NAMES[keyword]] = _name(rest, self.version)
            return True
        fields = rest.split()
        if keyword == "PROGRAM" and len(fields) == 2:
            results["program"], results["version"] = fields
        elif keyword in ("MODULE", "STATUS") and len(fields) == 1:
            results[keyword.lower()] = fields[0]
        elif keyword in _COUNTS and len(fields) == 1:
            results[_COUNTS[keyword]] = _integer(fields[0])
        elif keyword in _TOTALS and len(fields) == 1:
            results[_TOTALS[keyword]] = _real(fields[0])
        elif keyword == "ELEMENT" and len(fields) == 4:
            length, mass, growth = _reals(fields[1:])
            results["elements"].append({
                "id": _integer(fields[0]), "length": length, "mass": mass,
                "growth": growth})
        elif keyword == "REACTION" and len(fields) == 6:
            node = _integer(fields[0])
            angle, fx, fy, fz = _reals(fields[2:])
            results["reactions"].append({
                "node": node, "type": fields[1],
                "angle": angle, "fx": fx, "fy": fy, "fz": fz})
        elif keyword == "RUN" and len(fields) == 1 and "run" not in results:
            if not _RUN.match(fields[0]):
                raise ValueError("not a run identifier")
            results["run"] = fields[0]
        else:
            return False
        return True

    def analysis_record(self, number, keyword, rest):
        """A record of the full results' analysis part, a case block's
        opening included; False when the record is none of them."""
        results, fields = self.results, rest.split()
        if keyword == "ANALYSIS" and len(fields) == 2:
            results["analysis"], results["beamTheory"] = fields
        elif keyword == "MATERIAL" and len(fields) == 5:
            results["material"] = dict(zip(RULES["material"]["order"],
                                           map(_real, fields)))
            fault = material_fault(results["material"])
            if fault:
                raise self.bad(number, fault)
        elif keyword == "CASES" and fields and self.listed is None and \
                len(set(fields)) == len(fields):
            if not all(map(_CASE_NAME.match, fields)):
                raise ValueError("not a load case name")
            self.listed = tuple(fields)
        elif keyword == "CASE" and len(fields) == 1 and \
                fields[0] in self.cases() and fields[0] not in results["cases"]:
            self.case_name = fields[0]
            self.case = results["cases"][self.case_name] = {
                "displacements": {}, "reactions": {}, "forces": {},
                "stress": {}}
        else:
            return False
        return True

    def cases(self):
        """The file's load cases: those its CASES record lists, else (a
        file of an earlier program) the three it always held."""
        if self.listed is None:
            self.listed = CASES
        return self.listed

    def case_block(self, lines, index):
        """The records of the open load case block, from lines[index] to its
        END-CASE; the index of the line after it."""
        case, bad = self.case, self.bad
        records = {keyword: (case[key], 1 + count)
                   for keyword, (key, count) in _CASE_RECORDS.items()}
        find = records.get
        for index in range(index, len(lines)):
            line = lines[index]
            keyword, space, rest = line.partition(" ")
            record = find(keyword)
            try:
                if record is not None:
                    items, count = record
                    fields = rest.split()
                    if len(fields) == count:
                        item, values = _record(fields, _plain(rest))
                        if item in items:
                            raise bad(index + 1, "a second %s record for %d"
                                      % (keyword, item))
                        items[item] = values
                        continue
                elif keyword == "BALANCE" and "applied" not in case:
                    fields = rest.split()
                    if len(fields) == 13:
                        values = _reals(fields)
                        case["applied"] = values[:6]
                        case["reacted"] = values[6:12]
                        case["imbalance"] = values[12]
                        continue
                elif keyword == "END-CASE" and not space:
                    if "applied" not in case:
                        raise bad(index + 1, "the %s case has no BALANCE "
                                  "record" % self.case_name)
                    self.case = None
                    return index + 1
            except ResultsError:
                raise
            except ValueError:
                raise bad(index + 1, "malformed value in %r" % line) from None
            raise bad(index + 1, "unexpected record %r" % line)
        return len(lines)

    def finish(self, last):
        """The results, once every line is read; a record that is missing
        raises ResultsError naming the last line."""
        if not self.ended:
            raise self.bad(last, "the file ends without END")
        missing = []
        if self.version >= 2:
            missing += [r for r in ("ANALYSIS", "MATERIAL")
                        if r not in self.seen]
            missing += ["CASE " + c for c in self.cases()
                        if c not in self.results["cases"]]
        missing += [r for r in _REQUIRED if r not in self.seen]
        if missing:
            raise self.bad(last, "missing records: " + ", ".join(missing))
        return self.results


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
    reading = _Reading(int(header.split()[1]), bad)
    index = 1
    while index < len(lines):
        if reading.case is not None:
            index = reading.case_block(lines, index)
        else:
            index += 1
            reading.line(index, lines[index - 1])
    return reading.finish(len(lines))


def read(path):
    """Read a results file (UTF-8, lines ending in LF). Full results with
    their summary beside them (the same stem, .asres or .psres) must be of
    the summary's run: a stopped run can leave its new full results beside
    the summary of an earlier one, which is refused."""
    text = _text(path)
    results = parse(text, str(path))
    if results["formatVersion"] >= 2:
        _check_pair(path, text, results.get("run"))
    return results


def _text(path):
    with open(path, "rb") as stream:
        data = stream.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ResultsError("%s, line %d: the file is not UTF-8 text"
                           % (path, data.count(b"\n", 0, error.start) + 1)) \
            from None


def summary_beside(path):
    """The summary beside full results (.asfull gives .asres, .psfull
    .psres), or None for another name."""
    stem, extension = os.path.splitext(str(path))
    summary = {".asfull": ".asres", ".psfull": ".psres"}.get(extension)
    return stem + summary if summary else None


def _run_of(text):
    """The run identifier of a summary's text (its RUN record), or None."""
    at = text.rfind("\nRUN ")
    if at < 0:
        return None
    end = text.find("\n", at + 1)
    fields = text[at + 5:end if end >= 0 else len(text)].split()
    return fields[0] if len(fields) == 1 else None


def _check_pair(path, text, run):
    summary = summary_beside(path)
    if summary is None or not os.path.isfile(summary):
        return
    if _run_of(_text(summary)) != run:
        at = text.rfind("\nRUN ")
        line = text.count("\n", 0, at) + 2 if at >= 0 and run else \
            text.count("\n") + (not text.endswith("\n"))
        raise ResultsError(
            "%s, line %d: the full results are not of the run of the summary"
            " beside them (%s): a run stopped while it replaced them"
            % (path, line, summary))
