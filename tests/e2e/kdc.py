"""A throwaway MIT Kerberos realm for the Negotiate tests, entirely in a temp dir.

    from kdc import CKdc

    with CKdc(tmp_path) as kdc:
        kdc.kinit()                      # a ticket cache for the test user
        server = tessaloom(env=kdc.server_env())
        subprocess.run(["curl", "--negotiate", "-u", ":", url], env=kdc.client_env())

The realm itself is scripts/krb5realm.py's, the one `scripts/run --kerberos`
keeps: nothing outside the directory is read or written, DNS is never asked,
the KDC listens on a free loopback port and is stopped by its process id.
"""
import pathlib
import secrets
import shutil
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import krb5realm  # noqa: E402
from krb5realm import SERVICE, TOOLS, missing  # noqa: E402,F401 - re-exported for the tests
from processes import free_port  # noqa: E402

REALM = "TESSALOOM.TEST"
USER = "alice"


class CKdc:
    def __init__(self, directory: pathlib.Path):
        lacking = missing()
        if lacking:
            raise AssertionError(f"the Kerberos tests need {', '.join(lacking)}: run scripts/setup")
        self.dir = pathlib.Path(directory) / "kdc"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.realm = krb5realm.CRealm(self.dir, REALM)
        self.password = secrets.token_urlsafe(18)
        self.user = USER
        self.principal = f"{USER}@{REALM}"
        self.keytab = self.realm.keytab
        self.ccache = self.realm.ccache
        self.krb5_conf = self.realm.krb5_conf
        self.kdc_conf = self.realm.kdc_conf

    @property
    def port(self) -> int:
        return self.realm.port

    @property
    def process(self):
        return self.realm.process

    # The environment every Kerberos tool and client of the test shares.
    def env(self) -> dict:
        env = self.realm.env()
        env["KRB5_TRACE"] = str(self.dir / "trace.log")
        return env

    def server_env(self) -> dict:
        """What the server needs: the private config and the service's keytab."""
        return self.realm.server_env()

    def client_env(self, ticket: bool = True) -> dict:
        env = self.env()
        if not ticket:
            env["KRB5CCNAME"] = f"FILE:{self.dir / 'no-ticket'}"
        return env

    def start(self):
        try:
            self.realm.configure(free_port())
            self.realm.create_database()
            self.realm.set_password(USER, self.password)
            self.realm.add_service_key()
            self.realm.start()
        except RuntimeError as error:
            raise AssertionError(str(error)) from None
        return self

    def kinit(self):
        """A ticket-granting ticket for the test user in the private cache."""
        try:
            self.realm.kinit(self.principal, self.password, env=self.env())
        except RuntimeError as error:
            raise AssertionError(str(error)) from None
        return self

    def stop(self):
        self.realm.stop()

    def log(self) -> str:
        parts = []
        for name in ("kdc.log", "trace.log", "krb5kdc.out"):
            path = self.dir / name
            if path.exists():
                parts.append(f"--- {name}\n" + path.read_text(errors="replace")[-4000:])
        return "\n".join(parts)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
