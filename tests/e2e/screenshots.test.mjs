// Pictures of the list with a running, a paused, a failed and a completed download, of its
// details pane and of the Add dialog, in both languages and both themes at 1366×768 and
// 1920×1080, for a person to look at (written to the output folder).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before } from 'node:test';
import { Session } from './support/session.mjs';
import { en } from './support/texts.mjs';
import { eventually, sleep } from './support/util.mjs';

const s = new Session({ config: { lang: 'fa', theme: 'dark', conns: 4, retries: 0 } });
before(() => s.start());
after(() => s.stop());

s.test('the list, its details and the Add dialog in Persian and English, dark and light, at two sizes', async (t) => {
  const n = s.nginx;
  await s.add([n.file('/Holiday photos.zip', 256 << 10)]);
  await s.waitStatus('Holiday photos.zip', 'completed');
  await s.add([n.file('/slow/Lecture 01.mp4', 48 << 20), n.file('/slow/debian-netinst.iso', 32 << 20), n.url('/missing/report.pdf')]);
  await s.waitStatus('report.pdf', 'error');
  await eventually(async () => assert.ok((await s.view('debian-netinst.iso')).dl > 1 << 20), { timeout: 20000 });
  await s.action('pause', [await s.id('debian-netinst.iso')]);
  await s.waitStatus('debian-netinst.iso', 'paused');
  await s.waitStatus('Lecture 01.mp4', 'downloading');

  await s.open();
  const page = s.page;
  const files = [];
  for (const [width, height] of [
    [1366, 768],
    [1920, 1080],
  ]) {
    await page.setViewportSize({ width, height });
    for (const [lang, theme, dir] of [
      ['fa', 'dark', 'rtl'],
      ['fa', 'light', 'rtl'],
      ['en', 'dark', 'ltr'],
      ['en', 'light', 'ltr'],
    ]) {
      await s.setConfig({ lang, theme });
      await eventually(async () => {
        const look = await page.evaluate(() => [document.documentElement.dir, document.documentElement.dataset.theme]);
        assert.deepEqual(look, [dir, theme]);
      });
      const tag = `${lang}-${theme}-${width}x${height}`;
      // A click below the rows clears the selection.
      const list = await page.locator('#list').boundingBox();
      await page.mouse.click(list.x + list.width / 2, list.y + list.height - 8);
      await s.polls();
      files.push(await s.screenshot(`list-${tag}.png`));

      await s.row('Lecture 01.mp4').click();
      await page.locator('#det').waitFor({ state: 'visible' });
      await s.polls();
      files.push(await s.screenshot(`details-${tag}.png`));

      await page.click('#bAdd');
      await page.fill('#aUrls', n.url('/Holiday photos.zip'));
      await eventually(async () =>
        assert.match(await page.locator('#aInfo').innerText(), /Holiday photos\.zip/, `${tag}: ${await page.inputValue('#aUrls')}`),
      );
      await sleep(300);  // the dialog's opening animation
      files.push(await s.screenshot(`add-${tag}.png`));
      await page.keyboard.press('Escape');
      await page.locator('#dAdd').waitFor({ state: 'hidden' });
    }
  }
  await page.setViewportSize({ width: 1366, height: 768 });
  const statuses = (await s.rows()).map((cells) => cells[5].replace(/ ?⚠$/, ''));
  assert.deepEqual(statuses, [en.s_completed, en.s_downloading, en.s_paused, en.s_error]);
  assert.match((await s.cells('report.pdf'))[5], /⚠$/, 'the failed row flags its error');
  assert.equal((await s.page.locator('#fCount').innerText()).trim(), `1 ${en.active}`);
  assert.match(await s.page.locator('#fSpeed').innerText(), /^[\d.,]+ (B|KB|MB)\/s$/);
  assert.equal((await s.page.locator('#fBuild').innerText()).trim(), 'v1.0.0 · build 20261031.0901');
  for (const file of files) assert.ok(fs.statSync(file).size > 10000, `${file} holds a picture`);
  t.diagnostic(`output: ${files.join(' ')}`);
});

s.testNoPageErrors();
