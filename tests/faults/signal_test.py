#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""dravix stopped by SIGINT or SIGTERM during a long conversion: the process
ends at once by the signal (the default action: the program installs no
handler), the input is unchanged, and what is left is what the README says:
the WAV file as far as it was written, its header already stating the full
size of the sound."""

import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

DRAVIX = SCRATCH = None
SAMPLES = 1 << 27  # 256 MB of samples: far more than is written before the signal


def header_only(samples, levels, rows):
    return bytes([0x97, 0x28, 0x03, 0x01]) + struct.pack("<IHHH", samples, 1, 22050, levels | (rows << 4))


class Stopped(unittest.TestCase):
    def stop_with(self, sig):
        folder = os.path.join(SCRATCH, signal.Signals(sig).name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        stream = header_only(SAMPLES, 6, 16)
        with open(os.path.join(folder, "long.acm"), "wb") as f:
            f.write(stream)
        p = subprocess.Popen([DRAVIX, "long.acm"], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The first progress mark: the WAV file exists and a buffer is written.
        seen = b""
        while b"#" not in seen:
            chunk = p.stdout.read(1)
            self.assertTrue(chunk, "the program ended before its first progress mark")
            seen += chunk
        sent = time.monotonic()
        p.send_signal(sig)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            self.fail("no end within 5 s of the signal")
        ended = time.monotonic() - sent
        p.stdout.close()
        p.stderr.close()
        self.assertEqual(p.returncode, -sig, "ended otherwise than by the signal")
        self.assertLess(ended, 5)
        with open(os.path.join(folder, "long.acm"), "rb") as f:
            self.assertEqual(f.read(), stream, "the input changed")
        with open(os.path.join(folder, "long.wav"), "rb") as f:
            wav = f.read()
        data_bytes = 2 * SAMPLES
        self.assertEqual(wav[:4], b"RIFF")
        self.assertEqual(wav[36:40], b"data")
        self.assertEqual(struct.unpack("<I", wav[40:44])[0], data_bytes, "the header states the full size")
        self.assertGreaterEqual(len(wav), 44 + 1024 * 1024, "a buffer was written before the signal")
        self.assertLess(len(wav), 44 + data_bytes, "the file is cut where the signal came")
        shutil.rmtree(folder)

    def test_sigint(self):
        self.stop_with(signal.SIGINT)

    def test_sigterm(self):
        self.stop_with(signal.SIGTERM)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--dravix", required=True)
    parser.add_argument("--scratch", required=True)
    args, rest = parser.parse_known_args()
    DRAVIX, SCRATCH = args.dravix, args.scratch
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
