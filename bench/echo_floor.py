#!/usr/bin/python3
"""The least a post echo that stages its body in a file can cost here: one
thread, one connection at a time, the body read 1 MiB per recv and written as
it comes, then sent back from the file with sendfile. bench/compare runs it
beside testTessaloom's echo, with the same curl on the same cores, so that the
echo row shows what the machine allows.

    echo_floor.py PORT DIRECTORY
"""
import os
import socket
import sys
import tempfile

BLOCK = 1 << 20


def head_of(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            return None, b""
        data += more
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def echo(conn, directory, buffer):
    head, rest = head_of(conn)
    if head is None:
        return
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    view = memoryview(buffer)
    with tempfile.TemporaryFile(dir=directory) as staged:
        fd = staged.fileno()
        os.write(fd, rest)
        left = length - len(rest)
        while left > 0:
            count = conn.recv_into(view, min(BLOCK, left))
            if count == 0:
                return
            os.write(fd, view[:count])
            left -= count
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % length)
        offset = 0
        while offset < length:
            offset += os.sendfile(conn.fileno(), fd, offset, length - offset)


def main():
    port, directory = int(sys.argv[1]), sys.argv[2]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    buffer = bytearray(BLOCK)
    while True:
        conn, _ = listener.accept()
        with conn:
            echo(conn, directory, buffer)


if __name__ == "__main__":
    main()
