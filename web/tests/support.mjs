// SPDX-License-Identifier: MIT
// What the web tests share: where the builds are, the fixtures (written by
// the native dravix-web-fixtures), the native programs' outputs to compare
// with, and a byte comparison that says where two files part.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// The native build (dravix-batch, the fixture writer) and the web build.
export const BUILD = path.resolve(process.env.DRAVIX_BUILD ?? path.join(ROOT, 'build'));
export const WEB_BUILD = path.resolve(process.env.DRAVIX_WEB_BUILD ?? path.join(ROOT, 'build-web'));

export const VARIANT_FLAGS = { standard: [], levcorp: ['--levcorp'], rus: ['--rus'] };
export const FORMAT_FLAGS = {
    header: [],
    'classic-stereo': ['--classic'],
    'classic-mono': ['--classic-mono'],
};

export function program(name) {
    const file = path.join(BUILD, name);
    assert.ok(fs.existsSync(file), `${file} is missing: build the default preset first`);
    return file;
}

export async function loadPackage() {
    const entry = path.join(WEB_BUILD, 'package', 'dravix.js');
    assert.ok(fs.existsSync(entry), `${entry} is missing: run cmake --workflow --preset web`);
    return import(pathToFileURL(entry).href);
}

export function scratch(prefix) {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The fixtures in a new folder: { dir, files: [{ sub, name, path, variant }] }.
export function makeFixtures() {
    const dir = scratch('dravix-web-fixtures-');
    execFileSync(program('dravix-web-fixtures'), [dir]);
    const files = [];
    for (const sub of fs.readdirSync(dir).sort()) {
        for (const name of fs.readdirSync(path.join(dir, sub)).sort()) {
            const variant = sub === 'levcorp' || sub === 'rus' ? sub : 'standard';
            files.push({ sub, name, path: path.join(dir, sub, name), variant });
        }
    }
    return { dir, files };
}

// The native library's samples of a file.
export function nativeSamples(file, variant) {
    const result = spawnSync(program('dravix-web-native-decode'), ['--variant', variant, file], {
        maxBuffer: 1 << 30,
    });
    assert.equal(result.status, 0, `native decode of ${file}: ${result.stderr}`);
    return result.stdout;
}

// dravix-batch over the inputs into a new folder: { out, status, stderr }.
export function runBatch(inputs, { variant = 'standard', format = 'header', cwd } = {}) {
    const out = scratch('dravix-web-batch-');
    const result = spawnSync(
        program('dravix-batch'),
        ['-q', '-o', out, ...VARIANT_FLAGS[variant], ...FORMAT_FLAGS[format], ...inputs],
        { cwd, encoding: 'utf8' },
    );
    return { out, status: result.status, stderr: result.stderr };
}

// Equal bytes, or a failure that names the first offset where they differ.
export function assertSameBytes(actual, expected, what) {
    const a = Buffer.from(actual.buffer, actual.byteOffset, actual.byteLength);
    const b = Buffer.from(expected.buffer, expected.byteOffset, expected.byteLength);
    if (a.equals(b)) return;
    let at = 0;
    while (at < a.length && at < b.length && a[at] === b[at]) at += 1;
    assert.fail(`${what}: ${a.length} bytes against ${b.length}, first difference at byte ${at}`);
}
