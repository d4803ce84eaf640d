// Talking to the program: the ping, sending one download or a page's links, and the toolbar
// icon that shows whether the program is there.

'use strict';

const REQUEST_TIMEOUT_MS = 4000;

// What the last exchange with the program showed. `problem` is the text of the last refusal or
// unreadable answer; it stays on the icon until a later request succeeds.
const link = { reachable: false, intercept: false, problem: '' };

const msg = (key, ...subs) => ext.i18n.getMessage(key, subs) || key;

// One request to the program. Resolves to the decoded JSON object of a 200 answer; throws an
// Error whose `kind` is "offline" (nothing answers) or "refused" (an error status or an answer
// that is not the expected JSON).
async function callProgram(address, path, body) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  let response;
  try {
    response = await fetch(address + path, {
      method: body === undefined ? 'GET' : 'POST',
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      credentials: 'omit',
      signal: abort.signal,
    });
  } catch {
    clearTimeout(timer);
    throw Object.assign(new Error(msg('notRunning')), { kind: 'offline' });
  }
  try {
    if (!response.ok) throw Object.assign(new Error(msg('refused', String(response.status))), { kind: 'refused' });
    let value = null;
    try {
      value = await response.json();
    } catch {}
    if (!value || typeof value !== 'object' || value.ok !== true) {
      throw Object.assign(new Error(msg('badAnswer')), { kind: 'refused' });
    }
    return value;
  } catch (error) {
    if (error.kind) throw error;
    throw Object.assign(new Error(msg('notRunning')), { kind: 'offline' });
  } finally {
    clearTimeout(timer);
  }
}

// Asks the program whether it runs and wants the browser's downloads; updates the icon.
async function ping(options) {
  options ??= await loadOptions();
  try {
    const answer = await callProgram(options.address, '/ext/ping');
    link.reachable = true;
    link.intercept = answer.intercept === true;
    if (link.problem.startsWith('ping:')) link.problem = '';
  } catch (error) {
    link.reachable = false;
    link.intercept = false;
    if (error.kind === 'refused') link.problem = 'ping:' + error.message;
    else if (link.problem.startsWith('ping:')) link.problem = '';
  }
  await showLink(options);
  return link.reachable;
}

// Sends to "/ext/add" or "/ext/batch"; true when the program took it. A failure is shown on
// the icon.
async function sendToProgram(options, path, body) {
  try {
    await callProgram(options.address, path, body);
    link.reachable = true;
    link.problem = '';
    await showLink(options);
    return true;
  } catch (error) {
    if (error.kind === 'offline') link.reachable = false;
    else link.problem = 'send:' + error.message;
    await showLink(options);
    return false;
  }
}

// The icon: coloured while the program answers, grey when it does not; a red "!" and the
// problem as its tooltip after a refusal; "off" while taking over downloads is switched off.
async function showLink(options) {
  const on = link.reachable && !link.problem;
  const icon = (state) => Object.fromEntries([16, 32, 48].map((s) => [s, `icons/${state}-${s}.png`]));
  let title = msg('connected');
  let badge = '';
  if (link.problem) {
    title = link.problem.slice(link.problem.indexOf(':') + 1);
    badge = '!';
  } else if (!link.reachable) {
    title = msg('notRunning');
  } else if (!options.enabled || !link.intercept) {
    title = msg('captureOff');
    badge = 'off';
  }
  try {
    await ext.action.setIcon({ path: icon(on ? 'on' : 'off') });
    await ext.action.setTitle({ title: `Quenvar: ${title}` });
    await ext.action.setBadgeText({ text: badge });
    await ext.action.setBadgeBackgroundColor({ color: badge === '!' ? '#d93025' : '#5f6368' });
  } catch {
    // the icon is cosmetic; a browser without one of these calls still works
  }
}
