// What a new user meets first, in English and Persian: the percent column and its bar, the
// language switch of the top bar, where a file is, the question before pausing a download that
// cannot resume, the login hint of the Add dialog, and the Persian texts' non-joiners.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { LOGIN } from './support/nginx.mjs';
import { Session } from './support/session.mjs';
import { en, fa } from './support/texts.mjs';
import { eventually, sleep } from './support/util.mjs';

const s = new Session({ config: { lang: 'en', theme: 'dark', conns: 2, retries: 0 } });
before(() => s.start());
after(() => s.stop());

const PERSIAN_DIGITS = '۰۱۲۳۴۵۶۷۸۹';
const number = (text) => Number(text.replace(/[۰-۹]/g, (c) => PERSIAN_DIGITS.indexOf(c)).replace(/[^\d]/g, ''));

async function setLang(lang) {
  await s.setConfig({ lang });
  await s.page.waitForFunction((dir) => document.documentElement.dir === dir, lang === 'fa' ? 'rtl' : 'ltr');
  await s.polls();
}

// The progress cell of a row: its percent text, how full its bar is drawn (in percent of the
// bar), and whether the percent text fits inside the cell without being clipped.
function progress(name) {
  return s.row(name).evaluate((tr) => {
    const cell = tr.cells[2], bar = cell.firstElementChild, pc = cell.lastElementChild;
    const c = cell.getBoundingClientRect(), p = pc.getBoundingClientRect(), style = getComputedStyle(cell);
    const left = c.left + parseFloat(style.paddingLeft), right = c.right - parseFloat(style.paddingRight);
    return {
      text: pc.textContent,
      fill: Math.round((bar.firstElementChild.getBoundingClientRect().width / bar.getBoundingClientRect().width) * 1000) / 10,
      fits: pc.scrollWidth <= pc.clientWidth && p.left >= left - 0.5 && p.right <= right + 0.5,
    };
  });
}

s.test('the percent sign follows the language and fits its column; the bar never lags its number', async () => {
  const n = s.nginx;
  await s.add([n.file('/done.bin', 64 << 10)]);
  await s.waitStatus('done.bin', 'completed');
  await s.open();
  await s.recordToasts();

  assert.deepEqual(await progress('done.bin'), { text: '100%', fill: 100, fits: true });
  await setLang('fa');
  assert.deepEqual(await progress('done.bin'), { text: '۱۰۰٪', fill: 100, fits: true });
  await setLang('en');

  // Every change of a row is measured as it lands, before any animation could catch up.
  await s.page.evaluate(() => {
    window.__bars = [];
    new MutationObserver(() => {
      for (const tr of document.querySelectorAll('#list tbody tr')) {
        const cell = tr.cells[2], bar = cell.firstElementChild;
        const fill = (bar.firstElementChild.getBoundingClientRect().width / bar.getBoundingClientRect().width) * 100;
        window.__bars.push([tr.cells[0].textContent.trim(), cell.lastElementChild.textContent, fill, tr.cells[5].textContent]);
      }
    }).observe(document.getElementById('list'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await s.add([n.file('/slow/growing.bin', 2 << 20)]);
  await s.waitStatus('growing.bin', 'completed', 30000);
  await s.polls();
  const seen = (await s.page.evaluate(() => window.__bars)).filter(([name]) => name === 'growing.bin');
  assert.ok(seen.length > 5, `the growing row changed ${seen.length} times`);
  const lagging = seen.filter(([, text, fill]) => fill < number(text) - 0.5);
  assert.deepEqual(lagging, [], 'a bar drawn shorter than its number');
  const last = seen.at(-1);
  assert.equal(last[1], '100%');
  assert.ok(last[3].includes(en.s_completed) && last[2] >= 99.5, `the completed row's bar is full: ${last}`);
});

s.test('the top bar switches the language at once, notices included, and the setting keeps it', async () => {
  const page = s.page;
  const toast = page.locator('#toasts > *').filter({ hasText: 'hello.bin' });
  await s.add([s.nginx.file('/hello.bin', 1000)]);
  await eventually(async () => assert.equal((await toast.innerText()).trim(), `${en.evDone} hello.bin`));

  const look = () => page.evaluate(() => [document.documentElement.dir, document.documentElement.lang]);
  await page.locator('header').getByRole('button', { name: 'فا', exact: true }).click();
  assert.deepEqual(await look(), ['rtl', 'fa'], 'Persian at once, before any poll');
  assert.equal((await toast.innerText()).trim(), `${fa.evDone} hello.bin`, 'the notice on screen turns Persian');
  await eventually(async () => assert.equal((await s.state()).config.lang, 'fa'));
  await s.polls(3);
  assert.deepEqual(await look(), ['rtl', 'fa'], 'the polls keep it');

  await page.locator('header').getByRole('button', { name: 'EN', exact: true }).click();
  assert.deepEqual(await look(), ['ltr', 'en']);
  await eventually(async () => assert.equal((await s.state()).config.lang, 'en'));
  await s.polls(3);
  assert.deepEqual(await look(), ['ltr', 'en']);
});

s.test("the details and the row's tooltip give the file's full path; a completed row's menu opens it first", async () => {
  const page = s.page;
  const file = path.join(s.downloadDir, 'done.bin');
  await s.row('done.bin').click();
  const det = page.locator('#det');
  await det.waitFor({ state: 'visible' });
  const pairs = await det.evaluate((d) => [...d.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
  assert.deepEqual(pairs.find(([k]) => k === en.path), [en.path, file]);
  for (const label of [en.conn, en.segs]) assert.ok(pairs.some(([k]) => k === label), `a label ${label}`);
  assert.equal(await s.row('done.bin').getByText('done.bin', { exact: true }).getAttribute('title'), file);

  await s.row('done.bin').click({ button: 'right' });
  assert.deepEqual((await s.menuItems()).slice(0, 2), [en.cOpen, en.cFolder]);
  await page.keyboard.press('Escape');
});

s.test('pausing a download that cannot resume asks first, in both languages', async () => {
  const page = s.page;
  const dialog = page.locator('#dPz');
  await s.add([s.nginx.file('/norange/stream.bin', 32 << 20)]);
  const running = () =>
    eventually(
      async () => {
        const v = await s.view('stream.bin');
        assert.equal(v.status, 'downloading');
        assert.equal(v.resumable, false);
        assert.ok(v.dl > 0);
      },
      { timeout: 20000 },
    );
  await running();
  await setLang('fa');
  await s.row('stream.bin').click();
  await page.click('#bPause');
  await dialog.waitFor({ state: 'visible' });
  assert.ok((await dialog.innerText()).includes(fa.pzQ), await dialog.innerText());
  await dialog.getByRole('button', { name: fa.cancel, exact: true }).click();
  await dialog.waitFor({ state: 'hidden' });
  await sleep(1000);
  assert.equal((await s.view('stream.bin')).status, 'downloading', 'Cancel leaves it running');

  await setLang('en');
  await s.row('stream.bin').click({ button: 'right' });
  await s.menuClick(en.cPause);
  await dialog.waitFor({ state: 'visible' });
  assert.ok((await dialog.innerText()).includes(en.pzQ));
  await dialog.getByText(en.rmNoAsk).click();
  await dialog.getByRole('button', { name: en.pzGo, exact: true }).click();
  await s.waitStatus('stream.bin', 'paused');

  // Not asked again.
  await s.action('start', [await s.id('stream.bin')]);
  await running();
  await s.polls();
  await page.click('#bPause');
  await s.waitStatus('stream.bin', 'paused');
  assert.equal(await dialog.isVisible(), false);
  await s.action('remove', [await s.id('stream.bin')]);
});

s.test('the Add dialog points to where a login goes: the server (401) and the proxy (407)', async () => {
  const page = s.page;
  const info = page.locator('#aInfo');
  s.nginx.file('/private/report.pdf', 5000);
  await page.click('#bAdd');
  await page.locator('#dAdd').waitFor({ state: 'visible' });
  await page.fill('#aUrls', s.nginx.url('/private/report.pdf'));
  await eventually(async () => {
    const text = await info.innerText();
    assert.ok(text.includes('HTTP 401 Unauthorized') && text.includes(en.authHint), text);
  });
  assert.equal(await page.locator('#aAdv').evaluate((d) => d.open), true, 'the advanced options are open');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'aUser', 'the user name field has the focus');
  await page.keyboard.type(LOGIN.user);
  await page.fill('#aPass', LOGIN.pass);
  await eventually(async () => {
    const text = await info.innerText();
    assert.ok(text.includes('report.pdf') && text.includes(en.resumableYes), text);
  });
  await page.locator('#dAdd').getByRole('button', { name: en.cancel, exact: true }).click();

  await setLang('fa');
  await page.click('#bAdd');
  await page.fill('#aUrls', s.nginx.url('/proxyauth/p.bin'));
  await eventually(async () => {
    const text = await info.innerText();
    assert.ok(text.includes('HTTP 407 Proxy Authentication Required') && text.includes(fa.proxyAuthHint), text);
  });
  await info.getByRole('button', { name: fa.proxySet, exact: true }).click();
  await page.locator('#dSet').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#t4').isVisible(), true, 'the settings open on the proxy tab');
  await page.locator('#dSet').getByRole('button', { name: fa.cancel, exact: true }).click();
  await page.locator('#dAdd').getByRole('button', { name: fa.cancel, exact: true }).click();
  await setLang('en');
});

s.test('a download refused for want of a login takes one in its properties and goes on', async () => {
  const page = s.page;
  const url = s.nginx.file('/private/secret.bin', 300000);
  await s.add([url]);
  await s.waitStatus('secret.bin', 'error');
  await eventually(async () => assert.equal((await s.cells('secret.bin'))?.[5]?.startsWith(en.s_error), true));
  await s.row('secret.bin').click({ button: 'right' });
  await s.menuClick(en.cLogin);
  await page.locator('#dProps').waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'prUser', 'the user name field has the focus');
  await page.keyboard.type(LOGIN.user);
  await page.fill('#prPass', LOGIN.pass);
  await page.click('#pSave');
  await s.waitStatus('secret.bin', 'completed');
  assert.equal(fs.statSync(path.join(s.downloadDir, 'secret.bin')).size, 300000);
  const state = JSON.stringify(await s.state());
  assert.ok(state.includes(`"user":"${LOGIN.user}"`) && !state.includes(LOGIN.pass), 'the password is never sent back');

  await s.row('secret.bin').click({ button: 'right' });
  await s.menuClick(en.cProps);
  assert.equal(await page.inputValue('#prUser'), LOGIN.user);
  assert.equal(await page.inputValue('#prPass'), '');
  await page.locator('#dProps').getByRole('button', { name: en.cancel, exact: true }).click();
  await s.action('remove', [await s.id('secret.bin')]);
});

s.test('the Persian texts keep their zero-width non-joiners', async () => {
  const texts = await s.page.evaluate(() => [
    ...Object.entries(T.fa),
    ...Object.entries(CATFA).map(([k, v]) => [`category ${k}`, v]),
    ...UNITS.fa.map((v) => ['unit', v]),
  ]);
  const rules = [
    [/(^|[\s«(])ن?می(?=[\u0600-\u06FF])/, 'the prefix می glued to its verb'],
    [/ه(?=ها)/, 'ها glued to a word that ends in ه'],
    // (a word-initial ن is the negation: نشده)
    [/[بپتثجچحخسشصضطظعغفقکگلمنهی](?<!(?:^|[\s\u200c])ن)(کردن|شده|شدن)/, 'a compound glued to its first part'],
    [/[اآدذرزژو]\u200c/, 'a non-joiner after a letter that does not join'],
  ];
  const faults = [];
  for (const [key, text] of texts) {
    for (const [re, what] of rules) if (re.test(text)) faults.push(`${key}: ${what}: ${text}`);
  }
  assert.deepEqual(faults, []);
});

s.testNoPageErrors();
