"""The Digest page (MD5-sess, qop auth) with real clients and raw exchanges:
the challenge byte for byte, the DIGESTSID session or the nonce naming it,
200 / 400 / new challenge, stale=true for a right answer to a gone nonce."""
import hashlib
import os
import re
import socket
import subprocess
import threading

import httpx
import pytest
import requests
from requests.auth import HTTPDigestAuth

import browser
from httpraw import CRawResponse, request_bytes, send

USER = "digestuser"
PASSWORD = "pa:ss word"
REALM = "Digest test realm"
ENV = {"TESSALOOM_DIGEST_USER": USER, "TESSALOOM_DIGEST_PASSWORD": PASSWORD, "TESSALOOM_DIGEST_REALM": REALM}

PAGE = (b'<html><head><meta charset="UTF-8"><title>Demo for Tessaloom</title></head>'
        b'<p>This page is protected using Digest authentication</html>')
CLEAR_COOKIE = "DIGESTSID=; expires=Thu, 01 Jan 1970 00:00:00 GMT"
CHALLENGE = re.compile(
    r'Digest realm="(?P<realm>[^"]*)", qop="auth", algorithm=MD5-sess, '
    r'nonce="(?P<nonce>[0-9a-f]{32})", opaque="(?P<opaque>[0-9a-f]{32})"(?P<stale>, stale=true)?')
COOKIE = re.compile(r"DIGESTSID=(?P<id>[0-9a-f]{32})")


def md5(text: str) -> str:
    return hashlib.md5(text.encode()).hexdigest()


def response_value(nonce, cnonce="0a4f113b", nc="00000001", qop="auth", uri="/?digest",
                   user=USER, password=PASSWORD, realm=REALM):
    ha1 = md5(f"{md5(f'{user}:{realm}:{password}')}:{nonce}:{cnonce}")
    ha2 = md5(f"GET:{uri}")
    return md5(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")


class CChallenge:
    def __init__(self, r):
        assert r.status == 401, r.status_line
        match = CHALLENGE.fullmatch(r.header("WWW-Authenticate") or "")
        assert match, r.header("WWW-Authenticate")
        cookie = COOKIE.fullmatch(r.header("Set-Cookie") or "")
        assert cookie, r.header("Set-Cookie")
        self.nonce = match["nonce"]
        self.opaque = match["opaque"]
        self.realm = match["realm"]
        self.stale = match["stale"] is not None
        self.id = cookie["id"]


def challenge(server, headers=()):
    return CChallenge(send(server.port, "GET", "/?digest", headers))


def parameters(ch, **overrides):
    """The parameters of a correct answer, in the order curl sends them."""
    values = {
        "username": f'"{USER}"', "realm": f'"{REALM}"', "nonce": f'"{ch.nonce}"', "uri": '"/?digest"',
        "cnonce": '"0a4f113b"', "nc": "00000001", "qop": "auth",
        "response": f'"{response_value(ch.nonce)}"', "opaque": f'"{ch.opaque}"', "algorithm": "MD5-sess",
    }
    values.update(overrides)
    return ", ".join(f"{key}={value}" for key, value in values.items() if value is not None)


def answer(server, ch, cookie_id=None, **overrides):
    headers = [f"Authorization: Digest {parameters(ch, **overrides)}"]
    if cookie_id is not False:
        headers.append(f"Cookie: DIGESTSID={cookie_id or ch.id}")
    return send(server.port, "GET", "/?digest", headers)


def assert_ok(r):
    assert r.status_line == "HTTP/1.1 200 OK"
    assert r.header("Content-Type") == "text/html"
    assert r.header("Set-Cookie") == CLEAR_COOKIE
    assert r.body == PAGE


def assert_bad_request(r):
    assert r.status_line == "HTTP/1.1 400 Bad Request"
    assert r.body == b""
    assert "set-cookie" not in r.header_names() and "www-authenticate" not in r.header_names()


@pytest.fixture(scope="module")
def server(tessaloom_module):
    # Every test opens its own sessions, so one server serves the module.
    return tessaloom_module(env=ENV)


@pytest.mark.parametrize("cookies", [[], ["-b", ""]], ids=["no-cookie-engine", "cookie-engine"])
def test_curl_completes_digest_on_one_connection(server, cookies):
    # Without -b '' curl sends no cookie back; the nonce then names the session.
    done = subprocess.run(
        ["curl", "-sS", "--digest", *cookies, "-u", f"{USER}:{PASSWORD}", "-D", "-", "-w", "connects=%{num_connects}",
         server.url + "?digest"], capture_output=True, timeout=30, check=True)
    out = done.stdout
    assert out.startswith(b"HTTP/1.1 401 Unauthorized\r\n")
    assert b"\r\n\r\nHTTP/1.1 200 OK\r\n" in out
    assert out.endswith(PAGE + b"connects=1")
    server.wait_output("Returning 200 Digest authentication response")


def test_httpx_digest_auth_gets_the_page(server):
    # httpx answers correctly but never sends the 401's cookie back.
    r = httpx.get(server.url + "?digest", auth=httpx.DigestAuth(USER, PASSWORD), timeout=30)
    assert r.status_code == 200
    assert r.content == PAGE
    assert "Located session from nonce of" in server.wait_output("Returning 200 Digest authentication response")


def test_curl_with_a_wrong_password_is_challenged_again(server):
    done = subprocess.run(
        ["curl", "-sS", "--digest", "-b", "", "-u", f"{USER}:wrong", "-o", "/dev/null", "-w", "%{http_code}",
         server.url + "?digest"], capture_output=True, timeout=30, check=True)
    assert done.stdout == b"401"


def test_requests_quotes_the_algorithm_and_gets_400(server):
    # Python requests sends algorithm="MD5-sess"; quotes are not removed from
    # the algorithm, so the answer is refused as a bad request.
    r = requests.get(server.url + "?digest", auth=HTTPDigestAuth(USER, PASSWORD), timeout=30)
    assert r.status_code == 400
    server.wait_output('Digest authorization algorithm: "MD5-sess"\n')


def test_requests_answer_is_otherwise_correct(server):
    class CUnquotedAlgorithm(HTTPDigestAuth):
        def build_digest_header(self, method, url):
            return super().build_digest_header(method, url).replace('algorithm="MD5-sess"', "algorithm=MD5-sess")

    r = requests.get(server.url + "?digest", auth=CUnquotedAlgorithm(USER, PASSWORD), timeout=30)
    assert r.status_code == 200
    assert r.content == PAGE


def test_challenge_byte_for_byte(server):
    r = send(server.port, "GET", "/?digest")
    assert r.status_line == "HTTP/1.1 401 Unauthorized"
    ch = CChallenge(r)
    assert ch.realm == REALM
    assert r.header("Set-Cookie") == f"DIGESTSID={ch.id}"  # no attributes at all
    assert r.body == b""
    assert "content-type" not in r.header_names()
    assert r.header("Content-Length") in (None, "0")
    other = challenge(server)
    assert other.nonce != ch.nonce and other.opaque != ch.opaque and other.id != ch.id


def test_an_unset_realm_announces_the_default(tessaloom):
    server = tessaloom(env={"TESSALOOM_DIGEST_USER": USER, "TESSALOOM_DIGEST_PASSWORD": PASSWORD})
    assert challenge(server).realm == "Digest authentication test"


def test_raw_exchange_accepts_once_then_challenges_the_replay_as_stale(server):
    ch = challenge(server)
    assert not ch.stale
    assert_ok(answer(server, ch))
    again = CChallenge(answer(server, ch))
    assert again.id != ch.id and again.stale
    assert CChallenge(answer(server, ch, cookie_id=False)).stale


def test_trace_lines_of_a_verified_request_are_in_order(server):
    ch = challenge(server)
    header = "Digest " + parameters(ch)
    assert_ok(answer(server, ch))
    expected = response_value(ch.nonce)
    lines = [
        f"Authorization header: {header}",
        f'Digest authorization username: {USER}',
        f"Digest authorization realm: {REALM}",
        f"Digest authorization nonce: {ch.nonce}",
        "Digest authorization uri: /?digest",
        "Digest authorization algorithm: MD5-sess",
        f"Digest authorization response: {expected}",
        "Digest authorization qop: auth",
        "Digest authorization nc: 00000001",
        "Digest authorization cnonce: 0a4f113b",
        f"Digest authorization opaque: {ch.opaque}",
        f"Located session from cookie of {ch.id}",
        f"Correct Digest authorization response: {expected}",
        f"Removed session {ch.id} from cache",
        "Returning 200 Digest authentication response",
    ]
    # The whole run of lines, unbroken, right after the router's line.
    out = server.wait_output("\n".join(lines) + "\n").splitlines()
    start = out.index(lines[0])
    assert re.fullmatch(r"[0-9A-F]{4,8}, Got GET request for .*\?digest", out[start - 1])


def test_the_challenge_traces(server):
    r = send(server.port, "GET", "/?digest")
    ch = CChallenge(r)
    out = server.wait_output(f"Returning Digest session cookie of DIGESTSID={ch.id}")
    assert (f"Creating Digest session cookie of {ch.id}\n"
            "Returning 401 Digest Unauthorized response\n"
            f"Returning Www-Authenticate header of {r.header('WWW-Authenticate')}\n"
            f"Returning Digest session cookie of DIGESTSID={ch.id}\n") in out


@pytest.mark.parametrize("missing", ["qop", "nonce", "username", "response", "cnonce", "nc", "algorithm"])
def test_a_missing_parameter_is_a_bad_request_and_keeps_the_session(server, missing):
    ch = challenge(server)
    assert_bad_request(answer(server, ch, **{missing: None}))
    assert_ok(answer(server, ch))


@pytest.mark.parametrize("key", ["response", "nonce", "username"])
def test_a_parameter_sent_twice_is_a_bad_request_and_keeps_the_session(server, key):
    ch = challenge(server)
    right = parameters(ch)
    copy = next(part for part in right.split(", ") if part.startswith(key + "="))
    decoy = f'{key}="00000000000000000000000000000000"'
    for header in (f"{decoy}, {right}", f"{right}, {copy}"):  # a decoy first, or the right one twice
        r = send(server.port, "GET", "/?digest", [f"Authorization: Digest {header}", f"Cookie: DIGESTSID={ch.id}"])
        assert_bad_request(r)
    assert_ok(answer(server, ch))


@pytest.mark.parametrize("algorithm", ["MD5", '"MD5-sess"', "SHA-256"])
def test_another_algorithm_is_a_bad_request(server, algorithm):
    ch = challenge(server)
    assert_bad_request(answer(server, ch, algorithm=algorithm))
    assert_ok(answer(server, ch))


def test_algorithm_case_is_ignored(server):
    ch = challenge(server)
    assert_ok(answer(server, ch, algorithm="md5-SESS"))


def test_a_wrong_response_gets_a_new_challenge_and_keeps_the_old_entry(server):
    ch = challenge(server)
    for wrong in ['"00000000000000000000000000000000"', f'"{response_value(ch.nonce).upper()}"']:
        fresh = CChallenge(answer(server, ch, response=wrong))
        assert fresh.id != ch.id and fresh.nonce != ch.nonce
    assert_ok(answer(server, ch))


def test_a_quoted_nc_is_hashed_with_its_quotes(server):
    ch = challenge(server)
    CChallenge(answer(server, ch, nc='"00000001"'))
    assert_ok(answer(server, ch, nc='"00000001"',
                     response=f'"{response_value(ch.nonce, nc=chr(34) + "00000001" + chr(34))}"'))


def test_a_nonce_mismatch_is_a_bad_request_and_keeps_the_entry(server):
    first = challenge(server)
    second = challenge(server)
    r = answer(server, first, cookie_id=second.id)  # first's answer, second's cookie
    assert_bad_request(r)
    assert_ok(answer(server, second))
    assert_ok(answer(server, first))


def test_a_cookie_naming_no_live_session_gets_a_new_challenge(server):
    ch = challenge(server)
    assert CChallenge(answer(server, ch, cookie_id="f" * 32)).stale  # right answer, unknown session
    wrong = CChallenge(answer(server, ch, cookie_id="f" * 32, response='"' + "0" * 32 + '"'))
    assert not wrong.stale
    assert_ok(answer(server, ch))


def test_without_a_cookie_the_nonce_names_the_session(server):
    ch = challenge(server)
    assert not CChallenge(answer(server, ch, cookie_id=False, response='"' + "0" * 32 + '"')).stale
    assert_ok(answer(server, ch, cookie_id=False))
    server.wait_output(f"Located session from nonce of {ch.id}\n")
    # An unknown nonce, answered rightly for itself, is stale; wrongly, plain.
    unknown = "0" * 32
    assert CChallenge(answer(server, ch, cookie_id=False, nonce=f'"{unknown}"',
                             response=f'"{response_value(unknown)}"')).stale
    assert not CChallenge(answer(server, ch, cookie_id=False, nonce=f'"{unknown}"')).stale


@pytest.mark.parametrize("overrides,status", [
    # The user's password under mallory's name: HA1 uses the configured name,
    # so the response is right, but the name is not the user's.
    pytest.param({"username": '"mallory"'}, 401, id="another-user"),
    pytest.param({"uri": '"/secret"', "response": "uri=/secret"}, 400, id="another-uri"),
    pytest.param({"realm": '"elsewhere"', "response": "realm=elsewhere"}, 400, id="another-realm"),
])
def test_the_answer_is_bound_to_the_user_the_realm_and_the_target(server, overrides, status):
    ch = challenge(server)
    response = overrides.get("response")
    if response is not None:
        key, _, value = response.partition("=")
        overrides = {**overrides, "response": f'"{response_value(ch.nonce, **{key: value})}"'}
    r = answer(server, ch, **overrides)
    if status == 400:
        assert_bad_request(r)
    else:
        assert not CChallenge(r).stale
    assert "Returning 200 Digest" not in server.settled_output().split(f"Digest authorization nonce: {ch.nonce}")[-1]
    assert_ok(answer(server, ch))  # the session was kept for the right answer


def test_auth_int_is_checked_over_the_empty_body_and_a_body_is_refused(server):
    ch = challenge(server)
    ha1 = md5(f"{md5(f'{USER}:{REALM}:{PASSWORD}')}:{ch.nonce}:0a4f113b")
    ha2 = md5(f"GET:/?digest:{md5('')}")
    value = md5(f"{ha1}:{ch.nonce}:00000001:0a4f113b:auth-int:{ha2}")
    headers = [f"Authorization: Digest {parameters(ch, qop='auth-int', response=chr(34) + value + chr(34))}",
               f"Cookie: DIGESTSID={ch.id}"]
    assert_bad_request(send(server.port, "GET", "/?digest", headers + ["Content-Length: 4"], b"body"))
    assert_ok(send(server.port, "GET", "/?digest", headers))


def test_the_same_answer_on_twenty_connections_at_once_is_accepted_once(server):
    ch = challenge(server)
    data = request_bytes("GET", "/?digest", server.port,
                         [f"Authorization: Digest {parameters(ch)}", f"Cookie: DIGESTSID={ch.id}"])
    sockets = [socket.create_connection(("127.0.0.1", server.port), timeout=30) for _ in range(20)]
    try:
        # Everything but the last byte first, so that the requests complete together.
        for s in sockets:
            s.sendall(data[:-1])
        responses = [None] * len(sockets)

        def finish(i):
            sockets[i].sendall(data[-1:])
            chunks = []
            while chunk := sockets[i].recv(65536):
                chunks.append(chunk)
            responses[i] = CRawResponse(b"".join(chunks))

        threads = [threading.Thread(target=finish, args=(i,)) for i in range(len(sockets))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        for s in sockets:
            s.close()
    statuses = sorted(r.status for r in responses)
    assert statuses == [200] + [401] * 19, statuses
    assert all(CChallenge(r).stale for r in responses if r.status == 401)


@pytest.mark.parametrize("authorization", [
    None, "Authorization: ", "Authorization: Basic ZGlnZXN0dXNlcjpwYXNz", "Authorization: Digestx a=b"])
def test_no_digest_header_gets_a_challenge(server, authorization):
    CChallenge(send(server.port, "GET", "/?digest", [authorization] if authorization else []))


def test_unset_credentials_admit_nobody(tessaloom):
    server = tessaloom(env={})
    ch = challenge(server)
    r = answer(server, ch, response=f'"{response_value(ch.nonce, user="", password="", realm=ch.realm)}"',
               realm=f'"{ch.realm}"')
    CChallenge(r)
    done = subprocess.run(
        ["curl", "-sS", "--digest", "-b", "", "-u", "anyone:", "-o", "/dev/null", "-w", "%{http_code}",
         server.url + "?digest"], capture_output=True, timeout=30, check=True)
    assert done.stdout == b"401"


def test_chromium_completes_digest(server, tmp_path):
    # Credentials in the URL are Chromium's first answer to the challenge. The
    # set-up installs Chromium, so a missing browser fails rather than skips.
    chromium = os.environ.get("TESSALOOM_CHROMIUM", "/usr/bin/chromium")
    assert os.path.exists(chromium), f"{chromium} is missing: run scripts/setup"
    url = f"http://{USER}:{PASSWORD.replace(':', '%3A').replace(' ', '%20')}@localhost:{server.port}/?digest"
    flags = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={tmp_path / 'profile'}"]
    # Chromium refuses to start as root with its sandbox; users' runs keep it.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")
    done = subprocess.run([chromium, *flags, "--dump-dom", url], capture_output=True, timeout=120)
    assert b"This page is protected using Digest authentication" in done.stdout, done.stderr[-2000:]


def test_chromium_asks_for_credentials_once_over_three_visits(tessaloom):
    # Playwright answers each time Chromium asks for credentials; a browser
    # that keeps its cached answer and retries on stale=true asks only for the
    # first visit, so the server sends exactly one challenge that is not stale.
    server = tessaloom(env=ENV)
    result = browser.run("""
        const pages = [];
        for (let i = 0; i < 3; ++i) {
            const response = await page.goto(baseUrl + '?digest');
            pages.push({ status: response.status(), body: await response.text() });
        }
        return pages;
    """, server.url, context_options={"httpCredentials": {"username": USER, "password": PASSWORD}})
    assert [p["status"] for p in result] == [200, 200, 200], result
    assert all(p["body"] == PAGE.decode() for p in result)
    out = server.settled_output()
    challenges = re.findall(r"Returning Www-Authenticate header of (Digest .*)\n", out)
    assert len([c for c in challenges if not c.endswith(", stale=true")]) == 1, challenges
    assert len([c for c in challenges if c.endswith(", stale=true")]) == 2, challenges
