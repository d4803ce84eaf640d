// A first start speaks the user's language: the program takes the system's, and a Persian browser
// has its say once; from then on the language is the user's choice.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { Session } from './support/session.mjs';
import { eventually } from './support/util.mjs';

const s = new Session({ firstStart: true, locale: 'fa-IR', env: { LANG: 'en_US.UTF-8', LC_ALL: '', LC_MESSAGES: '' } });
before(() => s.start());
after(() => s.stop());

const stored = () => JSON.parse(fs.readFileSync(path.join(s.configDir, 'config.json'), 'utf8'));

s.test('an English system with a Persian browser opens in Persian, and the choice is then kept', async () => {
  assert.equal(stored().lang, 'en', 'the program takes the system language');
  assert.equal(stored().langAuto, true);
  await s.open();
  await s.page.waitForFunction(() => document.documentElement.dir === 'rtl');
  await eventually(() => {
    assert.equal(stored().lang, 'fa');
    assert.equal(stored().langAuto, undefined);
  });
  // The default queue's stored English name reads in Persian.
  await eventually(async () => assert.equal(await s.side('اصلی').count(), 1));

  // The user's own choice stands, whatever the browser speaks.
  await s.page.click('#bLang [data-l="en"]');
  await eventually(() => assert.equal(stored().lang, 'en'));
  await s.page.reload();
  await s.page.waitForFunction(() => document.documentElement.dir === 'ltr');
  await s.polls();
  assert.equal(stored().lang, 'en');
});

s.testNoPageErrors();
