"""The native library through ctypes, the object model's fre deck writer and
the two solver programs run directly on good, warning and malformed
inputs."""

import ctypes
import errno
import math
import os
import re
import signal
import time
import zlib

import pytest

import object_model  # noqa: F401  (references the assemblies)
from norvex_emulation import native
from solver_cases import (DISTANT, GRAVITY, L_SHAPE, content, element_mass, library,
                          read_full_results, read_results, reseal, run, write_deck)
from System import ArgumentException, ArgumentOutOfRangeException
from System.IO import DirectoryNotFoundException


# -- native library ------------------------------------------------------------

def test_library_exports_through_plain_ctypes():
    cdll = ctypes.CDLL(native.binary_path("Norvex.PipeStress.lib"))
    cdll.nvx_version.restype = ctypes.c_char_p
    assert cdll.nvx_version() == b"1.0.0"
    assert cdll.nvx_abi_version() == native.ABI_VERSION


@pytest.mark.parametrize("value, width, separator, expected", [
    (0.1683, 16, ".", "0.1683"),
    (0.1683, 16, ",", "0,1683"),
    (7850.0, 16, ".", "7850"),
    (-0.0, 16, ".", "0"),
    (1 / 3, 16, ".", "0.3333333333"),
    (1 / 3, 8, ".", "0.333333"),          # fewer digits to fit the field
    (-1.5e-05, 16, ".", "-1.5e-5"),
    (1.25e300, 16, ".", "1.25e300"),
    (123456789012.0, 16, ".", "1.23456789e11"),
])
def test_format_number(value, width, separator, expected):
    assert library().format_number(value, width, separator) == expected


@pytest.mark.parametrize("value, width, separator, code", [
    (1 / 3, 7, ".", -2),                  # would need fewer than 6 digits
    (123456.0, 5, ".", -2),
    (math.inf, 16, ".", -3),
    (math.nan, 16, ".", -3),
    (1.5, 16, "", -1),
    (1.5, 16, "1", -1),
    (1.5, 0, ".", -1),
])
def test_format_number_errors(value, width, separator, code):
    with pytest.raises(ValueError) as caught:
        library().format_number(value, width, separator)
    assert caught.value.args[1] == code


def test_crc32_matches_zlib_also_incrementally():
    data = b"NORVEX-FRE 1\nNODE 1 0 0 0\n" + bytes(range(256)) * 3
    lib = library()
    assert lib.crc32(data) == zlib.crc32(data)
    assert lib.crc32(data[10:], lib.crc32(data[:10])) == zlib.crc32(data)


# -- child processes of the solver adapters -----------------------------------

def spawn(argv, directory=""):
    """Run ``argv`` through the library's spawn helper; (status, output) once
    it has ended, or (-errno, None) when it could not start."""
    cdll = ctypes.CDLL(native.binary_path(native.NATIVE_LIBRARY))
    cdll.nvx_output_read.restype = ctypes.c_long
    cdll.nvx_output_read.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_long]
    out, err = cdll.nvx_output_open(), cdll.nvx_output_open()
    assert out >= 0 and err >= 0
    try:
        args = (ctypes.c_char_p * (len(argv) + 1))(*[a.encode() for a in argv], None)
        pid = cdll.nvx_spawn(len(argv), args, directory.encode(), out, err)
        if pid < 0:
            return pid, None
        status = ctypes.c_int()
        while cdll.nvx_try_wait(pid, ctypes.byref(status)) == 0:
            time.sleep(0.005)
        buffer = ctypes.create_string_buffer(4096)
        count = cdll.nvx_output_read(out, buffer, 4096, 0)
        return status.value, buffer.raw[:count].decode()
    finally:
        cdll.nvx_close(out)
        cdll.nvx_close(err)


@pytest.mark.parametrize("argv, directory, expected", [
    (["/bin/sh", "-c", "pwd; exit 3"], "/tmp", (3, "/tmp\n")),
    (["/bin/sh", "-c", "kill -9 $$"], "", (-signal.SIGKILL, "")),
    (["/bin/sh", "-c", "read x; echo \"[$x]\""], "", (0, "[]\n")),      # no input
    (["/nonexistent/program"], "", (-errno.ENOENT, None)),
    (["/bin/sh", "-c", "exit 0"], "/nonexistent", (-errno.ENOENT, None)),
    (["{tmp}/text"], "", (-errno.EACCES, None)),
], ids=["exit-code", "signal", "stdin", "no-program", "no-directory", "not-executable"])
def test_spawn_helper_outcomes(tmp_path, argv, directory, expected):
    (tmp_path / "text").write_text("not a program\n")
    argv = [a.replace("{tmp}", str(tmp_path)) for a in argv]
    assert spawn(argv, directory) == expected


def test_spawned_program_inherits_no_descriptor(tmp_path):
    handle = os.open(str(tmp_path / "open.txt"), os.O_CREAT | os.O_WRONLY)
    high = os.dup2(handle, 57, inheritable=True)
    try:
        status, output = spawn(["/bin/sh", "-c", "ls /proc/$$/fd"])
    finally:
        os.close(handle)
        os.close(high)
    assert status == 0
    assert sorted(output.split()) == ["0", "1", "2"]


# -- fre deck writer -----------------------------------------------------------

def deck_lines(path):
    return path.read_text().splitlines()


@pytest.mark.parametrize("options", [
    dict(inline_restraints=True, inline_dlcs=True, inline_indi=True),
    dict(inline_restraints=False, inline_dlcs=False, inline_indi=False),
    dict(inline_restraints=True, inline_dlcs=False, inline_indi=True,
         rotation_units=1),
    dict(inline_restraints=False, inline_dlcs=True, inline_indi=False,
         rotation_units=2, imperial=True),
    dict(imperial=True, rotation_units=1, max_field_length=40),
], ids=["all-inline", "all-sections", "degrees", "imperial-mrad", "narrow"])
def test_every_option_set_gives_the_same_analysis(tmp_path, options):
    reference = write_deck(tmp_path / "reference.fre")
    deck = write_deck(tmp_path / "deck.fre", **options)
    for path in (reference, deck):
        assert run("pipestress", path.name, cwd=tmp_path).returncode == 0
    expected = read_results(tmp_path / "reference.psres")
    got = read_results(tmp_path / "deck.psres")
    assert got["totalMass"] == pytest.approx(expected["totalMass"], rel=1e-6)
    for a, b in zip(got["reactions"], expected["reactions"]):
        assert a["node"] == b["node"] and a["type"] == b["type"]
        for key in ("angle", "fx", "fy", "fz"):
            assert a[key] == pytest.approx(b[key], rel=1e-6, abs=1e-9)
    assert max(len(line) for line in deck_lines(deck)) <= options.get(
        "max_field_length", 80)


def test_deck_places_records_by_the_inline_options(tmp_path):
    lines = deck_lines(write_deck(tmp_path / "a.fre", inline_restraints=True,
                                  inline_dlcs=False, inline_indi=True,
                                  rotation_units=1))
    node3 = lines.index("NODE 3 5 4 0")
    assert lines[node3 + 1:node3 + 3] == ["RESTRAINT 3 GUIDE 90", "INDI 3 E 1"]
    assert lines[lines.index("DLCS 1") + 1] == "DLC 2 100 0 -1500"
    assert "RESTRAINTS 2" not in lines and "OPTION DLCS SECTION" in lines
    lines = deck_lines(write_deck(tmp_path / "b.fre", inline_restraints=False,
                                  imperial=True, rotation_units=2))
    assert lines[lines.index("RESTRAINTS 2") + 2] == \
        "RESTRAINT 3 GUIDE 1570.796327"
    assert "ELEM 1 1 2 6.625984252 0.2799212598 490.0594905" in lines
    # Several loads at a node follow it in the order they were added.
    loads = [{"node": n, "fx": fx, "fy": 0.0, "fz": 0.0} for n, fx in [(3, 1), (2, 2), (3, 3)]]
    lines = deck_lines(write_deck(tmp_path / "c.fre", dict(L_SHAPE, loads=loads),
                                  inline_restraints=True, inline_dlcs=True, inline_indi=False,
                                  rotation_units=1))
    assert [line for line in lines if line.split()[0] in ("NODE", "DLC", "RESTRAINT")] == [
        "NODE 1 0 0 0", "RESTRAINT 1 ANCHOR 0", "NODE 2 5 0 0", "DLC 2 2 0 0",
        "NODE 3 5 4 0", "RESTRAINT 3 GUIDE 90", "DLC 3 1 0 0", "DLC 3 3 0 0"]


@pytest.mark.parametrize("max_field_length", [5, 20])
def test_value_or_record_that_cannot_fit_raises_and_keeps_the_old_deck(
        tmp_path, max_field_length):
    target = tmp_path / "conception.fre"
    target.write_text("previous deck\n")
    with pytest.raises(ArgumentException):
        write_deck(target, max_field_length=max_field_length)
    assert target.read_text() == "previous deck\n"
    assert os.listdir(tmp_path) == ["conception.fre"]


def test_deck_replaces_the_old_one_completely(tmp_path):
    target = tmp_path / "plant.fre"
    target.write_text("x" * 10000)
    write_deck(target)
    lines = deck_lines(target)
    assert lines[0] == "NORVEX-FRE 2" and lines[-1].startswith("END ")
    assert sorted(os.listdir(tmp_path)) == ["plant.fre"]


def test_deck_writer_refuses_bad_options_and_missing_directories(tmp_path):
    with pytest.raises(ArgumentOutOfRangeException):
        write_deck(tmp_path / "a.fre", rotation_units=3)
    with pytest.raises(DirectoryNotFoundException):
        write_deck(tmp_path / "missing" / "a.fre")
    assert os.listdir(tmp_path) == []


# -- solver programs -----------------------------------------------------------

def test_pipestress_computes_masses_and_reactions(tmp_path):
    write_deck(tmp_path / "plant.fre")
    done = run("pipestress", "plant.fre", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "results: plant.psres, plant.psfull" in done.stdout
    assert done.stderr == ""
    results = read_results(tmp_path / "plant.psres")
    m1, m2 = element_mass(5.0), element_mass(4.0)
    assert results["status"] == "OK" and results["input"] == "plant.fre"
    assert results["totalMass"] == pytest.approx(m1 + m2, rel=1e-9)
    assert results["totalLength"] == pytest.approx(9.0)
    # The summary's reactions are the sustained case's, and they carry the
    # weight and the corner's load.
    anchor, guide = results["reactions"]
    assert (anchor["node"], anchor["type"]) == (1, "ANCHOR")
    assert guide["angle"] == pytest.approx(math.pi / 2, rel=1e-9)
    assert anchor["fz"] + guide["fz"] == pytest.approx(
        (m1 + m2) * GRAVITY + 1500.0, rel=1e-9)
    assert anchor["fx"] + guide["fx"] == pytest.approx(-100.0)
    full = read_full_results(tmp_path / "plant.psfull")
    sustained = full["cases"]["SUS"]["reactions"]
    for reaction in (anchor, guide):
        assert [reaction[k] for k in ("fx", "fy", "fz")] == pytest.approx(
            sustained[reaction["node"]][:3], rel=1e-9, abs=1e-6)


def test_thermal_input_gives_growth_per_element(tmp_path):
    write_deck(tmp_path / "plant.fre")
    (tmp_path / "plant.thf").write_text(
        "NORVEX-THF 1\n# hot line\nALPHA 1.1e-5\nDT 2 80\nEND\n")
    assert run("pipestress", "plant.fre", "plant.thf",
               cwd=tmp_path).returncode == 0
    results = read_results(tmp_path / "plant.psres")
    assert results["thermal-input"] == "plant.thf"
    growth = {e["id"]: e["growth"] for e in results["elements"]}
    assert growth == {1: 0.0, 2: pytest.approx(1.1e-5 * 80 * 4.0)}


COINCIDENT = content(
    nodes=L_SHAPE["nodes"] + [{"id": 4, "x": 5.0, "y": 4.0, "z": 0.0}],
    elements=L_SHAPE["elements"] + [
        dict(L_SHAPE["elements"][0], id=3, **{"from": 3, "to": 4})])


@pytest.mark.parametrize("model, thf, expected", [
    (DISTANT, None, ["element 3 reaches no support; its weight is not carried",
                     "node 9 reaches no support; its load is not carried"]),
    (COINCIDENT, None, ["element 3 has zero length"]),
    (content(supports=[]), None, ["the model has no support"]),
    (L_SHAPE, "NORVEX-THF 1\nDT 7 50\nEND\n",
     ["thermal file line 2 names element 7, which the model does not hold; "
      "ignored"]),
], ids=["no-support-path", "zero-length", "no-support", "thf-unknown-element"])
def test_pipestress_warnings(tmp_path, model, thf, expected):
    write_deck(tmp_path / "plant.fre", model)
    args = ["plant.fre"]
    if thf:
        (tmp_path / "t.thf").write_text(thf)
        args.append("t.thf")
    done = run("pipestress", *args, cwd=tmp_path)
    assert done.returncode == 1
    results = read_results(tmp_path / "plant.psres")
    assert results["status"] == "WARNINGS"
    assert results["warnings"][:len(expected)] == expected
    assert "pipestress: warning: " + expected[0] in done.stderr


def edit(text, old, new):
    assert old in text
    return text.replace(old, new, 1)


@pytest.mark.parametrize("change, message", [
    (lambda t: edit(t, "NODE 2 5 0 0", "NODE 2 5,5 0 0"), "decimal comma"),
    (lambda t: edit(t, "NORVEX-FRE 2", "NORVEX-FRE 3"), "unsupported"),
    (lambda t: edit(t, "ELEM 2 2 3", "ELEM 2 2 7"), "node 7, which does not"),
    (lambda t: edit(t, "NODE 3 5 4 0", "NODE 2 5 4 0"), "defined twice"),
    (lambda t: edit(t, "0.00711 7850\nELEM 2", "0.1 7850\nELEM 2"),
     "exceeds half the outer diameter"),
    (lambda t: edit(t, "RESTRAINT 3 GUIDE", "RESTRAINT 3 SPRING"),
     "unknown support type"),
    (lambda t: edit(t, "INDI 2 R 2", "INDI 2 E 1"), "the elements give R 2"),
    (lambda t: edit(t, "OPTION MAXFIELD 80", "OPTION MAXFIELD 12"),
     "MAXFIELD is 12"),
    (lambda t: edit(t, "OPTION RESTRAINTS INLINE", "OPTION RESTRAINTS SECTION"),
     "in the node block"),
    (lambda t: edit(t, "NODES 3", "NODES 4"), "expected a NODE record"),
], ids=["comma", "version", "unknown-node", "duplicate-node", "thick-wall",
        "support-type", "indicator", "line-length", "placement", "count"])
def test_pipestress_rejects_malformed_decks(tmp_path, change, message):
    deck = write_deck(tmp_path / "plant.fre")
    reseal(deck, change(deck.read_text()))
    stale = tmp_path / "plant.psres"
    stale.write_text("results of an earlier run\n")
    done = run("pipestress", "plant.fre", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("pipestress: error: plant.fre:")
    assert message in done.stderr
    assert not stale.exists()


def test_deck_written_with_a_decimal_comma_fails(tmp_path):
    write_deck(tmp_path / "plant.fre", decimal_separator=",")
    assert "0,1683" in (tmp_path / "plant.fre").read_text()
    done = run("pipestress", "plant.fre", cwd=tmp_path)
    assert done.returncode == 2 and "decimal comma" in done.stderr


@pytest.mark.parametrize("damage, message", [
    (lambda t: t.replace("DLC 2 100", "DLC 2 101"), "checksum mismatch"),
    (lambda t: t[:t.index("END ")], "without its END record"),
    (lambda t: t + "NODE 9 0 0 0\n", "unexpected record after END"),
])
def test_pipestress_detects_damaged_decks(tmp_path, damage, message):
    deck = write_deck(tmp_path / "plant.fre")
    deck.write_text(damage(deck.read_text()))
    done = run("pipestress", "plant.fre", cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr


@pytest.mark.parametrize("thf, message", [
    ("NORVEX-THF 1\nDT 1 8O\nEND\n", "'8O' is not a valid number"),
    ("NORVEX-THF 1\nDT 1 80\nDT 1 20\nEND\n", "more than one DT"),
    ("NORVEX-THF 1\nDT 1 80\nALPHA 1e-5\nEND\n", "ALPHA may appear once"),
    ("NORVEX-THF 1\nDT 1 80\n", "truncated"),
])
def test_malformed_thermal_input_fails(tmp_path, thf, message):
    write_deck(tmp_path / "plant.fre")
    (tmp_path / "plant.thf").write_text(thf)
    done = run("pipestress", "plant.fre", "plant.thf", cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr
    assert "plant.thf" in done.stderr


ASTER_INPUT = """NORVEX-ASTER 1
MODULE Framvia
KEEP-DISTANT {keep}
NODE 1 0 0 0
NODE 2 0 0 3.5
NODE 5 4 0 0
NODE 6 4 0 2
ELEM 1 1 2 0.2 0.01 7850
ELEM 2 5 6 0.2 0.01 7850
SUPPORT 1 ANCHOR 0
LOAD 2 1000 0 0
END
"""


@pytest.mark.parametrize("keep, elements", [(1, 2), (0, 1)])
def test_aster_keeps_or_leaves_out_distant_parts(tmp_path, keep, elements):
    (tmp_path / "frame.aster").write_text(ASTER_INPUT.format(keep=keep))
    done = run("aster", "frame.aster", cwd=tmp_path)
    assert done.returncode == 1
    results = read_results(tmp_path / "frame.asres")
    assert results["program"] == "aster" and results["module"] == "Framvia"
    assert results["elementCount"] == elements
    assert results["totalMass"] == pytest.approx(
        element_mass(3.5, 0.2, 0.01) + (keep and element_mass(2.0, 0.2, 0.01)))
    assert results["reactions"][0]["fx"] == pytest.approx(-1000.0)


@pytest.mark.parametrize("change, message", [
    (lambda t: t.replace("3.5", "3,5"), "decimal comma"),
    (lambda t: t.replace("END\n", ""), "truncated"),
    (lambda t: t.replace("LOAD 2", "PRESSURE 2"), "unknown record 'PRESSURE'"),
    (lambda t: t.replace("KEEP-DISTANT 1", "KEEP-DISTANT yes"), "must be 0 or 1"),
    (lambda t: "\n".join(line for line in t.split("\n")
                         if not line.startswith("ELEM")), "no elements"),
])
def test_aster_rejects_malformed_input(tmp_path, change, message):
    (tmp_path / "frame.aster").write_text(change(ASTER_INPUT.format(keep=1)))
    done = run("aster", "frame.aster", cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr
    assert not (tmp_path / "frame.asres").exists()


def first_fault(tmp_path, program, data, *args):
    """(file, line, message) of the error a program reports when ``data``
    (bytes) is its last argument."""
    (tmp_path / args[-1]).write_bytes(data)
    done = run(program, *args, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    found = re.fullmatch(r"%s: error: (\S+?):(\d+): (.*)\n" % program, done.stderr)
    assert found, done.stderr
    return found.group(1), int(found.group(2)), found.group(3)


def aster_records(*records):
    """An Aster input whose records (text, or bytes as they are) start on
    line 4 and END follows them."""
    return (b"NORVEX-ASTER 2\nMODULE Framvia\nKEEP-DISTANT 1\n"
            + b"".join((r if isinstance(r, bytes) else r.encode()) + b"\n" for r in records)
            + b"END\n")


PIPE = "0.2 0.01 7850"


@pytest.mark.parametrize("records, line, message", [
    # while reading, before any check of the whole model, in file order
    (["NODE 1 0 0 0", "NODE 2 0 0 1", "NODE 1 0 0 2", "NODE 1 0 0 3"],
     6, "node 1 is defined twice"),
    (["ELEM 1 1 9 " + PIPE, "NODE 1 0 0 0", "NODE 1 0 0 1"], 6, "node 1 is defined twice"),
    (["NODE 1 0 0 0", "NODE 1 0 0 1", "NODE 2 x 0 0"], 5, "node 1 is defined twice"),
    # elements in file order, each checked through before the next
    (["NODE 1 0 0 0", "NODE 2 0 0 1", "ELEM 1 1 9 " + PIPE, "ELEM 1 1 2 " + PIPE],
     6, "element 1 names node 9, which does not exist"),
    (["NODE 1 0 0 0", "NODE 2 0 0 1", "ELEM 2 1 2 " + PIPE, "ELEM 2 1 9 " + PIPE],
     7, "element 2 is defined twice"),
    (["NODE 1 0 0 0", "ELEM 1 8 9 " + PIPE], 5, "element 1 names node 8, which does not exist"),
    # elements, then supports, then loads; of several, the lowest node id at
    # its first record
    (["SUPPORT 9 ANCHOR 0", "NODE 1 0 0 0", "NODE 2 0 0 1", "ELEM 1 1 2 0.2 0.2 7850"],
     7, "element 1: the wall thickness exceeds half the outer diameter"),
    (["NODE 1 0 0 0", "NODE 2 0 0 1", "ELEM 1 1 2 " + PIPE, "SUPPORT 9 ANCHOR 0",
      "SUPPORT 4 REST 0", "SUPPORT 4 GUIDE 0", "SUPPORT -3 ANCHOR 0", "SUPPORT 1 ANCHOR 0"],
     10, "a support names node -3, which does not exist"),
    (["NODE 1 0 0 0", "NODE 2 0 0 1", "ELEM 1 1 2 " + PIPE, "LOAD 3 1 0 0",
      "SUPPORT 9 ANCHOR 0", "SUPPORT 1 ANCHOR 0"], 8, "a support names node 9, which does not exist"),
    (["NODE 1 0 0 0", "NODE 2 0 0 1", "ELEM 1 1 2 " + PIPE, "SUPPORT 1 ANCHOR 0",
      "LOAD 7 1 0 0", "LOAD 5 1 0 0", "LOAD 5 2 0 0"], 9, "a load names node 5, which does not exist"),
    (["NODE 1 0 0 0", "SUPPORT 9 ANCHOR 0"], 5, "a support names node 9, which does not exist"),
    (["NODE 1 0 0 0", "SUPPORT 1 ANCHOR 0"], 6, "the model holds no elements"),
], ids=["node-thrice", "node-before-model-checks", "node-before-later-syntax",
        "element-order", "element-duplicate-first", "element-from-node", "elements-first",
        "lowest-support-node", "supports-before-loads", "lowest-load-node",
        "support-before-no-elements", "no-elements"])
def test_aster_reports_the_first_fault(tmp_path, records, line, message):
    assert first_fault(tmp_path, "aster", aster_records(*records), "f.aster") == (
        "f.aster", line, message)


@pytest.mark.parametrize("data, line, message", [
    # the whole text is checked before any record is read
    (aster_records("NODE 1 x 0 0", "# a comment", "# \x01"), 6,
     "the line holds a control character"),
    (aster_records("NODE 1 x 0 0", b"# Z\xfcrich"), 5, "the line is not valid UTF-8 text"),
    (aster_records(b"# \xed\xa0\x80 (a surrogate)"), 4, "the line is not valid UTF-8 text"),
    (aster_records(b"# \xc3\r"), 4, "the line is not valid UTF-8 text"),
    (aster_records("NODE 1 0 0 0\r\r"), 4, "the line holds a control character"),
    (aster_records("NODE 1 0\r0 0"), 4, "the line holds a control character"),
    (aster_records("NODE 1 0 0 0\x7f"), 4, "the line holds a control character"),
    # one '\r' ends a line, the last one too; a tab separates fields
    (aster_records("# Zürich", "NODE\t1 0 0 0\r", "NODE 1 0 0 0").replace(b"END\n", b"END\r"),
     6, "node 1 is defined twice"),
], ids=["control-after-syntax", "latin-1", "surrogate", "cut-sequence", "two-cr", "inner-cr",
        "delete", "line-ends"])
def test_text_checks_name_the_line(tmp_path, data, line, message):
    assert first_fault(tmp_path, "aster", data, "f.aster") == ("f.aster", line, message)


def scattered_ids(count):
    """Distinct ids over the whole int range, many alike in their low bits."""
    ids = [-2 ** 31, 2 ** 31 - 1, -1, 0]
    ids += [k << 20 for k in range(1, count // 2)] + [-(k << 16) - 7 for k in range(1, count // 2)]
    return ids[:count]


def test_ids_anywhere_in_the_int_range_in_a_large_model(tmp_path):
    nodes = scattered_ids(3000)
    elements = [-n for n in nodes[1:]]
    records = ["NODE %d %d 0 0" % (n, k) for k, n in enumerate(nodes)]
    records += ["ELEM %d %d %d %s" % (e, nodes[k], nodes[k + 1], PIPE)
                for k, e in enumerate(elements)]
    records += ["SUPPORT %d ANCHOR 0" % n for n in nodes] + ["LOAD %d 0 0 -10" % nodes[-1]]
    thf = ["NORVEX-THF 1"] + ["DT %d 10" % e for e in elements] + ["END"]
    (tmp_path / "t.thf").write_text("\n".join(thf) + "\n")
    (tmp_path / "big.aster").write_bytes(aster_records(*records))
    done = run("aster", "big.aster", "t.thf", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    results = read_results(tmp_path / "big.asres")
    assert (results["nodeCount"], results["elementCount"]) == (3000, 2999)

    twice = records[:2500] + ["NODE %d 0 0 1" % nodes[1234]] + records[2500:]
    assert first_fault(tmp_path, "aster", aster_records(*twice), "big.aster") == (
        "big.aster", 2504, "node %d is defined twice" % nodes[1234])
    unknown = records[:-1] + ["SUPPORT %d ANCHOR 0" % (nodes[-1] + 1)] + records[-1:]
    assert first_fault(tmp_path, "aster", aster_records(*unknown), "big.aster") == (
        "big.aster", len(records) + 3,
        "a support names node %d, which does not exist" % (nodes[-1] + 1))

    (tmp_path / "big.aster").write_bytes(aster_records(*records))
    thf.insert(2001, "DT %d 10" % elements[77])
    assert first_fault(tmp_path, "aster", "\n".join(thf).encode(), "big.aster", "t.thf") == (
        "t.thf", 2002, "element %d has more than one DT or TEMP record" % elements[77])


def test_thermal_records_of_elements_the_model_lacks_are_warned_in_order(tmp_path):
    (tmp_path / "frame.aster").write_text(ASTER_INPUT.format(keep=1))
    (tmp_path / "t.thf").write_text("NORVEX-THF 1\nDT 9 10\nDT 2 10\nDT -4 10\nEND\n")
    done = run("aster", "frame.aster", "t.thf", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines()[:2] == [
        "aster: warning: thermal file line 2 names element 9, which the model does not hold; "
        "ignored",
        "aster: warning: thermal file line 4 names element -4, which the model does not hold; "
        "ignored"]


FRE_INDICATED = """NORVEX-FRE 1
OPTION MAXFIELD 80
OPTION ROTATION 0
OPTION UNITS SI
OPTION RESTRAINTS INLINE
OPTION DLCS INLINE
OPTION INDI SECTION
MODULE Conduvia
NODES 3
NODE 3 5 4 0
RESTRAINT 3 ANCHOR 0
NODE 1 0 0 0
RESTRAINT 1 ANCHOR 0
NODE 2 5 0 0
ELEMENTS 2
ELEM 1 1 2 0.1683 0.00711 7850
ELEM 2 2 3 0.1683 0.00711 7850
INDI {count}
"""  # the INDI records follow from line 19


@pytest.mark.parametrize("indicators, line, message", [
    (["INDI 3 E 1", "INDI 1 E 1", "INDI 2 E 1"], 21,
     "the indicator of node 2 says E 1, the elements give R 2"),
    (["INDI 3 R 2", "INDI 1 E 1", "INDI 2 R 2"], 19,
     "the indicator of node 3 says R 2, the elements give E 1"),
    (["INDI 9 E 1", "INDI 3 E 1", "INDI 1 E 1", "INDI 2 E 1"], 22,
     "the indicator of node 2 says E 1, the elements give R 2"),
    (["INDI 3 E 1", "INDI 2 R 2", "INDI 0 E 1", "INDI 1 E 1"], 21,
     "an indicator names node 0, which does not exist"),
    (["INDI 2 R 2"], 10, "node 3 has no INDI record (every node needs one)"),
], ids=["lowest-node-id", "one-wrong", "before-an-unknown-node", "unknown-node", "missing"])
def test_fre_indicators_are_checked_in_order_of_node_id(tmp_path, indicators, line, message):
    text = FRE_INDICATED.format(count=len(indicators)) + "".join(r + "\n" for r in indicators)
    deck = reseal(tmp_path / "i.fre", text)
    assert first_fault(tmp_path, "pipestress", deck.read_bytes(), "i.fre") == (
        "i.fre", line, message)


@pytest.mark.parametrize("program", ["pipestress", "aster"])
def test_command_line_errors(tmp_path, program):
    assert run(program, cwd=tmp_path).returncode == 3
    assert run(program, "a", "b", "c", cwd=tmp_path).returncode == 3
    missing = run(program, "missing.input", cwd=tmp_path)
    assert missing.returncode == 4 and "cannot open" in missing.stderr
    # A directory is no input to read, nor an empty one.
    (tmp_path / "folder.input").mkdir()
    folder = run(program, "folder.input", cwd=tmp_path)
    assert folder.returncode == 4, folder.stderr
    assert "cannot read folder.input: Is a directory" in folder.stderr
    version = run(program, "--version", cwd=tmp_path)
    assert (version.returncode, version.stdout) == (0, program + " 2.0.0\n")
