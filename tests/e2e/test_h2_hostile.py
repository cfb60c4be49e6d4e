"""HTTP/2 peers that break the rules, against the real server over https.

Each case sends its frames with h2peer (raw frames, not a client library
that would keep the rules) and checks three things: what the server answered
(a status, a stream reset or a GOAWAY with a fitting error), that another
client was served while the hostile one held what it could and after it, and
that the server's resident memory grew by less than a bound well below what
the attack would cost a server without its limit. Bounds on time are
generous: they keep a broken server from hanging the test, they do not
measure it. Malformed requests (a table) must be refused before the
application sees them, with the connection still serving after.
"""
import os
import pathlib
import socket
import ssl
import struct
import threading

import httpx
import pytest
import requests

import h2peer
from h2peer import CH2Peer, DataFrame, HeadersFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame, get
from processes import fd_count, free_port, memory_kib, wait_until
from test_https import make_certificates

HOME_MARK = b"Your first web server"
BIG = 64 << 20
# Growth of the server's peak resident memory a case may cause: far below what
# each attack would cost a server that kept what it is sent (the HPACK bomb
# decodes to 240 MiB, the floods queue millions of answers, the held
# downloads are 64 MiB each), well above what the ASan build's own caches take.
MEMORY_BOUND_KIB = 64 << 10
# What a stream over the concurrent-stream limit may get: a reset of that
# stream, or (nghttp2's answer once the limit is acknowledged) the connection
# ended as a protocol error.
REFUSED = {("reset", "REFUSED_STREAM"), ("reset", "PROTOCOL_ERROR"), ("goaway", "PROTOCOL_ERROR")}


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="module")
def server(tessaloom_module, certs, tmp_path_factory):
    work = tmp_path_factory.mktemp("served")
    with open(work / "big.bin", "wb") as f:
        f.truncate(BIG)
    temp = tmp_path_factory.mktemp("temp")
    http_port, tls_port = free_port(), free_port()
    # A small ASan quarantine, so that the process's memory is what the
    # server keeps, not what the sanitizer holds back of what it freed.
    asan = ",".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=1"]))
    env = {"TESSALOOM_TLS_CERT_FILE": certs["cert"], "TESSALOOM_TLS_KEY_FILE": certs["key"],
           "TESSALOOM_HTTP_ENTITY_BODY_SECONDS": "3",
           # A header block that never ends is cut by the header wait at the latest.
           "TESSALOOM_HTTP_HEADER_WAIT_SECONDS": "10", "TESSALOOM_HTTP_RECEIVE_GRACE_SECONDS": "2",
           "TMPDIR": str(temp), "ASAN_OPTIONS": asan}
    process = tessaloom_module(env=env, cwd=work, port=http_port,
                               prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    process.tls_port = tls_port
    process.cafile = certs["ca"]
    process.temp = temp
    served(process)
    process.descriptors = fd_count(process.pid)
    yield process
    assert process.process.poll() is None, "the server died during the hostile cases"


def peer(server, **options):
    p = CH2Peer(server.tls_port, server.cafile, **options)
    assert p.protocol == "h2", f"ALPN chose {p.protocol!r}, not h2"
    return p


def served(server):
    """Another client, over HTTP/2 and over HTTP/1.1, gets the home page."""
    status, body = get(server.tls_port, server.cafile, "/")
    assert status == 200 and HOME_MARK in body
    r = requests.get(server.url, timeout=10)
    assert r.status_code == 200 and HOME_MARK in r.content


class CHonestClient:
    """A client that asks for the home page over h2, again and again, while a
    hostile one does its worst; each of its requests must be answered."""

    def __init__(self, server):
        self.server = server
        self.done = threading.Event()
        self.answers = []
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.done.is_set():
            try:
                self.answers.append(get(self.server.tls_port, self.server.cafile, "/")[0])
            except (AssertionError, OSError) as error:
                self.answers.append(repr(error))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(60)
        if exc[0] is None:
            assert self.answers and all(a == 200 for a in self.answers), f"the honest client got {self.answers[-5:]}"


class CMemory:
    """The growth of the server's peak resident memory over one case (the
    peak is reset at the start, so an earlier case's does not hide it)."""

    def __init__(self, server):
        self.pid = server.pid
        pathlib.Path(f"/proc/{self.pid}/clear_refs").write_text("5")
        self.start = memory_kib(self.pid)["VmRSS"]

    def check(self):
        growth = memory_kib(self.pid)["VmHWM"] - self.start
        assert growth < MEMORY_BOUND_KIB, f"the server's peak memory grew by {growth} KiB"


@pytest.fixture
def memory(server):
    watch = CMemory(server)
    yield watch
    watch.check()
    served(server)


def not_delivered(server, path):
    """The application never saw the request (its URL is not traced)."""
    assert path not in server.settled_output()


# ------------------------------------------------------------ streams and header lists

def test_streams_over_the_advertised_limit_are_refused_while_the_others_stay_served(server, memory):
    # Each download gets one small window and no more, so the streams stay
    # open for as long as the test needs them (and, having taken something,
    # within the minimum send rate for a minute and more).
    with peer(server, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 16384}, window_updates=False) as p:
        limit = p.handshake().get(SettingsFrame.MAX_CONCURRENT_STREAMS)
        assert limit is not None and 1 <= limit <= 1000, f"MAX_CONCURRENT_STREAMS is {limit}"
        p.send(WindowUpdateFrame(0, 16384 * (limit + 10)))
        p.send(*(p.request(2 * i + 1, "/big.bin?file") for i in range(limit)))
        held = [2 * i + 1 for i in range(limit)]
        # Every one of them starts: none waits for a worker another holds.
        p.read_until(lambda: all(len(p.stream(s).data) == 16384 for s in held), "a window's worth on every stream",
                     30)
        assert p.goaway is None and all(p.stream(s).reset is None for s in held), \
            "a stream within the limit was refused"
        # More held downloads than the pool has workers: nothing else waits.
        served(server)
        extra = [2 * (limit + i) + 1 for i in range(10)]
        p.send(*(p.request(s, "/big.bin?file") for s in extra))
        for s in extra:
            assert p.outcome(s) in REFUSED, f"stream {s} over the limit got {p.outcome(s)}"
        if p.goaway is None:
            assert all(p.stream(s).reset is None for s in held), "a held stream was reset for another's excess"
        else:
            assert p.goaway[0] >= held[-1], f"GOAWAY {p.goaway_text()} dropped admitted streams"


def test_a_header_list_over_the_limit_is_refused_and_the_connection_still_decodes(server, memory):
    with peer(server) as p:
        p.handshake()
        frames = h2peer.header_list_over(p, path="/too-long-list")
        assert frames <= 8, f"{frames} frames"
        outcome = p.outcome(1)
        assert outcome in {("status", 431), ("status", 400)} or outcome[0] in ("reset", "goaway"), outcome
        if outcome[0] != "goaway":
            # A refusal of the stream alone must still have decoded the block:
            # the next request's HPACK references the same table.
            p.send(p.request(3, "/"))
            status, _, body = p.response(3)
            assert status == 200 and HOME_MARK in body
    not_delivered(server, "/too-long-list")


def http11_status(server, path, fields):
    """The status HTTP/1.1 over TLS gets for the same request."""
    context = ssl.create_default_context(cafile=server.cafile)
    context.set_alpn_protocols(["http/1.1"])
    head = f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + "".join(
        f"{name}: {value}\r\n" for name, value in fields) + "\r\n"
    with context.wrap_socket(socket.create_connection(("127.0.0.1", server.tls_port), timeout=10),
                             server_hostname="localhost") as tls:
        tls.sendall(head.encode())
        reply = b""
        while b"\r\n" not in reply and (chunk := tls.recv(4096)):
            reply += chunk
    return int(reply.split(b" ", 2)[1])


# The layer's limits on one request, the same over both protocols.
LIMITS = [
    ("a-field-within-the-limit", "/?l-field-60k", [("x-big", "v" * 60000)], 200),
    ("a-field-over-the-limit", "/?l-field-66k", [("x-big", "v" * 66000)], 400),
    ("a-target-over-the-limit", "/?l-target-" + "t" * 66000, [], 414),
    ("too-many-fields", "/?l-fields", [(f"x-{i}", "1") for i in range(600)], 400),
]


@pytest.mark.parametrize("name,path,extra,status", LIMITS, ids=[c[0] for c in LIMITS])
def test_the_limits_on_one_request_are_those_of_http11(server, name, path, extra, status):
    with peer(server) as p:
        p.handshake()
        p.send_block(1, p.header_block(path, extra=extra))
        assert p.outcome(1) == ("status", status)
    assert http11_status(server, path, extra) == status


def test_an_hpack_bomb_is_refused_without_decoding_it_into_memory(server, memory):
    # One 4000-byte entry in the dynamic table, then 60 000 one-byte
    # references to it: 60 KB on the wire, 240 MB of header list.
    with peer(server) as p:
        p.handshake()
        h2peer.hpack_bomb(p, 60000, path="/hpack-bomb")
        outcome = p.outcome(1)
        assert outcome in {("status", 431), ("status", 400)} or outcome[0] in ("reset", "goaway"), outcome
    not_delivered(server, "/hpack-bomb")


# ------------------------------------------------------------ malformed requests

def fields(path, *extra, method="GET", authority="localhost"):
    head = [(":method", method), (":scheme", "https")] + ([(":authority", authority)] if authority else [])
    return head + [(":path", path), *extra]


# A request the layer must not hand to the application, as nghttp2 resets it
# (a malformed message is a stream error) or as the layer answers it.
REFUSED_REQUEST = {("reset", "PROTOCOL_ERROR"), ("status", 400)}
MALFORMED = [
    # name, header list, body (None: END_STREAM on the HEADERS), what it must get, whether the
    # application may see it (a body at odds with its length shows only once the head is handed over)
    ("no-authority-nor-host", [(":method", "GET"), (":scheme", "https"), (":path", "/?m-none")], None,
     REFUSED_REQUEST, False),
    ("authority-of-another-host", fields("/?m-other-host", authority="127.0.0.1"), None, {("status", 400)}, False),
    ("host-of-another-host", fields("/?m-other-host2", ("host", "127.0.0.1"), authority=None), None,
     {("status", 400)}, False),
    ("host-instead-of-authority", fields("/?m-host-only", ("host", "localhost"), authority=None), None,
     {("status", 200)}, True),
    ("no-path", [(":method", "GET"), (":scheme", "https"), (":authority", "localhost")], None, REFUSED_REQUEST, False),
    ("relative-path", fields("m-relative"), None, REFUSED_REQUEST, False),
    ("pseudo-field-after-a-field", [(":method", "GET"), (":scheme", "https"), ("x-a", "1"),
                                    (":authority", "localhost"), (":path", "/?m-order")], None, REFUSED_REQUEST, False),
    ("pseudo-field-twice", fields("/?m-twice", (":path", "/?m-twice2")), None, REFUSED_REQUEST, False),
    ("unknown-pseudo-field", fields("/?m-unknown", (":protocol", "websocket")), None, REFUSED_REQUEST, False),
    ("upper-case-name", fields("/?m-upper", ("X-Upper", "1")), None, REFUSED_REQUEST, False),
    ("cr-lf-in-a-value", fields("/?m-crlf", ("x-a", "a\r\nx-injected: 1")), None, REFUSED_REQUEST, False),
    ("nul-in-a-value", fields("/?m-nul", ("x-a", "a\x00b")), None, REFUSED_REQUEST, False),
    ("connection-header", fields("/?m-connection", ("connection", "keep-alive")), None, REFUSED_REQUEST, False),
    ("te-other-than-trailers", fields("/?m-te", ("te", "gzip")), None, REFUSED_REQUEST, False),
    ("transfer-encoding", fields("/postecho?m-te-chunked", ("transfer-encoding", "chunked"), method="POST"),
     b"3\r\nabc\r\n0\r\n\r\n", REFUSED_REQUEST, False),
    ("body-shorter-than-its-length", fields("/postecho?m-short", ("content-length", "10"), method="POST"), b"abc",
     REFUSED_REQUEST | {("reset", "CANCEL"), ("reset", "INTERNAL_ERROR")}, None),
    ("body-longer-than-its-length", fields("/postecho?m-long", ("content-length", "2"), method="POST"), b"abcdef",
     REFUSED_REQUEST | {("reset", "CANCEL"), ("reset", "INTERNAL_ERROR")}, None),
]


@pytest.mark.parametrize("name,header_list,body,expected,delivered", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_a_malformed_request_is_refused_and_the_connection_goes_on(server, name, header_list, body, expected,
                                                                   delivered):
    with peer(server) as p:
        p.handshake()
        flags = ["END_HEADERS"] + (["END_STREAM"] if body is None else [])
        frames = [HeadersFrame(1, p.encoder.encode(header_list), flags=flags)]
        if body is not None:
            frames.append(DataFrame(1, body, flags=["END_STREAM"]))
        p.send(*frames)
        outcome = p.outcome(1)
        assert outcome in expected, f"{name}: {outcome}"
        # A stream's error leaves the connection (and its HPACK table) serving.
        p.send(p.request(3, "/"))
        status, _, page = p.response(3)
        assert status == 200 and HOME_MARK in page
    out = server.settled_output()
    mark = dict(header_list).get(":path", "?m-none").split("?")[-1]
    if delivered is not None:
        assert (mark in out) == delivered, f"{name}: {'not ' if delivered else ''}handed to the application"
    assert "x-injected" not in out


def test_cookie_fields_sent_apart_are_joined_into_one_cookie_header(server):
    # HTTP/2 clients may send each cookie in a field of its own; the login's
    # SID is found among them whatever its place.
    form = {"content-type": "application/x-www-form-urlencoded"}
    base = f"https://localhost:{server.tls_port}/"
    with httpx.Client(http2=True, verify=server.cafile, trust_env=False, base_url=base) as c:
        c.post("CreateAccount", content=b"username=crumbs&password=pw", headers=form)
        c.post("LoginCookie", content=b"username=crumbs&password=pw", headers=form)
        sid = c.cookies["SID"]
    with peer(server) as p:
        p.handshake()
        for stream, crumbs in ((1, [("cookie", "a=1"), ("cookie", f"SID={sid}"), ("cookie", "b=2")]),
                               (3, [("cookie", f"SID={sid}"), ("cookie", "a=1")])):
            p.send(p.request(stream, "/?cookie_homepage", extra=crumbs))
            status, _, body = p.response(stream)
            assert status == 200 and b"home page for Cookie authentication" in body, (crumbs, status)


# ------------------------------------------------------------ floods

FLOODS = [
    # name, how, how many frames a server without a limit would take in
    ("rapid-reset", h2peer.rapid_reset, 20000),
    ("continuation-carrying-headers", h2peer.continuation_with_headers, 5000),
    ("continuation-empty", h2peer.continuation_empty, 200000),
    ("settings", h2peer.settings_flood, 500000),
    # as many entries as one frame of the default size holds
    ("settings-entries", h2peer.settings_entries, 2700),
    ("ping", h2peer.ping_flood, 500000),
]


@pytest.mark.parametrize("name,flood,count", FLOODS, ids=[f[0] for f in FLOODS])
def test_a_flood_ends_the_connection(server, memory, name, flood, count):
    # The floods of answers (SETTINGS and PING ACKs) come from a peer that
    # reads nothing into a small buffer, so they pile up at the server.
    with CHonestClient(server), peer(server, receive_buffer=4096, window_updates=False, timeout=20) as p:
        p.handshake()
        flood(p, count)
        ended = p.wait_closed(60) or p.goaway is not None
        # Any GOAWAY will do: nginx, for one, says NO_ERROR to a rapid reset.
        assert ended, f"the server took {count} frames of the {name} flood and kept the connection"
    not_delivered(server, "?continuation")


# ------------------------------------------------------------ held streams

def test_downloads_behind_a_zero_window_hold_no_worker_and_are_ended(server, memory):
    peers = [peer(server, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0}, timeout=30) for _ in range(3)]
    try:
        streams = 2 * (os.cpu_count() or 2) // 3 + 1
        for p in peers:
            p.handshake()
            p.send(*(p.request(2 * i + 1, "/big.bin?file") for i in range(streams)))
        for p in peers:
            p.drain(quiet=1)
        served(server)
        for p in peers:
            for i in range(streams):
                outcome = p.outcome(2 * i + 1, bound=60)
                assert outcome[0] in ("reset", "goaway"), f"a download nobody could take ended with {outcome}"
    finally:
        for p in peers:
            p.close()


@pytest.mark.parametrize("name,extra", [
    ("announced", [("content-type", "text/plain"), ("content-length", "100000")]),
    # Longer than the layer reads ahead: each is handed to a worker at once,
    # and the worker waits for the body.
    ("announced-large", [("content-type", "text/plain"), ("content-length", str(64 << 20))]),
    ("unannounced", [("content-type", "text/plain")]),
], ids=["announced-length", "announced-past-the-read-ahead", "no-length"])
def test_bodies_that_never_come_hold_no_worker_and_are_ended(server, memory, name, extra):
    peers = [peer(server, timeout=30) for _ in range(2)]
    try:
        streams = os.cpu_count() or 2
        for p in peers:
            p.handshake()
            p.send(*(p.request(2 * i + 1, f"/postecho?{name}", method="POST", end_stream=False, extra=extra)
                     for i in range(streams)))
        served(server)
        for p in peers:
            for i in range(streams):
                outcome = p.outcome(2 * i + 1, bound=120)
                assert outcome[0] in ("reset", "goaway") or outcome[1] in (400, 408, 413, 500, 503), outcome
    finally:
        for p in peers:
            p.close()


@pytest.mark.parametrize("leave", ["reset-the-streams", "close", "reset-the-connection"])
def test_streams_left_midway_give_back_their_files_and_descriptors(server, memory, leave):
    # Downloads under way and echoes whose bodies have begun (each with its
    # staging file), then the client leaves: by RST_STREAM on a connection it
    # goes on using, by closing it, or by a TCP reset.
    for _ in range(5):
        p = peer(server, timeout=30)
        p.handshake()
        downloads = [2 * i + 1 for i in range(20)]
        echoes = [2 * i + 1 for i in range(20, 30)]
        p.send(*(p.request(s, "/big.bin?file") for s in downloads))
        p.send(*(p.request(s, "/postecho", method="POST", end_stream=False,
                           extra=[("content-type", "application/octet-stream"), ("content-length", str(1 << 30))])
                 for s in echoes))
        p.send(*(DataFrame(s, b"x" * 16384) for s in echoes))
        p.read_until(lambda: sum(len(p.stream(s).data) for s in downloads) > 1 << 20, "a download under way")
        wait_until(lambda: list(server.temp.iterdir()), "an echo's staging file", 10)
        if leave == "reset-the-streams":
            p.send(*(RstStreamFrame(s, error_code=0x8) for s in downloads + echoes))
            p.send(p.request(999, "/"))
            status, _, body = p.response(999)
            assert status == 200 and HOME_MARK in body
        elif leave == "reset-the-connection":
            p.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        p.close()
    served(server)
    wait_until(lambda: not list(server.temp.iterdir()), f"staging files left: {list(server.temp.iterdir())}", 30)
    wait_until(lambda: fd_count(server.pid) <= server.descriptors + 2,
               f"descriptors did not return to {server.descriptors}: {fd_count(server.pid)}", 30)
