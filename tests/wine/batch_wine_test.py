#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""dravix-batch.exe run under Wine in scratch folders, against the native
dravix-batch on the same inputs: the WAV files it writes (byte for byte),
what it reports and its exit status. tools/wine-test runs it:

    batch_wine_test.py --exe build-windows/dravix-batch.exe --native build/dravix-batch \
        --maker build/tests/batch/dravix_batch_make_acm [--wrapper wine]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

EXE = NATIVE = MAKER = None
WRAPPER = "wine"


def make(path, samples=3000, channels=1, rate=22050):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    subprocess.run([MAKER, "tone", path, str(samples), str(channels), str(rate)], check=True)


def run_exe(args, cwd, **kwargs):
    return subprocess.run([WRAPPER, EXE] + args, cwd=cwd, capture_output=True, timeout=120, **kwargs)


def run_native(args, cwd, **kwargs):
    return subprocess.run([NATIVE] + args, cwd=cwd, capture_output=True, timeout=120, **kwargs)


def files_under(folder):
    found = []
    for root, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, n), folder) for n in names]
    return sorted(found)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def windows_text(data):
    """The native program's report as the Windows one words it: its paths
    with backslashes."""
    return data.decode().replace("/", "\\")


class WineBatch(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="dravix-batch-wine-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def make_tree(self):
        make(self.path("in", "a.acm"), samples=50000, channels=2, rate=44100)
        make(self.path("in", "Music", "Track.ACM"), samples=30001, channels=1, rate=11025)
        make(self.path("in", "Music", "deep", "x.AcM"), samples=9000, channels=3, rate=8000)
        with open(self.path("in", "Music", "notes.txt"), "w") as f:
            f.write("not an ACM file by its name")

    def test_a_tree_gives_the_native_files(self):
        self.make_tree()
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                w = run_exe(["-j", jobs, "-o", "win" + jobs, "in"], self.dir)
                self.assertEqual(w.returncode, 0, w.stderr)
                self.assertIn(b"3 converted, 0 failed, 0 skipped", w.stderr)
                n = run_native(["-o", "native", "-f", "in"], self.dir)
                self.assertEqual(n.returncode, 0, n.stderr)
                names = files_under(self.path("native"))
                self.assertEqual(names, ["Music/Track.wav", "Music/deep/x.wav", "a.wav"])
                self.assertEqual(files_under(self.path("win" + jobs)), names)
                for name in names:
                    self.assertEqual(read(self.path("win" + jobs, name)), read(self.path("native", name)), name)
        # --classic and a Windows path with a drive letter and backslashes.
        w = run_exe(["--classic", "-o", "Z:" + self.path("classic").replace("/", "\\"),
                     "Z:" + self.path("in", "a.acm").replace("/", "\\")], self.dir)
        self.assertEqual(w.returncode, 0, w.stderr)
        n = run_native(["--classic", "-o", "nclassic", "in/a.acm"], self.dir)
        self.assertEqual(n.returncode, 0, n.stderr)
        self.assertEqual(read(self.path("classic", "a.wav")), read(self.path("nclassic", "a.wav")))

    def test_an_existing_output_is_kept_unless_forced(self):
        make(self.path("t.acm"))
        os.makedirs(self.path("out"))
        with open(self.path("out", "t.wav"), "wb") as f:
            f.write(b"the source this was encoded from")
        w = run_exe(["-o", "out", "t.acm"], self.dir)
        self.assertEqual(w.returncode, 0, w.stderr)
        self.assertEqual(w.stderr.decode().splitlines()[0],
                         "t.acm: out\\t.wav exists and is left as it is (--force replaces it)")
        self.assertEqual(read(self.path("out", "t.wav")), b"the source this was encoded from")
        w = run_exe(["--for", "-o", "out", "t.acm"], self.dir)
        self.assertEqual(w.returncode, 0, w.stderr)
        n = run_native(["-o", "native", "t.acm"], self.dir)
        self.assertEqual(read(self.path("out", "t.wav")), read(self.path("native", "t.wav")))
        self.assertEqual(files_under(self.path("out")), ["t.wav"])  # no temporary file left
        # An input that is the output, through a link: never replaced.
        os.link(self.path("t.acm"), self.path("out", "same.wav"))
        os.rename(self.path("t.acm"), self.path("same.acm"))
        original = read(self.path("same.acm"))
        w = run_exe(["-f", "-o", "out", "same.acm"], self.dir)
        self.assertEqual(w.returncode, 1)
        self.assertIn(b"same.acm: The output file would replace the input file", w.stderr)
        self.assertEqual(read(self.path("same.acm")), original)

    def test_a_damaged_file_is_reported_and_the_others_converted(self):
        make(self.path("in", "1.acm"))
        with open(self.path("in", "2.acm"), "wb") as f:
            f.write(b"RIFF this is no ACM stream at all")
        with open(self.path("in", "3.acm"), "wb") as f:
            f.write(b"\x97\x28")
        make(self.path("in", "4.acm"))
        w = run_exe(["-j", "3", "-o", "out", "in", "missing.acm"], self.dir)
        n = run_native(["-j", "3", "-o", "native", "in", "missing.acm"], self.dir)
        self.assertEqual((w.returncode, n.returncode), (1, 1))
        self.assertEqual(w.stderr.decode().splitlines()[:3], windows_text(n.stderr).splitlines()[:3])
        self.assertEqual(w.stderr.decode().splitlines()[:3], [
            "in\\2.acm: File does not appear to be a valid ACM file",
            "in\\3.acm: Read beyond end of file",
            "missing.acm: File not found",
        ])
        self.assertEqual(files_under(self.path("out")), ["1.wav", "4.wav"])

    def test_info_table_and_json(self):
        self.make_tree()
        for extra in ([], ["--json"]):
            with self.subTest(extra=extra):
                w = run_exe(["--info"] + extra + ["in"], self.dir)
                n = run_native(["--info"] + extra + ["in"], self.dir)
                self.assertEqual(w.returncode, 0, w.stderr)
                expected = windows_text(n.stdout)
                if extra:  # JSON writes a backslash as two
                    expected = expected.replace("\\", "\\\\")
                self.assertEqual(w.stdout.decode(), expected)

    def test_standard_input_to_standard_output(self):
        make(self.path("s.acm"), samples=70001, channels=2, rate=32000)
        with open(self.path("s.acm"), "rb") as f:
            n = run_native(["-o", "-", "-"], self.dir, stdin=f)
        self.assertEqual(n.returncode, 0, n.stderr)
        for source in ("file", "pipe"):
            with self.subTest(source=source):
                if source == "pipe":
                    cat = subprocess.Popen(["cat", "s.acm"], cwd=self.dir, stdout=subprocess.PIPE)
                    w = run_exe(["-o", "-", "-"], self.dir, stdin=cat.stdout)
                    cat.stdout.close()
                    cat.wait()
                else:
                    with open(self.path("s.acm"), "rb") as f:
                        w = run_exe(["-o", "-", "-"], self.dir, stdin=f)
                self.assertEqual(w.returncode, 0, w.stderr)
                self.assertEqual(w.stdout, n.stdout)

    def test_usage_errors(self):
        make(self.path("a.acm"))
        for args in (["--c", "a.acm"], ["--bogus"], ["-o", "-", "a.acm", "a.acm"]):
            with self.subTest(args=args):
                w = run_exe(args, self.dir)
                n = run_native(args, self.dir)
                self.assertEqual(w.returncode, 2)
                self.assertEqual(w.stderr, n.stderr)


def main():
    global EXE, NATIVE, MAKER, WRAPPER
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--native", required=True)
    parser.add_argument("--maker", required=True)
    parser.add_argument("--wrapper", default="wine")
    args, rest = parser.parse_known_args()
    EXE, NATIVE, MAKER = (os.path.abspath(p) for p in (args.exe, args.native, args.maker))
    WRAPPER = args.wrapper
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
