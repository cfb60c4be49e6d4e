"""The entry point: usage, start failures and their exit codes, the prefix
lines, and the ways the running server is ended (a key on a terminal, SIGINT,
SIGTERM, a byte on a non-terminal input) while a request is in flight."""
import fcntl
import os
import re
import signal
import socket
import subprocess
import termios
import threading
import time

import pytest

from conftest import BINARY, free_port, wait_for_port
from httpraw import CRawResponse, send
from processes import wait_until

PRESS = "Press any key to shutdown!"


def run(args, timeout=30, **kwargs):
    return subprocess.run([BINARY, *args], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          **kwargs)


def exit_status(code):
    """What the process reports for a 32-bit code: its low byte, or 1."""
    low = code & 0xFF
    return 1 if low == 0 and code != 0 else low


def test_no_argument_prints_usage_without_line_break():
    result = run([])
    assert result.stdout == b"Usage: testTessaloom <URL1> [URL2]..."
    assert result.returncode == 0


def test_malformed_prefix_fails_the_start():
    result = run(["nonsense"])
    assert result.stdout.decode() == ("Listening on URL: nonsense\n"
                                      "Failed to start web server, Error:80070057\n")
    assert result.returncode == exit_status(0x80070057)


def test_port_held_by_another_process_fails_the_start():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        good = f"http://127.0.0.1:{free_port()}/"
        result = run([good, f"http://127.0.0.1:{port}/"])
    out = result.stdout.decode()
    assert out.endswith("Failed to start web server, Error:80070020\n"), out
    assert out.count("Listening on URL: ") == 2
    assert result.returncode == exit_status(0x80070020)
    assert PRESS not in out


def advice(result):
    """The line on standard error that says what a failed start means."""
    lines = [line for line in result.stderr.decode().splitlines() if line.startswith("testTessaloom: ")]
    assert len(lines) == 1, result.stderr
    return lines[0][len("testTessaloom: "):]


@pytest.mark.parametrize("prefix, code, words", [
    ("http://localhost:8080", 0x80070057,
     'the prefix "http://localhost:8080" is malformed: it has no trailing /: write "http://localhost:8080/"'),
    ("htp://localhost:8080/", 0x80070057, 'the prefix "htp://localhost:8080/" is malformed: its scheme "htp" is unknown'),
    ("http://localhost:80800/", 0x80070057, 'its port "80800" is out of range: a port is a number from 1 to 65535'),
    ("localhost:8080", 0x80070057, 'the prefix "localhost:8080" is malformed: it has no scheme'),
    ("http://:8080/", 0x80070057, 'the prefix "http://:8080/" is malformed: it has no host'),
])
def test_a_malformed_prefix_is_explained_after_the_code(prefix, code, words):
    result = run([f"http://127.0.0.1:{free_port()}/", prefix])
    assert result.stdout.decode().endswith(f"Failed to start web server, Error:{code:08X}\n")
    assert result.returncode == exit_status(code)
    assert words in advice(result)


def test_a_port_in_use_is_named_after_the_code():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        result = run([f"http://127.0.0.1:{free_port()}/", f"http://localhost:{port}/"])
    assert result.stdout.decode().endswith("Failed to start web server, Error:80070020\n")
    assert advice(result) == (f'port {port} (of "http://localhost:{port}/") is in use: another program holds it; '
                              "stop that program, or give another port")


def test_one_port_for_http_and_https_is_named_after_the_code():
    port = free_port()
    result = run([f"https://localhost:{port}/", f"http://127.0.0.1:{port}/"])
    assert result.stdout.decode().endswith("Failed to start web server, Error:800700B7\n")
    assert result.returncode == exit_status(0x800700B7)
    assert advice(result).startswith(f'port {port} was given both http and https ("https://localhost:{port}/" and '
                                     f'"http://127.0.0.1:{port}/")')


def test_a_start_that_succeeds_says_nothing_more(tessaloom):
    server = tessaloom()
    out = server.wait_output(PRESS)
    assert "testTessaloom: " not in out
    assert server.stop() == 0


@pytest.mark.parametrize("name, value, range_text", [
    ("TESSALOOM_HTTP_IO_THREADS", "1e20", "a whole number from 1 to 64"),
    ("TESSALOOM_HTTP_QUEUE_LENGTH", "-5", "a whole number from 1 to 65535"),
    ("TESSALOOM_HTTP_IDLE_SECONDS", "abc", "a number of seconds from 0.001 to 65535"),
])
def test_a_setting_out_of_its_range_stops_the_start(name, value, range_text):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALOOM_")}
    env[name] = value
    result = run([f"http://127.0.0.1:{free_port()}/"], env=env)
    err = result.stderr.decode()
    assert f'{name}="{value}"' in err and range_text in err, err
    assert result.returncode == 1
    assert PRESS not in result.stdout.decode()


def test_prefix_of_a_running_server_fails_a_second_one(tessaloom):
    first = tessaloom()
    result = run([first.url])
    match = re.search(r"Failed to start web server, Error:(8007[0-9A-F]{4})\n$", result.stdout.decode())
    assert match, result.stdout
    assert result.returncode == exit_status(int(match.group(1), 16))
    assert send(first.port, "GET", "/").status == 200


def test_two_prefixes_two_lines_then_both_served(tessaloom):
    port, other = free_port(), free_port()
    prefixes = [f"http://localhost:{port}/", f"http://127.0.0.1:{other}/only/"]
    server = tessaloom(prefixes=prefixes, port=port)
    out = server.wait_output(PRESS)
    # Standard error is merged in here: leave out the security package's start-up note.
    out = "".join(line for line in out.splitlines(keepends=True) if not line.startswith("Negotiate: "))
    assert out.startswith(f"Listening on URL: {prefixes[0]}\nListening on URL: {prefixes[1]}\n{PRESS}\n")
    assert send(port, "GET", "/").status == 200
    assert send(other, "GET", "/only/").status == 200
    assert server.stop() == 0


def test_end_of_input_does_not_end_the_server(tessaloom):
    server = tessaloom()
    server.wait_output(PRESS)
    server.process.stdin.close()
    # The console is polled once a second: give it two polls to misbehave.
    time.sleep(2.5)
    assert server.process.poll() is None
    assert send(server.port, "GET", "/").status == 200
    assert server.stop() == 0


class CInFlight:
    """A POST whose body is held back, so that its handler may be running (or
    the request queued) when the server is told to stop."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall((f"POST /postecho HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: close\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\n"
                           "data=").encode())

    def finish(self):
        try:
            self.sock.sendall(b"test")
        except OSError:
            pass
        chunks = []
        try:
            while chunk := self.sock.recv(65536):
                chunks.append(chunk)
        except OSError:
            pass
        self.sock.close()
        return CRawResponse(b"".join(chunks)) if chunks else None


def start_on_pty(port):
    """The server with a new pseudo-terminal as its controlling terminal."""
    master, slave = os.openpty()
    process = subprocess.Popen(
        [BINARY, f"http://localhost:{port}/"], stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0), close_fds=True)
    output = []

    def read():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:
                return
            if not data:
                return
            output.append(data.decode("utf-8", "replace"))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return process, master, slave, output, reader


def wait_text(output, text, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in "".join(output):
            return
        time.sleep(0.02)
    raise AssertionError(f"{text!r} not printed: {''.join(output)!r}")


@pytest.mark.parametrize("how", ["key", "sigint"])
def test_terminal_key_or_ctrl_c_ends_the_server_in_order(how):
    port = free_port()
    process, master, slave, output, reader = start_on_pty(port)
    try:
        wait_text(output, PRESS)
        wait_for_port(port)
        # Any key counts at once (no Enter): the terminal goes non-canonical.
        wait_until(lambda: not termios.tcgetattr(slave)[3] & termios.ICANON, "the terminal is still in canonical mode")
        inflight = CInFlight(port)
        time.sleep(0.2)
        if how == "key":
            os.write(master, b"q")
        else:
            process.send_signal(signal.SIGINT)
        time.sleep(1.5)  # one poll: the server is now stopping
        response = inflight.finish()
        assert process.wait(timeout=30) == 0
        # The request was either being handled, and then it got its whole
        # response, or still queued, and then it got none.
        if response is not None:
            assert response.status in (200, 501)
            assert len(response.body) == int(response.header("Content-Length") or 0)
        mode = termios.tcgetattr(slave)
        assert mode[3] & termios.ICANON and mode[3] & termios.ECHO
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(slave)
        os.close(master)
        reader.join(timeout=5)


def test_a_byte_on_a_pipe_counts_as_a_key(tessaloom):
    server = tessaloom()
    server.wait_output(PRESS)
    server.process.stdin.write(b"\n")
    server.process.stdin.flush()
    assert server.process.wait(timeout=30) == 0


def test_sigterm_ends_the_server_with_0(tessaloom):
    server = tessaloom()
    server.wait_output(PRESS)
    assert send(server.port, "GET", "/").status == 200
    assert server.stop() == 0


@pytest.mark.parametrize("keytab, noted", [
    ("missing", False),  # Kerberos never set up: nothing to say
    ("garbage", False),  # to MIT Kerberos, as good as empty
    ("named", True),     # KRB5_KTNAME names one, even a missing one
])
def test_the_kerberos_note_only_where_kerberos_was_set_up(tessaloom, tmp_path, keytab, noted):
    default = tmp_path / "default.keytab"
    if keytab == "garbage":
        default.write_bytes(b"not a keytab")
    config = tmp_path / "krb5.conf"
    config.write_text(f"[libdefaults]\n    default_keytab_name = FILE:{default}\n")
    env = {"KRB5_CONFIG": str(config)}
    if keytab == "named":
        env["KRB5_KTNAME"] = f"FILE:{tmp_path / 'named.keytab'}"
    server = tessaloom(env=env)
    out = server.wait_output(PRESS)
    assert ("Negotiate: no usable Kerberos key" in out) == noted, out
    assert server.stop() == 0
