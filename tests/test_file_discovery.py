"""find_first_file and getVelm: one listing walked in its own order, names
lower-cased against the ending as given, isfile only for matching names."""

import os
import types

import pytest

from support import SETUP_ERROR, Double, Journal


class ListedOs:
    """Takes the place of `os` in the module namespace: lists the given names
    in the given order and records the listing and every isfile check."""

    def __init__(self, names, kind=list):
        self.names = names
        self.kind = kind
        self.calls = []
        self.path = types.SimpleNamespace(join=os.path.join, isfile=self._isfile)

    def listdir(self, directory):
        self.calls.append(("listdir", directory))
        return self.kind(self.names)

    def _isfile(self, path):
        self.calls.append(("isfile", os.path.basename(path)))
        return os.path.isfile(path)


def make_entries(directory, entries):
    """Regular files, or directories for names ending in '/'."""
    for entry in entries:
        if entry.endswith("/"):
            os.mkdir(os.path.join(directory, entry[:-1]))
        else:
            open(os.path.join(directory, entry), "w").close()
    return [entry.rstrip("/") for entry in entries]


@pytest.mark.parametrize(
    "entries, ext, expected",
    [
        (["A.VELM", "b.velm"], ".velm", "A.VELM"),
        (["b.velm", "A.VELM"], ".velm", "b.velm"),
        (["x.FRE"], ".FRE", ""),
        (["old.fre/", "new.fre"], ".fre", "new.fre"),
        ([], ".velm", ""),
        (["b.velm/", "a.txt"], ".velm", ""),
        (["sub/", "z.txt", "a.txt"], "", "z.txt"),
        (["m.thf", "m.fre"], (".fre", ".velm"), "m.fre"),
    ],
)
def test_first_regular_file_in_listing_order(core, monkeypatch, tmp_path, entries, ext, expected):
    listed = ListedOs(make_entries(tmp_path, entries))
    monkeypatch.setattr(core, "os", listed)
    result = core.find_first_file(str(tmp_path), ext)
    assert result == (os.path.join(str(tmp_path), expected) if expected else "")
    assert type(result) is str


@pytest.mark.parametrize(
    "entries, checked",
    [
        (["a.txt", "b.velm", "c.velm"], ["b.velm"]),
        (["a.txt", "b.velm/", "C.VELM", "d.velm"], ["b.velm", "C.VELM"]),
        (["a.txt", "b.txt"], []),
    ],
)
def test_isfile_only_for_matching_names_until_the_first_hit(core, monkeypatch, tmp_path, entries, checked):
    listed = ListedOs(make_entries(tmp_path, entries))
    monkeypatch.setattr(core, "os", listed)
    core.find_first_file(str(tmp_path), ".velm")
    assert listed.calls == [("listdir", str(tmp_path))] + [("isfile", name) for name in checked]


@pytest.mark.parametrize("kind", [tuple, iter])
def test_listing_of_another_sequence_kind(core, monkeypatch, tmp_path, kind):
    names = make_entries(tmp_path, ["a.txt", "b.velm"])
    monkeypatch.setattr(core, "os", ListedOs(names, kind))
    assert core.find_first_file(str(tmp_path), ".velm") == os.path.join(str(tmp_path), "b.velm")


def test_names_are_lower_cased_by_their_own_method(core, monkeypatch, tmp_path):
    class Name(str):
        def lower(self):
            return "looks.velm"

    make_entries(tmp_path, ["plain.txt"])
    monkeypatch.setattr(core, "os", ListedOs([Name("plain.txt")]))
    assert core.find_first_file(str(tmp_path), ".velm") == os.path.join(str(tmp_path), "plain.txt")


def test_real_listing_joins_without_doubled_separator(initial_values, tmp_path):
    make_entries(tmp_path, ["piping.THF"])
    directory = str(tmp_path) + os.sep
    assert initial_values.find_first_file(directory, ".thf") == directory + "piping.THF"


def test_bytes_directory_gives_bytes_path(core, tmp_path):
    make_entries(tmp_path, ["a.thf"])
    directory = os.fsencode(str(tmp_path))
    assert core.find_first_file(directory, b".thf") == os.path.join(directory, b"a.thf")


def test_missing_directory_raises_from_both(core, tmp_path):
    missing = str(tmp_path / "missing")
    with pytest.raises(FileNotFoundError):
        core.find_first_file(missing, ".thf")
    core._validSetup_ = True
    with pytest.raises(FileNotFoundError):
        core.getVelm(missing)


def test_getvelm_before_setup_lists_nothing(initial_values, monkeypatch, tmp_path):
    listed = ListedOs(make_entries(tmp_path, ["a.velm"]))
    monkeypatch.setattr(initial_values, "os", listed)
    with pytest.raises(EnvironmentError) as raised:
        initial_values.getVelm(str(tmp_path))
    assert raised.value.args == (SETUP_ERROR,)
    assert listed.calls == []


def test_getvelm_asks_the_module_level_find_first_file(core, monkeypatch):
    journal = Journal()
    journal.results["find_first_file"] = "found"
    monkeypatch.setattr(core, "find_first_file", Double(journal, "find_first_file"))
    core._validSetup_ = True
    assert core.getVelm("D") == "found"
    assert journal == [("find_first_file", ("D", ".velm"), {})]
