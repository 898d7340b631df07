"""The set-up scripts' checks of what the machine has (scripts/venv.sh), with
stand-ins for the system's tools on PATH: `apt-get` and `sudo` record their
calls, `id` answers the user's number, `ldconfig` lists a library cache."""

import os
import subprocess

import pytest

from support import BASH_SCRIPTS, posix_only

pytestmark = posix_only(BASH_SCRIPTS)

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

RECORDING = """#!/bin/sh
echo "{name} $*" >> "{log}"
[ "{name}" = sudo ] && exec "$@"
exit 0
"""


@pytest.fixture
def tools(tmp_path):
    """A directory of stand-in tools; `make(name, body)` adds one."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls"
    log.write_text("")

    def make(name, body):
        path = bin_dir / name
        path.write_text(body)
        path.chmod(0o755)

    make("apt-get", RECORDING.format(name="apt-get", log=log))

    class Tools:
        pass

    tools = Tools()
    tools.bin, tools.make = str(bin_dir), make
    tools.calls = lambda: log.read_text().splitlines()
    return tools


def shell(snippet, path):
    # As the scripts run: bash with errexit, nounset and pipefail.
    command = f"set -euo pipefail; source scripts/venv.sh; {snippet}"
    return subprocess.run(
        ["/bin/bash", "-c", command],
        cwd=REPO,
        env={"PATH": path, "HOME": os.environ.get("HOME", "/")},
        capture_output=True,
        text=True,
        timeout=60,
    )


def test_library_check_reads_the_whole_cache(tools):
    # A cache longer than a pipe holds, the library listed first: a reader
    # that stopped at the first match would leave the lister to die of
    # SIGPIPE, and the check to fail under pipefail.
    tools.make(
        "ldconfig",
        "#!/bin/sh\necho '\tlibmonosgen-2.0.so.1 (libc6,x86-64) => /usr/lib/libmonosgen-2.0.so.1'\n"
        "i=0; while [ $i -lt 4000 ]; do echo \"\tlibfiller$i.so (libc6,x86-64) => /usr/lib/libfiller$i.so\"; "
        "i=$((i+1)); done\n",
    )
    done = shell("has_library libmonosgen-2.0.so && ! has_library libabsent.so", f"{tools.bin}:/usr/bin:/bin")
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize(
    "user, with_sudo, expected_calls, status",
    [
        ("0", False, ["apt-get update -qq", "apt-get install -y -qq some-package"], 0),
        ("1000", True, ["sudo apt-get update -qq", "apt-get update -qq", "sudo env DEBIAN_FRONTEND=noninteractive "
                        "apt-get install -y -qq some-package", "apt-get install -y -qq some-package"], 0),
        ("1000", False, [], 1),
    ],
)
def test_missing_package_installed_as_the_user_can(tools, user, with_sudo, expected_calls, status):
    tools.make("id", f"#!/bin/sh\necho {user}\n")
    if with_sudo:
        tools.make("sudo", RECORDING.format(name="sudo", log=os.path.join(os.path.dirname(tools.bin), "calls")))
    tools.make("env", '#!/bin/sh\nwhile [ "${1#*=}" != "$1" ]; do export "$1"; shift; done\nexec "$@"\n')
    done = shell("need_packages /no/such/file some-package", tools.bin)
    assert done.returncode == status, done.stderr
    assert tools.calls() == expected_calls
    if status:
        assert "as root, run: apt-get install some-package" in done.stderr


@pytest.mark.skipif(
    not os.path.exists("/usr/include/eigen3/Eigen/Sparse") or not os.path.exists("/usr/bin/mcs"),
    reason="the machine lacks part of the platform",
)
def test_nothing_installed_when_the_machine_has_everything(tools):
    tools.make("sudo", RECORDING.format(name="sudo", log=os.path.join(os.path.dirname(tools.bin), "calls")))
    done = shell("need_platform", f"{tools.bin}:/usr/bin:/bin")
    assert done.returncode == 0, done.stderr
    assert tools.calls() == []
    assert done.stdout == ""
