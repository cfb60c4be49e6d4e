"""Small helpers shared by the end-to-end tests: ports, the processes they
start, waiting for what those processes do, and whether the server still answers."""
import os
import re
import socket
import subprocess
import time

import requests


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fd_count(pid: int) -> int:
    """Descriptors the process has open now."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def memory_kib(pid: int) -> dict:
    """The process's resident memory now (VmRSS) and at its peak (VmHWM), in kB."""
    status = open(f"/proc/{pid}/status").read()
    return {k: int(re.search(rf"^{k}:\s+(\d+) kB", status, re.M).group(1)) for k in ("VmRSS", "VmHWM")}


def wait_until(condition, what: str, bound: float = 60, interval: float = 0.05) -> None:
    """Polls a condition the process brings about by itself; the bound only
    keeps a broken server from hanging the test."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(interval)
    raise AssertionError(f"after {bound} s: {what}")


def still_answers(server, session=requests, url=None) -> None:
    """Fails unless the server still serves its home page (at `url`, its
    first http prefix when not given) after what a test did to it."""
    r = session.get(url or server.url, timeout=10)
    assert r.status_code == 200 and b"Your first web server" in r.content


def stop_process(process: subprocess.Popen, reader=None, timeout: float = 30.0) -> int:
    """SIGTERM to the process's id, SIGKILL if it does not end in time; returns its exit code."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if reader is not None:
        reader.join(timeout=5)
    return process.returncode
