import os
import shlex
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def bridge_command():
    """The command that starts the bridge: LOXEN_BRIDGE_CMD (a command line, e.g. to run
    the Windows program under wine), else LOXEN_BRIDGE_BIN, else the default build."""
    cmd = os.environ.get("LOXEN_BRIDGE_CMD")
    if cmd:
        return shlex.split(cmd)
    return [os.environ.get("LOXEN_BRIDGE_BIN", str(ROOT / "build" / "loxen-rtc-bridge"))]


@pytest.fixture
def bridge_cmd():
    return bridge_command()
