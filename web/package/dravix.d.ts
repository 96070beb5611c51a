// SPDX-License-Identifier: MIT
// The declarations of dravix.js: ACM streams decoded by the Dravix library
// built to WebAssembly.

/** How column code 31 is read: a bad code (standard) or raw blocks of 16-bit (levcorp) or 8-bit (rus) values. */
export type Variant = 'standard' | 'levcorp' | 'rus';

/** The WAV's format: the header's channels and rate, or dravix's fixed 22050 Hz in two channels or one. */
export type WavFormat = 'header' | 'classic-stereo' | 'classic-mono';

/** The bytes of an ACM file (behind an optional SFAD prefix). */
export type Bytes = Uint8Array | ArrayBufferLike | ArrayBufferView;

export interface OpenOptions {
    variant?: Variant;
}

export interface WavOptions extends OpenOptions {
    /** The input's name (folders are left out), stated in the WAV's INFO list. */
    name?: string;
    format?: WavFormat;
}

/**
 * Where a stream is damaged: a block that stopped on a bad code; from its first sample on, silence.
 * cut: the stream ends before its declared samples (an incomplete download or copy); block is the first
 * past the end of the data, its samples on what the decoder makes of no data.
 */
export interface Damage {
    block: number;
    firstSample: number;
    silentSamples: number;
    cut: boolean;
}

/** The header's values. sampleCount counts the 16-bit values of all channels together. */
export interface StreamInfo {
    channels: number;
    rate: number;
    sampleCount: number;
    levels: number;
    rows: number;
    sfadPrefix: boolean;
    seekable: boolean;
    /** null unless the stream is damaged. */
    damage: Damage | null;
}

export interface Decoded extends StreamInfo {
    /** Interleaved as the stream stores them. */
    samples: Int16Array;
}

export interface Converted {
    channels: number;
    rate: number;
    sampleCount: number;
    levels: number;
    rows: number;
    sfadPrefix: boolean;
    damage: Damage | null;
    /** What dravix-batch reports for the file, after "PATH: " (a localization warning, the damage). */
    messages: string[];
    wav: Uint8Array;
}

/** The library's version, "MAJOR.MINOR". */
export function version(): Promise<string>;

/** Every sample of the stream. Rejects with the programs' message where the bytes are no ACM stream. */
export function decode(bytes: Bytes, options?: OpenOptions): Promise<Decoded>;

/** The bytes dravix-batch writes for a file of this name, with the header's values and the batch's messages. */
export function convert(bytes: Bytes, options?: WavOptions): Promise<Converted>;

/** The bytes dravix-batch writes for a file of this name. */
export function wav(bytes: Bytes, options?: WavOptions): Promise<Uint8Array>;

/** A stream read in steps, with exact seeks. */
export class Decoder {
    private constructor();
    static open(bytes: Bytes, options?: OpenOptions): Promise<Decoder>;
    readonly channels: number;
    readonly rate: number;
    readonly sampleCount: number;
    readonly levels: number;
    readonly rows: number;
    readonly sfadPrefix: boolean;
    readonly closed: boolean;
    /** The index of the next sample read returns, 0 to sampleCount. */
    readonly position: number;
    /** Where the stream read so far is damaged, or null. */
    readonly damage: Damage | null;
    /** Up to count samples from the position on; fewer only at the end. */
    read(count: number): Int16Array;
    /** Makes sample (clamped to sampleCount) the next one read, exactly. */
    seek(sample: number): void;
    /** Frees the decoder; it cannot be read afterwards. */
    close(): void;
}
