"""The HTTP layer's test application (tests/httpapp) on a loopback port.

    with HttpLayerApp() as app:                 # or HttpLayerApp(env={...}, host="localhost")
        requests.get(app.url + "echo")

TESSALOOM_HTTPAPP names the binary (set by CTest). The process is stopped by
its process id when the block ends.
"""
import os
import socket
import subprocess
import threading

from processes import free_port, stop_process

BINARY = os.environ.get("TESSALOOM_HTTPAPP", "")
ERROR_SHARING_VIOLATION = 32


class HttpLayerApp:
    def __init__(self, host="127.0.0.1", path="/", env=None, threads=4):
        if not BINARY or not os.path.exists(BINARY):
            raise RuntimeError("TESSALOOM_HTTPAPP does not name the built test application")
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALOOM_HTTP_")}
        full_env.update(env or {})
        self.host = host
        # A port that something outside the tests took meanwhile means
        # another port, not a failed test.
        for _ in range(20):
            self.port = free_port()
            self.url = f"http://{host}:{self.port}{path}"
            self._lines = []
            self._ready = threading.Event()
            self.process = subprocess.Popen(
                [BINARY, "--threads", str(threads), f"http://{host}:{self.port}{path}"],
                env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
            if self._ready.wait(30) and "ready\n" in self._lines:
                return
            self.stop()
            if f"HttpAddUrlToUrlGroup failed: {ERROR_SHARING_VIOLATION}" not in self.output():
                break
        raise RuntimeError("test application did not start:\n" + self.output())

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace")
            self._lines.append(line)
            if line.strip() == "ready":
                self._ready.set()
        self._ready.set()  # ended: no need to wait any longer

    def output(self) -> str:
        return "".join(self._lines)

    def stop(self, timeout=30) -> int:
        return stop_process(self.process, self._reader, timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def echo_fields(text: str) -> dict:
    """The echo's "name=value" lines as a dict (the first of repeated names)."""
    fields = {}
    for line in text.split("\n"):
        name, sep, value = line.partition("=")
        if sep and name not in fields:
            fields[name] = value
    return fields


def raw_exchange(port: int, data: bytes, responses: int, timeout=20.0) -> list:
    """Sends bytes on one connection and reads that many responses (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        buffer = b""
        out = []
        while len(out) < responses:
            while b"\r\n\r\n" not in buffer:
                chunk = s.recv(65536)
                if not chunk:
                    return out
                buffer += chunk
            head, _, buffer = buffer.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split(" ")[1])
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            while len(buffer) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buffer += chunk
            out.append((status, headers, buffer[:length]))
            buffer = buffer[length:]
        return out
