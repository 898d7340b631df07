"""The package as users and their editors see it: the stub shipped beside the
extension module and the user's guide agree with the module itself (names,
parameters in order, enumeration members, variables), and the package marks
itself as typed.

The parameters of the exported functions are read from their signatures
(what inspect.signature and help show) and from the signature line that
opens each docstring."""

import ast
import inspect
import pathlib
import re

import pytest

import norvex_computer
from norvex_computer import norvex_core
from support import EXPORTS, VARIABLES

PACKAGE_DIR = pathlib.Path(norvex_computer.__file__).parent
STUB = PACKAGE_DIR / "norvex_core.pyi"
GUIDE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "guide.md"


def _stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"), filename=str(STUB))


def _stub_functions():
    functions = {}
    for node in _stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            arguments = node.args
            assert not (arguments.posonlyargs or arguments.kwonlyargs or arguments.vararg or arguments.kwarg), node.name
            assert not arguments.defaults, f"{node.name}: every parameter is required"
            functions[node.name] = [a.arg for a in arguments.args]
    return functions


def _runtime_functions():
    return {
        name: value
        for name, value in vars(norvex_core).items()
        if callable(value) and getattr(value, "__module__", None) == norvex_core.__name__ and name != "NorvexModule"
    }


STUB_FUNCTIONS = _stub_functions() if STUB.exists() else {}


def test_package_ships_stub_and_typed_marker():
    assert STUB.is_file()
    assert (PACKAGE_DIR / "py.typed").is_file()


def test_stub_has_exactly_the_exported_functions():
    assert sorted(STUB_FUNCTIONS) == sorted(_runtime_functions())
    assert set(norvex_computer.__all__) - {"NorvexModule"} <= set(STUB_FUNCTIONS)


@pytest.mark.parametrize("name", sorted(_runtime_functions()))
def test_stub_parameters_match_the_signature_and_its_docstring_line(name):
    function = _runtime_functions()[name]
    assert list(inspect.signature(function).parameters) == STUB_FUNCTIONS[name]
    signature_line = function.__doc__.split("\n", 1)[0]
    assert signature_line == f"{name}({', '.join(STUB_FUNCTIONS[name])})"


def test_stub_enumeration_and_variables():
    tree = _stub_tree()
    (enum_class,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "NorvexModule"]
    members = [
        (statement.targets[0].id, ast.literal_eval(statement.value))
        for statement in enum_class.body
        if isinstance(statement, ast.Assign)
    ]
    assert members == [(member.name, member.value) for member in norvex_core.NorvexModule]

    variables = [
        n.target.id
        for n in tree.body
        if isinstance(n, ast.AnnAssign) and not (isinstance(n.annotation, ast.Name) and n.annotation.id == "TypeAlias")
    ]
    assert variables == list(VARIABLES)


def test_package_forwards_the_table_and_its_stub_agrees():
    public = [name for name, _, _ in EXPORTS if not name.startswith("_")]
    assert norvex_computer.__all__ == ["NorvexModule", *public]
    package_stub = ast.parse((PACKAGE_DIR / "__init__.pyi").read_text(encoding="utf-8"))
    (stub_all,) = [
        ast.literal_eval(node.value)
        for node in package_stub.body
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]
    ]
    assert stub_all == norvex_computer.__all__


def _guide_functions_section():
    text = GUIDE.read_text(encoding="utf-8")
    start = text.index("\n## 4. The functions, by task")
    return text[start : text.index("\n## ", start + 1)]


def test_guide_table_and_entries_name_every_export_with_its_parameters():
    section = _guide_functions_section()
    table = [line for line in section.splitlines() if line.startswith("| [")]
    listed = [name for line in table for name in re.findall(r"`(\w+)`", line.split("|")[2])]
    # The module's exports, and the package's own functions beside them.
    package_functions = ["last_solve_failure"]
    assert all(callable(getattr(norvex_computer, name)) for name in package_functions)
    assert sorted(listed) == sorted(["NorvexModule", *_runtime_functions(), *package_functions])
    # Each function's entry opens with its signature, in bold; "..." stands
    # for the parameters of a twin given just before.
    entries = re.findall(r"\*\*`(\w+)\(([^`]*)\)`\*\*", section)
    assert sorted(name for name, _ in entries) == sorted(_runtime_functions())
    for name, params in entries:
        if params != "...":
            assert params == ", ".join(inspect.signature(_runtime_functions()[name]).parameters), name


def test_version_comes_from_the_package_metadata():
    from importlib import metadata

    try:
        expected = metadata.version("norvex-computer")
    except metadata.PackageNotFoundError:  # a development build laid out without metadata
        expected = "0+unknown"
    assert norvex_computer.__version__ == expected
    assert "__version__" not in norvex_core.__dict__
