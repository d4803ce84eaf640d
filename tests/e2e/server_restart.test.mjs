// The page outlives its server: it keeps showing the last state while the process is away and
// picks up the new process's list and events when one answers again.

import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { ORIGIN, queue, Session } from './support/session.mjs';
import { en } from './support/texts.mjs';
import { eventually, sleep } from './support/util.mjs';

// The downloads of "hold" stay queued.
const s = new Session({ config: { lang: 'en', queues: [queue('main', 'Main'), queue('hold', 'Hold')] } });
before(() => s.start());
after(() => s.stop());

async function extAdd(url) {
  const r = await fetch(`${ORIGIN}/ext/add`, {
    method: 'POST',
    headers: { Origin: 'chrome-extension://x', 'Content-Type': 'application/json' },
    body: JSON.stringify({ url }),
  });
  assert.equal(r.status, 200, await r.text());
}

s.test('downloads added by the extension show one notice each', async () => {
  await s.add([s.nginx.url('/slow/kept1.bin'), s.nginx.url('/slow/kept2.bin')], { start: false, queue: 'hold' });
  await extAdd(s.nginx.file('/early.bin', 16 << 10));
  await s.waitStatus('early.bin', 'completed');
  await s.open();
  await s.recordToasts();
  await s.polls();
  assert.deepEqual(await s.toasts(), [], 'events from before the page loaded show nothing');
  await s.action('remove', [await s.id('early.bin')]);
  await extAdd(s.nginx.file('/first.bin', 16 << 10));
  await s.waitStatus('first.bin', 'completed');
  await eventually(async () =>
    assert.deepEqual((await s.toasts()).filter((t) => t.includes('first.bin')), [`${en.evAdded} first.bin`, `${en.evDone} first.bin`]),
  );
});

s.test('the page keeps its list and selection while the server is away and after it returns', async () => {
  const page = s.page;
  await s.row('kept2.bin').click();
  const [kept2] = await s.selection();
  await page.locator('#det').waitFor({ state: 'visible' });
  const before = await s.names();

  s.outage = true;
  await s.stopServer();
  await sleep(3000); // several polls fail meanwhile
  // Nothing shown is live any more, and nothing can be asked of the program.
  assert.equal(await page.locator('#banner').isVisible(), true);
  assert.equal(await page.locator('#bnTxt').textContent(), en.offline);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('offline')), true);
  assert.equal(await page.locator('#bAdd').isDisabled(), true);
  await s.screenshotBoth('offline-banner');
  assert.deepEqual(await s.names(), before);
  assert.deepEqual(await s.selection(), [kept2]);
  assert.equal(await page.locator('#det').isVisible(), true);
  assert.equal(await page.locator('dialog[open]').count(), 0, 'no dialog');

  await s.startServer();
  await s.add([s.nginx.url('/slow/later.bin')], { start: false, queue: 'hold' });
  await eventually(async () => assert.deepEqual(await s.names(), [...before, 'later.bin']), { timeout: 3000 });
  s.outage = false;
  assert.equal(await page.locator('#banner').isVisible(), false);
  assert.equal(await page.locator('#bAdd').isDisabled(), false);
  assert.deepEqual(await s.selection(), [kept2]);
  assert.equal(await page.locator('#det').isVisible(), true);

  // The new process numbers its events from 1 again; the page follows its cursor.
  await extAdd(s.nginx.file('/second.bin', 16 << 10));
  await s.waitStatus('second.bin', 'completed');
  await eventually(async () =>
    assert.deepEqual((await s.toasts()).filter((t) => t.includes('second.bin')), [`${en.evAdded} second.bin`, `${en.evDone} second.bin`]),
  );
});

s.test('downloads a stop interrupted are offered back with one click', async () => {
  const page = s.page;
  await s.add([s.nginx.file('/slow/cut.bin', 32 << 20)]);
  await s.waitStatus('cut.bin', 'downloading');
  s.outage = true;
  await s.stopServer();
  await s.startServer();
  s.outage = false;
  await eventually(async () => assert.equal(await page.locator('#bnTxt').textContent(), en.interrupted1));
  assert.equal(await page.locator('#bnOk').textContent(), en.resumeAll);
  assert.equal(await page.locator('#bnNo').textContent(), en.dismiss);
  assert.equal((await s.view('cut.bin')).status, 'paused', 'nothing starts unasked');
  await s.screenshotBoth('interrupted-notice');
  await page.locator('#bnOk').click();
  await s.waitStatus('cut.bin', 'downloading');
  await eventually(async () => assert.equal(await page.locator('#banner').isVisible(), false));
  await s.action('pause', [await s.id('cut.bin')]);
});

s.testNoPageErrors();
