"""A private MIT Kerberos realm kept in one directory: its configuration, its
database, the service key HTTP/localhost in a keytab, and a KDC on a free
loopback port that is stopped by its process id.

Two users: the end-to-end tests make a throwaway realm in a temporary
directory (tests/e2e/kdc.py), and `scripts/run --kerberos` keeps one in
.local/kerberos between runs and serves through it:

    /usr/bin/python3 scripts/krb5realm.py serve DIRECTORY BINARY [PREFIX ...]

Nothing outside the directory is read or written: KRB5_CONFIG and
KRB5_KDC_PROFILE name private files, DNS is never asked (dns_lookup_kdc,
dns_canonicalize_hostname and rdns are off), the KDC listens on 127.0.0.1
only, and every password goes to the Kerberos tools on their standard input,
never on a command line that other users could read.
"""
import contextlib
import ctypes
import fcntl
import os
import pathlib
import secrets
import shlex
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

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


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def random_password() -> str:
    # 18 random bytes as 24 URL-safe characters, as scripts/run makes its others.
    return secrets.token_urlsafe(18)


def _end_with_parent():
    # Runs in a child process before exec: should whoever started it be killed
    # outright, the kernel sends the child SIGTERM, so no KDC outlives its run.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class CRealm:
    def __init__(self, directory, realm: str):
        self.dir = pathlib.Path(directory).resolve()
        self.realm = realm
        self.port = None
        self.keytab = self.dir / "http.keytab"
        self.ccache = self.dir / "ccache"
        self.krb5_conf = self.dir / "krb5.conf"
        self.kdc_conf = self.dir / "kdc.conf"
        self.database = self.dir / "principal"
        self.stash = self.dir / "stash"
        self.process = None

    # --- environments -----------------------------------------------------
    def env(self) -> dict:
        """The process environment for the Kerberos tools and clients of this realm."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("KRB5")}
        env.update({
            "KRB5_CONFIG": str(self.krb5_conf),
            "KRB5_KDC_PROFILE": str(self.kdc_conf),
            "KRB5CCNAME": f"FILE:{self.ccache}",
            "KRB5RCACHEDIR": str(self.dir),
        })
        return env

    def server_env(self) -> dict:
        """What the server needs: the private configuration and the service's keytab."""
        return {
            "KRB5_CONFIG": str(self.krb5_conf),
            "KRB5_KTNAME": f"FILE:{self.keytab}",
            "KRB5RCACHEDIR": str(self.dir),
        }

    def client_env(self) -> dict:
        """What a client needs: the configuration and its ticket cache."""
        return {"KRB5_CONFIG": str(self.krb5_conf), "KRB5CCNAME": f"FILE:{self.ccache}"}

    # --- configuration and database ---------------------------------------
    def configure(self, port: int):
        """Writes krb5.conf and kdc.conf for a KDC on 127.0.0.1:port."""
        self.port = port
        self.krb5_conf.write_text(f"""[libdefaults]
    default_realm = {self.realm}
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    ignore_acceptor_hostname = false
    udp_preference_limit = 1
[realms]
    {self.realm} = {{
        kdc = 127.0.0.1:{port}
    }}
[domain_realm]
    localhost = {self.realm}
""")
        self.kdc_conf.write_text(f"""[kdcdefaults]
    kdc_listen = 127.0.0.1:{port}
    kdc_tcp_listen = 127.0.0.1:{port}
[realms]
    {self.realm} = {{
        database_name = {self.database}
        key_stash_file = {self.stash}
        acl_file = {self.dir / 'kadm5.acl'}
        kdc_listen = 127.0.0.1:{port}
        kdc_tcp_listen = 127.0.0.1:{port}
        supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
        max_life = 10h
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
            raise RuntimeError(f"{' '.join(args[:2])} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
        return result

    def _kadmin(self, query: str, input_text=None):
        return self._run(TOOLS["kadmin.local"], "-r", self.realm, "-q", query, input_text=input_text)

    def has_database(self) -> bool:
        return self.database.exists() and self.stash.exists()

    def create_database(self):
        """A new, empty realm; its master key is random and kept only in the stash file."""
        master = random_password()
        self._run(TOOLS["kdb5_util"], "create", "-s", "-r", self.realm, input_text=f"{master}\n{master}\n")

    def principals(self) -> set:
        out = self._kadmin("listprincs").stdout
        return {line.strip() for line in out.splitlines() if "@" in line and " " not in line.strip()}

    def set_password(self, user: str, password: str):
        """Adds the user with this password, or gives an existing one this password."""
        command = "cpw" if f"{user}@{self.realm}" in self.principals() else "addprinc"
        result = self._kadmin(f"{command} {user}", input_text=f"{password}\n{password}\n")
        if "while" in result.stderr:  # kadmin.local reports failures only in words
            raise RuntimeError(f"kadmin.local {command} {user}: {result.stderr}")

    def add_service_key(self):
        """The key of HTTP/localhost, new and random, written to the keytab."""
        if f"{SERVICE}@{self.realm}" not in self.principals():
            self._kadmin(f"addprinc -randkey {SERVICE}")
        with contextlib.suppress(FileNotFoundError):
            self.keytab.unlink()
        self._kadmin(f"ktadd -k {self.keytab} {SERVICE}")
        if not self.keytab.exists():
            raise RuntimeError(f"kadmin.local wrote no keytab {self.keytab}")

    # --- the KDC ------------------------------------------------------------
    def start(self):
        """Starts the KDC in a session of its own (a Ctrl+C on the terminal is not
        meant for it) and waits until it listens."""
        log = open(self.dir / "krb5kdc.out", "wb")
        with log:
            self.process = subprocess.Popen([TOOLS["krb5kdc"], "-n", "-r", self.realm], env=self.env(),
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            start_new_session=True, preexec_fn=_end_with_parent)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.process = None
                raise RuntimeError("krb5kdc ended: " + (self.dir / "krb5kdc.out").read_text(errors="replace"))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"krb5kdc does not listen on 127.0.0.1:{self.port}")

    def stop(self):
        """Stops the KDC by its process id: SIGTERM, then SIGKILL after 10 s."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def kinit(self, principal: str, password: str, env=None):
        """A ticket-granting ticket for the principal in the realm's cache."""
        result = subprocess.run([TOOLS["kinit"], principal], env=env or self.env(), input=password + "\n",
                                capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"kinit {principal} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")


# --- scripts/run --kerberos ----------------------------------------------------
DEMO_REALM = "TESSALOOM.LOCAL"
DEMO_USER = "demo"


def _private_file(path: pathlib.Path, text: str):
    """Writes the file whole, readable by its owner only, replacing any older one."""
    temporary = path.with_name(path.name + ".tmp")
    with contextlib.suppress(FileNotFoundError):
        temporary.unlink()
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w") as file:
        file.write(text)
    os.replace(temporary, path)


def prepare_demo_realm(realm: CRealm) -> str:
    """Makes the realm on the first run and reuses it after; returns what was done."""
    password_file = realm.dir / "demo-password"
    done = []
    if not realm.has_database():
        # A half-made realm from an interrupted first run is made again whole.
        for name in ("principal", "principal.kadm5", "principal.kadm5.lock", "principal.ok", "stash",
                     realm.keytab.name, realm.ccache.name, password_file.name):
            with contextlib.suppress(FileNotFoundError):
                (realm.dir / name).unlink()
        realm.create_database()
        done.append("made the realm")
    if not password_file.exists():
        password = random_password()
        realm.set_password(DEMO_USER, password)
        _private_file(password_file, password + "\n")
        done.append(f"made the user {DEMO_USER} with a new random password")
    password_file.chmod(0o600)
    if not realm.keytab.exists():
        realm.add_service_key()
        done.append(f"made the key of {SERVICE}")
    return ", ".join(done)


def _quoted_env_line(key: str, value: str) -> str:
    return f"{key}={shlex.quote(value)}"


def write_client_env(realm: CRealm) -> pathlib.Path:
    path = realm.dir / "client.env"
    lines = ["# Source this (set -a; . client.env; set +a) to use the realm " + realm.realm + "."]
    lines += [_quoted_env_line(k, v) for k, v in realm.client_env().items()]
    _private_file(path, "\n".join(lines) + "\n")
    return path


def chromium_profile(realm: CRealm) -> pathlib.Path:
    """A Chromium profile whose Local State records that Negotiate challenges were
    seen: Chromium on Linux loads GSSAPI only then."""
    profile = realm.dir / "chromium"
    profile.mkdir(mode=0o700, exist_ok=True)
    local_state = profile / "Local State"
    if not local_state.exists():
        local_state.write_text('{"net": {"received_http_auth_negotiate_headers": true}}\n')
    return profile


def negotiate_url(prefixes) -> tuple:
    """The URL of ?negotiate through the first prefix that answers the host name
    localhost (the service key is HTTP/localhost), and whether there was one."""
    for prefix in prefixes:
        parts = urllib.parse.urlsplit(prefix)
        if parts.scheme.lower() != "http":
            continue
        host = (parts.hostname or "").lower()
        if host in ("localhost", "+", "*"):
            try:
                port = parts.port or 80
            except ValueError:  # the server refuses such a prefix itself, and says so
                continue
            path = parts.path or "/"
            return f"http://localhost:{port}{path}?negotiate", True
    return "http://localhost:PORT/?negotiate", False


def print_instructions(realm: CRealm, prefixes, client_env: pathlib.Path, profile: pathlib.Path):
    url, served = negotiate_url(prefixes)
    q = shlex.quote
    sandbox = " --no-sandbox" if os.geteuid() == 0 else ""
    lines = [
        f"run: to log in to the Negotiate page, in another shell (the password is in {realm.dir / 'demo-password'}):",
        f"    set -a; . {q(str(client_env))}; set +a",
        f"    kinit {DEMO_USER} <{q(str(realm.dir / 'demo-password'))}",
        f"    curl --negotiate -u : {q(url)}",
        "run: Chromium sends Negotiate only to hosts on its allowlist, and on Linux only once its profile's",
        "run: Local State records a Negotiate challenge; this profile does. From that shell, after kinit:",
        f"    chromium{sandbox} --user-data-dir={q(str(profile))} --auth-server-allowlist=localhost {q(url)}",
    ]
    if not served:
        lines.append("run: no prefix answers the host name localhost; add one, e.g. http://localhost:8080/,"
                     f" since the service key is {SERVICE}")
    print("\n".join(lines), file=sys.stderr, flush=True)


def serve(directory: pathlib.Path, binary: str, prefixes) -> int:
    missing_tools = missing()
    if missing_tools:
        print(f"run: --kerberos needs {', '.join(missing_tools)}: run scripts/setup", file=sys.stderr)
        return 1
    directory = pathlib.Path(directory)
    directory.mkdir(mode=0o700, parents=True, exist_ok=True)
    directory.chmod(0o700)
    lock = open(directory / "lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"run: another ./scripts/run --kerberos is using {directory}", file=sys.stderr)
        return 1

    server = None
    stopping = []

    def on_signal(number, _frame):
        # The terminal sends its Ctrl+C (and hang-up) to the server as well,
        # which stops by itself; a SIGTERM is meant for this process alone.
        stopping.append(number)
        if number == signal.SIGTERM and server is not None and server.poll() is None:
            server.send_signal(signal.SIGTERM)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)

    realm = CRealm(directory, DEMO_REALM)
    old_umask = os.umask(0o077)
    try:
        realm.configure(free_port())
        done = prepare_demo_realm(realm)
        client_env = write_client_env(realm)
        profile = chromium_profile(realm)
        realm.start()
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        realm.stop()
        print(f"run: the Kerberos realm could not be started: {error}", file=sys.stderr)
        return 1
    finally:
        os.umask(old_umask)

    try:
        print(f"run: Kerberos realm {realm.realm} in {directory}" + (f" ({done})" if done else " (reused)") +
              f"; its KDC listens on 127.0.0.1:{realm.port}, process {realm.process.pid}", file=sys.stderr)
        if stopping:
            return 128 + stopping[0]
        print_instructions(realm, prefixes, client_env, profile)
        env = dict(os.environ)
        env.update(realm.server_env())
        # Should this process be killed outright, the server stops as at a
        # SIGTERM, rather than serve on without its KDC.
        started = subprocess.Popen([binary, *prefixes], env=env, preexec_fn=_end_with_parent)
        # A SIGTERM that came while the server was being started was not passed on.
        if signal.SIGTERM in stopping:
            started.send_signal(signal.SIGTERM)
        server = started
        code = server.wait()
        return code if code >= 0 else 128 - code
    except OSError as error:
        print(f"run: {binary} could not be started: {error}", file=sys.stderr)
        return 1
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait()
        realm.stop()
        print("run: the Kerberos KDC has stopped", file=sys.stderr, flush=True)


def main(argv) -> int:
    if len(argv) >= 3 and argv[0] == "serve":
        return serve(pathlib.Path(argv[1]), argv[2], argv[3:])
    print("usage: krb5realm.py serve DIRECTORY BINARY [PREFIX ...]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
