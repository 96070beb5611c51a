#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the quick start's first command the way a machine without the test
packages does, and checks that it builds the programs and converts the
sample exactly as the build under test does.

The scratch tree is made anew on every run, so that a cached result of an
earlier configure cannot hide a package the configure now insists on."""

import argparse
import os
import shutil
import subprocess
import sys

# What a machine without the test packages cannot find.
MISSING = ("GTest", "PkgConfig", "benchmark")
# The configure lines that tell such a user what was left out and why.
# libsndfile is still found without pkg-config where it is installed, so its
# line is not among them.
LEFT_OUT = (
    "GoogleTest not found: the tests are not built",
    "Google Benchmark not found: the microbenchmarks are not built",
)


def run(command, cwd):
    print("+", " ".join(command), flush=True)
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def fail(message, output=b""):
    sys.stdout.write(output.decode(errors="replace"))
    print("FAILED:", message)
    sys.exit(1)


def convert(program, sample, directory):
    """Runs `program sample -m` in an empty directory; gives (status,
    console bytes, the bytes of chord.wav or None)."""
    os.makedirs(directory)
    result = subprocess.run([program, sample, "-m"], cwd=directory,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wav = os.path.join(directory, "chord.wav")
    data = open(wav, "rb").read() if os.path.exists(wav) else None
    return result.returncode, result.stdout, data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--reference", required=True, help="the dravix of the build under test")
    args = parser.parse_args()

    shutil.rmtree(args.scratch, ignore_errors=True)
    tree = os.path.join(args.scratch, "build")
    configure = [args.cmake, "--preset", "default", "-B", tree]
    configure += ["-DCMAKE_DISABLE_FIND_PACKAGE_%s=ON" % name for name in MISSING]
    result = run(configure, args.source)
    if result.returncode != 0:
        fail("the default preset does not configure without %s" % ", ".join(MISSING), result.stdout)
    for line in LEFT_OUT:
        if line.encode() not in result.stdout:
            fail("the configure does not say: %s" % line, result.stdout)

    # Everything the preset builds there, as the quick start does.
    result = run([args.cmake, "--build", tree], args.source)
    if result.returncode != 0:
        fail("the programs do not build without %s" % ", ".join(MISSING), result.stdout)

    sample = os.path.join(args.source, "samples", "chord.acm")
    program = os.path.join(tree, "dravix")
    status, console, wav = convert(program, sample, os.path.join(args.scratch, "fresh"))
    if status != 0 or wav is None:
        fail("the fresh build's dravix ended with status %d and left %s"
             % (status, "chord.wav" if wav is not None else "no chord.wav"), console)
    if b"194038 bytes written" not in console:
        fail("the console does not report the sample's 194038 bytes", console)
    # 44 bytes of header, the samples, the INFO list naming chord.acm.
    if len(wav) != 194170:
        fail("chord.wav has %d bytes, not 194170" % len(wav))

    ref_status, ref_console, ref_wav = convert(args.reference, sample, os.path.join(args.scratch, "reference"))
    if (status, console) != (ref_status, ref_console):
        fail("the fresh build's console differs from the build under test's:\n%r\n%r"
             % (console, ref_console))
    if ref_wav is None or len(ref_wav) != len(wav):
        fail("the build under test's chord.wav has %s bytes, the fresh build's %d"
             % (None if ref_wav is None else len(ref_wav), len(wav)))
    if wav != ref_wav:
        at = next(i for i, (a, b) in enumerate(zip(wav, ref_wav)) if a != b)
        fail("the fresh build's chord.wav differs from the build under test's at byte %d" % at)
    print("the quick start's first command works without %s" % ", ".join(MISSING))


if __name__ == "__main__":
    main()
