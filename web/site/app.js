// SPDX-License-Identifier: MIT
// The page's own thread: files in (inputs, drag and drop), one table row
// per file, playback with WebAudio, the downloads. Decoding, the WAV files
// and the ZIP are the worker's (worker.js); this thread only draws, a few
// rows at a time, so that it stays responsive on archives of thousands of
// files.

const worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
const $ = (id) => document.getElementById(id);
const rowsBody = $('rows');
const progress = $('progress');
const status = $('status');
const downloadAll = $('download-all');
const formatChoice = $('format');
const variantChoice = $('variant');

// Every file opened: { id, file, path, zipPath, name, cells, result,
// duplicateOf }. result: the worker's, or null while it converts.
const entries = [];
let generation = 0; // bumped when the format or the variant changes
let done = 0; // files of this generation with a result
let requests = 0;
const waiting = new Map(); // request number -> { resolve, reject, onProgress }

// Rows are drawn in slices of this many milliseconds per frame.
const DRAW_BUDGET_MS = 8;
const toDraw = [];
let drawing = false;

function ask(message, onProgress) {
    const request = ++requests;
    return new Promise((resolve, reject) => {
        waiting.set(request, { resolve, reject, onProgress });
        worker.postMessage({ ...message, request });
    });
}

// --- Files in --------------------------------------------------------------

const isAcm = (name) => /\.acm$/i.test(name);
// The WAV's name for an input's name, as dravix-batch makes it.
const wavNameOf = (name) => {
    const dot = name.lastIndexOf('.');
    return (dot < 0 ? name : name.slice(0, dot)) + '.wav';
};
const baseNameOf = (path) => path.slice(path.lastIndexOf('/') + 1);
const folderOf = (path) => path.slice(0, path.lastIndexOf('/') + 1);

// items: [{ file, path, below }]: path as shown, below the path the WAV
// keeps in the ZIP (relative to the folder opened, as dravix-batch writes
// under its output folder).
function addFiles(items) {
    // In path order, as dravix-batch walks a folder.
    items.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    const owners = new Map(entries.map((e) => [e.zipPath, e]));
    const added = [];
    for (const { file, path, below } of items) {
        const zipPath = folderOf(below) + wavNameOf(baseNameOf(below));
        const entry = {
            id: entries.length,
            file,
            path,
            zipPath,
            name: baseNameOf(path),
            cells: null,
            result: null,
            duplicateOf: owners.get(zipPath) ?? null,
        };
        if (entry.duplicateOf === null) owners.set(zipPath, entry);
        entries.push(entry);
        added.push(entry);
    }
    if (added.length === 0) return;
    for (const entry of added) toDraw.push(entry);
    scheduleDraw();
    convert(added);
    updateStatus();
}

// Jobs go to the worker a few at a time: cloning a File for a message
// takes the page's thread a while (2,000 of them about 300 ms at once).
const outbox = [];
const JOBS_PER_MESSAGE = 25;
let sending = false;

function sendSome() {
    const { generation: g, format, variant } = outbox[0];
    const jobs = [];
    while (outbox.length > 0 && jobs.length < JOBS_PER_MESSAGE && outbox[0].generation === g) {
        jobs.push(outbox.shift().job);
    }
    worker.postMessage({ type: 'convert', generation: g, jobs, format, variant });
    if (outbox.length > 0) {
        setTimeout(sendSome, 0);
    } else {
        sending = false;
    }
}

function convert(list) {
    const jobs = [];
    for (const entry of list) {
        if (entry.duplicateOf !== null) {
            entry.result = { error: `${entry.zipPath} is also the output of ${entry.duplicateOf.path}` };
            done += 1;
            showResult(entry);
        } else {
            jobs.push({ id: entry.id, file: entry.file, name: entry.name });
        }
    }
    const format = formatChoice.value;
    const variant = variantChoice.value;
    // A new generation drops what the old one has not sent yet.
    while (outbox.length > 0 && outbox[outbox.length - 1].generation !== generation) outbox.pop();
    for (const job of jobs) outbox.push({ generation, format, variant, job });
    if (!sending && outbox.length > 0) {
        sending = true;
        setTimeout(sendSome, 0);
    }
}

function reconvertAll() {
    stopPlayback();
    generation += 1;
    done = 0;
    for (const entry of entries) {
        if (entry.result?.url) URL.revokeObjectURL(entry.result.url);
        entry.result = null;
        showResult(entry);
    }
    convert(entries);
    updateStatus();
}

$('files').addEventListener('change', (event) => {
    const files = [...event.target.files];
    event.target.value = '';
    addFiles(files.map((file) => ({ file, path: file.name, below: file.name })));
});

$('folder').addEventListener('change', (event) => {
    const files = [...event.target.files].filter((f) => isAcm(f.name));
    event.target.value = '';
    addFiles(
        files.map((file) => {
            const path = file.webkitRelativePath || file.name;
            return { file, path, below: path.slice(path.indexOf('/') + 1) };
        }),
    );
});

formatChoice.addEventListener('change', reconvertAll);
variantChoice.addEventListener('change', reconvertAll);

// Dropped files as they are; dropped folders walked for their ACM files.
async function walk(entry, path, below, out) {
    if (entry.isFile) {
        const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
        out.push({ file, path, below });
        return;
    }
    const reader = entry.createReader();
    for (;;) {
        const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
        if (batch.length === 0) break;
        for (const child of batch) {
            if (child.isFile && !isAcm(child.name)) continue;
            await walk(child, `${path}/${child.name}`, below ? `${below}/${child.name}` : child.name, out);
        }
    }
}

document.addEventListener('dragover', (event) => {
    event.preventDefault();
    document.body.classList.add('dragging');
});
document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) document.body.classList.remove('dragging');
});
document.addEventListener('drop', async (event) => {
    event.preventDefault();
    document.body.classList.remove('dragging');
    const found = [];
    const roots = [...event.dataTransfer.items].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
    if (roots.length === 0) {
        for (const file of event.dataTransfer.files) found.push({ file, path: file.name, below: file.name });
    }
    for (const root of roots) {
        await walk(root, root.name, root.isFile ? root.name : '', found);
    }
    addFiles(found);
});

// --- Rows ------------------------------------------------------------------

function scheduleDraw() {
    if (drawing) return;
    drawing = true;
    requestAnimationFrame(drawSome);
}

function drawSome() {
    const start = performance.now();
    const fragment = document.createDocumentFragment();
    while (toDraw.length > 0 && performance.now() - start < DRAW_BUDGET_MS) {
        const entry = toDraw.shift();
        fragment.append(makeRow(entry));
    }
    rowsBody.append(fragment);
    if (toDraw.length > 0) {
        requestAnimationFrame(drawSome);
    } else {
        drawing = false;
    }
}

function cell(row, className) {
    const span = document.createElement('span');
    span.setAttribute('role', 'cell');
    if (className) span.className = className;
    row.append(span);
    return span;
}

function makeRow(entry) {
    const row = document.createElement('div');
    row.setAttribute('role', 'row');
    row.className = 'row';
    row.dataset.id = String(entry.id);
    const path = document.createElement('span');
    path.setAttribute('role', 'rowheader');
    path.className = 'path';
    path.textContent = entry.path;
    row.append(path);
    entry.cells = {
        row,
        channels: cell(row, 'number'),
        rate: cell(row, 'number'),
        duration: cell(row, 'number'),
        levels: cell(row, 'number'),
        rows: cell(row, 'number'),
        sfad: cell(row),
        state: cell(row, 'state'),
        play: cell(row),
        position: cell(row),
        wav: cell(row),
    };
    const play = document.createElement('button');
    play.type = 'button';
    play.textContent = 'Play';
    play.addEventListener('click', () => togglePlay(entry));
    entry.cells.play.append(play);
    const slider = document.createElement('input');
    slider.type = 'range';
    slider.min = '0';
    slider.step = '1';
    slider.value = '0';
    slider.setAttribute('aria-label', 'Position');
    slider.addEventListener('input', () => describePosition(entry));
    slider.addEventListener('change', () => seekTo(entry, Number(slider.value)));
    entry.cells.position.append(slider);
    entry.cells.playButton = play;
    entry.cells.slider = slider;
    showResult(entry);
    return row;
}

const clock = (seconds) => {
    const minutes = Math.floor(seconds / 60);
    const rest = seconds - minutes * 60;
    return `${minutes}:${rest.toFixed(2).padStart(5, '0')}`;
};

function framesOf(result) {
    return Math.floor(result.sampleCount / Math.max(1, result.channels));
}

function describePosition(entry) {
    const { result, cells } = entry;
    if (!result || result.error) return;
    cells.slider.setAttribute('aria-valuetext', clock(Number(cells.slider.value) / result.rate));
}

// The row's cells from its result (or empty while it converts).
function showResult(entry) {
    const { cells, result } = entry;
    if (cells === null) return;
    const ok = result !== null && !result.error;
    const figures = ok || (result && 'channels' in result);
    cells.channels.textContent = figures ? String(result.channels) : '';
    cells.rate.textContent = figures ? `${result.rate} Hz` : '';
    cells.duration.textContent = figures && result.rate > 0 ? clock(framesOf(result) / result.rate) : '';
    cells.levels.textContent = figures ? String(result.levels) : '';
    cells.rows.textContent = figures ? String(result.rows) : '';
    cells.sfad.textContent = figures ? (result.sfadPrefix ? 'yes' : 'no') : '';
    cells.state.className = 'state';
    if (result === null) {
        cells.state.textContent = 'waiting';
    } else if (result.error) {
        cells.state.textContent = result.error;
        cells.state.classList.add('failed');
    } else if (result.messages.length > 0) {
        // What dravix-batch reports for the file: the damage, a warning.
        cells.state.textContent = result.messages.join('\n');
        if (result.damage) cells.state.classList.add('damaged');
    } else {
        cells.state.textContent = 'converted';
    }
    cells.playButton.disabled = !ok;
    cells.slider.disabled = !ok;
    if (ok) {
        cells.slider.max = String(framesOf(result));
        describePosition(entry);
    }
    cells.wav.replaceChildren();
    if (ok) {
        const link = document.createElement('a');
        link.href = result.url;
        link.download = baseNameOf(entry.zipPath);
        link.textContent = 'WAV';
        cells.wav.append(link);
    }
}

function updateStatus() {
    const total = entries.length;
    progress.max = Math.max(1, total);
    progress.value = done;
    if (total === 0) {
        status.textContent = 'No files yet.';
    } else if (done < total) {
        status.textContent = `Converting: ${done} of ${total} files`;
    } else {
        let converted = 0;
        let damaged = 0;
        let failed = 0;
        for (const { result } of entries) {
            if (result.error) failed += 1;
            else if (result.damage) damaged += 1;
            else converted += 1;
        }
        status.textContent =
            `${total} files: ${converted} converted, ` + (damaged > 0 ? `${damaged} damaged, ` : '') + `${failed} failed`;
    }
    downloadAll.disabled = done < total || !entries.some((e) => e.result && !e.result.error);
}

worker.addEventListener('message', ({ data }) => {
    switch (data.type) {
        case 'results':
            if (data.generation !== generation) return;
            for (const result of data.results) {
                const entry = entries[result.id];
                if (result.wav) result.url = URL.createObjectURL(result.wav);
                entry.result = result;
                done += 1;
                showResult(entry);
            }
            updateStatus();
            return;
        case 'version':
            $('version').textContent = data.version;
            return;
        default: {
            const pending = waiting.get(data.request);
            if (!pending) return;
            if (data.type === 'progress') {
                pending.onProgress?.(data);
                return;
            }
            waiting.delete(data.request);
            if (data.type === 'failed') pending.reject(new Error(data.error));
            else pending.resolve(data);
        }
    }
});
worker.addEventListener('error', (event) => {
    status.textContent = `The worker failed: ${event.message}`;
});
worker.postMessage({ type: 'version' });

// --- Downloads -------------------------------------------------------------


// The ZIP is saved at once while the click that asked for it still counts
// as the user's (a few seconds); a longer one is offered as a link, since
// browsers hold back downloads that no user action started.
const zipLink = document.createElement('a');
zipLink.textContent = 'Save the ZIP';
zipLink.download = 'dravix-wav.zip';
zipLink.hidden = true;
downloadAll.after(zipLink);

downloadAll.addEventListener('click', async () => {
    const list = entries.filter((e) => e.result && !e.result.error).map((e) => ({ id: e.id, path: e.zipPath }));
    downloadAll.disabled = true;
    zipLink.hidden = true;
    if (zipLink.href) URL.revokeObjectURL(zipLink.href);
    progress.max = list.length;
    progress.value = 0;
    status.textContent = `Making the ZIP of ${list.length} WAV files`;
    try {
        const { blob } = await ask({ type: 'zip', entries: list }, ({ done: n }) => {
            progress.value = n;
        });
        zipLink.href = URL.createObjectURL(blob);
        updateStatus();
        if (navigator.userActivation?.isActive ?? true) {
            zipLink.click();
        } else {
            zipLink.hidden = false;
            status.textContent += ' · the ZIP is ready';
        }
    } catch (error) {
        status.textContent = `The ZIP failed: ${error.message}`;
        downloadAll.disabled = false;
    }
});

// --- Playback --------------------------------------------------------------

let audio = null; // the AudioContext, made on the first play
let playing = null; // { entry, source, frame, startedAt, rate }
let playRequest = 0; // the latest play or stop asked for: earlier answers are dropped

function stopPlayback() {
    playRequest += 1;
    if (playing === null) return;
    const { entry, source } = playing;
    playing = null;
    source.onended = null;
    source.stop();
    entry.cells.playButton.textContent = 'Play';
}

async function startAt(entry, frame) {
    const request = ++playRequest;
    audio ??= new AudioContext();
    await audio.resume();
    const { result } = entry;
    const sample = frame * Math.max(1, result.channels);
    let data;
    try {
        data = await ask({ type: 'play', file: entry.file, variant: variantChoice.value, sample });
    } catch (error) {
        status.textContent = `${entry.path}: ${error.message}`;
        return;
    }
    if (request !== playRequest || data.data[0].length === 0) return;
    let buffer;
    try {
        buffer = audio.createBuffer(data.channels, data.data[0].length, data.rate);
    } catch (error) {
        status.textContent = `${entry.path}: ${error.message}`;
        return;
    }
    data.data.forEach((channel, c) => buffer.copyToChannel(channel, c));
    stopPlayback();
    playRequest = request;
    const source = audio.createBufferSource();
    source.buffer = buffer;
    source.connect(audio.destination);
    source.onended = () => {
        if (playing?.source !== source) return;
        playing = null;
        entry.cells.playButton.textContent = 'Play';
        entry.cells.slider.value = '0';
        describePosition(entry);
    };
    source.start();
    playing = { entry, source, frame, startedAt: audio.currentTime, rate: data.rate };
    entry.cells.playButton.textContent = 'Stop';
    requestAnimationFrame(followPlayback);
}

function togglePlay(entry) {
    if (playing?.entry === entry) {
        stopPlayback();
        return;
    }
    startAt(entry, Number(entry.cells.slider.value) % Math.max(1, framesOf(entry.result)));
}

function seekTo(entry, frame) {
    describePosition(entry);
    if (playing?.entry === entry) startAt(entry, frame);
}

// The playing row's slider follows the sound.
function followPlayback() {
    if (playing === null) return;
    const { entry, frame, startedAt, rate } = playing;
    const now = frame + Math.floor((audio.currentTime - startedAt) * rate);
    if (document.activeElement !== entry.cells.slider) {
        entry.cells.slider.value = String(Math.min(now, framesOf(entry.result)));
        describePosition(entry);
    }
    requestAnimationFrame(followPlayback);
}

// --- Offline ---------------------------------------------------------------

if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('./sw.js').catch(() => {});
}
