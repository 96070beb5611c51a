#!/usr/bin/env python3
"""Runs the real dravix with one call failing, for every call a conversion
makes: each allocation, open, read, write, seek, fstat and close after the
banner (tests/faults/fault_shim.c counts and fails them).

Every run must end either with an error (exit status 1, "Error: " and a
message on the console, or the program's last-resort line on standard error
where the console itself failed) or, where the program could do without what
failed (a second buffer, the writing thread), with exactly the output of a
run without faults. Never a crash, a hang, another status or a changed
input."""

import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys

KINDS = ("malloc", "open", "read", "write", "lseek", "fstat", "close")


def header_only(samples, levels, rows, channels=1):
    """An ACM header and nothing else: every block reads as zero bits."""
    return bytes([0x97, 0x28, 0x03, 0x01]) + struct.pack("<IHHH", samples, channels, 22050, levels | (rows << 4))


def run(dravix, shim, cwd, argv, env_extra):
    env = dict(os.environ)
    env["LD_PRELOAD"] = shim
    env.update(env_extra)
    return subprocess.run([dravix] + argv, cwd=cwd, env=env, capture_output=True, timeout=60)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dravix", required=True)
    parser.add_argument("--shim", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--scratch", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    with open(args.sample, "rb") as f:
        sample = f.read()
    # The bundled sample (one buffer), and a header-only stream long enough
    # for three buffers, so that the writing thread takes part.
    cases = [("chord.acm", sample, ["-m"]), ("long.acm", header_only(1_500_000, 6, 16), [])]

    failures = []
    runs = 0
    for name, data, options in cases:
        def fresh(tag):
            cwd = os.path.join(args.scratch, f"{name}.{tag}")
            os.makedirs(cwd)
            with open(os.path.join(cwd, name), "wb") as f:
                f.write(data)
            return cwd

        cwd = fresh("reference")
        count_file = os.path.join(cwd, "counts")
        reference = run(args.dravix, args.shim, cwd, [name] + options, {"DRAVIX_FAULT_COUNT": count_file})
        if reference.returncode != 0:
            sys.exit(f"{name}: the run without faults failed: {reference.stdout!r}")
        wav_name = os.path.splitext(name)[0] + ".wav"
        with open(os.path.join(cwd, wav_name), "rb") as f:
            reference_wav = f.read()
        counts = {}
        with open(count_file) as f:
            for line in f:
                kind, n = line.split()
                counts[kind] = int(n)
        input_digest = hashlib.sha256(data).hexdigest()
        print(f"{name}: calls after the banner: " + ", ".join(f"{k} {counts[k]}" for k in KINDS))

        for kind in KINDS:
            for n in range(1, counts[kind] + 1):
                runs += 1
                cwd = fresh(f"{kind}{n}")
                what = f"{name} {' '.join(options)} with {kind} #{n} failing"
                try:
                    result = run(args.dravix, args.shim, cwd, [name] + options, {"DRAVIX_FAULT": f"{kind}:{n}"})
                except subprocess.TimeoutExpired:
                    failures.append(f"{what}: no end within 60 s")
                    continue
                if digest(os.path.join(cwd, name)) != input_digest:
                    failures.append(f"{what}: the input changed")
                if result.returncode == 0:
                    with open(os.path.join(cwd, wav_name), "rb") as f:
                        if f.read() != reference_wav or result.stdout != reference.stdout:
                            failures.append(f"{what}: status 0 with an output unlike the run without faults")
                elif result.returncode == 1:
                    said = b"\r\nError: " in result.stdout or result.stderr.startswith(b"dravix: ")
                    if not said:
                        failures.append(f"{what}: status 1 without an error message: {result.stdout!r} {result.stderr!r}")
                else:
                    failures.append(f"{what}: status {result.returncode}: {result.stdout!r} {result.stderr!r}")
                shutil.rmtree(cwd)

    print(f"{runs} runs with one failing call")
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
