"""The object model's atomic writes: the temporary file is created
exclusively (never an existing name, never through a planted link), the
target is replaced whole and keeps its permission bits."""

import os
import re
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

import object_model  # noqa: F401  (references the assemblies)
from kill_points import environment
from Norvex.Conduvia.Core import Model


def test_a_replaced_file_keeps_its_mode_and_a_new_one_follows_the_umask(tmp_path):
    kept = tmp_path / "kept.velm"
    kept.write_text("old")
    os.chmod(kept, 0o640)
    Model().SaveToFile(str(kept))
    assert stat.S_IMODE(os.stat(kept).st_mode) == 0o640 and "norvex-velm" in kept.read_text()
    old = os.umask(0o027)
    try:
        Model().SaveToFile(str(tmp_path / "new.velm"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "new.velm").st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["kept.velm", "new.velm"]


def test_a_link_at_the_target_is_replaced_and_its_target_untouched(tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("secret")
    link = tmp_path / "model.velm"
    link.symlink_to(victim)
    Model().SaveToFile(str(link))
    assert not link.is_symlink() and "norvex-velm" in link.read_text()
    assert victim.read_text() == "secret"


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace to see the open flags")
def test_the_temporary_file_is_created_exclusively_and_never_more_readable(tmp_path):
    """Created exclusively, and with the replaced file's bits from the start:
    never readable by others while the new content is written."""
    target = str(tmp_path / "model.velm")
    code = textwrap.dedent("""
        import os
        import object_model
        from Norvex.Conduvia.Core import Model
        Model().SaveToFile(%r)
        os.chmod(%r, 0o600)
        Model().SaveToFile(%r)
    """ % (target, target, target))
    trace = str(tmp_path / "trace")
    subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=open,openat", sys.executable, "-c", code],
                   check=True, env=environment(), capture_output=True, timeout=300)
    opens = [line for line in open(trace) if ".model.velm." in line]
    assert len(opens) == 2   # one temporary per write, each opened once
    for line in opens:
        assert re.search(r"O_CREAT\|O_EXCL|O_EXCL\|O_CREAT", line), line
    assert [re.search(r", (0[0-7]+)\)", line).group(1) for line in opens] == ["0666", "0600"], opens
