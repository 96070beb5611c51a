#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// The web build's benchmark, three tables in one run:
//   1. decoding the 10-minute bench file: the native library
//      (dravix-web-native-decode, one thread) and the WebAssembly module in
//      Node, in alternation, several rounds; other builds of the package
//      can be added to the table (DRAVIX_WEB_PACKAGES="label=DIR,...");
//   2. the page's transfer size: each file of build-web/site, raw, gzip -9
//      and brotli;
//   3. the page in Debian's chromium converting an archive of about 2,000
//      files given to its folder input, then zipping them: the longest
//      stretch the page's thread was blocked (a probe that answers itself
//      through a MessageChannel measures the gaps), the long tasks Chromium
//      reports (50 ms and more) and the time taken.
//
//   node web/bench/bench.mjs [--rounds N] [--file FILE.acm] [--archive DIR] [--files N]
//                            [--skip-decode] [--skip-page]
//
// FILE defaults to $TMPDIR/dravix-bench/audio-default.acm (bench/make-inputs),
// else a 10-minute stand-in stream from build/dravix-bench-synth; DIR (an
// ACM tree, as bench/make-archive writes) defaults to N (2000) stand-in
// streams of 0.1 to 60 s in nested folders.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

import { CHROMIUM, CHROMIUM_FLAGS, serve } from '../tests/serve.mjs';
import { BUILD, WEB_BUILD, program, scratch } from '../tests/support.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : fallback;
};
const rounds = Number(option('--rounds', 7));
const fileCount = Number(option('--files', 2000));

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const table = (header, rows) => {
    const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
    const line = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('  ');
    console.log(line(header));
    for (const r of rows) console.log(line(r));
    console.log();
};

function benchFile() {
    const given = option('--file', null);
    if (given) return given;
    const made = path.join(process.env.TMPDIR ?? os.tmpdir(), 'dravix-bench', 'audio-default.acm');
    if (fs.existsSync(made)) return made;
    const out = path.join(scratch('dravix-web-bench-'), 'stand-in-600s.acm');
    execFileSync(path.join(BUILD, 'dravix-bench-synth'), [out, '--seconds', '600']);
    return out;
}

// --- 1. Decode time --------------------------------------------------------

async function decodeTimes() {
    const file = benchFile();
    const bytes = fs.readFileSync(file);
    const packages = [{ label: 'WebAssembly (SIMD128)', dir: path.join(WEB_BUILD, 'package') }];
    for (const item of (process.env.DRAVIX_WEB_PACKAGES ?? '').split(',').filter(Boolean)) {
        const [label, dir] = item.split('=');
        packages.push({ label: `WebAssembly (${label})`, dir: path.resolve(dir) });
    }
    for (const p of packages) {
        p.module = await import(pathToFileURL(path.join(p.dir, 'dravix.js')).href);
        // Two runs first, so that V8 has compiled the hot functions fully.
        for (let i = 0; i < 2; i += 1) await p.module.decode(bytes);
        p.times = [];
    }
    const native = [];
    const nativeDecoder = program('dravix-web-native-decode');
    let samples = 0;
    for (let round = 0; round < rounds; round += 1) {
        const out = spawnSync(nativeDecoder, ['--repeat', '1', file], { encoding: 'utf8' });
        native.push(Number(out.stdout.trim()));
        for (const p of packages) {
            const start = performance.now();
            const result = await p.module.decode(bytes);
            p.times.push(performance.now() - start);
            samples = result.samples.length;
        }
    }
    const nativeMedian = median(native);
    console.log(`Decoding ${path.basename(file)} (${(samples / 22050 / 60).toFixed(1)} min at 22050 Hz mono, ${bytes.length} bytes), median of ${rounds} rounds, Node ${process.version}:`);
    table(
        ['decoder', 'median ms', 'min ms', 'x native', 'samples/s (M)'],
        [
            ['native library, one thread', nativeMedian.toFixed(1), Math.min(...native).toFixed(1), '1.00', (samples / nativeMedian / 1000).toFixed(1)],
            ...packages.map((p) => [
                p.label,
                median(p.times).toFixed(1),
                Math.min(...p.times).toFixed(1),
                (median(p.times) / nativeMedian).toFixed(2),
                (samples / median(p.times) / 1000).toFixed(1),
            ]),
        ],
    );
}

// --- 2. Transfer size ------------------------------------------------------

function transferSizes() {
    const site = path.join(WEB_BUILD, 'site');
    const rows = [];
    const walk = (dir) => {
        for (const name of fs.readdirSync(dir).sort()) {
            const file = path.join(dir, name);
            if (fs.statSync(file).isDirectory()) walk(file);
            else rows.push(path.relative(site, file));
        }
    };
    walk(site);
    const sums = [0, 0, 0];
    const body = rows.map((name) => {
        const raw = fs.readFileSync(path.join(site, name));
        const gzip = zlib.gzipSync(raw, { level: 9 }).length;
        const brotli = zlib.brotliCompressSync(raw, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
        sums[0] += raw.length;
        sums[1] += gzip;
        sums[2] += brotli;
        return [name, raw.length, gzip, brotli];
    });
    const kb = (n) => (n / 1024).toFixed(1);
    console.log('The page\'s transfer size (every file of build-web/site, bytes):');
    table(['file', 'raw', 'gzip -9', 'brotli'], [...body, ['total (KB)', kb(sums[0]), kb(sums[1]), kb(sums[2])]]);
}

// --- 3. The page's thread while an archive converts --------------------------

function makeArchive() {
    const given = option('--archive', null);
    if (given) return given;
    const root = path.join(scratch('dravix-web-archive-'), 'archive');
    const folders = ['sfx/weapons', 'sfx/ui', 'sfx/ambient/caves', 'speech/npc/a', 'speech/npc/b', 'speech/narrator', 'music/tracks'];
    // Mostly short effects and speech, a few long tracks.
    const lengths = [[0.1, 1.5], [0.1, 0.6], [1, 8], [0.8, 6], [0.8, 6], [2, 12], [20, 60]];
    const weights = [30, 15, 8, 15, 12, 8, 2];
    let seed = 2029;
    const random = () => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return seed / 2147483648;
    };
    const total = weights.reduce((a, b) => a + b, 0);
    for (let i = 0; i < fileCount; i += 1) {
        let pick = random() * total;
        let k = 0;
        while (pick >= weights[k]) pick -= weights[k++];
        const [low, high] = lengths[k];
        const dir = path.join(root, folders[k]);
        fs.mkdirSync(dir, { recursive: true });
        const seconds = (low + random() * (high - low)).toFixed(2);
        execFileSync(path.join(BUILD, 'dravix-bench-synth'), [path.join(dir, `f${i}.acm`), '--seconds', seconds, '--seed', String(i + 1)]);
    }
    return root;
}

function probeMainThread() {
    window.__probe = { maxGap: 0, longTasks: [], gaps: [], running: true };
    const channel = new MessageChannel();
    let last = performance.now();
    channel.port1.onmessage = () => {
        const now = performance.now();
        if (now - last > 50) window.__probe.gaps.push([Math.round(last), Math.round(now - last)]);
        if (window.__probe.changeStart !== undefined && last >= window.__probe.changeStart) {
            window.__probe.maxAfterChange = Math.max(window.__probe.maxAfterChange ?? 0, now - last);
        }
        window.__probe.maxGap = Math.max(window.__probe.maxGap, now - last);
        last = now;
        if (window.__probe.running) channel.port2.postMessage(0);
    };
    window.__probe.reset = () => {
        window.__probe.maxGap = 0;
        window.__probe.longTasks = [];
        window.__probe.gaps = [];
        window.__probe.start = performance.now();
        last = performance.now();
    };
    channel.port2.postMessage(0);
    // How long the page's own handler of the folder input takes: from the
    // change event's capture on the document to its bubbling to the window.
    document.addEventListener('change', () => (window.__probe.changeStart = performance.now()), true);
    window.addEventListener('change', () => (window.__probe.changeHandler = performance.now() - window.__probe.changeStart));
    new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) window.__probe.longTasks.push(entry.duration);
    }).observe({ type: 'longtask', buffered: false });
}

async function pageBlocking() {
    const archive = makeArchive();
    let count = 0;
    const walk = (dir) => {
        for (const name of fs.readdirSync(dir)) {
            const file = path.join(dir, name);
            if (fs.statSync(file).isDirectory()) walk(file);
            else if (/\.acm$/i.test(name)) count += 1;
        }
    };
    walk(archive);
    const server = await serve(path.join(WEB_BUILD, 'site'));
    const context = await (await import('playwright-core')).chromium.launchPersistentContext(scratch('dravix-web-profile-'), {
        executablePath: CHROMIUM,
        headless: true,
        args: CHROMIUM_FLAGS,
        acceptDownloads: true,
    });
    try {
        const page = await context.newPage();
        await page.addInitScript(probeMainThread);
        await page.goto(`${server.origin}/`);
        await page.getByText(/Dravix \d+\.\d+/).waitFor();
        await page.evaluate(() => {
            window.$status = () => document.getElementById('status').textContent;
        });
        await page.evaluate(() => window.__probe.reset());
        const start = performance.now();
        // Elements are found by id and the status read by a cheap poll: a
        // role or label query walks the page's 2,000 rows on its thread.
        await page.locator('#folder').setInputFiles(archive);
        await page.waitForFunction((n) => $status().startsWith(`${n} files: `), count, { polling: 200, timeout: 30 * 60_000 });
        const converted = performance.now() - start;
        const during = await page.evaluate(() => ({ maxGap: window.__probe.maxGap, longTasks: window.__probe.longTasks, changeHandler: window.__probe.changeHandler, maxAfterChange: window.__probe.maxAfterChange, changeAt: window.__probe.changeStart - window.__probe.start, gaps: window.__probe.gaps.map(([at, gap]) => [Math.round(at - window.__probe.start), gap]) }));
        if (process.env.DRAVIX_BENCH_GAPS) console.log('gaps over 50 ms (at ms, length ms):', JSON.stringify(during.gaps), 'change event at', during.changeAt.toFixed(0));
        const audio = await page.evaluate(() => {
            let total = 0;
            for (const row of document.querySelectorAll('#rows [role=row]')) {
                const [m, s] = row.querySelectorAll('[role=cell]')[2].textContent.split(':');
                total += Number(m) * 60 + Number(s);
            }
            return total;
        });
        await page.evaluate(() => window.__probe.reset());
        const zipStart = performance.now();
        const [download] = await Promise.all([
            page.waitForEvent('download', { timeout: 30 * 60_000 }),
            page.locator('#download-all').click(),
        ]);
        const zipSize = fs.statSync(await download.path()).size;
        const zipped = performance.now() - zipStart;
        const zipping = await page.evaluate(() => ({ maxGap: window.__probe.maxGap, longTasks: window.__probe.longTasks, gaps: window.__probe.gaps.map(([at, gap]) => [Math.round(at - window.__probe.start), gap]) }));
        if (process.env.DRAVIX_BENCH_GAPS) console.log('ZIP: gaps over 50 ms (at ms, length ms):', JSON.stringify(zipping.gaps), 'download event after', Math.round(zipped));
        console.log(`The page in ${CHROMIUM} (${await context.browser()?.version() ?? 'chromium'}), ${count} files given to its folder input (${(audio / 60).toFixed(1)} min of audio):`);
        console.log(
            `The folder input's change event came ${during.changeAt.toFixed(0)} ms in; the page's handler of it took ${during.changeHandler.toFixed(1)} ms, ` +
                `the longest block after it ${during.maxAfterChange.toFixed(1)} ms.`,
        );
        table(
            ['stage', 'seconds', 'longest block ms', 'long tasks (>= 50 ms)'],
            [
                ['converting every file', (converted / 1000).toFixed(1), during.maxGap.toFixed(1), during.longTasks.length],
                [`the ZIP (${(zipSize / 1e6).toFixed(1)} MB)`, (zipped / 1000).toFixed(1), zipping.maxGap.toFixed(1), zipping.longTasks.length],
            ],
        );
    } finally {
        await context.close();
        await server.close();
    }
}

if (!args.includes('--skip-decode')) {
    await decodeTimes();
    transferSizes();
}
if (!args.includes('--skip-page')) await pageBlocking();
