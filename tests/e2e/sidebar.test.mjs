// The sidebar: filters by status, category and queue, and running a queue from its entry.

import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { queue, Session } from './support/session.mjs';
import { en } from './support/texts.mjs';
import { eventually } from './support/util.mjs';

const s = new Session({
  config: { lang: 'en', conns: 2, maxConcurrent: 10, retries: 0, queues: [queue('main', 'Main'), queue('night', 'Night')] },
});
before(() => s.start());
after(() => s.stop());

s.test('a list with a download in every state', async () => {
  const n = s.nginx;
  await s.add([n.file('/done.zip', 32 << 10)]);
  await s.waitStatus('done.zip', 'completed');
  await s.add([n.file('/slow/clip.mp4', 64 << 20), n.url('/missing/broken.zip'), n.file('/slow/held.mp4', 64 << 20)]);
  await s.waitStatus('broken.zip', 'error');
  await s.action('pause', [await s.id('held.mp4')]);
  await s.waitStatus('held.mp4', 'paused');
  await s.waitStatus('clip.mp4', 'downloading');
  await s.add([n.file('/slow/night1.bin', 64 << 20), n.file('/slow/night2.bin', 64 << 20)], { start: false, queue: 'night' });
  await s.open();
  await eventually(async () => assert.equal((await s.names()).length, 6));
});

const filters = [
  // sidebar entry, the rows it shows, its count
  [en.active, ['clip.mp4']],
  [en.waiting, ['held.mp4', 'night1.bin', 'night2.bin']],
  [en.done, ['done.zip']],
  [en.failed, ['broken.zip']],
  ['Compressed', ['done.zip', 'broken.zip']],
  ['Video', ['clip.mp4', 'held.mp4']],
  ['Documents', []],
  ['Night', ['night1.bin', 'night2.bin']],
  ['Main', ['done.zip', 'clip.mp4', 'broken.zip', 'held.mp4']],
  [en.all, ['done.zip', 'clip.mp4', 'broken.zip', 'held.mp4', 'night1.bin', 'night2.bin']],
];

s.test('each sidebar entry filters the list and counts its downloads', async () => {
  for (const [label, names] of filters) {
    await s.side(label).click();
    await eventually(async () => {
      assert.deepEqual(await s.names(), names, `rows under ${label}`);
      assert.equal(await s.sideCount(label), String(names.length), `count of ${label}`);
    });
    if (names.length === 0) assert.match(await s.page.locator('#list').innerText(), new RegExp(en.emptyT));
  }
  await s.side(en.failed).click();
  await s.polls();
  assert.deepEqual(await s.names(), ['broken.zip'], 'the filter holds across polls');
  await s.side(en.all).click();
});

s.test('the run button of a queue starts and stops it', async () => {
  const night = ['night1.bin', 'night2.bin'];
  await s.queueButton('Night', en.qRun).click();
  await eventually(async () => {
    const state = await s.state();
    assert.equal(state.running.night, true);
    for (const name of night) assert.equal(state.downloads.find((v) => v.name === name).status, 'downloading');
  });
  await eventually(async () => assert.equal(await s.queueButton('Night', en.qStopNow).count(), 1));
  await s.queueButton('Night', en.qStopNow).click();
  await eventually(async () => {
    const state = await s.state();
    assert.equal(state.running.night, false);
    for (const name of night) assert.equal(state.downloads.find((v) => v.name === name).status, 'queued');
  });
  await eventually(async () => assert.equal(await s.queueButton('Night', en.qRun).count(), 1));
});

s.testNoPageErrors();
