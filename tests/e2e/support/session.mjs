// One test file's world: the built binary in a fresh temporary HOME on port 6874, its own
// nginx on a free loopback port, and headless chromium showing the page. Everything it starts
// it stops again by PID, also when a test fails.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { extensionDirs, launchWithExtension } from './extension.mjs';
import { Nginx } from './nginx.mjs';
import { portAccepts, sleep, waitFor } from './util.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../../..');
export const binary = path.resolve(process.env.QUENVAR_BINARY || path.join(repoRoot, 'build/quenvar'));
export const outputDir = path.resolve(process.env.QUENVAR_E2E_OUTPUT || path.join(repoRoot, 'build/e2e-output'));
const browserPath = process.env.QUENVAR_E2E_BROWSER || '/usr/bin/chromium';
// How long to wait for someone else's program to let go of the port before skipping.
const portWaitMs = Number(process.env.QUENVAR_E2E_PORT_WAIT || 90) * 1000;

export const PORT = 6874;
export const ORIGIN = `http://127.0.0.1:${PORT}`;
// A token of this run only: should another program take the port while the server is away,
// the page's polls are refused there instead of showing that program's list.
const TOKEN = crypto.randomBytes(16).toString('hex');

// Programs the binary may call on a desktop, replaced by scripts that record their arguments.
// xclip answers with the test's clipboard file and zenity picks a fixed folder.
const STAND_INS = {
  'xdg-open': '',
  'dbus-send': 'exit 1',
  zenity: 'echo "$HOME/Picked"',
  xclip: 'cat "$HOME/clipboard.txt" 2>/dev/null',
  systemctl: '',
  shutdown: '',
  'microsoft-edge': '',
  chromium: '',
};

// No traffic leaves the machine: every name but 127.0.0.1 fails to resolve, and the browser's
// own services stay off.
const BROWSER_ARGS = [
  '--no-sandbox',
  '--disable-dev-shm-usage',
  '--disable-gpu',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-pings',
  '--disable-features=Translate,TranslateUI,OptimizationHints,MediaRouter',
];

// Every child still running when the test process ends goes with it.
const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {}
  }
});

// A queue of the settings, not scheduled.
export const queue = (id, name) => ({ id, name, maxParallel: 3, schedule: false, startAt: '', stopAt: '', days: null, action: 'none' });

export class Session {
  // config: settings merged over a fixed token and no proxy; downloads: a function of the
  // temporary HOME that gives the saved download list, written before the first start;
  // extension: the browser runs the unpacked browser extension (its service worker is `worker`,
  // its own downloads land in `browserDownloads`).
  // firstStart: no settings file, as on a user's first start; locale: the browser's language;
  // env: variables the program runs with.
  constructor({ config = {}, downloads = null, viewport = { width: 1366, height: 768 }, extension = false,
    firstStart = false, locale = undefined, env = {} } = {}) {
    this.config = { token: TOKEN, proxyMode: 'none', ...config };
    this.firstStart = firstStart;
    this.locale = locale;
    this.env = env;
    this.downloads = downloads;
    this.viewport = viewport;
    this.extension = extension;
    this.worker = null;
    this.skipReason = '';
    this.errors = [];
    this.outage = false;
    this.server = null;
    this.browser = null;
    this.page = null;
  }

  get configDir() {
    return path.join(this.home, '.config/Dravik');
  }

  get downloadDir() {
    return path.join(this.home, 'Downloads');
  }

  get browserDownloads() {
    return path.join(this.home, 'BrowserDownloads');
  }

  async start() {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'quenvar-e2e-'));
    fs.mkdirSync(this.configDir, { recursive: true });
    if (!this.firstStart) fs.writeFileSync(path.join(this.configDir, 'config.json'), JSON.stringify(this.config));
    if (this.downloads) {
      fs.writeFileSync(path.join(this.configDir, 'downloads.json'), JSON.stringify(this.downloads(this.home)));
    }
    fs.mkdirSync(path.join(this.home, 'bin'));
    for (const [name, body] of Object.entries(STAND_INS)) {
      const file = path.join(this.home, 'bin', name);
      fs.writeFileSync(file, `#!/bin/sh\necho "${name} $*" >> "$HOME/calls.txt"\n${body}\n`, { mode: 0o755 });
    }
    this.nginx = new Nginx(path.join(this.home, 'nginx'));
    await this.nginx.start();
    children.add(this.nginx.process);
    if (!(await this.startServer())) return;
    let context;
    if (this.extension) {
      ({ context, worker: this.worker } = await launchWithExtension({
        profileDir: path.join(this.home, 'browser-profile'),
        downloadDir: this.browserDownloads,
        extensionDir: extensionDirs(binary).chrome,
        browserPath,
        args: BROWSER_ARGS,
        viewport: this.viewport,
      }));
      this.browser = context;
    } else {
      this.browser = await chromium.launch({ executablePath: browserPath, headless: true, args: BROWSER_ARGS });
      context = await this.browser.newContext({ viewport: this.viewport, deviceScaleFactor: 1, locale: this.locale });
    }
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
    // QUENVAR_E2E_PAGE serves a page file in place of the one built into the binary, with the
    // token filled in as the server does, so a page can be tried without rebuilding.
    if (process.env.QUENVAR_E2E_PAGE) {
      const html = fs.readFileSync(process.env.QUENVAR_E2E_PAGE, 'utf8');
      await context.route(`${ORIGIN}/`, (route) =>
        route.fulfill({ contentType: 'text/html; charset=utf-8', body: html.replace('__TOKEN__', this.token) }),
      );
    }
    this.page = await context.newPage();
    this.page.setDefaultTimeout(10000);
    this.page.on('pageerror', (error) => this.errors.push(`page error: ${error.stack || error.message}`));
    this.page.on('console', (message) => {
      if (message.type() !== 'error') return;
      const text = message.text();
      // While the server is away on purpose, the browser reports each failed poll (refused, or
      // refused by another program that took the port meanwhile).
      if (this.outage && /Failed to load resource: (net::ERR_|the server responded with a status of 40[13])/.test(text)) return;
      const at = message.location();
      this.errors.push(`console error: ${text}${at?.url ? ` (${at.url}:${at.lineNumber})` : ''}`);
    });
    this.page.on('dialog', (dialog) => dialog.dismiss().catch(() => {}));
  }

  async stop() {
    await this.browser?.close().catch(() => {});
    await this.stopServer();
    if (this.nginx) {
      children.delete(this.nginx.process);
      await this.nginx.stop();
    }
    if (this.home && !process.env.QUENVAR_E2E_KEEP) fs.rmSync(this.home, { recursive: true, force: true });
  }

  // Starts the binary; false (with skipReason set) when port 6874 stays taken by another program.
  async startServer() {
    for (;;) {
      if (await portAccepts(PORT)) {
        const free = await waitFor(async () => !(await portAccepts(PORT)), {
          timeout: portWaitMs,
          interval: 2000,
        }).catch(() => false);
        if (!free) {
          this.skipReason = `port ${PORT} is taken by another program`;
          return false;
        }
      }
      const env = { ...process.env, HOME: this.home, XDG_CONFIG_HOME: '', PATH: `${this.home}/bin:${process.env.PATH}` };
      for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'http_proxy', 'https_proxy', 'all_proxy', 'no_proxy']) {
        delete env[name];
        delete env[name.toUpperCase()];
      }
      Object.assign(env, this.env);
      const log = fs.openSync(path.join(this.home, 'quenvar.log'), 'a');
      const child = spawn(binary, ['--no-ui'], { env, stdio: ['ignore', log, log] });
      fs.closeSync(log);
      children.add(child);
      this.server = child;
      const exited = new Promise((resolve) => child.once('exit', () => resolve(true)));
      const ready = await Promise.race([exited.then(() => false), this.waitReady()]);
      if (ready) return true;
      children.delete(child);
      this.server = null;
      // It handed over to another process that took the port first: wait for that one to go.
      if (await portAccepts(PORT)) continue;
      throw new Error(`${binary} did not start; its log:\n${this.log()}`);
    }
  }

  // Ready when this process's token opens the state on the port.
  async waitReady() {
    return waitFor(
      async () => {
        try {
          const config = JSON.parse(fs.readFileSync(path.join(this.configDir, 'config.json'), 'utf8'));
          this.token = config.token;
          const r = await fetch(`${ORIGIN}/api/state?ev=2000000000`, { headers: { 'X-Token': this.token } });
          return r.ok;
        } catch {
          return false;
        }
      },
      { timeout: 20000, interval: 100, message: 'the server to answer' },
    );
  }

  async stopServer() {
    const child = this.server;
    this.server = null;
    if (!child) return;
    children.delete(child);
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await gone;
    clearTimeout(timer);
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.home, 'quenvar.log'), 'utf8').slice(-4000);
    } catch {
      return '';
    }
  }

  // A test of this session; skipped when the port was not to be had.
  test(name, fn, options = {}) {
    test(name, options, async (t) => {
      if (this.skipReason) return t.skip(this.skipReason);
      if (!this.page) throw new Error('the session did not start');
      await fn(t);
    });
  }

  // The closing test of a file: nothing went wrong in the page during the whole run.
  testNoPageErrors() {
    this.test('the page logged no errors', () => assert.deepEqual(this.errors, []));
  }

  // --- API -------------------------------------------------------------------------------

  async api(p, body) {
    const r = await fetch(`${ORIGIN}${p}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Token': this.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!r.ok) throw new Error(`${p}: HTTP ${r.status} ${await r.text()}`);
    return r.json();
  }

  state() {
    return this.api('/api/state?ev=2000000000');
  }

  async views() {
    return (await this.state()).downloads;
  }

  async view(name) {
    return (await this.views()).find((v) => v.name === name);
  }

  async id(name) {
    const v = await this.view(name);
    assert.ok(v, `no download named ${name}`);
    return v.id;
  }

  // Adds links and returns the new downloads' names, in order.
  async add(urls, { start = true, queue = '', category = '' } = {}) {
    const before = new Set((await this.views()).map((v) => v.id));
    const items = urls.map((url) => ({ url, category }));
    const r = await this.api('/api/add', { items, start, queue });
    assert.equal(r.added, urls.length, `added ${JSON.stringify(urls)}`);
    return (await this.views()).filter((v) => !before.has(v.id)).map((v) => v.name);
  }

  action(op, ids = [], extra = {}) {
    return this.api('/api/action', { op, ids, ...extra });
  }

  async setConfig(changes) {
    const { config } = await this.state();
    return this.api('/api/config', { ...config, ...changes });
  }

  async waitStatus(name, status, timeout = 20000) {
    return waitFor(async () => (await this.view(name))?.status === status, {
      timeout,
      message: `${name} to be ${status}`,
    });
  }

  calls() {
    try {
      return fs.readFileSync(path.join(this.home, 'calls.txt'), 'utf8');
    } catch {
      return '';
    }
  }

  // --- The page --------------------------------------------------------------------------

  // Loads the page and waits for its first poll, which sets the title and the theme.
  async open() {
    await this.page.goto(`${ORIGIN}/`);
    await this.page.waitForFunction(
      () => document.title === 'Quenvar' && document.documentElement.hasAttribute('data-theme'),
      null,
      { timeout: 15000 },
    );
  }

  // Resolves after the page has received two more state replies (so one full poll that began
  // after this call has been rendered).
  async polls(count = 2) {
    for (let i = 0; i < count; i++) {
      await this.page.waitForResponse((r) => r.url().includes('/api/state'), { timeout: 10000 });
    }
    await sleep(100);
  }

  // The displayed rows, each as its cells' texts.
  rows() {
    return this.page.evaluate(() =>
      [...document.querySelectorAll('#list tr')]
        .filter((tr) => tr.querySelector('td'))
        .map((tr) => [...tr.cells].map((td) => td.textContent.replace(/\s+/g, ' ').trim())),
    );
  }

  // The displayed rows' names (without the turbo mark).
  async names() {
    return (await this.rows()).map((cells) => cells[0].replace(/ ?⚡$/, '').trim());
  }

  // The cells of the row that shows this download.
  async cells(name) {
    return (await this.rows()).find((cells) => cells[0].replace(/ ?⚡$/, '').trim() === name);
  }

  row(name) {
    return this.page.locator('#list tr').filter({ has: this.page.locator('td') }).filter({ hasText: name });
  }

  // The ids of the page's selection, in the order they were added.
  selection() {
    return this.page.evaluate(() => [...sel]);
  }

  async selectedNames() {
    const views = await this.views();
    return (await this.selection()).map((id) => views.find((v) => v.id === id)?.name ?? id);
  }

  // Texts of every toast shown since the page loaded (toasts remove themselves after a while,
  // so they are recorded as they appear).
  async toasts() {
    return this.page.evaluate(() => (window.__toasts || []).map((n) => n.textContent.trim()));
  }

  // Starts recording toasts; call once after open().
  async recordToasts() {
    await this.page.evaluate(() => {
      window.__toasts = [];
      const box = document.getElementById('toasts');
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1) window.__toasts.push(n);
      }).observe(box, { childList: true });
    });
  }

  // The lines of the open context menu.
  async menuItems() {
    const menu = this.page.locator('#menu');
    await menu.waitFor({ state: 'visible' });
    return (await menu.innerText())
      .split('\n')
      .map((line) => line.trim())
      .filter(Boolean);
  }

  async menuClick(text) {
    await this.page.locator('#menu').getByText(text, { exact: true }).click();
  }

  // The count that the sidebar entry with this label shows.
  sideCount(label) {
    return this.page.evaluate((label) => {
      const side = document.getElementById('side');
      const own = (e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() === label);
      let e = [...side.querySelectorAll('*')].find(own);
      if (!e) return null;
      while (e !== side && e.textContent.trim() === label) e = e.parentElement;
      return e.textContent.replace(label, '').trim();
    }, label);
  }

  // The sidebar entry's label, which takes the click that sets the filter.
  side(label) {
    return this.page.locator('#side').getByText(label, { exact: true });
  }

  // The run button (tooltip Run or Stop) of the sidebar entry of the queue with this name.
  queueButton(name, tooltip) {
    return this.side(name).locator('xpath=ancestor::*[.//*[@title]][1]').locator(`[title="${tooltip}"]`);
  }

  async screenshot(name) {
    fs.mkdirSync(outputDir, { recursive: true });
    const file = path.join(outputDir, name);
    await this.page.screenshot({ path: file });
    return file;
  }

  // Screenshots in English and in Persian, the page switched in place (so that it also works
  // while the program is away); `show` (optional) brings up what is to be seen in the page's
  // current language. The page is left in English.
  async screenshotBoth(name, show = async () => {}) {
    for (const lang of ['fa', 'en']) {
      await this.page.evaluate((l) => {
        lang = l;
        S.config.lang = l;
        applyLang();
        render();
        banner();
      }, lang);
      await show();
      await this.screenshot(`${name}-${lang}-1366x768.png`);
    }
  }
}
