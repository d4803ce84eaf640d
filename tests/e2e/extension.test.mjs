// The browser extension in Chromium, against the real program and nginx: a click on a file
// link ends as a finished download in Quenvar (and none in the browser); with the program
// stopped, refusing or answering garbage, the browser keeps the download; the context menus
// send a link and a page's links; the page's help names the extension folders.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before } from 'node:test';
import { extensionDirs } from './support/extension.mjs';
import { binary, Session } from './support/session.mjs';
import { en } from './support/texts.mjs';
import { eventually, freePort, waitFor } from './support/util.mjs';

const MiB = 1024 * 1024;
const COOKIE = 'sid=e2e-42';
const s = new Session({ extension: true, config: { lang: 'en', extIntercept: true } });
before(() => s.start());
after(() => s.stop());

let site; // a tab showing the test site's pages
const sha = (data) => crypto.createHash('sha256').update(data).digest('hex');

// A page with the given links that sets a cookie for the site, as a log-in would.
function sitePage(name, links) {
  const anchors = links.map(([id, href, extra = '']) => `<p><a id="${id}" href="${href}" ${extra}>${id}</a></p>`).join('\n');
  return s.nginx.write(`/${name}`, `<!doctype html><title>${name}</title><script>document.cookie = '${COOKIE}; path=/';</script>\n${anchors}`);
}

// Random bytes served by nginx under /files/.
function siteFile(name, size) {
  const data = crypto.randomBytes(size);
  return { url: s.nginx.write(`/files/${name}`, data), sha: sha(data), size };
}

async function clickOn(pageUrl, id) {
  if (!site) site = await s.browser.newPage();
  if (site.url() !== pageUrl) await site.goto(pageUrl);
  await site.click(`#${id}`);
}

// Runs fn(arg) in the extension's service worker (its scripts' functions are in scope there).
const inWorker = (fn, arg) => s.worker.evaluate(fn, arg);

// The toolbar icon's tooltip and badge.
const icon = () => inWorker(async () => ({ title: await chrome.action.getTitle({}), badge: await chrome.action.getBadgeText({}) }));

// The browser's own finished download of this file, compared with what nginx served.
async function inBrowser(file, name) {
  const full = path.join(s.browserDownloads, name);
  await waitFor(async () => fs.existsSync(full) && fs.statSync(full).size === file.size, { timeout: 20000, message: `${name} in the browser` });
  assert.equal(sha(fs.readFileSync(full)), file.sha);
  const items = await inWorker((url) => chrome.downloads.search({ url }), file.url);
  assert.ok(items.some((i) => i.state === 'complete'), JSON.stringify(items));
}

async function quenvarNames() {
  return (await s.views()).map((v) => v.name);
}

// Quenvar's finished download of this file.
async function inQuenvar(file, name) {
  await s.waitStatus(name, 'completed', 30000);
  const v = await s.view(name);
  assert.equal(sha(fs.readFileSync(path.join(v.dir, v.name))), file.sha);
}

// Makes the extension talk to another address (a stand-in program), or the real one again.
async function useAddress(address) {
  await inWorker((a) => chrome.storage.local.set({ address: a }), address);
}

s.test('the unpacked extension loads without errors or warnings and finds the program', async () => {
  const page = await s.browser.newPage();
  await page.goto('chrome://extensions');
  const info = await page.evaluate(
    () => new Promise((resolve) => chrome.developerPrivate.getExtensionsInfo({ includeDisabled: true }, resolve)),
  );
  await page.close();
  const ours = info.find((e) => e.name === 'Quenvar');
  assert.ok(ours, JSON.stringify(info.map((e) => e.name)));
  assert.equal(ours.state, 'ENABLED');
  assert.deepEqual([ours.manifestErrors, ours.installWarnings, ours.runtimeErrors], [[], [], []]);
  await eventually(async () => assert.deepEqual(await icon(), { title: 'Quenvar: connected', badge: '' }));
});

s.test('a click on a 5 MiB file link is downloaded by Quenvar with the page\'s referrer, cookie and user agent', async () => {
  const file = siteFile('big.bin', 5 * MiB);
  const pageUrl = sitePage('capture.html', [['big', '/files/big.bin']]);
  await clickOn(pageUrl, 'big');
  await inQuenvar(file, 'big.bin');
  // The browser's copy was cancelled and dropped from its list.
  assert.deepEqual(await inWorker((url) => chrome.downloads.search({ url }), file.url), []);
  assert.deepEqual(fs.readdirSync(s.browserDownloads), []);
  // Quenvar's own requests (it asks for byte ranges) carried what the browser would send.
  const ua = await site.evaluate(() => navigator.userAgent);
  const ours = s.nginx.accessLog().filter((line) => line.includes('/files/big.bin') && !line.includes('range="-"'));
  assert.ok(ours.length > 0, s.nginx.accessLog().join('\n'));
  for (const line of ours) {
    assert.ok(line.includes(`referer="${pageUrl}"`), line);
    assert.ok(line.includes(`cookie="${COOKIE}"`), line);
    assert.ok(line.includes(`ua="${ua}"`), line);
  }
});

s.test('with the program stopped the browser downloads the file itself', async () => {
  const file = siteFile('offline.bin', 5 * MiB);
  const other = siteFile('offline-menu.bin', 2 * MiB);
  const pageUrl = sitePage('offline.html', [['file', '/files/offline.bin']]);
  const before = await quenvarNames();
  await s.stopServer();
  try {
    await clickOn(pageUrl, 'file');
    await inBrowser(file, 'offline.bin');
    assert.equal((await icon()).title, 'Quenvar: not running, downloads stay in the browser');
    // "Download with Quenvar" falls back to the browser too.
    await inWorker(([url, pageUrl]) => onMenuClicked({ menuItemId: 'link', linkUrl: url, pageUrl }), [other.url, pageUrl]);
    await inBrowser(other, 'offline-menu.bin');
  } finally {
    await s.startServer();
  }
  assert.deepEqual(await quenvarNames(), before);
  await inWorker(() => ping());
  assert.equal((await icon()).title, 'Quenvar: connected');
});

s.test('downloads that are small, excluded, not http or meant for the browser stay there', async () => {
  const small = siteFile('small.bin', MiB / 2);
  const iso = siteFile('disc.iso', 2 * MiB);
  const menu = siteFile('by-browser.bin', 2 * MiB);
  const bytes = 'data: links are the browser\'s own';
  const pageUrl = sitePage('kept.html', [
    ['small', '/files/small.bin'],
    ['iso', '/files/disc.iso'],
    ['data', `data:application/octet-stream;base64,${Buffer.from(bytes).toString('base64')}`, 'download="inline.bin"'],
  ]);
  const before = await quenvarNames();
  // The options page excludes a file type.
  const options = await s.browser.newPage();
  await options.goto(new URL('options.html', s.worker.url()).href);
  await options.fill('#excluded', ' .ISO  ');
  await options.click('button[type="submit"]');
  await options.getByText('Saved.').waitFor();
  assert.equal(await options.inputValue('#excluded'), 'iso');
  await options.close();

  await clickOn(pageUrl, 'small');
  await inBrowser(small, 'small.bin');
  await clickOn(pageUrl, 'iso');
  await inBrowser(iso, 'disc.iso');
  await clickOn(pageUrl, 'data');
  await waitFor(() => fs.existsSync(path.join(s.browserDownloads, 'inline.bin')), { message: 'inline.bin' });
  await inWorker(([url]) => onMenuClicked({ menuItemId: 'browser', linkUrl: url }), [menu.url]);
  await inBrowser(menu, 'by-browser.bin');
  assert.deepEqual(await quenvarNames(), before);
  await inWorker(() => chrome.storage.local.set({ excluded: '' }));
});

s.test('a program that refuses or answers garbage leaves the download in the browser and shows it on the icon', async () => {
  let mode = '';
  const adds = [];
  const before = await quenvarNames();
  const standIn = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      if (req.url === '/ext/add') adds.push(body);
      const pinged = req.url === '/ext/ping' && mode.startsWith('add');
      if (pinged) return res.end(JSON.stringify({ ok: true, api: 1, intercept: true, version: '1.0.0' }));
      if (mode.endsWith('403')) return res.writeHead(403, { 'Content-Type': 'text/plain' }).end('forbidden\n');
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('<html>{"ok":');
    });
  });
  const port = await freePort();
  await new Promise((resolve) => standIn.listen(port, '127.0.0.1', resolve));
  try {
    await useAddress(`http://127.0.0.1:${port}`);
    const cases = [
      // mode, expected tooltip, whether the add was tried
      ['403', 'Quenvar: the program refused the request (HTTP 403), downloads stay in the browser', false],
      ['garbage', "Quenvar: the program's answer could not be read, downloads stay in the browser", false],
      ['add 403', 'Quenvar: the program refused the request (HTTP 403), downloads stay in the browser', true],
      ['add garbage', "Quenvar: the program's answer could not be read, downloads stay in the browser", true],
    ];
    for (const [i, [m, title, tried]] of cases.entries()) {
      mode = m;
      adds.length = 0;
      const file = siteFile(`refused-${i}.bin`, 2 * MiB);
      const pageUrl = sitePage(`refused-${i}.html`, [['file', `/files/refused-${i}.bin`]]);
      await clickOn(pageUrl, 'file');
      await inBrowser(file, `refused-${i}.bin`);
      assert.deepEqual(await icon(), { title, badge: '!' }, m);
      assert.equal(adds.length, tried ? 1 : 0, m);
      if (tried) assert.equal(JSON.parse(adds[0]).url, file.url);
    }
  } finally {
    await useAddress('http://127.0.0.1:6874');
    await new Promise((resolve) => standIn.close(resolve));
  }
  await eventually(async () => assert.deepEqual(await icon(), { title: 'Quenvar: connected', badge: '' }));
  assert.deepEqual(await quenvarNames(), before);
});

s.test('"Download with Quenvar" on a link sends it with the page as referrer', async () => {
  const file = siteFile('menu.bin', 2 * MiB);
  const pageUrl = sitePage('menu.html', [['file', '/files/menu.bin']]);
  await inWorker(([url, pageUrl]) => onMenuClicked({ menuItemId: 'link', linkUrl: url, pageUrl }), [file.url, pageUrl]);
  await inQuenvar(file, 'menu.bin');
  assert.equal((await s.view('menu.bin')).referer, pageUrl);
  assert.deepEqual(await inWorker((url) => chrome.downloads.search({ url }), file.url), []);
});

s.test('"Download all links" fills the page\'s batch dialog with the page\'s http and https links', async () => {
  const base = s.nginx.url('/');
  const long = `${base}files/${'x'.repeat(9000)}.bin`;
  const pageUrl = sitePage('links.html', [
    ['a1', '/files/one.zip'],
    ['a2', 'javascript:void(0)'],
    ['a3', 'data:text/plain,hello'],
    ['a4', 'file:///etc/hostname'],
    ['a5', 'mailto:someone@example.org'],
    ['a6', long],
    ['a7', '/files/one.zip#again'],
    ['a8', 'https://127.0.0.1:1/two.mp4'],
    ['a9', '/files/three.pdf?x=1&y=2'],
  ]);
  fs.appendFileSync(path.join(s.nginx.root, 'links.html'), '<img src="/files/pic.png"><video src="/files/clip.mp4"></video>');
  await s.open();
  if (!site) site = await s.browser.newPage();
  await site.goto(pageUrl);
  await inWorker(async (pageUrl) => {
    const tab = (await chrome.tabs.query({})).find((t) => t.url === pageUrl);
    return onMenuClicked({ menuItemId: 'page', pageUrl }, tab);
  }, pageUrl);
  await s.page.bringToFront();
  await s.page.locator('#dBatch').waitFor({ state: 'visible' });
  const shown = await s.page.evaluate(() => [...document.querySelectorAll('#bList label')].map((l) => l.title));
  assert.deepEqual(shown, [
    `${base}files/one.zip`,
    'https://127.0.0.1:1/two.mp4',
    `${base}files/three.pdf?x=1&y=2`,
    `${base}files/pic.png`,
    `${base}files/clip.mp4`,
  ]);
  await s.page.locator('#dBatch').getByRole('button', { name: en.cancel, exact: true }).click();
});

s.test('the extension help names the folders next to the program', async () => {
  await s.open();
  await s.page.locator('#bMore').click();
  await s.menuClick(en.extHelp);
  await s.page.locator('#dExt').waitFor({ state: 'visible' });
  const dirs = extensionDirs(binary);
  assert.equal(await s.page.inputValue('#extDir'), dirs.chrome);
  assert.equal(await s.page.inputValue('#extDirFx'), dirs.firefox);
  assert.ok(fs.existsSync(path.join(dirs.firefox, 'manifest.json')));
});

s.testNoPageErrors();
