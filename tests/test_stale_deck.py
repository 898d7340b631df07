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
