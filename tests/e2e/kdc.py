"""A throwaway MIT Kerberos realm for the Negotiate tests, entirely in a temp dir.

    from kdc import CKdc

    with CKdc(tmp_path) as kdc:
        kdc.kinit()                      # a ticket cache for the test user
        server = tessaloom(env=kdc.server_env())
        subprocess.run(["curl", "--negotiate", "-u", ":", url], env=kdc.client_env())

Nothing outside the directory is read or written: KRB5_CONFIG and
KRB5_KDC_PROFILE name private files, the realm is private, DNS is never asked
(dns_lookup_kdc, dns_canonicalize_hostname and rdns are off) and the KDC
listens on a free loopback port. The KDC is stopped by its process id.
"""
import os
import pathlib
import secrets
import shutil
import socket
import subprocess
import time

REALM = "TESSALOOM.TEST"
USER = "alice"
SERVICE = "HTTP/localhost"

TOOLS = {
    "krb5kdc": "/usr/sbin/krb5kdc",
    "kdb5_util": "/usr/sbin/kdb5_util",
    "kadmin.local": "/usr/sbin/kadmin.local",
    "kinit": "/usr/bin/kinit",
    "klist": "/usr/bin/klist",
}


def missing() -> list:
    """The Kerberos tools this machine lacks (scripts/setup installs them)."""
    return [path for path in TOOLS.values() if not os.access(path, os.X_OK)]


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CKdc:
    def __init__(self, directory: pathlib.Path):
        lacking = missing()
        if lacking:
            raise AssertionError(f"the Kerberos tests need {', '.join(lacking)}: run scripts/setup")
        self.dir = pathlib.Path(directory) / "kdc"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = _free_port()
        self.password = secrets.token_urlsafe(18)
        self.user = USER
        self.principal = f"{USER}@{REALM}"
        self.keytab = self.dir / "http.keytab"
        self.ccache = self.dir / "ccache"
        self.krb5_conf = self.dir / "krb5.conf"
        self.kdc_conf = self.dir / "kdc.conf"
        self.process = None

    # The environment every Kerberos tool and client of the test shares.
    def env(self) -> dict:
        env = {k: v for k, v in os.environ.items() if not k.startswith("KRB5")}
        env.update({
            "KRB5_CONFIG": str(self.krb5_conf),
            "KRB5_KDC_PROFILE": str(self.kdc_conf),
            "KRB5CCNAME": f"FILE:{self.ccache}",
            "KRB5RCACHEDIR": str(self.dir),
            "KRB5_TRACE": str(self.dir / "trace.log"),
        })
        return env

    def server_env(self) -> dict:
        """What the server needs: the private config and the service's keytab."""
        return {
            "KRB5_CONFIG": str(self.krb5_conf),
            "KRB5_KTNAME": f"FILE:{self.keytab}",
            "KRB5RCACHEDIR": str(self.dir),
        }

    def client_env(self, ticket: bool = True) -> dict:
        env = self.env()
        if not ticket:
            env["KRB5CCNAME"] = f"FILE:{self.dir / 'no-ticket'}"
        return env

    def _write_config(self):
        self.krb5_conf.write_text(f"""[libdefaults]
    default_realm = {REALM}
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    ignore_acceptor_hostname = false
    udp_preference_limit = 1
[realms]
    {REALM} = {{
        kdc = 127.0.0.1:{self.port}
    }}
[domain_realm]
    localhost = {REALM}
""")
        self.kdc_conf.write_text(f"""[kdcdefaults]
    kdc_listen = 127.0.0.1:{self.port}
    kdc_tcp_listen = 127.0.0.1:{self.port}
[realms]
    {REALM} = {{
        database_name = {self.dir / 'principal'}
        key_stash_file = {self.dir / 'stash'}
        acl_file = {self.dir / 'kadm5.acl'}
        kdc_listen = 127.0.0.1:{self.port}
        kdc_tcp_listen = 127.0.0.1:{self.port}
        supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
        max_life = 1h
    }}
[logging]
    kdc = FILE:{self.dir / 'kdc.log'}
    default = FILE:{self.dir / 'kdc.log'}
""")
        (self.dir / "kadm5.acl").write_text("")

    def _run(self, *args, input_text=None):
        result = subprocess.run(list(args), env=self.env(), input=input_text, capture_output=True, text=True,
                                timeout=60)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(args[:2])} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
        return result

    def _kadmin(self, query: str):
        return self._run(TOOLS["kadmin.local"], "-r", REALM, "-q", query)

    def start(self):
        self._write_config()
        self._run(TOOLS["kdb5_util"], "create", "-s", "-r", REALM, "-P", secrets.token_urlsafe(24))
        self._kadmin(f"addprinc -pw {self.password} {USER}")
        self._kadmin(f"addprinc -randkey {SERVICE}")
        self._kadmin(f"ktadd -k {self.keytab} {SERVICE}")
        self.process = subprocess.Popen([TOOLS["krb5kdc"], "-n", "-r", REALM], env=self.env(),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"krb5kdc ended: {self.process.stderr.read().decode(errors='replace')}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.02)
        raise AssertionError("krb5kdc does not listen")

    def kinit(self):
        """A ticket-granting ticket for the test user in the private cache."""
        self._run(TOOLS["kinit"], self.principal, input_text=self.password + "\n")
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def log(self) -> str:
        parts = []
        for name in ("kdc.log", "trace.log"):
            path = self.dir / name
            if path.exists():
                parts.append(f"--- {name}\n" + path.read_text(errors="replace")[-4000:])
        return "\n".join(parts)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
