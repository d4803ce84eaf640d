// The settings dialog: every tab, language and theme switching, and the proxy tab's helpers.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before } from 'node:test';
import { Session } from './support/session.mjs';
import { en, fa } from './support/texts.mjs';
import { eventually, freePort, sleep } from './support/util.mjs';

const s = new Session({ config: { lang: 'fa', theme: 'dark', maxConcurrent: 4, conns: 8, retries: 6 } });
before(() => s.start());
after(() => s.stop());

const dialog = () => s.page.locator('#dSet');
const key = (k) => s.page.locator(`#dSet [data-i="${k}"]`).first();

async function openSettings() {
  // A test that failed half-way may have left the dialog open.
  if (await dialog().isVisible()) await key('cancel').click();
  await s.page.click('#bSettings');
  await dialog().waitFor({ state: 'visible' });
}

async function save() {
  await key('save').click();
  await dialog().waitFor({ state: 'hidden' });
}

async function tab(tabKey, panel) {
  await key(tabKey).click();
  await s.page.locator(panel).waitFor({ state: 'visible' });
}

// The page's language, direction and theme.
const look = () =>
  s.page.evaluate(() => ({
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    theme: document.documentElement.dataset.theme,
    add: document.getElementById('bAdd').innerText.trim(),
  }));

s.test('the page starts in Persian, right to left, dark', async () => {
  await s.open();
  await s.recordToasts();
  assert.deepEqual(await look(), { lang: 'fa', dir: 'rtl', theme: 'dark', add: fa.add });
  assert.equal(await s.page.locator('#appname').innerText(), 'Quenvar');
  assert.equal(await s.page.getAttribute('html', 'translate'), 'no');
  assert.equal((await s.page.locator('#bSettings').innerText()).trim(), fa.settings);
  await s.page.click('#bAdd');
  const add = s.page.locator('#dAdd');
  await add.waitFor({ state: 'visible' });
  assert.equal((await add.locator('h2').innerText()).trim(), fa.addTitle);
  assert.equal(await add.getByRole('button', { name: fa.downloadNow, exact: true }).count(), 1);
  await add.locator('[data-i="cancel"]').click();
  await add.waitFor({ state: 'hidden' });
});

s.test('Cancel discards the edits', async () => {
  await openSettings();
  for (const panel of ['#t2', '#t3', '#t4']) assert.equal(await s.page.locator(panel).isVisible(), false, `${panel} is hidden`);
  assert.equal(await s.page.inputValue('#sMax'), '4');
  await s.page.fill('#sMax', '9');
  await key('cancel').click();
  await dialog().waitFor({ state: 'hidden' });
  await openSettings();
  assert.equal(await s.page.inputValue('#sMax'), '4');
  await key('cancel').click();
  assert.equal((await s.state()).config.maxConcurrent, 4);
});

s.test('every tab is saved, and English turns the page left to right', async () => {
  const page = s.page;
  await openSettings();
  assert.equal(await page.inputValue('#sBase'), s.downloadDir);
  await key('browse').click();
  await eventually(async () => assert.equal(await page.inputValue('#sBase'), path.join(s.home, 'Picked')));
  await page.fill('#sBase', path.join(s.home, 'Saved'));
  await page.fill('#sMax', '6');
  await page.selectOption('#sConns', '16');
  await page.fill('#sRet', '3');
  await page.fill('#sLim', '2048');
  await page.fill('#sUA', ' QuenvarE2E/1.0 ');
  await page.fill('#sCA', ` ${path.join(s.home, 'my-ca.pem')} `);

  await tab('tBehavior', '#t2');
  await page.selectOption('#sLang', 'en');
  await page.selectOption('#sTheme', 'light');
  await page.setChecked('#sExt', false);
  await page.setChecked('#sKeep', true);
  await page.setChecked('#sSound', false);
  await page.setChecked('#sAskRm', false);
  await page.selectOption('#sRmDef', 'files');

  await tab('tCats', '#t3');
  const rows = page.locator('#sCats tr').filter({ has: page.locator('input') });
  const rowOf = async (name) => {
    const names = await rows.evaluateAll((trs) => trs.map((tr) => tr.querySelector('input').value));
    assert.ok(names.includes(name), `a row for ${name} among ${names}`);
    return rows.nth(names.indexOf(name));
  };
  await (await rowOf('Documents')).locator('input').nth(2).fill(path.join(s.home, 'Docs'));
  await (await rowOf('Images')).getByRole('button').click();
  await page.locator('#t3').getByRole('button', { name: '+', exact: true }).click();
  const added = await rowOf('New');
  await added.locator('input').nth(0).fill('Books');
  await added.locator('input').nth(1).fill('epub, fb2  azw');
  await save();

  await eventually(async () => assert.deepEqual(await look(), { lang: 'en', dir: 'ltr', theme: 'light', add: en.add }));
  const { config } = await s.state();
  const expected = {
    baseDir: path.join(s.home, 'Saved'),
    maxConcurrent: 6,
    conns: 16,
    retries: 3,
    speedLimitKB: 2048,
    userAgent: 'QuenvarE2E/1.0',
    caFile: path.join(s.home, 'my-ca.pem'),
    lang: 'en',
    theme: 'light',
    extIntercept: false,
    keepBackground: true,
    sound: false,
    noAskRemove: true,
    removeFiles: true,
    proxyMode: 'none',
  };
  for (const [k, v] of Object.entries(expected)) assert.deepEqual(config[k], v, k);
  const cats = Object.fromEntries(config.categories.map((c) => [c.name, c]));
  assert.equal(cats.Documents.dir, path.join(s.home, 'Docs'));
  assert.equal(cats.Images, undefined);
  assert.deepEqual(cats.Books.exts, ['epub', 'fb2', 'azw']);
  assert.equal(config.categories.at(-1).name, 'Books');
  assert.equal(await page.inputValue('#fLimit'), '2048');
});

s.test('language and theme follow the settings on the next poll', async () => {
  const cases = [
    [{ lang: 'fa', theme: 'dark' }, { lang: 'fa', dir: 'rtl', theme: 'dark', add: fa.add }],
    [{ lang: 'en', theme: 'light' }, { lang: 'en', dir: 'ltr', theme: 'light', add: en.add }],
  ];
  for (const [changes, expected] of cases) {
    await s.setConfig(changes);
    await eventually(async () => assert.deepEqual(await look(), expected), { timeout: 3000 });
  }
  // Back to Persian from the dialog itself, and to English again.
  await openSettings();
  await tab('tBehavior', '#t2');
  await s.page.selectOption('#sLang', 'fa');
  await save();
  await eventually(async () => assert.deepEqual((await look()).dir, 'rtl'));
  await s.setConfig({ lang: 'en' });
  await eventually(async () => assert.equal((await look()).dir, 'ltr'));
});

s.test('the footer sets the speed limit and the after-all action', async () => {
  const page = s.page;
  const options = await page.locator('#fAfter option').allInnerTexts();
  assert.deepEqual(options.map((o) => o.trim()), [en.none, en.exit, en.sleep, en.shutdown]);
  await page.fill('#fLimit', '300');
  await page.press('#fLimit', 'Tab');
  await eventually(async () => assert.equal((await s.state()).config.speedLimitKB, 300));
  await page.selectOption('#fAfter', 'sleep');
  await eventually(async () => assert.equal((await s.state()).config.afterAll, 'sleep'));
  await page.selectOption('#fAfter', 'none');
  await eventually(async () => assert.equal((await s.state()).config.afterAll, 'none'));
});

// --- The proxy tab ---------------------------------------------------------------------

const field = (id) => s.page.inputValue(id);

// Picks a proxy mode by clicking its segment of the switch, as a person does.
async function mode(value) {
  const radio = `input[name="pm"][value="${value}"]`;
  await s.page.locator('#dSet label').filter({ has: s.page.locator(radio) }).click();
  assert.equal(await s.page.isChecked(`#dSet ${radio}`), true);
}

async function openProxyTab(value) {
  await openSettings();
  await tab('tProxy', '#t4');
  await mode(value);
}

async function resetManual() {
  const page = s.page;
  await page.selectOption('#pType', 'http');
  for (const id of ['#pHost', '#pPort', '#pUser', '#pPass']) await page.fill(id, '');
}

s.test('the proxy panels follow the mode', async () => {
  const page = s.page;
  await openProxyTab('manual');
  assert.equal(await page.locator('#pMan').isVisible(), true);
  assert.equal(await page.locator('#pSys').isVisible(), false);
  await mode('system');
  await page.locator('#pSys').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#pMan').isVisible(), false);
  await eventually(async () => assert.ok((await page.locator('#pSys').innerText()).includes(en.pSysNone)));
  await mode('none');
  assert.equal(await page.locator('#pMan').isVisible(), false);
  assert.equal(await page.locator('#pSys').isVisible(), false);
  await key('cancel').click();
});

s.test('presets, the default port of each type and the port digit filter', async () => {
  const page = s.page;
  await openProxyTab('manual');
  const presets = await page.locator('#pPreset option').evaluateAll((os) => os.map((o) => o.value));
  assert.deepEqual(presets, ['', 'v2ray-s', 'v2ray-h', 'clash', 'tor', 'torb', 'privoxy', 'fiddler']);
  assert.match(await page.locator('#pPreset option[value="clash"]').innerText(), /Clash \/ Mihomo \(mixed\) · 127\.0\.0\.1:7890/);

  await page.selectOption('#pPreset', 'clash');
  assert.deepEqual([await field('#pType'), await field('#pHost'), await field('#pPort')], ['http', '127.0.0.1', '7890']);
  await page.fill('#pPort', '7891');
  assert.equal(await field('#pPreset'), '', 'another port is Custom');
  await page.fill('#pPort', '7890');
  assert.equal(await field('#pPreset'), 'clash');
  await page.selectOption('#pPreset', '');
  assert.deepEqual([await field('#pType'), await field('#pHost'), await field('#pPort')], ['http', '127.0.0.1', '7890']);

  const typeCases = [
    // type before, port typed, type chosen, port afterwards
    ['http', '8080', 'socks5', '1080'],
    ['http', '3128', 'socks5', '3128'],
    ['socks5', '', 'https', '443'],
    ['https', '0', 'socks4', '1080'],
    ['socks4', '1080', 'http', '8080'],
  ];
  for (const [from, port, to, expected] of typeCases) {
    await page.selectOption('#pType', from);
    await page.fill('#pPort', port);
    await page.selectOption('#pType', to);
    assert.equal(await field('#pPort'), expected, `${from} ${port || '(empty)'} → ${to}`);
  }

  const digitCases = [
    ['ab12c34567', '12345'],
    ['8o8o', '88'],
    ['١٢3', '3'],
  ];
  for (const [typed, expected] of digitCases) {
    await page.fill('#pPort', '');
    await page.locator('#pPort').pressSequentially(typed);
    assert.equal(await field('#pPort'), expected, `typing ${typed}`);
  }
  await key('cancel').click();
});

s.test('pasting a proxy address into the host field fills the other fields', async () => {
  const page = s.page;
  await openProxyTab('manual');
  const cases = [
    // pasted text, then type, host, port, user name, password
    ['http://127.0.0.1:3128', 'http', '127.0.0.1', '3128', '', ''],
    ['socks5://u%40x:p%3Ay@127.0.0.1:1080', 'socks5', '127.0.0.1', '1080', 'u@x', 'p:y'],
    ['SOCKS4A://127.0.0.1:1081', 'socks4', '127.0.0.1', '1081', '', ''],
    ['socks5h://127.0.0.1:1082/', 'socks5', '127.0.0.1', '1082', '', ''],
    ['https://someone@localhost', 'https', 'localhost', '', 'someone', ''],
    ['[::1]:8118', 'http', '::1', '8118', '', ''],
    ['proxy.lan', 'http', 'proxy.lan', '', '', ''], // nothing to take apart: left as typed
  ];
  for (const [text, ...expected] of cases) {
    await resetManual();
    await page.fill('#pHost', text);
    await page.press('#pHost', 'Tab');
    const got = [];
    for (const id of ['#pType', '#pHost', '#pPort', '#pUser', '#pPass']) got.push(await field(id));
    assert.deepEqual(got, expected, text);
  }
  await resetManual();
  await page.fill('#pHost', '127.0.0.1');
  await page.fill('#pPort', '7890');
  await page.press('#pHost', 'Tab');
  assert.equal(await field('#pPreset'), 'clash', 'a pasted address selects its preset');
  await key('cancel').click();
});

s.test('the host and port drop lists fill their fields', async () => {
  const page = s.page;
  await openProxyTab('manual');
  await resetManual();
  await page.selectOption('#pType', 'socks5');
  const [hostDrop, portDrop] = [0, 1].map((i) => page.locator('#pMan').getByRole('button', { name: '▾' }).nth(i));
  const visible = (text) => page.locator('#dSet').getByText(text).filter({ visible: true }).first();

  await hostDrop.click();
  await visible('localhost').waitFor();
  await visible(en.pThisPc).click();
  assert.equal(await field('#pHost'), '127.0.0.1');
  await portDrop.click();
  await visible('Tor Browser').waitFor();
  await visible('9050').click();
  assert.equal(await field('#pPort'), '9050');
  assert.equal(await field('#pPreset'), 'tor');
  await hostDrop.click();
  await visible('localhost').click();
  assert.equal(await field('#pHost'), 'localhost');
  assert.equal(await field('#pPreset'), '');

  await portDrop.click();
  await visible('Squid').waitFor();
  await page.locator('#dSet h2').click();
  await eventually(async () => assert.equal(await page.locator('#dSet').getByText('Squid').filter({ visible: true }).count(), 0));
  await key('cancel').click();
});

s.test('invalid manual input shows the warning and sends nothing', async () => {
  const page = s.page;
  const sent = [];
  const listener = (request) => request.url().includes('/api/config') && sent.push(request.postData());
  page.on('request', listener);
  try {
    const cases = [
      // host, port, the field that gets the focus
      ['', '8080', 'pHost'],
      ['127.0.0.1', '', 'pPort'],
      ['127.0.0.1', '0', 'pPort'],
      ['127.0.0.1', '65536', 'pPort'],
      ['   ', '3128', 'pHost'],
    ];
    for (const [host, port, focus] of cases) {
      await openProxyTab('manual');
      await page.fill('#pHost', host);
      await page.fill('#pPort', port);
      await key('tGeneral').click();
      const before = (await s.toasts()).length;
      await key('save').click();
      await eventually(async () => assert.deepEqual((await s.toasts()).slice(before), [en.pInvalid]));
      assert.equal(await dialog().isVisible(), true, 'the dialog stays open');
      assert.equal(await page.locator('#t4').isVisible(), true, 'on the proxy tab');
      assert.equal(await page.evaluate(() => document.activeElement?.id), focus, `${host}:${port}`);
      await key('cancel').click();
      await dialog().waitFor({ state: 'hidden' });
    }
    await sleep(300);
    assert.deepEqual(sent, []);
    assert.equal((await s.state()).config.proxyMode, 'none');
  } finally {
    page.off('request', listener);
  }
});

s.test('a proxy test reports failure, and a valid manual proxy is saved', async () => {
  const page = s.page;
  const closed = await freePort();
  await openProxyTab('manual');
  await resetManual();
  await page.fill('#pHost', '127.0.0.1');
  await page.fill('#pPort', String(closed));
  await page.fill('#pBypass', '');
  await page.click('#pTest');
  await eventually(async () => assert.match(await page.locator('#pRes').innerText(), /^✕ \S/), { timeout: 30000 });
  assert.equal(await page.isEnabled('#pTest'), true);

  await page.fill('#pBypass', ' *.test, 192.168.* ');
  await save();
  const { config } = await s.state();
  assert.deepEqual(
    [config.proxyMode, config.proxyType, config.proxyHost, config.proxyPort, config.proxyBypass],
    ['manual', 'http', '127.0.0.1', closed, '*.test, 192.168.*'],
  );
  await eventually(async () => assert.match(await page.locator('#fProxy').innerText(), new RegExp(`127\\.0\\.0\\.1:${closed}`)));
  await s.setConfig({ proxyMode: 'none' });
});

s.testNoPageErrors();
