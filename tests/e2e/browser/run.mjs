// Runs one browser scenario in Debian's Chromium through Playwright and prints
// its result as one JSON line. Called by ../browser.py:
//
//   node run.mjs <job.json>
//
// job.json: { "script": "/abs/path/scenario.mjs", "baseUrl": "http://...",
//             "artifacts": "/abs/dir", "args": [extra Chromium flags],
//             "contextOptions": {Playwright context options}, "timeoutMs": 30000 }
//
// The scenario module's default export is an async function receiving
// { page, context, baseUrl, artifacts, log } and returning anything JSON can
// carry. A thrown error ends the run with exit code 1 and its stack on stderr.
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

export const RESULT_MARK = 'TESSALOOM_BROWSER_RESULT ';

// Nothing but the pages under test: no background traffic, no updates, no
// QUIC (the server speaks HTTP/1.1 on loopback only).
const FLAGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

async function main() {
  const job = JSON.parse(readFileSync(process.argv[2], 'utf8'));
  const scenario = (await import(pathToFileURL(job.script).href)).default;
  const userDataDir = mkdtempSync(join(tmpdir(), 'tessaloom-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: job.executablePath || '/usr/bin/chromium',
      headless: true,
      args: [...FLAGS, ...(job.args || [])],
      timeout: job.timeoutMs || 30000,
      ...(job.contextOptions || {}),
    });
    context.setDefaultTimeout(job.timeoutMs || 30000);
    const page = context.pages()[0] || (await context.newPage());
    const log = (...parts) => process.stderr.write(parts.join(' ') + '\n');
    const result = await scenario({ page, context, baseUrl: job.baseUrl, artifacts: job.artifacts, log });
    process.stdout.write(RESULT_MARK + JSON.stringify(result === undefined ? null : result) + '\n');
  } finally {
    if (context) await context.close();
    rmSync(userDataDir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  process.stderr.write(`${error && error.stack ? error.stack : error}\n`);
  process.exit(1);
});
