// The Firefox extension as the build lays it out, checked by Mozilla's linter (web-ext lint),
// and the two folders made from one source.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { extensionDirs } from './support/extension.mjs';
import { binary } from './support/session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dirs = extensionDirs(binary);

test('web-ext lint finds nothing in the Firefox extension', async () => {
  const webExt = path.join(here, 'node_modules/.bin/web-ext');
  const args = ['lint', '--source-dir', dirs.firefox, '--output', 'json', '--warnings-as-errors', '--no-config-discovery'];
  const { stdout } = await promisify(execFile)(webExt, args, {
    env: { ...process.env, NO_UPDATE_NOTIFIER: '1' },
    maxBuffer: 16 << 20,
  }).catch((error) => error);
  const report = JSON.parse(stdout);
  const found = [...report.errors, ...report.warnings, ...report.notices].map((m) => `${m.code}: ${m.message} (${m.file ?? ''})`);
  assert.deepEqual(found, []);
  assert.equal(report.summary.errors + report.summary.warnings + report.summary.notices, 0);
});

test('both folders hold the same files but for their manifests and the Chromium worker', () => {
  const list = (dir) =>
    fs
      .readdirSync(dir, { recursive: true })
      .filter((f) => fs.statSync(path.join(dir, f)).isFile())
      .sort();
  const chrome = list(dirs.chrome);
  const firefox = list(dirs.firefox);
  assert.deepEqual(
    chrome.filter((f) => f !== 'sw.js'),
    firefox,
  );
  for (const file of firefox.filter((f) => f !== 'manifest.json')) {
    assert.ok(fs.readFileSync(path.join(dirs.chrome, file)).equals(fs.readFileSync(path.join(dirs.firefox, file))), file);
  }
  const chromeManifest = JSON.parse(fs.readFileSync(path.join(dirs.chrome, 'manifest.json'), 'utf8'));
  const firefoxManifest = JSON.parse(fs.readFileSync(path.join(dirs.firefox, 'manifest.json'), 'utf8'));
  // Every script the Chromium worker loads is a background script in Firefox, in the same order.
  const imported = fs.readFileSync(path.join(dirs.chrome, chromeManifest.background.service_worker), 'utf8').match(/'[^']+\.js'/g).map((q) => q.slice(1, -1));
  assert.deepEqual(firefoxManifest.background.scripts, imported);
  for (const key of ['version', 'permissions', 'host_permissions', 'default_locale', 'options_ui', 'icons', 'action']) {
    const same = key === 'permissions' ? chromeManifest[key].map((p) => (p === 'contextMenus' ? 'menus' : p)) : chromeManifest[key];
    assert.deepEqual(firefoxManifest[key], same, key);
  }
});
