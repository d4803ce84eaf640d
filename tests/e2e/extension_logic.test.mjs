// The browser extension's decisions, without a browser: which addresses may reach the program,
// how a page's links become a batch that the program accepts, and which downloads stay in the
// browser. The scripts are loaded as the browser loads them, into one shared global scope.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../extension');
const context = vm.createContext({ URL, TextEncoder, chrome: {} });
for (const file of ['lib/options.js', 'lib/links.js', 'lib/capture.js']) {
  vm.runInContext(fs.readFileSync(path.join(source, file), 'utf8'), context, { filename: file });
}
const get = (name) => vm.runInContext(name, context);
const MiB = 1024 * 1024;

test('only http and https addresses are downloadable', () => {
  const downloadableURL = get('downloadableURL');
  const long = 'http://127.0.0.1/' + 'a'.repeat(9000);
  const cases = [
    ['http://127.0.0.1:8080/a.zip', 'http://127.0.0.1:8080/a.zip'],
    ['  HTTPS://Example.org/a b.zip#part2 ', 'https://example.org/a%20b.zip'],
    ['javascript:alert(1)', ''],
    ['data:application/zip;base64,UEsDBA==', ''],
    ['blob:http://127.0.0.1/0b8e6f9c-0c44-4a4e-a1f4-2f7a0d1d5c11', ''],
    ['file:///etc/passwd', ''],
    ['ftp://127.0.0.1/a.zip', ''],
    ['mailto:someone@example.org', ''],
    ['http://', ''],
    ['not an address', ''],
    [long, ''],
    [undefined, ''],
  ];
  for (const [input, want] of cases) assert.equal(downloadableURL(input), want, String(input).slice(0, 60));
});

test('a batch keeps each http link once, in page order, within what the program reads', () => {
  const batchLinks = get('batchLinks');
  assert.deepEqual(
    [...batchLinks(['http://a/1', 'javascript:void(0)', 'https://b/2#x', 'http://a/1', 'data:text/plain,hi', 'https://b/2', 'file:///c'])],
    ['http://a/1', 'https://b/2'],
  );

  // The page turns every link into an add item that repeats the referrer, cookie and user agent;
  // that request must stay under the program's 8 MiB body limit.
  const meta = { referer: 'http://127.0.0.1/page.html', cookie: 'sid=' + 'c'.repeat(3000), ua: 'Mozilla/5.0 ' + 'u'.repeat(100) };
  const raw = Array.from({ length: 20000 }, (_, i) => `http://127.0.0.1/files/${i}.bin`);
  const urls = [...batchLinks(raw, meta)];
  const items = (list) => list.map((url) => ({ url, referer: meta.referer, cookie: meta.cookie, ua: meta.ua, category: 'auto' }));
  const body = (list) => Buffer.byteLength(JSON.stringify({ items: items(list), start: true, queue: 'abcdef' }));
  assert.ok(urls.length > 2000 && urls.length < raw.length, `kept ${urls.length}`);
  assert.deepEqual(urls, raw.slice(0, urls.length));
  assert.ok(body(urls) <= 8 * MiB, `the page's add request is ${body(urls)} bytes`);
  assert.ok(body(raw.slice(0, urls.length + 40)) > 8 * MiB - 256 * 1024, 'the cap is not far below the limit');
  // Without cookie and referrer many more links fit, up to the program's 5000 links per batch.
  assert.deepEqual([...batchLinks(raw, {})], raw.slice(0, 5000));
});

test('downloads that stay in the browser', () => {
  const keepReason = get('keepReason');
  const normalizeOptions = get('normalizeOptions');
  const options = normalizeOptions({ excluded: '.ISO, exe' });
  const big = { url: 'http://127.0.0.1/a.zip', finalUrl: 'http://127.0.0.1/a.zip', filename: 'a.zip', totalBytes: 5 * MiB, state: 'in_progress' };
  const cases = [
    ['a big file', {}, options, ''],
    ['size unknown', { totalBytes: 0, fileSize: -1 }, options, ''],
    ['switched off', {}, { ...options, enabled: false }, 'switched off'],
    ['started by the extension', { byExtensionId: 'self' }, options, 'started by the extension'],
    ['another extension', { byExtensionId: 'other' }, options, ''],
    ['private window', { incognito: true }, options, 'private window'],
    ['blob', { url: 'blob:http://127.0.0.1/x', finalUrl: 'blob:http://127.0.0.1/x' }, options, 'not an http or https address'],
    ['data', { url: 'data:application/zip,PK', finalUrl: '' }, options, 'not an http or https address'],
    ['redirected to http', { url: 'http://127.0.0.1/go', finalUrl: 'http://127.0.0.1/a.zip' }, options, ''],
    ['smaller than 1 MiB', { totalBytes: MiB - 1 }, options, 'smaller than the minimum size'],
    ['minimum 0', { totalBytes: 10 }, { ...options, minSizeMiB: 0 }, ''],
    ['excluded', { filename: '/home/u/Downloads/disc.iso' }, options, 'excluded file type'],
    ['excluded, Windows path', { filename: 'C:\\Users\\u\\Downloads\\setup.EXE' }, options, 'excluded file type'],
    ['excluded by address', { filename: '', url: 'http://127.0.0.1/disc.iso', finalUrl: '' }, options, 'excluded file type'],
    ['finished already', { state: 'complete' }, options, 'not running'],
  ];
  for (const [name, change, opts, want] of cases) assert.equal(keepReason({ ...big, ...change }, opts, 'self'), want, name);
});

test('the program address must be on this computer', () => {
  const normalizeAddress = get('normalizeAddress');
  const cases = [
    ['http://127.0.0.1:6874', 'http://127.0.0.1:6874'],
    [' http://localhost:6874/ ', 'http://localhost:6874'],
    ['http://127.0.0.2:9000/x', 'http://127.0.0.2:9000'],
    ['http://[::1]:6874', 'http://[::1]:6874'],
    ['http://192.168.1.2:6874', ''],
    ['http://example.org:6874', ''],
    ['http://127.0.0.1.example.org', ''],
    ['http://user:pw@127.0.0.1:6874', ''],
    ['file:///tmp', ''],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(normalizeAddress(input), want, input);
  assert.equal(get('normalizeOptions')({ address: 'http://10.0.0.1' }).address, 'http://127.0.0.1:6874');
});

test('English and Persian have the same texts and placeholders', () => {
  const read = (lang) => JSON.parse(fs.readFileSync(path.join(source, '_locales', lang, 'messages.json'), 'utf8'));
  const en = read('en');
  const fa = read('fa');
  assert.deepEqual(Object.keys(fa).sort(), Object.keys(en).sort());
  for (const key of Object.keys(en)) {
    const holders = (m) => (m.message.match(/\$[A-Z_]+\$/g) || []).sort();
    assert.deepEqual(holders(fa[key]), holders(en[key]), key);
    assert.deepEqual(fa[key].placeholders, en[key].placeholders, key);
  }
  const used = new Set();
  for (const file of ['background.js', 'options.html', 'lib/program.js']) {
    for (const m of fs.readFileSync(path.join(source, file), 'utf8').matchAll(/(?:msg\(|data-i18n=)['"](\w+)['"]/g)) used.add(m[1]);
  }
  for (const key of used) assert.ok(en[key], `text ${key} is missing`);
});
