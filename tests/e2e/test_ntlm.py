"""The NTLM page against real clients: curl, Python requests-ntlm, raw requests."""
import base64
import os
import re
import socket
import subprocess
import threading
import time

import pytest
import requests

from sspi_util import (CLEARED_COOKIE, NTLM_PAGE, CNtlmUser, assert_in_order, clean_env, curl,
                       legacy_openssl_conf, session_ids, write_user_file)

USER = CNtlmUser()
OTHER = CNtlmUser(domain="ELSEWHERE", user="bob")
# A NEGOTIATE message as curl and Chromium send it: 32 bytes, no Version field.
NEGOTIATE = base64.b64encode(bytes.fromhex("4e544c4d5353500001000000978208e2" + "00" * 16)).decode()


@pytest.fixture
def server(tessaloom, tmp_path):
    users = write_user_file(tmp_path, [USER, OTHER])
    return tessaloom(env={"NTLM_USER_FILE": str(users)})


def url(server) -> str:
    return server.url + "?ntlm"


@pytest.mark.parametrize("authorization", [None, "Basic dXNlcjpwYXNz", "NTLM", "NTLM   "])
def test_no_usable_token_gets_the_bare_scheme(server, authorization):
    headers = {"Authorization": authorization} if authorization else {}
    response = requests.get(url(server), headers=headers, timeout=30)
    assert response.status_code == 401
    assert response.headers["WWW-Authenticate"] == "NTLM"
    assert "Set-Cookie" not in response.headers
    out = server.wait_output("Returning Www-Authenticate header of NTLM\n")
    assert "Returning 401 NTLM Unauthorized response\n" in out


@pytest.mark.parametrize("scheme", ["NTLM", "ntlm"])
def test_first_token_gets_a_challenge_and_a_session_cookie(server, scheme):
    response = requests.get(url(server), headers={"Authorization": f"{scheme} {NEGOTIATE}"}, timeout=30)
    assert response.status_code == 401
    challenge = response.headers["WWW-Authenticate"]
    assert challenge.startswith("NTLM ")
    message = base64.b64decode(challenge[5:])
    assert message[:12] == b"NTLMSSP\x00\x02\x00\x00\x00"
    cookie = response.headers["Set-Cookie"]
    assert cookie.startswith("SSPISID=")
    assert len(cookie) == len("SSPISID=") + 32 and all(c in "0123456789abcdef" for c in cookie[8:])


def test_curl_completes_the_handshake_on_one_connection(server):
    code, connects, body, verbose = curl("--ntlm", "-b", "", "-u", f"{USER.qualified}:{USER.password}", url(server))
    assert (code, connects) == (200, 1), verbose
    assert body == NTLM_PAGE
    assert f"Set-Cookie: {CLEARED_COOKIE}" in verbose
    out = server.wait_output("Returning 200 NTLM authenticated response\n")
    ids = session_ids(out)
    assert len(ids) == 1
    hexline = r"^[0-9a-f]{4}\s+[0-9a-f]{2}( [0-9a-f]{2})*"
    # curl --ntlm sends its NEGOTIATE with the first request.
    assert_in_order(out, [
        r"^Authorization header: NTLM TlRMTVNTUAAB\S*$",
        r"^<NTLM IN : Length:\d+,$", hexline + r".*NTLMSSP",
        r"^<NTLM OUT : Length:\d+,$", hexline,
        rf"^Creating NTLM session cookie of {ids[0]}$",
        r"^Returning 401 NTLM Unauthorized challenge response$",
        r"^Returning Www-Authenticate header of NTLM TlRMTVNTUAAC\S*$",
        rf"^Returning NTLM session cookie of SSPISID={ids[0]}$",
        r"^Authorization header: NTLM TlRMTVNTUAAD\S*$",
        r"^<NTLM IN : Length:\d+,$", hexline,
        rf"^Located session from cookie of {ids[0]}$",
        r"^<NTLM OUT : Length:0,\n<NULL>$",
        rf"^Removed session {ids[0]} from cache$",
        r"^Account under which the HTTP server is running: \S+$",
        rf"^Impersonated client name is: {USER.user}$",
        r"^Returning 200 NTLM authenticated response$",
    ])
    assert USER.password not in out


def test_names_match_without_regard_to_case(server):
    code, _, body, verbose = curl("--ntlm", "-b", "", "-u", f"{OTHER.domain.lower()}\\BOB:{OTHER.password}", url(server))
    assert code == 200, verbose
    assert "Impersonated client name is: bob\n" in server.wait_output("Returning 200 NTLM authenticated response\n")


@pytest.mark.parametrize("who", ["wrong password", "unknown user", "other user's password"])
def test_refused_logons_never_get_the_page(server, who):
    user, password = {"wrong password": (USER.qualified, USER.password + "x"),
                      "unknown user": ("TESTDOM\\mallory", USER.password),
                      "other user's password": (USER.qualified, OTHER.password)}[who]
    code, _, body, verbose = curl("--ntlm", "-b", "", "-u", f"{user}:{password}", url(server))
    assert code == 500, verbose
    assert NTLM_PAGE not in body
    out = server.output()
    assert "Returning 200" not in out and "Impersonated client name" not in out


def test_last_leg_without_the_cookie_gets_500(server):
    # Without a cookie engine the AUTHENTICATE message finds no context.
    code, _, _, verbose = curl("--ntlm", "-u", f"{USER.qualified}:{USER.password}", url(server))
    assert code == 500, verbose


def test_package_failure_leaves_the_found_entry_in_place(server):
    session = requests.Session()
    first = session.get(url(server), headers={"Authorization": f"NTLM {NEGOTIATE}"}, timeout=30)
    assert first.status_code == 401
    sid = first.cookies["SSPISID"]
    # A malformed AUTHENTICATE on that context: the package fails.
    bad = base64.b64encode(b"NTLMSSP\x00\x03\x00\x00\x00" + b"\x00" * 20).decode()
    assert session.get(url(server), headers={"Authorization": f"NTLM {bad}"}, timeout=30).status_code == 500
    out = server.wait_output(f"Located session from cookie of {sid}\n")
    assert f"Removed session {sid}" not in out
    # The entry is still there: a new NEGOTIATE on it is found again.
    again = session.get(url(server), headers={"Authorization": f"NTLM {NEGOTIATE}"}, timeout=30)
    assert again.status_code == 401
    located = f"Located session from cookie of {sid}\n"
    deadline = time.monotonic() + 10
    while server.output().count(located) < 2 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert server.output().count(located) == 2


def test_requests_ntlm_completes_through_the_session_cookie(server, tmp_path):
    script = f"""
import requests, requests_ntlm
r = requests.get({url(server)!r}, auth=requests_ntlm.HttpNtlmAuth({USER.qualified!r}, {USER.password!r}), timeout=30)
print(r.status_code)
print(r.text)
"""
    env = clean_env(OPENSSL_CONF=str(legacy_openssl_conf(tmp_path)))
    result = subprocess.run(["/usr/bin/python3", "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    status, body = result.stdout.split("\n", 1)
    assert status == "200", result.stdout
    assert body.strip() == NTLM_PAGE
    out = server.wait_output("Returning 200 NTLM authenticated response\n")
    assert f"Impersonated client name is: {USER.user}\n" in out
    assert "Located session from cookie of" in out


def test_without_a_user_file_tokens_get_500(tessaloom):
    server = tessaloom(env={"NTLM_USER_FILE": "/nonexistent/ntlm-users"})
    assert requests.get(url(server), timeout=30).status_code == 401
    response = requests.get(url(server), headers={"Authorization": f"NTLM {NEGOTIATE}"}, timeout=30)
    assert response.status_code == 500
    assert response.content == b""


def negotiate_of(size: int) -> str:
    """curl's NEGOTIATE padded with zero bytes to size bytes."""
    return base64.b64encode(base64.b64decode(NEGOTIATE).ljust(size, b"\x00")).decode()


@pytest.mark.parametrize("scheme", ["NTLM", "Negotiate"])  # Negotiate takes a bare NTLM token too
@pytest.mark.parametrize("size,status", [(2048, 401), (2049, 400), (40000, 400)])
def test_a_negotiate_larger_than_clients_send_is_refused(server, scheme, size, status):
    response = requests.get(server.url + "?" + scheme.lower(),
                            headers={"Authorization": f"{scheme} {negotiate_of(size)}"}, timeout=30)
    assert response.status_code == status
    if status == 400:
        assert response.content == b""
        assert "Set-Cookie" not in response.headers and "WWW-Authenticate" not in response.headers
        out = server.wait_output(f"Returning 400 {scheme} Bad Request response\n")
        assert f"Creating {scheme} session cookie" not in out
    else:
        assert response.headers["Set-Cookie"].startswith("SSPISID=")


def vm_rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1))


def flood_first_legs(port: int, token: str, count: int, connections: int = 8) -> list:
    """count first legs over keep-alive connections; the statuses seen."""
    data = (f"GET /?ntlm HTTP/1.1\r\nHost: localhost:{port}\r\nAuthorization: NTLM {token}\r\n\r\n").encode()
    statuses = []
    lock = threading.Lock()

    def worker(n):
        seen = []
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            buffer = b""
            for _ in range(n):
                s.sendall(data)
                while b"\r\n\r\n" not in buffer:
                    chunk = s.recv(65536)
                    assert chunk, "connection closed"
                    buffer += chunk
                head, _, buffer = buffer.partition(b"\r\n\r\n")
                length = re.search(rb"\r\nContent-Length: (\d+)", head, re.I)
                body = int(length.group(1)) if length else 0
                while len(buffer) < body:
                    buffer += s.recv(65536)
                buffer = buffer[body:]
                seen.append(int(head.split(b" ", 2)[1]))
        with lock:
            statuses.extend(seen)

    threads = [threading.Thread(target=worker, args=(count // connections,)) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    return statuses


@pytest.fixture
def flood_server(tessaloom, tmp_path):
    users = write_user_file(tmp_path, [USER])
    # Freed memory held back by the address sanitizer would hide what the
    # server keeps; a plain build ignores the setting.
    asan = ",".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=1"]))
    return tessaloom(env={"NTLM_USER_FILE": str(users), "ASAN_OPTIONS": asan})


def wait_count(server, line: str, count: int, bound: float = 120) -> None:
    """Until the trace of every request has reached the console."""
    deadline = time.monotonic() + bound
    while server.output().count(line) < count and time.monotonic() < deadline:
        time.sleep(0.1)


def test_a_flood_of_first_legs_keeps_memory_bounded(flood_server):
    server = flood_server
    # Warm up the allocator and the connection buffers first.
    assert set(flood_first_legs(server.port, NEGOTIATE, 200)) == {401}
    before = vm_rss_kib(server.pid)

    # 2,000 NEGOTIATEs of 40,000 bytes: each was kept whole with its context
    # (about 80 MB in all); now each is refused and nothing stays.
    assert set(flood_first_legs(server.port, negotiate_of(40000), 2000)) == {400}
    wait_count(server, "Returning 400 NTLM Bad Request response\n", 2000)
    oversized = vm_rss_kib(server.pid) - before

    # More well-formed first legs than the cache keeps unfinished: the oldest
    # go, so the count, and the memory, stay bounded.
    assert set(flood_first_legs(server.port, NEGOTIATE, 12000)) == {401}
    out = server.output()
    bounded = vm_rss_kib(server.pid) - before
    evicted = out.count("Removed not completed session ")
    print(f"\nVmRSS growth: {oversized} kB after 2000 oversized legs, {bounded} kB after 12000 small ones; "
          f"{evicted} handshakes dropped oldest first")
    assert oversized < 64 * 1024  # 141 MB when each was kept
    assert evicted >= 12200 - 10000
    assert bounded < 128 * 1024
