"""Shared fixture: start the real testTessaloom binary on a free loopback port.

    def test_home(tessaloom):
        server = tessaloom()                       # or tessaloom(env={...}, cwd=path)
        r = requests.get(server.url)
        assert "Got GET request" in server.output()

The server is stopped (by its process id) when the test ends; servers from
`tessaloom_module` live until the test module ends.
"""
import os
import pathlib
import socket
import subprocess
import threading
import time
import urllib.request
import uuid

import pytest

from kdc import CKdc
from processes import PORT_IN_USE, free_port, stop_process  # noqa: F401 - free_port is used by other test files
from sanitizer_reports import assert_no_sanitizer_report

BINARY = os.environ.get("TESSALOOM_BINARY", "")
SOURCE_DIR = pathlib.Path(os.environ.get("TESSALOOM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


READY_MARK = "Press any key to shutdown!"


def wait_for_port(port: int, host: str = "127.0.0.1", timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {host}:{port} after {timeout}s")


class CServerProcess:
    def __init__(self, args, env, cwd, port, host):
        self.port = port
        self.host = host
        self.url = f"http://{host}:{port}/"
        self._lines = []
        self._lock = threading.Lock()
        self.process = subprocess.Popen(
            [BINARY, *args], env=env, cwd=cwd, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            with self._lock:
                self._lines.append(raw.decode("utf-8", "replace"))

    def output(self) -> str:
        """Everything the server printed so far (stdout and stderr)."""
        with self._lock:
            return "".join(self._lines)

    def settled_output(self, timeout: float = 10.0) -> str:
        """The output once everything traced before this call has been read:
        the reader thread may lag behind a response the test already has, so a
        request of our own is traced after them, and its line waited for."""
        mark = f"?settled-{uuid.uuid4().hex}"
        with urllib.request.urlopen(self.url + mark, timeout=timeout) as r:
            r.read()
        return self.wait_output(mark, timeout)

    def wait_output(self, text: str, timeout: float = 10.0) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.output()
            if text in out:
                return out
            time.sleep(0.02)
        raise AssertionError(f"{text!r} not printed; output was:\n{self.output()}")

    def stop(self, timeout: float = 30.0) -> int:
        """Ends the server as a user would (SIGTERM to its pid) and returns its exit code."""
        return stop_process(self.process, self._reader, timeout)


class CServerFactory:
    """Starts servers and stops every one of them at the end."""

    def __init__(self, default_cwd):
        self._default_cwd = default_cwd
        self._started = []

    def __call__(self, env=None, cwd=None, prefixes=None, host="localhost", wait=True, port=None):
        # A port of its own choosing that something outside the tests took
        # meanwhile means another port, not a failed test.
        own_port = port is None and prefixes is None
        for _ in range(20):
            server = self._start(env, cwd, prefixes, host, port or free_port())
            if not wait or self._started_on(server):
                return server
            if not (own_port and PORT_IN_USE in server.output()):
                raise AssertionError(f"server did not start; output:\n{server.output()}")
        raise AssertionError("no free port for the server after 20 tries")

    def _start(self, env, cwd, prefixes, host, port):
        args = prefixes if prefixes is not None else [f"http://{host}:{port}/"]
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALOOM_")}
        full_env.update(env or {})
        server = CServerProcess(args, full_env, str(cwd or self._default_cwd), port,
                                "127.0.0.1" if host in ("localhost", "+", "*") else host)
        if host == "localhost":
            server.url = f"http://localhost:{port}/"
        self._started.append(server)
        return server

    @staticmethod
    def _started_on(server, timeout: float = 30.0) -> bool:
        """Whether the server listens on its port; false once it has ended
        without (or did not within the timeout, after which it is stopped)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=0.5):
                    pass
                # The port listens from the moment its prefix is added, but
                # requests get 503 until the queue is bound to it, which the
                # server says by asking for the key that stops it.
                ready = time.monotonic() + 5
                while READY_MARK not in server.output() and time.monotonic() < ready:
                    if server.process.poll() is not None:
                        break
                    time.sleep(0.02)
                return True
            except OSError:
                if server.process.poll() is not None:
                    server.stop()  # collects the rest of its output
                    return False
                time.sleep(0.05)
        server.stop()
        return False

    def stop_all(self):
        for server in self._started:
            server.stop()
        # A sanitizer build reports what it found when the server ends; any
        # report fails the test that ran the server.
        for server in self._started:
            assert_no_sanitizer_report(server.output())


def _check_binary():
    if not BINARY or not os.path.exists(BINARY):
        pytest.fail("TESSALOOM_BINARY does not name the built server")


@pytest.fixture
def tessaloom(tmp_path):
    """Factory: tessaloom(env=None, cwd=None, prefixes=None, host="localhost", wait=True, port=None)."""
    _check_binary()
    factory = CServerFactory(tmp_path)
    yield factory
    factory.stop_all()


@pytest.fixture(scope="module")
def tessaloom_module(tmp_path_factory):
    """The same factory, with servers shared by all tests of a module (for
    tests that leave no state behind, so that each need not wait for a start
    and a stop)."""
    _check_binary()
    factory = CServerFactory(tmp_path_factory.mktemp("tessaloom"))
    yield factory
    factory.stop_all()


@pytest.fixture
def kdc(tmp_path):
    """A throwaway Kerberos realm in the test's own directory, stopped at its end."""
    with CKdc(tmp_path) as realm:
        yield realm
