"""Explain mode (TESSALOOM_EXPLAIN=1): the indented lines that decode each
authentication step, with real clients, and the secrets they never show."""
import base64
import hashlib
import json
import re
import struct
import subprocess

import pytest
import requests
from requests.auth import HTTPDigestAuth

import browser
from kdc import CKdc
from sspi_util import CNtlmUser, assert_in_order, clean_env, curl, write_user_file

USER = CNtlmUser(domain="TESTDOM", user="alice")
# Chromium speaks Unicode NTLM: the decoder must read its UTF-16 names.
BROWSER_USER = CNtlmUser(domain="TESTDOM", user="Ærøskøbing-Łódź")
DIGEST_USER = "digestuser"
DIGEST_PASSWORD = "digest-pa55word"
DIGEST_REALM = "Digest test realm"
BASIC_USER = "basicuser"
BASIC_PASSWORD = "basic-pa55word"
EXPLAIN = {"TESSALOOM_EXPLAIN": "1"}
NEGOTIATE = base64.b64encode(bytes.fromhex("4e544c4d5353500001000000978208e2" + "00" * 16)).decode()


def explained(output: str) -> list:
    """The explained lines: those indented by four spaces."""
    return [line for line in output.splitlines() if line.startswith("    ")]


def server_env(tmp_path, **extra) -> dict:
    env = dict(EXPLAIN)
    env["NTLM_USER_FILE"] = str(write_user_file(tmp_path, [USER, BROWSER_USER]))
    env.update(TESSALOOM_DIGEST_USER=DIGEST_USER, TESSALOOM_DIGEST_PASSWORD=DIGEST_PASSWORD,
               TESSALOOM_DIGEST_REALM=DIGEST_REALM, TESSALOOM_BASIC_USER=BASIC_USER,
               TESSALOOM_BASIC_PASSWORD=BASIC_PASSWORD)
    env.update(extra)
    return env


@pytest.fixture
def server(tessaloom, tmp_path):
    return tessaloom(env=server_env(tmp_path))


def nt_hash(password: str) -> str:
    """MD4 of the UTF-16LE password; Python's hashlib lacks MD4, OpenSSL's legacy provider has it."""
    done = subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", "-r"],
                          input=password.encode("utf-16-le"), capture_output=True, check=True, timeout=30)
    return done.stdout.split()[0].decode()


def ntlm_v1_authenticate(user: str, domain: str) -> bytes:
    """An AUTHENTICATE with 24-byte LM and NT responses, as NTLMv1 clients send."""
    payload = [b"\x11" * 24, b"\x22" * 24, domain.encode("utf-16-le"), user.encode("utf-16-le"),
               "WS".encode("utf-16-le"), b""]
    offset = 64
    header = b"NTLMSSP\x00" + struct.pack("<I", 3)
    for field in payload:
        header += struct.pack("<HHI", len(field), len(field), offset)
        offset += len(field)
    header += struct.pack("<I", 0x00000201)  # UNICODE | NTLM, no extended session security
    return header + b"".join(payload)


def test_curl_ntlm_is_explained(server):
    code, _, _, verbose = curl("--ntlm", "-b", "", "-u", f"{USER.qualified}:{USER.password}", server.url + "?ntlm")
    assert code == 200, verbose
    out = server.wait_output("Returning 200 NTLM authenticated response\n")
    assert_in_order(out, [
        r"^<NTLM IN : Length:\d+,$",
        r"^    NTLM NEGOTIATE_MESSAGE \(type 1\)$",
        r"^    flags: 0x[0-9A-F]{8}$",
        r"^      NTLMSSP_NEGOTIATE_NTLM$",
        r"^    CHALLENGE sent; an AUTHENTICATE is expected next$",
        r"^<NTLM OUT : Length:\d+,$",
        r"^    NTLM CHALLENGE_MESSAGE \(type 2\)$",
        r"^    target info:$",
        r"^      MsvAvNbComputerName: \"[^\"]+\"$",
        r"^      MsvAvTimestamp: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$",
        r"^    NTLM AUTHENTICATE_MESSAGE \(type 3\)$",
        # curl negotiates OEM: its names are read as OEM text.
        r"^      NTLM_NEGOTIATE_OEM$",
        r"^    domain: \"TESTDOM\" \(OEM\)$",
        r"^    user: \"alice\" \(OEM\)$",
        r"^    workstation: \"[^\"]*\" \(OEM\)$",
        r"^    response: NTLMv2 \(NT response \d+ bytes\)$",
        r"^    client timestamp: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$",
        r"^    AV pairs:$",
        r"^    accepted: TESTDOM\\alice \(NTLMv2, no MIC\)$",
        r"^Returning 200 NTLM authenticated response$",
    ])


@pytest.mark.parametrize("who, reason", [
    ("wrong password", r"refused: wrong password \(the NTLMv2 proof does not match this challenge\)"),
    ("unknown user", r"refused: unknown user"),
])
def test_refused_ntlm_logons_say_why(server, who, reason):
    user = USER.qualified if who == "wrong password" else "TESTDOM\\mallory"
    code, _, _, verbose = curl("--ntlm", "-b", "", "-u", f"{user}:{USER.password}x", server.url + "?ntlm")
    assert code == 500, verbose
    out = server.wait_output("refused:")
    assert re.search(rf"^    {reason}$", out, re.MULTILINE), out


@pytest.mark.parametrize("who, hint", [
    ("wrong password", r"give the password of that user's line in NTLM_USER_FILE"),
    ("unknown user", r"log in as a user of NTLM_USER_FILE \(lines DOMAIN:user:password\), as DOMAIN\\user"),
])
def test_a_refused_ntlm_logon_says_what_to_try_and_why_500(server, who, hint):
    user = USER.qualified if who == "wrong password" else "TESTDOM\\mallory"
    code, _, _, verbose = curl("--ntlm", "-b", "", "-u", f"{user}:{USER.password}x", server.url + "?ntlm")
    assert code == 500, verbose
    out = server.settled_output()
    assert_in_order(out, [r"^    refused: ", rf"^    what to try: {hint}$",
                          r"^    this server answers a refused logon with 500 Internal Server Error, not with a new 401"])


def test_negotiate_without_a_ticket_says_kinit_or_the_allowlist(server, tmp_path):
    # curl with no Kerberos ticket gets the 401 and gives up, as a browser
    # that does not trust the host does.
    env = clean_env(KRB5CCNAME=f"FILE:{tmp_path}/no-such-cache", KRB5_CONFIG=str(tmp_path / "no-krb5.conf"))
    code, _, _, verbose = curl("--negotiate", "-u", ":", "-b", "", server.url + "?negotiate", env=env)
    assert code == 401, verbose
    out = server.settled_output()
    assert_in_order(out, [
        r"^    no Authorization header: this 401 asks the client for a Negotiate token$",
        r"^    a client that stops here has no Kerberos ticket \(run kinit, .*--auth-server-allowlist=localhost",
        r"^Returning 401 Negotiate Unauthorized response$",
    ])
    r = requests.get(server.url + "?negotiate", headers={"Authorization": "Basic dXNlcjpwdw=="}, timeout=30)
    assert r.status_code == 401
    assert re.search(r"^    no Negotiate token in the Authorization header \(another scheme, or the scheme alone\)",
                     server.settled_output(), re.MULTILINE)


def test_ntlm_v1_authenticate_is_refused_with_its_reason(server):
    with requests.Session() as session:
        first = session.get(server.url + "?ntlm", headers={"Authorization": f"NTLM {NEGOTIATE}"}, timeout=30)
        assert first.status_code == 401
        token = base64.b64encode(ntlm_v1_authenticate("alice", "TESTDOM")).decode()
        second = session.get(server.url + "?ntlm", headers={"Authorization": f"NTLM {token}"}, timeout=30)
    assert second.status_code == 500
    out = server.wait_output("refused: NTLMv1")
    assert_in_order(out, [
        r"^    NTLM AUTHENTICATE_MESSAGE \(type 3\)$",
        r"^    user: \"alice\" \(UTF-16\)$",
        r"^    response: NTLMv1 \(NT response 24 bytes\)$",
        r"^    refused: NTLMv1 \(only NTLMv2 is accepted\)$",
    ])


def test_a_second_authenticate_on_a_spent_challenge_is_a_replay(server):
    token = base64.b64encode(ntlm_v1_authenticate("alice", "TESTDOM")).decode()
    with requests.Session() as session:
        assert session.get(server.url + "?ntlm", headers={"Authorization": f"NTLM {NEGOTIATE}"},
                           timeout=30).status_code == 401
        for _ in range(2):
            assert session.get(server.url + "?ntlm", headers={"Authorization": f"NTLM {token}"},
                               timeout=30).status_code == 500
    out = server.wait_output("refused: replay")
    assert_in_order(out, [r"^    refused: NTLMv1", r"^    refused: replay \(the challenge was already answered\)$"])


def test_chromium_unicode_ntlm_names_are_decoded(server):
    result = browser.run("""
        const response = await page.goto(baseUrl + '?ntlm');
        return { status: response.status() };
    """, server.url, context_options={"httpCredentials": {"username": BROWSER_USER.qualified,
                                                          "password": BROWSER_USER.password}})
    assert result["status"] == 200, json.dumps(result)
    out = server.wait_output("Returning 200 NTLM authenticated response\n")
    assert_in_order(out, [
        r"^    NTLM AUTHENTICATE_MESSAGE \(type 3\)$",
        r"^      NTLMSSP_NEGOTIATE_UNICODE$",
        r"^    domain: \"TESTDOM\" \(UTF-16\)$",
        rf"^    user: \"{BROWSER_USER.user}\" \(UTF-16\)$",
        r"^    response: NTLMv2",
        r"^      MsvAvFlags: 0x[0-9A-F]{8}.* MIC-present",
        r"^    MIC field: present in the header$",
        rf"^    accepted: TESTDOM\\{BROWSER_USER.user} \(NTLMv2, MIC checked\)$",
    ])


def test_curl_negotiate_with_kerberos_is_explained(tessaloom, tmp_path):
    with CKdc(tmp_path) as kdc:
        kdc.kinit()
        server = tessaloom(env={**kdc.server_env(), **EXPLAIN})
        code, _, _, verbose = curl("--negotiate", "-u", ":", "-b", "", server.url + "?negotiate",
                                   env=kdc.client_env())
        assert code == 200, f"{verbose}\n{server.output()}"
        out = server.wait_output("Returning 200 Negotiate authenticated response\n")
    realm = kdc.principal.split("@", 1)[1]
    assert_in_order(out, [
        r"^<Negotiate IN : Length:\d+,$",
        r"^    SPNEGO NegTokenInit$",
        r"^    offered mechanism 1: Kerberos 5 \(1\.2\.840\.113554\.1\.2\.2\)$",
        r"^    mechToken \(for the first offered mechanism\): \d+ bytes$",
        r"^      Kerberos 5 GSSAPI token \(1\.2\.840\.113554\.1\.2\.2\)$",
        r"^      Kerberos AP-REQ$",
        r"^      mutual authentication: asked \(mutual-required\)$",
        rf"^      realm: {re.escape(realm)}$",
        r"^      service principal: HTTP/localhost$",
        r"^      ticket encryption: aes256-cts-hmac-sha1-96, key version \d+$",
        r"^      authenticator encryption: aes256-cts-hmac-sha1-96$",
        rf"^    accepted by GSSAPI: client principal {re.escape(kdc.principal)}$",
        r"^<Negotiate OUT : Length:\d+,$",
        r"^    SPNEGO NegTokenResp$",
        r"^    negState: accept-completed$",
        r"^    chosen mechanism: Kerberos 5 \(1\.2\.840\.113554\.1\.2\.2\)$",
        r"^      Kerberos AP-REP",
        r"^Returning 200 Negotiate authenticated response$",
    ])


def test_kerberos_failure_shows_gssapi_messages(tessaloom, tmp_path):
    with CKdc(tmp_path) as kdc:
        kdc.kinit()
        server = tessaloom(env={**kdc.server_env(), **EXPLAIN})
        code, _, _, _ = curl("--negotiate", "-u", ":", "-b", "", server.url + "?negotiate", env=kdc.client_env())
        assert code == 200
        out = server.wait_output("Returning 200 Negotiate authenticated response\n")
        header = re.search(r"^Authorization header: Negotiate (\S+)$", out, re.MULTILINE).group(1)
        # The last byte belongs to the authenticator's ciphertext: its integrity check fails.
        token = bytearray(base64.b64decode(header))
        token[-1] ^= 0x01
        altered = "Negotiate " + base64.b64encode(bytes(token)).decode()
        r = requests.get(server.url + "?negotiate", headers={"Authorization": altered}, timeout=30)
        assert r.status_code == 500
        out = server.wait_output("refused by GSSAPI")
    assert_in_order(out, [r"^    refused by GSSAPI: major: \S.*$", r"^    minor: \S.*$"])


def test_curl_digest_is_explained(server):
    done = curl("--digest", "-b", "", "-u", f"{DIGEST_USER}:{DIGEST_PASSWORD}", server.url + "?digest")
    assert done[0] == 200, done[3]
    out = server.wait_output("Returning 200 Digest authentication response\n")
    ha2 = hashlib.md5(b"GET:/?digest").hexdigest()
    assert_in_order(out, [
        r"^    new challenge: no Digest Authorization header$",
        rf"^Digest authorization username: {DIGEST_USER}$",
        r"^Digest authorization opaque: [0-9a-f]{32}$",
        r"^    the client's response is MD5\(HA1:nonce:nc:cnonce:qop:HA2\), where HA1 = .* never shown$",
        r'^    HA2 stands for the request: the MD5 of "GET:/\?digest" \(the method, a colon and the uri\)$',
        rf"^    HA2: {ha2}$",
        r"^    response matches$",
        r"^Returning 200 Digest authentication response$",
    ])
    # Each parameter is shown once, on the trace's own line.
    assert not re.search(r"^    Digest \w+: ", out, re.MULTILINE), out
    assert "    not sent:" not in out


def test_quoted_digest_algorithm_is_given_as_the_reason(server):
    # Python requests quotes the algorithm.
    r = requests.get(server.url + "?digest", auth=HTTPDigestAuth(DIGEST_USER, DIGEST_PASSWORD), timeout=30)
    assert r.status_code == 400
    out = server.wait_output("400 Bad Request: ")
    assert re.search(r'^Digest authorization algorithm: "MD5-sess"$', out, re.MULTILINE), out
    assert re.search(r'^    400 Bad Request: quoted algorithm "MD5-sess": RFC 2617 sends it as a token', out,
                     re.MULTILINE), out


def test_wrong_digest_password_and_unknown_nonce(server):
    done = curl("--digest", "-b", "", "-u", f"{DIGEST_USER}:wrong", server.url + "?digest")
    assert done[0] == 401
    out = server.wait_output("new challenge: the response does not match")
    assert "    response does not match" in out
    header = (f'Digest username="{DIGEST_USER}", realm="{DIGEST_REALM}", nonce="0123", uri="/?digest", '
              'algorithm=MD5-sess, response="00", qop=auth, nc=00000001, cnonce="c"')
    assert requests.get(server.url + "?digest", headers={"Authorization": header}, timeout=30).status_code == 401
    server.wait_output("    new challenge: unknown nonce (no live DIGESTSID session)")


def test_no_secret_in_any_explained_line(server):
    """Every kind of login, right and wrong; no explained line carries a secret."""
    for password in (USER.password, USER.password + "x"):
        curl("--ntlm", "-b", "", "-u", f"{USER.qualified}:{password}", server.url + "?ntlm")
    for password in (DIGEST_PASSWORD, "wrong"):
        curl("--digest", "-b", "", "-u", f"{DIGEST_USER}:{password}", server.url + "?digest")
    for password in (BASIC_PASSWORD, "wrong"):
        assert requests.get(server.url + "?basic", auth=(BASIC_USER, password), timeout=30).status_code in (200, 401)
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    with requests.Session() as session:
        session.post(server.url + "CreateAccount", data="username=erin&password=cookie-pa55word", headers=form)
        login = session.post(server.url + "LoginCookie", data="username=erin&password=cookie-pa55word",
                             headers=form, allow_redirects=False)
        sid = login.cookies.get("SID")
        assert sid
        assert session.get(server.url + "?cookie_homepage", allow_redirects=False, timeout=30).status_code == 200
    out = server.wait_output('    SID belongs to the account "erin"')
    assert "    Basic user name: \"basicuser\"" in out

    lines = "\n".join(explained(out))
    ntlm_hash = nt_hash(USER.password)
    inner = hashlib.md5(f"{DIGEST_USER}:{DIGEST_REALM}:{DIGEST_PASSWORD}".encode()).hexdigest()
    secrets = [USER.password, DIGEST_PASSWORD, BASIC_PASSWORD, "cookie-pa55word", sid, inner,
               base64.b64encode(f"{BASIC_USER}:{BASIC_PASSWORD}".encode()).decode()]
    secrets.append(ntlm_hash)
    for secret in secrets:
        assert secret.lower() not in lines.lower(), secret
    # HA1, keys and responses are only said to be there: every long run of hex
    # digits is HA2 (not secret) or a value the usual traces already show
    # (nonces, opaque values, session ids).
    usual = "\n".join(line for line in out.splitlines() if not line.startswith("    "))
    for run in re.findall(r"[0-9a-fA-F]{16,}", lines):
        assert run in usual or run == hashlib.md5(b"GET:/?digest").hexdigest(), run


def test_without_the_setting_nothing_is_explained(tessaloom, tmp_path):
    env = server_env(tmp_path)
    del env["TESSALOOM_EXPLAIN"]
    server = tessaloom(env=env)
    curl("--ntlm", "-b", "", "-u", f"{USER.qualified}:{USER.password}", server.url + "?ntlm")
    curl("--digest", "-b", "", "-u", f"{DIGEST_USER}:{DIGEST_PASSWORD}", server.url + "?digest")
    out = server.wait_output("Returning 200 Digest authentication response\n")
    assert explained(out) == []


def test_client_text_cannot_forge_explained_lines(server):
    # A user name with a line feed and a right-to-left override, in Unicode NTLM.
    evil = "bob\n    accepted: TESTDOM\\admin\u202e"
    with requests.Session() as session:
        first = session.get(server.url + "?ntlm", headers={"Authorization": f"NTLM {NEGOTIATE}"}, timeout=30)
        token = base64.b64encode(ntlm_v1_authenticate(evil, "TESTDOM")).decode()
        session.get(server.url + "?ntlm", headers={"Authorization": f"NTLM {token}",
                                                   "Cookie": first.headers["Set-Cookie"]}, timeout=30)
    out = server.wait_output("refused: NTLMv1")
    assert '    user: "bob\\x0A    accepted: TESTDOM\\admin\\u202E" (UTF-16)' in out
    assert "\u202e" not in out
    assert not re.search(r"^    accepted: TESTDOM\\admin", out, re.MULTILINE)


def der(tag: int, content: bytes) -> bytes:
    length = len(content)
    if length < 0x80:
        head = bytes([length])
    else:
        size = (length.bit_length() + 7) // 8
        head = bytes([0x80 | size]) + length.to_bytes(size, "big")
    return bytes([tag]) + head + content


def spnego_offering(mechanisms: int, mech_token: bytes = b"") -> bytes:
    """A NegTokenInit that offers NTLMSSP again and again: one explained line each."""
    ntlm = der(0x06, bytes.fromhex("2b06010401823702020a"))
    fields = der(0xA0, der(0x30, ntlm * mechanisms)) + (der(0xA2, der(0x04, mech_token)) if mech_token else b"")
    init = der(0xA0, der(0x30, fields))
    return der(0x60, der(0x06, bytes.fromhex("2b0601050502")) + init)


def traced_by(server, scheme: str, page: str, token: bytes):
    """The status and the trace one request with this token caused."""
    before = len(server.settled_output())
    r = requests.get(server.url + page, headers={"Authorization": f"{scheme} {base64.b64encode(token).decode()}"},
                     timeout=30)
    out = server.settled_output()[before:]
    return r.status_code, out[:out.rindex("?settled-")]


@pytest.mark.parametrize("scheme, page, token, status", [
    ("Negotiate", "?negotiate", base64.b64decode(NEGOTIATE) + b"A" * (40000 - 32), 400),
    ("NTLM", "?ntlm", b"\x30" + b"\x99" * 39999, 500),
    ("Negotiate", "?negotiate", spnego_offering(3000), 400),
    # Not refused, but oversized: a first leg that goes on, just under its bound.
    ("Negotiate", "?negotiate", spnego_offering(1300, base64.b64decode(NEGOTIATE)), 401),
], ids=["a 40,000-byte NEGOTIATE", "40,000 bytes of nothing", "SPNEGO offering 3000 mechanisms",
        "a 15,000-byte first leg that goes on"])
def test_a_refused_or_oversized_token_is_traced_by_its_start(server, scheme, page, token, status):
    code, trace = traced_by(server, scheme, page, token)
    assert code == status
    header = len(base64.b64encode(token)) + len(scheme) + 1
    # Before the bound, a 40,000-byte token made 238 KB of trace, 4.5 times
    # its header; with a line explained for every mechanism offered, 8 times.
    assert len(trace) < 16384, trace[:2000]
    assert f"Length:{len(token)},\n" in trace
    assert re.search(rf"^\.\.\. {len(token) - 1024} more bytes not shown$", trace, re.MULTILINE), trace[:2000]
    assert re.search(rf"^Authorization header: {scheme} \S{{{256 - len(scheme) - 1}}}\.\.\. "
                     rf"\({header - 256} more characters not shown\)$", trace, re.MULTILINE), trace[:2000]
    if token.startswith(b"\x60"):
        assert re.search(r"^    \.\.\. \d+ more lines not shown$", trace, re.MULTILINE), trace[:2000]
    if status == 400:
        assert re.search(rf"^    refused: a first token of {len(token)} bytes; one that goes on is kept until the "
                         r"next leg, so it may be at most \d+ bytes$", trace, re.MULTILINE), trace[:2000]
    elif status == 500:
        assert re.search(r"^    this server answers a refused logon with 500", trace, re.MULTILINE), trace[:2000]
