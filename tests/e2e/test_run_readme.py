"""The README against a real `./scripts/run`: its quick start is short and
names the files a first run makes, its samples are what a run prints, its
notes on prefixes, HEAD and the empty NTLM domain hold, and its links lead to
files that are there."""
import os
import re
import subprocess

import pytest
import requests

from conftest import SOURCE_DIR
from processes import free_port, wait_until
from test_run_kerberos import runs, shell_login  # noqa: F401 - the fixture

README = (SOURCE_DIR / "README.md").read_text()
CURL = "/usr/bin/curl"


def section(title: str) -> str:
    start = README.index(f"\n## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start:end if end != -1 else len(README)]


def samples(title: str) -> list:
    return re.findall(r"```\n(.*?)```", section(title), re.S)


def explained_lines(sample: str) -> list:
    """The lines of a sample that any run prints alike: the explanations, less
    what names the machine, the time or a length."""
    varying = ("timestamp", "MsvAv", "AV pairs", "bytes", "Length")
    lines = [line for line in sample.splitlines()
             if line.startswith("    ") and not any(word in line for word in varying)]
    assert len(lines) >= 10, sample
    return lines


def test_the_quick_start_comes_first_in_under_40_lines():
    lines = README.splitlines()
    titles = [number for number, line in enumerate(lines) if line.startswith("## ")]
    assert lines[titles[0]] == "## Quick start"
    assert titles[1] < 40, titles[1]
    quick = "\n".join(lines[titles[0]:titles[1]])
    for text in ("`./scripts/run`", "`./scripts/test`", ".local/credentials.env", ".local/ntlm-users",
                 ".local/kerberos/demo-password", "http://localhost:8080/", "--plain"):
        assert text in quick, text
    assert "scripts/lint" not in quick


def test_every_link_leads_to_a_file():
    for folder, text in [(SOURCE_DIR, README)] + [(path.parent, path.read_text())
                                                  for path in (SOURCE_DIR / "docs").glob("*.md")]:
        for target in re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", text):
            if not target.startswith("http"):
                assert (folder / target).is_file(), f"{folder}: {target}"


def ntlm_password(local) -> str:
    line = next(line for line in (local / "ntlm-users").read_text().splitlines() if line.startswith("TESSALOOM:"))
    return line.split(":", 2)[2]


def curl(*args) -> str:
    return subprocess.run([CURL, "-sS", "-o", "/dev/null", "-w", "%{http_code}", *args], capture_output=True,
                          text=True, timeout=30).stdout


def test_the_ntlm_sample_and_the_notes_hold_for_a_run(runs, tmp_path):  # noqa: F811
    local = tmp_path / "local"
    literal = free_port()
    run = runs(local, ("{url}", f"http://127.0.0.1:{literal}/"))
    password = ntlm_password(local)
    # The quick start's command, as it stands there, with the password from the file.
    command = re.search(r"    (curl --ntlm .*)\n", section("Quick start")).group(1)
    command = command.replace("PASSWORD", password).replace("localhost:8080", f"localhost:{run.port}")
    result = subprocess.run(["bash", "-c", command + " -sS -o /dev/null -w '%{http_code}'"], capture_output=True,
                            text=True, timeout=30)
    assert result.stdout == "200", result.stderr
    wait_until(lambda: "Returning 200 NTLM authenticated response" in run.output(), "the NTLM login", bound=10)
    out = run.output().splitlines()
    (sample,) = samples("Watch a handshake")[:1]
    for line in explained_lines(sample):
        assert line in out, line
    assert "    accepted: TESSALOOM\\ntlmuser (NTLMv2, no MIC)" in out

    # An empty domain is taken as the user file's.
    before = len(out)
    assert curl("--ntlm", "-b", "", "-u", f"ntlmuser:{password}", run.url + "?ntlm") == "200"
    wait_until(lambda: run.output().count("Returning 200 NTLM authenticated response") == 2, "the second login",
               bound=10)
    assert "    accepted: TESSALOOM\\ntlmuser (NTLMv2, no MIC)" in run.output().splitlines()[before:]
    # HEAD gets 501 on every page.
    for page in ("", "?basic", "?dir_listing", "?cookie"):
        assert curl("-I", run.url + page) == "501", page
    # The default kind of prefix answers only its name; an IP literal any Host.
    assert curl(f"http://127.0.0.1:{run.port}/") == "400"
    assert curl("-H", "Host: example.org", f"http://127.0.0.1:{literal}/") == "200"
    run.press_key()
    assert run.wait() == 0


def test_the_kerberos_samples_hold_for_a_run(runs, tmp_path):  # noqa: F811
    local = tmp_path / "local"
    run = runs(local)
    printed = samples("Kerberos")[0].replace("/home/ada/testTessaloom/.local", str(local))
    if os.geteuid() != 0:
        printed = printed.replace(" --no-sandbox", "")
    for line in printed.splitlines():
        assert line.replace("localhost:8080", f"localhost:{run.port}") in run.output(), line
    result = shell_login(local / "kerberos", run.url)
    assert result.stdout.endswith("\n200"), result.stderr
    wait_until(lambda: "Returning 200 Negotiate authenticated response" in run.output(), "the login", bound=10)
    out = run.output().splitlines()
    for line in explained_lines(samples("Watch a handshake")[1]):
        assert line in out, line
    run.press_key()
    assert run.wait() == 0
