"""Runs a Playwright scenario in Debian's Chromium against a running server.

    import browser

    def test_page(tessaloom):
        server = tessaloom()
        title = browser.run('''
            await page.goto(baseUrl);
            return await page.title();
        ''', server.url)

`script` is either the body of an async function (with `page`, `context`,
`baseUrl`, `artifacts` and `log` in scope) or the path of an .mjs module whose
default export is such a function. What it returns comes back as Python data.
Extra Chromium flags go in `args`, Playwright context options (for example
httpCredentials) in `context_options`. Screenshots and other artefacts belong
in `artifacts` (tests/e2e/artifacts/, git-ignored).

The browser is never optional: a missing Chromium or playwright-core fails the
test with the command that installs them (scripts/setup), it is not skipped.
"""
import json
import os
import pathlib
import signal
import subprocess
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
RUNNER_DIR = HERE / "browser"
RUNNER = RUNNER_DIR / "run.mjs"
ARTIFACTS = HERE / "artifacts"
CHROMIUM = os.environ.get("TESSALOOM_CHROMIUM", "/usr/bin/chromium")
RESULT_MARK = "TESSALOOM_BROWSER_RESULT "


class BrowserError(AssertionError):
    """The scenario failed or the browser could not run; carries its output."""


def missing() -> list:
    """What the browser tests need and this machine lacks (empty when ready)."""
    lacking = []
    if not os.access(CHROMIUM, os.X_OK):
        lacking.append(f"Chromium at {CHROMIUM}")
    if not (RUNNER_DIR / "node_modules" / "playwright-core").is_dir():
        lacking.append(f"playwright-core in {RUNNER_DIR / 'node_modules'}")
    if not _node():
        lacking.append("node")
    return lacking


def _node():
    for candidate in ("/usr/bin/node", "/usr/bin/nodejs", "/usr/local/bin/node"):
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def run(script, base_url: str, *, args=(), context_options=None, timeout: float = 120.0,
        action_timeout_ms: int = 30000):
    """Runs the scenario and returns its result; raises BrowserError when it fails."""
    lacking = missing()
    if lacking:
        raise BrowserError("browser tests need " + ", ".join(lacking) + ": run scripts/setup")
    ARTIFACTS.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="tessaloom-browser-") as work:
        work = pathlib.Path(work)
        if isinstance(script, pathlib.Path):
            module = script.resolve()
        else:
            module = work / "scenario.mjs"
            module.write_text(
                "export default async function ({ page, context, baseUrl, artifacts, log }) {\n"
                f"{script}\n}}\n", encoding="utf-8")
        job = work / "job.json"
        job.write_text(json.dumps({
            "script": str(module),
            "baseUrl": base_url,
            "artifacts": str(ARTIFACTS),
            "executablePath": CHROMIUM,
            "args": list(args),
            "contextOptions": context_options or {},
            "timeoutMs": action_timeout_ms,
        }), encoding="utf-8")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TESSALOOM_")}
        # Loopback only: no proxy may stand between the browser and the server.
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        # Its own process group, so that a hung run takes Chromium down with it.
        process = subprocess.Popen([_node(), str(RUNNER), str(job)], cwd=RUNNER_DIR, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate()
            raise BrowserError(f"browser scenario still running after {timeout}s:\n{stderr}") from None
    for line in reversed(stdout.splitlines()):
        if line.startswith(RESULT_MARK):
            if process.returncode == 0:
                return json.loads(line[len(RESULT_MARK):])
            break
    raise BrowserError(f"browser scenario failed (exit {process.returncode}):\n{stderr}\n{stdout}")
