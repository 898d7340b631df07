"""The plot command: a PNG of a model, with the deflected shape and the
reactions of its full results."""

import json

import pytest

from norvex_emulation.__main__ import main
from solver_cases import aster_text, run

NODES = [(1, 0.0, 0.0, 0.0), (2, 4.0, 0.0, 0.0), (3, 4.0, 3.0, 0.0)]
ELEMENTS = [(1, 1, 2, 0.1683, 0.00711, 7850.0), (2, 2, 3, 0.1683, 0.00711,
                                                  7850.0)]
SUPPORTS = [(1, "ANCHOR", 0.0), (3, "REST", 0.0)]


@pytest.fixture
def study(tmp_path):
    stem = tmp_path / "Zürich plant"
    stem.with_suffix(".velm").write_text(json.dumps({
        "format": "norvex-velm", "version": 1, "module": "Conduvia",
        "nodes": [dict(zip("id x y z".split(), n)) for n in NODES],
        "elements": [{"id": e[0], "from": e[1], "to": e[2]} for e in ELEMENTS],
        "supports": [{"node": s[0], "type": s[1], "angle": s[2]}
                     for s in SUPPORTS]}), encoding="utf-8")
    stem.with_suffix(".aster").write_text(aster_text(NODES, ELEMENTS,
                                                     SUPPORTS))
    assert run("aster", stem.with_suffix(".aster").name,
               cwd=tmp_path).returncode == 0
    return stem


def test_plot_with_results_writes_a_png_and_prints_the_scale(study, capsys):
    velm = str(study.with_suffix(".velm"))
    assert main(["plot", velm, "--results", "--case", "SUS"]) == 0
    out = capsys.readouterr().out
    assert "case SUS, deflection drawn" in out
    assert study.with_suffix(".png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    target = study.parent / "model only.png"
    assert main(["plot", velm, "-o", str(target)]) == 0
    assert target.read_bytes()[:4] == b"\x89PNG"


@pytest.mark.parametrize("results, message", [
    (".asres", "no analysis results"),            # the version 1 summary
    (".missing", "cannot read the results"),
])
def test_plot_refuses_what_it_cannot_draw(study, capsys, results, message):
    assert main(["plot", str(study.with_suffix(".velm")), "--results",
                 str(study.with_suffix(results))]) == 1
    assert message in capsys.readouterr().err
    assert not study.with_suffix(".png").exists()
