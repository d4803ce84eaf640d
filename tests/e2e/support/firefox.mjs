// Debian's Firefox ESR, headless, in a fresh profile, driven over WebDriver BiDi (its own remote
// protocol, on a loopback port), with the extension installed as a temporary add-on. Nothing
// leaves the machine: every request but those to 127.0.0.1 goes to a closed local port.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';

const PREFS = {
  'browser.download.folderList': 2,
  'browser.download.useDownloadDir': true,
  'browser.download.always_ask_before_handling_new_types': false,
  'browser.download.panel.shown': true,
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'network.proxy.type': 1,
  'network.proxy.http': '127.0.0.1',
  'network.proxy.http_port': 9,
  'network.proxy.ssl': '127.0.0.1',
  'network.proxy.ssl_port': 9,
  'network.proxy.no_proxies_on': '127.0.0.1',
  'network.proxy.allow_hijacking_localhost': false,
  'network.dns.disablePrefetch': true,
  'network.trr.mode': 5,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'app.update.auto': false,
  'extensions.update.enabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.enabled': false,
};

// The Firefox program on PATH, or "" when there is none.
export function findFirefox() {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['firefox-esr', 'firefox']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return '';
}

export class Firefox {
  constructor({ program, profileDir, downloadDir }) {
    Object.assign(this, { program, profileDir, downloadDir });
    this.process = null;
    this.socket = null;
    this.nextId = 0;
    this.pending = new Map();
  }

  async start() {
    fs.mkdirSync(this.profileDir, { recursive: true });
    fs.mkdirSync(this.downloadDir, { recursive: true });
    const prefs = { ...PREFS, 'browser.download.dir': this.downloadDir };
    fs.writeFileSync(
      path.join(this.profileDir, 'user.js'),
      Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''),
    );
    const child = spawn(this.program, ['--headless', '--no-remote', '--profile', this.profileDir, '--remote-debugging-port', '0'], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1' },
    });
    this.process = child;
    process.once('exit', () => child.exitCode === null && child.kill('SIGKILL'));
    let output = '';
    const address = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`Firefox did not start its remote agent:\n${output}`)), 60000);
      child.stderr.on('data', (data) => {
        output = (output + data).slice(-8000);
        const m = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(output);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      child.once('exit', (code) => reject(new Error(`Firefox ended (${code}):\n${output}`)));
    });
    this.socket = new WebSocket(`${address}/session`);
    await new Promise((resolve, reject) => {
      this.socket.once('open', resolve);
      this.socket.once('error', reject);
    });
    this.socket.on('message', (data) => {
      const message = JSON.parse(String(data));
      const waiting = this.pending.get(message.id);
      if (!waiting) return;
      this.pending.delete(message.id);
      if (message.type === 'error') waiting.reject(new Error(`${message.error}: ${message.message}`));
      else waiting.resolve(message.result);
    });
    await this.send('session.new', { capabilities: {} });
    const tree = await this.send('browsingContext.getTree', {});
    this.context = tree.contexts[0].context;
  }

  send(method, params) {
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  installExtension(dir) {
    return this.send('webExtension.install', { extensionData: { type: 'path', path: dir } });
  }

  navigate(url) {
    return this.send('browsingContext.navigate', { context: this.context, url, wait: 'complete' });
  }

  // Runs a script in the page shown.
  evaluate(expression) {
    return this.send('script.evaluate', { expression, target: { context: this.context }, awaitPromise: true });
  }

  async stop() {
    const child = this.process;
    this.process = null;
    this.socket?.terminate();
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(timer);
  }
}
