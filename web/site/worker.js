// SPDX-License-Identifier: MIT
// The page's worker: every decode, every WAV and the ZIP are made here, so
// that the page's own thread only draws. Messages in:
//   {type: 'convert', generation, jobs: [{id, file, name}], format, variant}
//   {type: 'play', request, file, variant, sample}
//   {type: 'zip', request, entries: [{id, path}]} (the WAV files made here)
//   {type: 'version'}
// and out: 'results' (a few files at a time, with their WAV as a Blob),
// 'audio' (the samples from a position on, one array per channel),
// 'zipped', 'progress', 'failed' and 'version'.
import { Decoder, convert, version } from './lib/dravix.js';
import { Zip, ZipPassThrough } from './vendor/fflate.js';

// Results go out together at most this often, so that the page handles a
// few messages a second, not one per file.
const SEND_EVERY_MS = 60;

function post(message, transfer = []) {
    self.postMessage(message, transfer);
}

// Files waiting, in order, and the generation they belong to: a new
// generation (another format or variant) drops what the old one left.
let generation = -1;
let queue = [];
let running = false;
// The WAV files of this generation by the file's id, kept here for the
// ZIP: sending 2,000 Blobs back in one message would hold the page's
// thread for seconds while they are cloned.
let wavs = new Map();

async function runQueue() {
    running = true;
    let pending = [];
    let last = performance.now();
    let pendingGeneration = generation;
    const flush = () => {
        if (pending.length > 0) post({ type: 'results', generation: pendingGeneration, results: pending });
        pending = [];
        last = performance.now();
    };
    while (queue.length > 0) {
        const job = queue.shift();
        if (job.generation !== pendingGeneration) {
            flush();
            pendingGeneration = job.generation;
        }
        let result;
        try {
            const bytes = new Uint8Array(await job.file.arrayBuffer());
            const { wav, ...figures } = await convert(bytes, { name: job.name, format: job.format, variant: job.variant });
            const blob = new Blob([wav], { type: 'audio/wav' });
            if (job.generation === generation) wavs.set(job.id, blob);
            result = { id: job.id, ...figures, wav: blob };
        } catch (error) {
            result = { id: job.id, error: error instanceof Error ? error.message : String(error) };
        }
        if (job.generation !== generation) continue;
        pending.push(result);
        if (performance.now() - last >= SEND_EVERY_MS) {
            flush();
            // Let a new generation or a play request in between files.
            await new Promise((resolve) => setTimeout(resolve, 0));
        }
    }
    flush();
    running = false;
}

function enqueue({ generation: g, jobs, format, variant }) {
    if (g !== generation) {
        generation = g;
        queue = [];
        wavs = new Map();
    }
    for (const job of jobs) queue.push({ ...job, generation: g, format, variant });
    if (!running) runQueue();
}

// The samples from `sample` on, one Float32Array per channel, for WebAudio.
let opened = null; // { file, variant, decoder }
async function play({ request, file, variant, sample }) {
    try {
        if (opened === null || opened.file !== file || opened.variant !== variant) {
            opened?.decoder.close();
            opened = null;
            const decoder = await Decoder.open(new Uint8Array(await file.arrayBuffer()), { variant });
            opened = { file, variant, decoder };
        }
        const { decoder } = opened;
        // The sound plays as the header lays it out; a classic format's WAV
        // of a header without channels or rate has them, the header not.
        if (decoder.channels < 1) throw new Error(`The header states ${decoder.channels} channels`);
        if (decoder.rate < 1) throw new Error(`The header states a rate of ${decoder.rate} Hz`);
        decoder.seek(sample);
        const samples = decoder.read(decoder.sampleCount - decoder.position);
        const channels = decoder.channels;
        const frames = Math.floor(samples.length / channels);
        const data = [];
        for (let c = 0; c < channels; c += 1) {
            const out = new Float32Array(frames);
            for (let i = 0, j = c; i < frames; i += 1, j += channels) out[i] = samples[j] / 32768;
            data.push(out);
        }
        post(
            { type: 'audio', request, sample, channels, rate: decoder.rate, data },
            data.map((d) => d.buffer),
        );
    } catch (error) {
        post({ type: 'failed', request, error: error instanceof Error ? error.message : String(error) });
    }
}

// A ZIP of the WAV files, stored as they are (WAV samples hardly deflate).
async function zip({ request, entries }) {
    try {
        const chunks = [];
        let failure = null;
        const archive = new Zip((error, chunk) => {
            if (error) failure = error;
            else chunks.push(chunk);
        });
        let done = 0;
        for (const { id, path } of entries) {
            const blob = wavs.get(id);
            if (!blob) throw new Error(`no WAV file for ${path}`);
            const entry = new ZipPassThrough(path);
            archive.add(entry);
            entry.push(new Uint8Array(await blob.arrayBuffer()), true);
            done += 1;
            if (done % 50 === 0) post({ type: 'progress', request, done, total: entries.length });
        }
        archive.end();
        if (failure) throw failure;
        post({ type: 'zipped', request, blob: new Blob(chunks, { type: 'application/zip' }) });
    } catch (error) {
        post({ type: 'failed', request, error: error instanceof Error ? error.message : String(error) });
    }
}

self.onmessage = ({ data }) => {
    switch (data.type) {
        case 'convert':
            enqueue(data);
            break;
        case 'play':
            play(data);
            break;
        case 'zip':
            zip(data);
            break;
        case 'version':
            version().then((v) => post({ type: 'version', version: v }));
            break;
    }
};
