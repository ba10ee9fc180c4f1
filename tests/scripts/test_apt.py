"""scripts/lib/apt.sh: every apt-get of the scripts waits for the package locks.

A stand-in apt-get on PATH records its arguments and fails on a held lock, in apt's own
words, as many times as a case says before it succeeds (or fails for another reason).
"""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
APT_SH = ROOT / "scripts" / "lib" / "apt.sh"

FAKE_APT = r"""#!/bin/bash
n=$(cat "$STATE" 2>/dev/null || echo 0)
echo $((n + 1)) >"$STATE"
printf '%s\n' "$*" >>"$CALLS"
if ((n < LOCKED_TRIES)); then
    echo "E: Could not get lock $LOCK_PATH. It is held by process 4242 (unattended-upgr)" >&2
    echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
    exit 100
fi
echo "apt says hello"
exit $FINAL_RC
"""


def run_apt_get(tmp_path, locked_tries, final_rc=0, timeout=900, args="update -q"):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    fake = bindir / "apt-get"
    fake.write_text(FAKE_APT)
    fake.chmod(0o755)
    env = dict(os.environ, PATH=f"{bindir}:{os.environ['PATH']}", STATE=str(tmp_path / "n"),
               CALLS=str(tmp_path / "calls"), LOCKED_TRIES=str(locked_tries),
               FINAL_RC=str(final_rc), LOCK_PATH="/var/lib/apt/lists/lock",
               LOXEN_APT_LOCK_TIMEOUT=str(timeout), LOXEN_APT_RETRY_PAUSE="0")
    script = f'set -euo pipefail; . "{APT_SH}"; apt_get {args}'
    r = subprocess.run(["bash", "-c", script], env=env, capture_output=True, text=True, timeout=60)
    calls = (tmp_path / "calls").read_text().splitlines() if (tmp_path / "calls").exists() else []
    return r, calls


# (case, tries that find the lock held, apt-get's final status, lock timeout, status
#  expected, tries expected, texts stderr must hold)
CASES = [
    ("free lock", 0, 0, 900, 0, 1, ["[apt] apt-get update -q (waits up to 900 s"]),
    ("held twice, then free", 2, 0, 900, 0, 3,
     ["Could not get lock /var/lib/apt/lists/lock", "waiting for it", "waited"]),
    ("held past the time-out", 1000, 0, 0, 100, 1, ["Could not get lock"]),
    ("another failure is not retried", 0, 100, 900, 100, 1, ["[apt] apt-get update -q"]),
]


@pytest.mark.parametrize("case,locked,final_rc,timeout,want_rc,want_tries,texts", CASES,
                         ids=[c[0] for c in CASES])
def test_apt_get_waits_for_the_lock(tmp_path, case, locked, final_rc, timeout, want_rc,
                                    want_tries, texts):
    r, calls = run_apt_get(tmp_path, locked, final_rc, timeout)
    assert r.returncode == want_rc, r.stderr
    assert len(calls) == want_tries, calls
    # dpkg's own lock is waited for by apt itself, with the same time-out.
    for c in calls:
        assert c.startswith(f"-o DPkg::Lock::Timeout={timeout} update -q"), c
    for t in texts:
        assert t in r.stderr, r.stderr
    # apt-get's output goes where the caller sent it, once, after the lock let go.
    assert r.stdout.count("apt says hello") == (1 if locked < 1000 else 0)


def test_every_apt_get_of_the_scripts_goes_through_apt_get():
    # apt-cache only reads; apt-get is always called through the waiting wrapper.
    offenders = []
    for path in [ROOT / "scripts" / "setup", ROOT / "scripts" / "build-windows",
                 ROOT / "scripts" / "usrsctp-linux", *sorted((ROOT / "scripts" / "lib").glob("*.sh"))]:
        if path.name == "apt.sh":
            continue
        for n, line in enumerate(path.read_text().splitlines(), 1):
            code = line.split("#", 1)[0]
            if "apt-get " in code or code.strip().startswith("apt "):
                offenders.append(f"{path.relative_to(ROOT)}:{n}: {line.strip()}")
    assert offenders == []
