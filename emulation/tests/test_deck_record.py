"""A fre deck records the model it was written from, and the PipeStress run
refuses a deck that does not fit the model being solved (a save killed
between the model and its deck, a deck another program changed): never a
silent solve of another model."""

import base64
import hashlib
import json
import os
import random
import zlib

import pytest

import pythoncom
from fresh_interpreter import run_fresh
from object_model import NATIVE_LIBRARY, PIPESTRESS
from Norvex.Conduvia.Core import PSLibrary
from Norvex.PipeStress.Core import PipeStressSolver
from System.Globalization import CultureInfo
from System.Threading import Thread
from solver_cases import L_SHAPE, object_model_model


@pytest.fixture(autouse=True)
def com_thread():
    pythoncom.CoInitialize()
    thread = Thread.CurrentThread
    thread.CurrentCulture = CultureInfo("en-US")
    yield
    pythoncom.CoUninitialize()


def model():
    return object_model_model(dict(L_SHAPE, module="Conduvia"))


def write(velm, path, width=80):
    PSLibrary.Initialize(NATIVE_LIBRARY)
    velm.WriteFreFile(str(path), None, width, 1, False, False, True, False, True, False, None, None)
    return str(path)


def split(path):
    """The deck's lines before END, and whether the checksum holds."""
    data = open(path, "rb").read()
    body, _, end = data.rstrip(b"\n").rpartition(b"\n")
    return body.decode("ascii").split("\n"), end == b"END %08X" % zlib.crc32(body + b"\n")


def rewrite(path, lines):
    """The deck with other lines and a checksum that fits them, as another
    program would write it."""
    body = ("\n".join(lines) + "\n").encode("ascii")
    with open(path, "wb") as stream:
        stream.write(body + b"END %08X\n" % zlib.crc32(body))


def run(velm, fre):
    solver = PipeStressSolver(PIPESTRESS, velm, fre, "")
    try:
        return solver.Run(), solver.LastError, solver.RunLogFile
    finally:
        solver.Dispose()


@pytest.mark.parametrize("width", [80, 30])  # 30: the widest record of the model
def test_the_record_is_a_comment_before_end_and_the_deck_solves(tmp_path, width):
    velm = model()
    fre = write(velm, tmp_path / "line.fre", width)
    lines, checksum_holds = split(fre)
    assert checksum_holds
    record = lines[-1]
    assert record.startswith("#") and len(record) == 12
    status, error, _ = run(velm, fre)
    assert status == 0, error
    # the same model written again gives the same record; another gives another
    assert split(write(model(), tmp_path / "again.fre", width))[0][-1] == record
    other = model()
    other.AddLoad(3, 1.0, 0.0, 0.0)
    assert split(write(other, tmp_path / "other.fre", width))[0][-1] != record


def edit_node(lines):
    """Moves the first node by a metre, keeping every other line."""
    index = next(i for i, line in enumerate(lines) if line.startswith("NODE "))
    fields = lines[index].split()
    fields[2] = repr(float(fields[2]) + 1.0)
    return lines[:index] + [" ".join(fields)] + lines[index + 1:]


CHANGES = {
    # the model changed after its deck was written (a save killed between the two writes)
    "load added": lambda velm, fre: velm.AddLoad(3, 0.0, 0.0, -10.0),
    "material changed": lambda velm, fre: setattr(velm, "YoungModulus", 2.1e11),
    "node added": lambda velm, fre: velm.AddNode(99, 9.0, 9.0, 9.0),
    # another program changed the deck and its checksum, keeping the record
    "deck edited": lambda velm, fre: rewrite(fre, edit_node(split(fre)[0])),
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_a_deck_of_another_model_is_refused_with_a_reason(tmp_path, change):
    velm = model()
    fre = write(velm, tmp_path / "line.fre")
    CHANGES[change](velm, fre)
    status, error, log = run(velm, fre)
    assert status == PipeStressSolver.StaleInput
    assert "was not written from the model being solved" in error
    assert "was not written from the model being solved" in open(log).read()
    assert not os.path.exists(str(tmp_path / "line.psres"))   # the program never ran


def test_a_deck_without_the_record_solves_as_before(tmp_path):
    """Decks written before decks carried the record cannot tell their model:
    they are solved as they always were."""
    velm = model()
    fre = write(velm, tmp_path / "line.fre")
    lines, _ = split(fre)
    rewrite(fre, lines[:-1])
    status, error, _ = run(velm, fre)
    assert status == 0, error


def random_number(rng):
    """A double of any kind the record's text must write exactly: zeros of
    both signs, integers, short decimals, 17-digit values, tiny, huge and
    subnormal magnitudes."""
    kind = rng.randrange(8)
    if kind == 0:
        return rng.choice([0.0, -0.0, 1.0, -2.5, 1e16, 1e-5, 123456789012345678.0])
    if kind == 1:
        return float(rng.randrange(-10 ** 6, 10 ** 6))
    if kind == 2:
        return round(rng.uniform(-1000, 1000), rng.randrange(1, 6))
    if kind == 3:
        return rng.choice([5e-324, 2.2250738585072014e-308, 1.7976931348623157e305]) * rng.choice([1, -1, 0.75])
    if kind == 4:
        return rng.uniform(-1, 1) * 10.0 ** rng.randrange(-300, 300)
    return rng.uniform(-1, 1) * 10.0 ** rng.randrange(-9, 23)


def random_model(rng, size):
    """A model of random content (about `size` nodes and elements) and its
    identity text as the host's json writes it: the reference the record is
    checked against."""
    from Norvex.Conduvia.Core import Layer, Model
    from Norvex.SDK import NorvexModule
    module = rng.choice(["Conduvia", "Framvia"])
    velm = Model(getattr(NorvexModule, module))
    layers = ["P", 'q"uote', "back\\slash", "tab\tline\nbreak", "Ωmega é", "\x01ctl"]
    for name in layers:
        velm.Layers.Add(Layer(name))
    content = {"module": module, "nodes": [], "elements": [], "supports": [], "loads": []}
    ids = rng.sample(range(1, 2 ** 31 - 1), rng.randrange(2, size))
    for node in ids:
        x, y, z = (random_number(rng) for _ in range(3))
        velm.AddNode(node, x, y, z)
        content["nodes"].append({"id": node, "x": x, "y": y, "z": z})
    for element in rng.sample(range(1, 10 ** 6), rng.randrange(0, size)):
        start, end = rng.sample(ids, 2)
        layer = rng.choice(layers)
        od = max(abs(random_number(rng)), 1e-300)
        wt = od / 2 * rng.choice([1.0, rng.uniform(0.01, 1)])
        density = abs(random_number(rng))
        velm.AddElement(element, start, end, layer, od, wt, density)
        content["elements"].append({"id": element, "from": start, "to": end, "layer": layer,
                                    "outerDiameter": od, "wallThickness": wt, "density": density})
    for node in rng.sample(ids, rng.randrange(0, len(ids))):
        kind, angle = rng.choice(["ANCHOR", "REST", "GUIDE"]), random_number(rng)
        velm.AddSupport(node, kind, angle)
        content["supports"].append({"node": node, "type": kind, "angle": angle})
    for _ in range(rng.randrange(0, size)):
        node, force = rng.choice(ids), [random_number(rng) for _ in range(3)]
        velm.AddLoad(node, *force)
        content["loads"].append(dict(zip(["node", "fx", "fy", "fz"], [node] + force)))
    names = ["YoungModulus", "PoissonRatio", "ThermalExpansion", "InstallationTemperature", "ContentsDensity"]
    if rng.random() < 0.5:
        velm.YoungModulus = rng.uniform(1e9, 3e11)
        velm.InstallationTemperature = rng.uniform(200, 400)
    content["material"] = [getattr(velm, name) for name in names]
    identity = b"norvex-fre-model 1\n" + json.dumps(content, ensure_ascii=False).encode("utf-8") + b"\n"
    return velm, identity


def record_of(data):
    """The deck's body before its record line, and the record."""
    lines = data[:data.rstrip(b"\n").rindex(b"\n")]
    return lines[:lines.rindex(b"\n") + 1], lines[lines.rindex(b"\n") + 1:]


def test_the_record_is_the_sha256_of_the_model_text_and_the_body_on_random_models(tmp_path):
    """The record on many random models (a few large enough to stream in
    pieces), under every layout of the deck, against the host's json and
    hashlib; the PipeStress run takes each deck for the model's own; the
    velm document holds the same content in the host's indented form."""
    rng = random.Random(2028)
    for case, size in enumerate([40] * 40 + [5000] * 2):
        velm, identity = random_model(rng, size)
        fre = str(tmp_path / ("case%d.fre" % case))
        PSLibrary.Initialize(NATIVE_LIBRARY)
        velm.WriteFreFile(fre, None, rng.choice([120, 100]), rng.randrange(3), False, rng.random() < 0.5,
                          rng.random() < 0.5, rng.random() < 0.5, rng.random() < 0.5, False, None, None)
        body, record = record_of(open(fre, "rb").read())
        digest = hashlib.sha256(identity + body).digest()[:8]
        assert record == b"#" + base64.urlsafe_b64encode(digest).rstrip(b"="), case
        status, error, _ = run(velm, fre)
        assert status != PipeStressSolver.StaleInput, (case, error)
        # the velm document of the same content, in the host's own indented form
        velm.SaveToFile(str(tmp_path / "case.velm"))
        data = open(str(tmp_path / "case.velm"), "rb").read()
        document = json.loads(data)
        assert data == json.dumps(document, indent=2, ensure_ascii=False).encode("utf-8") + b"\n", case
        written = {name: document[name] for name in ["module", "nodes", "elements", "supports", "loads"]}
        assert json.dumps(written) == json.dumps({name: value for name, value in json.loads(identity[19:]).items()
                                                  if name != "material"}), case


def test_a_process_without_the_native_library_checks_the_record_alike(tmp_path):
    """The run's check in a process that never loaded the native library
    (the runtime's SHA-256) takes the deck for its model and refuses it
    once the model changed."""
    velm = model()
    fre = write(velm, tmp_path / "line.fre")
    velm.SaveToFile(str(tmp_path / "line.velm"))
    result = run_fresh("""
        import clr, pythoncom
        from norvex_emulation import native
        for name in native.ASSEMBLIES:
            clr.AddReference(native.binary_path(name))
        from Norvex.Conduvia.Core import Model, PSLibrary
        from Norvex.PipeStress.Core import PipeStressSolver
        from Norvex.SDK import NorvexModule
        pythoncom.CoInitialize()
        velm = Model(NorvexModule.Conduvia)
        velm.LoadFromFile(%r)
        for change in (lambda: None, lambda: velm.AddLoad(3, 0.0, 0.0, -10.0)):
            change()
            solver = PipeStressSolver(%r, velm, %r, "")
            print(PSLibrary.IsInitialized(), solver.Run())
            solver.Dispose()
    """ % (str(tmp_path / "line.velm"), PIPESTRESS, fre))
    assert result.stdout.split() == ["False", "0", "False", str(PipeStressSolver.StaleInput)]
