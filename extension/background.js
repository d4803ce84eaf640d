// The extension's background: start-up, the periodic ping, download capture and the context
// menus. Chromium runs it as a service worker (sw.js), Firefox as background scripts.

'use strict';

const PING_ALARM = 'ping';
const menus = ext.contextMenus ?? ext.menus;

async function createMenus() {
  await menus.removeAll();
  menus.create({ id: 'link', title: msg('menuLink'), contexts: ['link', 'image', 'video', 'audio'] });
  menus.create({ id: 'browser', title: msg('menuBrowser'), contexts: ['link'] });
  menus.create({ id: 'page', title: msg('menuPage'), contexts: ['page'] });
}

async function onMenuClicked(info, tab) {
  if (info.menuItemId === 'link') return sendLink(info.linkUrl || info.srcUrl, info.frameUrl || info.pageUrl, tab);
  if (info.menuItemId === 'browser') return downloadInBrowser(info.linkUrl);
  if (info.menuItemId === 'page' && tab) return sendPageLinks(tab);
}

// Chromium asks extensions for a download's file name before it shows or saves it, so the
// download can be held there while the program is asked. Firefox has no such step: its
// download starts at once and is cancelled when the program takes it.
if (ext.downloads.onDeterminingFilename) {
  ext.downloads.onDeterminingFilename.addListener((item, suggest) => {
    // suggest() lets the download go on; it is called on every path that keeps it.
    offerDownload(item)
      .catch(() => false)
      .then((taken) => taken && dropBrowserDownload(item.id))
      .then((dropped) => dropped || suggest())
      .catch(() => {});
    return true;
  });
} else {
  ext.downloads.onCreated.addListener((item) => {
    offerDownload(item, /*sizeLater=*/ true)
      .catch(() => false)
      .then((taken) => taken && dropBrowserDownload(item.id));
  });
}

menus.onClicked.addListener((info, tab) => {
  onMenuClicked(info, tab).catch(() => {});
});
ext.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === PING_ALARM) ping().catch(() => {});
});
ext.action.onClicked.addListener(() => ext.runtime.openOptionsPage());
ext.storage.onChanged.addListener(() => {
  link.problem = '';
  ping().catch(() => {});
});
ext.runtime.onInstalled.addListener(() => createMenus().catch(() => {}));
ext.runtime.onStartup.addListener(() => createMenus().catch(() => {}));

// Every start of the background (browser start, install, a wake-up of the worker) pings once;
// the alarm keeps pinging every 30 seconds.
ext.alarms
  .get(PING_ALARM)
  .then((alarm) => alarm || ext.alarms.create(PING_ALARM, { periodInMinutes: 0.5 }))
  .catch(() => {});
ping().catch(() => {});
