"""The "SID" cookie and the site a request comes from: SameSite=Lax always,
Secure when the login came over https, and a logout that another site's page
cannot post. Checked with requests and with Chromium, which is the client the
attributes are for."""
import re

import pytest
import requests

import browser
from processes import free_port
from test_https import make_certificates, spki_hash, tls_env

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
HOME = "This page is the home page for Cookie authentication"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="module")
def server(tessaloom_module, certs):
    http_port, tls_port = free_port(), free_port()
    # IP-literal prefixes take any Host, so Chromium can reach them by a name
    # of its own (see NAME).
    process = tessaloom_module(env=tls_env(certs), port=http_port,
                               prefixes=[f"https://127.0.0.1:{tls_port}/", f"http://127.0.0.1:{http_port}/"])
    process.http_port, process.tls_port = http_port, tls_port
    process.https = f"https://localhost:{tls_port}/"
    return process


# Chromium counts http://localhost as secure and sends Secure cookies there, so
# the browser test goes through a host name that is not localhost, mapped to
# the loopback address inside that browser only.
NAME = "tessaloom.test"


def log_in(base, name, verify=True):
    s = requests.Session()
    assert "has been created" in s.post(base + "CreateAccount", data=f"username={name}&password=pw",
                                        headers=FORM, timeout=10, verify=verify).text
    r = s.post(base + "LoginCookie", data=f"username={name}&password=pw", headers=FORM, timeout=10,
               allow_redirects=False, verify=verify)
    assert "You are now logged in" in r.text
    return s, r.headers["Set-Cookie"]


def opens_home(base, sid, verify=True):
    r = requests.get(base + "?cookie_homepage", headers={"Cookie": f"SID={sid}"}, allow_redirects=False,
                     verify=verify, timeout=10)
    return r.status_code == 200 and HOME in r.text


def test_the_sid_is_lax_always_and_secure_only_after_an_https_login(server, certs):
    _, plain = log_in(server.url, "plain")
    assert re.fullmatch(r"SID=[0-9a-f]{32}; HttpOnly; SameSite=Lax", plain), plain
    _, secure = log_in(server.https, "secure", verify=certs["ca"])
    assert re.fullmatch(r"SID=[0-9a-f]{32}; Secure; HttpOnly; SameSite=Lax", secure), secure


def test_chromium_keeps_an_https_login_off_the_http_port(server, certs):
    result = browser.run(r"""
const form = (action) => page.locator(`form[action="./${action}"]`);
async function submit(action) {
  await form(action).locator('input[name="username"]').fill('chrome-user');
  await form(action).locator('input[name="password"]').fill('pw');
  await Promise.all([page.waitForNavigation(), form(action).locator('input[type="submit"]').click()]);
}
await page.goto(baseUrl + '?cookie');
await submit('CreateAccount');
await page.goto(baseUrl + '?cookie');
await submit('LoginCookie');
const sid = (await context.cookies()).filter((c) => c.name === 'SID');
const overHttps = await (await page.goto(baseUrl + '?cookie_homepage')).text();
const overHttp = await page.goto(httpUrl + '?cookie_homepage');
return { sid, overHttps, overHttpUrl: page.url(), overHttpText: await overHttp.text() };
""".replace("httpUrl", repr(f"http://{NAME}:{server.http_port}/")), f"https://{NAME}:{server.tls_port}/",
        args=[f"--ignore-certificate-errors-spki-list={spki_hash(certs['cert'])}",
              f"--host-resolver-rules=MAP {NAME} 127.0.0.1",
              # Else Chromium tries the http URL as https first.
              "--disable-features=HttpsUpgrades"])
    assert len(result["sid"]) == 1
    assert result["sid"][0]["secure"] and result["sid"][0]["sameSite"] == "Lax"
    assert HOME in result["overHttps"]
    # Sent in clear to the http port, the cookie would open the page there.
    assert HOME not in result["overHttpText"]
    assert result["overHttpUrl"] == f"http://{NAME}:{server.http_port}/?cookie"


@pytest.mark.parametrize("headers, refused", [
    ({}, False),  # curl and scripts send neither header
    ({"Sec-Fetch-Site": "same-origin"}, False),
    ({"Origin": "ORIGIN"}, False),
    ({"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}, True),
    ({"Origin": "http://evil.example"}, True),
    ({"Sec-Fetch-Site": "cross-site"}, True),
    ({"Sec-Fetch-Site": "same-site"}, True),
    ({"Origin": "null"}, True),
])
def test_a_logout_from_another_site_is_refused_and_the_login_kept(server, headers, refused):
    session, cookie = log_in(server.url, f"logout-{free_port()}")
    sid = re.match(r"SID=([0-9a-f]{32})", cookie).group(1)
    headers = {k: v.replace("ORIGIN", server.url.rstrip("/")) for k, v in headers.items()}
    since = len(server.output())
    r = session.post(server.url + "LogoutCookie", headers=headers, allow_redirects=False, timeout=10)
    if refused:
        assert r.status_code == 403 and r.content == b"" and "Set-Cookie" not in r.headers
        assert opens_home(server.url, sid)
        server.wait_output("Refusing a request from another site (")
        assert "Removed login session" not in server.output()[since:]
    else:
        assert r.status_code == 200 and r.headers["Set-Cookie"].startswith("SID=; expires=")
        assert not opens_home(server.url, sid)


def test_chromium_on_another_site_cannot_post_the_logout(server):
    """A page of another origin submits the logout form to this server, as a
    cross-site request forgery would; the login survives."""
    result = browser.run(r"""
const form = (action) => page.locator(`form[action="./${action}"]`);
async function submit(action) {
  await form(action).locator('input[name="username"]').fill('csrf-target');
  await form(action).locator('input[name="password"]').fill('pw');
  await Promise.all([page.waitForNavigation(), form(action).locator('input[type="submit"]').click()]);
}
await page.goto(baseUrl + '?cookie');
await submit('CreateAccount');
await page.goto(baseUrl + '?cookie');
await submit('LoginCookie');
// The forged form opens in a tab of its own, as a link to it would.
const evil = await context.newPage();
await evil.route('http://evil.example/**', (route) => route.fulfill({
  contentType: 'text/html',
  body: `<form id="f" method="post" action="${baseUrl}LogoutCookie"></form>`,
}));
await evil.goto('http://evil.example/');
const [answer] = await Promise.all([
  evil.waitForResponse((r) => r.url().endsWith('/LogoutCookie')),
  evil.evaluate(() => document.getElementById('f').submit()),
]);
const status = answer.status();
const home = await (await page.goto(baseUrl + '?cookie_homepage')).text();
return { status, home, sid: (await context.cookies()).filter((c) => c.name === 'SID').length };
""", server.url)
    assert result["status"] == 403
    assert result["sid"] == 1
    assert HOME in result["home"]
    assert "Refusing a request from another site (Sec-Fetch-Site: cross-site) with 403" in server.output()
