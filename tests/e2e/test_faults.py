"""Faults against the real server: clients that vanish mid-body, mid-response
and mid-download; a temporary directory that cannot be written or is full
during a post echo; a shutdown while 100 requests are in flight.

After each fault the server still answers, leaves no temporary file behind
and holds no more descriptors than before. The waits are bounds against a
hang, not speed checks.
"""
import os
import resource
import signal
import socket
import struct
import subprocess
import threading
import time
import types

import pytest
import requests

from conftest import BINARY, free_port, wait_for_port
from httpraw import CRawResponse
from processes import fd_count, wait_until
from sanitizer_reports import assert_no_sanitizer_report

HANG_BOUND = 60
BIG_FILE = 16 * 1024 * 1024


def reset(s):
    """Closes with a reset, as a crashed client or a dropped network does."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=30)


@pytest.fixture
def server(tessaloom, tmp_path):
    work = tmp_path / "work"
    temp = tmp_path / "temp"
    work.mkdir()
    temp.mkdir()
    (work / "big.bin").write_bytes(os.urandom(1024 * 1024) * (BIG_FILE // (1024 * 1024)))
    proc = tessaloom(cwd=work, env={"TMPDIR": str(temp)})
    proc.temp = temp
    requests.get(proc.url, timeout=10)  # warm up: the pool and the first connection exist
    proc.descriptors = fd_count(proc.pid)
    return proc


def assert_recovered(server):
    """The server answers, removed every temporary file and holds no extra descriptor."""
    assert requests.post(server.url + "postecho", data=b"after", timeout=30).content == b"after"
    wait_until(lambda: not list(server.temp.iterdir()), f"temporary files left: {list(server.temp.iterdir())}")
    wait_until(lambda: fd_count(server.pid) <= server.descriptors,
               f"descriptors did not return to {server.descriptors}")
    assert server.stop() == 0
    assert_no_sanitizer_report(server.output())


@pytest.mark.parametrize("close", [socket.socket.close, reset], ids=["close", "reset"])
def test_client_gone_mid_request_body(server, close):
    for _ in range(5):
        s = connect(server.port)
        s.sendall(b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000000\r\n\r\n")
        s.sendall(os.urandom(1024 * 1024))
        # The page is staging the body by now; the rest never comes.
        wait_until(lambda: list(server.temp.iterdir()), "the post echo never made its temporary file")
        close(s)
        wait_until(lambda: not list(server.temp.iterdir()), "the temporary file outlived its client")
    assert_recovered(server)


def test_client_gone_mid_response(server):
    body = os.urandom(8 * 1024 * 1024)
    for _ in range(5):
        s = connect(server.port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"POST /postecho HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        assert s.recv(12) == b"HTTP/1.1 200"
        reset(s)
    assert_recovered(server)


def test_clients_gone_mid_download(server):
    def download_a_little():
        s = connect(server.port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /big.bin?file HTTP/1.1\r\nHost: localhost\r\n\r\n")
        got = b""
        while len(got) < 65536:
            chunk = s.recv(65536)
            assert chunk, "the download ended early"
            got += chunk
        assert got.startswith(b"HTTP/1.1 200")
        reset(s)

    threads = [threading.Thread(target=download_a_little) for _ in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # And a whole download still arrives intact.
    r = requests.get(server.url + "big.bin?file", timeout=60)
    assert r.status_code == 200 and len(r.content) == BIG_FILE
    assert_recovered(server)


def post_echo_fails_cleanly(server, body):
    """A post echo that cannot stage its body gets 500, and the same connection goes on."""
    with requests.Session() as session:
        r = session.post(server.url + "postecho", data=body, timeout=30)
        assert r.status_code == 500 and r.content == b""
        assert session.get(server.url, timeout=30).status_code == 200
    assert server.process.poll() is None
    assert requests.get(server.url, timeout=10).status_code == 200


def test_temporary_directory_unwritable(tessaloom, tmp_path):
    # /proc refuses new files even to root, for whom permission bits do not count.
    server = tessaloom(cwd=tmp_path, env={"TMPDIR": "/proc"})
    for size in (10, 300_000):
        post_echo_fails_cleanly(server, os.urandom(size))
    assert server.stop() == 0
    assert_no_sanitizer_report(server.output())


def test_temporary_directory_full(tmp_path):
    # A file size limit stands in for a full disk: writes past it fail with
    # EFBIG, with SIGXFSZ ignored. Both are set in the child after fork, as
    # subprocess resets SIGXFSZ to its default otherwise.
    temp = tmp_path / "temp"
    temp.mkdir()

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALOOM_")}
    env["TMPDIR"] = str(temp)
    log = tmp_path / "server.log"
    with open(log, "wb") as output:
        process = subprocess.Popen([BINARY, f"http://localhost:{port}/"], env=env, cwd=tmp_path, stdin=subprocess.PIPE,
                                   stdout=output, stderr=subprocess.STDOUT, preexec_fn=limit_file_size)
    try:
        wait_for_port(port)
        server = types.SimpleNamespace(url=f"http://localhost:{port}/", process=process)
        small = os.urandom(50_000)
        assert requests.post(server.url + "postecho", data=small, timeout=30).content == small
        for _ in range(3):
            post_echo_fails_cleanly(server, os.urandom(1_000_000))
            assert not list(temp.iterdir()), "a failed post echo left its file"
        assert requests.post(server.url + "postecho", data=small, timeout=30).content == small
    finally:
        process.terminate()
        assert process.wait(timeout=HANG_BOUND) == 0
    assert_no_sanitizer_report(log.read_text(errors="replace"))


def shut_down_with_100_downloads_in_flight(tessaloom, tmp_path):
    """100 downloads are asked for, and nobody reads until the server has been
    told to stop, so the responses are still in flight then; the clients then
    read at a steady pace. Returns what each client received once the server
    has exited."""
    (tmp_path / "big.bin").write_bytes(os.urandom(4 * 1024 * 1024))
    server = tessaloom(cwd=tmp_path)
    server.wait_output("Press any key")
    results = [None] * 100
    sent = threading.Barrier(101)
    read = threading.Event()

    def client(index):
        s = connect(server.port)
        try:
            s.sendall(b"GET /big.bin?file HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        finally:
            sent.wait()
        read.wait()
        data = b""
        try:
            # About 1 MB/s each: the downloads outlast the server's own stop.
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                time.sleep(0.06)
        except OSError:
            pass
        s.close()
        results[index] = data

    threads = [threading.Thread(target=client, args=(i,)) for i in range(100)]
    for t in threads:
        t.start()
    sent.wait()
    wait_until(lambda: server.output().count("Got GET request") >= 1, "no request reached a page")
    server.process.send_signal(signal.SIGTERM)
    read.set()
    assert server.process.wait(timeout=HANG_BOUND) == 0
    for t in threads:
        t.join(timeout=HANG_BOUND)
        assert not t.is_alive(), "a client still waits after the server has exited"
    server.stop()
    assert_no_sanitizer_report(server.output())
    return [CRawResponse(data) if data else None for data in results]


def test_shutdown_with_100_requests_in_flight(tessaloom, tmp_path):
    # The server exits in time with 0, no client is left waiting, and every
    # answer that came is the download's.
    responses = shut_down_with_100_downloads_in_flight(tessaloom, tmp_path)
    answered = [r for r in responses if r is not None]
    assert answered
    for response in answered:
        assert response.status == 200 and response.header("Content-Length") == str(4 * 1024 * 1024)


def test_shutdown_delivers_responses_already_sent_whole(tessaloom, tmp_path):
    # A handler that returned has sent its response; the layer still holding
    # the unsent part must deliver it, not cut it off at exit.
    responses = shut_down_with_100_downloads_in_flight(tessaloom, tmp_path)
    cut = [len(r.body) for r in responses if r is not None and len(r.body) != 4 * 1024 * 1024]
    assert not cut, f"{len(cut)} responses cut short, at {sorted(set(cut))} bytes"
