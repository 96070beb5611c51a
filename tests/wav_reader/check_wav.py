#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Converts fixtures with dravix and opens the WAV files in readers that are
not ours: Python's wave module, or sox. Each must accept the file and report
one channel, 22050 Hz, 16 bits and the number of frames written, also for a
sound that ended early (whose header must state what the file holds).

The program is run as DRAVIX_WRAPPER DRAVIX ARGS when DRAVIX_WRAPPER is set."""

import argparse
import os
import shlex
import subprocess
import sys
import tempfile
import wave


def convert(dravix, maker, fixture, workdir):
    acm = os.path.join(workdir, "x.acm")
    samples = int(subprocess.run([maker, fixture, acm], check=True, capture_output=True,
                                 text=True).stdout.strip())
    command = shlex.split(os.environ.get("DRAVIX_WRAPPER", "")) + [dravix, "x.acm", "-m"]
    run = subprocess.run(command, cwd=workdir, capture_output=True)
    if run.returncode != 0:
        sys.exit(f"{fixture}: dravix ended with status {run.returncode}: {run.stdout!r}")
    total = f"{2 * samples} bytes written\r\n".encode()
    if not run.stdout.endswith(total):
        sys.exit(f"{fixture}: console does not end with {total!r}: {run.stdout!r}")
    return os.path.join(workdir, "x.wav"), samples


def check_with_wave(path, frames):
    with wave.open(path, "rb") as wav:
        got = (wav.getnchannels(), wav.getframerate(), wav.getsampwidth(), wav.getnframes())
        data = wav.readframes(frames + 1)
    if got != (1, 22050, 2, frames):
        return f"wave reports channels, rate, sample width, frames {got}, expected {(1, 22050, 2, frames)}"
    if len(data) != 2 * frames:
        return f"wave read {len(data)} sample bytes, expected {2 * frames}"
    return None


def check_with_sox(path, frames):
    def info(flag):
        try:
            run = subprocess.run(["sox", "--i", flag, path], capture_output=True, text=True)
        except FileNotFoundError:
            raise RuntimeError("sox is not installed (Debian package sox)")
        if run.returncode != 0:
            raise RuntimeError(f"sox --i {flag} refused the file: {run.stderr.strip()}")
        return run.stdout.strip()

    try:
        got = (info("-c"), info("-r"), info("-b"), info("-s"))
    except RuntimeError as error:
        return str(error)
    expected = ("1", "22050", "16", str(frames))
    if got != expected:
        return f"sox reports channels, rate, bits, samples {got}, expected {expected}"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dravix", required=True)
    parser.add_argument("--maker", required=True)
    parser.add_argument("--reader", choices=["wave", "sox"], required=True)
    args = parser.parse_args()
    dravix = os.path.abspath(os.environ.get("DRAVIX_EXE") or args.dravix)
    check = check_with_wave if args.reader == "wave" else check_with_sox

    failures = []
    for fixture in ("tone", "early-end"):
        with tempfile.TemporaryDirectory(prefix="dravix-wav-") as workdir:
            path, frames = convert(dravix, args.maker, fixture, workdir)
            problem = check(path, frames)
            if problem:
                failures.append(f"{fixture}: {problem}")
            else:
                print(f"{fixture}: {args.reader} accepts {frames} frames, mono, 22050 Hz, 16 bits")
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
