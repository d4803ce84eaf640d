// Adding links in the Add dialog and following one download from the queue to the end.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { Session } from './support/session.mjs';
import { en } from './support/texts.mjs';
import { eventually, sleep, waitFor } from './support/util.mjs';

// One download at a time, so a new one waits in the queue while another runs.
const s = new Session({ config: { lang: 'en', conns: 2, maxConcurrent: 1 } });
before(() => s.start());
after(() => s.stop());

s.test('the Add dialog counts several links and probes a single one', async () => {
  const page = s.page;
  const movie = s.nginx.file('/slow/movie.bin', 3 << 20);
  await s.open();
  await page.click('#bAdd');
  await page.locator('#dAdd').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#aInfo').isVisible(), false, 'the information box starts hidden');

  await page.fill('#aUrls', `${s.nginx.url('/a.zip')}\n${s.nginx.url('/b.zip')}\n`);
  await eventually(async () => assert.equal((await page.locator('#aInfo').innerText()).trim(), `2 ${en.links}`));

  await page.fill('#aUrls', movie);
  await eventually(async () => {
    const info = await page.locator('#aInfo').innerText();
    assert.match(info, /movie\.bin/);
    assert.match(info, /3 MB/);
    assert.match(info, new RegExp(en.resumableYes));
  });
});

s.test('Download now takes the link from the queue through downloading to completed', async () => {
  const page = s.page;
  await s.recordToasts();
  // A short download occupies the only slot, so the new one shows as queued first.
  const [blocker] = await s.add([s.nginx.file('/slow/blocker.bin', 1 << 20)]);
  await s.waitStatus(blocker, 'downloading');
  await page.locator('#dAdd').getByRole('button', { name: en.downloadNow, exact: true }).click();
  await page.locator('#dAdd').waitFor({ state: 'hidden' });

  const seen = [];
  let sawDetails = false;
  await waitFor(
    async () => {
      const cells = await s.cells('movie.bin');
      if (!cells) return false;
      const status = cells[5].replace(/ ?⚠$/, '');
      if (seen.at(-1) !== status) seen.push(status);
      if (status === en.s_downloading && !sawDetails) sawDetails = await checkRunning(cells);
      return status === en.s_completed;
    },
    { timeout: 60000, interval: 100, message: 'movie.bin to complete' },
  );
  assert.deepEqual(seen, [en.s_queued, en.s_downloading, en.s_completed]);
  assert.ok(sawDetails, 'the running download showed its details');
  assert.equal(fs.statSync(path.join(s.downloadDir, 'movie.bin')).size, 3 << 20);

  await sleep(2000);  // a second toast would show by now
  const finished = (await s.toasts()).filter((text) => text.includes('movie.bin'));
  assert.deepEqual(finished, [`${en.evDone} movie.bin`]);
});

// The row of a running download shows progress, speed and time left, and its details pane
// the segment map and the connections.
async function checkRunning(cells) {
  const page = s.page;
  const [, size, progress, speed, eta] = cells;
  if (!/^\d+%$/.test(progress) || progress === '0%') return false;  // wait for some bytes
  assert.equal(size, '3 MB');
  assert.match(speed, /^[\d.,]+ (B|KB|MB)\/s$/);
  assert.match(eta, /^((\d+:)?\d\d:\d\d|–)$/);
  const barWidth = await s.row('movie.bin').evaluate((tr) => {
    const bar = [...tr.cells[2].querySelectorAll('*')].find((e) => /width:\s*[\d.]+%/.test(e.getAttribute('style') || ''));
    return bar ? parseFloat(bar.style.width) : -1;
  });
  assert.ok(barWidth > 0, `the progress bar is filled (${barWidth} %)`);

  await s.row('movie.bin').click();
  const det = page.locator('#det');
  await det.waitFor({ state: 'visible' });
  const text = await det.innerText();
  assert.match(text, /movie\.bin/);
  assert.ok(text.includes(en.mapCap), 'the segment map has its caption');
  assert.match(text, /\d+ \/ 2/, 'active connections of 2');
  const cellsInMap = await det.evaluate((d) => Math.max(...[...d.querySelectorAll('*')].map((e) => e.children.length)));
  assert.equal(cellsInMap, 64, 'the segment map has 64 cells');
  return true;
}

s.test('lines that cannot be added stay in the dialog with their reason; the rest is added', async () => {
  const page = s.page;
  const dialog = page.locator('#dAdd');
  const bare = s.nginx.file('/bare.bin', 4096).replace(/^http:\/\//, '');
  await page.click('#bAdd');
  await dialog.waitFor({ state: 'visible' });
  await page.fill('#aUrls', 'not a url');
  await dialog.getByRole('button', { name: en.downloadNow, exact: true }).click();
  await eventually(async () => assert.equal((await page.locator('#aInfo .rj').allInnerTexts()).join('|'), 'not a url — not a link'));
  assert.equal(await dialog.isVisible(), true, 'nothing to add: the dialog stays');

  await page.fill('#aUrls', `not a url\nftp://files.example/a.iso\n${bare}`);
  await eventually(async () => assert.equal(await page.locator('#aInfo .rj').count(), 2));
  await dialog.getByRole('button', { name: en.downloadNow, exact: true }).click();
  await s.waitStatus('bare.bin', 'completed');
  assert.equal((await s.view('bare.bin')).url, `http://${bare}`, 'a link without a scheme is taken as http');
  await eventually(async () => assert.deepEqual(await page.locator('#aInfo .rj').allInnerTexts(), [
    'not a url — not a link',
    'ftp://files.example/a.iso — only http:// and https:// links can be downloaded',
  ]));
  assert.equal(await page.inputValue('#aUrls'), 'not a url\nftp://files.example/a.iso');
  assert.match(await page.locator('#aInfo').innerText(), /^1 added; these lines cannot be added:/);
  await dialog.getByRole('button', { name: en.cancel, exact: true }).click();
  await dialog.waitFor({ state: 'hidden' });
});

s.test('a link already in the list is asked about: open the existing download or add it again', async () => {
  const page = s.page;
  const dialog = page.locator('#dAdd');
  const url = s.nginx.url('/slow/movie.bin');
  const movie = await s.id('movie.bin');
  for (const choice of [en.dupOpen, en.dupAgain]) {
    await page.click('#bAdd');
    await dialog.waitFor({ state: 'visible' });
    await page.fill('#aUrls', url);
    await dialog.getByRole('button', { name: en.downloadNow, exact: true }).click();
    await eventually(async () => assert.match(await page.locator('#aInfo').innerText(), /This link is already in the list: movie\.bin/));
    await page.locator('#aInfo').getByRole('button', { name: choice, exact: true }).click();
    await dialog.waitFor({ state: 'hidden' });
  }
  assert.deepEqual((await s.views()).filter((v) => v.url === url).map((v) => v.name), ['movie.bin', 'movie (1).bin']);
  assert.deepEqual(await s.selection(), [movie], 'the existing download was selected');
  await s.action('remove', [await s.id('movie (1).bin')]);
});

s.test('Add from clipboard and the Browse button fill the dialog', async () => {
  const page = s.page;
  fs.writeFileSync(path.join(s.home, 'clipboard.txt'), `get ${s.nginx.url('/c1.zip')} and ${s.nginx.url('/c2.zip')}\n`);
  await page.click('#bMore');
  await s.menuClick(en.pasteAdd);
  await page.locator('#dAdd').waitFor({ state: 'visible' });
  await eventually(async () => {
    assert.equal(await page.inputValue('#aUrls'), `${s.nginx.url('/c1.zip')}\n${s.nginx.url('/c2.zip')}`);
    assert.equal((await page.locator('#aInfo').innerText()).trim(), `2 ${en.links}`);
  });
  assert.equal(await page.inputValue('#aDir'), s.downloadDir);
  await page.locator('#dAdd').getByRole('button', { name: /Browse/ }).click();
  await eventually(async () => assert.equal(await page.inputValue('#aDir'), path.join(s.home, 'Picked')));

  await page.locator('#dAdd').getByRole('button', { name: en.cancel, exact: true }).click();
  await page.locator('#dAdd').waitFor({ state: 'hidden' });
  assert.equal((await s.views()).some((v) => v.name.startsWith('c1')), false, 'Cancel adds nothing');
});

s.test('the More menu opens About and the extension help, and clears completed downloads', async () => {
  const page = s.page;
  const cases = [
    // menu item, dialog, a text it shows
    [en.about, '#dAbout', 'v1.0.0 · build 20261031.0901'],
    [en.extHelp, '#dExt', 'Load unpacked'],
  ];
  for (const [item, id, text] of cases) {
    await page.click('#bMore');
    await s.menuClick(item);
    const dialog = page.locator(id);
    await dialog.waitFor({ state: 'visible' });
    assert.ok((await dialog.innerText()).includes(text), `${id} shows ${text}`);
    await dialog.getByRole('button', { name: 'OK', exact: true }).click();
    await dialog.waitFor({ state: 'hidden' });
  }
  await page.click('#bMore');
  await s.menuClick(en.clearDone);
  await eventually(async () => assert.deepEqual(await s.names(), []));
  assert.ok((await page.locator('#list').innerText()).includes(en.emptyT));
  assert.ok(fs.existsSync(path.join(s.downloadDir, 'movie.bin')), 'the files stay');
});

s.testNoPageErrors();
