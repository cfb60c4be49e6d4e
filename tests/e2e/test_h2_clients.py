"""Every page over HTTP/2 with the clients people use on it: curl --http2,
nghttp, httpx (http2=True) and Chromium, around test_http2.py (which has
curl's pages, its NTLM and Negotiate logins). Each answer is proven to have
come over h2 twice: by the client's own report (curl's and httpx's
http_version; nghttp, which speaks nothing else; Chromium's Navigation Timing
nextHopProtocol or, after a login's round trips, its DevTools protocol) and by
the server's trace of the request. In Chromium the NTLM login is sent back to
HTTP/1.1 by the server's reset, and the Kerberos one by Chromium itself."""
import base64
import hashlib
import json
import pathlib
import subprocess

import httpx
import pytest

import browser
from processes import free_port
from sspi_util import NEGOTIATE_PAGE, NTLM_PAGE, CNtlmUser, write_user_file
from test_https import make_certificates, spki_hash

NEGOTIATE_SCENARIO = pathlib.Path(__file__).resolve().parent / "negotiate_chromium.mjs"

BASIC = ("basicuser", "basic-pw-1")
DIGEST = ("digestuser", "digest-pw-2")
NTLM_USER = CNtlmUser()
HOME_MARK = b"Your first web server"
# More than any window either side opens at first, so that a download needs
# the client's WINDOW_UPDATEs to finish.
LARGE = bytes(hashlib.sha256(str(i).encode()).digest()[i % 32] for i in range(256)) * (12 << 10)
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
BASIC_HEADER = {"Authorization": "Basic " + base64.b64encode(":".join(BASIC).encode()).decode()}


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="module")
def server(tessaloom_module, certs, tmp_path_factory):
    work = tmp_path_factory.mktemp("served")
    (work / "a.txt").write_text("file body\n")
    (work / "large.bin").write_bytes(LARGE)
    users = write_user_file(tmp_path_factory.mktemp("users"), [NTLM_USER])
    http_port, tls_port = free_port(), free_port()
    env = {"TESSALOOM_TLS_CERT_FILE": certs["cert"], "TESSALOOM_TLS_KEY_FILE": certs["key"],
           "TESSALOOM_BASIC_USER": BASIC[0], "TESSALOOM_BASIC_PASSWORD": BASIC[1],
           "TESSALOOM_DIGEST_USER": DIGEST[0], "TESSALOOM_DIGEST_PASSWORD": DIGEST[1], "NTLM_USER_FILE": str(users)}
    process = tessaloom_module(env=env, cwd=work, port=http_port,
                               prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    process.tls_port = tls_port
    process.https = f"https://localhost:{tls_port}/"
    process.cafile = certs["ca"]
    return process


def traced(server, action):
    """The action's result and what the server traced while it ran."""
    before = len(server.settled_output())
    result = action()
    out = server.settled_output()[before:]
    return result, out[:out.rindex("?settled-")]


def over_h2(server, out, method, target):
    line = f"Got {method} request for {server.https}{target} over HTTP/2\n"
    assert line in out, f"no {line!r} in the trace:\n{out}"


# ------------------------------------------------------------ the command-line clients

class CAnswer:
    def __init__(self, status, headers, body, protocol):
        self.status, self.headers, self.body, self.protocol = status, headers, body, protocol


class CCurl:
    name = "curl"

    def __init__(self, server, tmp_path):
        self.server, self.tmp = server, tmp_path

    def fetch(self, target, method="GET", data=None, headers=None, options=()):
        head = self.tmp / "head"
        args = ["curl", "-sS", "--http2", "--cacert", self.server.cafile, "-D", str(head), "-w", "\n%{http_version}",
                "-X", method, *options]
        for name, value in (headers or {}).items():
            args += ["-H", f"{name}: {value}"]
        if data is not None:
            args += ["--data-binary", "@-"]
        result = subprocess.run(args + [self.server.https + target], input=data, capture_output=True, timeout=60)
        assert result.returncode == 0, result.stderr.decode()
        body, _, version = result.stdout.rpartition(b"\n")
        # The file holds every response of the exchange (a 401 before the
        # login's 200): the last one is the answer.
        blocks = [b for b in head.read_bytes().decode("latin-1").split("\r\n\r\n") if b]
        lines = blocks[-1].split("\r\n")
        fields = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
        return CAnswer(int(lines[0].split()[1]), {k.lower(): v for k, v in fields.items()}, body,
                       "h2" if version == b"2" else version.decode())


class CNghttp:
    name = "nghttp"

    def __init__(self, server, tmp_path):
        self.server, self.tmp = server, tmp_path

    def fetch(self, target, method="GET", data=None, headers=None):
        har = self.tmp / "har.json"
        # nghttp cannot be given an authority to trust: -y keeps its warning
        # about the test certificate off the output.
        args = ["nghttp", "-y", f"--har={har}"]
        if data is not None:
            body = self.tmp / "body"
            body.write_bytes(data)
            args += ["-d", str(body)]
        for name, value in (headers or {}).items():
            args += ["-H", f"{name}: {value}"]
        result = subprocess.run(args + [self.server.https + target], capture_output=True, timeout=60)
        # nghttp ends with an error when h2 is not chosen: its success is the proof.
        assert result.returncode == 0, result.stderr.decode() + result.stdout.decode()[:500]
        response = json.loads(har.read_text())["log"]["entries"][0]["response"]
        fields = {h["name"]: h["value"] for h in response["headers"]}
        return CAnswer(response["status"], fields, result.stdout, "h2")


class CHttpx:
    name = "httpx"

    def __init__(self, server, tmp_path):
        self.server = server

    def fetch(self, target, method="GET", data=None, headers=None):
        with httpx.Client(http2=True, verify=self.server.cafile, trust_env=False) as client:
            r = client.request(method, self.server.https + target, content=data, headers=headers, timeout=60)
        protocol = "h2" if r.http_version == "HTTP/2" else r.http_version
        return CAnswer(r.status_code, dict(r.headers), r.content, protocol)


CLIENTS = [CCurl, CNghttp, CHttpx]

# target, method, request body, request headers, status, what the body must hold (or be)
PAGES = [
    ("home", "", "GET", None, None, 200, HOME_MARK),
    ("other-query", "?x", "GET", None, None, 200, HOME_MARK),
    ("post-echo", "postecho", "POST", b"h2 body\x00\xff", {"Content-Type": "application/octet-stream"}, 200,
     b"=h2 body\x00\xff"),
    ("post-echo-large", "postecho", "POST", LARGE, {"Content-Type": "application/octet-stream"}, 200, b"=" + LARGE),
    ("basic-without", "?basic", "GET", None, None, 401, b""),
    ("basic", "?basic", "GET", None, BASIC_HEADER, 200, b"protected using Basic authentication"),
    ("listing", "?dir_listing", "GET", None, None, 200, b"a.txt"),
    ("file", "a.txt?file", "GET", None, None, 200, b"=file body\n"),
    ("large-file", "large.bin?file", "GET", None, None, 200, b"=" + LARGE),
    ("missing-file", "nothing.txt?file", "GET", None, None, 404, b""),
    ("post-elsewhere", "elsewhere", "POST", b"x", FORM, 404, b""),
]


# test_http2.py's table has curl's pages already.
CURL_ELSEWHERE = {"home", "post-echo", "basic", "listing", "file"}
MATRIX = [(c, p) for c in CLIENTS for p in PAGES if not (c is CCurl and p[0] in CURL_ELSEWHERE)]


@pytest.mark.parametrize("client,page", MATRIX, ids=[f"{c.name}-{p[0]}" for c, p in MATRIX])
def test_every_page_over_h2(server, tmp_path, client, page):
    _, target, method, data, headers, status, mark = page
    answer, out = traced(server, lambda: client(server, tmp_path).fetch(target, method, data, headers))
    assert answer.protocol == "h2", f"{client.name} spoke {answer.protocol}"
    assert answer.status == status, answer.body[:300]
    if mark.startswith(b"="):
        assert answer.body == mark[1:], f"{len(answer.body)} bytes"
    else:
        assert mark in answer.body
    over_h2(server, out, method, target)


@pytest.mark.parametrize("client", CLIENTS, ids=[c.name for c in CLIENTS])
def test_a_download_is_revalidated_with_304(server, tmp_path, client):
    fetcher = client(server, tmp_path)
    first = fetcher.fetch("a.txt?file")
    again = fetcher.fetch("a.txt?file", headers={"If-Modified-Since": first.headers["last-modified"]})
    assert (again.status, again.body, again.protocol) == (304, b"", "h2")


def test_the_cookie_login_with_curl_over_h2(server, tmp_path):
    curl = CCurl(server, tmp_path)
    jar = ["-b", str(tmp_path / "jar"), "-c", str(tmp_path / "jar")]
    for target, data, mark in (("CreateAccount", b"username=ada&password=pw1", b"has been created"),
                               ("LoginCookie", b"username=ada&password=pw1", b"You are now logged in"),
                               ("?cookie_homepage", None, b"home page for Cookie authentication")):
        answer, out = traced(server, lambda: curl.fetch(target, "POST" if data else "GET", data,
                                                        FORM if data else None, options=jar))
        assert answer.protocol == "h2" and mark in answer.body, (target, answer.status, answer.body[:300])
        over_h2(server, out, "POST" if data else "GET", target)


def test_digest_with_httpx_over_h2(server):
    with httpx.Client(http2=True, verify=server.cafile, trust_env=False, base_url=server.https) as client:
        r, out = traced(server, lambda: client.get("?digest", auth=httpx.DigestAuth(*DIGEST)))
        assert (r.status_code, r.http_version) == (200, "HTTP/2")
        assert "protected using Digest authentication" in r.text
        assert out.count(f"Got GET request for {server.https}?digest over HTTP/2\n") == 2


def test_many_streams_at_once_on_one_connection(server):
    # httpx multiplexes concurrent requests of one client over its one connection.
    import asyncio

    async def run():
        async with httpx.AsyncClient(http2=True, verify=server.cafile, trust_env=False) as client:
            targets = [f"?stream-{i}" for i in range(50)] + ["large.bin?file"] * 5
            return await asyncio.gather(*(client.get(server.https + t, timeout=60) for t in targets))

    responses = asyncio.run(run())
    assert all(r.http_version == "HTTP/2" and r.status_code == 200 for r in responses)
    assert all(r.content == LARGE for r in responses[50:])
    out = server.settled_output()
    assert all(f"?stream-{i} over HTTP/2\n" in out for i in range(50))


# ------------------------------------------------------------ Chromium

def chromium_args(certs):
    return [f"--ignore-certificate-errors-spki-list={spki_hash(certs['cert'])}"]


# Every navigation's status and the protocol Chromium says it came over.
NAVIGATIONS = r"""
const seen = [];
async function visit(url) {
    const response = await page.goto(url);
    const protocol = await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
    seen.push({ url: page.url(), status: response.status(), protocol });
}
await visit(baseUrl);
await page.click('input[type=submit]');
await page.waitForURL('**/postecho');
seen.push({ url: page.url(), status: 200, protocol: await page.evaluate(
    () => performance.getEntriesByType('navigation')[0].nextHopProtocol),
    echoed: await page.evaluate(() => document.body.innerText) });
await visit(baseUrl + '?basic');
await visit(baseUrl + '?dir_listing');
async function submit(action, username, password) {
    await visit(baseUrl + '?cookie');
    const form = page.locator(`form[action*="${action}"]`);
    await form.locator('input[name="username"]').fill(username);
    await form.locator('input[name="password"]').fill(password);
    const [response] = await Promise.all([page.waitForNavigation(),
                                          form.locator('input[type="submit"]').click()]);
    seen.push({ url: page.url(), status: response.status(), protocol: await page.evaluate(
        () => performance.getEntriesByType('navigation')[0].nextHopProtocol) });
}
await submit('CreateAccount', 'cyd', 'pw3');
await submit('LoginCookie', 'cyd', 'pw3');
await visit(baseUrl + '?cookie_homepage');
seen[seen.length - 1].text = await page.evaluate(() => document.body.innerText);
return seen;
"""


def test_chromium_gets_every_page_over_h2(server, certs):
    seen, out = traced(server, lambda: browser.run(
        NAVIGATIONS, server.https, args=chromium_args(certs),
        context_options={"httpCredentials": {"username": BASIC[0], "password": BASIC[1]}}))
    assert [v["protocol"] for v in seen] == ["h2"] * len(seen), json.dumps(seen)
    assert [v["status"] for v in seen] == [200] * len(seen), json.dumps(seen)
    assert seen[1]["echoed"] == "data=test"
    assert "home page for Cookie authentication" in seen[-1]["text"]
    for method, target in (("GET", ""), ("POST", "postecho"), ("GET", "?basic"), ("GET", "?dir_listing"),
                           ("POST", "CreateAccount"), ("POST", "LoginCookie"), ("GET", "?cookie_homepage")):
        over_h2(server, out, method, target)


def test_chromium_ntlm_is_sent_back_to_http11_and_logs_in(server, certs):
    # Navigation Timing names no protocol for a navigation that took a
    # login's round trips; the DevTools protocol names each response's.
    result, out = traced(server, lambda: browser.run("""
const cdp = await context.newCDPSession(page);
const responses = [];
cdp.on('Network.responseReceived', (e) => responses.push([e.response.status, e.response.protocol]));
await cdp.send('Network.enable');
const response = await page.goto(baseUrl + '?ntlm');
return { status: response.status(), body: await response.text(), responses };
""", server.https, args=chromium_args(certs),
        context_options={"httpCredentials": {"username": NTLM_USER.qualified, "password": NTLM_USER.password}}))
    assert result["status"] == 200 and result["responses"][-1] == [200, "http/1.1"], json.dumps(result)
    assert result["body"] == NTLM_PAGE
    over_h2(server, out, "GET", "?ntlm")
    assert "the stream is reset with HTTP_1_1_REQUIRED" in out
    assert "Returning 200 NTLM authenticated response\n" in out
    assert "Channel binding: matched\n" in out


def test_chromium_logs_in_with_a_kerberos_ticket_challenged_over_h2(tessaloom, certs, kdc, monkeypatch):
    """The challenge goes out on the h2 stream (Kerberos needs one leg);
    Chromium mostly takes Negotiate, as NTLM, for a login that binds the
    connection and answers it over HTTP/1.1 of its own accord."""
    http_port, tls_port = free_port(), free_port()
    env = {"TESSALOOM_TLS_CERT_FILE": certs["cert"], "TESSALOOM_TLS_KEY_FILE": certs["key"], **kdc.server_env()}
    server = tessaloom(env=env, port=http_port,
                       prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    server.https = f"https://localhost:{tls_port}/"
    kdc.kinit()
    for name, value in kdc.client_env().items():
        if name.startswith("KRB5"):
            monkeypatch.setenv(name, value)
    monkeypatch.setenv("NEGOTIATE_CHROMIUM_FLAGS", " ".join(chromium_args(certs)))
    result = browser.run(NEGOTIATE_SCENARIO, server.https)
    assert result["status"] == 200, f"{json.dumps(result)}\n{server.output()}\n{kdc.log()}"
    assert result["body"] == NEGOTIATE_PAGE
    # Chromium answers the challenge over HTTP/1.1 of its own accord in most
    # runs, and now and then on the h2 stream itself: both are logins that
    # work, and neither is sent back by the server.
    status, protocol = result["protocols"][-1]
    assert status == 200 and protocol in ("h2", "http/1.1"), json.dumps(result["protocols"])
    out = server.wait_output("Returning 200 Negotiate authenticated response\n")
    _, _, rest = out.partition(f"Got GET request for {server.https}?negotiate over HTTP/2\n")
    assert rest, out
    if protocol == "http/1.1":
        assert rest.index("Returning 401 Negotiate Unauthorized response") < rest.index(
            f"Got GET request for {server.https}?negotiate\n")
    assert f"Impersonated client name is: {kdc.user}\n" in out
    assert "HTTP_1_1_REQUIRED" not in out
