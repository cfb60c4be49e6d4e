"""A console that stops reading: standard output goes to a pipe that nobody
reads while clients send requests whose traces are large (padded NTLM
tokens). The trace text waiting for the console stays bounded, and the server
still stops after SIGTERM, saying on standard error how much it dropped."""
import os
import re
import socket
import subprocess
import threading
import time

from conftest import BINARY, wait_for_port
from processes import free_port, memory_kib, stop_process
from sanitizer_reports import assert_no_sanitizer_report

CONNECTIONS = 30
REQUESTS_PER_CONNECTION = 50
TOKEN_CHARS = 60_000


def test_a_stalled_console_keeps_memory_bounded_and_the_server_stops(tmp_path):
    port = free_port()
    errors = tmp_path / "stderr.txt"
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALOOM_")}
    env["TMPDIR"] = str(tmp_path)
    # Freed memory held back by the address sanitizer would hide what the
    # server keeps; a plain build ignores the setting.
    env["ASAN_OPTIONS"] = ",".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=1"]))
    # Nobody reads the pipe: once its buffer is full, every write to it waits.
    out_read, out_write = os.pipe()
    with open(errors, "wb") as error_file:
        server = subprocess.Popen([BINARY, f"http://localhost:{port}/"], cwd=tmp_path, env=env,
                                  stdin=subprocess.PIPE, stdout=out_write, stderr=error_file)
    os.close(out_write)
    sockets = []
    try:
        wait_for_port(port)
        before = memory_kib(server.pid)["VmRSS"]
        # Each refused token is traced by its start (some 5 KB a request):
        # about 8 MB of trace in all, far beyond what a bounded queue holds.
        token = "TlRMTVNTUAAB" + "A" * TOKEN_CHARS
        request = (f"GET /?ntlm HTTP/1.1\r\nHost: localhost:{port}\r\n"
                   f"Authorization: NTLM {token}\r\n\r\n").encode()

        def client():
            # A server that has stopped reading leaves the send waiting: give
            # up on the rest after a while.
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            sockets.append(s)
            try:
                for _ in range(REQUESTS_PER_CONNECTION):
                    s.sendall(request)
            except OSError:
                pass

        # The requests are sent but their answers never read: a server that
        # keeps serving only fills the clients' receive buffers.
        senders = [threading.Thread(target=client, daemon=True) for _ in range(CONNECTIONS)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join(timeout=120)
        time.sleep(2)
        peak = memory_kib(server.pid)["VmHWM"]
        growth_mb = (peak - before) / 1024
        print(f"\nstalled console: VmRSS before {before} kB, VmHWM {peak} kB, growth {growth_mb:.1f} MB")
        assert growth_mb < 48

        server.terminate()
        try:
            code = server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
        assert code == 0, "the server did not end within 60 s of SIGTERM"
        note = errors.read_text(errors="replace")
        assert re.search(r"standard output did not take the console trace; \d+ bytes of it were dropped", note), note
        assert_no_sanitizer_report(note)
    finally:
        for s in sockets:
            s.close()
        stop_process(server, timeout=5)
        os.close(out_read)
