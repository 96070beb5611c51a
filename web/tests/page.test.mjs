// SPDX-License-Identifier: MIT
// The page in Debian's chromium, driven by playwright-core, the site served
// on 127.0.0.1: files and a folder given to the inputs, the rows and their
// values, every WAV and the ZIP downloaded and compared byte for byte with
// dravix-batch's, failures and damage in the programs' words, playback fed
// the decoded samples and an exact seek, the other format, offline use, no
// script error and no request outside the site. A screenshot is kept in
// the test output folder ($DRAVIX_WEB_TEST_OUTPUT, else
// build-web/test-output).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { unzipSync } from 'fflate';
import { chromium } from 'playwright-core';

import { CHROMIUM, CHROMIUM_FLAGS, serve } from './serve.mjs';
import { ROOT, WEB_BUILD, assertSameBytes, makeFixtures, program, runBatch, scratch } from './support.mjs';

const OUTPUT = path.resolve(process.env.DRAVIX_WEB_TEST_OUTPUT ?? path.join(WEB_BUILD, 'test-output'));

let server;
let context;
let page;
let fixtures;
let inputs; // { files: [paths], tree: folder }
let batch; // dravix-batch over the same inputs
let batchMono;
const requests = [];
const errors = [];

// Records what every buffer source is started with, as 16-bit values.
function recordPlayback() {
    window.__played = [];
    const start = AudioBufferSourceNode.prototype.start;
    const connect = AudioNode.prototype.connect;
    AudioNode.prototype.connect = function (target, ...rest) {
        if (target instanceof AudioDestinationNode) this.__toDestination = true;
        return connect.call(this, target, ...rest);
    };
    AudioBufferSourceNode.prototype.start = function (...args) {
        const b = this.buffer;
        const data = [];
        for (let c = 0; c < b.numberOfChannels; c += 1) {
            data.push(Array.from(b.getChannelData(c), (x) => Math.round(x * 32768)));
        }
        const result = start.apply(this, args);
        window.__played.push({ rate: b.sampleRate, data, toDestination: this.__toDestination === true, context: this.context });
        return result;
    };
}

// The samples of a WAV file from dravix-batch (16-bit, after its header).
function wavSamples(file) {
    const bytes = fs.readFileSync(file);
    const size = bytes.readUInt32LE(40);
    return new Int16Array(bytes.buffer.slice(bytes.byteOffset + 44, bytes.byteOffset + 44 + size));
}

function copyInto(dir, from, name = path.basename(from)) {
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(from, path.join(dir, name));
}

before(async () => {
    fs.mkdirSync(OUTPUT, { recursive: true });
    fixtures = makeFixtures();
    const find = (sub, name) => path.join(fixtures.dir, sub, name);
    // Files given one by one, and a folder tree with nested ACM files (and
    // a file that is not one, which the page, as the batch, leaves out).
    const picked = scratch('dravix-web-picked-');
    copyInto(picked, path.join(ROOT, 'samples', 'chord.acm'));
    copyInto(picked, find('standard', 'stereo-5s.acm'), 'stereo.acm');
    copyInto(picked, find('bad', 'not-acm.acm'));
    const tree = path.join(scratch('dravix-web-tree-'), 'archive');
    copyInto(path.join(tree, 'speech', 'npc'), find('standard', 'mono-11025.acm'));
    copyInto(path.join(tree, 'speech'), find('standard', 'sfad.acm'));
    copyInto(path.join(tree, 'music'), find('damaged', 'stop-in-block-3.acm'), 'damaged.ACM');
    copyInto(path.join(tree, 'music'), find('standard', 'l4r3.acm'), 'notes.txt');
    inputs = {
        files: ['chord.acm', 'stereo.acm', 'not-acm.acm'].map((n) => path.join(picked, n)),
        tree,
    };
    batch = runBatch([...inputs.files, tree]);
    batchMono = runBatch([...inputs.files, tree], { format: 'classic-mono' });

    server = await serve(path.join(WEB_BUILD, 'site'));
    context = await chromium.launchPersistentContext(scratch('dravix-web-profile-'), {
        executablePath: CHROMIUM,
        headless: true,
        args: CHROMIUM_FLAGS,
        acceptDownloads: true,
        viewport: { width: 1280, height: 800 },
    });
    context.on('request', (request) => requests.push(request.url()));
    page = await context.newPage();
    page.on('pageerror', (error) => errors.push(`page: ${error.message}`));
    page.on('console', (message) => {
        if (message.type() === 'error') errors.push(`console: ${message.text()}`);
    });
    await page.addInitScript(recordPlayback);
    await page.goto(`${server.origin}/`);
    await page.getByText(/Dravix \d+\.\d+/).waitFor();
});

after(async () => {
    await context?.close();
    await server?.close();
});

const row = (name) => page.getByRole('row').filter({ hasText: name });
const expectedRows = () => [
    { name: 'chord.acm', wav: 'chord.wav' },
    { name: 'stereo.acm', wav: 'stereo.wav' },
    { name: 'archive/speech/npc/mono-11025.acm', wav: 'speech/npc/mono-11025.wav' },
    { name: 'archive/speech/sfad.acm', wav: 'speech/sfad.wav' },
    { name: 'archive/music/damaged.ACM', wav: 'music/damaged.wav' },
];

async function waitForAll(count) {
    await page.getByRole('status').filter({ hasText: new RegExp(`^${count} files: `) }).waitFor({ timeout: 60_000 });
}

// What a link points at, read in the page (the first test downloads every
// link; Chromium holds back further downloads of one page after a while).
async function linkBytes(link) {
    return Buffer.from(await link.evaluate(async (a) => [...new Uint8Array(await (await fetch(a.href)).arrayBuffer())]));
}

async function download(trigger) {
    const [event] = await Promise.all([page.waitForEvent('download', { timeout: 10_000 }), trigger.click()]);
    return fs.readFileSync(await event.path());
}

test('converts what the inputs give, shows each file in a row and downloads the WAV files and the ZIP', async () => {
    assert.equal(batch.status, 1, 'the batch fails on not-acm.acm');
    await page.getByLabel('Open ACM files').setInputFiles(inputs.files);
    await page.getByLabel('Open a folder').setInputFiles(inputs.tree);
    await waitForAll(6);
    assert.equal(await page.getByRole('row').count(), 7, 'a header row and one row per ACM file');

    // The header's values, as dravix-batch --info states them.
    for (const { name } of expectedRows()) {
        const file = name.startsWith('archive/') ? path.join(path.dirname(inputs.tree), name) : inputs.files.find((f) => f.endsWith(name));
        const info = runInfo(file);
        const cells = await row(name).getByRole('cell').allTextContents();
        const seconds = info.samples / info.channels / info.rate;
        const clock = `${Math.floor(seconds / 60)}:${(seconds % 60).toFixed(2).padStart(5, '0')}`;
        assert.deepEqual(cells.slice(0, 6), [
            String(info.channels),
            `${info.rate} Hz`,
            clock,
            String(info.levels),
            String(info.rows),
            info.sfad ? 'yes' : 'no',
        ], name);
    }

    // The failure in the batch's words.
    const failure = batch.stderr.split('\n').find((l) => l.includes('not-acm.acm: '));
    const message = failure.slice(failure.indexOf('not-acm.acm: ') + 'not-acm.acm: '.length);
    assert.equal(await row('not-acm.acm').getByRole('cell').nth(6).textContent(), message);
    assert.equal(await row('not-acm.acm').getByRole('link', { name: 'WAV' }).count(), 0);
    const damaged = batch.stderr.split('\n').find((l) => l.includes('damaged.ACM: damaged: '));
    assert.ok(damaged, batch.stderr);
    assert.equal(
        await row('damaged.ACM').getByRole('cell').nth(6).textContent(),
        damaged.slice(damaged.indexOf('damaged: ')),
        'the damage in the words of dravix-batch',
    );

    for (const { name, wav } of expectedRows()) {
        const bytes = await download(row(name).getByRole('link', { name: 'WAV' }));
        assertSameBytes(bytes, fs.readFileSync(path.join(batch.out, wav)), name);
    }

    const zip = unzipSync(await download(page.getByRole('button', { name: 'Download all' })));
    assert.deepEqual(Object.keys(zip).sort(), expectedRows().map((r) => r.wav).sort());
    for (const { wav } of expectedRows()) assertSameBytes(zip[wav], fs.readFileSync(path.join(batch.out, wav)), `${wav} in the ZIP`);
    await page.locator('.table-wrap').evaluate((wrap) => {
        wrap.scrollLeft = 0;
    });
    await page.screenshot({ path: path.join(OUTPUT, 'page.png'), fullPage: true });
});

// The header's values as dravix-batch --info --json gives them.
function runInfo(file) {
    return JSON.parse(execFileSync(program('dravix-batch'), ['--info', '--json', file], { encoding: 'utf8' }));
}

test('plays the decoded samples and seeks exactly', async () => {
    const expected = Array.from(wavSamples(path.join(batch.out, 'stereo.wav')));
    const stereo = row('stereo.acm');
    await stereo.getByRole('button', { name: 'Play' }).click();
    await page.waitForFunction(() => window.__played.length === 1);
    const first = await page.evaluate(() => {
        const p = window.__played[0];
        return { rate: p.rate, data: p.data, toDestination: p.toDestination, state: p.context.state };
    });
    assert.equal(first.rate, 22050);
    assert.equal(first.toDestination, true, 'the source feeds the destination');
    assert.equal(first.state, 'running');
    assert.equal(first.data.length, 2);
    // Whole frames: a last sample without its pair is not played.
    const interleave = (data) => Int16Array.from(data[0].flatMap((left, i) => [left, data[1][i]]));
    const frames = Math.floor(expected.length / 2);
    assertSameBytes(interleave(first.data), Int16Array.from(expected.slice(0, 2 * frames)), 'the samples played from the start');

    const slider = stereo.getByRole('slider', { name: 'Position' });
    assert.equal(await slider.getAttribute('max'), String(frames));
    const frame = 12345 % frames;
    await slider.fill(String(frame));
    await page.waitForFunction(() => window.__played.length === 2);
    const second = await page.evaluate(() => window.__played[1].data);
    assertSameBytes(interleave(second), Int16Array.from(expected.slice(2 * frame, 2 * frames)), `the samples played from frame ${frame}`);
    await stereo.getByRole('button', { name: 'Stop' }).click();
});

test('is usable from the keyboard: play, then seek with the arrow keys', async () => {
    const expected = Array.from(wavSamples(path.join(batch.out, 'stereo.wav')));
    const stereo = row('stereo.acm');
    const before = await page.evaluate(() => window.__played.length);
    await stereo.getByRole('button', { name: 'Play' }).focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => window.__played.length === n + 1, before);
    const slider = stereo.getByRole('slider', { name: 'Position' });
    await slider.focus();
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    const frames = Math.floor(expected.length / 2);
    // Each key moves the slider a frame and starts the sound there.
    await page.waitForFunction((n) => window.__played.at(-1).data[0].length === n, frames - 2);
    assert.equal(await slider.inputValue(), '2');
    const last = await page.evaluate(() => window.__played.at(-1).data);
    assert.deepEqual([last[0][0], last[1][0]], [expected[4], expected[5]]);
    await page.keyboard.press('Tab');
    await stereo.getByRole('button', { name: 'Stop' }).press('Enter');
    await stereo.getByRole('button', { name: 'Play' }).waitFor();
});

test('takes dropped files', async () => {
    const dropped = path.join(scratch('dravix-web-dropped-'), 'dropped.acm');
    fs.copyFileSync(path.join(ROOT, 'samples', 'chord.acm'), dropped);
    const expected = fs.readFileSync(path.join(runBatch([dropped]).out, 'dropped.wav'));
    const bytes = [...fs.readFileSync(dropped)];
    await page.evaluate((data) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(data)], 'dropped.acm'));
        document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, bytes);
    await waitForAll(7);
    assertSameBytes(await linkBytes(row('dropped.acm').getByRole('link', { name: 'WAV' })), expected, 'the dropped file');
});

test('the classic mono format gives the bytes of --classic-mono', async () => {
    await page.getByLabel('WAV format').selectOption('classic-mono');
    await waitForAll(7);
    for (const { name, wav } of expectedRows()) {
        const bytes = await linkBytes(row(name).getByRole('link', { name: 'WAV' }));
        assertSameBytes(bytes, fs.readFileSync(path.join(batchMono.out, wav)), `${name} (classic mono)`);
    }
});

test('says why a file converted in a classic format cannot play', async () => {
    // Headers without channels or rate: dravix's classic WAV has both, the
    // sound to play has not.
    const header = (channels, rate) => {
        const bytes = Buffer.alloc(24);
        Buffer.from([0x97, 0x28, 0x03, 0x01]).copy(bytes);
        bytes.writeUInt32LE(1000, 4);
        bytes.writeUInt16LE(channels, 8);
        bytes.writeUInt16LE(rate, 10);
        bytes.writeUInt16LE(4 | (64 << 4), 12);
        return [...bytes];
    };
    const cases = [
        { name: 'no-channels.acm', bytes: header(0, 22050), message: 'The header states 0 channels' },
        { name: 'no-rate.acm', bytes: header(1, 0), message: 'The header states a rate of 0 Hz' },
    ];
    let count = 7;
    for (const { name, bytes, message } of cases) {
        await page.evaluate(({ name, bytes }) => {
            const transfer = new DataTransfer();
            transfer.items.add(new File([new Uint8Array(bytes)], name));
            document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
        }, { name, bytes });
        count += 1;
        await waitForAll(count);
        await row(name).getByRole('button', { name: 'Play' }).click();
        await page.getByRole('status').filter({ hasText: `${name}: ${message}` }).waitFor({ timeout: 10_000 });
    }
});

test('opens offline once loaded', async () => {
    await page.evaluate(() => navigator.serviceWorker.ready);
    await page.reload();
    await page.evaluate(() => navigator.serviceWorker.ready);
    await context.setOffline(true);
    try {
        await page.reload();
        await page.getByText(/Dravix \d+\.\d+/).waitFor();
        await page.getByLabel('Open ACM files').setInputFiles(inputs.files[0]);
        await waitForAll(1);
        assert.equal(await row('chord.acm').getByRole('link', { name: 'WAV' }).count(), 1);
    } finally {
        await context.setOffline(false);
    }
});

test('no script error and no request outside the site', () => {
    assert.deepEqual(errors, []);
    const outside = requests.filter((url) => !url.startsWith(`${server.origin}/`) && !url.startsWith('blob:') && !url.startsWith('data:'));
    assert.deepEqual(outside, []);
    assert.ok(requests.some((url) => url.endsWith('/lib/dravix-core.wasm')), 'the module came from the site');
});
