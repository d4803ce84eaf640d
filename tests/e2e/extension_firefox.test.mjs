// The Firefox extension in a real Firefox (Debian's ESR, headless) against the real program and
// nginx: a click on a file link ends in Quenvar and the browser's copy is cancelled; with the
// program stopped, Firefox keeps the download. Skipped when no Firefox is installed.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { extensionDirs } from './support/extension.mjs';
import { findFirefox, Firefox } from './support/firefox.mjs';
import { binary, Session } from './support/session.mjs';
import { sleep, waitFor } from './support/util.mjs';

const MiB = 1024 * 1024;
const COOKIE = 'sid=firefox-7';
const program = findFirefox();
const s = new Session({ config: { lang: 'en', extIntercept: true } });
let firefox;

before(async () => {
  if (!program) return;
  await s.start();
  if (s.skipReason) return;
  firefox = new Firefox({
    program,
    profileDir: path.join(s.home, 'firefox-profile'),
    downloadDir: path.join(s.home, 'FirefoxDownloads'),
  });
  await firefox.start();
  await firefox.installExtension(extensionDirs(binary).firefox);
});
after(async () => {
  await firefox?.stop();
  await s.stop();
});

const sha = (data) => crypto.createHash('sha256').update(data).digest('hex');

function siteFile(p, size) {
  const data = crypto.randomBytes(size);
  return { url: s.nginx.write(p, data), sha: sha(data), size };
}

async function click(links, id) {
  const anchors = links.map(([i, href]) => `<a id="${i}" href="${href}">${i}</a>`).join('\n');
  const pageUrl = s.nginx.write(`/${id}.html`, `<!doctype html><script>document.cookie = '${COOKIE}; path=/';</script>${anchors}`);
  await firefox.navigate(pageUrl);
  await firefox.evaluate(`document.getElementById(${JSON.stringify(id)}).click()`);
  return pageUrl;
}

const test = (name, fn) => s.test(name, (t) => (program ? fn(t) : t.skip('no Firefox installed')));

test('a click on a file link is downloaded by Quenvar and cancelled in Firefox', async () => {
  // Served slowly to Firefox, so that it is still downloading when the extension decides.
  const file = siteFile('/browser-slow/ff.bin', 2 * MiB);
  const pageUrl = await click([['ff', '/browser-slow/ff.bin']], 'ff');
  await s.waitStatus('ff.bin', 'completed', 30000);
  const v = await s.view('ff.bin');
  assert.equal(sha(fs.readFileSync(path.join(v.dir, v.name))), file.sha);
  assert.equal(v.referer, pageUrl);
  const ours = s.nginx.accessLog().filter((line) => line.includes('/browser-slow/ff.bin') && !line.includes('range="-"'));
  assert.ok(ours.length > 0);
  for (const line of ours) assert.ok(line.includes(`cookie="${COOKIE}"`) && line.includes('Firefox/'), line);
  // Firefox removes its partial file when the download is cancelled.
  await waitFor(() => fs.readdirSync(firefox.downloadDir).length === 0, { timeout: 10000, message: 'no file in Firefox' });
});

test('a file under the minimum size stays in Firefox, which learns the size after the download began', async () => {
  const file = siteFile('/browser-slow/small.bin', MiB / 2);
  await click([['small', '/browser-slow/small.bin']], 'small');
  const full = path.join(firefox.downloadDir, 'small.bin');
  await waitFor(() => fs.existsSync(full) && fs.statSync(full).size === file.size, { timeout: 30000, message: 'small.bin' });
  await sleep(500);
  assert.equal(sha(fs.readFileSync(full)), file.sha);
  assert.equal(await s.view('small.bin'), undefined);
  fs.rmSync(full);
});

test('with the program stopped Firefox keeps the download', async () => {
  const file = siteFile('/files/kept.bin', 2 * MiB);
  await s.stopServer();
  try {
    await click([['kept', '/files/kept.bin']], 'kept');
    const full = path.join(firefox.downloadDir, 'kept.bin');
    await waitFor(() => fs.existsSync(full) && fs.statSync(full).size === file.size, { timeout: 20000, message: 'kept.bin' });
    await sleep(500);
    assert.equal(sha(fs.readFileSync(full)), file.sha);
  } finally {
    await s.startServer();
  }
  assert.equal(await s.view('kept.bin'), undefined);
});
