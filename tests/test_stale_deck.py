"""A solve never runs on a fre deck of another model: the state a save
killed between the model and its deck leaves (the velm document new, the
deck old) gives no solution, as any failed run, and the run log says why."""

import os

from support import add_line


def test_a_deck_older_than_its_model_is_not_solved(set_up, tmp_path):
    from Norvex.Conduvia.Core import Layer, Model

    cc = set_up
    directory = tmp_path / "line"
    directory.mkdir()
    path = str(directory / "line.velm")
    model = Model()
    model.Layers.Add(Layer("0"))
    add_line(model)
    cc.saveVelm(model, path)
    try:
        assert cc.solve(path, "PipeStress", False) is not None

        model.AddLoad(3, 0.0, 0.0, -900.0)
        model.SaveToFile(path)   # the first write of a save; the deck stays as it was
        assert cc.solve(path, "PipeStress", False) is None
        assert cc._Solution_ is None
        logs = [name for name in os.listdir(directory) if name.endswith(".psres.log")]
        assert len(logs) == 1
        assert "was not written from the model being solved" in (directory / logs[0]).read_text()

        cc.saveVelm(model, path)   # a complete save makes the deck fit again
        solution = cc.solve(path, "PipeStress", False)
        assert solution is not None and solution.Status == "OK"
    finally:
        cc.disposeSolution()


def test_a_deck_left_aside_by_a_killed_save_is_never_solved(set_up, tmp_path):
    """The previous deck of a save killed after it was moved aside, from
    another model and without the line that records which (as every deck
    written before decks carried it): the next solve writes the deck from
    the model it solves, under the study's name, and the copy goes."""
    from Norvex.Conduvia.Core import Layer, Model

    cc = set_up

    def line_model(length):
        model = Model()
        model.Layers.Add(Layer("0"))
        add_line(model)
        model.AddNode(4, 5.0, 4.0 + length, 0.0)
        model.AddElement(3, 3, 4, "0", 0.1683, 0.00711, 7850.0)
        return model

    study, other = tmp_path / "study", tmp_path / "other"
    study.mkdir()
    other.mkdir()
    path = str(study / "line.velm")
    cc.saveVelm(line_model(1.0), path)
    os.rename(str(study / "conception.fre"), str(study / "line.fre"))
    expected = cc.solve(path, "PipeStress", True).TotalMass
    cc.disposeSolution()

    cc.saveVelm(line_model(50.0), str(other / "line.velm"))
    lines = (other / "conception.fre").read_text().splitlines(keepends=True)
    assert lines[-2].startswith("#")
    os.remove(str(study / "line.fre"))
    (study / ("line.fre.previous-" + "5" * 32)).write_text("".join(lines[:-2] + lines[-1:]))
    try:
        assert cc.solve(path, "PipeStress", False).TotalMass == expected
        assert sorted(name for name in os.listdir(study) if ".fre" in name) == ["line.fre"]
    finally:
        cc.disposeSolution()
