"""The Basic authentication page: the protected page for the configured user
through curl and requests, the one 401 challenge for everything else, and
that no trace line ever shows the header or the credentials."""
import base64
import os
import subprocess
import time
from urllib.parse import quote

import pytest
import requests

USER = "basicuser-7f3a"
PASSWORD = "Pw-9c41e2d8"
PAGE = (b'<html><head><meta charset="UTF-8"><title>Demo for Tessaloom</title></head>'
        b'<p>This page is protected using Basic authentication</html>')
CHALLENGE = "Basic realm=Basic authentication test"
OK_TRACE = "Returning 200 Basic authentication response\n"
DENIED_TRACES = ("Returning 401 Basic Unauthorized authentication response\n"
                 "Returning Www-Authenticate header of Basic realm=Basic authentication test\n")


def credentials_env(user=USER, password=PASSWORD):
    env = {}
    if user is not None:
        env["TESSALOOM_BASIC_USER"] = user
    if password is not None:
        env["TESSALOOM_BASIC_PASSWORD"] = password
    return env


def token(text: bytes) -> str:
    return base64.b64encode(text).decode()


def get(server, authorization=None):
    session = requests.Session()
    session.trust_env = False  # no proxy, no .netrc credentials
    headers = {} if authorization is None else {"Authorization": authorization}
    return session.get(server.url + "?basic", headers=headers, timeout=30)


def assert_page(r):
    assert r.status_code == 200
    assert r.reason == "OK"
    assert r.headers["Content-Type"] == "text/html"
    assert "WWW-Authenticate" not in r.headers
    assert r.content == PAGE


def assert_challenge(r):
    assert r.status_code == 401
    assert r.reason == "Unauthorized"
    assert r.headers["WWW-Authenticate"] == CHALLENGE
    assert r.content == b""


@pytest.fixture(scope="module")
def server(tessaloom_module):
    # The page keeps no state, so one server serves every test that uses the
    # default credentials.
    return tessaloom_module(env=credentials_env())


def traces_after(server, mark, expected, timeout=10.0):
    """What the server printed after `mark` (a length of its output), once it holds `expected`."""
    deadline = time.monotonic() + timeout
    while True:
        out = server.output()[mark:]
        if expected in out or time.monotonic() > deadline:
            assert expected in out, out
            return out
        time.sleep(0.02)


def test_curl_user_option_gets_the_page(server):
    mark = len(server.output())
    result = subprocess.run(
        ["curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "30", "-u", f"{USER}:{PASSWORD}",
         "--write-out", "\n%{http_code} %{content_type}", server.url + "?basic"],
        capture_output=True, timeout=60, check=True)
    body, _, status = result.stdout.rpartition(b"\n")
    assert status == b"200 text/html"
    assert body == PAGE
    traces_after(server, mark, OK_TRACE)


def test_curl_without_credentials_is_challenged(server):
    mark = len(server.output())
    result = subprocess.run(
        ["curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "30", "--include", server.url + "?basic"],
        capture_output=True, timeout=60, check=True)
    head = result.stdout.decode("latin-1")
    assert head.startswith("HTTP/1.1 401 Unauthorized\r\n")
    assert f"\r\nWWW-Authenticate: {CHALLENGE}\r\n" in head
    traces_after(server, mark, DENIED_TRACES)


def test_requests_basic_auth_gets_the_page(server):
    mark = len(server.output())
    session = requests.Session()
    session.trust_env = False
    assert_page(session.get(server.url + "?basic", auth=(USER, PASSWORD), timeout=30))
    traces_after(server, mark, OK_TRACE)


@pytest.mark.parametrize("authorization", [
    f"Basic {token(f'{USER}:{PASSWORD}'.encode())}",
    f"basic {token(f'{USER}:{PASSWORD}'.encode())}",
    f"BASIC {token(f'{USER}:{PASSWORD}'.encode())}",
    f"Basic {token(f'{USER}:{PASSWORD}'.encode()).rstrip('=')}",  # padding left out
    f"Basic {token(f'{USER}:{PASSWORD}'.encode())} extra",  # later tokens ignored
    f"Basic {token(f'{USER}:{PASSWORD}'.encode() + bytes([0]) + b'after the NUL')}",
], ids=["Basic", "basic", "BASIC", "unpadded", "extra-token", "nul"])
def test_accepted_forms(server, authorization):
    mark = len(server.output())
    assert_page(get(server, authorization))
    assert "Returning 401" not in traces_after(server, mark, OK_TRACE)


@pytest.mark.parametrize("authorization", [
    None,
    f"Basic {token(f'{USER}:wrong'.encode())}",
    f"Basic {token(f'{USER}:{PASSWORD}x'.encode())}",
    f"Basic {token(f'{USER}:{PASSWORD[:-1]}'.encode())}",
    f"Basic {token(f'{USER.upper()}:{PASSWORD}'.encode())}",
    f"Basic {token(f'{USER}:{PASSWORD.lower()}'.encode())}",
    f"Basic {token(f'{USER}{PASSWORD}'.encode())}",  # no colon
    f"Basic {token(f':{PASSWORD}'.encode())}",
    "Basic",
    "Basic ",
    f"NTLM {token(f'{USER}:{PASSWORD}'.encode())}",
    f"Bearer {token(f'{USER}:{PASSWORD}'.encode())}",
    f"Basicx {token(f'{USER}:{PASSWORD}'.encode())}",
    "Basic %%%%",
], ids=["no-header", "wrong-password", "longer-password", "shorter-password", "user-case", "password-case",
        "no-colon", "no-user", "scheme-only", "scheme-space", "ntlm", "bearer", "basicx", "garbage"])
def test_everything_else_gets_the_one_challenge(server, authorization):
    mark = len(server.output())
    assert_challenge(get(server, authorization))
    out = traces_after(server, mark, DENIED_TRACES)
    assert OK_TRACE not in out


def test_password_with_colons(tessaloom):
    password = "a:b::c:"
    server = tessaloom(env=credentials_env(password=password))
    assert_page(get(server, f"Basic {token(f'{USER}:{password}'.encode())}"))
    assert_challenge(get(server, f"Basic {token(f'{USER}:a'.encode())}"))


def test_utf8_credentials_are_compared_as_bytes(tessaloom):
    user, password = "jürgen", "pässwörd€"
    server = tessaloom(env=credentials_env(user, password))
    assert_page(get(server, "Basic " + token(f"{user}:{password}".encode("utf-8"))))
    # The same characters in another encoding are other bytes.
    assert_challenge(get(server, "Basic " + token(f"{user}:{password}".encode("utf-16-le"))))


@pytest.mark.parametrize("user,password", [(None, None), (USER, None), (None, PASSWORD), ("", ""), (USER, "")],
                         ids=["nothing", "no-password", "no-user", "both-empty", "empty-password"])
def test_unset_credentials_admit_nobody(tessaloom, user, password):
    server = tessaloom(env=credentials_env(user, password))
    for text in [b":", f"{USER}:".encode(), f":{PASSWORD}".encode(), f"{USER}:{PASSWORD}".encode()]:
        assert_challenge(get(server, f"Basic {token(text)}"))


def test_no_trace_shows_the_header_or_the_credentials(tessaloom):
    server = tessaloom(env=credentials_env())
    good = token(f"{USER}:{PASSWORD}".encode())
    wrong = token(f"{USER}:{PASSWORD}-guess".encode())
    assert_page(get(server, f"Basic {good}"))
    assert_challenge(get(server, f"Basic {wrong}"))
    assert_challenge(get(server, f"Basic {good.rstrip('=')}x"))
    server.stop()  # all output read
    out = server.output()
    assert out.count("Got GET request for") == 3
    for secret in [PASSWORD, USER, good, good.rstrip("="), wrong, "Authorization"]:
        assert secret not in out


CHROMIUM = "/usr/bin/chromium"


def test_chromium_answers_the_challenge_and_shows_the_page(tessaloom, tmp_path):
    # Credentials in the URL answer the Basic prompt the same way a user does:
    # the first request goes without them, the 401 makes the browser send them.
    assert os.access(CHROMIUM, os.X_OK), "Chromium is missing: run scripts/setup"
    server = tessaloom(env=credentials_env())
    url = server.url.replace("http://", f"http://{USER}:{quote(PASSWORD, safe='')}@") + "?basic"
    flags = ["--headless", "--disable-gpu", "--no-first-run", "--no-proxy-server", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={tmp_path / 'chromium'}"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses to run its sandbox as root
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and not k.startswith("TESSALOOM_")}
    result = subprocess.run([CHROMIUM, *flags, "--dump-dom", url], capture_output=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert "<p>This page is protected using Basic authentication</p>" in result.stdout.decode()
    out = server.wait_output(OK_TRACE)
    assert out.index(DENIED_TRACES) < out.index(OK_TRACE)
    assert PASSWORD not in out
