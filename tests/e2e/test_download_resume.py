"""Resumable downloads over http and https: one Range gets 206 with
Content-Range, past the end 416, If-Range holds only for the file's own
Last-Modified; and curl -C -, wget -c and an interrupted Chromium download
each end with the exact file."""
import hashlib
import http.server
import os
import random
import socket
import subprocess
import threading

import pytest
import requests

from test_https import make_certificates, spki_hash, tls_env
from processes import free_port

EXAMPLE = 784111777.25  # 1994-11-06 08:49:37.250 UTC
EXAMPLE_DATE = "Sun, 6 Nov 1994 08:49:37 GMT"
SIZE = 3 * 1024 * 1024 + 17  # not a multiple of any buffer size
PAYLOAD = random.Random(25).randbytes(SIZE)
DIGEST = hashlib.sha256(PAYLOAD).hexdigest()
SCHEMES = ["http", "https"]


def sha256(path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("resume") / "served"
    root.mkdir()
    (root / "payload.bin").write_bytes(PAYLOAD)
    os.utime(root / "payload.bin", (EXAMPLE, EXAMPLE))
    (root / "empty").write_bytes(b"")
    with open(root / "big", "wb") as f:
        f.truncate(5 << 30)  # sparse: costs nothing on disk
    os.utime(root / "empty", (EXAMPLE, EXAMPLE))
    return root


@pytest.fixture(scope="module")
def server(tessaloom_module, certs, served):
    http_port, tls_port = free_port(), free_port()
    process = tessaloom_module(env=tls_env(certs), cwd=served, port=http_port,
                               prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    process.bases = {"http": f"http://localhost:{http_port}/", "https": f"https://localhost:{tls_port}/"}
    process.ca = certs["ca"]
    process.cert = certs["cert"]
    return process


def get(server, scheme, name="payload.bin", **headers):
    with requests.Session() as session:
        session.trust_env = False  # loopback only: no proxy
        return session.get(server.bases[scheme] + name + "?file", headers=headers, verify=server.ca, timeout=30,
                           stream=False)


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("asked, first, last", [
    ("bytes=0-0", 0, 0),
    ("bytes=100-199", 100, 199),
    ("bytes=1048576-", 1048576, SIZE - 1),
    ("bytes=-4096", SIZE - 4096, SIZE - 1),
    ("bytes=0-", 0, SIZE - 1),
    (f"bytes={SIZE - 10}-{SIZE * 2}", SIZE - 10, SIZE - 1),  # cut to the end
    ("bytes=5-18446744073709551615", 5, SIZE - 1),
    ("bytes=-99999999999999999999999", 0, SIZE - 1),
    ("bytes=, 7-8", 7, 8),  # an empty list element is no range
])
def test_one_range_gets_206_with_exactly_its_bytes(server, scheme, asked, first, last):
    r = get(server, scheme, Range=asked)
    assert (r.status_code, r.reason) == (206, "Partial Content")
    assert r.headers["Content-Range"] == f"bytes {first}-{last}/{SIZE}"
    assert r.headers["Content-Length"] == str(last - first + 1)
    assert r.headers["Accept-Ranges"] == "bytes"
    assert r.headers["Last-Modified"] == EXAMPLE_DATE
    assert r.headers["Content-Type"] == "application/octet-stream"
    assert r.content == PAYLOAD[first:last + 1]


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("name, asked, size", [
    ("payload.bin", f"bytes={SIZE}-", SIZE),
    ("payload.bin", f"bytes={SIZE + 1000}-{SIZE + 2000}", SIZE),
    ("payload.bin", "bytes=-0", SIZE),
    ("payload.bin", "bytes=18446744073709551615-", SIZE),
    ("payload.bin", "bytes=99999999999999999999999-", SIZE),
    ("empty", "bytes=0-", 0),
])
def test_a_range_past_the_end_gets_416_with_the_size(server, scheme, name, asked, size):
    r = get(server, scheme, name, Range=asked)
    assert (r.status_code, r.reason) == (416, "Range Not Satisfiable")
    assert r.headers["Content-Range"] == f"bytes */{size}"
    assert r.content == b""
    assert "Content-Type" not in r.headers


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("headers", [
    {},
    {"Range": "bytes=5-3"},
    {"Range": "bytes=0-1,10-20"},  # several ranges
    {"Range": "bytes=0-1, 0-1"},
    {"Range": "bytes=abc"},
    {"Range": "bytes = 0-1"},
    {"Range": "pages=1-2"},
    {"Range": "bytes=100-", "If-Range": "Sun, 6 Nov 1994 08:49:38 GMT"},  # not the file's date
    {"Range": "bytes=100-", "If-Range": "\"an-entity-tag\""},
    {"Range": f"bytes={SIZE}-", "If-Range": "Sat, 5 Nov 1994 08:49:37 GMT"},  # a failed If-Range never gets 416
    {"If-Range": EXAMPLE_DATE},  # without Range it is not looked at
])
def test_anything_but_one_usable_range_gets_the_whole_file_with_200(server, scheme, headers):
    r = get(server, scheme, **headers)
    assert (r.status_code, r.reason) == (200, "OK")
    assert r.headers["Accept-Ranges"] == "bytes"
    assert r.headers["Content-Length"] == str(SIZE)
    assert "Content-Range" not in r.headers
    assert hashlib.sha256(r.content).hexdigest() == DIGEST


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("validator", [EXAMPLE_DATE, "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT"])
def test_if_range_with_the_last_modified_date_gets_the_part(server, scheme, validator):
    r = get(server, scheme, Range="bytes=1000-", **{"If-Range": validator})
    assert r.status_code == 206
    assert r.headers["Content-Range"] == f"bytes 1000-{SIZE - 1}/{SIZE}"
    assert r.content == PAYLOAD[1000:]


@pytest.mark.parametrize("scheme", SCHEMES)
def test_if_modified_since_is_answered_before_range(server, scheme):
    r = get(server, scheme, Range="bytes=0-9", **{"If-Modified-Since": EXAMPLE_DATE})
    assert (r.status_code, r.content) == (304, b"")
    assert "Content-Range" not in r.headers
    older = get(server, scheme, Range="bytes=0-9", **{"If-Modified-Since": "Sat, 5 Nov 1994 08:49:37 GMT"})
    assert (older.status_code, older.content) == (206, PAYLOAD[:10])


@pytest.mark.parametrize("scheme", SCHEMES)
def test_a_part_beyond_4_gib_comes_from_its_offset(server, served, scheme):
    with open(served / "big", "r+b") as f:
        f.seek((5 << 30) - 6)
        f.write(b"tail!\n")
    r = get(server, scheme, "big", Range="bytes=-10")
    assert r.status_code == 206
    assert r.headers["Content-Range"] == f"bytes {(5 << 30) - 10}-{(5 << 30) - 1}/{5 << 30}"
    assert r.content == b"\0\0\0\0tail!\n"


def curl(server, scheme, *args):
    return subprocess.run(["curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "60",
                           "--cacert", server.ca, *args, server.bases[scheme] + "payload.bin?file"],
                          capture_output=True, text=True, timeout=90)


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("have", [1, SIZE // 2, SIZE - 1])
def test_curl_continues_a_partial_file_to_the_exact_file(server, scheme, tmp_path, have):
    copy = tmp_path / "payload.bin"
    copy.write_bytes(PAYLOAD[:have])
    done = curl(server, scheme, "-C", "-", "-o", str(copy), "-w", "%{http_code} %{size_download}")
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"206 {SIZE - have}"  # only the rest came over the wire
    assert sha256(copy) == DIGEST


@pytest.mark.parametrize("scheme", SCHEMES)
def test_curl_continuing_a_complete_file_leaves_it_alone(server, scheme, tmp_path):
    copy = tmp_path / "payload.bin"
    copy.write_bytes(PAYLOAD)
    done = curl(server, scheme, "-C", "-", "-o", str(copy), "-w", "%{http_code}")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "416"
    assert sha256(copy) == DIGEST


def wget(server, scheme, directory, *args):
    return subprocess.run(["wget", "--no-proxy", "--no-config", "--tries=1", "--timeout=60", "--server-response",
                           f"--ca-certificate={server.ca}", *args, "-O", "payload.bin",
                           server.bases[scheme] + "payload.bin?file"],
                          cwd=directory, capture_output=True, text=True, timeout=90)


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("have", [1, SIZE // 3, SIZE - 1])
def test_wget_continues_a_partial_file_to_the_exact_file(server, scheme, tmp_path, have):
    (tmp_path / "payload.bin").write_bytes(PAYLOAD[:have])
    done = wget(server, scheme, tmp_path, "--continue")
    assert done.returncode == 0, done.stderr
    assert "HTTP/1.1 206 Partial Content" in done.stderr
    assert f"Content-Range: bytes {have}-{SIZE - 1}/{SIZE}" in done.stderr
    assert "200 OK" not in done.stderr
    assert sha256(tmp_path / "payload.bin") == DIGEST


@pytest.mark.parametrize("scheme", SCHEMES)
def test_wget_continuing_a_complete_file_fetches_nothing(server, scheme, tmp_path):
    (tmp_path / "payload.bin").write_bytes(PAYLOAD)
    done = wget(server, scheme, tmp_path, "--continue")
    assert done.returncode == 0, done.stderr
    assert "416 Range Not Satisfiable" in done.stderr
    assert sha256(tmp_path / "payload.bin") == DIGEST


class CStallingRelay:
    """A TCP relay between Chromium and the server, for either scheme (TLS
    passes through untouched). The first connection whose answer passes `cut`
    bytes is held there: in "pause" mode it stalls until the scenario asks the
    control port to drop it; in "drop" mode it is dropped at once, as a
    failing network would. Counts what each connection carried back."""

    def __init__(self, target_port: int, cut: int, mode: str):
        self.target_port, self.cut, self.mode = target_port, cut, mode
        self.received = []   # per connection: bytes from the server
        self.requests = []   # per connection: bytes from the client (readable over http only)
        self.held = None
        self.stalled = threading.Event()
        self._lock = threading.Lock()
        self._sockets = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        relay = self

        class CControl(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/cut":
                    relay.drop_held()
                answer = (b"yes" if relay.stalled.is_set() else b"no")
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self._control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CControl)
        self.control_url = f"http://127.0.0.1:{self._control.server_address[1]}/"
        threading.Thread(target=self._control.serve_forever, daemon=True).start()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=60)
            client.settimeout(60)
            with self._lock:
                index = len(self.received)
                self.received.append(0)
                self.requests.append(b"")
                self._sockets += [client, upstream]
            threading.Thread(target=self._to_server, args=(client, upstream, index), daemon=True).start()
            threading.Thread(target=self._to_client, args=(upstream, client, index), daemon=True).start()

    def _to_server(self, client, upstream, index):
        try:
            while data := client.recv(65536):
                with self._lock:
                    self.requests[index] += data
                upstream.sendall(data)
        except OSError:
            pass
        self._close(client, upstream)

    def _to_client(self, upstream, client, index):
        try:
            while data := upstream.recv(65536):
                with self._lock:
                    before = self.received[index]
                    hold = self.held is None and before + len(data) >= self.cut
                    if hold:
                        self.held = (upstream, client)
                        data = data[:self.cut - before]
                    self.received[index] += len(data)
                client.sendall(data)
                if hold:
                    self.stalled.set()
                    if self.mode == "drop":
                        self.drop_held()
                    return  # held: nothing more goes across until dropped
        except OSError:
            pass
        self._close(upstream, client)

    @staticmethod
    def _close(*sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def drop_held(self):
        if self.held:
            self._close(*self.held)

    def stop(self):
        self._control.shutdown()
        self._control.server_close()
        self._listener.close()
        with self._lock:
            for s in self._sockets:
                self._close(s)
                s.close()


# The file is downloaded from the listing as a person would; in "pause" mode
# it is paused in chrome://downloads while its connection stalls, the
# connection then drops, and Resume carries it on from where it stopped.
RESUME = r"""
await page.goto(baseUrl + '?dir_listing');
const started = page.waitForEvent('download');
await page.click('a[href*="payload.bin"]');
const download = await started;
const control = (what) => fetch(CONTROL + what).then((r) => r.text());
for (let i = 0; (await control('state')) !== 'yes'; i++) {
  if (i > 300) throw new Error('the relay never held the download');
  await page.waitForTimeout(50);
}
let paused = null, resumeLabel = null;
if (MODE === 'pause') {
  const downloads = await context.newPage();
  await downloads.goto('chrome://downloads');
  const item = () => downloads.evaluate(() =>
    document.querySelector('downloads-manager').shadowRoot.querySelector('downloads-item').data.progressStatusText);
  await downloads.click('downloads-item #more-actions');
  await downloads.click('downloads-item #pause-or-resume');
  await downloads.waitForFunction(() => document.querySelector('downloads-manager').shadowRoot
    .querySelector('downloads-item').data.progressStatusText.includes('Paused'));
  paused = await item();
  await control('cut');
  await downloads.click('downloads-item #more-actions');
  resumeLabel = (await downloads.locator('downloads-item #pause-or-resume').innerText()).trim();
  await downloads.click('downloads-item #pause-or-resume');
}
const path = await download.path();
const { createHash } = await import('node:crypto');
const { readFileSync } = await import('node:fs');
return { failure: await download.failure(), paused, resumeLabel,
         sha256: createHash('sha256').update(readFileSync(path)).digest('hex') };
"""


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("mode", ["pause", "drop"])
def test_chromium_resumes_an_interrupted_download_to_the_exact_file(server, scheme, mode):
    import browser
    target = int(server.bases[scheme].rsplit(":", 1)[1].strip("/"))
    relay = CStallingRelay(target, cut=1024 * 1024, mode=mode)
    before = server.settled_output().count("payload.bin?file")
    try:
        result = browser.run(RESUME.replace("CONTROL", repr(relay.control_url)).replace("MODE", repr(mode)),
                             f"{scheme}://localhost:{relay.port}/",
                             # HTTP/1.1, as the relay counts and cuts one
                             # connection per request: over HTTP/2 the listing
                             # and the download share one, and Chromium does not
                             # resume a download whose HTTP/2 connection is cut
                             # (ERR_CONNECTION_CLOSED, where HTTP/1.1 reports
                             # ERR_CONTENT_LENGTH_MISMATCH and resumes).
                             args=["--no-proxy-server", "--disable-http2",
                                   f"--ignore-certificate-errors-spki-list={spki_hash(server.cert)}"])
    finally:
        relay.stop()
    assert result["failure"] is None
    assert result["sha256"] == DIGEST
    if mode == "pause":
        assert "Paused" in result["paused"] and result["resumeLabel"] == "Resume"
    # Asked for twice, and the second answer carried only about what was
    # missing (TLS adds its records and handshake); a restart would carry all.
    assert server.settled_output().count("payload.bin?file") - before == 2
    held = relay.received.index(relay.cut)
    later = relay.received[held + 1:]
    assert SIZE - relay.cut < sum(later) < SIZE - relay.cut // 2
    if scheme == "http":
        resumed = b"".join(relay.requests[held + 1:])
        assert b"\r\nRange: bytes=" in resumed and f"\r\nIf-Range: {EXAMPLE_DATE}\r\n".encode() in resumed
