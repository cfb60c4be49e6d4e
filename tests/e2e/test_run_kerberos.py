"""`./scripts/run --kerberos`: a newcomer's Kerberos realm, kept in the run's
local directory (TESSALOOM_LOCAL_DIR, so the developer's .local is not
touched), with the built binary (TESSALOOM_RUN_BINARY, so nothing is built).
Every run is checked to leave no process behind, its KDC above all."""
import os
import pathlib
import re
import shlex
import signal
import stat
import subprocess
import threading

import pytest

import browser
from conftest import BINARY, SOURCE_DIR, wait_for_port
from processes import free_port, stop_process, wait_until
from sanitizer_reports import assert_no_sanitizer_report
from sspi_util import NEGOTIATE_PAGE

RUN = SOURCE_DIR / "scripts" / "run"
SCENARIO = pathlib.Path(__file__).resolve().parent / "negotiate_chromium.mjs"


def session_members(session: int) -> list:
    """The processes of a session that are still alive (zombies excluded)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            text = pathlib.Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[3]) == session and fields[0] != "Z":
            members.append(int(entry))
    return members


class CRun:
    """One `scripts/run` in a session of its own: its terminal's Ctrl+C is a
    SIGINT to the session's process group, a key is a byte on its standard input."""

    def __init__(self, local: pathlib.Path, args=("--kerberos", "{url}"), wait=True):
        self.port = free_port()
        self.url = f"http://localhost:{self.port}/"
        args = [argument.format(url=self.url) for argument in args]
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TESSALOOM_", "KRB5")) and k != "NTLM_USER_FILE"}
        env.update({"TESSALOOM_LOCAL_DIR": str(local), "TESSALOOM_RUN_BINARY": BINARY})
        self.process = subprocess.Popen([str(RUN), *args],
                                        env=env, cwd=str(local.parent), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self._lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.kdc_pid = None
        if wait:
            try:
                wait_until(lambda: "Press any key to shutdown!" in self.output() or self.process.poll() is not None,
                           "the server to start")
                assert self.process.poll() is None, self.output()
                wait_for_port(self.port)
            except BaseException:
                self.kill()
                raise
        self._find_kdc()

    def _find_kdc(self):
        match = re.search(r"its KDC listens on 127\.0\.0\.1:\d+, process (\d+)", self.output())
        if match:
            self.kdc_pid = int(match.group(1))

    def _read(self):
        for raw in self.process.stdout:
            with self._lock:
                self._lines.append(raw.decode("utf-8", "replace"))

    def output(self) -> str:
        with self._lock:
            return "".join(self._lines)

    def press_key(self):
        self.process.stdin.write(b"q")
        self.process.stdin.flush()

    def ctrl_c(self):
        os.killpg(self.process.pid, signal.SIGINT)

    def sigterm(self):
        self.process.send_signal(signal.SIGTERM)

    def wait(self) -> int:
        """Waits for the run to end; it must leave no process of its own behind."""
        code = self.process.wait(timeout=60)
        self._reader.join(timeout=5)
        self._find_kdc()
        wait_until(lambda: not session_members(self.process.pid), "the run's processes to end", bound=10)
        if self.kdc_pid is not None:
            wait_until(lambda: not os.path.exists(f"/proc/{self.kdc_pid}"), "the KDC to end", bound=10)
        assert_no_sanitizer_report(self.output())
        return code

    def kill(self):
        for pid in session_members(self.process.pid):
            os.kill(pid, signal.SIGKILL)
        if self.kdc_pid is not None and os.path.exists(f"/proc/{self.kdc_pid}"):
            os.kill(self.kdc_pid, signal.SIGKILL)
        stop_process(self.process, self._reader)


@pytest.fixture
def runs():
    started = []

    def start(*args, **kwargs):
        run = CRun(*args, **kwargs)
        started.append(run)
        return run

    yield start
    for run in started:
        if run.process.poll() is None or session_members(run.process.pid):
            run.kill()


def client_env(kerberos: pathlib.Path) -> dict:
    """client.env read as the shell sources it."""
    values = {}
    for line in (kerberos / "client.env").read_text().splitlines():
        if line and not line.startswith("#"):
            key, _, value = shlex.split(line)[0].partition("=")
            values[key] = value
    return values


def shell_login(kerberos: pathlib.Path, url: str, kinit: bool = True) -> subprocess.CompletedProcess:
    """What the run tells a newcomer to type in another shell."""
    steps = [f"set -a; . {shlex.quote(str(kerberos / 'client.env'))}; set +a"]
    if kinit:
        steps.append(f"kinit demo <{shlex.quote(str(kerberos / 'demo-password'))} >/dev/null")
    steps.append(f"curl -sS -w '\\n%{{http_code}}' --negotiate -u : {shlex.quote(url + '?negotiate')}")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KRB5")}
    return subprocess.run(["bash", "-c", " && ".join(steps)], env=env, capture_output=True, text=True, timeout=60)


def mode(path: pathlib.Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def test_a_first_run_serves_negotiate_to_curl_and_chromium(runs, tmp_path, monkeypatch):
    local = tmp_path / "local"
    run = runs(local)
    kerberos = local / "kerberos"
    assert run.kdc_pid is not None, run.output()
    assert mode(kerberos) == 0o700
    assert mode(kerberos / "demo-password") == 0o600
    password = (kerberos / "demo-password").read_text().strip()
    assert len(password) >= 20
    assert password not in run.output()
    assert set(client_env(kerberos)) == {"KRB5_CONFIG", "KRB5CCNAME"}
    # What to type comes before the server starts.
    out = run.output()
    before = out[:out.index("Listening on URL:")]
    for text in ("client.env", "kinit demo", f"curl --negotiate -u : '{run.url}?negotiate'",
                 "--auth-server-allowlist=localhost", "Local State"):
        assert text in before, out

    result = shell_login(kerberos, run.url)
    assert result.returncode == 0, f"{result.stderr}\n{run.output()}"
    body, code = result.stdout.rsplit("\n", 1)
    assert (code, body) == ("200", NEGOTIATE_PAGE), run.output()
    wait_until(lambda: "Impersonated client name is: demo\n" in run.output(), "the trace to name demo", bound=10)

    # Chromium with the ticket kinit left, through the environment client.env gives.
    for name, value in client_env(kerberos).items():
        monkeypatch.setenv(name, value)
    result = browser.run(SCENARIO, run.url)
    assert result["status"] == 200, f"{result}\n{run.output()}"
    assert result["body"] == NEGOTIATE_PAGE

    run.sigterm()
    assert run.wait() == 0, run.output()
    assert "run: the Kerberos KDC has stopped" in run.output()


def test_a_later_run_reuses_the_realm(runs, tmp_path):
    local = tmp_path / "local"
    kerberos = local / "kerberos"
    first = runs(local)
    assert shell_login(kerberos, first.url).stdout.endswith("\n200"), first.output()
    password = (kerberos / "demo-password").read_bytes()
    keytab = (kerberos / "http.keytab").read_bytes()
    first.press_key()
    assert first.wait() == 0, first.output()

    second = runs(local)
    assert "(reused)" in second.output(), second.output()
    assert second.kdc_pid != first.kdc_pid
    assert (kerberos / "demo-password").read_bytes() == password
    assert (kerberos / "http.keytab").read_bytes() == keytab
    # The same key and user: the first run's ticket still opens the page.
    result = shell_login(kerberos, second.url, kinit=False)
    assert result.stdout.endswith("\n200"), f"{result.stderr}\n{second.output()}"
    second.ctrl_c()
    assert second.wait() == 0, second.output()


def test_a_failed_start_stops_the_kdc(runs, tmp_path):
    run = runs(tmp_path / "local", ("--kerberos", "http://localhost:notaport/"), wait=False)
    assert run.wait() == 87, run.output()
    assert run.kdc_pid is not None, run.output()
    assert "Failed to start web server" in run.output()
    assert "run: the Kerberos KDC has stopped" in run.output()


def test_without_kerberos_nothing_changes(runs, tmp_path):
    local = tmp_path / "local"
    run = runs(local, ("{url}",))
    assert run.kdc_pid is None
    assert not (local / "kerberos").exists()
    assert "run: Kerberos" not in run.output() and "KDC" not in run.output()
    run.press_key()
    assert run.wait() == 0, run.output()
