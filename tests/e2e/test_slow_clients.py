"""Many and slow clients against the real server, with its timeouts shortened.

2000 idle keep-alive connections and 500 slowloris connections (a header
byte every second) are held open at once while a normal client is answered;
then the header-wait and idle timeouts close them all, and the server's
descriptors return to where they were. The waits below are bounds against a
hang, not speed checks: each one ends as soon as the server has done its part.
"""
import contextlib
import functools
import os
import resource
import selectors
import socket
import threading
import time

import pytest
import requests

import processes
from processes import fd_count
from sanitizer_reports import assert_no_sanitizer_report

IDLE = 2000
SLOWLORIS = 500
HEADER_WAIT_SECONDS = 5
IDLE_SECONDS = 20
ENTITY_BODY_SECONDS = 5
HANG_BOUND = 120


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, needed) if hard != resource.RLIM_INFINITY else needed,
                                                    hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# The shared poll with this file's bound.
wait_until = functools.partial(processes.wait_until, bound=HANG_BOUND, interval=0.1)


def start(tessaloom):
    # The server inherits the raised limit from this process.
    raise_descriptor_limit(2 * (IDLE + SLOWLORIS) + 512)
    return tessaloom(env={
        # Every idle connection's request may be waiting at once while a slow
        # console holds the workers; the default queue would answer the rest 503.
        "TESSALOOM_HTTP_QUEUE_LENGTH": str(2 * IDLE),
        "TESSALOOM_HTTP_HEADER_WAIT_SECONDS": str(HEADER_WAIT_SECONDS),
        "TESSALOOM_HTTP_IDLE_SECONDS": str(IDLE_SECONDS),
        "TESSALOOM_HTTP_ENTITY_BODY_SECONDS": str(ENTITY_BODY_SECONDS),
    })


def open_idle_connections(port, count):
    """`count` connections that each had one request answered and now sit idle."""
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sockets.append(s)
    selector = selectors.DefaultSelector()
    pending = {}
    for s in sockets:
        selector.register(s, selectors.EVENT_WRITE)
        pending[s] = b"GET /?cookie HTTP/1.1\r\nHost: localhost\r\n\r\n"
    answered = {s: b"" for s in sockets}
    done = set()
    deadline = time.monotonic() + HANG_BOUND
    while len(done) < count and time.monotonic() < deadline:
        for key, events in selector.select(timeout=1):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                sent = s.send(pending[s])
                pending[s] = pending[s][sent:]
                if not pending[s]:
                    selector.modify(s, selectors.EVENT_READ)
                continue
            chunk = s.recv(65536)
            assert chunk, "an idle connection was closed before its answer"
            answered[s] += chunk
            if answered[s].endswith(b"</html>"):
                assert answered[s].startswith(b"HTTP/1.1 200 ")
                done.add(s)
                selector.unregister(s)
    selector.close()
    assert len(done) == count, f"only {len(done)} of {count} idle connections were answered"
    return sockets


class CSlowloris:
    """Connections that send a request head one byte a second and never finish it."""

    HEAD = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 1000

    def __init__(self, port, count):
        self.sockets = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.setblocking(False)
            self.sockets.append(s)
        self.sent = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.dribble, daemon=True)
        self.thread.start()

    def dribble(self):
        while not self.stop.is_set() and self.sent < len(self.HEAD):
            byte = self.HEAD[self.sent:self.sent + 1]
            for s in self.sockets:
                try:
                    s.send(byte)
                except OSError:
                    pass  # closed by the server: what the test waits for
            self.sent += 1
            self.stop.wait(1.0)

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.sockets:
            s.close()


def closed_by_server(s):
    """True once the server has closed the connection (EOF or reset); drains what it sent."""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def test_idle_and_slowloris_connections_do_not_starve_a_normal_client(tessaloom):
    server = start(tessaloom)
    requests.get(server.url, timeout=10)  # warm up: the pool and the first connection exist
    before = fd_count(server.pid)

    started = time.monotonic()
    idle = open_idle_connections(server.port, IDLE)
    slow = CSlowloris(server.port, SLOWLORIS)
    try:
        for s in idle:
            s.setblocking(False)
        # All of them are open on the server at once (unless opening them took
        # longer than the idle timeout, which would end the first ones).
        setup = time.monotonic() - started
        assert not any(closed_by_server(s) for s in idle), f"idle connections closed during a setup of {setup:.1f} s"
        wait_until(lambda: fd_count(server.pid) >= IDLE + SLOWLORIS,
                   f"the server never held every connection at once (setup {setup:.1f} s)")
        # A normal client is answered meanwhile, on new connections and on a kept one.
        with requests.Session() as session:
            for target in ["", "?cookie", "?basic", "?nothing"]:
                r = session.get(server.url + target, timeout=30)
                assert r.status_code in (200, 401), (target, r.status_code)
        for target in ["", "?cookie"]:
            assert requests.get(server.url + target, timeout=30).status_code == 200

        # The header wait ends the slow heads, the idle timeout the kept connections.
        wait_until(lambda: all(closed_by_server(s) for s in slow.sockets),
                   "slowloris connections are still open")
        assert slow.sent < len(CSlowloris.HEAD), "the header wait never fired: the whole head went out"
        wait_until(lambda: all(closed_by_server(s) for s in idle), "idle connections are still open")
    finally:
        slow.close()
        for s in idle:
            s.close()
    wait_until(lambda: fd_count(server.pid) <= before, f"descriptors did not return to {before}")
    assert requests.get(server.url, timeout=10).status_code == 200
    assert server.stop() == 0
    assert_no_sanitizer_report(server.output())


def test_slow_bodies_are_closed_by_the_entity_body_timeout(tessaloom):
    # Fewer slow bodies than workers: each holds a worker in its receive until
    # the timeout, and the rest of the pool keeps answering.
    server = start(tessaloom)
    requests.get(server.url, timeout=10)
    before = fd_count(server.pid)
    slow = []
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nabc")
        s.setblocking(False)
        slow.append(s)
    try:
        assert requests.get(server.url, timeout=30).status_code == 200
        wait_until(lambda: all(closed_by_server(s) for s in slow), "slow-body connections are still open")
    finally:
        for s in slow:
            s.close()
    wait_until(lambda: fd_count(server.pid) <= before, f"descriptors did not return to {before}")
    assert requests.post(server.url + "postecho", data=b"x" * 1000, timeout=30).content == b"x" * 1000
    assert server.stop() == 0
    assert_no_sanitizer_report(server.output())


@contextlib.contextmanager
def two_processors():
    """Servers started inside run on two processors, so their pool has two
    workers (it follows the processors the process may use)."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(before)[:2])
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def test_bodies_that_do_not_arrive_hold_no_worker(tessaloom):
    # More unfinished bodies than workers: the layer holds them until they
    # arrive, and every page is still answered meanwhile.
    if len(os.sched_getaffinity(0)) < 2:
        import pytest
        pytest.skip("needs two processors")
    with two_processors():
        server = start(tessaloom)
    requests.get(server.url, timeout=10)
    slow = []
    for target in ["postecho", "CreateAccount", "LoginCookie"]:
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(f"POST /{target} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n".encode())
        slow.append(s)
    try:
        for _ in range(3):
            assert requests.get(server.url, timeout=10).status_code == 200
        # A body that comes after all is still answered whole.
        slow[0].sendall(b"0123456789")
        slow[0].settimeout(30)
        answer = b""
        while not answer.endswith(b"0123456789"):
            chunk = slow[0].recv(65536)
            assert chunk, answer
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 200 ")
    finally:
        for s in slow:
            s.close()
    assert server.stop() == 0
    assert_no_sanitizer_report(server.output())


def test_chunked_body_in_bare_lf_lines_is_refused_at_once(tessaloom):
    server = start(tessaloom)
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"5\nhello\n0\n\n")
        s.settimeout(30)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 400 "), answer
    assert server.stop() == 0


class CBodyAttack:
    """Connections that each send a POST head (and perhaps a first part of
    the body), then go on sending `trickle` bytes every `every` seconds,
    until closed."""

    def __init__(self, port, count, head, first=b"", trickle=0, every=0.1):
        self.sockets = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.settimeout(30)
            s.sendall(head)
            if first:
                s.sendall(first)
            self.sockets.append(s)
        self.trickle = trickle
        self.every = every
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.dribble, daemon=True)
        self.thread.start()

    def dribble(self):
        while self.trickle and not self.stop.wait(self.every):
            for s in self.sockets:
                try:
                    s.send(b"x" * self.trickle)
                except OSError:
                    pass  # cut by the server, or its buffers are full

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.sockets:
            s.close()


def post_head(target, length, *lines):
    return (f"POST /{target} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {length}\r\n"
            + "".join(line + "\r\n" for line in lines) + "\r\n").encode()


BODY_ATTACKS = {
    # 2 MB of a larger body, then a byte every 2 s (within the entity-body
    # time): the burst buys one window of the minimum rate at most.
    "burst then a byte now and then": dict(count=3, head=post_head("postecho", 100 << 20), first=b"b" * (2 << 20),
                                           trickle=1, every=2),
    # Past the read-ahead, then 700 B/s: above the minimum rate for good.
    "trickle above the rate": dict(count=3, head=post_head("postecho", 100 << 20), first=b"t" * (1100 << 10),
                                   trickle=70),
    # The same after "100 Continue", on a form that fits the read-ahead.
    "trickle on CreateAccount after 100 Continue": dict(
        count=3, head=post_head("CreateAccount", 30000, "Expect: 100-continue"), first=b"username=", trickle=70),
    # Clients that wait for "100 Continue" and then never send their body.
    "expect without a body": dict(count=8, head=post_head("postecho", 1000, "Expect: 100-continue")),
}


@pytest.mark.parametrize("attack", BODY_ATTACKS, ids=list(BODY_ATTACKS))
def test_slow_bodies_leave_workers_for_everybody_else(tessaloom, attack):
    # Two workers: more slow bodies than workers may hold at once.
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two processors")
    with two_processors():
        server = start(tessaloom)
    requests.get(server.url, timeout=10)
    attackers = CBodyAttack(server.port, **BODY_ATTACKS[attack])
    try:
        for _ in range(5):
            assert requests.get(server.url, timeout=10).status_code == 200
            time.sleep(0.5)
    finally:
        attackers.close()
    assert requests.get(server.url, timeout=10).status_code == 200
    assert server.stop() == 0
    assert_no_sanitizer_report(server.output())


def test_a_stop_cuts_body_reads_once_its_window_is_over(tessaloom):
    # A body that keeps above the minimum rate would hold its worker, and so
    # the stop, for as long as the client likes.
    server = start(tessaloom)
    requests.get(server.url, timeout=10)
    holder = CBodyAttack(server.port, 1, post_head("postecho", 100 << 20), first=b"h" * (1100 << 10), trickle=100)
    try:
        time.sleep(2)
        started = time.monotonic()
        assert server.stop(timeout=25) == 0, "the server did not stop while a slow body was being read"
        # Noticed within a second, then the 10 s the stop gives the handlers.
        assert time.monotonic() - started < 25
    finally:
        holder.close()
    assert_no_sanitizer_report(server.output())
