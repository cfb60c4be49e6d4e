"""The bounds on cookie-login accounts: how many, how much memory, and how
fast one client may create them; and the start refused for auth settings
that cannot work."""
import os
import subprocess

import pytest
import requests

from conftest import BINARY, free_port

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
HEAD = '<html><head><meta charset="UTF-8"><title>Demo for Tessaloom</title></head>'
CREATED = HEAD + '<p>This new account has been created. Click <a href=".?cookie">here</a> to login.</html>'
FULL = HEAD + ("<p>No more accounts can be created: this server holds as many as it is set to keep. "
               "Please log in to an existing account.</html>")
TOO_FAST = HEAD + "<p>Too many accounts were created from your address. Please try again in a minute.</html>"


def create(session, server, name, password="pw"):
    return session.post(server.url + "CreateAccount", data=f"username={name}&password={password}",
                        headers=FORM, allow_redirects=False, timeout=30)


def logs_in(server, name, password="pw"):
    r = requests.post(server.url + "LoginCookie", data=f"username={name}&password={password}", headers=FORM,
                      allow_redirects=False, timeout=30)
    return r.status_code == 200 and r.headers.get("Set-Cookie", "").startswith("SID=")


def test_one_client_creating_accounts_in_a_row_is_held_to_the_rate(tessaloom):
    server = tessaloom(env={"TESSALOOM_ACCOUNTS_PER_MINUTE": "5"})
    with requests.Session() as s:  # one keep-alive connection, as the attack used
        answers = [create(s, server, f"flood{i}") for i in range(40)]
    assert [r.status_code for r in answers] == [200] * 5 + [429] * 35
    assert all(r.text == CREATED for r in answers[:5])
    refused = answers[5]
    assert refused.text == TOO_FAST and refused.headers["Content-Type"] == "text/html"
    assert 1 <= int(refused.headers["Retry-After"]) <= 12
    server.wait_output("Too many accounts created from this client address: retry in ")
    # A refused creation stores nothing; the accounts made log in.
    assert logs_in(server, "flood4") and not logs_in(server, "flood5")
    # Names already taken and empty fields are answered as before, not counted.
    assert "already in use" in create(requests.Session(), server, "flood0").text


def test_the_count_bound_answers_503_and_keeps_the_accounts(tessaloom):
    server = tessaloom(env={"TESSALOOM_ACCOUNTS_MAX": "3"})
    s = requests.Session()
    assert [create(s, server, f"n{i}").status_code for i in range(3)] == [200] * 3
    full = create(s, server, "n3")
    assert (full.status_code, full.reason, full.text) == (503, "Service Unavailable", FULL)
    assert "Set-Cookie" not in full.headers
    server.wait_output("Account limit reached (TESSALOOM_ACCOUNTS_MAX): no account created\n")
    assert logs_in(server, "n2") and not logs_in(server, "n3")


def test_long_names_reach_the_byte_bound_first(tessaloom):
    # 2000-character names: about 9 KB each as the bound counts them.
    server = tessaloom(env={"TESSALOOM_ACCOUNTS_MAX_BYTES": "70000", "TESSALOOM_ACCOUNTS_PER_MINUTE": "1000"})
    s = requests.Session()
    codes = [create(s, server, f"{i:04d}" + "x" * 1996, "p" * 2000).status_code for i in range(10)]
    assert codes == [200] * 7 + [503] * 3, codes
    server.wait_output("Account limit reached (TESSALOOM_ACCOUNTS_MAX_BYTES): no account created\n")
    assert create(s, server, "short").status_code == 200  # what is left still takes a short name


def run(env):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("TESSALOOM_")}
    clean.update(env)
    return subprocess.run([BINARY, f"http://127.0.0.1:{free_port()}/"], env=clean, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=30)


@pytest.mark.parametrize("name, value, why", [
    ("TESSALOOM_DIGEST_REALM", "a\r\nb", "must not hold a control character"),
    ("TESSALOOM_DIGEST_REALM", 'a"b', "which would end or escape the quoted realm"),
    ("TESSALOOM_BASIC_USER", "a:b", 'must not hold ":"'),
    ("TESSALOOM_BASIC_PASSWORD", "line\nbreak", "must not hold a control character"),
    ("TESSALOOM_ACCOUNTS_MAX", "0", "a whole number from 1 to"),
    ("TESSALOOM_ACCOUNTS_PER_MINUTE", "fast", "a whole number from 1 to"),
])
def test_auth_settings_that_cannot_work_stop_the_start(name, value, why):
    result = run({name: value})
    err = result.stderr.decode()
    assert result.returncode == 1, (result.returncode, err)
    assert err.startswith(f"testTessaloom: {name}") and why in err, err
    assert err.count("\n") == 1
    if "PASSWORD" in name:
        assert value not in err
    assert b"Press any key" not in result.stdout
