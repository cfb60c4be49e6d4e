"""Chromium (Playwright httpCredentials) logs in to the NTLM page."""
import base64
import json
import re

import pytest

import browser
from sspi_util import NTLM_PAGE, CNtlmUser, write_user_file

USER = CNtlmUser(domain="TESTDOM", user="carol")


@pytest.fixture
def server(tessaloom, tmp_path):
    return tessaloom(env={"NTLM_USER_FILE": str(write_user_file(tmp_path, [USER]))})


def visit(server, username, password):
    # An empty error page (500) makes goto throw; the statuses seen tell what happened.
    return browser.run(f"""
        const statuses = [];
        page.on('response', (r) => statuses.push(r.status()));
        try {{
            const response = await page.goto(baseUrl + '?ntlm');
            return {{ status: response.status(), body: await response.text(), statuses }};
        }} catch (error) {{
            return {{ status: statuses[statuses.length - 1] || null, body: '', error: String(error), statuses }};
        }}
    """, server.url, context_options={"httpCredentials": {"username": username, "password": password}})


def test_chromium_completes_ntlm(server):
    result = visit(server, USER.qualified, USER.password)
    assert result["status"] == 200, json.dumps(result)
    assert result["body"] == NTLM_PAGE
    out = server.wait_output("Returning 200 NTLM authenticated response\n")
    assert "Located session from cookie of" in out
    assert f"Impersonated client name is: {USER.user}\n" in out
    # Chromium announces a MIC (MsvAvFlags 2), so the MIC check ran on a real one.
    authenticate = base64.b64decode(re.search(r"Authorization header: NTLM (TlRMTVNTUAAD\S*)", out).group(1))
    assert b"\x06\x00\x04\x00\x02\x00\x00\x00" in authenticate


def test_chromium_with_a_wrong_password_gets_no_page(server):
    result = visit(server, USER.qualified, USER.password + "x")
    assert result["status"] == 500, json.dumps(result)
    assert NTLM_PAGE not in result["body"]
    assert "Returning 200" not in server.output()
