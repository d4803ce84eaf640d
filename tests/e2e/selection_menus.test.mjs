// Selecting rows and acting on them: the toolbar, the row menu, the remove dialog, the
// keyboard, and links dropped or pasted onto the page.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { queue, Session } from './support/session.mjs';
import { en } from './support/texts.mjs';
import { eventually, sleep, waitFor } from './support/util.mjs';

// Downloads of the queue "hold" wait until something starts them one by one.
const s = new Session({
  config: { lang: 'en', conns: 2, maxConcurrent: 10, queues: [queue('main', 'Main'), queue('hold', 'Hold')] },
});
before(() => s.start());
after(() => s.stop());

const waiting = ['a1.bin', 'a2.bin', 'a3.bin', 'a4.bin', 'a5.bin'];
const sorted = (list) => [...list].sort();

async function rightClick(name) {
  await s.row(name).click({ button: 'right' });
  return s.menuItems();
}

async function menu(name, item) {
  await rightClick(name);
  await s.menuClick(item);
  await s.page.locator('#menu').waitFor({ state: 'hidden' });
}

async function clickOutsideRows() {
  const box = await s.page.locator('#list').boundingBox();
  await s.page.mouse.click(box.x + 20, box.y + box.height - 4);
}

// Each test starts with no dialog, no menu and nothing selected, whatever the one before left.
async function fresh() {
  await s.page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close()));
  await clickOutsideRows();
  await s.page.locator('#menu').waitFor({ state: 'hidden' });
  if ((await s.selection()).length) await clickOutsideRows();
}

s.test('a list of waiting and completed downloads', async () => {
  const urls = waiting.map((name) => s.nginx.file(`/slow/${name}`, 4 << 20));
  assert.deepEqual(await s.add(urls, { start: false, queue: 'hold' }), waiting);
  const done = ['done1.bin', 'done2.bin', 'done3.bin'];
  await s.add(done.map((name) => s.nginx.file(`/${name}`, 1536)));
  for (const name of done) await s.waitStatus(name, 'completed');
  await s.open();
  await s.recordToasts();
  await eventually(async () => assert.deepEqual(await s.names(), [...waiting, ...done]));
  assert.deepEqual((await s.cells('done1.bin')).slice(1), ['1.5 KB', '100%', '', '', en.s_completed]);
  assert.deepEqual((await s.cells('a1.bin')).slice(1), ['–', '0%', '', '', en.s_queued]);
});

s.test('click, Ctrl+click and Shift+click select rows', async () => {
  await fresh();
  const page = s.page;
  const steps = [
    // modifiers, row clicked, the selection afterwards
    [['Shift'], 'a3.bin', ['a3.bin']], // no anchor yet: a plain click
    [[], 'a2.bin', ['a2.bin']],
    [['Control'], 'a4.bin', ['a2.bin', 'a4.bin']],
    [['Shift'], 'a5.bin', ['a2.bin', 'a4.bin', 'a5.bin']], // from the anchor a4
    [['Control'], 'a2.bin', ['a4.bin', 'a5.bin']], // toggled off, and a2 is the anchor
    [['Shift'], 'a1.bin', ['a1.bin', 'a2.bin', 'a4.bin', 'a5.bin']],
    [[], 'a3.bin', ['a3.bin']],
  ];
  for (const [modifiers, name, expected] of steps) {
    await s.row(name).click({ modifiers });
    const label = `${modifiers.join('+') || 'click'} on ${name}`;
    assert.deepEqual(sorted(await s.selectedNames()), sorted(expected), label);
    await eventually(async () => assert.equal(await page.locator('#det').isVisible(), expected.length === 1, `details after ${label}`));
  }
  assert.match(await page.locator('#det').innerText(), /a3\.bin/);
  await s.polls();
  assert.deepEqual(await s.selectedNames(), ['a3.bin'], 'the selection survives polls');
  await clickOutsideRows();
  assert.deepEqual(await s.selection(), []);
  await eventually(async () => assert.equal(await page.locator('#det').isVisible(), false));
});

s.test('the toolbar starts, pauses and turbo-charges the selection', async () => {
  await fresh();
  const page = s.page;
  const enabled = async () =>
    Object.fromEntries(await Promise.all(['#bStart', '#bPause', '#bTurbo', '#bDel'].map(async (b) => [b, await page.isEnabled(b)])));
  await eventually(async () =>
    assert.deepEqual(await enabled(), { '#bStart': false, '#bPause': false, '#bTurbo': false, '#bDel': false }),
  );
  await s.row('a1.bin').click();
  await eventually(async () => assert.deepEqual(await enabled(), { '#bStart': true, '#bPause': true, '#bTurbo': true, '#bDel': true }));

  await page.click('#bPause');
  await s.waitStatus('a1.bin', 'paused');
  await eventually(async () => {
    assert.equal((await s.cells('a1.bin'))[5], en.s_paused);
    assert.equal(await page.isEnabled('#bPause'), false);
  });
  await page.click('#bStart');
  await s.waitStatus('a1.bin', 'downloading');
  await eventually(async () => assert.equal((await s.cells('a1.bin'))[5], en.s_downloading));

  // The Turbo button shows amber while the selection is in turbo.
  const turboAmber = () =>
    page.locator('#bTurbo').evaluate((b) => {
      const probe = document.createElement('i');
      probe.style.color = 'var(--acc2)';
      document.body.append(probe);
      const amber = getComputedStyle(probe).color;
      probe.remove();
      return getComputedStyle(b).color === amber;
    });
  assert.equal(await turboAmber(), false);
  await page.click('#bTurbo');
  await eventually(async () => {
    const v = await s.view('a1.bin');
    assert.equal(v.turbo, true);
    assert.equal(v.conns, 32);
    assert.match((await s.cells('a1.bin'))[0], /⚡$/);
    assert.equal(await turboAmber(), true);
  });
  await page.click('#bTurbo');
  await eventually(async () => {
    assert.equal((await s.view('a1.bin')).turbo, false);
    assert.doesNotMatch((await s.cells('a1.bin'))[0], /⚡/);
    assert.equal(await turboAmber(), false);
  });

  await page.click('#bPauseAll');
  await s.waitStatus('a1.bin', 'paused');
  assert.equal((await s.views()).some((v) => v.status === 'downloading'), false);
});

s.test('the row menu acts on the row it was opened on', async () => {
  await fresh();
  const page = s.page;
  assert.deepEqual(await rightClick('a2.bin'), [
    en.cFolder, en.cStart, en.cPause, en.cTurbo, en.cUrl, en.cRestart, en.cCopy, en.cProps, en.cUp, en.cDown, en.cDel, en.cDelF,
  ]);
  assert.deepEqual(await s.selectedNames(), ['a2.bin'], 'right-click selects the row');
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  await page.locator('#menu').waitFor({ state: 'hidden' });

  await menu('a2.bin', en.cPause);
  await s.waitStatus('a2.bin', 'paused');
  await menu('a2.bin', en.cStart);
  await s.waitStatus('a2.bin', 'downloading');
  await menu('a2.bin', en.cTurbo);
  await eventually(async () => assert.equal((await s.view('a2.bin')).turbo, true));
  const items = await rightClick('a2.bin');
  assert.ok(items.includes(en.cTurboOff) && !items.includes(en.cTurbo), `turbo off is offered: ${items}`);
  await s.menuClick(en.cTurboOff);
  await eventually(async () => assert.equal((await s.view('a2.bin')).turbo, false));

  await eventually(async () => assert.ok((await s.view('a2.bin')).dl >= 1 << 20), { timeout: 15000 });
  await menu('a2.bin', en.cRestart);
  await eventually(async () => assert.ok((await s.view('a2.bin')).dl < 1 << 20, 'the restart began from zero'), { interval: 50 });

  await menu('a3.bin', en.cUp);
  await eventually(async () => assert.deepEqual((await s.names()).slice(0, 3), ['a1.bin', 'a3.bin', 'a2.bin']));
  assert.deepEqual((await s.views()).slice(0, 3).map((v) => v.name), ['a1.bin', 'a3.bin', 'a2.bin']);
  await menu('a3.bin', en.cDown);
  await eventually(async () => assert.deepEqual((await s.names()).slice(0, 3), ['a1.bin', 'a2.bin', 'a3.bin']));
});

s.test('Change URL refuses other schemes and stores a new address', async () => {
  await fresh();
  const page = s.page;
  const old = (await s.view('a4.bin')).url;
  await menu('a4.bin', en.cUrl);
  const dialog = page.locator('#dUrl');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#uNew'), old);
  await page.fill('#uNew', 'ftp://127.0.0.1/a4.bin');
  await dialog.getByRole('button', { name: en.save, exact: true }).click();
  await eventually(async () => assert.ok((await s.toasts()).includes(en.uBad)));
  assert.equal(await dialog.isVisible(), true, 'the dialog stays open');

  const next = s.nginx.file('/slow/a4-mirror.bin', 4 << 20);
  await page.fill('#uNew', next);
  await dialog.getByRole('button', { name: en.save, exact: true }).click();
  await dialog.waitFor({ state: 'hidden' });
  await eventually(async () => {
    const v = await s.view('a4.bin');
    assert.equal(v.url, next);
    assert.equal(v.status, 'paused');
  });
});

s.test('Properties, Copy link and Remove from list', async () => {
  await fresh();
  const page = s.page;
  const { url } = await s.view('a5.bin');
  await menu('a5.bin', en.cProps);
  const dialog = page.locator('#dProps');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#pUrl'), url);
  await page.fill('#pLim', '64');
  await page.fill('#pRef', 'http://ref.test/page');
  await dialog.getByRole('button', { name: en.save, exact: true }).click();
  await dialog.waitFor({ state: 'hidden' });
  await eventually(async () => {
    const v = await s.view('a5.bin');
    assert.equal(v.limitKB, 64);
    assert.equal(v.referer, 'http://ref.test/page');
  });

  // The connections select offers the fixed steps and picks the nearest one, the smaller on a tie.
  for (const [conns, shown] of [[3, '2'], [6, '4'], [40, '32']]) {
    await s.api('/api/props', { id: await s.id('a5.bin'), url, referer: 'http://ref.test/page', conns, limitKB: 64 });
    await s.polls();
    await menu('a5.bin', en.cProps);
    assert.deepEqual(await page.locator('#pConns option').evaluateAll((os) => os.map((o) => o.value)), ['1', '2', '4', '8', '16', '24', '32']);
    assert.equal(await page.inputValue('#pConns'), shown, `${conns} connections`);
    await dialog.getByRole('button', { name: en.cancel, exact: true }).click();
    await dialog.waitFor({ state: 'hidden' });
  }

  await menu('a5.bin', en.cCopy);
  await eventually(async () => assert.ok((await s.toasts()).includes(en.copied)));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);

  await menu('a5.bin', en.cDel);
  await eventually(async () => assert.equal(await s.view('a5.bin'), undefined));
  await eventually(async () => assert.ok(!(await s.names()).includes('a5.bin')));
});

s.test('a completed download opens, shows its folder and goes with its file', async () => {
  await fresh();
  const file = path.join(s.downloadDir, 'done1.bin');
  const items = await rightClick('done1.bin');
  assert.deepEqual(items.slice(0, 2), [en.cOpen, en.cFolder]);
  assert.ok(!items.includes(en.cUrl), 'no Change URL for a completed download');
  await s.menuClick(en.cOpen);
  await eventually(async () => assert.ok(s.calls().includes(`xdg-open ${file}`), s.calls()));
  await menu('done1.bin', en.cFolder);
  await eventually(async () => assert.ok(s.calls().includes(`xdg-open ${s.downloadDir}\n`), s.calls()));
  const opened = () => s.calls().split(`xdg-open ${file}\n`).length - 1;
  await s.row('done1.bin').dblclick();
  await eventually(async () => assert.equal(opened(), 2, 'a double-click opens the file'));
  await s.row('a1.bin').dblclick();
  await sleep(300);
  assert.equal(opened(), 2, 'a double-click on an unfinished download opens nothing');

  await menu('done1.bin', en.cDelF);
  await eventually(async () => assert.equal(await s.view('done1.bin'), undefined));
  assert.equal(fs.existsSync(file), false, 'the file is deleted');
});

s.test('removing an unfinished download asks first, since its data goes with it', async () => {
  await fresh();
  const page = s.page;
  const dialog = page.locator('#dRm');
  const part = path.join(s.downloadDir, 'half.bin.part');
  await s.add([s.nginx.file('/slow/half.bin', 4 << 20)]);
  await waitFor(async () => (await s.view('half.bin'))?.dl > 0, { message: 'half.bin to get data' });
  await s.action('pause', [await s.id('half.bin')]);
  await s.waitStatus('half.bin', 'paused');
  assert.ok(fs.existsSync(part));

  await s.row('half.bin').click();
  await page.keyboard.press('Delete');
  await dialog.waitFor({ state: 'visible' });
  const text = await page.locator('#rmText').innerText();
  assert.ok(text.startsWith('Remove this download? Its downloaded data (') && text.includes('half.bin'), text);
  assert.equal(await page.locator('#rmL').isVisible(), false, 'no "list only" for data that is deleted anyway');
  await dialog.getByRole('button', { name: en.cancel, exact: true }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.ok(await s.view('half.bin'), 'Cancel removes nothing');
  assert.ok(fs.existsSync(part), 'Cancel keeps the data');

  await s.row('a1.bin').click({ modifiers: ['Control'] });
  await page.click('#bDel');
  await dialog.waitFor({ state: 'visible' });
  assert.match(await page.locator('#rmText').innerText(), /^Remove 2 downloads\? Their downloaded data/);
  await dialog.getByRole('button', { name: en.cancel, exact: true }).click();
  await dialog.waitFor({ state: 'hidden' });
  await s.screenshotBoth('remove-question', async () => {
    if (await dialog.isVisible()) await page.evaluate(() => document.getElementById('dRm').close());
    await page.click('#bDel');
    await dialog.waitFor({ state: 'visible' });
  });
  await page.evaluate(() => document.getElementById('dRm').close());

  await s.row('half.bin').click();
  await page.keyboard.press('Delete');
  await dialog.getByRole('button', { name: en.rmGo, exact: true }).click();
  await eventually(async () => assert.equal(await s.view('half.bin'), undefined));
  assert.equal(fs.existsSync(part), false);
});

s.test('removing completed downloads asks first, unless told not to', async () => {
  await fresh();
  const page = s.page;
  const dialog = page.locator('#dRm');
  const file = (name) => path.join(s.downloadDir, name);

  await s.row('done2.bin').click();
  await page.click('#bDel');
  await dialog.waitFor({ state: 'visible' });
  const text = await page.locator('#rmText').innerText();
  assert.ok(text.includes(en.rmQ) && text.includes('done2.bin'), text);
  await dialog.getByRole('button', { name: en.cancel, exact: true }).click();
  await dialog.waitFor({ state: 'hidden' });

  await s.row('done3.bin').click({ modifiers: ['Control'] });
  await page.click('#bDel');
  await dialog.waitFor({ state: 'visible' });
  assert.match(await page.locator('#rmText').innerText(), /\(2\)/);
  await dialog.getByRole('button', { name: en.cancel, exact: true }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.ok((await s.names()).includes('done2.bin'), 'Cancel removes nothing');

  await s.row('done2.bin').click();
  await page.click('#bDel');
  await dialog.getByRole('button', { name: en.rmList, exact: true }).click();
  await dialog.waitFor({ state: 'hidden' });
  await eventually(async () => assert.equal(await s.view('done2.bin'), undefined));
  assert.ok(fs.existsSync(file('done2.bin')), 'the file stays');

  await s.row('done3.bin').click();
  await page.keyboard.press('Delete');
  await dialog.waitFor({ state: 'visible' });
  await page.check('#rmNoAsk');
  await dialog.getByRole('button', { name: en.rmFiles, exact: true }).click();
  await dialog.waitFor({ state: 'hidden' });
  await eventually(async () => assert.equal(await s.view('done3.bin'), undefined));
  assert.equal(fs.existsSync(file('done3.bin')), false);
  const { config } = await s.state();
  assert.equal(config.noAskRemove, true);
  assert.equal(config.removeFiles, true);

  await s.add([s.nginx.file('/done4.bin', 64 << 10)]);
  await s.waitStatus('done4.bin', 'completed');
  await eventually(async () => assert.equal((await s.cells('done4.bin'))?.[5], en.s_completed));
  await s.row('done4.bin').click();
  await page.keyboard.press('Delete');
  await eventually(async () => assert.equal(await s.view('done4.bin'), undefined));
  assert.equal(await dialog.isVisible(), false, 'no question this time');
  assert.equal(fs.existsSync(file('done4.bin')), false);
});

s.test('a download removed elsewhere leaves the selection and the details pane', async () => {
  await fresh();
  await s.row('a3.bin').click();
  await s.page.locator('#det').waitFor({ state: 'visible' });
  await s.action('remove', [await s.id('a3.bin')]);
  await eventually(async () => {
    assert.deepEqual(await s.selection(), []);
    assert.equal(await s.page.locator('#det').isVisible(), false);
    assert.ok(!(await s.names()).includes('a3.bin'));
  });
});

s.test('Ctrl+A, Delete and Ctrl+N from the keyboard', async () => {
  await fresh();
  const page = s.page;
  await s.row('a1.bin').click();
  await page.keyboard.press('Control+a');
  const ids = (await s.views()).map((v) => v.id);
  assert.deepEqual(sorted(await s.selection()), sorted(ids));
  assert.equal(ids.length, (await s.names()).length);

  await s.row('a2.bin').click();
  await page.focus('#fLimit');
  await page.keyboard.press('Delete');
  await sleep(300);
  assert.ok(await s.view('a2.bin'), 'Delete in an input removes nothing');
  await s.row('a4.bin').click();
  await page.keyboard.press('Delete');
  await eventually(async () => assert.equal(await s.view('a4.bin'), undefined));

  await page.keyboard.press('Control+n');
  await page.locator('#dAdd').waitFor({ state: 'visible' });
  await page.locator('#dAdd').getByRole('button', { name: en.cancel, exact: true }).click();
  await page.locator('#dAdd').waitFor({ state: 'hidden' });
});

s.test('dropping or pasting links opens the Add dialog with them', async () => {
  await fresh();
  const page = s.page;
  const dialog = page.locator('#dAdd');
  const cancel = async () => {
    await dialog.getByRole('button', { name: en.cancel, exact: true }).click();
    await dialog.waitFor({ state: 'hidden' });
  };
  const url = s.nginx.url('/dropped.zip');
  const drag = (type, data) =>
    page.evaluate(
      ([type, data]) => {
        const dt = new DataTransfer();
        for (const [kind, value] of Object.entries(data)) dt.setData(kind, value);
        document.body.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
      },
      [type, data],
    );
  const data = { 'text/uri-list': url, 'text/plain': 'not this' };
  await drag('dragenter', data);
  await drag('dragover', data);
  await page.locator('#drop').waitFor({ state: 'visible' });
  await drag('drop', data);
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#aUrls'), url);
  await page.locator('#drop').waitFor({ state: 'hidden' });
  await cancel();

  const paste = (text) =>
    page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', text);
      document.body.dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: dt }));
    }, text);
  await paste(`have a look at ${url} please`);
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#aUrls'), `have a look at ${url} please`);
  await cancel();
  await paste('no links here');
  await sleep(300);
  assert.equal(await dialog.isVisible(), false);
});

s.testNoPageErrors();
