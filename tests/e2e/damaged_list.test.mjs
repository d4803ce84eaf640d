// A download list that the program could not read: the page says where the damaged file was
// kept, in the page's language, until the notice is dismissed.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { Session } from './support/session.mjs';

const s = new Session({ config: { lang: 'en' } });
// A list cut off in the middle, as a crash or a full disk leaves it.
const damaged = '{"items":[{"id":"a1","url":"http://127.0.0.1:9/a.bin","name":"a.bin","sta';

before(async () => {
  await s.start();
  if (!s.server) return; // the port was not to be had: the test is skipped
  await s.stopServer();
  fs.writeFileSync(path.join(s.configDir, 'downloads.json'), damaged);
  await s.startServer();
});
after(() => s.stop());

s.test('the notice names the kept file in English and goes when dismissed', async () => {
  const kept = fs.readdirSync(s.configDir).filter((name) => name.startsWith('downloads.json.damaged'));
  assert.equal(kept.length, 1, kept.join(' '));
  assert.match(kept[0], /^downloads\.json\.damaged-\d{8}-\d{6}$/);
  assert.equal(fs.readFileSync(path.join(s.configDir, kept[0]), 'utf8'), damaged);

  await s.open();
  const banner = s.page.locator('#banner');
  await banner.waitFor({ state: 'visible' });
  // The name is wrapped in invisible direction marks, so that it reads the same in Persian.
  const text = (await s.page.locator('#bnTxt').textContent()).replace(/[\u2066-\u2069]/g, '');
  assert.equal(text, `A damaged file could not be read and Quenvar started without its contents. It is kept as: ${kept[0]}`);
  assert.equal(await s.page.locator('#bnOk').textContent(), 'Dismiss');
  await s.screenshot('damaged-list-notice.png');

  await s.page.locator('#bnOk').click();
  await banner.waitFor({ state: 'hidden' });
  assert.deepEqual((await s.state()).damaged, []);
  await s.polls();
  assert.equal(await banner.isVisible(), false, 'it does not come back');
});

s.testNoPageErrors();
