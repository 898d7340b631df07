"""Every reader and writer against the golden files of emulation/golden/ and
the shared rules of norvex_emulation/format_rules.json: the solver programs
(C++), the object model (C#) and the Python readers give the same reading
of each valid file and refuse each invalid one at the same line."""

import json
import math
import os
import random
import re
import shutil
import struct
import subprocess

import pytest

from norvex_emulation import native, results
from solver_cases import build_probe

GOLDEN = os.path.join(os.path.dirname(__file__), os.pardir, "golden")
RULES = results.RULES


def manifest(name):
    with open(os.path.join(GOLDEN, name), encoding="utf-8") as stream:
        return json.load(stream)


def golden(rel):
    return os.path.join(GOLDEN, rel)


def have(name):
    try:
        native.binary_path(name)
        return True
    except FileNotFoundError:
        return False


if have("Norvex.Conduvia.Core.dll"):
    import object_model  # noqa: F401  (references the assemblies)

needs_programs = pytest.mark.skipif(not have("aster"), reason="solver programs not built")
needs_assemblies = pytest.mark.skipif(not have("Norvex.Conduvia.Core.dll"),
                                      reason="assemblies not built")


def close(actual, expected):
    """Numbers in results files carry 10 significant digits."""
    return math.isclose(actual, expected, rel_tol=2e-9, abs_tol=1e-300)


# --- the object model's internals, through reflection ----------------------

def internal(type_name, method, assembly="Norvex.Conduvia.Core.dll"):
    from System.Reflection import Assembly, BindingFlags
    loaded = Assembly.LoadFrom(native.binary_path(assembly))
    found = loaded.GetType(type_name).GetMethod(
        method, BindingFlags.Static | BindingFlags.Public | BindingFlags.NonPublic)

    def call(*args):
        return found.Invoke(None, list(args))
    return call


def dotnet_error(error):
    """The .NET exception a reflected call raised (unwrapped), as host exception."""
    inner = getattr(error, "InnerException", None)
    return inner if inner is not None else error


# --- numbers ----------------------------------------------------------------

def sample_doubles():
    rnd = random.Random(20)
    values = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
              2.225073858507201e-308, 1.7976931348623157e308, 0.1, 1e16,
              1e15, 1e-5, 1e-4, 123456789012345680.0, 9007199254740993.0]
    values += [2.0 ** k for k in range(-1074, 1024, 7)]
    values += [struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0]
               for _ in range(2500)]
    values += [struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(52)))[0]
               for _ in range(500)]     # subnormals
    # Decimals of up to 15 digits, as models hold them, around powers of ten
    # too, and the doubles beside them, whose shortest texts are long.
    short = [rnd.randrange(1, 10 ** rnd.randint(1, 15)) * 10.0 ** rnd.randint(-24, 24)
             for _ in range(1500)]
    short += [float("%.*e" % (rnd.randint(0, 14), 10.0 ** rnd.randint(-9, 23) * (1 - 1e-15 * rnd.random())))
              for _ in range(300)]
    values += short + [math.nextafter(v, direction) for v in short for direction in (0.0, math.inf)]
    return [v for v in values if math.isfinite(v)]


@needs_assemblies
def test_exact_number_code_gives_the_hosts_repr_and_float():
    from System import Double, String
    fmt = internal("Norvex.Shared.ExactNumber", "Format")
    nearest = internal("Norvex.Shared.ExactNumber", "Nearest")
    wrong = []
    for value in sample_doubles():
        text = fmt(Double(value))
        back = nearest(String(repr(value)))
        if text != repr(value) or struct.pack("<d", back) != struct.pack("<d", value):
            wrong.append((repr(value), text, repr(back)))
    # Decimal texts of many digits and far exponents, read as the host reads them.
    rnd = random.Random(21)
    for _ in range(500):
        text = "%s%s.%se%d" % (rnd.choice("+-"), rnd.randrange(10 ** 20),
                               rnd.randrange(10 ** 25), rnd.randrange(-345, 330))
        back = nearest(String(text))
        if struct.pack("<d", back) != struct.pack("<d", float(text)):
            wrong.append((text, None, repr(back)))
    for value in (float("nan"), float("inf"), float("-inf")):
        assert fmt(Double(value)) == repr(value)
    assert not wrong, wrong[:10]


@needs_assemblies
def test_document_reader_gives_the_hosts_json_values():
    from System import String
    parse = internal("Norvex.Shared.Json", "Parse")
    rnd = random.Random(22)
    numbers = ["0", "-0", "-0.0", "7850", "0.1683", "1E2", "1.5e-3", "-1.25E+05", "2e22", "1e23",
               "123456789012345", "1234567890123456", "999999999999999.9", "0.000000000000001234",
               "9223372036854775807", "1e-400", "5e-324", "1.7976931348623157e308"]
    for _ in range(600):
        whole, fraction = rnd.randrange(10 ** rnd.randint(1, 9)), rnd.randrange(10 ** rnd.randint(1, 9))
        exponent = rnd.choice(["", "e%d" % rnd.randint(-30, 30), "E+%d" % rnd.randint(0, 5)])
        numbers.append("%s%d.%d%s" % (rnd.choice(["", "-"]), whole, fraction, exponent))
    strings = ["plain", "tab\\t and \\\"quote\\\"", "caf\\u00e9 \u00e9", "back\\\\slash", ""]
    text = "[%s, %s]" % (", ".join(numbers), ", ".join('"%s"' % t for t in strings))
    expected = json.loads(text)
    got = list(parse(String(text)))
    assert [type(v) for v in got] == [type(v) for v in expected]
    assert [struct.pack("<d", v) if isinstance(v, float) else v for v in got] == \
        [struct.pack("<d", v) if isinstance(v, float) else v for v in expected]


@needs_assemblies
def test_numbers_beyond_the_largest_double():
    """Reading gives an infinity of the sign, as the host's float; the text
    formats refuse it; below the smallest subnormal the value is zero."""
    from System import String
    nearest = internal("Norvex.Shared.ExactNumber", "Nearest")
    parse = internal("Norvex.Shared.ExactNumber", "ParseFinite")
    for text in RULES["numbers"]["beyondRange"] + ["1e999999999999999999999"]:
        assert nearest(String(text)) == float(text)
        with pytest.raises(Exception) as refused:
            parse(String(text))
        assert "Overflow" in type(dotnet_error(refused.value)).__name__


def number_cases():
    rules = RULES["numbers"]
    return ([(text, value) for text, value in rules["valid"]]
            + [(text, None) for text in rules["invalid"] + rules["beyondRange"]])


@pytest.mark.parametrize("text,value", number_cases())
def test_one_number_rule_in_every_language(tmp_path, text, value):
    """The same text is the same number, or refused, in the Python and C#
    results readers and in the solver programs' input."""
    summary = open(golden("results/summary-v1.asres"), encoding="utf-8").read()
    changed = re.sub(r"TOTAL-LENGTH \S+", "TOTAL-LENGTH " + text, summary)
    full = open(golden("results/full-v2.asfull"), encoding="utf-8").read()
    in_case = full.replace("DISPLACEMENT 2 0.002620633265 ", "DISPLACEMENT 2 %s " % text, 1)
    readings = {"python": python_results(changed, 1), "python, load case": python_results(in_case, 2)}
    if have("Norvex.Conduvia.Core.dll"):
        readings["c#"] = dotnet_results(changed.encode("utf-8"), 1)
        readings["c#, load case"] = dotnet_results(in_case.encode("utf-8"), 2)
    if have("aster"):
        source = open(golden("aster/v2.aster"), encoding="utf-8").read()
        (tmp_path / "n.aster").write_text(source.replace("LOAD 2 1000 0 0", "LOAD 2 %s 0 0" % text))
        run = subprocess.run([native.binary_path("aster"), "n.aster"], cwd=tmp_path,
                             capture_output=True, text=True, timeout=120)
        if run.returncode == 2:
            assert "LOAD record" in run.stderr
            readings["c++"] = ("refused", error_line(run.stderr))
        elif run.returncode == 0:
            readings["c++"] = ("read", results.read(tmp_path / "n.asfull")["cases"]["SUS"]["applied"][0])
        else:   # read, but a load near the largest double makes the analysis fail
            assert "LOAD" not in run.stderr and value is not None and abs(value) > 1e300, run.stderr
            readings["c++"] = ("read", value)
    for language, (outcome, reading) in readings.items():
        if value is None:
            assert outcome == "refused", (language, reading)
        else:
            assert outcome == "read", (language, reading)
            if language == "c++":   # the load comes back in the applied resultant
                assert close(reading, value), (language, reading)
            else:
                number = reading["cases"]["SUS"]["displacements"][2][0] \
                    if language.endswith("load case") else reading["totalLength"]
                assert struct.pack("<d", number) == struct.pack("<d", value), language


# About the readers' short cut for up to 15 significant digits times a power
# of ten up to 1e22, and past it; the host's float is the reference.
@pytest.mark.parametrize("text", [
    "0.002620633265", "-1.5e-05", "1e22", "1e23", "123456789012345e7", "1234567890123456",
    "9007199254740993", "0.000000000000000000000123", "8.98846567431158e307", "1200e-2", "+.5E+0005"])
def test_load_case_numbers_are_the_nearest_double(text):
    full = open(golden("results/full-v2.asfull"), encoding="utf-8").read()
    in_case = full.replace("DISPLACEMENT 2 0.002620633265 ", "DISPLACEMENT 2 %s " % text, 1)
    readings = [python_results(in_case, 2)]
    if have("Norvex.Conduvia.Core.dll"):
        readings.append(dotnet_results(in_case.encode("utf-8"), 2))
    for outcome, reading in readings:
        assert outcome == "read", reading
        number = reading["cases"]["SUS"]["displacements"][2][0]
        assert struct.pack("<d", number) == struct.pack("<d", float(text))


def test_integer_rule(tmp_path):
    summary = open(golden("results/summary-v1.asres"), encoding="utf-8").read()
    source = open(golden("aster/v2.aster"), encoding="utf-8").read()
    low, high = RULES["numbers"]["integerRange"]
    for text, value in [("2", 2), ("+2", 2), ("-0", 0), (str(high), high), (str(low), low),
                        (str(high + 1), None), (str(low - 1), None), ("2_0", None),
                        ("2.0", None), ("\u0662", None), ("0x2", None)]:
        changed = summary.replace("NODES 2", "NODES " + text)
        outcome, reading = python_results(changed, 1)
        assert (reading["nodeCount"] if outcome == "read" else None) == value, text
        if have("Norvex.Conduvia.Core.dll"):
            outcome, reading = dotnet_results(changed.encode("utf-8"), 1)
            assert (reading["nodeCount"] if outcome == "read" else None) == value, text
        if have("aster"):
            (tmp_path / "i.aster").write_text(source.replace("ELEM 1 ", "ELEM %s " % text))
            run = subprocess.run([native.binary_path("aster"), "i.aster"], cwd=tmp_path,
                                 capture_output=True, text=True, timeout=120)
            assert (run.returncode == 0) == (value is not None), (text, run.stderr)
            if value is not None:
                elements = results.read(tmp_path / "i.asfull")["elements"]
                assert elements[0]["id"] == value


# --- the solver programs' inputs --------------------------------------------

def error_line(stderr):
    found = re.search(r"error: [^\n]*?:(\d+): ", stderr)
    return int(found.group(1)) if found else 0


def run_program(tmp_path, case):
    shutil.copy(golden(case["file"]), tmp_path)
    arguments = [os.path.basename(case["file"])]
    if case["file"].endswith(".thf"):
        shutil.copy(golden(case["input"]), tmp_path)
        arguments.insert(0, os.path.basename(case["input"]))
    run = subprocess.run([native.binary_path(case["reader"])] + arguments, cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    full = tmp_path / (os.path.splitext(arguments[0])[0]
                       + (".asfull" if case["reader"] == "aster" else ".psfull"))
    return run, full


@needs_programs
@pytest.mark.parametrize("case", manifest("inputs.json"), ids=lambda c: c["file"])
def test_program_inputs(tmp_path, case):
    run, full = run_program(tmp_path, case)
    if "refuse" in case:
        assert run.returncode == 2, run.stderr
        assert error_line(run.stderr) == case["refuse"], run.stderr
        assert os.path.basename(case["file"]) in run.stderr
        assert not full.exists()
        return
    assert run.returncode == 0, run.stderr
    reading = results.read(full)
    values = case["values"]
    for key in ("nodeCount", "elementCount", "supportCount"):
        if key in values:
            assert reading[key] == values[key], key
    for key in ("totalLength", "totalMass"):
        if key in values:
            assert close(reading[key], values[key]), key
    for key, value in values.get("material", {}).items():
        assert close(reading["material"][key], value), key
    got = {r["node"]: (r["type"], r["angle"]) for r in reading["reactions"]}
    for node, kind, angle in values.get("reactions", []):
        assert got[node][0] == kind and close(got[node][1], angle)
    for element, growth in values.get("growth", {}).items():
        found = [e["growth"] for e in reading["elements"] if e["id"] == int(element)]
        assert close(found[0], growth)


@needs_programs
@pytest.mark.parametrize("name,stem", RULES["stem"]["examples"])
def test_results_beside_the_input_follow_the_stem_rule(tmp_path, name, stem):
    """The program, the object model and the host name the results alike."""
    if "/" in name:
        pytest.skip("a path")
    shutil.copy(golden("aster/v2.aster"), tmp_path / name)
    run = subprocess.run([native.binary_path("aster"), name], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    made = sorted(p.name for p in tmp_path.iterdir() if p.name != name)
    assert made == sorted([stem + ".asfull", stem + ".asres"])
    assert os.path.splitext(name)[0] == stem
    if have("Norvex.Conduvia.Core.dll"):
        results_path = internal("Norvex.Conduvia.Core.Solver", "ResultsPathOf")
        assert results_path("dir/" + name, ".asres") == "dir/" + stem + ".asres"


# --- results files ----------------------------------------------------------

def python_results(text, version, read=None):
    """The Python reader's reading of a text (or with `read`, of a file):
    ("read", dict) or ("refused", line)."""
    try:
        reading = read() if read else results.parse(text, "golden")
    except results.ResultsError as error:
        line = int(re.search(r", line (\d+): ", str(error)).group(1))
        if text and "malformed" in str(error):      # the message shows the record
            assert repr(text.split("\n")[line - 1]) in str(error)
        return "refused", line
    if reading["formatVersion"] != version:
        return "refused", 1
    return "read", dict(reading, thermalInput=reading.get("thermal-input"),
                        caseNames=list(reading["cases"]))


def dotnet_results(data, version, summary=None):
    """The object model's reading, as the Python reader's keys; with
    `summary` (the path of the summary beside), checked to be of its run
    as a solution checks its full results."""
    from System import Array, Byte, Int32, String
    from System.IO import InvalidDataException
    parse = internal("Norvex.Conduvia.Core.SolverResults", "Parse")
    try:
        parsed = parse(Array[Byte](data), String("golden"), Int32(version))
        if summary is not None:
            with open(summary, "rb") as stream:
                paired = parse(Array[Byte](stream.read()), String(summary), Int32(1))
            internal("Norvex.Conduvia.Core.SolverResults", "RequireSameRun")(
                paired, String(summary), parsed, Array[Byte](data), String("golden"))
    except Exception as error:
        error = dotnet_error(error)
        assert isinstance(error, InvalidDataException), error
        return "refused", int(re.search(r", line (\d+): ", error.Message).group(1))
    field = lambda name: parsed.GetType().GetField(name).GetValue(parsed)  # noqa: E731
    reading = {"formatVersion": field("FormatVersion")}
    for name in ("Program", "Input", "ThermalInput", "Module", "Status", "NodeCount",
                 "ElementCount", "SupportCount", "TotalLength", "TotalMass", "Analysis",
                 "BeamTheory", "RunId"):
        key = {"ThermalInput": "thermalInput", "Analysis": "analysis",
               "BeamTheory": "beamTheory", "RunId": "run"}.get(name, name[0].lower() + name[1:])
        reading[key] = field(name)
    material = field("Material")
    if material is not None:
        reading["material"] = dict(zip(RULES["material"]["order"], (
            material.YoungModulus, material.PoissonRatio, material.ThermalExpansion,
            material.InstallationTemperature, material.ContentsDensity)))
    cases = field("Cases")
    reading["cases"] = {}
    reading["caseNames"] = list(field("CaseNames") or [])
    for name in reading["caseNames"]:
        if cases.ContainsKey(name):
            case = cases[name]
            reading["cases"][name] = {
                "displacements": {d.Node: [d.Ux, d.Uy, d.Uz, d.Rx, d.Ry, d.Rz]
                                  for d in case.Displacements},
                "imbalance": case.Imbalance}
    return "read", reading


@pytest.mark.parametrize("case", manifest("results.json"), ids=lambda c: c["file"])
def test_results_readers(case):
    with open(golden(case["file"]), "rb") as stream:
        data = stream.read()
    readings = {"python": python_results(None, case["version"],
                                         lambda: results.read(golden(case["file"])))}
    if have("Norvex.Conduvia.Core.dll"):
        summary = results.summary_beside(golden(case["file"]))
        readings["c#"] = dotnet_results(data, case["version"],
                                        summary if summary and os.path.isfile(summary) else None)
    for language, (outcome, reading) in readings.items():
        if "refuse" in case:
            assert (outcome, reading) == ("refused", case["refuse"]), language
            continue
        assert outcome == "read", (language, reading)
        values = case["values"]
        for key, value in values.items():
            if key == "material":
                for name, number in value.items():
                    assert close(reading["material"][name], number), (language, name)
            elif key == "displacement":
                name, node, expected = value
                assert reading["cases"][name]["displacements"][node] == expected, language
            elif key == "imbalance":
                name, expected = value
                assert reading["cases"][name]["imbalance"] == expected, language
            else:
                assert reading[key] == value, (language, key)


# --- the object model's documents -------------------------------------------

def read_document(case, tmp_path):
    """("read", values) or ("refused", line or None) from the object model."""
    from System.IO import InvalidDataException
    path = golden(case["file"])
    try:
        if case["kind"] == "velm":
            from Norvex.Conduvia.Core import Model
            model = Model()
            model.LoadFromFile(path)
            content = json.loads(model.GetEngineeringContent())
            return "read", {
                "material": dict(zip(RULES["material"]["order"], (
                    model.YoungModulus, model.PoissonRatio, model.ThermalExpansion,
                    model.InstallationTemperature, model.ContentsDensity))),
                "nodes": model.NodeCount, "elements": model.ElementCount,
                "x20": [n["x"] for n in content["nodes"] if n["id"] == 20][0]}
        if case["kind"] == "project":
            from Norvex.Conduvia.Project import ProjectViewModel
            copy = tmp_path / "p"
            shutil.copytree(os.path.dirname(path), copy)
            project = ProjectViewModel(None)
            project.LoadFromFile(str(copy / os.path.basename(path)))
            return "read", {"current": project.GetCurrentStudyName(),
                            "studies": [s for s in ["Piping"] if project.GetStudy(s) is not None]}
        if case["kind"] == "settings":
            load = internal("Norvex.SDK.SettingsController", "Load", "Norvex.SDK.dll")
            controller = load(path)
            return "read", {key: str(controller.GetSettingValue(*key.split("/")))
                            for key in case.get("values", {})}
        return "read", json.load(open(path, encoding="utf-8"))
    except Exception as error:
        error = dotnet_error(error)
        assert isinstance(error, InvalidDataException), repr(error)
        found = re.search(r"line (\d+)", error.Message)
        return "refused", int(found.group(1)) if found else None


@needs_assemblies
@pytest.mark.parametrize("case", manifest("documents.json"), ids=lambda c: c["file"])
def test_object_model_documents(case, tmp_path):
    outcome, reading = read_document(case, tmp_path)
    if "refuse" in case:
        assert outcome == "refused", reading
        if case["refuse"] is not None:
            assert reading == case["refuse"]
        return
    assert outcome == "read", reading
    for key, value in case["values"].items():
        if key == "material":
            assert reading["material"] == value
        else:
            assert reading[key] == value, key


# --- the shared rules, checked in each language -----------------------------

def material_bounds():
    """(values, allowed) around every bound of the material rules."""
    default = {key: RULES["material"][key]["default"] for key in RULES["material"]["order"]}
    cases = [(default, True)]
    for key in RULES["material"]["order"]:
        rule = RULES["material"][key]
        for bound, inside in (("above", 1), ("below", -1), ("atLeast", 1)):
            if bound not in rule:
                continue
            edge = rule[bound]
            step = math.ulp(edge) if edge else 5e-324
            cases.append((dict(default, **{key: edge}), bound == "atLeast"))
            cases.append((dict(default, **{key: edge + inside * step}), True))
            if bound == "atLeast":
                cases.append((dict(default, **{key: edge - step}), False))
    return cases


@pytest.mark.parametrize("values,allowed", material_bounds())
def test_material_ranges_in_every_language(tmp_path, values, allowed):
    ordered = [values[key] for key in RULES["material"]["order"]]
    assert (results.material_fault(values) is None) == allowed
    if have("Norvex.Conduvia.Core.dll"):
        from Norvex.Conduvia.Core import Material
        try:
            Material(*ordered)
            made = True
        except Exception:
            made = False
        assert made == allowed
    if have("aster"):
        source = open(golden("aster/v2.aster"), encoding="utf-8").read()
        record = "MATERIAL " + " ".join(repr(v) for v in ordered)
        (tmp_path / "m.aster").write_text(re.sub(r"MATERIAL .*", record, source))
        run = subprocess.run([native.binary_path("aster"), "m.aster"], cwd=tmp_path,
                             capture_output=True, text=True, timeout=120)
        assert (run.returncode != 2) == allowed, run.stderr
        if not allowed:
            assert error_line(run.stderr) == 4


@needs_assemblies
def test_object_model_defaults_and_unit_factors_are_the_rules():
    from Norvex.Conduvia.Core import Material
    from System.Reflection import Assembly, BindingFlags
    material = Material()
    assert [material.YoungModulus, material.PoissonRatio, material.ThermalExpansion,
            material.InstallationTemperature, material.ContentsDensity] == [
        RULES["material"][key]["default"] for key in RULES["material"]["order"]]
    core = Assembly.LoadFrom(native.binary_path("Norvex.Conduvia.Core.dll"))
    deck = core.GetType("Norvex.Conduvia.Core.FreDeck")
    flags = BindingFlags.Static | BindingFlags.NonPublic
    for field, unit in (("Foot", "foot"), ("Inch", "inch"),
                        ("PoundPerCubicFoot", "poundPerCubicFoot"),
                        ("PoundForce", "poundForce")):
        assert deck.GetField(field, flags).GetValue(None) == RULES["units"][unit], field
    # Every unit of the rules, rotation units included, as the build generated it.
    rules = core.GetType("Norvex.Shared.FormatRules")
    flags = BindingFlags.Static | BindingFlags.Public
    for unit, factor in RULES["units"].items():
        assert rules.GetField(unit[0].upper() + unit[1:], flags).GetValue(None) == factor, unit
    assert list(rules.GetField("SupportKinds", flags).GetValue(None)) == RULES["supportKinds"]
    reader = Assembly.LoadFrom(native.binary_path("Norvex.Conduvia.Core.dll")).GetType(
        "Norvex.Conduvia.Core.SolverResults")
    assert list(reader.GetField("DefaultCaseNames").GetValue(None)) == RULES["results"]["cases"]


def test_unit_factors_are_their_definitions():
    """The rules' factors against the units' definitions (the international
    foot and pound, standard gravity), so that a wrong factor in the rules
    file, which the writer and the reader would share, cannot pass."""
    pound, gravity = 0.45359237, 9.80665
    definitions = {"foot": 0.3048, "inch": 0.0254, "poundPerCubicFoot": pound / 0.3048 ** 3,
                   "poundForce": pound * gravity, "degree": math.pi / 180, "milliradian": 1e-3}
    assert RULES["units"].keys() == definitions.keys()
    for unit, factor in definitions.items():
        assert math.isclose(RULES["units"][unit], factor, rel_tol=1e-15), unit


def test_solver_programs_constants_are_the_rules(tmp_path):
    """The constants the solver programs are compiled with: every unit and
    material default of the rules file, the support kinds and their words."""
    probe = build_probe(tmp_path, "format_rules_probe.cpp")
    printed = subprocess.run([probe], capture_output=True, text=True, check=True,
                             timeout=60).stdout.splitlines()
    numbers = {key: float(value) for key, value in (line.split(" ", 1) for line in printed)
               if key.startswith(("units.", "material."))}
    assert numbers == {**{"units." + unit: factor for unit, factor in RULES["units"].items()},
                       **{"material." + key: RULES["material"][key]["default"]
                          for key in RULES["material"]["order"]}}
    kinds = [line.split(" ", 1)[1] for line in printed if line.startswith("supportKinds ")]
    assert kinds == RULES["supportKinds"]
    assert "supportKindsText ANCHOR, REST or GUIDE" in printed


@pytest.mark.parametrize("kind", RULES["supportKinds"] + ["FIXED", "anchor"])
def test_support_kinds_in_every_language(tmp_path, kind):
    allowed = kind in RULES["supportKinds"]
    if have("Norvex.Conduvia.Core.dll"):
        from Norvex.Conduvia.Core import Model
        model = Model()
        model.AddNode(1, 0.0, 0.0, 0.0)
        try:
            model.AddSupport(1, kind, 0.0)
            added = True
        except Exception:
            added = False
        assert added == allowed
    if have("aster"):
        source = open(golden("aster/v2.aster"), encoding="utf-8").read()
        (tmp_path / "s.aster").write_text(source.replace("SUPPORT 1 ANCHOR", "SUPPORT 1 " + kind))
        run = subprocess.run([native.binary_path("aster"), "s.aster"], cwd=tmp_path,
                             capture_output=True, text=True, timeout=120)
        # REST and GUIDE alone leave the column a mechanism (exit 5): read all the same.
        assert (run.returncode != 2) == allowed, run.stderr


# --- writers, read back ------------------------------------------------------

@needs_programs
@needs_assemblies
@pytest.mark.parametrize("imperial,rotation", [(False, 0), (True, 1), (True, 2)])
def test_fre_writer_read_back_by_the_program(tmp_path, imperial, rotation):
    """The object model's deck of a golden model, in each unit system and
    rotation unit, reads back as the model in SI (the material stays SI)."""
    from Norvex.Conduvia.Core import Model, PSLibrary
    PSLibrary.Initialize(native.binary_path(native.NATIVE_LIBRARY))
    model = Model()
    model.LoadFromFile(golden("velm/v2-material.velm"))
    model.AddSupport(20, "GUIDE", 0.75)
    deck = tmp_path / "deck.fre"
    model.WriteFreFile(str(deck), None, 80, rotation, False, imperial, True, False, True,
                       False, None, None)
    assert ("OPTION UNITS IMPERIAL" in deck.read_text()) == imperial
    run = subprocess.run([native.binary_path("pipestress"), "deck.fre"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode in (0, 1), run.stderr
    reading = results.read(tmp_path / "deck.psfull")
    document = manifest("documents.json")
    expected = [c for c in document if c["file"] == "velm/v2-material.velm"][0]["values"]
    for key, value in expected["material"].items():
        assert close(reading["material"][key], value), key
    assert close(reading["totalLength"], 5.0)
    assert close(reading["elements"][0]["mass"],
                 7850.0 * math.pi / 4 * (0.1683 ** 2 - (0.1683 - 2 * 0.00711) ** 2) * 5.0)
    angles = {r["node"]: r["angle"] for r in reading["reactions"]}
    assert close(angles[20], 0.75)
    assert close(reading["cases"]["SUS"]["applied"][2], -1500.0 - 9.80665 * (
        reading["elements"][0]["mass"] + 998.0 * math.pi / 4 * (0.1683 - 2 * 0.00711) ** 2 * 5.0))


@needs_programs
@needs_assemblies
def test_results_writer_read_back_alike_in_python_and_the_object_model(tmp_path):
    shutil.copy(golden("aster/v2.aster"), tmp_path)
    shutil.copy(golden("thf/v2.thf"), tmp_path)
    run = subprocess.run([native.binary_path("aster"), "v2.aster", "v2.thf"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    for name, version in (("v2.asres", 1), ("v2.asfull", 2)):
        data = (tmp_path / name).read_bytes()
        python = python_results(data.decode("utf-8"), version)[1]
        dotnet = dotnet_results(data, version)[1]
        for key, value in dotnet.items():
            if key == "cases":
                for case, items in value.items():
                    assert items["displacements"] == python["cases"][case]["displacements"]
                    assert items["imbalance"] == python["cases"][case]["imbalance"]
            else:
                assert python.get(key) == value, key


@needs_assemblies
@pytest.mark.parametrize("rel", ["velm/v1.velm", "velm/v2-material.velm"])
def test_velm_writer_keeps_stored_documents(tmp_path, rel):
    """A stored document saved again is the same file, version included."""
    from Norvex.Conduvia.Core import Model
    model = Model()
    model.LoadFromFile(golden(rel))
    model.SaveToFile(str(tmp_path / "again.velm"))
    with open(golden(rel), "rb") as stream:
        assert (tmp_path / "again.velm").read_bytes() == stream.read()


@needs_assemblies
def test_settings_written_by_python_read_by_the_object_model(tmp_path):
    from norvex_emulation import storage
    with open(golden("settings/Conduvia.settings"), encoding="utf-8") as stream:
        document = json.load(stream)
    path = tmp_path / "Conduvia.settings"
    storage.atomic_write_text(str(path), storage.dump_json(document))
    assert path.read_bytes() == open(golden("settings/Conduvia.settings"), "rb").read()


@needs_programs
@needs_assemblies
@pytest.mark.parametrize("name", ["plant", "..aster", "Zürich plant.v2"])
def test_aster_writer_read_back_by_the_program(tmp_path, name):
    """The object model's Aster input of a golden model reads back as the
    model, and the adapter finds the results under the stem rule."""
    import pythoncom
    from Norvex.Aster.Core import AsterSolver
    from Norvex.Conduvia.Core import Model, Solver
    model = Model()
    model.LoadFromFile(golden("velm/v2-material.velm"))
    velm = tmp_path / (name + ".velm")
    model.SaveToFile(str(velm))
    pythoncom.CoInitialize()
    try:
        solver = AsterSolver(native.binary_path("aster"), model, str(velm), None, False)
        assert solver.BuildAnalysisModel(False) == Solver.Success
        assert solver.Run() == Solver.Success, solver.LastError
        assert solver.ResultsFile == str(tmp_path / (name + ".asres"))
        solver.Dispose()
    finally:
        pythoncom.CoUninitialize()
    reading = results.read(tmp_path / (name + ".asfull"))
    expected = [c for c in manifest("documents.json")
                if c["file"] == "velm/v2-material.velm"][0]["values"]
    assert reading["material"] == expected["material"]   # written exactly, read exactly
    assert (reading["nodeCount"], reading["elementCount"]) == (expected["nodes"], expected["elements"])


@needs_assemblies
def test_project_writer_writes_the_golden_project(tmp_path):
    from Norvex.Conduvia.Project import ProjectViewModel
    from Norvex.SDK import NorvexModule
    from System.Windows import Point
    directory = tmp_path / "Plant"
    directory.mkdir()
    ProjectViewModel(None).CreateNewProject(str(directory), Point(810.0, 340.0), "", "Piping",
                                            NorvexModule.Conduvia)
    with open(golden("project/Plant/Plant.project"), "rb") as stream:
        assert (directory / "Plant.project").read_bytes() == stream.read()
