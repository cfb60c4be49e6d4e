"""File download with conditional GET: dates cut to seconds and never ahead of
the clock, 304 for a current copy, 404 for anything but a plain file name."""
import email.utils
import os
import socket
import subprocess
import time

import pytest

from httpraw import send

EXAMPLE = 784111777.25  # 1994-11-06 08:49:37.250 UTC
EXAMPLE_DATE = "Sun, 6 Nov 1994 08:49:37 GMT"


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """One directory for the module; each test uses files of its own."""
    root = tmp_path_factory.mktemp("download") / "served"
    root.mkdir()
    (root / "a.txt").write_bytes(b"hello")
    os.utime(root / "a.txt", (EXAMPLE, EXAMPLE))
    (root / "sub").mkdir()
    os.mkfifo(root / "fifo")
    (root.parent / "secret").write_bytes(b"outside")
    return root


@pytest.fixture(scope="module")
def server(tessaloom_module, served):
    return tessaloom_module(cwd=served)


def get(server, target, headers=()):
    return send(server.port, "GET", target, headers=list(headers))


def test_the_file_comes_with_its_dates(server):
    r = get(server, "/a.txt?file")
    assert r.status_line == "HTTP/1.1 200 OK"
    assert r.header("Last-Modified") == EXAMPLE_DATE
    assert r.header("Expires") == EXAMPLE_DATE
    assert r.header("Content-Type") == "application/octet-stream"
    assert r.header("Content-Length") == "5"
    assert r.body == b"hello"


@pytest.mark.parametrize("since", [
    EXAMPLE_DATE,
    "Sun, 06 Nov 1994 08:49:37 GMT",
    "Sunday, 06-Nov-94 08:49:37 GMT",
    "Sun Nov  6 08:49:37 1994",
    "Sun, 06 Nov 1994 08:49:38 GMT",
    "Mon, 15 Jan 2024 09:05:03 GMT",
])
def test_a_current_copy_gets_304_with_both_dates_and_no_body(server, since):
    r = get(server, "/a.txt?file", [f"If-Modified-Since: {since}"])
    assert r.status_line == "HTTP/1.1 304 Not Modified"
    assert r.header("Last-Modified") == EXAMPLE_DATE
    assert r.header("Expires") == EXAMPLE_DATE
    assert r.header("Content-Type") is None
    assert r.body == b""


@pytest.mark.parametrize("since", [
    "Sun, 06 Nov 1994 08:49:36 GMT",   # one second earlier
    "not a date",
    "Mon, 31 Feb 2025 00:00:00 GMT",   # impossible
    "Sun, 06 November 1994 08:49:37 GMT",
])
def test_an_older_or_unreadable_date_gets_the_file(server, since):
    r = get(server, "/a.txt?file", [f"If-Modified-Since: {since}"])
    assert (r.status, r.body) == (200, b"hello")
    assert r.header("Last-Modified") == EXAMPLE_DATE


def test_a_file_from_the_future_is_dated_now(server, served):
    (served / "future.txt").write_bytes(b"soon")
    future = time.time() + 365 * 86400
    os.utime(served / "future.txt", (future, future))
    before = int(time.time())
    r = get(server, "/future.txt?file")
    after = time.time()
    stamped = email.utils.parsedate_to_datetime(r.header("Last-Modified")).timestamp()
    assert before <= stamped <= after
    assert r.header("Expires") == r.header("Last-Modified")


def test_a_zero_byte_file(server, served):
    (served / "empty").write_bytes(b"")
    r = get(server, "/empty?file")
    assert (r.status, r.header("Content-Length"), r.body) == (200, "0", b"")


@pytest.mark.parametrize("target", [
    "/?file", "/.?file", "/..?file", "/%2E%2E?file", "/a.txt%5C?file", "/c%3Aa.txt?file",
    "/missing?file", "/sub?file", "/fifo?file", "/sub/%2E%2E?file",
])
def test_anything_but_a_plain_regular_file_is_404(server, target):
    r = get(server, target)
    assert (r.status_line, r.body) == ("HTTP/1.1 404 Not found", b"")
    # The server carries on (a FIFO must not hold a worker).
    assert get(server, "/a.txt?file").body == b"hello"


def test_names_outside_the_directory_are_not_reached(server):
    for target in ("/..%2Fsecret?file", "/%2E%2E/secret?file", "/sub/../../secret?file", "/..%5Csecret?file",
                   "/a.txt%00?file", "/%2Fetc%2Fpasswd?file"):
        r = get(server, target)
        assert r.status in (400, 404), target  # the HTTP layer refuses some itself
        assert b"outside" not in r.body and b"root:" not in r.body, target


def test_a_percent_escaped_space_opens_the_spaced_name(server, served):
    (served / "my file.txt").write_bytes(b"spaced")
    r = get(server, "/my%20file.txt?file")
    assert (r.status, r.body) == (200, b"spaced")


def test_a_file_beyond_4_gib_has_its_full_size(server, served):
    with open(served / "big", "wb") as f:
        f.truncate(5 << 30)  # sparse: costs nothing on disk
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(f"GET /big?file HTTP/1.1\r\nHost: localhost:{server.port}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            assert chunk, head
            head += chunk
    assert b"HTTP/1.1 200 OK\r\n" in head
    assert b"\r\nContent-Length: 5368709120\r\n" in head
    # Hanging up after the head leaves the server well.
    assert get(server, "/a.txt?file").body == b"hello"


def test_curl_revalidation_sees_304(server, tmp_path):
    copy = tmp_path / "copy"
    url = f"{server.url}a.txt?file"
    first = subprocess.run(["curl", "-sS", "--max-time", "30", "-R", "-o", str(copy), "-w", "%{http_code}", url],
                           capture_output=True, text=True, check=True)
    assert first.stdout == "200"
    assert copy.read_bytes() == b"hello"
    assert int(copy.stat().st_mtime) == int(EXAMPLE)  # -R took Last-Modified
    again = subprocess.run(["curl", "-sS", "--max-time", "30", "-z", str(copy), "-o", "/dev/null",
                            "-w", "%{http_code}", url], capture_output=True, text=True, check=True)
    assert again.stdout == "304"


REVALIDATION = r"""
const fs = await import('node:fs');
const pending = [];
page.on('request', (request) => {
  if (!request.url().includes('?file')) return;
  pending.push((async () => {
    const headers = await request.allHeaders();
    return { ifModifiedSince: headers['if-modified-since'] ?? null };
  })());
});
await page.goto(baseUrl);
const get = () => page.evaluate(async () => {
  const r = await fetch('./cached.txt?file');
  return { status: r.status, text: await r.text(), lastModified: r.headers.get('last-modified') };
});
const first = await get();
// New bytes under the old date: only a copy revalidated with 304 still shows the old ones.
const stamp = fs.statSync(FILE).mtime;
fs.writeFileSync(FILE, 'changed');
fs.utimesSync(FILE, stamp, stamp);
const second = await get();
const seen = await Promise.all(pending);
return { first, second, seen };
"""


def test_chromium_revalidates_its_cached_copy_and_gets_304(server, served):
    import browser
    path = served / "cached.txt"
    path.write_bytes(b"original")
    os.utime(path, (EXAMPLE, EXAMPLE))
    before = server.output().count("cached.txt?file")
    result = browser.run(REVALIDATION.replace("FILE", repr(str(path))), server.url)
    assert result["first"] == {"status": 200, "text": "original", "lastModified": EXAMPLE_DATE}
    assert result["second"]["text"] == "original"  # the cached copy, confirmed by the server
    # It did ask again, conditionally (Playwright reports the 304 as the cached 200).
    assert [s["ifModifiedSince"] for s in result["seen"]] == [None, EXAMPLE_DATE]
    deadline = time.monotonic() + 10
    while server.output().count("cached.txt?file") - before < 2 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert server.output().count("cached.txt?file") - before == 2
