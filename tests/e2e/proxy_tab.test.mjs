// The proxy tab on Linux: what the system mode found and where, and the test button's results in
// both languages. The desktop's settings tool is a stand-in in the binary's PATH; the proxy under
// test is the session's nginx, so the test's requests never leave this machine.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { Session } from './support/session.mjs';
import { en } from './support/texts.mjs';
import { eventually, freePort } from './support/util.mjs';

const s = new Session({ config: { lang: 'en' } });
before(() => s.start());
after(() => s.stop());

const texts = {
  en: { source: 'Source: GNOME proxy settings', stageProxy: 'Proxy server: ', stageRequest: 'Test request: ', proxyMs: 'Proxy connect: ', ok: 'Connected' },
  fa: { source: 'منبع: تنظیمات پروکسی GNOME', stageProxy: 'سرور پروکسی: ', stageRequest: 'درخواست آزمایشی: ', proxyMs: 'اتصال به پروکسی: ', ok: 'متصل شد' },
};

const key = (k) => s.page.locator(`#dSet [data-i="${k}"]`).first();

// A stand-in for GNOME's settings tool: "manual" with an HTTP proxy, or "none".
function gnome(mode) {
  const file = path.join(s.home, 'bin', 'gsettings');
  const body = `case "$*" in
  'get org.gnome.system.proxy mode') echo "'${mode}'" ;;
  'get org.gnome.system.proxy.http host') echo "'10.0.0.5'" ;;
  'get org.gnome.system.proxy.http port') echo 3128 ;;
  'get org.gnome.system.proxy ignore-hosts') echo "['localhost', '*.corp.lan']" ;;
  'get '*) echo "''" ;;
  *) exit 1 ;;
esac`;
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
}

async function openProxyTab(value) {
  if (await s.page.locator('#dSet').isVisible()) await key('cancel').click();
  await s.page.click('#bSettings');
  await key('tProxy').click();
  await s.page.locator('#t4').waitFor({ state: 'visible' });
  await s.page.locator('#dSet label').filter({ has: s.page.locator(`input[name="pm"][value="${value}"]`) }).click();
}

const panelText = () => s.page.locator('#t4').innerText();

s.test('system mode shows what GNOME set, where it came from, and no Windows settings', async () => {
  await s.open();
  gnome('manual');
  await openProxyTab('system');
  await eventually(async () => assert.match(await s.page.locator('#pSys').innerText(), /HTTP 10\.0\.0\.5:3128/));
  const shown = await s.page.locator('#pSys').innerText();
  assert.ok(shown.includes('localhost,*.corp.lan'), shown);
  assert.ok(shown.includes(texts.en.source), shown);
  assert.doesNotMatch(await panelText(), /Windows/);
  await s.screenshot('proxy-system-gnome.png');

  gnome('none');
  await openProxyTab('none');
  await s.page.locator('#dSet label').filter({ has: s.page.locator('input[name="pm"][value="system"]') }).click();
  await eventually(async () => assert.ok((await s.page.locator('#pSys').innerText()).includes(en.pSysNone)));
  assert.doesNotMatch(await panelText(), /Windows/);
  assert.doesNotMatch(await s.page.locator('#pSys').innerText(), /Source/);
  await key('cancel').click();
});

async function runTest(host, port) {
  await s.page.fill('#pHost', host);
  await s.page.fill('#pPort', String(port));
  await s.page.fill('#pBypass', '');
  await s.page.click('#pTest');
  await eventually(async () => assert.match(await s.page.locator('#pRes').innerText(), /^[✓✕] /), { timeout: 40000 });
  return s.page.locator('#pRes').innerText();
}

for (const lang of ['en', 'fa']) {
  s.test(`the test button shows the stage of a failure and the times of a success (${lang})`, async () => {
    await s.setConfig({ lang });
    await s.page.reload();
    await openProxyTab('manual');
    await s.page.selectOption('#pType', 'http');
    const closed = await freePort();
    let shown = await runTest('127.0.0.1', closed);
    assert.ok(shown.startsWith('✕ ' + texts[lang].stageProxy + `cannot connect to the proxy at 127.0.0.1:${closed} (connection refused)`), shown);
    assert.ok(shown.includes(`HTTP 127.0.0.1:${closed}`), shown);

    // nginx as the HTTP proxy: it answers the plain-HTTP connectivity check from its own root,
    // after the HTTPS endpoint's tunnel was refused.
    fs.writeFileSync(path.join(s.nginx.root, 'connecttest.txt'), 'Connect Test');
    shown = await runTest('127.0.0.1', s.nginx.port);
    assert.ok(shown.startsWith('✓ ' + texts[lang].ok), shown);
    assert.match(shown, new RegExp(texts[lang].proxyMs + '[0-9۰-۹٬,]+ ms'));
    assert.ok(shown.includes(`HTTP 127.0.0.1:${s.nginx.port}`), shown);
    await s.screenshot(`proxy-test-${lang}.png`);

    // A proxy that is reached but cannot carry the request: the request stage.
    fs.rmSync(path.join(s.nginx.root, 'connecttest.txt'));
    shown = await runTest('127.0.0.1', s.nginx.port);
    assert.ok(shown.startsWith('✕ ' + texts[lang].stageRequest + 'the proxy is reachable but the test request failed: HTTP 404'), shown);
    await key('cancel').click();
  });
}

s.testNoPageErrors();
