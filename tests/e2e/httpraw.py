"""Raw HTTP/1.1 exchanges for exact-byte checks: one request per connection,
and a POST whose body streams in while its answer is read."""
import socket
import threading


class CRawResponse:
    def __init__(self, data: bytes):
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        parts = self.status_line.split(" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.reason = parts[2] if len(parts) > 2 else ""
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.strip(), value.strip()))
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def header_names(self):
        return {n.lower() for n, _ in self.headers}


def request_bytes(method, target, port, headers=(), body=b""):
    lines = [f"{method} {target} HTTP/1.1", f"Host: localhost:{port}", "Connection: close"]
    lines += list(headers)
    if body or method in ("POST", "PUT"):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def exchange(port, data: bytes, host="127.0.0.1", timeout=30.0) -> CRawResponse:
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return CRawResponse(b"".join(chunks))


def send(port, method, target, headers=(), body=b"") -> CRawResponse:
    return exchange(port, request_bytes(method, target, port, headers, body))


def post_streaming(port, head: bytes, body_pieces, timeout=60.0) -> str:
    """Sends the head, then the body from another thread while the answer is
    read; the server may answer and close before the body is all sent.
    Returns the response's status line, however the upload ended."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head)

        def feed():
            try:
                for piece in body_pieces:
                    s.sendall(piece)
            except OSError:
                pass

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # the server's reset already took the connection down
        feeder.join(timeout=timeout)
    return data.split(b"\r\n", 1)[0].decode("latin-1")
