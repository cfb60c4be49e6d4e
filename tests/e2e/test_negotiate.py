"""The Negotiate page against curl with a throwaway Kerberos realm, and SPNEGO
falling back to NTLM when the client has no ticket (gss-ntlmssp in curl, our
own NTLM acceptor in the server)."""
import base64
import subprocess

import pytest
import requests

from sspi_util import CLEARED_COOKIE, NEGOTIATE_PAGE, CNtlmUser, assert_in_order, curl, write_user_file

NTLM_USER = CNtlmUser(domain="TESTDOM", user="dave")
SPNEGO_OID = bytes.fromhex("06062b0601050502")
NTLM_OID = bytes.fromhex("060a2b06010401823702020a")
KERBEROS_OID = bytes.fromhex("06092a864886f712010202")
# A NEGOTIATE message as curl and Chromium send it: 32 bytes, no Version field.
NTLM_NEGOTIATE = bytes.fromhex("4e544c4d5353500001000000978208e2" + "00" * 16)


def der(tag: int, content: bytes) -> bytes:
    size = len(content)
    if size < 0x80:
        length = bytes([size])
    else:
        digits = size.to_bytes((size.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(digits)]) + digits
    return bytes([tag]) + length + content


def spnego_init(mechs, token=None) -> str:
    """An initial SPNEGO token with a NegTokenInit, base64 encoded."""
    fields = der(0xA0, der(0x30, b"".join(mechs)))
    if token is not None:
        fields += der(0xA2, der(0x04, token))
    return base64.b64encode(der(0x60, SPNEGO_OID + der(0xA0, der(0x30, fields)))).decode()


def final_token(verbose: str) -> bytes:
    """The token on the 200 of curl's verbose output: a NegTokenResp, accept-completed."""
    ok = verbose.index("< HTTP/1.1 200 ")
    final = [line for line in verbose[ok:].splitlines() if line.lower().startswith("< www-authenticate:")]
    assert len(final) == 1, verbose
    scheme, token = final[0].split(":", 1)[1].split()
    assert scheme == "Negotiate"
    reply = base64.b64decode(token)
    assert reply[0] == 0xA1 and der(0xA0, bytes.fromhex("0a0100")) in reply, reply.hex()
    return reply


@pytest.fixture
def server(tessaloom, kdc, tmp_path):
    env = kdc.server_env()
    env["NTLM_USER_FILE"] = str(write_user_file(tmp_path, [NTLM_USER]))
    return tessaloom(env=env)


def url(server) -> str:
    return server.url + "?negotiate"


def test_no_token_gets_the_bare_scheme(server):
    response = requests.get(url(server), timeout=30)
    assert response.status_code == 401
    assert response.headers["WWW-Authenticate"] == "Negotiate"
    out = server.wait_output("Returning Www-Authenticate header of Negotiate\n")
    assert "Returning 401 Negotiate Unauthorized response\n" in out


def test_curl_with_a_kerberos_ticket(server, kdc):
    kdc.kinit()
    code, connects, body, verbose = curl("--negotiate", "-u", ":", "-b", "", url(server), env=kdc.client_env())
    assert code == 200, f"{verbose}\n{server.output()}\n{kdc.log()}"
    assert body == NEGOTIATE_PAGE
    assert f"Set-Cookie: {CLEARED_COOKIE}" in verbose
    out = server.wait_output("Returning 200 Negotiate authenticated response\n")
    assert_in_order(out, [
        r"^Authorization header: Negotiate YII\S+$",
        r"^<Negotiate IN : Length:\d+,$",
        r"^<Negotiate OUT : Length:\d+,$",
        r"^Account under which the HTTP server is running: \S+$",
        rf"^Impersonated client name is: {kdc.user}$",
        r"^Returning 200 Negotiate authenticated response$",
    ])
    # Kerberos needs one leg: nothing was stored, and the 200 carries the
    # package's final token: a NegTokenResp, accept-completed, with the AP-REP
    # that lets the client check the server.
    assert "Creating Negotiate session cookie" not in out
    reply = final_token(verbose)
    # The Kerberos mechanism's token: its OID, TOK_ID 02 00, then the AP-REP ([APPLICATION 15]).
    assert KERBEROS_OID + bytes.fromhex("02006f") in reply


REQUESTS_KERBEROS = """
import sys
import requests
from requests_kerberos import HTTPKerberosAuth
response = requests.get(sys.argv[1], auth=HTTPKerberosAuth(), timeout=30)
print(response.status_code)
print(response.text)
"""


def test_requests_kerberos_checks_the_server(server, kdc):
    # Its default is mutual authentication required: without the final token
    # on the 200 it raises MutualAuthenticationError.
    kdc.kinit()
    result = subprocess.run(["/usr/bin/python3", "-c", REQUESTS_KERBEROS, url(server)], env=kdc.client_env(),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, f"{result.stderr}\n{server.output()}\n{kdc.log()}"
    status, body = result.stdout.split("\n", 1)
    assert status == "200"
    assert body.rstrip("\n") == NEGOTIATE_PAGE
    out = server.wait_output("Returning 200 Negotiate authenticated response\n")
    assert f"Impersonated client name is: {kdc.user}\n" in out


def test_curl_falls_back_to_ntlm_without_a_ticket(server, kdc, tmp_path):
    env = kdc.client_env(ticket=False)
    env["NTLM_USER_FILE"] = str(tmp_path / "ntlm-users")
    code, _, body, verbose = curl("--negotiate", "-u", ":", "-b", "", url(server), env=env)
    assert code == 200, f"{verbose}\n{server.output()}"
    assert body == NEGOTIATE_PAGE
    out = server.wait_output("Returning 200 Negotiate authenticated response\n")
    assert "Creating Negotiate session cookie of" in out
    assert "Located session from cookie of" in out
    assert f"Impersonated client name is: {NTLM_USER.user}\n" in out
    # The 200 carries SPNEGO's last word, with the MIC over the mechanism list.
    assert final_token(verbose)[-20:-16] == bytes.fromhex("a3120410")


def test_many_first_legs_of_ntlm_in_spnego(server):
    # Each is answered by the server's own NTLM acceptor, which loses nothing:
    # the leak check of the sanitizer build, when the fixture stops the server,
    # would report what gss-ntlmssp loses at every handshake.
    optimistic = spnego_init([NTLM_OID], NTLM_NEGOTIATE)
    counter = spnego_init([KERBEROS_OID, NTLM_OID])
    with requests.Session() as session:
        for i in range(200):
            token = optimistic if i % 2 == 0 else counter
            response = session.get(url(server), headers={"Authorization": f"Negotiate {token}"}, timeout=30)
            session.cookies.clear()
            assert response.status_code == 401
            reply = base64.b64decode(response.headers["WWW-Authenticate"].removeprefix("Negotiate "))
            # NegTokenResp: accept-incomplete, NTLMSSP, and the CHALLENGE when the
            # client sent its NEGOTIATE.
            assert reply[0] == 0xA1 and der(0xA0, bytes.fromhex("0a0101")) + der(0xA1, NTLM_OID) in reply
            assert (b"NTLMSSP\x00\x02\x00\x00\x00" in reply) == (token == optimistic)


def test_a_ticket_for_another_service_is_refused(server, kdc):
    kdc.kinit()
    # The service principal of 127.0.0.1 is not in the server's keytab.
    code, _, body, verbose = curl("--negotiate", "-u", ":", "-b", "",
                                  f"http://127.0.0.1:{server.port}/?negotiate", env=kdc.client_env())
    assert code != 200, verbose
    assert NEGOTIATE_PAGE not in body


def test_garbage_token_gets_500(server):
    token = base64.b64encode(b"\x60\x05\x06\x03\x2a\x03\x04").decode()
    response = requests.get(url(server), headers={"Authorization": f"Negotiate {token}"}, timeout=30)
    assert response.status_code == 500


def test_without_kerberos_keys_start_up_says_so(tessaloom, tmp_path):
    server = tessaloom(env={"KRB5_KTNAME": f"FILE:{tmp_path / 'missing.keytab'}",
                            "KRB5_CONFIG": str(tmp_path / "missing-krb5.conf")})
    out = server.wait_output("Negotiate: no usable Kerberos key")
    assert out.count("Negotiate: no usable Kerberos key") == 1
    assert requests.get(url(server), timeout=30).status_code == 401


def test_a_token_of_the_largest_size_reaches_the_package(server):
    # 48000 bytes (cbMaxToken) are 64000 base64 characters: the header is
    # admitted and the package, not the HTTP layer, refuses the junk.
    token = base64.b64encode(b"\x60" + bytes(47999)).decode()
    response = requests.get(url(server), headers={"Authorization": f"Negotiate {token}"}, timeout=30)
    assert response.status_code == 500
    assert "<Negotiate IN : Length:48000," in server.wait_output("<Negotiate IN : Length:48000,")
