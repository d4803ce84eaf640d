// Chromium with the unpacked browser extension from the build folder, in a fresh profile whose
// downloads land in a folder of the test's own. Headless (the "new" mode of current Chromium)
// runs extensions and their service workers.

import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

// The folders the build lays out next to the binary.
export function extensionDirs(binary) {
  const dir = path.dirname(binary);
  return { chrome: path.join(dir, 'extension'), firefox: path.join(dir, 'extension-firefox') };
}

// Launches the browser; resolves to { context, worker } once the extension's service worker runs.
export async function launchWithExtension({ profileDir, downloadDir, extensionDir, browserPath, args, viewport }) {
  if (!fs.existsSync(path.join(extensionDir, 'manifest.json'))) {
    throw new Error(`no extension in ${extensionDir} (the build puts it next to the binary)`);
  }
  // The browser's own downloads go to downloadDir without asking.
  fs.mkdirSync(path.join(profileDir, 'Default'), { recursive: true });
  fs.mkdirSync(downloadDir, { recursive: true });
  fs.writeFileSync(
    path.join(profileDir, 'Default/Preferences'),
    JSON.stringify({ download: { default_directory: downloadDir, prompt_for_download: false, directory_upgrade: true } }),
  );
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: browserPath,
    headless: true,
    viewport,
    deviceScaleFactor: 1,
    ignoreDefaultArgs: ['--disable-extensions'],
    args: [...args, `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`],
  });
  try {
    const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker', { timeout: 60000 }));
    // Playwright takes the browser's downloads over by default; here the browser keeps them, as
    // it does for a person, so that the extension sees each one.
    const page = context.pages()[0] ?? (await context.newPage());
    const cdp = await context.newCDPSession(page);
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'default' });
    return { context, worker };
  } catch (error) {
    await context.close().catch(() => {});
    throw error;
  }
}
