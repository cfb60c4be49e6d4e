"""`./scripts/run` and https: the local CA and localhost certificate it makes
once in its local directory, their modes, and the trust lines it prints."""
import stat
import subprocess

from processes import free_port
from test_run_kerberos import runs  # noqa: F401 - the fixture

CURL = "/usr/bin/curl"


def test_a_first_run_makes_the_certificate_and_a_later_run_reuses_it(runs, tmp_path):  # noqa: F811
    local = tmp_path / "local"
    https_port = free_port()
    https = f"https://localhost:{https_port}/"
    run = runs(local, args=("{url}", https))
    tls = local / "tls"
    assert stat.S_IMODE(tls.stat().st_mode) == 0o700
    for key in ("ca.key", "localhost.key"):
        assert stat.S_IMODE((tls / key).stat().st_mode) == 0o600
    result = subprocess.run([CURL, "-sS", "--cacert", str(tls / "ca.pem"), "-o", "/dev/null", "-w", "%{http_code}",
                             https], capture_output=True, text=True, timeout=30)
    assert result.stdout == "200", result.stderr
    # The certificate names the addresses too.
    text = subprocess.run(["openssl", "x509", "-in", str(tls / "localhost.pem"), "-noout", "-ext", "subjectAltName"],
                          capture_output=True, text=True, check=True).stdout
    assert "DNS:localhost" in text and "IP Address:127.0.0.1" in text and "IP Address:0:0:0:0:0:0:0:1" in text
    out = run.output()
    assert f"curl --cacert {tls / 'ca.pem'}" in out
    assert "--ignore-certificate-errors-spki-list=" in out
    assert "PRIVATE KEY" not in out
    run.press_key()
    assert run.wait() == 0

    ca = (tls / "ca.pem").read_bytes()
    again = runs(local, args=("{url}", https))
    assert "created a local CA" not in again.output()
    assert (tls / "ca.pem").read_bytes() == ca
    again.press_key()
    assert again.wait() == 0
