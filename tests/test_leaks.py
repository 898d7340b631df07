"""Reference counts of the arguments come back unchanged after many calls
along the argument-error and set-up-error paths of every exported function."""

import sys

import pytest

from support import EXPORTS

CALLS = 300


def error_calls(params, guarded):
    """(args, kwargs, exception) triples that end before any function body runs
    (or, for guarded functions, at the set-up guard)."""
    n = len(params)
    token = [object() for _ in range(n + 2)]
    # A keyword that is no string, of this test's own: the small int 1 would
    # do, but its count also moves with whatever other threads of the process
    # (the .NET runtime's among them) do meanwhile.
    not_a_name = object()
    calls = [
        (tuple(token[: n + 1]), {}, TypeError),  # one too many
        ((), {"unexpected_keyword": token[0]}, TypeError),
    ]
    if n:
        calls += [
            (tuple(token[: n - 1]), {}, TypeError),  # one too few
            ((token[0],), {params[0]: token[1]}, TypeError),  # multiple values
            ((), {**dict(zip(params, token)), "other": token[n]}, TypeError),  # unexpected
            ((), {**dict(zip(params, token)), not_a_name: token[n]}, TypeError),  # non-string keyword
        ]
    if guarded:
        calls += [
            (tuple(token[:n]), {}, OSError),
            ((), dict(zip(params, token)), OSError),
        ]
    return token, calls


@pytest.mark.parametrize("name, params, guarded", EXPORTS)
def test_error_paths_leave_reference_counts_unchanged(initial_values, name, params, guarded):
    function = getattr(initial_values, name)
    token, calls = error_calls(params, guarded)
    for args, kwargs, exception in calls:
        watched = [*token, *kwargs, *kwargs.values(), function]
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(CALLS):
            with pytest.raises(exception):
                function(*args, **kwargs)
        assert [sys.getrefcount(o) for o in watched] == before, (args, kwargs)
