"""Hostile clients against the real server, over raw sockets.

The table of hostile requests and what each must get back lives in
tests/cases/hostile_requests.txt, which the HTTP layer's own test reads too;
each case sends its bytes on a connection of its own, checks the one response
and what became of the connection, and then checks that the server still
answers an ordinary request.
"""
import re
import socket
import time

import pytest
import requests

from hostile_cases import H, load_cases
from processes import still_answers
from sanitizer_reports import assert_no_sanitizer_report

# What the binary answers a follow-up with: its login form, which no case's
# smuggled request would get.
FOLLOW_UP = b"GET /?cookie HTTP/1.1\r\n" + H + b"\r\n"
FOLLOW_UP_MARK = b"<h1>Login</h1>"
CASES = load_cases()


def read_response(s, buffered=b""):
    """Reads one response; returns (status, head, body, bytes after it), or
    (0, b"", b"", b"") if the server closed without answering."""
    raw = buffered
    while b"\r\n\r\n" not in raw:
        chunk = s.recv(65536)
        if not chunk:
            return 0, b"", b"", b""
        raw += chunk
    head, _, rest = raw.partition(b"\r\n\r\n")
    match = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
    length = int(match.group(1)) if match else 0
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return int(head.split(b" ", 2)[1]), head, rest[:length], rest[length:]


def read_to_end(s):
    """Everything until the server ends the connection."""
    raw = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return raw
        if not chunk:
            return raw
        raw += chunk


def exchange(port, data, timeout=5.0, quiet=1.0):
    """Sends data and reads until the server closes or stays quiet for `quiet` s.

    Returns (everything received, closed-by-server)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        received = b""
        s.settimeout(quiet)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return received, False
            except ConnectionResetError:
                return received, True
            if not chunk:
                return received, True
            received += chunk
        return received, False


def responses(raw):
    """Splits a byte stream into (status, head, body) by each head's Content-Length."""
    out = []
    while raw.startswith(b"HTTP/"):
        head, sep, rest = raw.partition(b"\r\n\r\n")
        if not sep:
            break
        status = int(head.split(b" ", 2)[1])
        match = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
        length = int(match.group(1)) if match else len(rest)
        out.append((status, head, rest[:length]))
        raw = rest[length:]
    return out


def statuses(raw):
    return [status for status, _, _ in responses(raw)]


def request(target, extra=b""):
    return b"GET " + target + b" HTTP/1.1\r\n" + H + extra + b"\r\n"


@pytest.fixture(scope="module")
def server(tessaloom_module, tmp_path_factory):
    # One server for the whole table: a case that kills it fails every case after it.
    root = tmp_path_factory.mktemp("hostile")
    work = root / "work"
    work.mkdir()
    (work / "inside.txt").write_text("inside\n")
    (root / "secret.txt").write_text("SECRET-OUTSIDE\n")
    proc = tessaloom_module(cwd=work)
    yield proc
    assert proc.process.poll() is None, "the server died during the hostile table"
    assert proc.stop() == 0
    assert_no_sanitizer_report(proc.output())


@pytest.mark.parametrize("name,data,expected", CASES, ids=[c[0] for c in CASES])
def test_hostile_request(server, name, data, expected):
    status, closes, text, present = expected
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may refuse before it has read everything
        try:
            got, head, body, after = read_response(s)
        except ConnectionResetError:
            got, head, body, after = 0, b"", b"", b""
        assert got == status, f"{name}: status {got}, wanted {status}"
        assert (text in body) == present, f"{name}: {text!r} {'missing from' if present else 'in'} {body[:300]!r}"
        if closes:
            assert re.search(rb"(?im)^connection:\s*close\s*$", head), f"{name}: no Connection: close in {head!r}"
            # Smuggled requests must never run: nothing follows the answer.
            assert after + read_to_end(s) == b"", f"{name}: more came after the answer"
        else:
            s.sendall(FOLLOW_UP)
            got, _, body, _ = read_response(s, after)
            assert got == 200 and FOLLOW_UP_MARK in body, f"{name}: the next request got {got}: {body[:200]!r}"
    still_answers(server)


@pytest.mark.parametrize("target", [
    b"/../secret.txt?file", b"/%2e%2e/secret.txt?file", b"/..%2fsecret.txt?file", b"/..%5csecret.txt?file",
    b"/a/..\\..\\secret.txt?file", b"/%C0%AE%C0%AE%C0%AFsecret.txt?file", b"/..%c0%afsecret.txt?file",
    b"/%252e%252e/secret.txt?file", b"/../../../../../../etc/passwd?file", b"/%2e%2e%2f%2e%2e%2fetc%2fpasswd?file",
])
def test_dot_segments_cannot_leave_the_working_directory(server, target):
    raw, _ = exchange(server.port, request(target) + request(b"/inside.txt?file"))
    assert b"SECRET-OUTSIDE" not in raw and b"root:" not in raw, target
    got = statuses(raw)
    assert got and got[0] in (400, 404), (target, got)
    still_answers(server)


def test_a_file_inside_the_working_directory_is_served(server):
    # The traversal cases above are refused by name, not because downloads are broken.
    raw, _ = exchange(server.port, request(b"/inside.txt?file"))
    assert statuses(raw) == [200] and responses(raw)[0][2] == b"inside\n"


@pytest.mark.parametrize("data", [
    request(b"/x%0d%0aSet-Cookie:%20evil=1?cookie_homepage"),
    request(b"/x%0aSet-Cookie:%20evil=1?cookie_homepage"),
    request(b"/x%E2%80%A8Set-Cookie:%20evil=1?cookie_homepage"),
    request(b"/x\xc4\x8aSet-Cookie:%20evil=1?cookie_homepage"),
    request(b"/?cookie_homepage%0d%0aSet-Cookie:%20evil=1"),
    b"POST /LoginCookie HTTP/1.1\r\n" + H + b"Content-Type: application/x-www-form-urlencoded\r\n"
    b"Content-Length: 47\r\n\r\nusername=a%0d%0aSet-Cookie:+evil%3d1&password=b",
], ids=["crlf", "lf", "line-separator", "c-dot-above", "in-query", "login-name"])
def test_header_value_that_would_inject_into_the_response(server, data):
    # The Location of the cookie home page is built from the request URL, and
    # the login pages see user names: neither may put a line break in a head.
    raw, _ = exchange(server.port, data)
    got = responses(raw)
    assert got, raw[:200]
    for _, head, _ in got:
        # The text may travel inside a value (the Location keeps the decoded
        # path), but it never starts a line of its own.
        for line in head.split(b"\r\n")[1:]:
            assert b"\r" not in line and b"\n" not in line, head
            assert not line.lower().startswith(b"set-cookie: evil"), head
    still_answers(server)


def read_all(s, timeout=5.0):
    s.settimeout(timeout)
    raw = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return raw, True
            raw += chunk
    except socket.timeout:
        return raw, False
    except ConnectionResetError:
        return raw, True


def test_half_open_connection_still_gets_its_answer(server):
    # The client has shut its sending side after a whole request: it is still
    # answered, and then the server closes too.
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(request(b"/"))
        s.shutdown(socket.SHUT_WR)
        raw, closed = read_all(s)
    assert statuses(raw) == [200] and closed
    still_answers(server)


def test_half_open_connection_with_a_partial_head_is_closed(server):
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: loc")
        s.shutdown(socket.SHUT_WR)
        raw, closed = read_all(s)
    assert closed and statuses(raw) in ([], [400])
    still_answers(server)


def test_connections_closed_at_once_leave_the_server_answering(server):
    for _ in range(50):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()  # a reset, not a close
    still_answers(server)


def test_pipelined_get_with_body_is_not_a_second_request(server):
    body = b"GET /x?basic HTTP/1.1\r\nHost: localhost\r\n\r\n"
    data = b"GET / HTTP/1.1\r\n" + H + b"Content-Length: %d\r\n\r\n%s" % (len(body), body)
    data += b"GET /?cookie HTTP/1.1\r\n" + H + b"Connection: close\r\n\r\n"
    raw, closed = exchange(server.port, data)
    got = responses(raw)
    assert [status for status, _, _ in got] == [200, 200] and closed
    assert b"WWW-Authenticate" not in raw
    assert b"<h1>Login</h1>" in got[1][2]


def test_pipelined_requests_are_answered_in_order(server):
    data = request(b"/?cookie") + request(b"/") + request(b"/?nothing").replace(b"\r\n\r\n", b"\r\nConnection: close"
                                                                                 b"\r\n\r\n")
    raw, closed = exchange(server.port, data)
    got = responses(raw)
    assert [status for status, _, _ in got] == [200, 200, 200] and closed
    assert b"<h1>Login</h1>" in got[0][2] and b"Your first web server" in got[1][2]
