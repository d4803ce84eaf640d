// The options page: fills the form from storage and saves it back.

'use strict';

const $ = (id) => document.getElementById(id);
const text = (key) => ext.i18n.getMessage(key) || key;

function fill(options) {
  $('enabled').checked = options.enabled;
  $('address').value = options.address;
  $('minSizeMiB').value = String(options.minSizeMiB);
  $('excluded').value = options.excluded;
}

async function save(event) {
  event.preventDefault();
  const status = $('status');
  const address = normalizeAddress($('address').value);
  if (!address) {
    status.textContent = text('optBadAddress');
    status.className = 'bad';
    return;
  }
  const options = normalizeOptions({
    enabled: $('enabled').checked,
    address,
    minSizeMiB: $('minSizeMiB').value === '' ? DEFAULT_OPTIONS.minSizeMiB : $('minSizeMiB').value,
    excluded: $('excluded').value,
  });
  await ext.storage.local.set(options);
  fill(options);
  status.textContent = text('optSaved');
  status.className = '';
}

document.documentElement.lang = ext.i18n.getUILanguage();
document.documentElement.dir = ext.i18n.getMessage('@@bidi_dir') || 'ltr';
document.title = text('optTitle');
for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = text(el.dataset.i18n);
$('form').addEventListener('submit', (event) => save(event).catch(() => {}));
loadOptions().then(fill);
