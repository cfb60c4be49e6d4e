"""Unfinished handshakes are bounded per kind: a flood of bare Digest
requests, which anyone can send, never evicts an NTLM login half-way."""
import subprocess

from sspi_util import CNtlmUser, clean_env, legacy_openssl_conf, write_user_file

USER = CNtlmUser()
# More than the 10,000 Digest challenges the cache keeps.
FLOOD = 10_500

SCRIPT = r"""
import base64, sys, threading
import requests
from ntlm_auth import ntlm

url, domain, user, password, flood = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
context = ntlm.NtlmContext(user, password, domain=domain, ntlm_compatibility=3)
s = requests.Session()
first = s.get(url + "?ntlm", headers={"Authorization": "NTLM " + base64.b64encode(context.step()).decode()},
              timeout=30)
assert first.status_code == 401, first.status_code
challenge = base64.b64decode(first.headers["WWW-Authenticate"].split(" ", 1)[1])

def digests(count):
    with requests.Session() as d:
        for _ in range(count):
            assert d.get(url + "?digest", timeout=30).status_code == 401

workers = [threading.Thread(target=digests, args=(flood // 4,)) for _ in range(4)]
for w in workers: w.start()
for w in workers: w.join()

last = s.get(url + "?ntlm", headers={"Authorization": "NTLM " + base64.b64encode(context.step(challenge)).decode()},
             timeout=30)
print(last.status_code)
"""


def test_an_ntlm_login_survives_a_digest_challenge_flood_between_its_legs(tessaloom, tmp_path):
    users = write_user_file(tmp_path, [USER])
    server = tessaloom(env={"NTLM_USER_FILE": str(users)})
    env = clean_env(OPENSSL_CONF=str(legacy_openssl_conf(tmp_path)))
    result = subprocess.run(["/usr/bin/python3", "-c", SCRIPT, server.url, USER.domain, USER.user, USER.password,
                             str(FLOOD)], env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "200", result.stdout
    out = server.wait_output("Returning 200 NTLM authenticated response\n", timeout=60)
    # The flood did reach the Digest bound: its oldest challenges went.
    assert "Removed not completed session " in out
