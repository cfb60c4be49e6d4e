"""Helpers shared by the NTLM and Negotiate end-to-end tests."""
import os
import pathlib
import re
import secrets
import subprocess

CURL = "/usr/bin/curl"
NTLM_PAGE = ('<html><head><meta charset="UTF-8"><title>Demo for Tessaloom</title></head>'
             '<p>This page is protected using NTLM authentication</html>')
NEGOTIATE_PAGE = NTLM_PAGE.replace("using NTLM", "using Negotiate")
CLEARED_COOKIE = "SSPISID=; expires=Thu, 01 Jan 1970 00:00:00 GMT"


class CNtlmUser:
    def __init__(self, domain="TESTDOM", user="alice", password=None):
        self.domain = domain
        self.user = user
        self.password = password or secrets.token_urlsafe(15)

    @property
    def qualified(self) -> str:
        return f"{self.domain}\\{self.user}"


def write_user_file(directory: pathlib.Path, users) -> pathlib.Path:
    """An NTLM_USER_FILE in gss-ntlmssp's format, readable by its owner only."""
    path = pathlib.Path(directory) / "ntlm-users"
    lines = ["# test users"] + [f"{u.domain}:{u.user}:{u.password}" for u in users]
    path.write_text("\n".join(lines) + "\n")
    path.chmod(0o600)
    return path


def legacy_openssl_conf(directory: pathlib.Path) -> pathlib.Path:
    """An OPENSSL_CONF that enables the legacy provider (MD4) for Python clients."""
    path = pathlib.Path(directory) / "openssl-legacy.cnf"
    path.write_text("""openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
legacy = legacy_sect
[default_sect]
activate = 1
[legacy_sect]
activate = 1
""")
    return path


def curl(*args, env=None, timeout=60):
    """curl's status code, number of connections and verbose output (headers)."""
    result = subprocess.run(
        [CURL, "-sS", "-v", "-o", "-", "-w", "\n%{http_code} %{num_connects}\n", *args],
        env=env, capture_output=True, text=True, timeout=timeout)
    lines = result.stdout.rstrip("\n").split("\n")
    code, connects = lines[-1].split()
    return int(code), int(connects), "\n".join(lines[:-1]), result.stderr


def session_ids(output: str) -> list:
    return re.findall(r"Creating (?:NTLM|Negotiate) session cookie of ([0-9a-f]{32})", output)


def assert_in_order(output: str, patterns) -> None:
    """Each regular expression matches after the one before it."""
    at = 0
    for pattern in patterns:
        match = re.compile(pattern, re.MULTILINE).search(output, at)
        assert match, f"{pattern!r} not found after position {at} in:\n{output}"
        at = match.end()


def clean_env(**extra) -> dict:
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TESSALOOM_", "KRB5", "NTLM_USER_FILE", "http_proxy", "https_proxy",
                                "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"))}
    env.update(extra)
    return env
