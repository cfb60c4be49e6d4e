"""Chromium (Playwright httpCredentials) logs in to the NTLM page."""
import json

import pytest

import browser
from sspi_util import NTLM_PAGE, CNtlmUser, write_user_file

USER = CNtlmUser(domain="TESTDOM", user="carol")


@pytest.fixture
def server(tessaloom, tmp_path):
    return tessaloom(env={"NTLM_USER_FILE": str(write_user_file(tmp_path, [USER]))})


def visit(server, username, password):
    return browser.run(f"""
        const response = await page.goto(baseUrl + '?ntlm');
        return {{ status: response.status(), body: await response.text() }};
    """, server.url, context_options={"httpCredentials": {"username": username, "password": password}})


def test_chromium_completes_ntlm(server):
    result = visit(server, USER.qualified, USER.password)
    assert result["status"] == 200, json.dumps(result)
    assert result["body"] == NTLM_PAGE
    out = server.wait_output("Returning 200 NTLM authenticated response\n")
    assert "Located session from cookie of" in out
    assert f"Impersonated client name is: {USER.user}\n" in out


def test_chromium_with_a_wrong_password_gets_no_page(server):
    result = visit(server, USER.qualified, USER.password + "x")
    assert result["status"] != 200
    assert NTLM_PAGE not in result["body"]
    assert "Returning 200" not in server.output()
