// The user's options, kept in the extension's local storage, and how they are read.
// Loaded first: every other script uses `ext` and `loadOptions`.

'use strict';

// Promise-based extension API: `browser` in Firefox, `chrome` in Chromium.
const ext = globalThis.browser ?? globalThis.chrome;

const DEFAULT_OPTIONS = Object.freeze({
  address: 'http://127.0.0.1:6874',
  enabled: true,
  minSizeMiB: 1,
  excluded: '',
});

// The program listens on the loopback address only; an address elsewhere would carry the
// user's cookies off the machine, so only loopback hosts are accepted.
function normalizeAddress(text) {
  let url;
  try {
    url = new URL(String(text).trim());
  } catch {
    return '';
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return '';
  const host = url.hostname;
  const loopback = host === 'localhost' || host === '[::1]' || /^127(\.\d{1,3}){3}$/.test(host);
  if (!loopback || url.username || url.password) return '';
  return url.origin;
}

// "zip, .EXE  iso" -> ["zip", "exe", "iso"]
function parseExtensions(text) {
  return String(text)
    .toLowerCase()
    .split(/[\s,;]+/)
    .map((word) => word.replace(/^\.+/, ''))
    .filter(Boolean);
}

function normalizeOptions(raw) {
  const o = { ...DEFAULT_OPTIONS, ...raw };
  const minSize = Number(o.minSizeMiB);
  return {
    address: normalizeAddress(o.address) || DEFAULT_OPTIONS.address,
    enabled: o.enabled !== false,
    minSizeMiB: Number.isFinite(minSize) && minSize >= 0 ? minSize : DEFAULT_OPTIONS.minSizeMiB,
    excluded: parseExtensions(o.excluded).join(' '),
  };
}

async function loadOptions() {
  return normalizeOptions(await ext.storage.local.get(DEFAULT_OPTIONS));
}
