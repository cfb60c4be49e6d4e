"""Client text on the console: bytes a terminal acts on (C0 and C1 controls,
bidirectional overrides) are shown escaped wherever a trace repeats what a
client sent: the URL, the Authorization header and the Digest fields, the
cookies."""
import time

import pytest

from httpraw import exchange

CSI_UTF8 = "\u009b".encode()  # C1 "control sequence introducer" as UTF-8
RLO_UTF8 = "\u202e".encode()  # right-to-left override
RAW_CSI = b"\x9b"             # the same C1 control as one raw byte


@pytest.fixture(scope="module")
def server(tessaloom_module):
    return tessaloom_module()


def get(server, target: bytes, headers=b""):
    data = (b"GET " + target + b" HTTP/1.1\r\nHost: localhost:%d\r\n" % server.port + headers +
            b"Connection: close\r\n\r\n")
    return exchange(server.port, data)


def new_output(server, since, marker, timeout=10.0):
    """What the server printed after its first `since` characters, once that holds `marker`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = server.output()[since:]
        if marker in out:
            return out
        time.sleep(0.02)
    raise AssertionError(f"{marker!r} not printed; output was:\n{server.output()[since:]}")


def assert_escaped(out, marker):
    """The traced line holds the escapes and none of the characters."""
    line = next((line for line in out.split("\n") if marker in line), None)
    assert line is not None, out
    for raw in ("\u009b", "\u202e", "\x1b", "\ufffd"):
        assert raw not in line, ascii(line)
    return line


@pytest.mark.parametrize("query, shown", [
    (b"?" + CSI_UTF8 + b"31mred", "?\\x9B31mred"),
    (b"?" + RLO_UTF8 + b"txt.exe", "?\\u202Etxt.exe"),
    (b"?a" + b"\xe2\x81\xa6" + b"b", "?a\\u2066b"),  # left-to-right isolate
])
def test_the_request_trace_escapes_the_query(server, query, shown):
    since = len(server.output())
    assert get(server, b"/trace-query" + query).status == 200
    line = assert_escaped(new_output(server, since, "/trace-query"), "/trace-query")
    assert line.endswith(shown), ascii(line)


def test_the_authorization_header_trace_escapes_it(server):
    since = len(server.output())
    value = b"NTLM TlRMTVNTUAAB" + CSI_UTF8 + b"2J" + RAW_CSI + b"2J" + RLO_UTF8 + b"x"
    get(server, b"/?ntlm", b"Authorization: " + value + b"\r\n")
    out = new_output(server, since, "Authorization header: NTLM")
    line = assert_escaped(out, "Authorization header: NTLM")
    assert "TlRMTVNTUAAB\\x9B2J\\x9B2J\\u202Ex" in line, ascii(line)


def test_the_digest_trace_escapes_the_username(server):
    since = len(server.output())
    authorization = (b'Digest username="ev' + RLO_UTF8 + b'e' + CSI_UTF8 + b'", realm="r", nonce="n", uri="/",'
                     b' algorithm=MD5-sess, response="00", qop=auth, nc=00000001, cnonce="c"')
    get(server, b"/?digest", b"Authorization: " + authorization + b"\r\n")
    out = new_output(server, since, "Digest authorization username:")
    line = assert_escaped(out, "Digest authorization username:")
    assert line.endswith("ev\\u202Ee\\x9B"), ascii(line)
    assert_escaped(out, "Authorization header: Digest")


def test_the_cookie_trace_escapes_names_and_shown_values(server):
    since = len(server.output())
    cookie = b"th" + RLO_UTF8 + b"eme=" + CSI_UTF8 * 8 + b"; SID" + RAW_CSI + b"=1"
    assert get(server, b"/?cookie_homepage", b"Cookie: " + cookie + b"\r\n").status == 302
    out = new_output(server, since, "Failed to locate session from cookie header of")
    line = assert_escaped(out, "Failed to locate session from cookie header of")
    assert '"th\\u202Eeme=\\x9B\\x9B...; SID\\x9B=..."' in line, ascii(line)
