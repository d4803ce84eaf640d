// A batch of links offered by the browser extension: filtered, picked and added once.

import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { ORIGIN, Session } from './support/session.mjs';
import { en } from './support/texts.mjs';
import { eventually, sleep } from './support/util.mjs';

const s = new Session({ config: { lang: 'en' } });
before(() => s.start());
after(() => s.stop());

const dialog = () => s.page.locator('#dBatch');
const counter = () => s.page.locator('#bCnt').innerText();
const shown = () => s.page.locator('#bList input[type="checkbox"]').count();
const REFERER = 'http://127.0.0.1/page.html';

async function offer(urls) {
  const r = await fetch(`${ORIGIN}/ext/batch`, {
    method: 'POST',
    headers: { Origin: 'chrome-extension://x', 'Content-Type': 'application/json' },
    body: JSON.stringify({ urls, referer: REFERER, cookie: '', ua: '' }),
  });
  assert.equal(r.status, 200, await r.text());
}

s.test('the batch dialog filters, selects and adds the checked links', async () => {
  const page = s.page;
  const names = ['one.zip', 'two.mp4', 'three.zip', 'four.pdf', 'five.png'];
  const urls = names.map((name) => s.nginx.file(`/b/${name}`, 16 << 10));
  await s.open();
  await offer(urls);
  await dialog().waitFor({ state: 'visible' });
  assert.equal((await s.state()).batch, null, 'the page took the batch');
  assert.equal(await counter(), '5 / 5');
  assert.equal(await shown(), 5);

  const steps = [
    // action, counter afterwards, links shown
    [() => page.fill('#bFilter', '.zip'), '2 / 2', 2],
    [() => dialog().getByRole('button', { name: en.selNone, exact: true }).click(), '0 / 2', 2],
    [() => dialog().getByRole('button', { name: en.selAll, exact: true }).click(), '2 / 2', 2],
    [() => dialog().getByRole('button', { name: en.selNone, exact: true }).click(), '0 / 2', 2],
    [() => page.fill('#bFilter', '.ZIP  .png'), '1 / 3', 3],
    [() => page.fill('#bFilter', ''), '3 / 5', 5],
    [() => page.locator('#bList *:has(> input[type="checkbox"])').filter({ hasText: 'four.pdf' }).locator('input').uncheck(), '2 / 5', 5],
  ];
  for (const [act, expected, count] of steps) {
    await act();
    await eventually(async () => {
      assert.equal(await counter(), expected);
      assert.equal(await shown(), count);
    });
  }
  await dialog().getByRole('button', { name: en.downloadNow, exact: true }).click();
  await dialog().waitFor({ state: 'hidden' });
  await eventually(async () => {
    const views = await s.views();
    assert.deepEqual(views.map((v) => v.name), ['two.mp4', 'five.png']);
    for (const v of views) assert.equal(v.referer, REFERER);
  });
  await eventually(async () => assert.deepEqual(await s.names(), ['two.mp4', 'five.png']));
});

s.test('the same batch is not offered twice; Cancel adds nothing', async () => {
  const names = ['one.zip', 'two.mp4', 'three.zip', 'four.pdf', 'five.png'];
  await offer(names.map((name) => s.nginx.url(`/b/${name}`)));
  await s.polls(3);
  await sleep(500);
  assert.equal(await dialog().isVisible(), false);

  await offer([s.nginx.file('/b/six.zip', 16 << 10)]);
  await dialog().waitFor({ state: 'visible' });
  assert.equal(await counter(), '1 / 1');
  await dialog().getByRole('button', { name: en.cancel, exact: true }).click();
  await dialog().waitFor({ state: 'hidden' });
  await s.polls();
  const state = await s.state();
  assert.equal(state.batch, null);
  assert.equal(state.downloads.length, 2);
  assert.equal(await dialog().isVisible(), false, 'a dismissed batch does not come back');
});

s.testNoPageErrors();
