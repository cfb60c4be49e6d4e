"""The directory listing of the server's working directory: one row per file
with its size in kilobytes and its UTC date, and links that download each file."""
import html
import os
import re
import urllib.parse

import pytest
import requests

from httpraw import send

HEAD = (b'<html><head><meta charset="UTF-8"><title>Demo directory listing for Tessaloom</title></head>'
        b'<body><table>')
TAIL = b"</table></body></html>"
ROW = re.compile(rb'<tr>\r\n<td><a href="([^"]*)">([^<]*)</a></td><td>(\d+)KB</td><td>([^<]*)</td>'
                 rb'<td>([^<]*)</td>\r\n</tr>')
EXAMPLE = 784111777  # 1994-11-06 08:49:37 UTC

# The C locale's short date and time; TZ is set far from UTC, which must not matter.
ENV = {"LC_ALL": "C", "TZ": "EST5EDT"}


def rows(body):
    assert body.startswith(HEAD) and body.endswith(TAIL), body[:200]
    inner = body[len(HEAD):-len(TAIL)]
    found = ROW.findall(inner)
    assert b"".join(m.group(0) for m in ROW.finditer(inner)) == inner, "something besides rows in the table"
    return {html.unescape(name.decode()): (link.decode(), int(kb), date.decode(), time.decode())
            for link, name, kb, date, time in found}


@pytest.fixture
def served(tmp_path):
    root = tmp_path / "served"
    root.mkdir()
    return root


def listing(server, target="/?dir_listing"):
    r = send(server.port, "GET", target)
    assert r.status_line == "HTTP/1.1 200 OK"
    assert r.header("Content-Type") == "text/html"
    return rows(r.body)


def test_rows_sizes_and_utc_times(tessaloom, served):
    sizes = {"zero": 0, "one": 1, "kilo": 1024, "kiloplus": 1025}
    for name, size in sizes.items():
        (served / name).write_bytes(b"x" * size)
    with open(served / "big", "wb") as f:
        f.truncate(5 << 30)  # sparse
    (served / "sub").mkdir()
    (served / "sub" / "inner.txt").write_bytes(b"not listed")
    os.utime(served / "one", (EXAMPLE, EXAMPLE))
    server = tessaloom(cwd=served, env=ENV)
    table = listing(server)
    assert set(table) == {*sizes, "big"}
    expected_kb = {"zero": 0, "one": 1, "kilo": 1, "kiloplus": 2, "big": 5242880}
    assert {name: row[1] for name, row in table.items()} == expected_kb
    assert table["one"][2:] == ("11/06/94", "08:49:37")
    assert table["one"][0] == "/one?file"
    # The router traces the request; the listing itself prints nothing.
    server.wait_output("Got GET request for")
    assert "kiloplus" not in server.output()


def test_only_subdirectories_give_an_empty_table(tessaloom, served):
    (served / "a").mkdir()
    (served / "b").mkdir()
    server = tessaloom(cwd=served)
    r = send(server.port, "GET", "/?dir_listing")
    assert r.body == HEAD + TAIL


@pytest.mark.parametrize("target,link", [
    ("/demo/?dir_listing", "/demo/a.txt?file"),
    ("/demo?dir_listing", "/demo/a.txt?file"),
    ("/?dir_listing", "/a.txt?file"),
])
def test_links_follow_the_request_path(tessaloom, served, target, link):
    (served / "a.txt").write_bytes(b"A")
    server = tessaloom(cwd=served)
    assert listing(server, target)["a.txt"][0] == link
    r = send(server.port, "GET", link)
    assert (r.status, r.body) == (200, b"A")


def test_names_are_escaped_and_every_link_downloads_its_file(tessaloom, served):
    """Names that would break an unquoted link or inject markup; non-ASCII in UTF-8."""
    names = ["my file.txt", "<b>x<b>.txt", "<img src=x onerror=alert(1)>", 'q"uote\' &.txt',
             "what?#100%.txt", "été 文.txt", "plain.txt"]
    for i, name in enumerate(names):
        (served / name).write_bytes(f"content {i}".encode())
    server = tessaloom(cwd=served)
    r = send(server.port, "GET", "/demo/?dir_listing")
    assert b"<b>" not in r.body and b"<img" not in r.body
    assert "été 文.txt".encode() in r.body  # shown in UTF-8
    table = rows(r.body)
    assert set(table) == set(names)
    assert table["my file.txt"][0] == "/demo/my%20file.txt?file"
    assert table["été 文.txt"][0] == "/demo/" + urllib.parse.quote("été 文.txt") + "?file"
    for i, name in enumerate(names):
        link = table[name][0]
        assert link.endswith("?file")
        got = requests.get(server.url.rstrip("/") + link, timeout=30)
        assert (name, got.status_code, got.content) == (name, 200, f"content {i}".encode())


def test_the_listing_of_a_vanished_directory_is_500(tessaloom, served):
    gone = served / "gone"
    gone.mkdir()
    server = tessaloom(cwd=gone)
    gone.rmdir()
    r = send(server.port, "GET", "/?dir_listing")
    assert (r.status_line, r.body) == ("HTTP/1.1 500 Internal Server Error", b"")


CLICK_THROUGH = r"""
const fs = await import('node:fs');
await page.goto(baseUrl + '?dir_listing');
const links = page.locator('table a');
const count = await links.count();
const downloads = [];
for (let i = 0; i < count; i++) {
  const link = links.nth(i);
  const shown = await link.textContent();
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const path = await download.path();
  downloads.push({ shown, url: download.url(), content: fs.readFileSync(path).toString('utf8') });
}
await page.screenshot({ path: `${artifacts}/dir-listing.png`, fullPage: true });
return { title: await page.title(), downloads };
"""


def test_chromium_clicks_through_the_listing_and_downloads_each_file(tessaloom, served):
    import browser
    names = ["plain.txt", "my file.txt", "<b>x<b>.txt", "été 文.txt", "100%.txt"]
    for i, name in enumerate(names):
        (served / name).write_bytes(f"content {i}".encode())
    (served / "sub").mkdir()
    server = tessaloom(cwd=served)
    result = browser.run(CLICK_THROUGH, server.url + "demo/")
    assert result["title"] == "Demo directory listing for Tessaloom"
    got = {d["shown"]: d["content"] for d in result["downloads"]}
    assert got == {name: f"content {i}" for i, name in enumerate(names)}
    for d in result["downloads"]:
        assert d["url"].startswith(server.url + "demo/") and d["url"].endswith("?file")
