#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""dravix-encode run as a user runs it, its files decoded by dravix.

Each sound is written here as a WAV file, encoded, decoded with `dravix FILE -m`
in a scratch folder, and the summary line is checked against what dravix
delivered: the peak error and the SNR it prints are those of the decoded file,
a level change is named only where one was made, and the lossless files are
exact and at most 0.1 bits a sample above the raw samples.

Usage: program_test.py --encode PATH --dravix PATH
"""
import argparse
import array
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import wave

RATE = 22050


def write_wav(path, samples):
    data = array.array("h", samples)
    if sys.byteorder == "big":
        data.byteswap()
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())


def read_wav(path):
    with wave.open(path) as w:
        data = array.array("h")
        data.frombytes(w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        data.byteswap()
    return data


def tone(n, freq, amplitude, phase=0.0):
    return [max(-32768, min(32767, round(amplitude * math.sin(2 * math.pi * freq * i / RATE + phase))))
            for i in range(n)]


def noise(n, seed):
    rnd = random.Random(seed)
    return [rnd.randint(-32768, 32767) for _ in range(n)]


def square(n, half):
    return [32767 if (i // half) % 2 == 0 else -32768 for i in range(n)]


SOUNDS = {
    "tone_at_peak": tone(2 * RATE, 440.0, 32767.0, math.pi / 2),  # full level at sample 0
    "high_tone": tone(2 * RATE, 3000.0, 32767.0),
    "low_tone": tone(2 * RATE, 220.0, 32767.0),  # its peaks limited a little
    "noise": noise(RATE, 1),
    "square": square(RATE, 50),
}

# (sound, options, level lowered expected)
RUNS = [
    ("tone_at_peak", [], False),
    ("high_tone", [], False),
    ("high_tone", ["--levels", "6"], True),
    ("low_tone", [], False),
    ("square", [], False),
    ("noise", ["--lossless"], False),
    ("square", ["--lossless"], False),
    ("tone_at_peak", ["--lossless"], False),
]

SUMMARY = re.compile(r"(?P<bps>[0-9.]+) bits/sample, peak error (?P<peak>\d+), (?:exact|SNR (?P<snr>-?[0-9.]+) dB), "
                     r"(?P<saturated>\d+) coefficients saturated(?P<lowered>, level lowered by [0-9.]+ dB over "
                     r"[0-9.]+ s)?(?:, \d+ samples limited to \+-\d+)?, levels (?P<levels>\d+), rows (?P<rows>\d+)")


def check_messages(encode, work, failures):
    """Each failure's message names the file it is about."""
    src = os.path.join(work, "noise.wav")
    cases = [  # arguments, standard error
        ([src, os.path.join(work, "no", "such", "folder", "x.acm")],
         f"dravix-encode: {os.path.join(work, 'no', 'such', 'folder', 'x.acm')}: Invalid filename\n"),
        ([src, src], f"dravix-encode: {src}: The output file would replace the input file\n"),
        ([os.path.join(work, "missing.wav")], f"dravix-encode: File not found: {os.path.join(work, 'missing.wav')}\n"),
    ]
    for args, expected in cases:
        done = subprocess.run([encode, *args], capture_output=True, text=True)
        if (done.returncode, done.stderr) != (1, expected):
            failures.append(f"{args}: status {done.returncode}, {done.stderr!r}, expected 1, {expected!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--encode", required=True)
    parser.add_argument("--dravix", required=True)
    opts = parser.parse_args()
    encode, dravix = os.path.abspath(opts.encode), os.path.abspath(opts.dravix)
    failures = []
    with tempfile.TemporaryDirectory(prefix="dravix-encode-test-") as work:
        for name, samples in SOUNDS.items():
            write_wav(os.path.join(work, name + ".wav"), samples)
        for k, (name, args, lowered) in enumerate(RUNS):
            what = f"{name} {' '.join(args) or '(default)'}"
            src = os.path.join(work, name + ".wav")
            acm = os.path.join(work, f"run{k}.acm")
            done = subprocess.run([encode, *args, src, acm], capture_output=True, text=True)
            if done.returncode != 0:
                failures.append(f"{what}: status {done.returncode}: {done.stderr.strip()}")
                continue
            match = SUMMARY.search(done.stdout)
            if not match:
                failures.append(f"{what}: summary not understood: {done.stdout.strip()}")
                continue
            outdir = os.path.join(work, f"out{k}")
            os.mkdir(outdir)
            subprocess.run([dravix, acm, "-m"], cwd=outdir, check=True, capture_output=True)
            ref = SOUNDS[name]
            out = read_wav(os.path.join(outdir, f"run{k}.wav"))
            if len(out) != len(ref):
                failures.append(f"{what}: {len(out)} samples decoded, {len(ref)} given")
                continue
            peak = max(abs(a - b) for a, b in zip(ref, out))
            noise_energy = sum((a - b) ** 2 for a, b in zip(ref, out))
            signal = sum(a * a for a in ref)
            bps = os.path.getsize(acm) * 8 / len(ref)
            if int(match["peak"]) != peak:
                failures.append(f"{what}: summary says peak error {match['peak']}, dravix gives {peak}")
            if match["snr"] is None:
                if peak != 0:
                    failures.append(f"{what}: summary says exact, dravix is off by {peak}")
            else:
                snr = 10 * math.log10(signal / noise_energy)
                if abs(float(match["snr"]) - snr) > 0.051:
                    failures.append(f"{what}: summary says SNR {match['snr']} dB, dravix gives {snr:.2f} dB")
            if abs(float(match["bps"]) - bps) > 0.0006:
                failures.append(f"{what}: summary says {match['bps']} bits/sample, the file has {bps:.4f}")
            if bool(match["lowered"]) != lowered:
                failures.append(f"{what}: level change {'not ' if lowered else ''}named: {done.stdout.strip()}")
            if "--lossless" in args:
                if list(out) != ref:
                    failures.append(f"{what}: not exact")
                if bps > 16.1:
                    failures.append(f"{what}: {bps:.3f} bits/sample, more than 16.1")
            print(f"{what}: {done.stdout.strip()}")
        check_messages(encode, work, failures)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
