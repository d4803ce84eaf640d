// A throw-away nginx on a free loopback port, serving files the tests write into its root.
// /slow/ is throttled per connection so that running downloads stay visible for a while;
// /norange/ is throttled too and ignores byte ranges (a download there cannot resume);
// /private/ asks for the login LOGIN.user / LOGIN.pass and /proxyauth/ answers 407;
// /browser-slow/ throttles only requests without a Range header (a browser's own download), so
// that a browser is still downloading when its extension decides, while the program's ranged
// requests run at full speed.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, portAccepts, waitFor } from './util.mjs';

const SLOW_RATE = '128k';
export const LOGIN = { user: 'reader', pass: 'open-sesame' };

function findNginx() {
  const dirs = [...(process.env.PATH || '').split(':'), '/usr/sbin', '/usr/bin', '/sbin'];
  for (const dir of dirs) {
    const candidate = path.join(dir, 'nginx');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  throw new Error('nginx is not installed (scripts/deps.sh --test installs it)');
}

export class Nginx {
  constructor(dir) {
    this.dir = dir;
    this.root = path.join(dir, 'root');
    this.process = null;
    this.port = 0;
  }

  url(p) {
    return `http://127.0.0.1:${this.port}${encodeURI(p)}`;
  }

  // Writes a file of `size` bytes under the root; nginx serves it at once.
  file(p, size) {
    const full = path.join(this.root, p);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, Buffer.alloc(size, 0x51));
    return this.url(p);
  }

  // Writes a file with this content (a page, or bytes to compare later) under the root.
  write(p, content) {
    const full = path.join(this.root, p);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, content);
    return this.url(p);
  }

  // The access log's lines: request, status and the Range, Referer, Cookie and User-Agent headers.
  accessLog() {
    try {
      return fs.readFileSync(path.join(this.dir, 'logs/access.log'), 'utf8').split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  async start() {
    const program = findNginx();
    for (const sub of ['logs', 'temp', 'root']) fs.mkdirSync(path.join(this.dir, sub), { recursive: true });
    // A port found free can be taken by someone else before nginx binds it.
    for (let attempt = 0; attempt < 3; attempt++) {
      this.port = await freePort();
      this.writeConfig();
      if (await this.launch(program)) return;
    }
    throw new Error(`nginx did not come up; its error log:\n${this.errorLog()}`);
  }

  writeConfig() {
    const d = this.dir;
    fs.writeFileSync(path.join(d, 'htpasswd'), `${LOGIN.user}:{PLAIN}${LOGIN.pass}\n`);
    fs.writeFileSync(
      path.join(d, 'nginx.conf'),
      `daemon off;
master_process off;
pid "${d}/nginx.pid";
lock_file "${d}/nginx.lock";
error_log "${d}/logs/error.log" notice;
events { worker_connections 1024; }
http {
  types { text/html html; application/zip zip; video/mp4 mp4; }
  default_type application/octet-stream;
  map $http_range $browser_rate { "" ${SLOW_RATE}; default 0; }
  log_format headers '$msec "$request" $status range="$http_range" referer="$http_referer" cookie="$http_cookie" ua="$http_user_agent"';
  access_log "${d}/logs/access.log" headers;
  client_body_temp_path "${d}/temp/client_body";
  proxy_temp_path "${d}/temp/proxy";
  fastcgi_temp_path "${d}/temp/fastcgi";
  uwsgi_temp_path "${d}/temp/uwsgi";
  scgi_temp_path "${d}/temp/scgi";
  sendfile on;
  server {
    listen 127.0.0.1:${this.port};
    server_name 127.0.0.1;
    root "${this.root}";
    location /slow/ { limit_rate ${SLOW_RATE}; }
    location /norange/ { limit_rate ${SLOW_RATE}; max_ranges 0; }
    location /private/ { auth_basic "Quenvar tests"; auth_basic_user_file "${d}/htpasswd"; }
    location /proxyauth/ { return 407; }
    location /browser-slow/ { limit_rate $browser_rate; }
  }
}
`,
    );
  }

  errorLog() {
    try {
      return fs.readFileSync(path.join(this.dir, 'logs/error.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // True once this nginx serves the port; false when the port was taken meanwhile.
  async launch(program) {
    const pidFile = path.join(this.dir, 'nginx.pid');
    fs.rmSync(pidFile, { force: true });
    const before = this.errorLog().length;
    const conf = path.join(this.dir, 'nginx.conf');
    const child = spawn(program, ['-p', `${this.dir}/`, '-c', conf, '-e', path.join(this.dir, 'logs/error.log')], {
      stdio: 'ignore',
    });
    let exited = false;
    child.once('exit', () => (exited = true));
    this.process = child;
    // nginx writes its PID file after binding, so a connection then reaches this nginx.
    const up = await waitFor(
      async () => exited || (readPid(pidFile) === child.pid && (await portAccepts(this.port))),
      { timeout: 15000, interval: 50 },
    ).catch(() => false);
    if (up && !exited) return true;
    const clash = this.errorLog().slice(before).includes('Address already in use');
    await this.stop();
    if (clash) return false;
    throw new Error(`nginx did not come up on 127.0.0.1:${this.port}; its error log:\n${this.errorLog()}`);
  }

  async stop() {
    const child = this.process;
    this.process = null;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(timer);
  }
}

function readPid(file) {
  try {
    return Number(fs.readFileSync(file, 'utf8').trim());
  } catch {
    return 0;
  }
}
