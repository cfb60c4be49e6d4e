"""Small helpers shared by the end-to-end tests for the processes they start."""
import os
import socket
import subprocess
import time


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fd_count(pid: int) -> int:
    """Descriptors the process has open now."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(condition, what: str, bound: float = 60, interval: float = 0.05) -> None:
    """Polls a condition the process brings about by itself; the bound only
    keeps a broken server from hanging the test."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(interval)
    raise AssertionError(f"after {bound} s: {what}")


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
