"""Small helpers shared by the end-to-end tests: ports, the processes they
start, waiting for what those processes do, and whether the server still answers."""
import fcntl
import os
import random
import re
import socket
import subprocess
import time

import requests


def _test_port_range():
    """Below the ephemeral ports (above them when those start low): a client
    connecting anywhere is never given one of these as its source port."""
    try:
        low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    if low > 11000:
        return range(10000, low)
    if high + 1000 < 65535:
        return range(high + 1, 65536)
    return None


_PORTS = _test_port_range()
_given = set()  # a process's own locks do not stop it
_next = [random.randrange(len(_PORTS)) if _PORTS else 0]
try:
    _locks = open("/tmp/tessaloom-test-ports.lock", "a+b")
except OSError:
    _locks = None


def _reserve(port: int) -> bool:
    """The port's reservation among the test processes, C++ ones included
    (tests/support/Ports.cpp): its byte of one shared lock file, locked until
    the process ends."""
    if port in _given:
        return False
    if _locks is not None:
        try:
            fcntl.lockf(_locks, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port, os.SEEK_SET)
        except OSError:
            return False
    _given.add(port)
    return True


def _bindable(port: int) -> bool:
    """Nothing uses the port at any address: the dual-stack wildcard conflicts
    with every binding of it, and without SO_REUSEADDR with connections an
    earlier server left in TIME_WAIT, which a test's plain socket could not
    bind past."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        address = ("::", port)
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        address = ("0.0.0.0", port)
    with s:
        try:
            s.bind(address)
            return True
        except OSError:
            return False


def free_port() -> int:
    """A port nothing listens on, outside the ephemeral range and reserved for
    this process, so that it stays free until a server of this test binds it.
    Every call gives another port."""
    if not _PORTS:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]
    for _ in range(len(_PORTS)):
        port = _PORTS[_next[0] % len(_PORTS)]
        _next[0] += 1
        if _reserve(port) and _bindable(port):
            return port
    raise RuntimeError("no free test port")


# What the server prints when a port of its command line is taken (the
# HRESULT of ERROR_SHARING_VIOLATION): the test starts it again elsewhere.
PORT_IN_USE = "Error:80070020"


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
