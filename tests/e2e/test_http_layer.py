"""The HTTP layer with real clients: curl and Python requests over keep-alive,
pipelining, uploads with 100-continue and chunked bodies, file downloads."""
import hashlib
import os
import re
import socket
import subprocess

import pytest
import requests

from http_layer_app import HttpLayerApp, echo_fields, raw_exchange


def curl(*args, timeout=60):
    return subprocess.run(["curl", "-sS", *args], capture_output=True, timeout=timeout)


@pytest.fixture(scope="module")
def app():
    with HttpLayerApp() as running:
        yield running


def test_curl_reuses_one_connection_for_several_requests(app):
    result = curl("-v", app.url + "one?a=1", app.url + "two")
    assert result.returncode == 0, result.stderr
    text = result.stdout.decode()
    assert "Re-using existing connection" in result.stderr.decode()
    assert re.findall(r"path=(\S+)", text) == ["/one", "/two"]
    connections = set(re.findall(r"connection=(\d+)", text))
    assert len(connections) == 1


def test_requests_session_keeps_the_connection_alive(app):
    with requests.Session() as session:
        first = session.get(app.url + "a/b%20c", params={"q": "x y"}, timeout=10)
        second = session.post(app.url + "postecho", data={"data": "test"}, timeout=10)
    assert first.status_code == 200
    fields = echo_fields(first.text)
    assert fields["path"] == "/a/b c"
    assert fields["query"] == "?q=x+y"
    assert fields["full"] == f"http://127.0.0.1:{app.port}/a/b c?q=x+y"
    assert first.headers["Server"] == "Tessaloom-HTTPAPI/2.0"
    assert "Date" in first.headers
    assert echo_fields(second.text)["body"] == "data=test"
    assert echo_fields(second.text)["connection"] == fields["connection"]


def test_pipelined_requests_come_back_in_order(app):
    burst = b"".join(f"GET /p{i} HTTP/1.1\r\nHost: h\r\n\r\n".encode() for i in range(10))
    responses = raw_exchange(app.port, burst, 10)
    assert [echo_fields(body.decode())["path"] for _, _, body in responses] == [f"/p{i}" for i in range(10)]


def test_uploads_with_continue_and_chunked_bodies(app, tmp_path):
    data = os.urandom(3 << 20)
    path = tmp_path / "upload.bin"
    path.write_bytes(data)
    # curl asks for 100-continue before a body this large.
    result = curl("-v", "-T", str(path), app.url + "put")
    assert result.returncode == 0, result.stderr
    assert "100 Continue" in result.stderr.decode()
    assert "body-length=%d" % len(data) in result.stdout.decode("latin-1")
    result = curl("-H", "Transfer-Encoding: chunked", "--data-binary", "@" + str(path), app.url + "chunked")
    assert result.returncode == 0, result.stderr
    fields = echo_fields(result.stdout.decode("latin-1"))
    assert fields["body-length"] == str(len(data))
    assert fields["known6"] == "chunked"


def test_file_download_is_the_file(app, tmp_path):
    data = os.urandom(5 << 20) + b"end"
    path = tmp_path / "download.bin"
    path.write_bytes(data)
    response = requests.get(f"{app.url}file?{path}", timeout=30)
    assert response.status_code == 200
    assert response.headers["Content-Length"] == str(len(data))
    assert hashlib.sha256(response.content).digest() == hashlib.sha256(data).digest()
    result = curl("-o", str(tmp_path / "copy.bin"), f"{app.url}file?{path}", f"{app.url}file?{path}")
    assert result.returncode == 0
    assert (tmp_path / "copy.bin").read_bytes() == data


def test_http10_head_and_streamed_responses(app):
    result = curl("-v", "--http1.0", app.url + "old")
    assert result.returncode == 0
    assert "< Connection: close" in result.stderr.decode()
    assert "version=1.0" in result.stdout.decode()
    result = curl("-I", app.url + "big?1000")
    assert result.returncode == 0
    assert "Content-Length: 1000" in result.stdout.decode()
    with requests.Session() as session:
        streamed = session.get(app.url + "stream?50", timeout=10)
        again = session.get(app.url + "big?70000", timeout=10)
    assert streamed.text == "piece\n" * 50
    assert again.content == b"x" * 70000


def test_error_pages_for_unknown_hosts_and_bad_requests(app):
    response = requests.get(app.url, headers={"Host": "elsewhere.test"}, timeout=10)
    # The prefix is bound to 127.0.0.1: any host name arriving there is served.
    assert response.status_code == 200
    status, headers, body = raw_exchange(app.port, b"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 1)[0]
    assert status == 400
    assert headers["connection"] == "close"
    assert b"Bad Request - Invalid URL" in body


def test_concurrent_clients(app):
    from concurrent.futures import ThreadPoolExecutor

    def fetch(n):
        with requests.Session() as session:
            return [echo_fields(session.get(f"{app.url}c{n}/{i}", timeout=10).text)["path"] for i in range(20)]

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(fetch, range(8)))
    assert results == [[f"/c{n}/{i}" for i in range(20)] for n in range(8)]


def test_localhost_prefix_answers_on_both_loopback_addresses():
    with HttpLayerApp(host="localhost") as app:
        assert requests.get(app.url + "v4", timeout=10).status_code == 200
        if socket.has_ipv6:
            try:
                with socket.create_connection(("::1", app.port), timeout=5) as s:
                    s.sendall(b"GET /v6 HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    assert s.recv(100).startswith(b"HTTP/1.1 200")
            except OSError:
                pass  # no IPv6 loopback on this machine
        # A host name the prefix does not name.
        response = requests.get(app.url, headers={"Host": "other.test"}, timeout=10)
        assert response.status_code == 400
        assert "Invalid Hostname" in response.text
    assert app.process.returncode == 0
    assert "stopped" in app.output()
