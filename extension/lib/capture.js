// Taking over the browser's downloads, and sending single links and whole pages.

'use strict';

// Addresses that the extension itself asked the browser to download; they stay there.
const ownDownloads = new Set();
// How long a download of unknown length is watched for its length before it is offered.
const SIZE_WAIT_MS = 1500;

// Why a browser download stays in the browser, or "" when it may go to the program.
// `item` is a DownloadItem; `size` its length when known, else 0.
function keepReason(item, options, selfId) {
  if (!options.enabled) return 'switched off';
  if (item.byExtensionId && item.byExtensionId === selfId) return 'started by the extension';
  if (ownDownloads.has(item.url) || ownDownloads.has(item.finalUrl)) return 'started by the extension';
  if (item.incognito) return 'private window';
  if (item.state && item.state !== 'in_progress') return 'not running';
  if (!downloadableURL(item.finalUrl || item.url)) return 'not an http or https address';
  const size = knownSize(item);
  if (size > 0 && size < options.minSizeMiB * 1024 * 1024) return 'smaller than the minimum size';
  const extension = fileExtension(item.filename || new URL(item.finalUrl || item.url).pathname);
  if (extension && parseExtensions(options.excluded).includes(extension)) return 'excluded file type';
  return '';
}

function knownSize(item) {
  if (item.totalBytes > 0) return item.totalBytes;
  if (item.fileSize > 0) return item.fileSize;
  return 0;
}

// The download as the browser shows it now, read again while it runs without a known length,
// for up to `waitMs`.
async function settledItem(item, waitMs) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    const [now] = await ext.downloads.search({ id: item.id }).catch(() => []);
    if (now) item = { ...item, ...now };
    if (knownSize(item) > 0 || item.state !== 'in_progress' || Date.now() >= deadline) return item;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The Cookie header the browser sends to `url`; "" when it sends none or may not be asked.
async function cookieHeader(url, storeId) {
  try {
    const query = storeId ? { url, storeId } : { url };
    const cookies = await ext.cookies.getAll(query);
    return cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  } catch {
    return '';
  }
}

// The cookies the browser would send to every one of `urls`: the program applies a batch's one
// cookie to each of its links, so a cookie of one site must not travel to another.
async function sharedCookieHeader(urls, storeId) {
  const scopes = new Map();
  for (const url of urls) {
    const u = new URL(url);
    scopes.set(u.origin + u.pathname, url);
  }
  let shared = null;
  for (const url of scopes.values()) {
    const pairs = new Set((await cookieHeader(url, storeId)).split('; ').filter(Boolean));
    shared = shared === null ? pairs : new Set([...shared].filter((pair) => pairs.has(pair)));
    if (shared.size === 0) break;
  }
  return shared ? [...shared].join('; ') : '';
}

// Offers a browser download to the program; true when the program took it (the caller then
// cancels the browser's copy), false when it stays in the browser.
// `sizeLater`: the browser reports downloads before their length is known (Firefox).
async function offerDownload(item, sizeLater = false) {
  const options = await loadOptions();
  if (keepReason(item, options, ext.runtime.id)) return false;
  if (!(await ping(options)) || !link.intercept) return false;
  item = await settledItem(item, sizeLater ? SIZE_WAIT_MS : 0);
  if (keepReason(item, options, ext.runtime.id)) return false;
  const url = downloadableURL(item.finalUrl || item.url);
  const add = {
    url,
    fileName: baseName(item.filename),
    referer: item.referrer || '',
    cookie: await cookieHeader(url, item.cookieStoreId),
    ua: navigator.userAgent,
    size: knownSize(item),
  };
  return sendToProgram(options, '/ext/add', add);
}

// Cancels the browser's copy of a download the program took and drops it from the list; a
// copy that finished meanwhile is deleted, so the file is not there twice. False when the
// browser goes on with it.
async function dropBrowserDownload(id) {
  await ext.downloads.cancel(id).catch(() => {});
  const [item] = await ext.downloads.search({ id }).catch(() => []);
  if (item?.state === 'in_progress') return false;
  if (item?.state === 'complete') await ext.downloads.removeFile(id).catch(() => {});
  await ext.downloads.erase({ id }).catch(() => {});
  return true;
}

// Lets the browser download `url` itself (it is not offered to the program).
async function downloadInBrowser(url) {
  if (!url) return;
  ownDownloads.add(url);
  setTimeout(() => ownDownloads.delete(url), 60000);
  try {
    await ext.downloads.download({ url });
  } catch {}
}

// "Download with Quenvar" on a link, image, video or audio. When the program does not take
// it, the browser downloads it: a chosen download is never lost.
async function sendLink(url, pageUrl, tab) {
  const target = downloadableURL(url);
  const options = await loadOptions();
  if (target) {
    const add = {
      url: target,
      referer: pageUrl || '',
      cookie: await cookieHeader(target, tab?.cookieStoreId),
      ua: navigator.userAgent,
    };
    if (await sendToProgram(options, '/ext/add', add)) return true;
  }
  await downloadInBrowser(url);
  return false;
}

// "Download all links with Quenvar": the page's links go to the program as one batch, which
// its page then offers.
async function sendPageLinks(tab) {
  let raw = [];
  try {
    const [result] = await ext.scripting.executeScript({ target: { tabId: tab.id }, func: collectPageLinks });
    raw = result?.result || [];
  } catch {
    return false;
  }
  const options = await loadOptions();
  const referer = downloadableURL(tab.url);
  const ua = navigator.userAgent;
  const draft = batchLinks(raw);
  if (draft.length === 0) return false;
  const cookie = await sharedCookieHeader(draft, tab.cookieStoreId);
  const urls = batchLinks(draft, { referer, cookie, ua });
  return sendToProgram(options, '/ext/batch', { urls, referer, cookie, ua });
}
