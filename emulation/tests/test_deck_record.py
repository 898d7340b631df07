"""A fre deck records the model it was written from, and the PipeStress run
refuses a deck that does not fit the model being solved (a save killed
between the model and its deck, a deck another program changed): never a
silent solve of another model."""

import os
import zlib

import pytest

import pythoncom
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
