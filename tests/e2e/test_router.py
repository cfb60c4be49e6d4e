"""The router of the demonstration server: its own three pages byte for byte,
how GET query strings and POST paths choose a page, other verbs, large heads."""
import re

import pytest

from httpraw import exchange, request_bytes, send

HOME_PAGE = (
    b'<html><head><meta charset="UTF-8"><title>Demo for Tessaloom</title></head>'
    b'<body><p>Your first web server written using Tessaloom</p><p>1. Post example<form action="./postecho" method="post">'
    b'<label for="fname">Data:</label><br><input type="text" id="data" name="data" value="test">'
    b'<input type="submit" value="Submit"></form></p><p><a href=".?basic">2. Basic authentication example</a>'
    b'</p><p><a href=".?ntlm">3. NTLM authentication example</a></p><p><a href=".?negotiate">'
    b'4. Negotiate authentication example</a></p><p><a href=".?digest">5. Digest authentication example</a>'
    b'</p><p><a href=".?cookie">5. Cookie authentication example</a></p><p><a href=".?dir_listing">'
    b'6. Directory listing and Get file example</a></p></body></html>'
)

LOGIN_FORM_PAGE = (
    b'<html><head><meta charset="UTF-8"><title>Demo for Tessaloom</title></head>'
    b'<p><h1>Login</h1><form action="./LoginCookie" method="post"><label for="username">'
    b'Username: </label><input type="text" id="username" name="username" value="">'
    b'<br><label for="password">Password: </label><input type="password" id="password" name="password" value="">'
    b'<br><input type="submit" value="Submit"></form><p><h1>Logout</h1><form action="./LogoutCookie" method="post">'
    b'<input type="submit" value="Submit"></form><p><h1>Create Account</h1><form action="./CreateAccount" method="post">'
    b'<label for="username">Username: </label><input type="text" id="username" name="username" value="">'
    b'<br><label for="password">Password: </label><input type="password" id="password" name="password" value="">'
    b'<br><input type="submit" value="Submit"></form></html>'
)

LOGGED_OUT_PAGE = (
    b'<html><head><meta charset="UTF-8"><title>Demo for Tessaloom</title></head>'
    b'<p>You have been logged out. Click <a href=".?cookie">here</a> to login again.</html>'
)

CLEAR_SID = "SID=; expires=Thu, 01 Jan 1970 00:00:00 GMT"
TRACE = re.compile(r"^[0-9A-F]{4,8}, Got (GET|POST|an unknown) request for (.*)$", re.M)


@pytest.fixture(scope="module")
def server(tessaloom_module):
    return tessaloom_module()


def traces(server):
    return TRACE.findall(server.output())


def wait_trace(server, kind, url):
    """The trace is written before the response is sent; the reader of the
    server's output may still be behind."""
    server.wait_output(f", Got {kind} request for {url}\n")


@pytest.mark.parametrize("method,target,page,cookie", [
    ("GET", "/", HOME_PAGE, None),
    ("GET", "/?cookie", LOGIN_FORM_PAGE, None),
    ("POST", "/LogoutCookie", LOGGED_OUT_PAGE, CLEAR_SID),
])
def test_router_pages_byte_for_byte(server, method, target, page, cookie):
    r = send(server.port, method, target)
    assert r.status_line == "HTTP/1.1 200 OK"
    assert r.header("Content-Type") == "text/html"
    assert r.header("Content-Length") == str(len(page))
    assert r.header("Set-Cookie") == cookie
    assert r.body == page
    if cookie:
        server.wait_output("Logging out user\n")


@pytest.mark.parametrize("target", [
    "/", "/?", "/?unknown", "/?basic&x=1", "/?BASIC", "/?Cookie", "/?cookiex", "/deep/path/?nothing",
])
def test_other_queries_get_the_home_page(server, target):
    r = send(server.port, "GET", target)
    assert (r.status, r.body) == (200, HOME_PAGE)


def comparable(r):
    """What a page decides: status, reason, body and headers except Date."""
    return (r.status_line, r.body, sorted((n.lower(), v) for n, v in r.headers if n.lower() != "date"))


@pytest.mark.parametrize("query", ["?dir_listing", "?file", "?basic", "?ntlm", "?negotiate", "?digest",
                                   "?cookie_homepage"])
def test_query_routes_leave_the_home_page(server, query):
    r = send(server.port, "GET", "/" + query)
    assert r.body != HOME_PAGE and r.body != LOGIN_FORM_PAGE


def test_get_routing_ignores_the_path(server):
    assert comparable(send(server.port, "GET", "/any/path?ntlm")) == comparable(send(server.port, "GET", "/?ntlm"))
    assert send(server.port, "GET", "/LogoutCookie?cookie").body == LOGIN_FORM_PAGE
    wait_trace(server, "GET", f"http://localhost:{server.port}/any/path?ntlm")


@pytest.mark.parametrize("target,same_as", [
    ("/somewhere/postecho", "/postecho"),
    ("/x?postecho", "/postecho"),
    ("/a/postecho/LoginCookie", "/postecho"),
    ("/LoginCookie/LogoutCookie", "/LoginCookie"),
    ("/CreateAccount/LogoutCookie", "/CreateAccount"),
    ("/LogoutCookie/postecho", "/postecho"),
])
def test_post_words_are_searched_in_order(server, target, same_as):
    body = b"data=test"
    r = send(server.port, "POST", target, ["Content-Type: application/x-www-form-urlencoded"], body)
    expected = send(server.port, "POST", same_as, ["Content-Type: application/x-www-form-urlencoded"], body)
    assert r.status != 404 and r.body != LOGGED_OUT_PAGE
    assert (r.status_line, r.body) == (expected.status_line, expected.body)


@pytest.mark.parametrize("target", ["/PostEcho", "/", "/logoutcookie", "/?cookie", "/post_echo"])
def test_unknown_post_paths_get_404(server, target):
    r = send(server.port, "POST", target, body=b"x=1")
    assert r.status_line == "HTTP/1.1 404 Not found"
    assert r.body == b"" and r.header("Content-Type") is None
    wait_trace(server, "POST", f"http://localhost:{server.port}{target}")


@pytest.mark.parametrize("method", ["HEAD", "PUT", "DELETE", "OPTIONS", "PATCH"])
def test_other_verbs_get_501_without_body(server, method):
    r = send(server.port, method, "/?cookie")
    assert r.status_line == "HTTP/1.1 501 Not Implemented"
    assert r.body == b""
    assert r.header("Content-Type") is None
    assert r.header("Content-Length") in (None, "0")
    wait_trace(server, "an unknown", f"http://localhost:{server.port}/?cookie")


def test_large_head_is_answered_once_and_small_requests_still_work(server):
    filler = [f"X-Filler-{i}: {'f' * 1000}" for i in range(10)]
    r = exchange(server.port, request_bytes("GET", "/big?cookie", server.port, filler))
    assert (r.status, r.body) == (200, LOGIN_FORM_PAGE)
    for _ in range(3):
        assert send(server.port, "GET", "/small").body == HOME_PAGE
    wait_trace(server, "GET", f"http://localhost:{server.port}/small")
    seen = [url for verb, url in traces(server) if url.endswith("/big?cookie")]
    assert len(seen) == 1


def test_trace_lines_carry_the_worker_thread_id(server):
    send(server.port, "GET", "/?thread-id")
    url = f"http://localhost:{server.port}/?thread-id"
    wait_trace(server, "GET", url)
    lines = [line for line in server.output().splitlines() if line.endswith(url)]
    assert len(lines) == 1
    assert re.fullmatch(r"[0-9A-F]{4,8}, Got GET request for " + re.escape(url), lines[0])
