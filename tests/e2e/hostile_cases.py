"""The table of hostile requests in tests/cases/hostile_requests.txt, read as
the HTTP layer's unit test reads it (the file's header describes it)."""
import pathlib
import re

H = b"Host: localhost\r\n"
CASE_FILE = pathlib.Path(__file__).resolve().parent.parent / "cases" / "hostile_requests.txt"


def decode(text):
    """The bytes a case file's text stands for (see the file's header)."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            e = text[i + 1]
            if e == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            simple = {"r": b"\r", "n": b"\n", "t": b"\t", "0": b"\0", "\\": b"\\", "{": b"{", "}": b"}"}
            if e not in simple:
                raise ValueError(f"unknown escape \\{e} in {text!r}")
            out += simple[e]
            i += 2
        elif c == "{":
            close = text.index("}", i)
            out += expand(text[i + 1:close])
            i = close + 1
        else:
            out += c.encode("latin-1")
            i += 1
    return bytes(out)


def expand(macro):
    if macro == "host":
        return H
    if macro == "post":
        return b"POST /postecho HTTP/1.1\r\n" + H
    fields = re.fullmatch(r"fields (\d+) (\d+)", macro)
    if fields:
        count, size = int(fields.group(1)), int(fields.group(2))
        return b"".join(b"X-%d: %s\r\n" % (i, b"v" * size) for i in range(count))
    repeat = re.fullmatch(r"(\d+)\*(.+)", macro)
    if repeat:
        return decode(repeat.group(2)) * int(repeat.group(1))
    raise ValueError(f"unknown macro {{{macro}}}")


def outcome(words):
    """(status, closes, text, text must be present) from an expectation line."""
    status, connection, *rest = words.split(" ", 2)
    if connection not in ("closed", "open"):
        raise ValueError(f"connection must be closed or open: {words!r}")
    text = rest[0] if rest else ""
    absent = text.startswith("!")
    return int(status), connection == "closed", decode(text[1:] if absent else text), not absent


def load_cases(path=CASE_FILE):
    """The cases as (name, bytes, server outcome); the layer's lines are the unit test's."""
    cases = []
    current = None

    def finish():
        if current is None:
            return
        name = current["name"]
        if "expect" in current and ("layer" in current or "server" in current):
            raise ValueError(f"{name}: expect together with layer or server")
        if ("layer" in current) != ("server" in current):
            raise ValueError(f"{name}: layer and server come together")
        if "layer" in current and "why" not in current:
            raise ValueError(f"{name}: the layer and the server differ without a why")
        if "layer" in current:
            outcome(current["layer"])  # the unit test's, checked here too
        server = current.get("server", current.get("expect"))
        if server is None or not current["send"]:
            raise ValueError(f"{name}: no send or no outcome")
        cases.append((name, current["send"], outcome(server)))

    for number, line in enumerate(path.read_text(encoding="ascii").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        key, _, value = line.partition(" ")
        if key == "case":
            finish()
            if not re.fullmatch(r"[A-Za-z0-9.-]+", value) or any(value == c[0] for c in cases):
                raise ValueError(f"line {number}: bad or repeated case name {value!r}")
            current = {"name": value, "send": b""}
        elif current is None:
            raise ValueError(f"line {number}: {key} before the first case")
        elif key == "send":
            current["send"] += decode(value)
        elif key in ("expect", "layer", "server", "why") and key not in current:
            current[key] = value
        else:
            raise ValueError(f"line {number}: unexpected {key!r}")
    finish()
    return cases
