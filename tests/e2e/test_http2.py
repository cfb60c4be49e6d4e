"""HTTP/2 over https with real clients: curl --http2, nghttp and httpx with
http2=True get every page over h2 (the trace's URL line says so), the NTLM
login falls back to HTTP/1.1 through HTTP_1_1_REQUIRED, and TESSALOOM_HTTP2=0
or a cleartext port keeps HTTP/1.1."""
import hashlib
import subprocess

import httpx
import pytest

from processes import free_port
from sspi_util import CNtlmUser, legacy_openssl_conf, write_user_file
from test_https import BASIC, DIGEST, curl, make_certificates, tls_env

NGHTTP = "/usr/bin/nghttp"
NTLM_USER = CNtlmUser()
HEAD = '<html><head><meta charset="UTF-8"><title>Demo for Tessaloom</title></head>'
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    directory = tmp_path_factory.mktemp("served")
    (directory / "a.txt").write_text("file body\n")
    # Larger than the stream window and the connection's output bound.
    (directory / "big.bin").write_bytes(hashlib.sha256(b"h2").digest() * 65536)
    return directory


@pytest.fixture(scope="module")
def server(tessaloom_module, certs, served, tmp_path_factory):
    users = write_user_file(tmp_path_factory.mktemp("users"), [NTLM_USER])
    http_port, tls_port = free_port(), free_port()
    env = tls_env(certs, TESSALOOM_BASIC_USER=BASIC[0], TESSALOOM_BASIC_PASSWORD=BASIC[1],
                  TESSALOOM_DIGEST_USER=DIGEST[0], TESSALOOM_DIGEST_PASSWORD=DIGEST[1], NTLM_USER_FILE=str(users))
    process = tessaloom_module(env=env, cwd=served, port=http_port,
                               prefixes=[f"https://localhost:{tls_port}/", f"http://localhost:{http_port}/"])
    process.https = f"https://localhost:{tls_port}/"
    process.http = f"http://localhost:{http_port}/"
    return process


def h2curl(certs, *args, env=None):
    """curl --http2: the status, the HTTP version, the body and the trace."""
    result = subprocess.run(["curl", "-sS", "--http2", "--cacert", certs["ca"], "-w", "\n%{http_code} %{http_version}",
                             *args], capture_output=True, timeout=120, env=env)
    body, _, last = result.stdout.rpartition(b"\n")
    code, _, version = last.decode().partition(" ")
    return int(code or 0), version, body, result.stderr.decode()


@pytest.mark.parametrize("args, path, expected", [
    ([], "", b"Your first web server"),
    (["-d", "data=over+h2"], "postecho", b"data=over+h2"),
    (["-u", ":".join(BASIC)], "?basic", b"protected using Basic authentication"),
    (["-b", "", "--digest", "-u", ":".join(DIGEST)], "?digest", b"protected using Digest authentication"),
    ([], "?dir_listing", b'href="/a.txt?file"'),
    ([], "a.txt?file", b"file body\n"),
])
def test_curl_gets_each_page_over_h2(server, certs, args, path, expected):
    code, version, body, err = h2curl(certs, *args, server.https + path)
    assert (code, version) == (200, "2"), err
    assert expected in body
    assert f"request for {server.https}{path} over HTTP/2" in server.wait_output(f"{path} over HTTP/2")


def test_curl_downloads_a_file_larger_than_the_windows(server, certs, served, tmp_path):
    out = tmp_path / "big.out"
    code, version, _, err = h2curl(certs, "-o", str(out), server.https + "big.bin?file")
    assert (code, version) == (200, "2"), err
    assert out.read_bytes() == (served / "big.bin").read_bytes()


def test_http11_traces_name_no_protocol(server, certs):
    code, body, err = curl(certs, "--http1.1", server.https + "?dir_listing&h1")
    assert code == 200, err
    output = server.wait_output("?dir_listing&h1")
    assert f"request for {server.https}?dir_listing&h1\n" in output


def test_nghttp_gets_many_streams_on_one_connection(server, certs):
    result = subprocess.run([NGHTTP, "-n", "-s", "-m", "20", server.https], capture_output=True, timeout=60,
                            text=True)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if line.rstrip().endswith(" /")]
    assert len(lines) == 20 and all(" 200 " in line for line in lines), result.stdout


def test_httpx_http2_posts_reads_and_logs_in(server, certs, served):
    with httpx.Client(http2=True, verify=certs["ca"], timeout=60) as client:
        home = client.get(server.https)
        assert (home.http_version, home.status_code) == ("HTTP/2", 200)
        # A body several windows long comes back whole.
        data = "x" * 300000
        echo = client.post(server.https + "postecho", content="data=" + data, headers=FORM)
        assert (echo.http_version, echo.status_code) == ("HTTP/2", 200)
        assert echo.text == "data=" + data
        big = client.get(server.https + "big.bin?file")
        assert big.content == (served / "big.bin").read_bytes()
        # The cookie login: account, login, protected page, all on one connection.
        created = client.post(server.https + "CreateAccount", content="username=h2user&password=pw", headers=FORM)
        assert "account has been created" in created.text
        client.post(server.https + "LoginCookie", content="username=h2user&password=pw", headers=FORM)
        page = client.get(server.https + "?cookie_homepage")
        assert page.text == HEAD + "<p>This page is the home page for Cookie authentication</html>"
        assert page.http_version == "HTTP/2"


def test_curl_ntlm_over_h2_is_retried_over_http11(server, certs, tmp_path):
    env = {"OPENSSL_CONF": str(legacy_openssl_conf(tmp_path)), "PATH": "/usr/bin:/bin"}
    code, version, body, err = h2curl(certs, "-v", "-b", "", "--ntlm", "-u",
                                      f"{NTLM_USER.qualified}:{NTLM_USER.password}", server.https + "?ntlm", env=env)
    assert "HTTP_1_1_REQUIRED" in err
    assert (code, version) == (200, "1.1"), err
    assert b"protected using NTLM authentication" in body
    output = server.wait_output("stream is reset with HTTP_1_1_REQUIRED")
    assert "NTLM authenticates the connection, not the request" in output


def test_bare_negotiate_challenge_is_served_over_h2(server, certs):
    code, version, _, err = h2curl(certs, "-D", "-", server.https + "?negotiate")
    assert (code, version) == (401, "2"), err


def test_cleartext_keeps_http11(server, certs):
    # No h2c: an Upgrade is ignored, and prior knowledge gets its 505.
    result = subprocess.run(["curl", "-sS", "--http2", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                             server.http], capture_output=True, timeout=30, text=True)
    assert result.stdout == "1.1 200", result.stderr
    raw = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", server.http], capture_output=True, timeout=30)
    assert raw.returncode != 0


def test_http2_off_keeps_http11(tessaloom, certs, served):
    port = free_port()
    process = tessaloom(env=tls_env(certs, TESSALOOM_HTTP2="0"), cwd=served, port=port,
                        prefixes=[f"https://localhost:{port}/"])
    code, version, _, err = h2curl(certs, f"https://localhost:{port}/")
    assert (code, version) == (200, "1.1"), err
    process.stop()


@pytest.fixture
def kerberos_server(tessaloom, kdc, certs, served, tmp_path):
    env = tls_env(certs, **kdc.server_env())
    env["NTLM_USER_FILE"] = str(write_user_file(tmp_path, [NTLM_USER]))
    port = free_port()
    process = tessaloom(env=env, cwd=served, port=port, prefixes=[f"https://localhost:{port}/"])
    process.https = f"https://localhost:{port}/"
    return process


def test_negotiate_with_a_ticket_is_served_over_h2(kerberos_server, kdc, certs):
    kdc.kinit()
    code, version, body, err = h2curl(certs, "--negotiate", "-u", ":", "-b", "", kerberos_server.https + "?negotiate",
                                      env=kdc.client_env())
    assert (code, version) == (200, "2"), err
    assert b"protected using Negotiate authentication" in body
    out = kerberos_server.wait_output("Returning 200 Negotiate authenticated response\n")
    assert "HTTP_1_1_REQUIRED" not in out


def test_negotiate_falling_back_to_ntlm_is_retried_over_http11(kerberos_server, kdc, certs, tmp_path):
    env = kdc.client_env(ticket=False)
    env["NTLM_USER_FILE"] = str(write_user_file(tmp_path, [NTLM_USER]))
    code, version, body, err = h2curl(certs, "-v", "--negotiate", "-u", ":", "-b", "",
                                      kerberos_server.https + "?negotiate", env=env)
    assert (code, version) == (200, "1.1"), err
    assert "HTTP_1_1_REQUIRED" in err
    out = kerberos_server.wait_output("Returning 200 Negotiate authenticated response\n")
    assert "Negotiate authenticates the connection, not the request" in out
