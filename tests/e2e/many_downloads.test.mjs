// Polling a list of 10,000 downloads: the page shows them all and stays responsive. The time
// one render takes is printed as a figure, not judged.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { outputDir, Session } from './support/session.mjs';
import { eventually } from './support/util.mjs';

const COUNT = 10000;
const STATUSES = ['paused', 'completed', 'error', 'queued'];

// A saved list: links to a loopback port where nothing listens, none of them running.
function savedList(home) {
  const now = Math.floor(Date.now() / 1000);
  const items = [];
  for (let i = 0; i < COUNT; i++) {
    const n = String(i).padStart(5, '0');
    const status = STATUSES[i % STATUSES.length];
    items.push({
      id: `e2e${n}`,
      url: `http://127.0.0.1:9/files/file-${n}.bin`,
      name: `file-${n}.bin`,
      dir: path.join(home, 'Downloads'),
      cat: 'General',
      size: 1048576 + i,
      resumable: true,
      probed: true,
      status,
      error: status === 'error' ? 'connection refused' : '',
      queue: 'main',
      added: now - i,
      completed: status === 'completed' ? now : 0,
      kind: 'http',
    });
  }
  return { items };
}

const s = new Session({ config: { lang: 'en' }, downloads: savedList });
before(() => s.start());
after(() => s.stop());

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

// The list of the page scrolled to its end.
const scrollToEnd = () =>
  s.page.locator('#list').evaluate((list) => {
    list.scrollTop = list.scrollHeight;
    list.dispatchEvent(new Event('scroll'));
  });

s.test('10,000 downloads are listed from the first to the last', async () => {
  await s.open();
  await eventually(async () => assert.equal(await s.sideCount('All'), '10,000'), { timeout: 60000, interval: 500 });
  assert.equal((await s.names())[0], 'file-00000.bin');
  await scrollToEnd();
  await eventually(async () => assert.equal((await s.names()).at(-1), 'file-09999.bin'));
});

s.test('one render of 10,000 downloads is timed', async (t) => {
  // A render applies a state: the script's own time, the layout it causes, and the time until
  // the following frame is painted. Measured for the state as polled, and for a state in which
  // every download has changed.
  const samples = await s.page.evaluate(async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const idle = async () => {
      while (busy) await new Promise((resolve) => setTimeout(resolve, 5));
    };
    const once = async (change) => {
      await idle();
      await frame();
      if (change) S = { ...S, downloads: S.downloads.map((d) => ({ ...d, dl: d.dl + 1024, speed: d.speed + 1 })) };
      const t0 = performance.now();
      render();
      const t1 = performance.now();
      void document.body.offsetHeight;
      const t2 = performance.now();
      await frame();
      return { script: t1 - t0, layout: t2 - t1, frame: performance.now() - t0 };
    };
    const out = { same: [], changed: [], poll: [] };
    for (let i = 0; i < 5; i++) out.same.push(await once(false));
    for (let i = 0; i < 5; i++) out.changed.push(await once(true));
    for (let i = 0; i < 3; i++) {
      await idle();
      const t0 = performance.now();
      await poll();
      await frame();
      out.poll.push(performance.now() - t0);
    }
    return out;
  });
  const med = (xs, k) => ms(median(k ? xs.map((x) => x[k]) : xs));
  const lines = [
    `figure: render of ${COUNT.toLocaleString('en-US')} downloads, state as polled: ${med(samples.same, 'frame')} to the next frame ` +
      `(script ${med(samples.same, 'script')}, layout ${med(samples.same, 'layout')})`,
    `figure: render of ${COUNT.toLocaleString('en-US')} downloads, every download changed: ${med(samples.changed, 'frame')} to the next frame ` +
      `(script ${med(samples.changed, 'script')}, layout ${med(samples.changed, 'layout')})`,
    `figure: poll of ${COUNT.toLocaleString('en-US')} downloads (request, parse, render, frame): ${med(samples.poll)}`,
  ];
  for (const line of lines) t.diagnostic(line);
  fs.mkdirSync(outputDir, { recursive: true });
  fs.writeFileSync(path.join(outputDir, 'render.txt'), `${lines.join('\n')}\n`);
});

s.test('with 10,000 downloads a click still selects and the poll still updates', async (t) => {
  const page = s.page;
  await page.locator('#list').evaluate((list) => {
    list.scrollTop = list.scrollHeight / 2;
    list.dispatchEvent(new Event('scroll'));
  });
  await s.polls(1);
  const names = await s.names();
  const name = names[Math.floor(names.length / 2)];
  await page.evaluate(() => {
    window.__clickAt = 0;
    document.getElementById('list').addEventListener('click', () => (window.__clickAt = performance.now()), { capture: true, once: true });
  });
  await s.row(name).click();
  const took = await page.evaluate(async (name) => {
    const det = document.getElementById('det');
    while (det.hidden || !det.textContent.includes(name)) await new Promise((resolve) => setTimeout(resolve, 1));
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - window.__clickAt;
  }, name);
  t.diagnostic(`figure: click to painted details with ${COUNT.toLocaleString('en-US')} downloads: ${ms(took)}`);
  const id = `e2e${name.slice(5, 10)}`;
  assert.deepEqual(await s.selection(), [id]);

  await s.add([s.nginx.url('/one-more.bin')], { start: false });
  await eventually(async () => assert.equal(await s.sideCount('All'), '10,001'), { timeout: 15000, interval: 300 });
  assert.deepEqual(await s.selection(), [id], 'the selection survives');
  await scrollToEnd();
  await eventually(async () => assert.equal((await s.names()).at(-1), 'one-more.bin'));
});

s.testNoPageErrors();
