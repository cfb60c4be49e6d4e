"""Hostile clients against the real server, over raw sockets.

Each case sends bytes a careless server could misread, checks the status it
gets and whether the connection was closed, and then checks that the server
still answers an ordinary request.
"""
import socket
import time

import pytest
import requests

HOST = "localhost"


def exchange(port, data, timeout=5.0):
    """Sends data and reads until the server closes or goes quiet.

    Returns (everything received, closed-by-server)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        received = b""
        s.settimeout(1.0)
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


def statuses(raw):
    return [int(line.split()[1]) for line in raw.split(b"\r\n") if line.startswith(b"HTTP/1.1 ")]


def still_answers(server):
    r = requests.get(server.url, timeout=10)
    assert r.status_code == 200 and b"Your first web server" in r.content


GET = "GET /{path} HTTP/1.1\r\nHost: localhost\r\n{extra}\r\n"

# (id, bytes, allowed first statuses, must the connection close?)
CASES = [
    ("te-cl", b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nG", {200, 400}, True),
    ("cl-te", b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n5c\r\nGPOST / HTTP/1.1\r\nHost: localhost\r\n"
              b"Content-Length: 15\r\n\r\nx=1\r\n0\r\n\r\n", {200, 400}, True),
    ("duplicate-cl", b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n"
                     b"Content-Length: 2\r\n\r\nab", {400}, True),
    ("negative-cl", b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n", {400}, True),
    ("overflow-cl", b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nContent-Length: 18446744073709551616\r\n\r\n",
     {400, 413}, True),
    ("bad-chunk-size", b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"Z\r\nhello\r\n0\r\n\r\n", {400}, True),
    ("chunk-size-overflow", b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                            b"FFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n", {400, 413}, True),
    ("unknown-coding", b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: garbage\r\n\r\n",
     {501, 400}, True),
    ("bare-cr", b"GET / HTTP/1.1\r\nHost: localhost\r\nX-A: a\rb\r\n\r\n", {400}, True),
    ("obs-fold", b"GET / HTTP/1.1\r\nHost: localhost\r\nX-A: a\r\n b\r\n\r\n", {400}, True),
    ("space-before-colon", b"GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding : chunked\r\n\r\n", {400}, True),
    ("nul-in-value", b"GET / HTTP/1.1\r\nHost: localhost\r\nX-A: a\x00b\r\n\r\n", {400}, True),
    ("nul-in-target", b"GET /a%00b HTTP/1.1\r\nHost: localhost\r\n\r\n", {400}, True),
    ("bad-escape", b"GET /a%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", {400}, True),
    ("crlf-escape", b"GET /a%0d%0aSet-Cookie:%20x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", {400}, True),
    ("invalid-utf8", b"GET /\xe1x HTTP/1.1\r\nHost: localhost\r\n\r\n", {400}, True),
    ("overlong-utf8-slash", b"GET /%F0%8F%8F%BF HTTP/1.1\r\nHost: localhost\r\n\r\n", {400}, True),
    ("overlong-segment", ("GET /" + "a" * 300 + " HTTP/1.1\r\nHost: localhost\r\n\r\n").encode(), {400}, True),
    ("fragment", b"GET /a#b HTTP/1.1\r\nHost: localhost\r\n\r\n", {400}, True),
    ("unknown-version", b"GET / HTTP/2.0\r\nHost: localhost\r\n\r\n", {505}, True),
    ("malformed-version", b"GET / http/1.1\r\nHost: localhost\r\n\r\n", {400}, True),
    ("bad-verb", b"G@T / HTTP/1.1\r\nHost: localhost\r\n\r\n", {400}, True),
    ("no-host", b"GET / HTTP/1.1\r\n\r\n", {400}, True),
    ("huge-request-line", ("GET /?" + "a" * 200_000 + " HTTP/1.1\r\nHost: localhost\r\n\r\n").encode(),
     {400, 414, 431}, True),
    ("huge-field", ("GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + "a" * 70_000 + "\r\n\r\n").encode(),
     {400, 431}, True),
    ("huge-head", ("GET / HTTP/1.1\r\nHost: localhost\r\n" + "".join(
        f"X-H{i}: {'a' * 1000}\r\n" for i in range(140)) + "\r\n").encode(), {400, 431}, True),
    ("authorization-1mb", ("GET /?ntlm HTTP/1.1\r\nHost: localhost\r\nAuthorization: NTLM " + "A" * (1 << 20)
                           + "\r\n\r\n").encode(), {400, 431}, True),
]


@pytest.fixture(scope="module")
def server(request):
    # One server for the whole table: a case that kills it fails every case after it.
    from conftest import CServerProcess, free_port, wait_for_port, BINARY
    import os
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALOOM_")}
    proc = CServerProcess([f"http://{HOST}:{port}/"], env, "/tmp", port, "127.0.0.1")
    proc.url = f"http://localhost:{port}/"
    wait_for_port(port)
    yield proc
    assert proc.process.poll() is None, "the server died during the hostile table"
    proc.stop()


@pytest.mark.parametrize("name,data,allowed,closes", CASES, ids=[c[0] for c in CASES])
def test_hostile_request(server, name, data, allowed, closes):
    raw, closed = exchange(server.port, data)
    got = statuses(raw)
    assert got, f"{name}: no response at all (closed={closed})"
    assert got[0] in allowed, f"{name}: status {got[0]}, wanted one of {sorted(allowed)}"
    if closes:
        assert closed, f"{name}: the connection stayed open after the error"
    # Smuggled requests must never run: at most one response per connection here.
    assert len(got) == 1, f"{name}: {len(got)} responses: a smuggled request was answered"
    still_answers(server)


def test_authorization_of_64_kb_is_admitted(server):
    # Kerberos tokens make large Authorization headers legitimate.
    token = "A" * (64 * 1024 - 100)
    r = requests.get(server.url + "?ntlm", headers={"Authorization": "NTLM " + token}, timeout=10)
    assert r.status_code in (401, 500)
    still_answers(server)


def test_dot_segments_cannot_leave_the_working_directory(server):
    for target in ["/../../etc/passwd?file", "/%2e%2e/%2e%2e/etc/passwd?file", "/..%2f..%2fetc%2fpasswd?file",
                   "/a/..\\..\\etc\\passwd?file"]:
        raw, _ = exchange(server.port, f"GET {target} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        assert b"root:" not in raw, target
        got = statuses(raw)
        assert got and got[0] in (400, 404), (target, got)
    still_answers(server)


def test_header_value_that_would_inject_into_the_response(server):
    # The Location of the cookie home page is built from the request URL; an
    # encoded CR/LF there must never reach the response head.
    raw, _ = exchange(server.port, b"GET /x%0d%0aSet-Cookie:%20evil=1?cookie_homepage HTTP/1.1\r\n"
                                   b"Host: localhost\r\n\r\n")
    head = raw.split(b"\r\n\r\n")[0]
    assert b"\r\nSet-Cookie: evil" not in head and b"\nevil=1" not in head
    still_answers(server)


def test_half_open_connection_does_not_block_others(server):
    s = socket.create_connection(("127.0.0.1", server.port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    raw = b""
    s.settimeout(5)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    except socket.timeout:
        pass
    s.close()
    assert statuses(raw)[:1] == [200]
    still_answers(server)


def test_pipelined_get_with_body_is_not_a_second_request(server):
    body = b"GET /x?basic HTTP/1.1\r\nHost: localhost\r\n\r\n"
    data = b"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    data += b"GET /?cookie HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
    raw, _ = exchange(server.port, data)
    assert statuses(raw) == [200, 200]
    assert b"WWW-Authenticate: Basic" not in raw
    assert b"<h1>Login</h1>" in raw
