// SPDX-License-Identifier: MIT
// The service worker: keeps every file of the site, so that the page opens
// and works offline once it has been loaded. The build writes the list and
// the version (drawn from the files' contents) in place of the marks.
const CACHE = 'dravix-@SITE_VERSION@';
const FILES = [
@SITE_FILES@];

self.addEventListener('install', (event) => {
    event.waitUntil(
        caches
            .open(CACHE)
            .then((cache) => cache.addAll(FILES))
            .then(() => self.skipWaiting()),
    );
});

self.addEventListener('activate', (event) => {
    event.waitUntil(
        caches
            .keys()
            .then((names) => Promise.all(names.filter((n) => n.startsWith('dravix-') && n !== CACHE).map((n) => caches.delete(n))))
            .then(() => self.clients.claim()),
    );
});

// The site's own files from the cache first; anything else goes its way.
self.addEventListener('fetch', (event) => {
    const { request } = event;
    if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
    event.respondWith(
        caches.open(CACHE).then(async (cache) => {
            const hit = await cache.match(request, { ignoreSearch: true });
            return hit ?? fetch(request);
        }),
    );
});
