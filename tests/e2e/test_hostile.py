"""Hostile clients against the real server, over raw sockets.

Each case sends bytes a careless server could misread, checks the status it
gets and whether the connection was closed, and then checks that the server
still answers an ordinary request. Status 0 stands for "no response": the
layer may find a body's framing broken only after the request went to the
page, and then it can only close the connection (RFC 9112 section 8 allows
closing without an answer).
"""
import re
import socket
import time

import pytest
import requests

from processes import still_answers
from sanitizer_reports import assert_no_sanitizer_report

H = b"Host: localhost\r\n"
POST = b"POST /postecho HTTP/1.1\r\n" + H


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


# (id, bytes, allowed first statuses, closes: True / False / None for either)
CASES = [
    # Smuggling: both framings at once is refused outright, so neither reading wins.
    ("te-cl", POST + b"Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nG", {400}, True),
    ("cl-te", POST + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n5c\r\nGPOST / HTTP/1.1\r\n"
                     b"Host: localhost\r\nContent-Length: 15\r\n\r\nx=1\r\n0\r\n\r\n", {400}, True),
    ("http10-te-cl", b"POST /postecho HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
     {400}, True),
    ("duplicate-cl", POST + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", {400}, True),
    ("cl-list", POST + b"Content-Length: 2, 3\r\n\r\nabc", {400}, True),
    ("identical-cl-lines", POST + b"Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", {200}, False),
    ("negative-cl", POST + b"Content-Length: -1\r\n\r\n", {400}, True),
    ("plus-cl", POST + b"Content-Length: +2\r\n\r\nab", {400}, True),
    ("empty-cl", POST + b"Content-Length: \r\n\r\nab", {400}, True),
    ("overflow-cl", POST + b"Content-Length: 18446744073709551616\r\n\r\n", {400, 413}, True),
    ("te-twice", POST + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400, 501}, True),
    ("chunked-not-last", POST + b"Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", {400}, True),
    ("unknown-coding", POST + b"Transfer-Encoding: garbage\r\n\r\n", {501}, True),
    ("identity-coding", POST + b"Transfer-Encoding: identity\r\n\r\n", {400, 501}, True),
    ("te-vertical-tab", POST + b"Transfer-Encoding:\x0bchunked\r\n\r\n0\r\n\r\n", {400}, True),
    ("space-before-colon", request(b"/", b"Transfer-Encoding : chunked\r\n"), {400}, True),
    ("folded-te", POST + b"Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", {400}, True),
    # Chunk framing: the body is the page's to read, so a broken one ends the connection.
    ("bad-chunk-size", POST + b"Transfer-Encoding: chunked\r\n\r\nZ\r\nhello\r\n0\r\n\r\n", {0, 400}, True),
    ("negative-chunk-size", POST + b"Transfer-Encoding: chunked\r\n\r\n-1\r\nhello\r\n0\r\n\r\n", {0, 400}, True),
    ("chunk-size-overflow", POST + b"Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n",
     {0, 400, 413}, True),
    ("chunk-without-crlf", POST + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX0\r\n\r\n", {0, 400}, True),
    ("valid-chunked", POST + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {200}, False),
    # Line endings and field syntax.
    ("bare-cr", request(b"/", b"X-A: a\rb\r\n"), {400}, True),
    ("bare-cr-line-ends", b"GET / HTTP/1.1\rHost: localhost\r\r", {400}, True),
    # RFC 9112 section 2.2 lets a server accept a bare LF; this one refuses it.
    ("bare-lf", b"GET / HTTP/1.1\nHost: localhost\n\n", {200, 400}, None),
    ("obs-fold", request(b"/", b"X-A: a\r\n b\r\n"), {400}, True),
    ("space-first-field", b"GET / HTTP/1.1\r\n Host: localhost\r\n\r\n", {400}, True),
    ("nul-in-value", request(b"/", b"X-A: a\x00b\r\n"), {400}, True),
    ("bel-in-value", request(b"/", b"X-A: a\x07\r\n"), {400}, True),
    ("bad-field-name", request(b"/", b"X-Invalid[]: t\r\n"), {400}, True),
    ("no-colon", request(b"/", b"NoColon\r\n"), {400}, True),
    ("no-host", b"GET / HTTP/1.1\r\n\r\n", {400}, True),
    ("two-hosts", b"GET / HTTP/1.1\r\n" + H + H + b"\r\n", {400}, True),
    ("host-with-slash", b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", {400}, True),
    ("host-port-overflow", b"GET / HTTP/1.1\r\nHost: localhost:99999\r\n\r\n", {400}, True),
    ("unregistered-absolute-host", b"GET http://a.test/ HTTP/1.1\r\n" + H + b"\r\n", {400}, True),
    # The target.
    ("nul-in-target", request(b"/a%00b"), {400}, True),
    ("raw-control-in-target", request(b"/a\x01"), {400}, True),
    ("space-in-target", request(b"/a b"), {400}, True),
    ("lone-percent", request(b"/%"), {400}, True),
    ("short-escape", request(b"/%2"), {400}, True),
    ("bad-escape", request(b"/a%zz"), {400}, True),
    ("crlf-escape-in-path", request(b"/a%0d%0aSet-Cookie:%20x=1"), {400}, True),
    ("fragment", request(b"/a#b"), {400}, True),
    # Not UTF-8: read as Windows-1252, as the component we stand in for does.
    ("invalid-utf8-raw", request(b"/\xe1x"), {200}, False),
    ("invalid-utf8-escaped", request(b"/%E1x"), {200}, False),
    ("overlong-2-byte-slash", request(b"/%C0%AF"), {200, 400}, None),
    ("overlong-4-byte", request(b"/%F0%8F%8F%BF"), {400}, True),
    ("overlong-segment", request(b"/" + b"a" * 300), {400}, True),
    ("too-many-segments", request(b"/" + b"a/" * 300), {400}, True),
    # Request line.
    ("unknown-verb", request(b"/").replace(b"GET", b"BREW", 1), {501}, False),
    ("lower-case-verb", request(b"/").replace(b"GET", b"get", 1), {501}, False),
    ("bad-verb", request(b"/").replace(b"GET", b"G@T", 1), {400}, True),
    ("nul-in-verb", request(b"/").replace(b"GET", b"GET\x00", 1), {400}, True),
    ("verb-of-10-kb", request(b"/").replace(b"GET", b"A" * 10000, 1), {400, 501}, True),
    ("two-spaces", request(b"/").replace(b"GET ", b"GET  ", 1), {400}, True),
    ("http-0.9", b"GET /\r\n\r\n", {400}, True),
    ("unknown-version", request(b"/").replace(b"HTTP/1.1", b"HTTP/2.0", 1), {505}, True),
    ("version-9.9", request(b"/").replace(b"HTTP/1.1", b"HTTP/9.9", 1), {505}, True),
    # A later minor version should be read as 1.1 (RFC 9110 section 2.5); Beast refuses it.
    ("version-1.2", request(b"/").replace(b"HTTP/1.1", b"HTTP/1.2", 1), {200, 400}, None),
    ("version-1.10", request(b"/").replace(b"HTTP/1.1", b"HTTP/1.10", 1), {400}, True),
    ("malformed-version", request(b"/").replace(b"HTTP/1.1", b"http/1.1", 1), {400}, True),
    # Sizes: one field up to 64 KB, a head up to 128 KB.
    ("field-of-20-kb", request(b"/", b"X-Big: " + b"a" * 20000 + b"\r\n"), {200}, False),
    ("field-of-70-kb", request(b"/", b"X-Big: " + b"a" * 70000 + b"\r\n"), {400, 431}, True),
    ("url-of-20-kb", request(b"/?" + b"a" * 20000), {200}, False),
    ("url-of-70-kb", request(b"/?" + b"a" * 70000), {414}, True),
    ("request-line-of-200-kb", request(b"/?" + b"a" * 200_000), {400, 414, 431}, True),
    ("300-fields", request(b"/", b"".join(b"X-H%d: %s\r\n" % (i, b"a" * 100) for i in range(300))), {200}, False),
    ("head-of-140-kb", request(b"/", b"".join(b"X-H%d: %s\r\n" % (i, b"a" * 1000) for i in range(140))),
     {400, 431}, True),
    ("authorization-of-64-kb-ntlm", request(b"/?ntlm", b"Authorization: NTLM " + b"A" * (64 * 1024 - 100) + b"\r\n"),
     {500}, False),
    ("authorization-of-64-kb-basic",
     request(b"/?basic", b"Authorization: Basic " + b"A" * (64 * 1024 - 100) + b"\r\n"), {401}, False),
    ("authorization-of-64-kb-digest",
     request(b"/?digest", b'Authorization: Digest username="' + b"A" * (64 * 1024 - 100) + b'"\r\n'), {400, 401},
     False),
    ("authorization-of-1-mb", request(b"/?ntlm", b"Authorization: NTLM " + b"A" * (1 << 20) + b"\r\n"), {400, 431},
     True),
    # Bodies and expectations.
    ("post-without-length", POST + b"\r\n", {200, 411}, None),
    ("unknown-expectation", POST + b"Expect: foo\r\nContent-Length: 1\r\n\r\na", {200, 417}, None),
    ("range-overflow", request(b"/inside.txt?file", b"Range: bytes=0-18446744073709551615\r\n"), {200, 416}, False),
]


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


@pytest.mark.parametrize("name,data,allowed,closes", CASES, ids=[c[0] for c in CASES])
def test_hostile_request(server, name, data, allowed, closes):
    raw, closed = exchange(server.port, data)
    got = statuses(raw) or [0]
    assert got[0] in allowed, f"{name}: status {got[0]}, wanted one of {sorted(allowed)}"
    if closes is not None:
        assert closed == closes, f"{name}: connection {'closed' if closed else 'left open'}"
    # Smuggled requests must never run: at most one response per connection here.
    assert len(got) == 1, f"{name}: {len(got)} responses: a smuggled request was answered"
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
