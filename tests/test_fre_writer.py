"""writeFreFile: the fre naming rule, the native-library check, the settings
and their conversions, and the exact writer call; then real decks written
through the emulated installation."""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import types
import zlib

import pytest

from support import (LINKS, MODES, SETUP_ERROR, SIGNALS, Double, Journal, NullLike, RecordingPath, add_line, child_environment,
                     install_namespace, posix_only)

INSTALLED_SETTINGS = {
    ("PIPESTRESS", "MAX FIELD LENGTH"): "80",
    ("PIPESTRESS", "ROTATION UNITS"): "Degrees",
    ("PIPESTRESS", "GENERATE RESTRAINTS INLINE"): "1",
    ("PIPESTRESS", "GENERATE DLCS INLINE"): "0",
    ("PIPESTRESS", "GENERATE INDI INLINE"): "1",
    ("CONDUVIA", "USE IMPERIAL NOTATION"): "0",
}
SETTING = "_Application_.GetSettingsController().GetSettingValue"
WRITER = "velm.WriteFreFile"
DOUBLE = object()


class Writer:
    """The module with a recording object model: `settings` are what
    GetSettingValue answers; `targets` holds, for each writer call, whether
    its target existed at that moment."""

    def __init__(self, core, journal, directory):
        self.core = core
        self.journal = journal
        self.directory = directory
        self.settings = dict(INSTALLED_SETTINGS)
        self.targets = []
        journal.results[SETTING] = lambda family, key: self.settings[family, key]
        journal.results[WRITER] = lambda path, *rest: self.targets.append(os.path.exists(path))

    def write(self, name="pipe1.velm", velm=DOUBLE):
        velm = Double(self.journal, "velm") if velm is DOUBLE else velm
        return self.core.writeFreFile(velm, os.path.join(self.directory, name))

    def writer_args(self):
        (args, kwargs), = self.journal.calls(WRITER)
        assert kwargs == {}
        return args

    def file(self, name):
        return os.path.join(self.directory, name)


@pytest.fixture
def writer(core, monkeypatch, tmp_path):
    journal = Journal()
    extensions = tmp_path / "Extensions"
    extensions.mkdir()
    (extensions / "Norvex.PipeStress.lib").write_bytes(b"")
    study = tmp_path / "study"
    study.mkdir()
    core._validSetup_ = True
    core._dllPath_ = str(extensions)
    core._Application_ = Double(journal, "_Application_")
    monkeypatch.setattr(core, "load_dll", Double(journal, "load_dll"))
    install_namespace(monkeypatch, "Norvex.Conduvia.Core", journal, PSLibrary=None)
    return Writer(core, journal, str(study))


def touch(path, text="previous deck\n"):
    with open(path, "w") as stream:
        stream.write(text)


# --- calls into the object model ------------------------------------------------


def test_order_and_arguments_of_every_call(writer, tmp_path):
    assert writer.write() is None
    library = os.path.join(str(tmp_path / "Extensions"), "Norvex.PipeStress.lib")
    frefile = writer.file("conception.fre")
    assert writer.journal == [
        ("load_dll", ("Norvex.Conduvia.Core.dll",), {}),
        ("PSLibrary.Initialize", (library,), {}),
        ("_Application_.GetSettingsController", (), {}),
        (SETTING, ("PIPESTRESS", "MAX FIELD LENGTH"), {}),
        (SETTING, ("PIPESTRESS", "ROTATION UNITS"), {}),
        (SETTING, ("PIPESTRESS", "GENERATE RESTRAINTS INLINE"), {}),
        (SETTING, ("PIPESTRESS", "GENERATE DLCS INLINE"), {}),
        (SETTING, ("PIPESTRESS", "GENERATE INDI INLINE"), {}),
        (SETTING, ("CONDUVIA", "USE IMPERIAL NOTATION"), {}),
        (WRITER, (frefile, None, 80, 1, False, False, True, False, True, False, None, None), {}),
    ]
    assert [type(a) for a in writer.writer_args()[2:10]] == [int, int, bool, bool, bool, bool, bool, bool]


def test_library_initialised_on_every_call(writer):
    writer.write()
    writer.write()
    assert writer.journal.paths().count("PSLibrary.Initialize") == 2


@pytest.mark.parametrize(
    "existing, name, target",
    [
        (["pipe1.fre", "conception.fre"], "pipe1.velm", "pipe1.fre"),
        ([], "pipe1.velm", "conception.fre"),
        (["conception.fre"], "pipe1.velm", "conception.fre"),
        (["a.b.fre"], "a.b.velm", "a.b.fre"),
        (["a.fre"], "a.b.velm", "conception.fre"),
    ],
)
def test_fre_naming_rule_and_removal_of_the_previous_file(writer, existing, name, target):
    for other in existing:
        touch(writer.file(other))
    writer.write(name)
    assert writer.writer_args()[0] == writer.file(target)
    assert writer.targets == [False]
    assert sorted(os.listdir(writer.directory)) == sorted(set(existing) - {target})


def test_relative_model_path_writes_beside_the_current_directory(writer, monkeypatch):
    monkeypatch.chdir(writer.directory)
    writer.core.writeFreFile(Double(writer.journal, "velm"), "pipe1.velm")
    assert writer.writer_args()[0] == "conception.fre"


@pytest.mark.parametrize(
    "units, code",
    [("Degrees", 1), ("Milliradians", 2), ("degrees", 0), ("MILLIRADIANS", 0), ("Radians", 0), ("", 0), (None, 0)],
)
def test_rotation_units(writer, units, code):
    writer.settings["PIPESTRESS", "ROTATION UNITS"] = units
    writer.write()
    assert writer.writer_args()[3] == code


@pytest.mark.parametrize(
    "value, flag", [("1", True), (1, True), (1.0, True), ("0", False), (0, False), ("2", False), (2, False)]
)
@pytest.mark.parametrize(
    "key, position",
    [
        (("PIPESTRESS", "GENERATE RESTRAINTS INLINE"), 6),
        (("PIPESTRESS", "GENERATE DLCS INLINE"), 7),
        (("PIPESTRESS", "GENERATE INDI INLINE"), 8),
        (("CONDUVIA", "USE IMPERIAL NOTATION"), 5),
    ],
)
def test_flags_are_int_equal_to_one(writer, key, position, value, flag):
    writer.settings[key] = value
    writer.write()
    assert writer.writer_args()[position] is flag


@pytest.mark.parametrize("value, length", [("80", 80), ("132", 132), (72, 72), (40.9, 40)])
def test_max_field_length_as_integer(writer, value, length):
    writer.settings["PIPESTRESS", "MAX FIELD LENGTH"] = value
    writer.write()
    assert type(writer.writer_args()[2]) is int and writer.writer_args()[2] == length


@pytest.mark.parametrize(
    "key, value, error",
    [
        (("PIPESTRESS", "GENERATE DLCS INLINE"), "yes", ValueError),
        (("PIPESTRESS", "MAX FIELD LENGTH"), None, TypeError),
        (("CONDUVIA", "USE IMPERIAL NOTATION"), "", ValueError),
    ],
)
def test_unconvertible_setting_keeps_the_previous_file(writer, key, value, error):
    touch(writer.file("conception.fre"))
    writer.settings[key] = value
    with pytest.raises(error):
        writer.write()
    assert WRITER not in writer.journal.paths()
    assert open(writer.file("conception.fre")).read() == "previous deck\n"


@pytest.mark.parametrize("controller", [None, NullLike()], ids=["None", "equal-to-None"])
def test_no_settings_controller_writes_nothing_and_keeps_the_previous_file(writer, controller):
    touch(writer.file("pipe1.fre"))
    writer.journal.results["_Application_.GetSettingsController"] = controller
    assert writer.write() is None
    assert writer.journal.paths()[-1] == "_Application_.GetSettingsController"
    assert os.listdir(writer.directory) == ["pipe1.fre"]


def test_missing_native_library_fails_before_anything_is_removed(writer, tmp_path):
    os.remove(str(tmp_path / "Extensions" / "Norvex.PipeStress.lib"))
    touch(writer.file("pipe1.fre"))
    with pytest.raises(EnvironmentError) as raised:
        writer.write()
    assert raised.value.args == ("Invalid setup! Norvex.PipeStress.lib not found!",)
    assert writer.journal.paths() == ["load_dll"]
    assert os.listdir(writer.directory) == ["pipe1.fre"]


def test_failed_move_aside_is_ignored(writer, monkeypatch):
    def refuse(*paths):
        raise PermissionError(13, "in use", paths[0])

    monkeypatch.setattr(writer.core, "os", types.SimpleNamespace(path=os.path, replace=refuse, remove=refuse))
    touch(writer.file("pipe1.fre"))
    assert writer.write() is None
    assert writer.writer_args()[0] == writer.file("pipe1.fre")
    assert writer.targets == [True]


def test_each_path_function_is_looked_up_before_its_arguments(writer, monkeypatch):
    log = []
    monkeypatch.setattr(writer.core, "os",
                        types.SimpleNamespace(path=RecordingPath(log), replace=os.replace, remove=os.remove))
    touch(writer.file("pipe1.fre"))
    writer.write()
    assert log == [
        ("get", "join"), ("call", "join"),
        ("get", "exists"), ("call", "exists"),
        ("get", "dirname"), ("call", "dirname"),
        ("get", "splitext"), ("get", "basename"), ("call", "basename"), ("call", "splitext"),
        ("get", "join"), ("call", "join"),
        ("get", "exists"), ("call", "exists"),
        ("get", "isfile"), ("call", "isfile"),  # only a file is moved aside
    ]
    assert writer.writer_args()[0] == writer.file("pipe1.fre") and writer.targets == [False]


@pytest.mark.parametrize("failure", [OSError("disk full"), KeyboardInterrupt()])
@pytest.mark.parametrize("existing", ["pipe1.fre", "conception.fre"])
def test_failing_writer_keeps_the_previous_file(writer, failure, existing):
    touch(writer.file(existing))

    def write(path, *rest):
        assert not os.path.exists(path)  # the writer meets no file at the target
        touch(path, "half a deck")
        raise failure

    writer.journal.results[WRITER] = write
    with pytest.raises(type(failure)):
        writer.write()
    assert os.listdir(writer.directory) == [existing]
    assert open(writer.file(existing)).read() == "previous deck\n"

    writer.journal.results[WRITER] = lambda path, *rest: touch(path, "new deck")
    writer.write()
    assert os.listdir(writer.directory) == [existing]
    assert open(writer.file(existing)).read() == "new deck"


OLDER, NEWER = "0" * 31 + "1", "ab" * 16  # aside suffixes as the writer draws them


@pytest.mark.parametrize(
    "before, target, after",
    [
        # killed while writing: the deck is missing, its previous content aside;
        # the name stays the study's, the content is not taken back
        ({"pipe1.fre.previous-" + OLDER: "previous deck\n"}, "pipe1.fre", None),
        ({"pipe1.fre.previous-" + OLDER: "older", "pipe1.fre.previous-" + NEWER: "newer"}, "pipe1.fre", None),
        ({"conception.fre.previous-" + OLDER: "previous deck\n"}, "conception.fre", None),
        # killed after the write: the leftover copy goes, the deck stays
        ({"pipe1.fre": "current", "pipe1.fre.previous-" + OLDER: "leftover"}, "pipe1.fre", {"pipe1.fre": "current"}),
        ({"conception.fre": "current", "conception.fre.previous-" + OLDER: "leftover"}, "conception.fre",
         {"conception.fre": "current"}),
        # names of other decks or not drawn by the writer are left alone
        ({"pipe10.fre.previous-" + OLDER: "a", "pipe1.fre.previous-" + OLDER.upper() + "A": "b",
          "pipe1.fre.previous-" + OLDER[:-1]: "c", "pipe1.fre.previous-" + NEWER.upper(): "d"}, "conception.fre", None),
    ],
)
def test_deck_left_by_a_killed_writer_keeps_its_name(writer, before, target, after):
    """The state a kill leaves (the writer fails here, so what it finds is
    what stays): the deck named after the study is never given up for
    conception.fre, and a moved-aside copy never becomes the deck."""
    for age, (name, text) in enumerate(sorted(before.items(), key=lambda item: item[1] == "newer")):
        touch(writer.file(name), text)
        os.utime(writer.file(name), ns=(10**18 + age * 10**9,) * 2)

    def fail(path, *rest):
        raise OSError("disk full")

    writer.journal.results[WRITER] = fail
    with pytest.raises(OSError):
        writer.write()
    assert writer.writer_args()[0] == writer.file(target)
    kept = {name: open(writer.file(name)).read() for name in os.listdir(writer.directory)}
    assert kept == (before if after is None else after)


@pytest.mark.parametrize("leftover", ["file", pytest.param("link", marks=posix_only(LINKS))])
def test_written_deck_replaces_what_a_killed_writer_left(writer, tmp_path, leftover):
    """A copy left aside keeps the study's name and its permission bits for
    the deck written next, then goes; a link at such a name claims nothing,
    and stays."""
    aside = writer.file("pipe1.fre.previous-" + OLDER)
    if leftover == "file":
        touch(aside)
        os.chmod(aside, 0o600)
    else:
        touch(str(tmp_path / "elsewhere"))
        os.symlink(str(tmp_path / "elsewhere"), aside)
    writer.journal.results[WRITER] = lambda path, *rest: touch(path, "new deck")
    writer.write()
    target = "pipe1.fre" if leftover == "file" else "conception.fre"
    assert sorted(os.listdir(writer.directory)) == sorted([target] + ([os.path.basename(aside)] if leftover == "link" else []))
    assert open(writer.file(target)).read() == "new deck"
    if leftover == "file":
        if os.name != "nt":  # MODES
            assert stat.S_IMODE(os.stat(writer.file(target)).st_mode) == 0o600
    else:
        assert open(str(tmp_path / "elsewhere")).read() == "previous deck\n"


def test_model_without_writer_fails_after_the_settings(writer):
    with pytest.raises(AttributeError):
        writer.write(velm=None)
    assert writer.journal.paths()[-1] == SETTING


def test_setup_error_before_anything_else(initial_values, tmp_path):
    touch(str(tmp_path / "conception.fre"))
    with pytest.raises(EnvironmentError) as raised:
        initial_values.writeFreFile(None, str(tmp_path / "pipe1.velm"))
    assert raised.value.args == (SETUP_ERROR,)
    assert os.listdir(str(tmp_path)) == ["conception.fre"]


# --- real decks through the emulated installation -------------------------------------


def read_deck(path):
    with open(path, "rb") as stream:
        data = stream.read()
    body, _, end = data.rstrip(b"\n").rpartition(b"\n")
    assert end == b"END %08X" % zlib.crc32(body + b"\n")
    return body.decode("ascii").split("\n")


def options(lines):
    return [line for line in lines if line.startswith("OPTION ")]


@pytest.fixture
def settings_dir(installation, tmp_path, monkeypatch):
    """A copy of the installation's settings, in use for the test; returns a
    function that changes one setting."""
    directory = tmp_path / "Settings"
    directory.mkdir()
    shutil.copy(installation.settings_path, str(directory))
    monkeypatch.setenv("NORVEX_SETTINGS_DIR", str(directory))
    path = directory / "Conduvia.settings"

    def change(family, key, value):
        document = json.loads(path.read_text())
        for fam in document["Families"]:
            for sub in fam["SubFamilies"] if fam["Name"] == family else ():
                for entry in sub["Settings"]:
                    if entry["Name"] == key:
                        entry["Value"] = value
        path.write_text(json.dumps(document))

    return change


def test_saved_model_gets_a_deck_with_the_installed_options(set_up, tmp_path):
    velm = add_line(set_up.createPipingVelm())
    path = str(tmp_path / "pipe1.velm")
    set_up.saveVelm(velm, path)
    lines = read_deck(str(tmp_path / "conception.fre"))
    assert lines[0] == "NORVEX-FRE 2"
    assert options(lines) == [
        "OPTION MAXFIELD 80",
        "OPTION ROTATION 1",
        "OPTION UNITS SI",
        "OPTION RESTRAINTS INLINE",
        "OPTION DLCS SECTION",
        "OPTION INDI INLINE",
    ]
    assert "MODULE Conduvia" in lines
    assert "RESTRAINT 3 GUIDE 28.64788976" in lines
    assert lines[lines.index("DLCS 1") + 1] == "DLC 2 0 0 -1500"

    # the deck named after the study is rewritten once it exists
    os.rename(str(tmp_path / "conception.fre"), str(tmp_path / "pipe1.fre"))
    touch(str(tmp_path / "conception.fre"))
    set_up.saveVelm(set_up.loadVelm(path), path)
    assert read_deck(str(tmp_path / "pipe1.fre")) == lines
    assert open(str(tmp_path / "conception.fre")).read() == "previous deck\n"


def test_deck_follows_changed_settings(set_up, settings_dir, tmp_path):
    settings_dir("PIPESTRESS", "MAX FIELD LENGTH", "40")
    settings_dir("PIPESTRESS", "ROTATION UNITS", "Milliradians")
    settings_dir("PIPESTRESS", "GENERATE RESTRAINTS INLINE", "0")
    settings_dir("PIPESTRESS", "GENERATE DLCS INLINE", "1")
    settings_dir("PIPESTRESS", "GENERATE INDI INLINE", "0")
    settings_dir("CONDUVIA", "USE IMPERIAL NOTATION", "1")
    path = str(tmp_path / "pipe1.velm")
    set_up.saveVelm(add_line(set_up.createPipingVelm()), path)
    lines = read_deck(str(tmp_path / "conception.fre"))
    assert options(lines) == [
        "OPTION MAXFIELD 40",
        "OPTION ROTATION 2",
        "OPTION UNITS IMPERIAL",
        "OPTION RESTRAINTS SECTION",
        "OPTION DLCS INLINE",
        "OPTION INDI SECTION",
    ]
    assert "RESTRAINT 3 GUIDE 500" in lines
    assert "NODE 2 16.40419948 0 0" in lines


def test_no_settings_document_leaves_the_previous_deck(set_up, tmp_path, monkeypatch):
    empty = tmp_path / "NoSettings"
    empty.mkdir()
    monkeypatch.setenv("NORVEX_SETTINGS_DIR", str(empty))
    touch(str(tmp_path / "conception.fre"))
    assert set_up.writeFreFile(add_line(set_up.createPipingVelm()), str(tmp_path / "pipe1.velm")) is None
    assert open(str(tmp_path / "conception.fre")).read() == "previous deck\n"


def test_missing_native_library_in_the_installation(set_up, tmp_path):
    velm = add_line(set_up.createPipingVelm())
    extensions = tmp_path / "Extensions"
    extensions.mkdir()
    set_up._dllPath_ = str(extensions)
    touch(str(tmp_path / "pipe1.fre"))
    with pytest.raises(EnvironmentError, match="Norvex.PipeStress.lib not found"):
        set_up.saveVelm(velm, str(tmp_path / "pipe1.velm"))
    assert open(str(tmp_path / "pipe1.fre")).read() == "previous deck\n"
    assert os.path.exists(str(tmp_path / "pipe1.velm"))


def test_writer_refusing_a_setting_keeps_the_study_deck(set_up, settings_dir, tmp_path):
    path = str(tmp_path / "pipe1.velm")
    velm = add_line(set_up.createPipingVelm())
    set_up.saveVelm(velm, path)
    os.rename(str(tmp_path / "conception.fre"), str(tmp_path / "pipe1.fre"))
    deck = read_deck(str(tmp_path / "pipe1.fre"))

    settings_dir("PIPESTRESS", "MAX FIELD LENGTH", "3")  # no number fits: the writer raises
    with pytest.raises(Exception, match="(?i)field"):
        set_up.saveVelm(velm, path)
    assert sorted(os.listdir(str(tmp_path))) == ["Settings", "pipe1.fre", "pipe1.velm"]
    assert read_deck(str(tmp_path / "pipe1.fre")) == deck

    settings_dir("PIPESTRESS", "MAX FIELD LENGTH", "40")
    set_up.saveVelm(velm, path)
    assert sorted(os.listdir(str(tmp_path))) == ["Settings", "pipe1.fre", "pipe1.velm"]
    assert "OPTION MAXFIELD 40" in options(read_deck(str(tmp_path / "pipe1.fre")))


def test_directory_at_the_deck_path_stays(set_up, tmp_path):
    path = str(tmp_path / "pipe1.velm")
    (tmp_path / "conception.fre").mkdir()
    (tmp_path / "conception.fre" / "inside").write_text("kept")
    with pytest.raises(Exception):
        set_up.saveVelm(add_line(set_up.createPipingVelm()), path)
    assert sorted(os.listdir(str(tmp_path))) == ["conception.fre", "pipe1.velm"]
    assert (tmp_path / "conception.fre" / "inside").read_text() == "kept"


@posix_only(MODES)
def test_saved_files_keep_their_modes(set_up, installation, tmp_path, monkeypatch):
    """A velm file and a deck the user made private (0600, or 0660 where the
    umask would take the group's write away) keep their modes through a
    save, which replaces both."""
    study = tmp_path / "study"
    shutil.copytree(os.path.dirname(installation.sample_piping_velm), str(study))
    model = str(study / "piping.velm")
    set_up.saveVelm(set_up.loadVelm(model), model)
    umask = os.umask(0o022)
    try:
        for mode in (0o600, 0o660):
            for name in ("piping.velm", "conception.fre"):
                os.chmod(str(study / name), mode)
            set_up.saveVelm(set_up.loadVelm(model), model)
            assert {name: stat.S_IMODE(os.stat(str(study / name)).st_mode) for name in ("piping.velm", "conception.fre")} \
                == {"piping.velm": mode, "conception.fre": mode}
    finally:
        os.umask(umask)


KILLED_WRITE = """
import os, signal
from norvex_computer import norvex_core as core
core._settingsPath_ = {settings!r}
core._dataSourcesPath_ = {sources!r}
assert core.setup_norvex_computer({root!r}, core.NorvexModule.Conduvia)

class KilledAt:
    # the host's os, with a kill -9 at one step of the writer's rotation
    def __getattr__(self, name):
        return getattr(os, name)
    def replace(self, source, target):
        if {point!r} == "moved aside" and ".previous-" in target:
            os.replace(source, target)
            os.kill(os.getpid(), signal.SIGKILL)
        return os.replace(source, target)
    def remove(self, path):
        if {point!r} == "written" and ".previous-" in path:
            os.kill(os.getpid(), signal.SIGKILL)
        return os.remove(path)

velm = core.loadVelm({model!r})
core.os = KilledAt()
core.saveVelm(velm, {model!r})
"""


@posix_only(SIGNALS)
@pytest.mark.parametrize("point", ["moved aside", "written"])
@pytest.mark.parametrize("next_call", ["solve", "saveVelm"])
def test_kill_during_a_save_leaves_the_study_deck(set_up, installation, tmp_path, point, next_call):
    """kill -9 after the previous deck was moved aside, or after the new one
    was written: the next call that looks for the deck finds the study's
    own, complete, and nothing falls back to conception.fre."""
    study = tmp_path / "study"
    shutil.copytree(os.path.dirname(installation.sample_piping_velm), str(study))
    model = str(study / "piping.velm")
    set_up.saveVelm(set_up.loadVelm(model), model)
    os.rename(str(study / "conception.fre"), str(study / "piping.fre"))
    deck = read_deck(str(study / "piping.fre"))

    killed = subprocess.run(
        [sys.executable, "-c", KILLED_WRITE.format(settings=installation.settings_path,
                                                   sources=installation.data_sources_path,
                                                   root=installation.root, model=model, point=point)],
        env=child_environment(installation.environment()), capture_output=True, text=True, timeout=120)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    left = os.listdir(str(study))
    assert ("piping.fre" in left) == (point == "written")
    assert len([name for name in left if name.startswith("piping.fre.previous-")]) == 1

    if next_call == "solve":
        solution = set_up.solve(model, "PipeStress", False)
        assert solution.Status == "OK"
    else:
        set_up.saveVelm(set_up.loadVelm(model), model)
    assert sorted(os.listdir(str(study))) == sorted(
        ["piping.velm", "piping.thf", "piping.fre"] + (
            ["piping.psres", "piping.psres.log", "piping.psfull"] if next_call == "solve" else []))
    assert read_deck(str(study / "piping.fre")) == deck
