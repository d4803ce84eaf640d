// Which addresses may go to the program, and how a page's links become one batch.

'use strict';

// Longer addresses are refused by common servers (request lines over 8 KiB) and are left out.
const MAX_URL_LENGTH = 8192;
// The program reads request bodies of up to 8 MiB. A batch must fit, and so must the add
// request the page builds from it, which repeats the referrer, cookie and user agent for each
// link; the rest is headroom for the JSON around them.
const MAX_BODY_BYTES = 8 * 1024 * 1024 - 64 * 1024;
const ITEM_OVERHEAD_BYTES = 96;
// The program takes at most this many links in one batch.
const MAX_BATCH_LINKS = 5000;

// The address as an absolute http or https URL without its fragment, or "" when it is anything
// else (javascript:, data:, blob:, file:, malformed, too long).
function downloadableURL(text) {
  if (typeof text !== 'string' || text.length > MAX_URL_LENGTH) return '';
  let url;
  try {
    url = new URL(text.trim());
  } catch {
    return '';
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) return '';
  url.hash = '';
  return url.href.length > MAX_URL_LENGTH ? '' : url.href;
}

const utf8 = new TextEncoder();
const jsonBytes = (value) => utf8.encode(JSON.stringify(value)).length;

// The page's links as the batch offers them: http and https only, each once, in page order,
// no more than the program takes in one batch and its request size lets through.
function batchLinks(rawLinks, meta = {}) {
  const perLink =
    ITEM_OVERHEAD_BYTES + jsonBytes(meta.referer || '') + jsonBytes(meta.cookie || '') + jsonBytes(meta.ua || '');
  const seen = new Set();
  const urls = [];
  let bytes = 0;
  for (const raw of rawLinks || []) {
    const url = downloadableURL(raw);
    if (urls.length >= MAX_BATCH_LINKS) break;
    if (!url || seen.has(url)) continue;
    const cost = perLink + jsonBytes(url);
    if (bytes + cost > MAX_BODY_BYTES) break;
    seen.add(url);
    urls.push(url);
    bytes += cost;
  }
  return urls;
}

// Runs in the page (through scripting.executeScript): every anchor and media source, in
// document order, as absolute addresses.
function collectPageLinks() {
  const out = [];
  for (const el of document.querySelectorAll('a[href], area[href], img[src], video[src], audio[src], source[src]')) {
    const value = el.href ?? el.src;
    if (typeof value === 'string') out.push(value);
    else if (value && typeof value.baseVal === 'string') out.push(new URL(value.baseVal, document.baseURI).href);
  }
  return out;
}

// The file name part of a browser's path ("/home/u/Downloads/a.zip" or "C:\\d\\a.zip").
function baseName(path) {
  return String(path || '').split(/[\\/]/).pop();
}

// The lower-case extension of a file name, "" when it has none.
function fileExtension(name) {
  const base = baseName(name);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}
