"""Cookie login end to end: accounts, login, the protected home page, logout.

Each test drives the real server with a requests Session, the way a browser
keeps its cookies, and reads the server's console for the traces.
"""
import re
import socket
import threading
import time

import pytest
import requests

HEAD = '<html><head><meta charset="UTF-8"><title>Demo for Tessaloom</title></head>'
HOME = HEAD + "<p>This page is the home page for Cookie authentication</html>"
USERNAME_NOT_VALID = HEAD + "<p>The supplied username was not valid. Please try again.</html>"
PASSWORD_NOT_VALID = HEAD + "<p>This supplied password was not valid. Please try again.</html>"
IN_USE = HEAD + "<p>This username is already in use. Please try again.</html>"
CREATED = HEAD + '<p>This new account has been created. Click <a href=".?cookie">here</a> to login.</html>'
LOGIN_FAILED = HEAD + "<p>An error occurred logging you in. Please try again.</html>"
LOGGED_IN = (HEAD + '<p>You are now logged in. Click <a href=".?cookie_homepage">here</a> '
             "to access the home page.</html>")
LOGGED_OUT = (HEAD + '<p>You have been logged out. Click <a href=".?cookie">here</a> to login again.</html>')

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
SID = re.compile(r"^SID=([0-9a-f]{32})(;|$)")


def create(session, server, body):
    return session.post(server.url + "CreateAccount", data=body, headers=FORM, allow_redirects=False)


def login(session, server, body):
    return session.post(server.url + "LoginCookie", data=body, headers=FORM, allow_redirects=False)


def home(session, server):
    return session.get(server.url + "?cookie_homepage", allow_redirects=False)


def page(response, text):
    assert response.status_code == 200, response.text
    assert response.headers["Content-Type"] == "text/html"
    assert response.text == text


def sid_of(response):
    match = SID.match(response.headers.get("Set-Cookie", ""))
    assert match, response.headers
    return match.group(1)


def assert_redirected_to_login(response, server, path="/"):
    assert response.status_code == 302
    assert response.reason == "Found"
    assert response.headers["Location"] == path + "?cookie"
    assert response.content == b""
    assert "Content-Type" not in response.headers


@pytest.fixture(scope="module")
def shared(tessaloom_module):
    """One server for the tests that only add accounts of their own names."""
    return tessaloom_module()


def wait_new_output(server, since: int, text: str) -> str:
    """What the server printed after its first `since` characters, once that holds `text`."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        out = server.output()[since:]
        if text in out:
            return out
        time.sleep(0.02)
    raise AssertionError(f"{text!r} not printed; output was:\n{server.output()[since:]}")


def test_account_login_home_page_and_logout(tessaloom):
    server = tessaloom()
    browser = requests.Session()

    assert_redirected_to_login(home(browser, server), server)
    server.wait_output('Failed to locate session from cookie header of "" on cookie homepage\n')

    page(create(browser, server, "username=alice&password=s3cret-Pa55"), CREATED)
    assert "Set-Cookie" not in create(requests.Session(), server, "username=carol&password=x").headers
    out = server.wait_output('with username: "alice"\n')
    assert re.search(r'Creating new session of [0-9a-f]{8}\.\.\. with username: "alice"\n', out), out

    first = login(browser, server, "username=alice&password=s3cret-Pa55")
    page(first, LOGGED_IN)
    sid = sid_of(first)
    second = login(browser, server, "username=alice&password=s3cret-Pa55")
    assert sid_of(second) != sid, "every login gets a SID of its own"
    sid = sid_of(second)

    page(home(browser, server), HOME)
    out = server.wait_output(f'Located session from cookie of "{sid[:8]}..." on cookie homepage\n')
    for line in ("Doing cookie login authentication\n", "Login attempt was successful\n"):
        assert line in out

    logout = browser.post(server.url + "LogoutCookie", allow_redirects=False)
    page(logout, LOGGED_OUT)
    assert logout.headers["Set-Cookie"].startswith("SID=; expires=Thu, 01 Jan 1970 00:00:00 GMT")
    assert "SID" not in browser.cookies
    assert_redirected_to_login(home(browser, server), server)

    # Logout ends that login, not the account: it logs in again, with a new SID.
    server.wait_output(f"Removed login session {sid[:8]}... from cache\n")
    again = sid_of(login(browser, server, "username=alice&password=s3cret-Pa55"))
    assert again != sid
    sid = again
    page(home(browser, server), HOME)

    # The credential and the password never reach the console whole.
    browser.get(server.url + "?cookie_homepage", headers={"Cookie": f"theme=dark; SID={sid}x"},
                allow_redirects=False)
    out = server.wait_output('Failed to locate session from cookie header of "theme=d...; SID=')
    assert sid not in out
    assert "s3cret-Pa55" not in out


def test_names_are_exact_and_kept_as_posted(tessaloom):
    server = tessaloom()
    s = requests.Session()
    page(create(s, server, "username=bob&password=one"), CREATED)
    page(create(s, server, "username=bob&password=two"), IN_USE)
    server.wait_output("Username is already in use\n")
    # The first account is unchanged by the refused second attempt.
    bob = sid_of(login(s, server, "username=bob&password=one"))
    page(login(s, server, "username=bob&password=two"), LOGIN_FAILED)

    page(create(s, server, "username=Bob&password=two"), CREATED)
    big_bob = sid_of(login(s, server, "username=Bob&password=two"))
    assert big_bob != bob

    # "+" is a space; the escaped form names the same account.
    page(create(s, server, "username=Mary+Ann&password=p%2Bq"), CREATED)
    assert sid_of(login(s, server, "username=Mary%20Ann&password=p%2Bq"))
    page(login(s, server, "username=Mary+Ann&password=p+q"), LOGIN_FAILED)
    server.wait_output('with username: "Mary Ann"\n')

    page(create(s, server, "username=Jos%C3%A9&password=%E2%82%AC"), CREATED)
    assert sid_of(login(s, server, "password=%E2%82%AC&username=Jos%C3%A9"))


def test_wrong_password_gets_no_cookie(shared):
    server = shared
    s = requests.Session()
    page(create(s, server, "username=dave&password=right"), CREATED)
    for body in ("username=dave&password=wrong", "username=dave&password=Right",
                 "username=nobody&password=right", "username=Dave&password=right"):
        failed = login(s, server, body)
        page(failed, LOGIN_FAILED)
        assert "Set-Cookie" not in failed.headers
    assert "Login attempt was unsuccessful\n" in server.output()


@pytest.mark.parametrize("body, expected, trace", [
    ("", USERNAME_NOT_VALID, "Username was not valid\n"),
    ("password=x", USERNAME_NOT_VALID, "Username was not valid\n"),
    ("username=&password=x", USERNAME_NOT_VALID, "Username was not valid\n"),
    ("Username=a&password=x", USERNAME_NOT_VALID, "Username was not valid\n"),
    ("username=a", PASSWORD_NOT_VALID, "Password was not valid\n"),
    ("username=a&password=", PASSWORD_NOT_VALID, "Password was not valid\n"),
])
def test_missing_fields(shared, body, expected, trace):
    for post in (create, login):
        since = len(shared.output())
        response = post(requests.Session(), shared, body)
        page(response, expected)
        assert "Set-Cookie" not in response.headers
        assert trace in wait_new_output(shared, since, trace)


def test_a_field_too_long_to_decode_is_a_server_error(shared):
    server = shared
    response = create(requests.Session(), server, "username=" + "u" * 2084 + "&password=x")
    assert response.status_code == 500
    assert response.content == b""
    page(create(requests.Session(), server, "username=" + "u" * 2083 + "&password=x"), CREATED)


def test_home_page_needs_an_account_sid(shared):
    server = shared
    for cookie in ("SID=0123456789abcdef0123456789abcdef", "SID=", "other=1", "SID"):
        response = requests.get(server.url + "?cookie_homepage", headers={"Cookie": cookie},
                                allow_redirects=False)
        assert_redirected_to_login(response, server)
    # The redirect keeps the path the page was asked for.
    response = requests.get(server.url + "some/where/?cookie_homepage", allow_redirects=False)
    assert_redirected_to_login(response, server, "/some/where/")


def test_a_digest_handshake_id_is_no_login(tessaloom):
    server = tessaloom()
    challenge = requests.get(server.url + "?digest", allow_redirects=False)
    assert challenge.status_code == 401, challenge.text
    digest_id = challenge.cookies.get("DIGESTSID")
    assert digest_id and len(digest_id) == 32
    response = requests.get(server.url + "?cookie_homepage", headers={"Cookie": f"SID={digest_id}"},
                            allow_redirects=False)
    assert_redirected_to_login(response, server)


def test_concurrent_creations_of_one_name_only_one_succeeds(tessaloom):
    server = tessaloom()
    attempts = 12
    for round_number in range(5):
        name = f"racer{round_number}"
        start = threading.Barrier(attempts)
        results = [None] * attempts

        def attempt(index):
            with requests.Session() as s:
                start.wait()
                results[index] = create(s, server, f"username={name}&password=p{index}").text

        threads = [threading.Thread(target=attempt, args=(i,)) for i in range(attempts)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert results.count(CREATED) == 1, results
        assert results.count(IN_USE) == attempts - 1, results
        # Exactly one password opens the account.
        opened = [i for i in range(attempts)
                  if login(requests.Session(), server, f"username={name}&password=p{i}").text == LOGGED_IN]
        assert len(opened) == 1


def test_control_characters_in_a_name_cannot_forge_trace_lines(shared):
    since = len(shared.output())
    page(create(requests.Session(), shared, "username=eve%0D%0ALogin+attempt+was+successful&password=x"), CREATED)
    out = wait_new_output(shared, since, 'with username: "eve\\x0D\\x0ALogin attempt was successful"\n')
    assert "\nLogin attempt was successful\n" not in out


def raw_request(server, request: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    return data


@pytest.mark.parametrize("target", [
    b"/x%0D%0ASet-Cookie:%20SID=evil/?cookie_homepage",
    b"/x%0ASet-Cookie:%20SID=evil/?cookie_homepage",
    b"/x%0DSet-Cookie:%20SID=evil/?cookie_homepage",
    b"/x%00y/?cookie_homepage",
    b"/x/?cookie_homepage%0D%0ASet-Cookie:%20SID=evil",
])
def test_the_redirect_cannot_carry_injected_headers(shared, target):
    """The Location is made of the request target, escaped where a path may not hold a byte."""
    server = shared
    host = f"localhost:{server.port}".encode()
    for extra in (b"", b"Cookie: SID=\r\n"):
        response = raw_request(server, b"GET " + target + b" HTTP/1.1\r\nHost: " + host + b"\r\n" + extra +
                               b"Connection: close\r\n\r\n")
        head = response.split(b"\r\n\r\n", 1)[0]
        status, *headers = head.split(b"\r\n")
        assert status.startswith(b"HTTP/1.1 "), response
        code = int(status.split()[1])
        # Refused by the HTTP layer, redirected, or (a query that is not
        # exactly "?cookie_homepage") the home page: never an extra header.
        assert code in (200, 302, 400), status
        names = [line.split(b":", 1)[0].strip().lower() for line in headers]
        assert b"set-cookie" not in names, head
        for line in headers:
            assert b"\r" not in line and b"\n" not in line and b"\0" not in line, head
    # The server is still there for the next visitor.
    assert_redirected_to_login(requests.get(server.url + "?cookie_homepage", allow_redirects=False), server)


def test_explain_mode_tells_an_unknown_name_from_a_wrong_password_on_the_console_only(tessaloom):
    server = tessaloom(env={"TESSALOOM_EXPLAIN": "1"})
    page(create(requests.Session(), server, "username=frida&password=right"), CREATED)
    answers = {}
    for case, body in (("wrong password", "username=frida&password=wrong"),
                       ("unknown name", "username=Frida&password=right")):
        since = len(server.output())
        response = login(requests.Session(), server, body)
        answers[case] = (response.status_code, response.content, "Set-Cookie" in response.headers)
        out = wait_new_output(server, since, "login refused: ")
        assert "Login attempt was unsuccessful\n" in out
        if case == "wrong password":
            assert '    login refused: the account "frida" exists, but that is not its password' in out, out
        else:
            assert '    login refused: no account is named "Frida"' in out, out
        assert "right" not in out and "wrong" not in out  # the passwords
    # Nothing of the difference reaches the client.
    assert answers["wrong password"] == answers["unknown name"] == (200, LOGIN_FAILED.encode(), False)
