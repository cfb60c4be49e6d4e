"""The pages over an https prefix, with a certificate authority and a
localhost certificate this module makes with the openssl command line; and
what hostile or mistaken TLS clients get while the server keeps answering."""
import base64
import hashlib
import os
import pathlib
import resource
import socket
import ssl
import struct
import subprocess
import time
import warnings

import pytest
import requests

import browser

from processes import free_port, still_answers
from sspi_util import CNtlmUser, clean_env, legacy_openssl_conf, write_user_file

CURL = "/usr/bin/curl"
BASIC = ("basicuser", "basic-pw-1")
DIGEST = ("digestuser", "digest-pw-2")
NTLM_USER = CNtlmUser()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_certificates(directory: pathlib.Path) -> dict:
    """A CA and a localhost certificate signed by it, as scripts/run makes them."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA", cwd=directory)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "localhost.key", "-out", "localhost.csr", "-subj", "/CN=localhost", cwd=directory)
    (directory / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n")
    openssl("x509", "-req", "-in", "localhost.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "localhost.pem", "-days", "2", "-extfile", "san.ext", cwd=directory)
    chain = (directory / "localhost.pem").read_text() + (directory / "ca.pem").read_text()
    (directory / "chain.pem").write_text(chain)
    os.chmod(directory / "localhost.key", 0o600)
    return {"ca": str(directory / "ca.pem"), "cert": str(directory / "chain.pem"),
            "key": str(directory / "localhost.key")}


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("tls"))


def tls_env(certs, **extra):
    env = {"TESSALOOM_TLS_CERT_FILE": certs["cert"], "TESSALOOM_TLS_KEY_FILE": certs["key"]}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    directory = tmp_path_factory.mktemp("served")
    (directory / "a.txt").write_text("file body\n")
    return directory


@pytest.fixture(scope="module")
def server(tessaloom_module, certs, served, tmp_path_factory):
    users = write_user_file(tmp_path_factory.mktemp("users"), [NTLM_USER])
    http_port, tls_port = free_port(), free_port()
    env = tls_env(certs, TESSALOOM_BASIC_USER=BASIC[0], TESSALOOM_BASIC_PASSWORD=BASIC[1],
                  TESSALOOM_DIGEST_USER=DIGEST[0], TESSALOOM_DIGEST_PASSWORD=DIGEST[1],
                  TESSALOOM_HTTP_HEADER_WAIT_SECONDS="3", NTLM_USER_FILE=str(users))
    process = tessaloom_module(env=env, cwd=served, port=http_port,
                               prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    process.tls_port = tls_port
    process.https = f"https://localhost:{tls_port}/"
    return process


def session(certs):
    s = requests.Session()
    s.trust_env = False
    s.verify = certs["ca"]
    return s


def curl(certs, *args, timeout=120, env=None):
    result = subprocess.run([CURL, "-sS", "--cacert", certs["ca"], "-w", "\n%{http_code}", *args],
                            capture_output=True, timeout=timeout, env=env)
    body, _, code = result.stdout.rpartition(b"\n")
    return int(code or 0), body, result.stderr.decode()


def client_hello() -> bytes:
    """A real ClientHello, as Python's ssl writes it."""
    context = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


def reads_end(sock, bound=10.0) -> bytes:
    """What the server sends until it closes the connection."""
    sock.settimeout(bound)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


# ------------------------------------------------------------ the pages

def test_home_page_with_curl_and_requests(server, certs):
    code, body, err = curl(certs, server.https)
    assert code == 200, err
    assert b"Your first web server written using Tessaloom" in body
    r = session(certs).get(server.https + "?x", timeout=10)
    assert r.status_code == 200 and "Tessaloom" in r.text
    out = server.settled_output()
    assert f"Got GET request for https://localhost:{server.tls_port}/?x" in out


def test_post_echo_of_100_mb(server, certs, tmp_path):
    body = tmp_path / "body"
    with open(body, "wb") as f:
        for i in range(100):
            f.write(hashlib.sha256(str(i).encode()).digest() * 32768)
    echoed = tmp_path / "echoed"
    code, _, err = curl(certs, "--data-binary", f"@{body}", "-o", str(echoed), server.https + "postecho",
                        timeout=600)
    assert code == 200, err
    assert echoed.stat().st_size == body.stat().st_size
    assert hashlib.sha256(echoed.read_bytes()).digest() == hashlib.sha256(body.read_bytes()).digest()
    r = session(certs).post(server.https + "postecho", data=b"small body", timeout=10)
    assert (r.status_code, r.content) == (200, b"small body")


def test_basic_and_digest(server, certs):
    code, _, _ = curl(certs, "-u", ":".join(BASIC), server.https + "?basic")
    assert code == 200
    assert session(certs).get(server.https + "?basic", timeout=10).status_code == 401
    r = session(certs).get(server.https + "?basic", auth=BASIC, timeout=10)
    assert r.status_code == 200
    code, _, err = curl(certs, "--digest", "-u", ":".join(DIGEST), server.https + "?digest")
    assert code == 200, err


def test_ntlm_channel_binding_over_https(tessaloom, certs, tmp_path):
    """requests_ntlm sends the tls-server-end-point binding: it is checked and
    matches; curl sends none and is still admitted."""
    users = write_user_file(tmp_path, [NTLM_USER])
    http_port, tls_port = free_port(), free_port()
    server = tessaloom(env=tls_env(certs, NTLM_USER_FILE=str(users), TESSALOOM_EXPLAIN="1"), port=http_port,
                       prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    https = f"https://localhost:{tls_port}/?ntlm"
    script = f"""
import requests, requests_ntlm
r = requests.get({https!r}, verify={certs['ca']!r},
                 auth=requests_ntlm.HttpNtlmAuth({NTLM_USER.qualified!r}, {NTLM_USER.password!r}), timeout=30)
print(r.status_code)
"""
    env = clean_env(OPENSSL_CONF=str(legacy_openssl_conf(tmp_path)))
    result = subprocess.run(["/usr/bin/python3", "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "200", result.stderr
    out = server.wait_output("Returning 200 NTLM authenticated response")
    assert "channel binding matched" in out
    assert "Channel binding: matched\n" in out
    code, _, err = curl(certs, "--ntlm", "-b", "", "-u", f"{NTLM_USER.qualified}:{NTLM_USER.password}", https)
    assert code == 200, err
    server.wait_output("no channel binding sent (admitted)")
    server.wait_output("Channel binding: none sent, admitted\n")
    # The binding of another certificate, as a relaying attacker's client
    # would send it, with the right password: refused.
    wrong = script.replace("requests_ntlm.HttpNtlmAuth(", "Other(").replace(
        "import requests, requests_ntlm\n",
        "import requests, requests_ntlm\n"
        "class Other(requests_ntlm.HttpNtlmAuth):\n"
        "    def _get_server_cert(self, response):\n"
        "        return 'AB' * 32\n")
    result = subprocess.run(["/usr/bin/python3", "-c", wrong], env=env, capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "500", result.stderr
    server.wait_output("refused: channel binding mismatch")
    server.wait_output("Channel binding: mismatch, refused\n")
    assert server.output().count("Returning 200 NTLM authenticated response") == 2
    # On plain http nothing is said about bindings.
    before = server.output().lower().count("channel binding")
    script = script.replace(https, f"http://localhost:{http_port}/?ntlm")
    result = subprocess.run(["/usr/bin/python3", "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "200", result.stderr
    assert server.settled_output().lower().count("channel binding") == before


def test_ntlm_with_curl_and_requests_ntlm(server, certs, tmp_path):
    code, _, err = curl(certs, "--ntlm", "-b", "", "-u", f"{NTLM_USER.qualified}:{NTLM_USER.password}",
                        server.https + "?ntlm")
    assert code == 200, err
    script = f"""
import requests, requests_ntlm
r = requests.get({server.https + '?ntlm'!r}, verify={certs['ca']!r},
                 auth=requests_ntlm.HttpNtlmAuth({NTLM_USER.qualified!r}, {NTLM_USER.password!r}), timeout=30)
print(r.status_code)
"""
    env = clean_env(OPENSSL_CONF=str(legacy_openssl_conf(tmp_path)))
    result = subprocess.run(["/usr/bin/python3", "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "200", result.stderr
    assert f"Impersonated client name is: {NTLM_USER.user}" in server.settled_output()


def test_cookie_login(server, certs):
    s = session(certs)
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    r = s.post(server.https + "CreateAccount", data="username=ada&password=pw1", headers=form, timeout=10)
    assert "has been created" in r.text
    r = s.post(server.https + "LoginCookie", data="username=ada&password=pw1", headers=form, timeout=10,
               allow_redirects=False)
    assert "You are now logged in" in r.text
    r = s.get(server.https + "?cookie_homepage", timeout=10, allow_redirects=False)
    assert r.status_code == 200 and "home page for Cookie authentication" in r.text


def test_listing_and_download_with_304(server, certs):
    s = session(certs)
    r = s.get(server.https + "?dir_listing", timeout=10)
    assert r.status_code == 200 and "a.txt" in r.text
    r = s.get(server.https + "a.txt?file", timeout=10)
    assert (r.status_code, r.text) == (200, "file body\n")
    again = s.get(server.https + "a.txt?file", headers={"If-Modified-Since": r.headers["Last-Modified"]}, timeout=10)
    assert again.status_code == 304 and again.content == b""


# ------------------------------------------------------------ mistaken and hostile clients

def test_a_client_hello_on_the_http_port_gets_400(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(client_hello())
        reply = reads_end(sock)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request"), reply[:200]


def test_plain_http_on_the_https_port_is_told_to_use_https(server, certs):
    with socket.create_connection(("127.0.0.1", server.tls_port), timeout=10) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        reply = reads_end(sock)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request")
    assert b"This port speaks https" in reply
    still_answers(server, session(certs), server.https)


def test_garbage_instead_of_a_client_hello_is_dropped(server, certs):
    with socket.create_connection(("127.0.0.1", server.tls_port), timeout=10) as sock:
        sock.sendall(bytes(range(256)) * 4)
        reads_end(sock)  # an alert or nothing, then the end
    still_answers(server, session(certs), server.https)


def test_tls_10_and_11_offers_are_refused(server, certs):
    for version in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(certs["ca"])
        context.set_ciphers("DEFAULT@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            context.minimum_version = context.maximum_version = version
        with socket.create_connection(("127.0.0.1", server.tls_port), timeout=10) as sock:
            with pytest.raises(ssl.SSLError):
                context.wrap_socket(sock, server_hostname="localhost")
    still_answers(server, session(certs), server.https)


def test_a_client_hello_trickled_byte_by_byte_is_cut_off_by_the_header_wait(server, certs):
    hello = client_hello()
    with socket.create_connection(("127.0.0.1", server.tls_port), timeout=10) as sock:
        cut = False
        started = time.monotonic()
        for byte in hello:
            try:
                sock.sendall(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                cut = True
                break
            sock.settimeout(0.5)
            try:
                if sock.recv(1) == b"":
                    cut = True
                    break
            except socket.timeout:
                pass
            except ConnectionResetError:
                cut = True
                break
            if time.monotonic() - started > 30:
                break
        assert cut, "the trickled handshake was never cut off"
    still_answers(server, session(certs), server.https)


def test_a_reset_mid_handshake_leaves_the_server_answering(server, certs):
    hello = client_hello()
    for _ in range(20):
        sock = socket.create_connection(("127.0.0.1", server.tls_port), timeout=10)
        sock.sendall(hello[: len(hello) // 2])
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    still_answers(server, session(certs), server.https)


def test_many_idle_tls_connections(server, certs):
    # 2000 connections, half of them with a finished handshake, half silent.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    context = ssl.create_default_context(cafile=certs["ca"])
    idle = []
    try:
        for i in range(2000):
            sock = socket.create_connection(("127.0.0.1", server.tls_port), timeout=10)
            if i % 2 == 0:
                sock = context.wrap_socket(sock, server_hostname="localhost")
            idle.append(sock)
        still_answers(server, session(certs), server.https)
        code, _, err = curl(certs, server.https + "?basic")
        assert code == 401, err
    finally:
        for sock in idle:
            sock.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    still_answers(server, session(certs), server.https)


def test_without_a_certificate_the_setting_is_named_and_tls_clients_get_a_handshake_failure(tessaloom, certs):
    http_port, tls_port = free_port(), free_port()
    server = tessaloom(env={"TESSALOOM_TLS_KEY_FILE": certs["key"]}, port=http_port,
                       prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    out = server.wait_output("Press any key")
    assert "TESSALOOM_TLS_CERT_FILE is not set" in out
    assert requests.get(server.url, timeout=10).status_code == 200
    context = ssl.create_default_context(cafile=certs["ca"])
    with socket.create_connection(("127.0.0.1", tls_port), timeout=10) as sock:
        with pytest.raises(ssl.SSLError, match="HANDSHAKE_FAILURE|handshake failure"):
            context.wrap_socket(sock, server_hostname="localhost")


def test_a_key_others_can_read_is_refused(tessaloom, certs, tmp_path):
    shared = tmp_path / "shared.key"
    shared.write_bytes(pathlib.Path(certs["key"]).read_bytes())
    os.chmod(shared, 0o644)
    http_port, tls_port = free_port(), free_port()
    server = tessaloom(env={"TESSALOOM_TLS_CERT_FILE": certs["cert"], "TESSALOOM_TLS_KEY_FILE": str(shared)},
                       port=http_port,
                       prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    out = server.wait_output("Press any key")
    assert f"TESSALOOM_TLS_KEY_FILE={shared} is readable by group or others" in out
    assert "PRIVATE KEY" not in out


def test_a_key_with_a_pass_phrase_is_refused_without_a_prompt_and_http_is_served(tessaloom, certs, tmp_path):
    encrypted = tmp_path / "encrypted.key"
    openssl("pkey", "-in", certs["key"], "-aes256", "-passout", "pass:secret", "-out", str(encrypted), cwd=tmp_path)
    os.chmod(encrypted, 0o600)
    http_port, tls_port = free_port(), free_port()
    server = tessaloom(env={"TESSALOOM_TLS_CERT_FILE": certs["cert"], "TESSALOOM_TLS_KEY_FILE": str(encrypted)},
                       port=http_port,
                       prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    out = server.wait_output("Press any key")
    assert f"TESSALOOM_TLS_KEY_FILE={encrypted} cannot be used (it is protected by a pass phrase" in out
    assert "pass phrase:" not in out
    assert requests.get(server.url, timeout=10).status_code == 200
    context = ssl.create_default_context(cafile=certs["ca"])
    with socket.create_connection(("127.0.0.1", tls_port), timeout=10) as sock:
        with pytest.raises(ssl.SSLError, match="HANDSHAKE_FAILURE|handshake failure"):
            context.wrap_socket(sock, server_hostname="localhost")
    assert server.stop(timeout=30) == 0


# ------------------------------------------------------------ Chromium

def spki_hash(certificate: str) -> str:
    """The base64 SHA-256 of the certificate's public key, as Chromium pins it."""
    public = subprocess.run(["openssl", "x509", "-in", certificate, "-pubkey", "-noout"],
                            capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public,
                         capture_output=True, check=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def test_chromium_with_the_key_pinned_gets_the_pages(server, certs):
    result = browser.run(r"""
await page.goto(baseUrl);
const title = await page.title();
await page.click('input[type=submit]');
await page.waitForURL('**/postecho');
const echoed = await page.evaluate(() => document.body.innerText);
const basic = await page.goto(baseUrl + '?basic');
return { title, echoed, basic: basic.status(), protocol: new URL(page.url()).protocol };
""", server.https,
        args=[f"--ignore-certificate-errors-spki-list={spki_hash(certs['cert'])}"],
        context_options={"httpCredentials": {"username": BASIC[0], "password": BASIC[1]}})
    assert result["title"] == "Demo for Tessaloom"
    assert result["echoed"] == "data=test"
    assert result["basic"] == 200
    assert result["protocol"] == "https:"


# ------------------------------------------------------------ Negotiate

REQUESTS_KERBEROS = """
import sys
import requests
from requests_kerberos import HTTPKerberosAuth
response = requests.get(sys.argv[1], auth=HTTPKerberosAuth(), verify=sys.argv[2], timeout=30)
print(response.status_code)
"""


GSSAPI_CLIENT = """
import base64, sys
import gssapi, requests
url, ca, binding = sys.argv[1:4]
name = gssapi.Name("HTTP@localhost", gssapi.NameType.hostbased_service)
bindings = gssapi.raw.ChannelBindings(application_data=bytes.fromhex(binding))
context = gssapi.SecurityContext(name=name, usage="initiate", mech=gssapi.MechType.kerberos,
                                 channel_bindings=bindings)
token = base64.b64encode(context.step()).decode()
session = requests.Session()
session.trust_env = False
print(session.get(url, headers={"Authorization": "Negotiate " + token}, verify=ca, timeout=30).status_code)
"""


# The same client, its Kerberos token wrapped in SPNEGO as browsers send it.
SPNEGO_CLIENT = GSSAPI_CLIENT.replace("mech=gssapi.MechType.kerberos", 'mech=gssapi.OID.from_int_seq("1.3.6.1.5.5.2")')


def test_negotiate_with_kerberos_over_https(tessaloom, certs, tmp_path):
    from kdc import CKdc
    with CKdc(tmp_path / "kdc") as kdc:
        http_port, tls_port = free_port(), free_port()
        env = tls_env(certs, **kdc.server_env())
        server = tessaloom(env=env, port=http_port,
                           prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
        kdc.kinit()
        https = f"https://localhost:{tls_port}/?negotiate"
        code, _, err = curl(certs, "--negotiate", "-u", ":", "-b", "", https, env=kdc.client_env())
        assert code == 200, f"{err}\n{server.output()}"
        # requests-kerberos (through pykerberos, which cannot bind) sends no
        # channel binding, and GSSAPI admits it.
        result = subprocess.run(["/usr/bin/python3", "-c", REQUESTS_KERBEROS, https, certs["ca"]],
                                env=kdc.client_env(), capture_output=True, text=True, timeout=60)
        assert result.stdout.strip() == "200", f"{result.stderr}\n{server.output()}"
        out = server.wait_output("Returning 200 Negotiate authenticated response\n")
        assert out.count("Returning 200 Negotiate authenticated response") == 2
        assert f"Impersonated client name is: {kdc.user}\n" in out
        # A Kerberos client that binds its authenticator (python-gssapi): the
        # right binding is admitted, another certificate's refused by GSSAPI.
        leaf = subprocess.run(["openssl", "x509", "-in", certs["cert"], "-outform", "der"], capture_output=True,
                              check=True).stdout
        right = b"tls-server-end-point:" + hashlib.sha256(leaf).digest()
        wrong = b"tls-server-end-point:" + b"\xab" * 32
        # On http there is no channel to bind to: a binding made for a TLS
        # connection (relayed from one) is refused there too.
        http = f"http://localhost:{http_port}/?negotiate"
        for target, binding, status in ((https, right, "200"), (https, wrong, "500"), (http, wrong, "500")):
            result = subprocess.run(["/usr/bin/python3", "-c", GSSAPI_CLIENT, target, certs["ca"], binding.hex()],
                                    env=kdc.client_env(), capture_output=True, text=True, timeout=60)
            assert result.stdout.strip() == status, f"{target} {result.stdout}{result.stderr}\n{server.output()}"
        assert server.settled_output().count("Returning 200 Negotiate authenticated response") == 3


def test_chromium_ntlm_over_https_is_bound_to_the_connection(tessaloom, certs, tmp_path):
    users = write_user_file(tmp_path, [NTLM_USER])
    http_port, tls_port = free_port(), free_port()
    server = tessaloom(env=tls_env(certs, NTLM_USER_FILE=str(users)), port=http_port,
                       prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    result = browser.run("""
const response = await page.goto(baseUrl + '?ntlm');
return { status: response.status() };
""", f"https://localhost:{tls_port}/", args=[f"--ignore-certificate-errors-spki-list={spki_hash(certs['cert'])}"],
        context_options={"httpCredentials": {"username": NTLM_USER.qualified, "password": NTLM_USER.password}})
    assert result["status"] == 200
    out = server.wait_output("Returning 200 NTLM authenticated response\n")
    assert "Channel binding: matched\n" in out


# ------------------------------------------------------------ channel binding

NTLM_CLIENT = """
import sys, requests, requests_ntlm
url, ca, user, password, relayed = sys.argv[1:6]
class Relayed(requests_ntlm.HttpNtlmAuth):
    # The binding of another certificate, as a TLS man-in-the-middle's
    # client would get it from its victim, and relay it to the http port.
    def _get_server_cert(self, response):
        return 'AB' * 32
auth = (Relayed if relayed == "1" else requests_ntlm.HttpNtlmAuth)(user, password)
print(requests.get(url, verify=ca, auth=auth, timeout=30).status_code)
"""


def ntlm_client(url, certs, tmp_path, relayed=False) -> str:
    env = clean_env(OPENSSL_CONF=str(legacy_openssl_conf(tmp_path)))
    result = subprocess.run(["/usr/bin/python3", "-c", NTLM_CLIENT, url, certs["ca"], NTLM_USER.qualified,
                             NTLM_USER.password, "1" if relayed else "0"],
                            env=env, capture_output=True, text=True, timeout=60)
    return result.stdout.strip() or result.stderr


def traced(server, action):
    """What the server traced while the action ran, and the action's result."""
    before = len(server.settled_output())
    result = action()
    out = server.settled_output()[before:]
    return result, out[:out.rindex("?settled-")]


def test_a_binding_made_for_tls_is_refused_without_tls(tessaloom, certs, tmp_path):
    """Refused on https, a relayed login used to be admitted on the http port:
    NTLM and Negotiate-NTLM both gave 200."""
    users = write_user_file(tmp_path, [NTLM_USER])
    http_port, tls_port = free_port(), free_port()
    server = tessaloom(env=tls_env(certs, NTLM_USER_FILE=str(users)), port=http_port,
                       prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    for page in ("?ntlm", "?negotiate"):
        https, http = f"https://localhost:{tls_port}/{page}", f"http://localhost:{http_port}/{page}"
        assert ntlm_client(https, certs, tmp_path, relayed=True) == "500"
        status, out = traced(server, lambda: ntlm_client(http, certs, tmp_path, relayed=True))
        assert status == "500", out
        assert "Channel binding: made for a TLS connection, sent without TLS, refused\n" in out
        # A login without a binding is admitted on http, and nothing is said.
        status, out = traced(server, lambda: ntlm_client(http, certs, tmp_path))
        assert status == "200", out
        assert "channel binding" not in out.lower()


def test_a_required_binding_refuses_clients_that_send_none_on_https(tessaloom, certs, tmp_path):
    users = write_user_file(tmp_path, [NTLM_USER])
    http_port, tls_port = free_port(), free_port()
    server = tessaloom(env=tls_env(certs, NTLM_USER_FILE=str(users), TESSALOOM_REQUIRE_CHANNEL_BINDING="1"),
                       port=http_port, prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    credentials = f"{NTLM_USER.qualified}:{NTLM_USER.password}"
    https, http = f"https://localhost:{tls_port}/?ntlm", f"http://localhost:{http_port}/?ntlm"
    # curl sends no binding.
    (code, _, err), out = traced(server, lambda: curl(certs, "--ntlm", "-b", "", "-u", credentials, https))
    assert code == 500, err
    assert "Channel binding: none sent, refused (a binding is required)\n" in out
    status, out = traced(server, lambda: ntlm_client(https, certs, tmp_path))
    assert status == "200", out
    assert "Channel binding: matched\n" in out
    # Without TLS there is nothing to bind to, so nothing is required.
    code, _, err = curl(certs, "--ntlm", "-b", "", "-u", credentials, http)
    assert code == 200, err


def test_kerberos_channel_binding_is_traced_and_can_be_required(tessaloom, certs, tmp_path):
    from kdc import CKdc
    leaf = subprocess.run(["openssl", "x509", "-in", certs["cert"], "-outform", "der"], capture_output=True,
                          check=True).stdout
    right = b"tls-server-end-point:" + hashlib.sha256(leaf).digest()
    wrong = b"tls-server-end-point:" + b"\xab" * 32
    with CKdc(tmp_path / "kdc") as kdc:
        kdc.kinit()
        for required in ("0", "1"):
            http_port, tls_port = free_port(), free_port()
            server = tessaloom(env=tls_env(certs, TESSALOOM_REQUIRE_CHANNEL_BINDING=required, **kdc.server_env()),
                               port=http_port,
                               prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
            https, http = f"https://localhost:{tls_port}/?negotiate", f"http://localhost:{http_port}/?negotiate"

            def gssapi(url, binding, client=GSSAPI_CLIENT):
                result = subprocess.run(["/usr/bin/python3", "-c", client, url, certs["ca"], binding.hex()],
                                        env=kdc.client_env(), capture_output=True, text=True, timeout=60)
                return result.stdout.strip() or result.stderr

            def requests_kerberos(url):
                result = subprocess.run(["/usr/bin/python3", "-c", REQUESTS_KERBEROS, url, certs["ca"]],
                                        env=kdc.client_env(), capture_output=True, text=True, timeout=60)
                return result.stdout.strip() or result.stderr

            # curl (SPNEGO) and requests-kerberos (bare Kerberos, through
            # pykerberos, which cannot bind) send no binding.
            unbound = ("500", "none sent, refused (a binding is required)") if required == "1" else (
                "200", "none sent, admitted")
            curl_https = lambda: str(curl(certs, "--negotiate", "-u", ":", "-b", "", https, env=kdc.client_env())[0])
            for client, (status, note) in (
                    (curl_https, unbound),
                    (lambda: requests_kerberos(https), unbound),
                    (lambda: gssapi(https, right), ("200", "matched")),
                    (lambda: gssapi(https, wrong), ("500", "mismatch, refused")),
                    (lambda: gssapi(http, wrong), ("500", "made for a TLS connection, sent without TLS, refused")),
                    (lambda: gssapi(https, right, SPNEGO_CLIENT), ("200", "matched")),
                    (lambda: gssapi(http, wrong, SPNEGO_CLIENT),
                     ("500", "made for a TLS connection, sent without TLS, refused"))):
                result, out = traced(server, client)
                assert result == status, out
                assert f"Channel binding: {note}\n" in out, out
            # Over http a login without a binding is admitted, and nothing is said.
            (code, _, err), out = traced(server, lambda: curl(certs, "--negotiate", "-u", ":", "-b", "", http,
                                                              env=kdc.client_env()))
            assert code == 200, f"{err}\n{out}"
            assert "channel binding" not in out.lower()
