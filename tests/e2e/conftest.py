import os
import shlex
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
import pion_driver  # noqa: E402


def bridge_command():
    """The command that starts the bridge: LOXEN_BRIDGE_CMD (a command line, e.g. to run
    the Windows program under wine), else LOXEN_BRIDGE_BIN, else the default build."""
    cmd = os.environ.get("LOXEN_BRIDGE_CMD")
    if cmd:
        return shlex.split(cmd)
    return [os.environ.get("LOXEN_BRIDGE_BIN", str(ROOT / "build" / "loxen-rtc-bridge"))]


def memory_is_the_programs():
    """Whether the bridge's own memory figures mean anything: not under a wrapper such as
    wine (its process carries the emulator), nor in a sanitizer build (AddressSanitizer
    keeps freed memory in quarantine and adds shadow memory, hundreds of MB)."""
    if os.environ.get("LOXEN_BRIDGE_CMD"):
        return False
    linked = subprocess.run(["ldd", bridge_command()[0]], capture_output=True, text=True)
    return not any(s in linked.stdout for s in ("libasan", "libtsan", "libubsan"))


def usrsctp_is_ours():
    """Whether the bridge carries our own build of usrsctp, with its corrections
    (scripts/lib/deps.sh), linked in statically as scripts/build and the Windows build do,
    rather than Debian's shared library, which scripts/build falls back to."""
    if os.environ.get("LOXEN_BRIDGE_CMD"):
        return True
    linked = subprocess.run(["ldd", bridge_command()[0]], capture_output=True, text=True)
    return "libusrsctp" not in linked.stdout


@pytest.fixture
def bridge_cmd():
    return bridge_command()


@pytest.fixture(scope="session")
def pion_bin(tmp_path_factory):
    """The pion phone program, built once per test session (offline, GOPATH mode)."""
    why = pion_driver.missing()
    if why:
        pytest.skip(why)
    binary, took = pion_driver.build(tmp_path_factory.mktemp("pion_phone"))
    print(f"\npion phone built in {took:.1f} s")
    return binary
