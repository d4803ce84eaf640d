// The scheduler dialog: adding, editing and deleting queues.

import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { Session } from './support/session.mjs';
import { en } from './support/texts.mjs';
import { eventually } from './support/util.mjs';

const s = new Session({ config: { lang: 'en' } });
before(() => s.start());
after(() => s.stop());

const dialog = () => s.page.locator('#dQ');
const button = (name) => dialog().getByRole('button', { name, exact: true });
const names = () => dialog().locator('[name="name"]');
// The card of the nth queue: the nearest block around its name that holds the day toggles.
const card = (n) => names().nth(n).locator('xpath=ancestor::*[.//*[normalize-space(.)="Sa"]][1]');

async function openQueues() {
  // A test that failed half-way may have left the dialog open.
  if (await dialog().isVisible()) await button(en.cancel).click();
  await s.page.click('#bQueues');
  await dialog().waitFor({ state: 'visible' });
}

// The opacity of the row that holds the card's start time.
const timeRowOpacity = (n) =>
  card(n)
    .locator('[name="startAt"]')
    .evaluate((input) => {
      let opacity = 1;
      for (let e = input; e && !e.querySelector?.('[name="name"]'); e = e.parentElement) {
        opacity *= Number(getComputedStyle(e).opacity);
      }
      return Math.round(opacity * 100) / 100;
    });

s.test('new queues are numbered, edited and saved with new ids', async () => {
  const page = s.page;
  await s.open();
  await openQueues();
  assert.equal(await names().count(), 1);
  assert.equal(await names().first().inputValue(), 'Main');
  assert.equal(await button(en.qDel).count(), 0, 'the first queue cannot be deleted');

  await button(en.addQ).click();
  await button(en.addQ).click();
  assert.deepEqual(await names().evaluateAll((inputs) => inputs.map((i) => i.value)), ['Main', 'Queues 2', 'Queues 3']);
  assert.equal(await button(en.qDel).count(), 2);

  const night = card(1);
  await night.locator('[name="name"]').fill('Night');
  await night.locator('[name="maxParallel"]').fill('5');
  await night.locator('[name="action"]').selectOption('sleep');
  assert.equal(await timeRowOpacity(1), 0.45, 'times are dimmed while the schedule is off');
  await night.locator('[name="startAt"]').fill('01:30');
  await night.locator('[name="stopAt"]').fill('06:00');
  await night.locator('[name="schedule"]').check();
  await eventually(async () => assert.equal(await timeRowOpacity(1), 1));
  // Toggling the schedule re-renders the cards from what was typed.
  assert.equal(await card(1).locator('[name="name"]').inputValue(), 'Night');
  assert.equal(await card(1).locator('[name="startAt"]').inputValue(), '01:30');
  // A day toggle is its label with the box inside.
  for (const day of ['Mo', 'We']) await card(1).getByText(day, { exact: true }).locator('xpath=ancestor::label[1]').click();
  await button(en.save).click();
  await dialog().waitFor({ state: 'hidden' });

  const { config } = await s.state();
  assert.equal(config.queues.length, 3);
  const [main, saved, third] = config.queues;
  assert.equal(main.id, 'main');
  assert.match(saved.id, /^[a-z0-9]{6}$/);
  assert.match(third.id, /^[a-z0-9]{6}$/);
  assert.deepEqual(
    { ...saved, id: undefined },
    { id: undefined, name: 'Night', maxParallel: 5, schedule: true, startAt: '01:30', stopAt: '06:00', days: [1, 3], action: 'sleep' },
  );
  assert.equal(third.name, 'Queues 3');
  assert.equal(third.maxParallel, 3);
  assert.equal(third.schedule, false);
  await eventually(async () => {
    assert.equal(await s.side('Night').count(), 1);
    assert.equal(await s.side('Queues 3').count(), 1);
  });
});

s.test('a reopened scheduler shows the saved queues, and deletes all but the first', async () => {
  await openQueues();
  const night = card(1);
  assert.equal(await night.locator('[name="name"]').inputValue(), 'Night');
  assert.equal(await night.locator('[name="maxParallel"]').inputValue(), '5');
  assert.equal(await night.locator('[name="action"]').inputValue(), 'sleep');
  assert.equal(await night.locator('[name="schedule"]').isChecked(), true);
  assert.equal(await night.locator('[name="stopAt"]').inputValue(), '06:00');
  const days = await night.locator('input[type="checkbox"]:not([name="schedule"])').evaluateAll((boxes) => boxes.map((b) => b.checked));
  assert.deepEqual(days, [false, true, false, true, false, false, false]);

  await card(2).getByRole('button', { name: en.qDel, exact: true }).click();
  await card(1).getByRole('button', { name: en.qDel, exact: true }).click();
  assert.equal(await names().count(), 1);
  await button(en.save).click();
  await dialog().waitFor({ state: 'hidden' });
  assert.deepEqual(
    (await s.state()).config.queues.map((q) => q.id),
    ['main'],
  );
  await eventually(async () => assert.equal(await s.side('Night').count(), 0));
});

s.test('Cancel discards a new queue', async () => {
  await openQueues();
  await button(en.addQ).click();
  assert.equal(await names().count(), 2);
  await button(en.cancel).click();
  await dialog().waitFor({ state: 'hidden' });
  assert.equal((await s.state()).config.queues.length, 1);
  await openQueues();
  assert.equal(await names().count(), 1);
  await button(en.cancel).click();
});

s.test('a schedule without a day is refused; a scheduled queue and its queued downloads say when it starts', async () => {
  await s.recordToasts();
  await openQueues();
  await button(en.addQ).click();
  const last = (await names().count()) - 1;
  await card(last).locator('[name="name"]').fill('Later');
  await card(last).locator('[name="schedule"]').check();
  await card(last).locator('[name="startAt"]').fill('01:00');
  await button(en.save).click();
  await eventually(async () => assert.ok((await s.toasts()).includes(en.qNoDay), String(await s.toasts())));
  assert.equal(await dialog().isVisible(), true, 'nothing is saved');
  await button(en.cancel).click();

  const at = new Date(Date.now() + 2 * 3600e3);
  const hhmm = (d) => `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  const { config } = await s.state();
  const queues = [...config.queues, { id: 'later', name: 'Later', maxParallel: 3, schedule: true, startAt: hhmm(at),
    stopAt: hhmm(new Date(at.getTime() + 3600e3)), days: [0, 1, 2, 3, 4, 5, 6], action: 'none' }];
  await s.setConfig({ queues });
  await s.add([s.nginx.url('/waits.bin')], { start: false, queue: 'later' });
  const today = at.getDate() === new Date().getDate();
  await eventually(async () => {
    const status = (await s.cells('waits.bin'))?.[5] || '';
    assert.equal(status, `${en.s_queued} · starts ${today ? 'at ' : at.toLocaleDateString('en-US', { weekday: 'long' }) + ' '}${hhmm(at)}`);
  });
  const clock = s.side('Later').locator('xpath=ancestor::div[contains(@class,"si")][1]//*[local-name()="circle"]');
  assert.equal(await clock.count(), 1, 'the scheduled queue shows a clock');
  await s.action('remove', [await s.id('waits.bin')]);
  await s.setConfig({ queues: config.queues });
});

s.testNoPageErrors();
