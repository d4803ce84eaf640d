// Chromium's service worker: the shared background scripts, in order.
importScripts('lib/options.js', 'lib/links.js', 'lib/program.js', 'lib/capture.js', 'background.js');
