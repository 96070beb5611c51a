// SPDX-License-Identifier: MIT
// dravix: ACM streams decoded to 16-bit samples and WAV files by the Dravix
// library built to WebAssembly, in browsers, workers and Node 20 or later.
// The module (dravix-core.js and dravix-core.wasm beside this file) is
// loaded once, on the first call.

import createDravixCore from './dravix-core.js';

const VARIANTS = { standard: 0, levcorp: 1, rus: 2 };
const FORMATS = { header: 0, 'classic-stereo': 1, 'classic-mono': 2 };
const OK = 0;
// Samples decoded at a time by Stream.read, and those its result holds at
// first (32 MB; it grows from there as long as samples come).
const kStepSamples = 1 << 18;
const kFirstResultSamples = 1 << 24;
// The bytes of a WAV's header, in front of its data.
const WAV_HEADER_SIZE = 44;

let corePromise = null;

// The module, instantiated once. Under Node the .wasm file is read from
// disk; elsewhere it is fetched from beside this file.
function core() {
    if (corePromise === null) {
        corePromise = (async () => {
            const url = new URL('./dravix-core.wasm', import.meta.url);
            if (url.protocol === 'file:') {
                const { readFile } = await import('node:fs/promises');
                return createDravixCore({ wasmBinary: await readFile(url) });
            }
            return createDravixCore({ locateFile: () => url.href });
        })();
        corePromise.catch(() => {
            corePromise = null;
        });
    }
    return corePromise;
}

const utf8 = new TextDecoder();
const toUtf8 = new TextEncoder();

// The module's memory reaches 4 GB: its functions hand back addresses past
// 2 GB as negative numbers, which are made unsigned (>>> 0) before use.
function malloc(m, size) {
    return m._malloc(size) >>> 0;
}

function readString(m, pointer) {
    const heap = m.HEAPU8;
    let end = pointer;
    while (heap[end] !== 0) end += 1;
    return utf8.decode(heap.subarray(pointer, end));
}

function bytesOf(bytes) {
    if (bytes instanceof Uint8Array) return bytes;
    if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
    if (typeof SharedArrayBuffer !== 'undefined' && bytes instanceof SharedArrayBuffer) return new Uint8Array(bytes);
    if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    throw new TypeError('dravix: the bytes must be a Uint8Array, an ArrayBuffer (or a shared one) or another ArrayBuffer view');
}

function variantOf(options) {
    const variant = options?.variant ?? 'standard';
    if (!Object.hasOwn(VARIANTS, variant)) {
        throw new TypeError(`dravix: unknown variant ${JSON.stringify(variant)} (standard, levcorp or rus)`);
    }
    return VARIANTS[variant];
}

function formatOf(options) {
    const format = options?.format ?? 'header';
    if (!Object.hasOwn(FORMATS, format)) {
        throw new TypeError(`dravix: unknown format ${JSON.stringify(format)} (header, classic-stereo or classic-mono)`);
    }
    return FORMATS[format];
}

// The name the WAV's INFO list states: the file name without its folders,
// as dravix-batch takes it from a path.
function baseNameOf(name) {
    const text = String(name ?? '');
    const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'), text.lastIndexOf(':'));
    return text.slice(cut + 1);
}

// An open stream in the module: the handle and the copy of the bytes it
// reads, both freed by release().
class Stream {
    constructor(m, bytes, variant) {
        this.m = m;
        this.handle = m._dravix_new() >>> 0;
        if (this.handle === 0) throw new Error('Out of memory');
        this.input = malloc(m, Math.max(1, bytes.length));
        if (this.input === 0) {
            m._dravix_free(this.handle);
            throw new Error('Out of memory');
        }
        m.HEAPU8.set(bytes, this.input);
        if (m._dravix_open_memory(this.handle, this.input, bytes.length, variant) !== OK) {
            const message = this.message();
            this.release();
            throw new Error(message);
        }
        this.info = this.figures(m._dravix_web_info, 7, (v) => ({
            channels: v[0],
            rate: v[1],
            sampleCount: v[2],
            levels: v[3],
            rows: v[4],
            sfadPrefix: v[5] === 1,
            seekable: v[6] === 1,
        }));
    }

    message() {
        return readString(this.m, this.m._dravix_message(this.handle) >>> 0);
    }

    check(status) {
        if (status !== OK) throw new Error(this.message());
    }

    // Calls fill(handle, doubles) and hands the doubles it stored to shape.
    figures(fill, count, shape) {
        const m = this.m;
        const out = malloc(m, 8 * count);
        try {
            this.check(fill(this.handle, out));
            return shape(Array.from(m.HEAPF64.subarray(out / 8, out / 8 + count)));
        } finally {
            m._free(out);
        }
    }

    damage() {
        return this.figures(this.m._dravix_web_damage, 5, (v) =>
            v[0] === 1 ? { block: v[1], firstSample: v[2], silentSamples: v[3], cut: v[4] === 1 } : null,
        );
    }

    // Up to count samples from the position on. They are decoded in steps
    // through a buffer of at most kStepSamples in the module and gathered in
    // JavaScript memory: a header that declares a long sound does not grow
    // the module's memory (which never shrinks) by the sound's size.
    read(count) {
        const m = this.m;
        const step = Math.min(count, kStepSamples);
        const buffer = malloc(m, Math.max(2, 2 * step));
        const written = malloc(m, 4);
        try {
            if (buffer === 0 || written === 0) throw new Error('Out of memory');
            let result = new Int16Array(Math.min(count, kFirstResultSamples));
            let total = 0;
            while (total < count) {
                this.check(m._dravix_read(this.handle, buffer, Math.min(step, count - total), written));
                const n = m.HEAPU32[written / 4];
                if (n === 0) break;
                if (total + n > result.length) {
                    const larger = new Int16Array(Math.min(count, Math.max(2 * result.length, total + n)));
                    larger.set(result.subarray(0, total));
                    result = larger;
                }
                result.set(m.HEAP16.subarray(buffer / 2, buffer / 2 + n), total);
                total += n;
            }
            return total === result.length ? result : result.slice(0, total);
        } catch (error) {
            if (error instanceof RangeError) throw new Error('Out of memory');
            throw error;
        } finally {
            m._free(buffer);
            m._free(written);
        }
    }

    release() {
        if (this.handle !== 0) this.m._dravix_free(this.handle);
        if (this.input !== 0) this.m._free(this.input);
        this.handle = 0;
        this.input = 0;
    }
}

async function withStream(bytes, options, use) {
    const input = bytesOf(bytes);
    const variant = variantOf(options);
    const m = await core();
    const stream = new Stream(m, input, variant);
    try {
        return use(stream);
    } finally {
        stream.release();
    }
}

/** The library's version, "MAJOR.MINOR". */
export async function version() {
    const m = await core();
    return readString(m, m._dravix_version() >>> 0);
}

/** Every sample of the stream, with the header's values and the damage found. */
export function decode(bytes, options = {}) {
    return withStream(bytes, options, (stream) => {
        const samples = stream.read(stream.info.sampleCount);
        return { ...stream.info, samples, damage: stream.damage() };
    });
}

/**
 * The WAV file that dravix-batch writes for the stream (decoded as the
 * batch decodes it), with the header's values, the damage found and the
 * batch's messages for the file.
 */
export async function convert(bytes, options = {}) {
    const input = bytesOf(bytes);
    const variant = variantOf(options);
    const format = formatOf(options);
    const m = await core();
    const nameBytes = toUtf8.encode(baseNameOf(options.name));
    const inputPointer = malloc(m, Math.max(1, input.length));
    const namePointer = malloc(m, nameBytes.length + 1);
    const figures = malloc(m, 8 * 10);
    const sizePointer = malloc(m, 8);
    const messagePointer = malloc(m, 4);
    const buffer = malloc(m, kStepSamples * 2);
    let job = 0;
    // The message the module stored, freed there.
    const takeMessage = () => {
        const textPointer = m.HEAPU32[messagePointer / 4];
        const message = textPointer !== 0 ? readString(m, textPointer) : 'Out of memory';
        m._free(textPointer);
        return message;
    };
    try {
        if (!inputPointer || !namePointer || !figures || !sizePointer || !messagePointer || !buffer) {
            throw new Error('Out of memory');
        }
        m.HEAPU8.set(input, inputPointer);
        m.HEAPU8.set(nameBytes, namePointer);
        m.HEAPU8[namePointer + nameBytes.length] = 0;
        job = m._dravix_web_wav_open(inputPointer, input.length, variant, format, namePointer, figures,
                                     messagePointer) >>> 0;
        if (job === 0) throw new Error(takeMessage());
        const declared = m.HEAPF64[figures / 8];
        const framing = m.HEAPF64[figures / 8 + 1];
        // The WAV in JavaScript memory: the data comes in steps after room
        // for the header, the INFO list after it once the data's size is
        // known. Room for all the data the header declares, up to 32 MB;
        // past that it grows as the data comes.
        let wav = new Uint8Array(framing + Math.min(declared, 2 * kFirstResultSamples));
        let end = WAV_HEADER_SIZE;
        for (;;) {
            const n = m._dravix_web_wav_read(job, buffer, kStepSamples * 2);
            if (n <= 0) break;
            if (end + n + framing - WAV_HEADER_SIZE > wav.length) {
                const larger = new Uint8Array(Math.min(framing + declared, Math.max(2 * wav.length, end + n + framing)));
                larger.set(wav.subarray(0, end));
                wav = larger;
            }
            wav.set(m.HEAPU8.subarray(buffer, buffer + n), end);
            end += n;
        }
        const parts = m._dravix_web_wav_finish(job, figures, sizePointer, messagePointer) >>> 0;
        const message = takeMessage();
        if (parts === 0) throw new Error(message);
        const size = end + framing - WAV_HEADER_SIZE;
        if (wav.length !== size) wav = wav.slice(0, size);
        wav.set(m.HEAPU8.subarray(parts, parts + WAV_HEADER_SIZE));
        wav.set(m.HEAPU8.subarray(parts + WAV_HEADER_SIZE, parts + framing), end);
        m._free(parts);
        const v = Array.from(m.HEAPF64.subarray(figures / 8, figures / 8 + 10));
        return {
            channels: v[0],
            rate: v[1],
            sampleCount: v[2],
            levels: v[3],
            rows: v[4],
            sfadPrefix: v[5] === 1,
            damage: v[6] === 1 ? { block: v[7], firstSample: v[8], silentSamples: v[2] - v[8], cut: v[9] === 1 } : null,
            messages: message === '' ? [] : message.split('\n'),
            wav,
        };
    } catch (error) {
        if (error instanceof RangeError) throw new Error('Out of memory');
        throw error;
    } finally {
        if (job !== 0) m._dravix_web_wav_free(job);
        m._free(inputPointer);
        m._free(namePointer);
        m._free(figures);
        m._free(sizePointer);
        m._free(messagePointer);
        m._free(buffer);
    }
}

/** The bytes of the WAV file that dravix-batch writes for a file of this name. */
export async function wav(bytes, options = {}) {
    return (await convert(bytes, options)).wav;
}

/** A stream opened for reading in steps and exact seeks. */
// A decoder dropped without close() frees its stream in the module when it
// is collected.
const unclosed = new FinalizationRegistry((stream) => stream.release());

export class Decoder {
    #stream;

    constructor(stream) {
        if (!(stream instanceof Stream)) throw new TypeError('dravix: use Decoder.open(bytes, options)');
        this.#stream = stream;
        unclosed.register(this, stream, stream);
    }

    static async open(bytes, options = {}) {
        const input = bytesOf(bytes);
        const variant = variantOf(options);
        const m = await core();
        return new Decoder(new Stream(m, input, variant));
    }

    get channels() {
        return this.#stream.info.channels;
    }
    get rate() {
        return this.#stream.info.rate;
    }
    get sampleCount() {
        return this.#stream.info.sampleCount;
    }
    get levels() {
        return this.#stream.info.levels;
    }
    get rows() {
        return this.#stream.info.rows;
    }
    get sfadPrefix() {
        return this.#stream.info.sfadPrefix;
    }
    get closed() {
        return this.#stream.handle === 0;
    }

    #open() {
        if (this.#stream.handle === 0) throw new Error('The decoder is closed');
        return this.#stream;
    }

    /** The index of the next sample read returns. */
    get position() {
        return this.#open().m._dravix_web_position(this.#stream.handle);
    }

    /** Where the stream read so far is damaged, or null. */
    get damage() {
        return this.#open().damage();
    }

    /** Up to count samples from the position on; fewer only at the end. */
    read(count) {
        if (!Number.isSafeInteger(count) || count < 0) {
            throw new RangeError('dravix: read(count) takes a whole number of samples, 0 or more');
        }
        const stream = this.#open();
        if (count === 0) return new Int16Array(0);
        return stream.read(Math.min(count, Math.max(0, stream.info.sampleCount - this.position)));
    }

    /** Makes sample (clamped to the sample count) the next one read, exactly. */
    seek(sample) {
        if (!Number.isSafeInteger(sample) || sample < 0) {
            throw new RangeError('dravix: seek(sample) takes a sample index, 0 or more');
        }
        const stream = this.#open();
        stream.check(stream.m._dravix_web_seek(stream.handle, sample));
    }

    close() {
        unclosed.unregister(this.#stream);
        this.#stream.release();
    }
}
