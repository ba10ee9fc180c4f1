"""The host link driven through real pipes: framing, exit behaviour and the event stream."""
import json
import os
import subprocess

import pytest

LINE_LIMIT = 1 << 20
TIMEOUT = 60  # generous: the bridge may run under wine on a loaded machine


def frame_line(n=0):
    return json.dumps({"cmd": "frame", "frame": "x" * n}).encode() + b"\n"


def run(cmd, data, timeout=TIMEOUT):
    p = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       timeout=timeout)
    return p.returncode, p.stdout


def events(out):
    assert out == b"" or out.endswith(b"\n")
    assert b"\r" not in out
    return [json.loads(line) for line in out.split(b"\n") if line]


def frame_numbers(out):
    """Frame numbers from the frame-intake log lines, in order."""
    nums = []
    for ev in events(out):
        assert ev["ev"] == "log"
        text = ev["text"]
        if "帧入桥 #" in text:
            nums.append(int(text.split("#")[1].split("（")[0]))
    return nums


def test_nothing_written_without_commands(bridge_cmd):
    rc, out = run(bridge_cmd, b"")
    assert (rc, out) == (0, b"")


def test_ignored_lines_write_nothing(bridge_cmd):
    lines = [
        b"", b"   \t ", b"{}", b"null", b'{"cmd":"rtc","kind":"answer"}',
        b'{"cmd":"nope"}', b'{"CMDX":"quit"}', b"not json", b'{"cmd":"quit"} {}',
        b'{"cmd":"quit","kind":1}',
        b'{"cmd":"rtc","kind":"candidate","candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","from":"ghost"}',
        b'{"cmd":"quota","phone":"ghost","exhausted":true}',
        b'{"cmd":"quota","phone":"ghost","exhausted":"true"}',
        b'{"cmd":"peer_error","data":{"a":1}}',
    ]
    rc, out = run(bridge_cmd, b"\n".join(lines) + b"\n")
    assert (rc, out) == (0, b"")


def test_quit_ends_the_process_before_later_lines(bridge_cmd):
    p = subprocess.Popen(bridge_cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    # stdin stays open: the process must end by itself at "quit".
    p.stdin.write(frame_line() + b'  {"Cmd":"quit"}  \r\n' + frame_line() + frame_line())
    p.stdin.flush()
    try:
        assert p.wait(timeout=TIMEOUT) == 0
        out = p.stdout.read()
    finally:
        p.kill()
        p.stdin.close()
    assert frame_numbers(out) == [1]


def test_end_of_input_handles_a_last_line_without_newline(bridge_cmd):
    rc, out = run(bridge_cmd, frame_line() + frame_line()[:-1])
    assert rc == 0
    assert frame_numbers(out) == [1, 2]


def padded(total, newline=True):
    """A frame command padded with trailing spaces so that the line, with its "\\n" when
    given, takes exactly `total` bytes."""
    body = b'{"cmd":"frame","frame":"f"}'
    size = total - (1 if newline else 0)
    return body + b" " * (size - len(body)) + (b"\n" if newline else b"")


@pytest.mark.parametrize("crlf", [False, True])
def test_line_of_exactly_the_limit_is_processed(bridge_cmd, crlf):
    line = padded(LINE_LIMIT)
    if crlf:
        line = line[:-2] + b"\r\n"
    rc, out = run(bridge_cmd, line + frame_line())
    assert rc == 0
    assert frame_numbers(out) == [1, 2]


def test_line_one_byte_over_the_limit_ends_the_process(bridge_cmd):
    rc, out = run(bridge_cmd, frame_line() + padded(LINE_LIMIT + 1) + frame_line())
    assert rc == 0
    assert frame_numbers(out) == [1]


def test_last_line_without_newline_at_the_limit(bridge_cmd):
    # Shorter than the buffer: read. As long as the buffer: too long, not handled.
    rc, out = run(bridge_cmd, padded(LINE_LIMIT - 1, newline=False))
    assert (rc, frame_numbers(out)) == (0, [1])
    rc, out = run(bridge_cmd, padded(LINE_LIMIT, newline=False))
    assert (rc, frame_numbers(out)) == (0, [])


def test_byte_order_mark_line_is_dropped_and_later_lines_handled(bridge_cmd):
    rc, out = run(bridge_cmd, b"\xef\xbb\xbf" + frame_line() + frame_line() + frame_line())
    assert rc == 0
    assert frame_numbers(out) == [1, 2]


def test_frame_counter_log_lines_are_exact(bridge_cmd):
    # The raw frame text includes the string's two quotes.
    rc, out = run(bridge_cmd, frame_line(2048) + frame_line(239999) + frame_line(239998))
    assert rc == 0
    assert out.decode("utf-8").split("\n")[:-1] == [
        '{"ev":"log","text":"🕳️ 帧入桥 #1（2KB）"}',
        '{"ev":"log","text":"⚠️ 直连帧超 240KB 被拦（234KB）——检查上游编码档"}',
        '{"ev":"log","text":"🕳️ 帧入桥 #2（234KB）"}',
    ]


def test_closed_stdout_does_not_end_the_process(bridge_cmd):
    r, w = os.pipe()
    p = subprocess.Popen(bridge_cmd, stdin=subprocess.PIPE, stdout=w, stderr=subprocess.DEVNULL)
    os.close(w)
    os.close(r)  # the host stops listening: every write now fails
    try:
        for _ in range(50):
            p.stdin.write(frame_line(10))
        p.stdin.flush()
        p.stdin.close()
        assert p.wait(timeout=TIMEOUT) == 0
    finally:
        p.kill()


def test_input_error_and_no_stdin_exit_zero(bridge_cmd):
    p = subprocess.run(bridge_cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, timeout=TIMEOUT)
    assert (p.returncode, p.stdout) == (0, b"")
