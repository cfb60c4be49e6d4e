"""The cookie login against a hostile client: a SID that outlives its logout,
cookie names that only begin with "SID", a redirect steered by the Host
header, and form bodies of any size."""
import re
import urllib.parse

import pytest
import requests

import httpraw
from httpraw import exchange

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
SID = re.compile(r"^SID=([0-9a-f]{32})(;|$)")
HEAD = '<html><head><meta charset="UTF-8"><title>Demo for Tessaloom</title></head>'
HOME = HEAD + "<p>This page is the home page for Cookie authentication</html>"
CREATED = HEAD + '<p>This new account has been created. Click <a href=".?cookie">here</a> to login.</html>'

# Two fields of 2083 characters, each percent-encoded as three UTF-8 bytes:
# the longest body a login or a new account can need.
FIELD = "%E4%B8%80" * 2083
LONGEST_FORM = f"username={FIELD}&password={FIELD}"


def create(server, body):
    return requests.post(server.url + "CreateAccount", data=body, headers=FORM, allow_redirects=False)


def login(server, body):
    response = requests.post(server.url + "LoginCookie", data=body, headers=FORM, allow_redirects=False)
    match = SID.match(response.headers.get("Set-Cookie", ""))
    assert match, (response.status_code, response.headers, response.text)
    return match.group(1)


def opens_home(server, cookie):
    response = requests.get(server.url + "?cookie_homepage", headers={"Cookie": cookie}, allow_redirects=False)
    assert response.status_code in (200, 302), response.status_code
    return response.status_code == 200 and response.text == HOME


@pytest.fixture(scope="module")
def server(tessaloom_module):
    return tessaloom_module()


def test_logout_revokes_the_sid_and_every_login_gets_a_fresh_one(server):
    assert create(server, "username=mallory-target&password=pw").text == CREATED
    first = login(server, "username=mallory-target&password=pw")
    second = login(server, "username=mallory-target&password=pw")
    assert first != second, "a SID seen once must not be a permanent login"
    assert opens_home(server, f"SID={first}") and opens_home(server, f"SID={second}")

    logout = requests.post(server.url + "LogoutCookie", headers={"Cookie": f"SID={first}"}, allow_redirects=False)
    assert logout.status_code == 200
    assert logout.headers["Set-Cookie"].startswith("SID=; expires=Thu, 01 Jan 1970 00:00:00 GMT")
    assert not opens_home(server, f"SID={first}"), "the SID still opens the home page after its logout"
    # Only that login ends; the other browser stays logged in, and the
    # account logs in again with a new SID.
    assert opens_home(server, f"SID={second}")
    third = login(server, "username=mallory-target&password=pw")
    assert third not in (first, second)
    assert opens_home(server, f"SID={third}")
    out = server.output()
    assert first not in out and third not in out


def test_a_logout_without_a_login_changes_nothing(server):
    assert create(server, "username=bystander&password=pw").text == CREATED
    sid = login(server, "username=bystander&password=pw")
    for cookie in ("", "SID=", "SID=0123456789abcdef0123456789abcdef", "SIDX=" + sid, "other=" + sid):
        response = requests.post(server.url + "LogoutCookie", headers={"Cookie": cookie} if cookie else {})
        assert response.status_code == 200
    assert opens_home(server, f"SID={sid}")


@pytest.mark.parametrize("cookie", ["SIDX={sid}", "SIDsomething={sid}", "SID2={sid}; theme=dark"])
def test_only_a_cookie_named_exactly_sid_opens_the_home_page(server, cookie):
    name = "exact-" + str(abs(hash(cookie)))
    assert create(server, f"username={name}&password=pw").text == CREATED
    sid = login(server, f"username={name}&password=pw")
    assert not opens_home(server, cookie.format(sid=sid))
    # The real cookie after a look-alike is still found.
    assert opens_home(server, cookie.format(sid=sid) + f"; SID={sid}")


def raw_get(port, target, host):
    data = (f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n").encode("latin-1")
    return exchange(port, data)


@pytest.mark.parametrize("target, location", [
    ("/?cookie_homepage", "/?cookie"),
    ("/a%23b?cookie_homepage", "/a%23b?cookie"),
    ("/some/where/?cookie_homepage", "/some/where/?cookie"),
    ("/caf%C3%A9/x?cookie_homepage", "/caf%C3%A9/x?cookie"),
    ("/%2e%2e/up?cookie_homepage", "/%2e%2e/up?cookie"),
    # A path that would read as a network-path reference ("//host") or, to a
    # browser, as one through its backslash, stays a path on this server.
    ("//evil.example/x?cookie_homepage", "/.//evil.example/x?cookie"),
    ("/\\evil.example?cookie_homepage", "/%5Cevil.example?cookie"),
    ("http://{host}/absolute/form?cookie_homepage", "/absolute/form?cookie"),
])
def test_the_login_redirect_is_a_path_on_this_server(tessaloom, target, location):
    wildcard = tessaloom(host="+")
    for host in ("evil.example", f"localhost:{wildcard.port}"):
        response = raw_get(wildcard.port, target.format(host=host), host)
        assert response.status == 302, response.status_line
        assert response.header("Location") == location
        # Resolved against the page asked for, it lands on this server.
        resolved = urllib.parse.urlsplit(urllib.parse.urljoin(f"http://{host}/x", location))
        assert resolved.netloc == host and resolved.query == "cookie"


def rss_peak_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def post_streaming(port, path, head_lines, chunks):
    """Sends a POST whose body comes from `chunks` while reading the answer;
    returns the response's status line, however the upload ended."""
    head = f"POST {path} HTTP/1.1\r\nHost: localhost:{port}\r\n" + "".join(h + "\r\n" for h in head_lines) + "\r\n"
    return httpraw.post_streaming(port, head.encode(), chunks, timeout=30)


def chunked(total, piece=1 << 20):
    yield b"%x\r\nusername=\r\n" % len(b"username=")
    sent = 0
    block = b"%x\r\n" % piece + b"A" * piece + b"\r\n"
    while sent < total:
        yield block
        sent += piece
    yield b"0\r\n\r\n"


@pytest.mark.parametrize("page", ["CreateAccount", "LoginCookie"])
def test_a_form_body_longer_than_two_fields_is_413_and_memory_stays_flat(tessaloom, page):
    server = tessaloom()
    assert requests.get(server.url).status_code == 200
    before = rss_peak_kb(server.pid)

    # Announced: refused before the body is read.
    declared = post_streaming(server.port, "/" + page, [f"Content-Length: {300 << 20}", *FORM_LINES],
                              iter([b"username=" + b"A" * (1 << 20)] * 4))
    assert declared == "HTTP/1.1 413 Payload Too Large"
    # Not announced (chunked): refused once the limit is passed.
    streamed = post_streaming(server.port, "/" + page, ["Transfer-Encoding: chunked", *FORM_LINES],
                              chunked(96 << 20))
    assert streamed == "HTTP/1.1 413 Payload Too Large"

    grown_mb = (rss_peak_kb(server.pid) - before) / 1024
    assert grown_mb < 48, f"peak RSS grew by {grown_mb:.0f} MB for form bodies the server refuses"
    assert requests.get(server.url).status_code == 200


FORM_LINES = ["Content-Type: application/x-www-form-urlencoded"]


def test_the_longest_form_two_fields_can_need_is_still_read(server):
    assert len(LONGEST_FORM) == 37513
    assert create(server, LONGEST_FORM).text == CREATED
    assert login(server, LONGEST_FORM)
    too_long = create(server, LONGEST_FORM + "&")
    assert too_long.status_code == 413 and too_long.reason == "Payload Too Large"
    assert too_long.content == b""
    # The connection it came on was drained: the next request on it is served.
    with requests.Session() as s:
        assert s.post(server.url + "LoginCookie", data=LONGEST_FORM + "&x", headers=FORM).status_code == 413
        assert s.get(server.url).status_code == 200
