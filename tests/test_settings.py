"""The two settings documents: the solver paths found in the product settings
document and the data and projects directories of the data-sources
document."""

import json
from collections.abc import Mapping

import pytest


def family(name, *subfamilies):
    return {"Name": name, "SubFamilies": list(subfamilies)}


def subfamily(name, *settings):
    return {"Name": name, "Settings": list(settings)}


def entry(name, value):
    return {"Name": name, "Value": value}


def aster(value):
    return family("ASTER", subfamily("PATH", entry("WINDOWS SOLVER PATH", value)))


def pipestress(value):
    return family("PIPESTRESS", subfamily("PATH", entry("SOLVER PATH", value)))


def document(*families):
    return {"Families": list(families)}


@pytest.mark.parametrize(
    "settings, expected",
    [
        pytest.param(document(), (None, None), id="no families"),
        pytest.param(document(aster("A"), pipestress("B")), ("A", "B"), id="both"),
        pytest.param(document(pipestress("B"), aster("A")), ("A", "B"), id="both, other order"),
        pytest.param(
            document(
                family("ASTER", subfamily("PATH", entry("SOLVER PATH", "wrong"))),
                family("PIPESTRESS", subfamily("PATH", entry("WINDOWS SOLVER PATH", "wrong"))),
            ),
            (None, None),
            id="each setting name in the other family",
        ),
        pytest.param(document(aster("A1"), pipestress("B"), aster("A2")), ("A2", "B"), id="later family wins"),
        pytest.param(
            document(family("ASTER", subfamily("PATH", entry("WINDOWS SOLVER PATH", "A1"),
                                               entry("WINDOWS SOLVER PATH", "A2")))),
            ("A2", None),
            id="later entry wins",
        ),
        pytest.param(
            document(family("PIPESTRESS", subfamily("PATH", entry("SOLVER PATH", "B1")),
                            subfamily("PATH", entry("SOLVER PATH", "B2")))),
            (None, "B2"),
            id="later sub-family wins",
        ),
        pytest.param(
            document(aster("A"), family("ASTER", subfamily("PATH", entry("WINDOWS SOLVER PATH", "")))),
            (None, None),
            id="a later empty value wins and becomes None",
        ),
        pytest.param(document(aster(""), pipestress("")), (None, None), id="empty strings"),
        pytest.param(document(aster(None), pipestress(None)), (None, None), id="nulls"),
        pytest.param(document(aster(0), pipestress("  ")), (0, "  "), id="zero and blanks kept"),
        pytest.param(document(aster(["x"]), pipestress({"p": 1})), (["x"], {"p": 1}), id="any JSON value"),
        pytest.param(
            document(family("aster", subfamily("PATH", entry("WINDOWS SOLVER PATH", "A"))),
                     family("PIPESTRESS ", subfamily("PATH", entry("SOLVER PATH", "B"))),
                     family("PIPESTRESS", subfamily("path", entry("SOLVER PATH", "B"))),
                     family("PIPESTRESS", subfamily("PATH", entry("Solver Path", "B")))),
            (None, None),
            id="names compared exactly",
        ),
        pytest.param(
            document({"Name": 1}, {"Name": None}, {"Name": ["ASTER"]}, {"Name": b"ASTER"}, pipestress("B")),
            (None, "B"),
            id="names that are not strings never match",
        ),
        pytest.param(
            document({"Name": "CONDUVIA"}, family("ASTER", {"Name": "FRE"}, subfamily("PATH", {"Name": "X"})),
                     pipestress("B")),
            (None, "B"),
            id="members of unsearched entries may be missing",
        ),
    ],
)
def test_find_solver_paths(core, settings, expected):
    result = core.FindSolverPaths(settings)
    assert type(result) is tuple
    assert result == expected


def test_find_solver_paths_returns_the_value_objects_themselves(core):
    a, b = object(), object()
    assert core.FindSolverPaths(document(aster(a), pipestress(b))) == (a, b)
    assert core.FindSolverPaths(document(aster(a), pipestress(b)))[0] is a


@pytest.mark.parametrize(
    "settings, error, argument",
    [
        pytest.param({}, KeyError, "Families", id="no Families"),
        pytest.param(document(aster("A"), pipestress("B"), {"Nom": "X"}), KeyError, "Name",
                     id="family without Name after the matches"),
        pytest.param(document({"Name": "PIPESTRESS"}), KeyError, "SubFamilies", id="searched family without SubFamilies"),
        pytest.param(document(family("ASTER", {"Settings": []})), KeyError, "Name", id="sub-family without Name"),
        pytest.param(document(family("PIPESTRESS", {"Name": "PATH"})), KeyError, "Settings", id="PATH without Settings"),
        pytest.param(document(family("ASTER", subfamily("PATH", {"Value": "A"}))), KeyError, "Name",
                     id="setting without Name"),
        pytest.param(document(family("PIPESTRESS", subfamily("PATH", {"Name": "SOLVER PATH"}))), KeyError, "Value",
                     id="matched setting without Value"),
        pytest.param({"Families": 3}, TypeError, None, id="Families a number"),
        pytest.param({"Families": None}, TypeError, None, id="Families null"),
        pytest.param({"Families": {"Name": "ASTER"}}, TypeError, None, id="Families an object"),
        pytest.param(document(["ASTER"]), TypeError, None, id="family an array"),
        pytest.param(document({"Name": "ASTER", "SubFamilies": 1}), TypeError, None, id="SubFamilies a number"),
        pytest.param(document(family("ASTER", subfamily("PATH", "WINDOWS SOLVER PATH"))), TypeError, None,
                     id="setting a string"),
        pytest.param([], TypeError, None, id="document an array"),
        pytest.param(None, TypeError, None, id="document null"),
    ],
)
def test_find_solver_paths_errors(core, settings, error, argument):
    with pytest.raises(error) as raised:
        core.FindSolverPaths(settings)
    if argument is not None:
        assert raised.value.args == (argument,)


class Recording(Mapping):
    """A read-only mapping that is no dict, logging every key read."""

    def __init__(self, log, label, **members):
        self._log, self._label, self._members = log, label, members

    def __getitem__(self, key):
        self._log.append((self._label, key))
        return self._members[key]

    def __iter__(self):
        return iter(self._members)

    def __len__(self):
        return len(self._members)


def test_find_solver_paths_reads_exactly_the_members_of_each_walk(core):
    log = []
    R = lambda label, **members: Recording(log, label, **members)  # noqa: E731
    settings = R(
        "doc",
        Families=(  # a tuple, and generators below: any iterable walks the same
            R("aster", Name="ASTER", SubFamilies=(s for s in [
                R("fre", Name="FRE"),
                R("path", Name="PATH", Settings=[R("other", Name="SOLVER PATH"),
                                                  R("win", Name="WINDOWS SOLVER PATH", Value="A")]),
            ])),
            R("conduvia", Name="CONDUVIA"),
            R("pipestress", Name="PIPESTRESS", SubFamilies=[
                R("ppath", Name="PATH", Settings=iter([R("solver", Name="SOLVER PATH", Value="B")])),
            ]),
        ),
    )
    assert core.FindSolverPaths(settings) == ("A", "B")
    assert log == [
        ("doc", "Families"),
        ("aster", "Name"), ("aster", "SubFamilies"),
        ("fre", "Name"),
        ("path", "Name"), ("path", "Settings"),
        ("other", "Name"),
        ("win", "Name"), ("win", "Value"),
        ("conduvia", "Name"),
        ("pipestress", "Name"),
        ("doc", "Families"),
        ("aster", "Name"),
        ("conduvia", "Name"),
        ("pipestress", "Name"), ("pipestress", "SubFamilies"),
        ("ppath", "Name"), ("ppath", "Settings"),
        ("solver", "Name"), ("solver", "Value"),
    ]


def test_find_solver_paths_keeps_the_host_semantics_of_keys_names_and_lists(core):
    class Defaulting(dict):
        def __missing__(self, key):
            return "PATH" if key == "Name" else []

    class Loose:
        """Equal to "ASTER" by its own ==; it also grows the families list
        while it is compared, which the walk must see as the host's does."""

        def __eq__(self, other):
            if other == "ASTER" and not grown:
                grown.append(True)
                families.append(aster("late"))
            return other == "ASTER"

        __hash__ = None

    grown = []
    families = [
        {"Name": Loose(), "SubFamilies": [Defaulting(Settings=[entry("WINDOWS SOLVER PATH", "A")])]},
    ]
    assert core.FindSolverPaths({"Families": families}) == ("late", None)

    class Failing:
        def __eq__(self, other):
            raise ZeroDivisionError("compare")

    with pytest.raises(ZeroDivisionError):
        core.FindSolverPaths(document({"Name": Failing()}))


class Reversed(list):
    def __iter__(self):
        return list.__reversed__(self)


class Folded(str):
    def __eq__(self, other):
        return isinstance(other, str) and self.upper() == other.upper()

    __hash__ = str.__hash__


class Blank(str):
    def __eq__(self, other):
        return other == ""

    __hash__ = str.__hash__


@pytest.mark.parametrize(
    "settings, expected",
    [
        pytest.param({"Families": Reversed([aster("A1"), aster("A2")])}, ("A1", None),
                     id="list subclass walked by its own iteration"),
        pytest.param(document(family(Folded("aster"), subfamily(Folded("path"),
                                                                entry(Folded("windows solver path"), "A")))),
                     ("A", None), id="str subclass names compared by their own =="),
        pytest.param(document(aster(Blank("A")), pipestress(Blank("B"))), (None, None),
                     id="str subclass values equal to the empty string"),
    ],
)
def test_find_solver_paths_subclasses_behave_as_their_own(core, settings, expected):
    assert core.FindSolverPaths(settings) == expected


def test_find_solver_paths_on_the_installation_document(core, installation):
    with open(installation.settings_path, encoding="utf-8") as f:
        settings = json.load(f)
    assert core.FindSolverPaths(settings) == (installation.aster_path, installation.pipestress_path)


@pytest.mark.parametrize(
    "data_sources, expected",
    [
        ({"CurrentDatasDirectory": "D", "CurrentProjectsDirectory": "P", "Other": 1}, ("D", "P")),
        ({"CurrentProjectsDirectory": "", "CurrentDatasDirectory": ""}, ("", "")),
        ({"CurrentDatasDirectory": None, "CurrentProjectsDirectory": 5}, (None, 5)),
    ],
)
def test_find_data_project_paths(core, data_sources, expected):
    result = core.FindDataProjectPaths(data_sources)
    assert type(result) is tuple
    assert result == expected


@pytest.mark.parametrize(
    "data_sources, error, argument",
    [
        ({}, KeyError, "CurrentDatasDirectory"),
        ({"CurrentProjectsDirectory": "P"}, KeyError, "CurrentDatasDirectory"),
        ({"CurrentDatasDirectory": "D"}, KeyError, "CurrentProjectsDirectory"),
        (["CurrentDatasDirectory"], TypeError, None),
        ("CurrentDatasDirectory", TypeError, None),
    ],
)
def test_find_data_project_paths_errors(core, data_sources, error, argument):
    with pytest.raises(error) as raised:
        core.FindDataProjectPaths(data_sources)
    if argument is not None:
        assert raised.value.args == (argument,)


def test_find_data_project_paths_on_any_mapping(core):
    log = []
    data_sources = Recording(log, "doc", CurrentProjectsDirectory="P", CurrentDatasDirectory="D")
    assert core.FindDataProjectPaths(data_sources) == ("D", "P")
    assert log == [("doc", "CurrentDatasDirectory"), ("doc", "CurrentProjectsDirectory")]
