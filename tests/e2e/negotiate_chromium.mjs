// A browser scenario for ../browser.py that needs a prepared profile: on Linux,
// Chromium loads GSSAPI only when its Local State records that Negotiate
// challenges were seen before. The runner's own browser has a blank profile,
// so this scenario launches a second Chromium on a fresh profile that says so,
// allows Negotiate for localhost, and visits the page. Kerberos settings come
// from the environment (KRB5_CONFIG, KRB5CCNAME), and so may more flags
// (NEGOTIATE_CHROMIUM_FLAGS, space-separated, e.g. a certificate to trust).
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const FLAGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--auth-server-allowlist=localhost',
  ...(process.env.NEGOTIATE_CHROMIUM_FLAGS || '').split(' ').filter(Boolean),
];

export default async function ({ baseUrl, log }) {
  // The runner's directory holds playwright-core (the runner runs from there).
  const require = createRequire(join(process.cwd(), 'run.mjs'));
  const { chromium } = require('playwright-core');
  const profile = mkdtempSync(join(tmpdir(), 'tessaloom-negotiate-'));
  writeFileSync(join(profile, 'Local State'),
                JSON.stringify({ net: { received_http_auth_negotiate_headers: true } }));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.TESSALOOM_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: FLAGS,
    });
    const page = context.pages()[0] || (await context.newPage());
    // The protocol of every response, as the browser reports it.
    const cdp = await context.newCDPSession(page);
    const protocols = [];
    cdp.on('Network.responseReceived', (e) => protocols.push([e.response.status, e.response.protocol]));
    await cdp.send('Network.enable');
    const response = await page.goto(baseUrl + '?negotiate');
    const result = { status: response.status(), body: await response.text(),
                     headers: await response.allHeaders(), protocols };
    log(JSON.stringify(result));
    return result;
  } finally {
    if (context) await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}
