"""Chromium logs in to the Negotiate page with a Kerberos ticket."""
import json
import pathlib

import browser
from sspi_util import NEGOTIATE_PAGE

SCENARIO = pathlib.Path(__file__).resolve().parent / "negotiate_chromium.mjs"


def test_chromium_with_a_kerberos_ticket(tessaloom, kdc, monkeypatch):
    kdc.kinit()
    server = tessaloom(env=kdc.server_env())
    for name, value in kdc.client_env().items():
        if name.startswith("KRB5"):
            monkeypatch.setenv(name, value)
    result = browser.run(SCENARIO, server.url)
    assert result["status"] == 200, f"{json.dumps(result)}\n{server.output()}\n{kdc.log()}"
    assert result["body"] == NEGOTIATE_PAGE
    out = server.wait_output("Returning 200 Negotiate authenticated response\n")
    assert f"Impersonated client name is: {kdc.user}\n" in out
