"""`./scripts/run`'s options and start-up lines: --help, an unknown option,
learner mode (and --plain), the https hints for the prefixes served, the line
on Negotiate without a realm, and that it installs only what serving needs."""
import os
import pathlib
import stat
import subprocess

import pytest
import requests

from conftest import BINARY, SOURCE_DIR
from processes import free_port
from test_run_kerberos import RUN, runs  # noqa: F401 - the fixture

SETUP = SOURCE_DIR / "scripts" / "setup"
USAGE = "Usage: ./scripts/run [--kerberos] [--plain] [URL-prefix ...]"
KEYTAB_NOTE = "Negotiate: no usable Kerberos key"
CALM_LINE = "run: Negotiate without --kerberos: no Kerberos realm, so it logs in with NTLM through SPNEGO only"


def run_script(args, local: pathlib.Path, **kwargs):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALOOM_")}
    env.update({"TESSALOOM_LOCAL_DIR": str(local), "TESSALOOM_RUN_BINARY": BINARY})
    env.update(kwargs.pop("env", {}))
    return subprocess.run([str(RUN), *args], env=env, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL, **kwargs)


@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_prints_the_usage_and_exits_0(tmp_path, option):
    result = run_script([option, "http://localhost:1/"], tmp_path / "local")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(USAGE + "\n")
    assert "--plain" in result.stdout and "--kerberos" in result.stdout
    assert not (tmp_path / "local").exists()  # nothing set up, nothing served


@pytest.mark.parametrize("option", ["--kerberoes", "-x", "--plian", "--"])
def test_an_unknown_option_is_refused_never_taken_as_a_prefix(tmp_path, option):
    args = [option, f"http://localhost:{free_port()}/"]
    if option == "--":
        # After "--" everything is a prefix, even one that begins with "-".
        args = ["--", "-x"]
    result = run_script(args, tmp_path / "local")
    if option == "--":
        assert result.returncode == 87, result.stderr
        assert 'the prefix "-x" is malformed' in result.stderr
        return
    assert result.returncode == 2, result.stderr
    assert f"run: unknown option '{option}'" in result.stderr
    assert USAGE in result.stderr
    assert "Listening on URL" not in result.stdout + result.stderr
    assert not (tmp_path / "local").exists()


def basic_login(run, local: pathlib.Path):
    values = dict(line.split("=", 1) for line in (local / "credentials.env").read_text().splitlines()
                  if line.startswith("TESSALOOM_BASIC_"))
    response = requests.get(run.url + "?basic", timeout=30,
                            auth=(values["TESSALOOM_BASIC_USER"], values["TESSALOOM_BASIC_PASSWORD"]))
    assert response.status_code == 200


def test_learner_mode_is_the_default_and_says_so(runs, tmp_path):  # noqa: F811
    local = tmp_path / "local"
    run = runs(local, ("{url}",))
    out = run.output()
    assert "run: learner mode: each authentication step is explained in words" in out
    # Without --kerberos: one calm line on Negotiate, and no keytab warning.
    assert CALM_LINE in out and KEYTAB_NOTE not in out, out
    basic_login(run, local)
    run.press_key()
    assert run.wait() == 0
    assert '    Basic user name: "basicuser"' in run.output()


def test_plain_mode_leaves_the_traces_bare(runs, tmp_path):  # noqa: F811
    local = tmp_path / "local"
    run = runs(local, ("--plain", "{url}"))
    assert "run: plain mode: the bare traces only" in run.output()
    basic_login(run, local)
    run.press_key()
    assert run.wait() == 0
    out = run.output()
    assert "Basic user name" not in out and "Got GET request for" in out


def test_kerberos_runs_without_the_keytab_warning_or_the_calm_line(runs, tmp_path):  # noqa: F811
    run = runs(tmp_path / "local", ("--kerberos", "--plain", "{url}"))
    out = run.output()
    assert "run: Kerberos realm TESSALOOM.LOCAL" in out
    assert "run: plain mode" in out
    assert KEYTAB_NOTE not in out and CALM_LINE not in out, out
    run.press_key()
    assert run.wait() == 0


def test_the_https_hints_name_the_prefix_served(runs, tmp_path):  # noqa: F811
    local = tmp_path / "local"
    port = free_port()
    run = runs(local, ("{url}", f"https://+:{port}/"))
    ca = local / "tls" / "ca.pem"
    out = run.output()
    assert f"run: https: trust the local CA with curl --cacert {ca} https://localhost:{port}/\n" in out
    assert f"--ignore-certificate-errors-spki-list=" in out and f" https://localhost:{port}/\n" in out
    assert "8443" not in out
    result = subprocess.run(["curl", "-sS", "--cacert", str(ca), "-o", "/dev/null", "-w", "%{http_code}",
                             f"https://localhost:{port}/"], capture_output=True, text=True, timeout=30)
    assert result.stdout == "200", result.stderr
    run.press_key()
    assert run.wait() == 0

    # Only http served: no https hints at all.
    again = runs(local, ("{url}",))
    assert "run: https" not in again.output()
    again.press_key()
    assert again.wait() == 0


def fake_package_tools(directory: pathlib.Path) -> pathlib.Path:
    """dpkg-query that finds nothing installed, and apt-get, sudo and npm that
    only write down how they were called."""
    directory.mkdir()
    log = directory / "calls"
    scripts = {
        "dpkg-query": "#!/bin/sh\nexit 1\n",
        "apt-get": f'#!/bin/sh\necho "apt-get $*" >>{log}\n',
        "sudo": '#!/bin/sh\nexec "$@"\n',
        "npm": f'#!/bin/sh\necho "npm $*" >>{log}\n',
    }
    for name, text in scripts.items():
        path = directory / name
        path.write_text(text)
        path.chmod(stat.S_IRWXU)
    return log


def installed(log: pathlib.Path) -> set:
    packages = set()
    for line in log.read_text().splitlines() if log.exists() else []:
        if line.startswith("apt-get ") and " install " in line:
            packages.update(word for word in line.split(" install ", 1)[1].split() if not word.startswith("-"))
    return packages


TEST_ONLY = {"libgtest-dev", "python3-pytest", "chromium", "clang-tidy", "gss-ntlmssp", "python3-requests-ntlm"}
KERBEROS = {"krb5-kdc", "krb5-admin-server", "krb5-user"}


def test_run_installs_only_what_serving_needs(runs, tmp_path, monkeypatch):  # noqa: F811
    log = fake_package_tools(tmp_path / "bin")
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}:{os.environ['PATH']}")
    run = runs(tmp_path / "local", ("{url}",))
    run.press_key()
    assert run.wait() == 0
    packages = installed(log)
    assert {"g++", "cmake", "libssl-dev", "openssl"} <= packages, packages
    assert not packages & (TEST_ONLY | KERBEROS), packages
    assert "npm" not in log.read_text()


@pytest.mark.parametrize("need, wanted, unwanted", [
    ("run", {"g++", "libkrb5-dev"}, TEST_ONLY | KERBEROS),
    ("kerberos", KERBEROS | {"g++", "python3"}, TEST_ONLY),
    ("test", TEST_ONLY | KERBEROS | {"g++"}, set()),
])
def test_setup_installs_what_each_use_needs(tmp_path, need, wanted, unwanted):
    log = fake_package_tools(tmp_path / "bin")
    env = dict(os.environ, PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}")
    result = subprocess.run([str(SETUP), need], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    packages = installed(log)
    assert wanted <= packages and not packages & unwanted, packages


def test_setup_refuses_an_unknown_use(tmp_path):
    result = subprocess.run([str(SETUP), "serve"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert "setup: unknown use 'serve'" in result.stderr and "scripts/setup [run | kerberos | test]" in result.stderr
