"""The post echo: bodies of any size and framing come back byte for byte with
their exact Content-Length, staged through a temporary file that never stays."""
import hashlib
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

from httpraw import CRawResponse, exchange, post_streaming, send
from processes import memory_kib, still_answers


@pytest.fixture(scope="module")
def shared_temp_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("echo-temp")


@pytest.fixture(scope="module")
def server(tessaloom_module, shared_temp_dir):
    """Shared by the tests that leave nothing behind (each checks just that)."""
    return tessaloom_module(env={"TMPDIR": str(shared_temp_dir)})


@pytest.fixture
def temp_dir(shared_temp_dir):
    assert os.listdir(shared_temp_dir) == []
    return shared_temp_dir


@pytest.fixture
def own_temp_dir(tmp_path):
    path = tmp_path / "temp"
    path.mkdir()
    return path


def wait_empty(path, timeout=30.0):
    """The echo removes its file after the last byte went out: allow it that moment."""
    deadline = time.monotonic() + timeout
    while os.listdir(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    return os.listdir(path)


def still_echoes(server):
    """Fails unless the server still serves its home page and still echoes a
    small body, after what a test did to it."""
    still_answers(server)
    r = send(server.port, "POST", "/postecho", body=b"ping")
    assert (r.status, r.body) == (200, b"ping"), r.status_line


def test_home_page_form_post_comes_back_as_nine_bytes(server, temp_dir):
    r = send(server.port, "POST", "/postecho",
             headers=["Content-Type: application/x-www-form-urlencoded"], body=b"data=test")
    assert r.status_line == "HTTP/1.1 200 OK"
    assert r.header("Content-Length") == "9"
    # Plain text that browsers neither sniff nor run (see test_postecho_browser.py).
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("X-Content-Type-Options") == "nosniff"
    assert r.header("Content-Security-Policy") == "sandbox"
    assert r.body == b"data=test"
    assert wait_empty(temp_dir) == []


@pytest.mark.parametrize("size", [1, 2047, 2048, 2049, 1 << 20])
def test_bodies_of_many_receives_come_back_unchanged(server, temp_dir, size):
    body = os.urandom(size)
    r = send(server.port, "POST", "/demo/postecho", body=body)
    assert r.status == 200
    assert r.header("Content-Length") == str(size)
    assert r.body == body
    assert wait_empty(temp_dir) == []


def test_chunked_request_body_is_echoed_with_its_total_length(server, temp_dir):
    pieces = [b"a" * 10, os.urandom(5000), b"", b"end"]
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces if p) + b"0\r\n\r\n"
    head = (f"POST /postecho HTTP/1.1\r\nHost: localhost:{server.port}\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    r = exchange(server.port, head + chunked)
    assert r.status == 200
    assert r.header("Content-Length") == str(sum(len(p) for p in pieces))
    assert r.body == b"".join(pieces)
    assert wait_empty(temp_dir) == []


@pytest.mark.parametrize("headers", [["Content-Length: 0"], ["Transfer-Encoding: chunked"]])
def test_empty_body_gets_an_empty_200(server, temp_dir, headers):
    head = (f"POST /postecho HTTP/1.1\r\nHost: localhost:{server.port}\r\nConnection: close\r\n"
            + "".join(h + "\r\n" for h in headers) + "\r\n").encode()
    body = b"0\r\n\r\n" if "chunked" in headers[0] else b""
    r = exchange(server.port, head + body)
    assert r.status == 200
    assert r.header("Content-Length") in ("0", None)
    assert r.header("Content-Type") is None
    assert r.body == b""
    assert wait_empty(temp_dir) == []


def test_curl_posts_and_gets_its_body_back(server, tmp_path):
    source = tmp_path / "body.bin"
    source.write_bytes(os.urandom(300_000))
    out = subprocess.run(
        ["curl", "-sS", "--max-time", "60", "--data-binary", f"@{source}", "-D", "-", f"{server.url}postecho"],
        capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    assert body == source.read_bytes()
    assert re.search(rb"(?im)^content-length: 300000\r?$", head)


def test_client_gone_mid_body_leaves_nothing_behind(server, temp_dir):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        # More than the server reads ahead (1 MiB) before the page gets the request.
        s.sendall(f"POST /postecho HTTP/1.1\r\nHost: localhost:{server.port}\r\n"
                  "Content-Length: 3000000\r\n\r\n".encode() + os.urandom(1_100_000))
        # The staging file exists while the body is still coming.
        deadline = time.monotonic() + 30
        while not os.listdir(temp_dir) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert [n[:3] for n in os.listdir(temp_dir)] == ["New"]
    assert wait_empty(temp_dir) == []
    still_echoes(server)


def test_no_temporary_directory_answers_500(tessaloom, tmp_path):
    plain = tmp_path / "plain-file"
    plain.write_bytes(b"")
    for tmpdir in (plain, tmp_path / "missing"):
        server = tessaloom(env={"TMPDIR": str(tmpdir)})
        r = send(server.port, "POST", "/postecho", body=b"data=test")
        assert (r.status_line, r.body) == ("HTTP/1.1 500 Internal Server Error", b"")
        assert r.header("Content-Type") is None
        server.stop()
    assert sorted(os.listdir(tmp_path)) == ["plain-file"]


def test_failed_write_answers_500_and_removes_the_file(tessaloom, tmp_path, own_temp_dir, monkeypatch):
    # A full disk without privileges: the server runs under a file size limit
    # of 64 KiB with SIGXFSZ ignored, so the write past it fails (EFBIG) as a
    # write to a full disk would, while the process lives on.
    import conftest
    wrapper = tmp_path / "limited-server"
    wrapper.write_text(
        "#!/usr/bin/python3\n"
        "import os, resource, signal, sys\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))\n"
        f"os.execv({conftest.BINARY!r}, [{conftest.BINARY!r}] + sys.argv[1:])\n")
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "BINARY", str(wrapper))
    server = tessaloom(env={"TMPDIR": str(own_temp_dir)})
    r = send(server.port, "POST", "/postecho", body=os.urandom(200_000))
    assert (r.status_line, r.body) == ("HTTP/1.1 500 Internal Server Error", b"")
    assert wait_empty(own_temp_dir) == []
    # What fits still works.
    small = os.urandom(10_000)
    assert send(server.port, "POST", "/postecho", body=small).body == small
    assert wait_empty(own_temp_dir) == []


def chunked(total, piece=1 << 20):
    block = b"%x\r\n%s\r\n" % (piece, b"z" * piece)
    for _ in range(total // piece):
        yield block
    yield b"0\r\n\r\n"


def post_head(port, length=None):
    framing = f"Content-Length: {length}" if length is not None else "Transfer-Encoding: chunked"
    return (f"POST /postecho HTTP/1.1\r\nHost: localhost:{port}\r\n{framing}\r\n\r\n").encode()


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return CRawResponse(data)


def test_an_announced_length_over_the_default_maximum_gets_413_before_anything_is_written(server, temp_dir):
    # 5 GiB announced. A client that waits for "100 Continue" gets the answer
    # without sending any of the body; one that sends at once gets it once the
    # layer has read ahead the first part. Either way no staging file is made.
    head = post_head(server.port, 5 << 30)
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(head.replace(b"\r\n\r\n", b"\r\nExpect: 100-continue\r\n\r\n"))
        r = read_head(s)
    assert r.status_line == "HTTP/1.1 413 Payload Too Large"
    assert post_streaming(server.port, head, [b"y" * (1 << 20)] * 8) == "HTTP/1.1 413 Payload Too Large"
    assert os.listdir(temp_dir) == []
    still_echoes(server)


@pytest.mark.parametrize("page, length", [("postecho", 5 << 30), ("CreateAccount", 300 << 20)])
def test_a_length_a_page_refuses_gets_413_from_the_head_alone(server, temp_dir, page, length):
    # A client that sends its body at once, yet has sent none of it yet: the
    # answer comes from the head, not after a first part of the body.
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(f"POST /{page} HTTP/1.1\r\nHost: localhost:{server.port}\r\nContent-Length: {length}\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n\r\n".encode())
        r = read_head(s)
    assert r.status_line == "HTTP/1.1 413 Payload Too Large"
    assert os.listdir(temp_dir) == []
    still_answers(server)
    assert wait_empty(temp_dir) == []


def test_a_body_over_the_set_maximum_gets_413_and_leaves_nothing(tessaloom, own_temp_dir):
    server = tessaloom(env={"TMPDIR": str(own_temp_dir), "TESSALOOM_ECHO_MAX_BYTES": "3000000"})
    # Announced: refused at once; chunked: refused once it grows past the maximum.
    assert post_streaming(server.port, post_head(server.port, 3_000_001), [b"z" * 3_000_001]) == \
        "HTTP/1.1 413 Payload Too Large"
    assert post_streaming(server.port, post_head(server.port), chunked(8 << 20)) == "HTTP/1.1 413 Payload Too Large"
    assert wait_empty(own_temp_dir) == []
    # Up to the maximum, the echo works as ever.
    body = os.urandom(3_000_000)
    r = send(server.port, "POST", "/postecho", body=body)
    assert (r.status, r.body == body) == (200, True)
    assert wait_empty(own_temp_dir) == []


def test_a_body_that_would_eat_into_the_disk_reserve_gets_500_and_leaves_nothing(tessaloom, own_temp_dir):
    # A reserve just below what is free now: a body of a few tens of megabytes
    # no longer fits (the margin absorbs what other programs write meanwhile).
    free = os.statvfs(own_temp_dir).f_bavail * os.statvfs(own_temp_dir).f_frsize
    reserve = max(free - (16 << 20), 0)
    server = tessaloom(env={"TMPDIR": str(own_temp_dir), "TESSALOOM_ECHO_DISK_RESERVE_BYTES": str(reserve)})
    assert post_streaming(server.port, post_head(server.port, 64 << 20), [b"z" * (1 << 20)] * 64) == \
        "HTTP/1.1 500 Internal Server Error"
    assert post_streaming(server.port, post_head(server.port), chunked(256 << 20)) == \
        "HTTP/1.1 500 Internal Server Error"
    assert wait_empty(own_temp_dir) == []
    # Other programs writing meanwhile may leave even a small body short of
    # the reserve, so only the home page is sure to be served.
    still_answers(server)


@pytest.mark.parametrize("setting,value", [("TESSALOOM_ECHO_MAX_BYTES", "abc"),
                                           ("TESSALOOM_ECHO_DISK_RESERVE_BYTES", "-5"),
                                           ("TESSALOOM_ECHO_MAX_BYTES", "1e20")])
def test_an_echo_setting_that_is_not_a_byte_count_stops_the_start(tessaloom, setting, value):
    server = tessaloom(env={setting: value}, wait=False)
    assert server.process.wait(timeout=30) == 1
    server.stop()  # ended already: only collects what it printed
    assert setting in server.output()


BIG_ECHO_BYTES = int(os.environ.get("TESSALOOM_ECHO_BYTES", str(2 * 10**9)))


def test_gigabytes_stream_through_with_flat_memory(server, temp_dir):
    """A 2 GB body sent by curl (chunked from a pipe) comes back identical while
    the server's resident memory stays where it was."""
    block = os.urandom(1 << 20)
    sent_digest = hashlib.sha256()
    received_digest = hashlib.sha256()
    before = memory_kib(server.pid)
    peak = [before["VmRSS"]]
    done = threading.Event()

    def watch():
        while not done.is_set():
            try:
                peak[0] = max(peak[0], memory_kib(server.pid)["VmRSS"])
            except (OSError, AttributeError):
                pass
            time.sleep(0.05)

    curl = subprocess.Popen(
        ["curl", "-sS", "--max-time", "600", "-X", "POST", "-T", "-", "-D", "/dev/stderr",
         "-H", "Expect:", f"{server.url}postecho"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def feed():
        left = BIG_ECHO_BYTES
        counter = 0
        try:
            while left > 0:
                # Each block differs, so a reordered or repeated block shows.
                piece = (counter.to_bytes(8, "little") + block[8:])[:left]
                sent_digest.update(piece)
                curl.stdin.write(piece)
                left -= len(piece)
                counter += 1
        finally:
            curl.stdin.close()

    watcher = threading.Thread(target=watch, daemon=True)
    feeder = threading.Thread(target=feed, daemon=True)
    watcher.start()
    feeder.start()
    total = 0
    while True:
        data = curl.stdout.read(1 << 20)
        if not data:
            break
        received_digest.update(data)
        total += len(data)
    feeder.join()
    headers = curl.stderr.read().decode("latin-1")
    assert curl.wait() == 0, headers
    done.set()
    watcher.join()
    after = memory_kib(server.pid)

    assert re.search(rf"(?im)^content-length: {BIG_ECHO_BYTES}\r?$", headers), headers
    assert total == BIG_ECHO_BYTES
    assert received_digest.hexdigest() == sent_digest.hexdigest()
    growth_kib = max(peak[0], after["VmHWM"]) - before["VmRSS"]
    print(f"\necho of {BIG_ECHO_BYTES} bytes: VmRSS before {before['VmRSS']} kB, peak seen {peak[0]} kB, "
          f"VmHWM after {after['VmHWM']} kB, growth {growth_kib} kB", file=sys.stderr)
    assert growth_kib < 64 * 1024
    assert wait_empty(temp_dir) == []
