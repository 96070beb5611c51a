// SPDX-License-Identifier: MIT
// The npm package under Node's test runner, against the native programs:
// the samples of the native library, the WAV files of dravix-batch, byte
// for byte, on the bundled sample and on the fixture writer's streams.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import v8 from 'node:v8';
import vm from 'node:vm';
import { before, describe, test } from 'node:test';

import {
    ROOT,
    assertSameBytes,
    loadPackage,
    makeFixtures,
    nativeSamples,
    runBatch,
    scratch,
} from './support.mjs';

let dravix;
let fixtures;
const sample = path.join(ROOT, 'samples', 'chord.acm');

before(async () => {
    dravix = await loadPackage();
    fixtures = makeFixtures();
});

const readable = () => [
    { sub: '', name: 'chord.acm', path: sample, variant: 'standard' },
    ...fixtures.files.filter((f) => f.sub !== 'bad'),
];

describe('decode', () => {
    test('gives the native library samples for every geometry, variant and prefix', async () => {
        for (const file of readable()) {
            const result = await dravix.decode(fs.readFileSync(file.path), { variant: file.variant });
            assert.ok(result.samples instanceof Int16Array);
            assert.equal(result.samples.length, result.sampleCount, file.path);
            assertSameBytes(result.samples, nativeSamples(file.path, file.variant), file.path);
        }
    });

    test('reports the header values', async () => {
        const find = (name) => fixtures.files.find((f) => f.name === name).path;
        const table = [
            { path: find('mono-11025.acm'), channels: 1, rate: 11025, sampleCount: 5 * 16 * 12 - 7, levels: 4, rows: 12, sfadPrefix: false },
            { path: find('sfad.acm'), channels: 1, rate: 11025, sampleCount: 5 * 16 * 12 - 7, levels: 4, rows: 12, sfadPrefix: true },
            { path: find('declared-longer.acm'), channels: 2, rate: 22050, sampleCount: 9 * 64 * 8, levels: 6, rows: 8, sfadPrefix: false },
        ];
        for (const { path: file, ...expected } of table) {
            const { channels, rate, sampleCount, levels, rows, sfadPrefix } = await dravix.decode(fs.readFileSync(file));
            assert.deepEqual({ channels, rate, sampleCount, levels, rows, sfadPrefix }, expected, file);
        }
    });

    test('takes an ArrayBuffer, a shared one, a Buffer or a view into a larger buffer', async () => {
        const bytes = fs.readFileSync(sample);
        const expected = (await dravix.decode(new Uint8Array(bytes))).samples;
        const padded = new Uint8Array(bytes.length + 10);
        padded.set(bytes, 7);
        const shared = new SharedArrayBuffer(bytes.length);
        new Uint8Array(shared).set(bytes);
        const inputs = [
            bytes,
            bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length),
            shared,
            new DataView(padded.buffer, 7, bytes.length),
        ];
        for (const input of inputs) {
            assertSameBytes((await dravix.decode(input)).samples, expected, input.constructor.name);
        }
    });
});

describe('wav', () => {
    // dravix-batch converts each folder once per variant and format; every
    // WAV it wrote is made again by the package from the file's bytes.
    test('gives the bytes of dravix-batch in every format and variant', async () => {
        const groups = [
            { inputs: [sample], variant: 'standard', names: ['chord'] },
            ...['standard', 'levcorp', 'rus', 'damaged'].map((sub) => ({
                inputs: [path.join(fixtures.dir, sub)],
                variant: sub === 'damaged' ? 'standard' : sub,
            })),
        ];
        let compared = 0;
        for (const format of ['header', 'classic-stereo', 'classic-mono']) {
            for (const { inputs, variant } of groups) {
                const batch = runBatch(inputs, { variant, format });
                let damaged = false;
                for (const input of inputs) {
                    const files = fs.statSync(input).isDirectory()
                        ? fs.readdirSync(input).map((name) => path.join(input, name))
                        : [input];
                    for (const file of files) {
                        const name = path.basename(file);
                        const written = fs.readFileSync(path.join(batch.out, name.replace(/\.[^.]*$/, '.wav')));
                        const made = await dravix.wav(fs.readFileSync(file), { name, format, variant });
                        assert.ok(made instanceof Uint8Array);
                        assertSameBytes(made, written, `${file} (${format}, ${variant})`);
                        const converted = await dravix.convert(fs.readFileSync(file), { name, format, variant });
                        damaged ||= converted.damage !== null;
                        compared += 1;
                    }
                }
                // Damaged files (a bad code, or cut short) are converted and
                // counted as failures are.
                if (inputs[0].endsWith('damaged')) assert.ok(damaged);
                assert.equal(batch.status, damaged ? 1 : 0, batch.stderr);
            }
        }
        assert.ok(compared > 150, `only ${compared} files compared`);
    });

    test('names the file without its folders, as the batch does', async () => {
        const bytes = fs.readFileSync(sample);
        const plain = await dravix.wav(bytes, { name: 'chord.acm' });
        assertSameBytes(await dravix.wav(bytes, { name: 'music/tracks/chord.acm' }), plain, 'a path');
        const unnamed = await dravix.wav(bytes);
        // "chord.acm" takes a name field of 12 bytes, an empty name one of
        // four NUL bytes.
        assert.equal(unnamed.length, plain.length - 8);
        assert.deepEqual([...unnamed.subarray(-4)], [0, 0, 0, 0]);
    });
});

describe('damaged streams', () => {
    // The fixture writer stops block 3 (of 5 levels by 16 rows, 512
    // samples) and block 1 (160 samples) with a bad code, and begins a
    // stream with a raw block, which the standard variant takes for one.
    const table = [
        { name: 'stop-in-block-3.acm', block: 3, firstSample: 1536, silentSamples: 3584 - 1536, cut: false },
        { name: 'stop-in-block-1.acm', block: 1, firstSample: 160, silentSamples: 800 - 160, cut: false },
        { name: 'raw-block-first.acm', block: 0, firstSample: 0, silentSamples: 192, cut: false },
    ];

    test('a stream cut short says where, its samples as the native library decodes them', async () => {
        // Three blocks of 512 samples, nine declared: block 3 lies past the data.
        const file = fixtures.files.find((f) => f.name === 'declared-longer.acm').path;
        const bytes = fs.readFileSync(file);
        const damage = { block: 3, firstSample: 1536, silentSamples: 9 * 512 - 1536, cut: true };
        const result = await dravix.decode(bytes);
        assert.deepEqual(result.damage, damage);
        assertSameBytes(result.samples, nativeSamples(file, 'standard'), file);
        const decoder = await dravix.Decoder.open(bytes);
        decoder.seek(damage.firstSample - 1);
        assert.equal(decoder.damage, null, 'not known before the block is reached');
        decoder.seek(damage.firstSample + 1);
        assert.deepEqual(decoder.damage, damage, 'reached by a seek');
        decoder.close();
        const made = await dravix.convert(bytes, { name: 'declared-longer.acm' });
        assert.deepEqual(made.damage, damage);
        const batch = runBatch([file], { format: 'header' });
        assert.deepEqual(made.messages, [
            batch.stderr.split('\n').find((line) => line.startsWith(`${file}: `)).slice(file.length + 2),
        ]);
        assert.match(made.messages[0], /^damaged: block 3 \(at 0:00\.035\) runs past the end of the file; the file lacks the data of the /);
    });

    test('are silence from the damaged block on, and say where', async () => {
        for (const { name, ...damage } of table) {
            const bytes = fs.readFileSync(path.join(fixtures.dir, 'damaged', name));
            const result = await dravix.decode(bytes);
            assert.deepEqual(result.damage, damage, name);
            assert.equal(result.samples.length, result.sampleCount, 'the stream keeps its length');
            assert.ok(result.samples.subarray(damage.firstSample).every((x) => x === 0), 'silence after the damage');
            if (damage.firstSample === 0) continue;
            assert.ok(result.samples.subarray(0, damage.firstSample).some((x) => x !== 0), 'sound before it');

            const decoder = await dravix.Decoder.open(bytes);
            decoder.read(damage.firstSample - 1);
            assert.equal(decoder.damage, null, 'not known before the damaged block is reached');
            decoder.read(10);
            assert.deepEqual(decoder.damage, damage);
            decoder.close();
        }
    });

    test('are reported in the words of dravix-batch, in every format', async () => {
        for (const format of ['header', 'classic-stereo', 'classic-mono']) {
            const batch = runBatch([path.join(fixtures.dir, 'damaged')], { format });
            for (const { name } of table) {
                const file = path.join(fixtures.dir, 'damaged', name);
                const reported = batch.stderr
                    .split('\n')
                    .filter((line) => line.startsWith(`${file}: `))
                    .map((line) => line.slice(file.length + 2));
                // The damage report last, after the localization warning.
                assert.match(reported.at(-1), /^damaged: /, batch.stderr);
                const made = await dravix.convert(fs.readFileSync(file), { name, format });
                assert.deepEqual(made.messages, reported, `${name} (${format})`);
            }
        }
    });
});

describe('Decoder', () => {
    test('reads in steps and seeks exactly, forward and back', async () => {
        const file = fixtures.files.find((f) => f.name === 'l7r17.acm') ?? fixtures.files.find((f) => f.sub === 'standard');
        const bytes = fs.readFileSync(file.path);
        const whole = (await dravix.decode(bytes)).samples;
        const decoder = await dravix.Decoder.open(bytes);
        assert.equal(decoder.sampleCount, whole.length);
        assert.equal(decoder.channels, 2);
        assert.equal(decoder.rate, 22050);

        const parts = [];
        for (let step = 1; decoder.position < decoder.sampleCount; step = (step * 7 + 3) % 5000) {
            const at = decoder.position;
            const part = decoder.read(step);
            assert.equal(part.length, Math.min(step, whole.length - at));
            parts.push(part);
        }
        assert.equal(decoder.read(100).length, 0, 'nothing past the end');
        const joined = new Int16Array(whole.length);
        let offset = 0;
        for (const part of parts) {
            joined.set(part, offset);
            offset += part.length;
        }
        assertSameBytes(joined, whole, 'the steps joined');

        const targets = [0, whole.length - 1, 1, Math.floor(whole.length / 2), 3, whole.length - 1000, 12345 % whole.length];
        for (const target of targets) {
            decoder.seek(target);
            assert.equal(decoder.position, target);
            const got = decoder.read(777);
            assertSameBytes(got, whole.subarray(target, target + 777), `after a seek to ${target}`);
        }
        decoder.seek(whole.length + 50);
        assert.equal(decoder.position, whole.length, 'a seek past the end stops at the end');
        decoder.close();
        assert.throws(() => decoder.read(10), { message: 'The decoder is closed' });
    });

    test('refuses counts and indexes that are no whole numbers', async () => {
        const decoder = await dravix.Decoder.open(fs.readFileSync(sample));
        for (const bad of [-1, 1.5, Number.NaN, '10']) {
            assert.throws(() => decoder.read(bad), RangeError);
            assert.throws(() => decoder.seek(bad), RangeError);
        }
        decoder.close();
    });
});

describe('failures', () => {
    test('reject with the message dravix-batch prints for the file', async () => {
        const bad = fixtures.files.filter((f) => f.sub === 'bad');
        const batch = runBatch(bad.map((f) => f.path));
        assert.equal(batch.status, 1);
        for (const file of bad) {
            const line = batch.stderr.split('\n').find((l) => l.startsWith(`${file.path}: `));
            assert.ok(line, `no message for ${file.path} in ${batch.stderr}`);
            const message = line.slice(file.path.length + 2);
            const bytes = fs.readFileSync(file.path);
            await assert.rejects(dravix.decode(bytes), { name: 'Error', message }, file.name);
            await assert.rejects(dravix.wav(bytes, { name: file.name }), { name: 'Error', message }, file.name);
            await assert.rejects(dravix.Decoder.open(bytes), { name: 'Error', message }, file.name);
        }
    });

    test('reject an unknown variant or format', async () => {
        const bytes = fs.readFileSync(sample);
        await assert.rejects(dravix.decode(bytes, { variant: 'klingon' }), TypeError);
        await assert.rejects(dravix.wav(bytes, { format: 'flac' }), TypeError);
        await assert.rejects(dravix.decode('not bytes'), TypeError);
    });
});

// A header alone (24 bytes): count samples of the geometry, no body.
function headerOnly(count, channels, levels, rows) {
    const bytes = new Uint8Array(24);
    bytes.set([0x97, 0x28, 0x03, 0x01]);
    const view = new DataView(bytes.buffer);
    view.setUint32(4, count, true);
    view.setUint16(8, channels, true);
    view.setUint16(10, 22050, true);
    view.setUint16(12, levels | (rows << 4), true);
    return bytes;
}

describe('memory', () => {
    test('a header declaring a long sound with no body gives the native samples and WAV', async () => {
        // More samples than the first result holds: the result grows.
        const file = path.join(scratch('dravix-web-long-'), 'long.acm');
        fs.writeFileSync(file, headerOnly((1 << 24) + 4097, 1, 4, 64));
        const bytes = fs.readFileSync(file);
        const expected = nativeSamples(file, 'standard');
        assertSameBytes((await dravix.decode(bytes)).samples, expected, 'decode');
        const decoder = await dravix.Decoder.open(bytes);
        assertSameBytes(decoder.read(Number.MAX_SAFE_INTEGER), expected, 'Decoder.read');
        decoder.close();
        const batch = runBatch([file]);
        // No body at all: cut short from block 0, reported as damage.
        assert.equal(batch.status, 1, batch.stderr);
        assert.match(batch.stderr, /long\.acm: damaged: block 0 \(at 0:00\.000\) runs past the end of the file; the file lacks the data of the /);
        const wav = await dravix.wav(bytes, { name: 'long.acm' });
        assertSameBytes(wav, fs.readFileSync(path.join(batch.out, 'long.wav')), 'wav');
    });

    test('decoders dropped without close are freed when collected', async () => {
        v8.setFlagsFromString('--expose-gc');
        const gc = vm.runInNewContext('gc');
        // Each open stream of this geometry holds 512 MB in the module, whose
        // memory ends at 4 GB: ten of them kept would run out.
        const bytes = headerOnly(1000, 1, 15, 4095);
        for (let i = 0; i < 10; i += 1) {
            assert.equal((await dravix.Decoder.open(bytes)).sampleCount, 1000);
            gc();
            await new Promise((resolve) => setTimeout(resolve, 0));
        }
    });

    test('past 2 GB of module memory, samples and messages stay right', async () => {
        // Five open streams of 512 MB each put later allocations past 2 GB.
        const big = headerOnly(1000, 1, 15, 4095);
        const kept = [];
        for (let i = 0; i < 5; i += 1) kept.push(await dravix.Decoder.open(big));
        try {
            const bytes = fs.readFileSync(sample);
            assertSameBytes((await dravix.decode(bytes)).samples, nativeSamples(sample, 'standard'), 'decode');
            await assert.rejects(dravix.decode(new TextEncoder().encode('no ACM stream at all')), {
                message: 'File does not appear to be a valid ACM file',
            });
            const wav = await dravix.convert(bytes, { name: 'chord.acm' });
            assert.equal(wav.sampleCount, 97019);
        } finally {
            for (const decoder of kept) decoder.close();
        }
    });
});
