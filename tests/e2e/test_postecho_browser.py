"""The post echo as a hostile page would use it: a page on another loopback
origin posts a text/plain form whose field name is a script to /postecho.
Chromium must show the echo as text, never run it as a page of this server's
origin (where it could read ?dir_listing and every file it links)."""
import subprocess
import time

import browser
from processes import free_port, stop_process
from conftest import wait_for_port

SCRIPT_FIELD = ("<html><body><script>document.title='script ran';"
                "new Image().src='http://127.0.0.1:{attacker}/script-ran';</script>")

ATTACKER_PAGE = """<!doctype html><html><body>
<form id="f" method="post" enctype="text/plain" action="{target}postecho">
<input type="hidden" name="{name}" value="x"></form>
<script>document.getElementById('f').submit();</script></body></html>"""

SCENARIO = r"""
await page.goto(baseUrl);
await page.waitForURL('**/postecho');
await page.waitForLoadState('load');
// Time for an image request the script would have made.
await page.waitForTimeout(1000);
return { url: page.url(), title: await page.title(),
         text: await page.evaluate(() => document.body ? document.body.innerText : '') };
"""


def html_attribute(text):
    return text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;")


def test_a_script_posted_from_another_origin_does_not_run(tessaloom, tmp_path):
    server = tessaloom(env={"TMPDIR": str(tmp_path)})
    attacker_port = free_port()
    site = tmp_path / "site"
    site.mkdir()
    name = SCRIPT_FIELD.format(attacker=attacker_port)
    (site / "index.html").write_text(
        ATTACKER_PAGE.format(target=server.url, name=html_attribute(name)), encoding="utf-8")
    log = tmp_path / "attacker.log"
    with open(log, "wb") as log_file:
        attacker = subprocess.Popen(
            ["/usr/bin/python3",
             "-m", "http.server", "--bind", "127.0.0.1", "--directory", str(site), str(attacker_port)],
            stdout=log_file, stderr=subprocess.STDOUT)
        try:
            wait_for_port(attacker_port)
            result = browser.run(SCENARIO, f"http://127.0.0.1:{attacker_port}/index.html")
            # The server saw the post: the echo still comes back whole.
            time.sleep(0.2)
        finally:
            stop_process(attacker)
    requests_seen = log.read_text(errors="replace")
    assert result["url"] == server.url + "postecho"
    assert result["title"] != "script ran"
    assert "/script-ran" not in requests_seen
    # Shown as the text it is, byte for byte.
    assert result["text"].strip() == name + "=x"
