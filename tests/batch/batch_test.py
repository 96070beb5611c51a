#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""dravix-batch run as a user runs it, each case in a scratch folder of its
own: the files it writes (read back with Python's wave module), what it
reports and its exit status."""

import argparse
import base64
import json
import os
import pty
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

BATCH = DRAVIX = MAKER = None


def make(path, samples=3000, channels=1, rate=22050, sfad=None):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    command = [MAKER, "tone", path, str(samples), str(channels), str(rate)]
    if sfad is not None:
        command.append(str(sfad))
    subprocess.run(command, check=True)


def run(args, cwd, **kwargs):
    return subprocess.run([BATCH] + args, cwd=cwd, capture_output=True, **kwargs)


def files_under(folder):
    found = []
    for root, _, names in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, n), folder) for n in names]
    return sorted(found)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def clock(seconds):
    """A time as the batch's reports give it: "1:02.500"."""
    millis = int(seconds * 1000 + 0.5)
    return "%d:%02d.%03d" % (millis // 60000, millis // 1000 % 60, millis % 1000)


class Scratch(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="dravix-batch-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def assertNoTemporaryFiles(self, folder):
        left = [f for f in files_under(folder) if f.endswith(".tmp")]
        self.assertEqual(left, [], "temporary files left behind")


class Tree(Scratch):
    def test_nested_folders_and_letter_cases_keep_their_paths(self):
        make(self.path("in", "a.acm"))
        make(self.path("in", "Music", "Track.ACM"))
        make(self.path("in", "Music", "deep", "er", "x.AcM"))
        make(self.path("in", "Music", "notes.txt"))
        with open(self.path("in", "readme.acm.txt"), "w") as f:
            f.write("not an ACM file by its name")
        r = run(["-o", "out", "in"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(files_under(self.path("out")),
                         ["Music/Track.wav", "Music/deep/er/x.wav", "a.wav"])
        self.assertIn(b"3 converted, 0 failed, 0 skipped", r.stderr)
        # With --sync (flushed to the disk) the same files are made.
        r = run(["--sync", "-o", "synced", "in"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in files_under(self.path("out")):
            self.assertEqual(read(self.path("out", name)), read(self.path("synced", name)))
        self.assertNoTemporaryFiles(self.dir)

    def test_a_file_input_goes_to_the_output_folder_and_the_default_is_here(self):
        make(self.path("sub", "one.acm"))
        r = run(["sub/one.acm"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(self.path("one.wav")))

    def test_damaged_files_are_reported_and_the_batch_goes_on(self):
        make(self.path("in", "1.acm"))
        with open(self.path("in", "2.acm"), "wb") as f:
            f.write(b"RIFF this is no ACM stream at all")
        with open(self.path("in", "3.acm"), "wb") as f:
            f.write(b"\x97\x28")  # cut inside the header
        make(self.path("in", "4.acm"))
        r = run(["-o", "out", "in", "missing.acm"], self.dir)
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[:3], [
            "in/2.acm: File does not appear to be a valid ACM file",
            "in/3.acm: Read beyond end of file",
            "missing.acm: File not found",
        ])
        self.assertIn("2 converted, 3 failed, 0 skipped", lines[3])
        self.assertEqual(files_under(self.path("out")), ["1.wav", "4.wav"])

    def test_fail_fast_stops_at_the_first_failure(self):
        with open(self.path("1.acm"), "wb") as f:
            f.write(b"nothing")
        make(self.path("2.acm"))
        r = run(["-j", "1", "--fail-fast", "-o", "out", "1.acm", "2.acm"], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(self.path("out", "2.wav")))
        self.assertIn(b"0 converted, 1 failed, 0 skipped, 1 not converted", r.stderr)

    def test_two_inputs_with_one_output_name(self):
        make(self.path("a", "x.acm"), samples=1000)
        make(self.path("b", "x.acm"), samples=2000)
        r = run(["-o", "out", "a/x.acm", "b/x.acm"], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"b/x.acm: out/x.wav is also the output of a/x.acm", r.stderr)
        with wave.open(self.path("out", "x.wav")) as w:
            self.assertEqual(w.getnframes(), 1000)


class Progress(Scratch):
    def run_on_terminal(self, args):
        """Runs with standard error on a pseudo-terminal; returns its text."""
        master, slave = pty.openpty()
        p = subprocess.Popen([BATCH] + args, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        text = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the program has closed its end
                break
            if not chunk:
                break
            text += chunk
        os.close(master)
        self.assertEqual(p.wait(), 0)
        return text

    def test_no_wav_to_a_terminal(self):
        make(self.path("a.acm"))
        master, slave = pty.openpty()
        r = subprocess.run([BATCH, "-o", "-", "a.acm"], cwd=self.dir, stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        os.close(master)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, b"dravix-batch: -o - does not write a WAV file to a terminal\n"
                                   b"Try 'dravix-batch --help' for more information.\n")

    def test_a_progress_line_on_a_terminal_only(self):
        for i in range(3):
            make(self.path("in", "%d.acm" % i))
        text = self.run_on_terminal(["-j", "1", "-o", "out", "in"])
        self.assertIn(b"\r3/3 files, 0.0 MB", text)
        # The line is wiped before the summary.
        self.assertRegex(text, rb"\r\x1b\[Kdravix-batch: 3 converted, 0 failed, 0 skipped; 0:00 of audio, "
                               rb"0\.0 MB written in \d+\.\d s\r?\n$")
        self.assertEqual(self.run_on_terminal(["-q", "-f", "-o", "out", "in"]), b"")
        r = run(["-f", "-o", "out", "in"], self.dir)  # standard error is a pipe
        self.assertNotIn(b"\r", r.stderr)
        self.assertIn(b"3 converted", r.stderr)


class ExistingFiles(Scratch):
    def test_an_existing_output_is_kept_unless_forced(self):
        make(self.path("t.acm"))
        with open(self.path("t.wav"), "wb") as f:
            f.write(b"the source this was encoded from")
        r = run(["t.acm"], self.dir)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"t.acm: ./t.wav exists and is left as it is (--force replaces it)", r.stderr)
        self.assertIn(b"0 converted, 0 failed, 1 skipped", r.stderr)
        self.assertEqual(read(self.path("t.wav")), b"the source this was encoded from")
        r = run(["--force", "t.acm"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        with wave.open(self.path("t.wav")) as w:
            self.assertEqual(w.getnframes(), 3000)
        self.assertNoTemporaryFiles(self.dir)

    def test_an_input_that_is_the_output_is_never_replaced(self):
        make(self.path("in", "x.acm"))
        original = read(self.path("in", "x.acm"))
        # The output name reaches the input through a link.
        os.makedirs(self.path("out"))
        os.link(self.path("in", "x.acm"), self.path("out", "x.wav"))
        for extra in ([], ["--force"]):
            r = run(extra + ["-o", "out", "in/x.acm"], self.dir)
            self.assertEqual(r.returncode, 1, extra)
            self.assertIn(b"in/x.acm: The output file would replace the input file", r.stderr)
            self.assertEqual(read(self.path("in", "x.acm")), original)
        self.assertNoTemporaryFiles(self.dir)


class Formats(Scratch):
    def test_classic_is_byte_identical_to_dravix(self):
        make(self.path("a", "stereo.acm"), samples=50000, channels=2, rate=44100)
        make(self.path("a", "mono.acm"), samples=30001, channels=1, rate=11025)
        for batch_option, dravix_args in (("--classic", []), ("--classic-mono", ["-m"])):
            for name in ("stereo", "mono"):
                ref = self.path("ref")
                os.makedirs(ref, exist_ok=True)
                d = subprocess.run([DRAVIX, os.path.join("..", "a", name + ".acm")] + dravix_args,
                                   cwd=ref, capture_output=True)
                self.assertEqual(d.returncode, 0, d.stdout)
                out = self.path("out" + batch_option)
                r = run([batch_option, "-o", out, "a/%s.acm" % name], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read(os.path.join(out, name + ".wav")), read(os.path.join(ref, name + ".wav")),
                                 (batch_option, name))
                os.remove(os.path.join(ref, name + ".wav"))

    def test_a_sound_that_ends_early_gives_dravix_bytes(self):
        # Within the first buffer, and after more than a buffer (1 MiB) was
        # written: the sizes are mended to what arrived.
        for declared, blocks in ((40000, 5), (2000000, 700)):
            with self.subTest(declared=declared, blocks=blocks):
                name = "e%d" % blocks
                subprocess.run([MAKER, "early-end", self.path(name + ".acm"), str(declared), str(blocks)],
                               check=True)
                ref = self.path("ref")
                os.makedirs(ref, exist_ok=True)
                d = subprocess.run([DRAVIX, os.path.join("..", name + ".acm")], cwd=ref, capture_output=True)
                self.assertEqual(d.returncode, 0, d.stdout)
                r = run(["--classic", "-o", "out", name + ".acm"], self.dir)
                # The bytes are dravix's; only the report is new.
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(read(self.path("out", name + ".wav")), read(os.path.join(ref, name + ".wav")))
                with wave.open(self.path("out", name + ".wav")) as w:
                    self.assertEqual(w.getnframes(), blocks * 1024 // 2)
                self.assertEqual(r.stderr.decode().splitlines()[0],
                                 "%s.acm: damaged: block %d (at %s) stops on a bad code; the WAV holds what dravix "
                                 "makes of it: %d of %d samples" % (name, blocks, clock(blocks * 512 / 22050),
                                                                    blocks * 1024, declared))
                self.assertIn(b"0 converted, 1 damaged, 0 failed, 0 skipped", r.stderr)

    def test_localization_variants(self):
        subprocess.run([MAKER, "localized", self.path("loc.acm")], check=True)
        cases = [  # options, dravix's option for the same bytes, samples
            (["--levcorp"], None, [1, -1, 0x1234]),
            (["--rus"], None, [256, 0, -256]),
            (["--classic", "--levcorp"], "-l", [1, -1, 0x1234]),
            (["--classic", "--rus"], "-r", [256, 0, -256]),
        ]
        for i, (options, dravix_option, samples) in enumerate(cases):
            with self.subTest(options=options):
                out = self.path("o%d" % i)
                r = run(options + ["-o", out, "loc.acm"], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                with wave.open(os.path.join(out, "loc.wav")) as w:
                    self.assertEqual((w.getnchannels(), w.getframerate()), (1, 22050))
                    self.assertEqual(list(struct.unpack("<3h", w.readframes(3))), samples)
                if dravix_option:
                    ref = self.path("ref%d" % i)
                    os.makedirs(ref)
                    d = subprocess.run([DRAVIX, os.path.join("..", "loc.acm"), dravix_option], cwd=ref,
                                       capture_output=True)
                    self.assertEqual(d.returncode, 0, d.stdout)
                    self.assertEqual(read(os.path.join(out, "loc.wav")), read(os.path.join(ref, "loc.wav")))
        # Without a variant the decoder's warning is the file's message, and
        # the block is damage: silence, said.
        r = run(["-o", "plain", "loc.acm"], self.dir)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.decode().splitlines()[:2], [
            "loc.acm: Warning: this ACM is probably from some localization. Try -l or -r options.",
            "loc.acm: damaged: block 0 (at 0:00.000) stops on a bad code; the 3 samples from there to the end "
            "(0.000 s) are silence"])
        with wave.open(self.path("plain", "loc.wav")) as w:
            self.assertEqual(w.readframes(10), bytes(6))

    def test_the_header_states_channels_and_rate_unless_overridden(self):
        cases = [  # samples, channels, rate, options, expected channels, rate
            (44100, 2, 44100, [], 2, 44100),
            (11025, 1, 11025, [], 1, 11025),
            (9000, 3, 8000, [], 3, 8000),
            (44100, 2, 44100, ["--channels", "1"], 1, 44100),
            (44100, 2, 44100, ["--rate=48000"], 2, 48000),
            (44100, 2, 44100, ["--classic"], 2, 22050),
            (22050, 1, 44100, ["--classic-mono"], 1, 22050),
        ]
        for i, (samples, channels, rate, options, want_channels, want_rate) in enumerate(cases):
            with self.subTest(options=options, channels=channels, rate=rate):
                make(self.path("c%d" % i, "s.acm"), samples=samples, channels=channels, rate=rate)
                r = run(options + ["-o", "o%d" % i, "c%d" % i], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                with wave.open(self.path("o%d" % i, "s.wav")) as w:
                    self.assertEqual((w.getnchannels(), w.getframerate(), w.getsampwidth()),
                                     (want_channels, want_rate, 2))
                    self.assertEqual(w.getnframes(), samples // want_channels)

    def test_a_header_without_channels_needs_the_option(self):
        make(self.path("z.acm"), samples=1000, channels=0, rate=22050)
        r = run(["z.acm"], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"z.acm: The header states 0 channels", r.stderr)
        self.assertFalse(os.path.exists(self.path("z.wav")))
        r = run(["--channels", "1", "z.acm"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_sfad_prefix_is_skipped(self):
        make(self.path("plain.acm"), samples=5000)
        make(self.path("boxed.acm"), samples=5000, sfad=37)
        r = run(["plain.acm", "boxed.acm"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        with wave.open(self.path("plain.wav")) as a, wave.open(self.path("boxed.wav")) as b:
            self.assertEqual(a.readframes(5000), b.readframes(5000))


class Parallel(Scratch):
    def test_one_and_eight_jobs_write_the_same_files_and_messages(self):
        for i in range(24):
            if i % 5 == 3:
                with open(self.path("in", "d%02d" % (i // 10), "f%02d.acm" % i), "wb") as f:
                    f.write(b"damaged %d" % i)
            else:
                make(self.path("in", "d%02d" % (i // 10), "f%02d.acm" % i), samples=1000 + 7919 * i,
                     channels=1 + i % 2)
        results = {}
        for jobs in ("1", "8"):
            r = run(["-j", jobs, "-q", "-o", "out" + jobs, "in"], self.dir)
            self.assertEqual(r.returncode, 1)
            results[jobs] = r.stderr
        self.assertEqual(results["1"], results["8"])
        self.assertEqual(len(results["1"].splitlines()), 5)
        names = files_under(self.path("out1"))
        self.assertEqual(names, files_under(self.path("out8")))
        self.assertEqual(len(names), 19)
        for name in names:
            self.assertEqual(read(self.path("out1", name)), read(self.path("out8", name)), name)


def writing_into(pid, folder):
    """Whether the process has a file open in folder: its WAV under way,
    named or (where the system has unnamed files) not."""
    folder = os.path.realpath(folder)
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if os.path.dirname(target) == folder:
            return True
    return any(f.endswith(".tmp") for f in os.listdir(folder))


def has_unnamed_files(folder):
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY))
        return True
    except (AttributeError, OSError):
        return False


class Interrupted(Scratch):
    """A long sound fed through a pipe, and a stop signal while its WAV is
    being written: nothing under the final name, no temporary file left."""

    def interrupt(self, sig, name):
        """Runs in the folder name of the scratch folder; returns the exit
        status and standard error."""
        folder = self.path(name)
        make(os.path.join(folder, "long.acm"), samples=2000000)
        make(os.path.join(folder, "after.acm"))
        stream = read(os.path.join(folder, "long.acm"))
        out = os.path.join(folder, "out")
        os.makedirs(out)
        p = subprocess.Popen([BATCH, "-j", "1", "-o", "out", "-", "after.acm"], cwd=folder,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdin.write(stream[: len(stream) // 2])
        p.stdin.flush()
        deadline = time.monotonic() + 60
        while not writing_into(p.pid, out):
            self.assertLess(time.monotonic(), deadline, "no output file was opened")
            time.sleep(0.01)
        p.send_signal(sig)
        # The pipe stays open: the program must stop while it waits for
        # more of the stream, not when the stream ends.
        status_seen = p.wait(timeout=60)
        p.stdin.close()
        err = p.stderr.read()
        p.stderr.close()
        p.stdout.close()
        self.assertEqual(os.listdir(out), [])
        return status_seen, err

    def test_stop_signals(self):
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=sig):
                seen, err = self.interrupt(sig, "run%d" % sig)
                self.assertEqual(seen, status, err)

    def test_a_kill_leaves_nothing_where_files_can_be_unnamed(self):
        if not has_unnamed_files(self.dir):
            self.skipTest("the file system of the scratch folder has no unnamed files")
        seen, _ = self.interrupt(signal.SIGKILL, "killed")
        self.assertEqual(seen, -signal.SIGKILL)


class FullDisk(Scratch):
    def test_a_write_past_the_file_size_limit_fails_that_file_only(self):
        make(self.path("in", "big.acm"), samples=400000)   # 800 KB of samples
        make(self.path("in", "small.acm"), samples=10000)  # 20 KB
        limit = 256 * 1024

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        for jobs in ("1", "2"):
            out = "out" + jobs
            r = run(["-j", jobs, "-o", out, "in"], self.dir, preexec_fn=limit_file_size)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertRegex(r.stderr.decode().splitlines()[0], r"^in/big\.acm: (I/O error \d+|Disk full)$")
            self.assertEqual(files_under(self.path(out)), ["small.wav"])


class Pipes(Scratch):
    def test_standard_input_and_output_give_the_bytes_of_a_file_conversion(self):
        make(self.path("stdin.acm"), samples=70001, channels=2, rate=32000, sfad=12)
        r = run(["-o", "ref", "stdin.acm"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = read(self.path("ref", "stdin.wav"))
        cases = [  # arguments, standard input
            (["-o", "-", "stdin.acm"], None),
            (["-o", "-", "-"], "stdin.acm"),
            (["-o", "-", "-"], "pipe"),
        ]
        for args, source in cases:
            with self.subTest(args=args, source=source):
                if source == "pipe":
                    cat = subprocess.Popen(["cat", "stdin.acm"], cwd=self.dir, stdout=subprocess.PIPE)
                    r = run(args, self.dir, stdin=cat.stdout)
                    cat.stdout.close()
                    cat.wait()
                elif source:
                    with open(self.path(source), "rb") as f:
                        r = run(args, self.dir, stdin=f)
                else:
                    r = run(args, self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, expected)
        # Standard input into a folder: stdin.wav.
        with open(self.path("stdin.acm"), "rb") as f:
            r = run(["-o", "fromstdin", "-"], self.dir, stdin=f)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(self.path("fromstdin", "stdin.wav")), expected)

    def test_classic_on_a_pipe_fills_up_with_silence(self):
        # dravix's bytes cannot be mended in a pipe: the declared size is
        # kept with silence, and both the damage and the filling are said.
        subprocess.run([MAKER, "early-end", self.path("e.acm")], check=True)
        r = run(["--classic-mono", "-o", "-", "e.acm"], self.dir)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.decode().splitlines()[:2], [
            "e.acm: the sound ends early; 34880 samples of silence fill it up on standard output",
            "e.acm: damaged: block 5 (at 0:00.232) stops on a bad code; the WAV holds what dravix makes of it: "
            "5120 of 40000 samples"])
        with open(self.path("piped.wav"), "wb") as f:
            f.write(r.stdout)
        with wave.open(self.path("piped.wav")) as w:
            self.assertEqual(w.getnframes(), 40000)
            self.assertEqual(w.readframes(40000)[5 * 1024 * 2:], bytes(2 * (40000 - 5 * 1024)))


    def test_a_closed_standard_output_is_said_and_ends_the_run(self):
        # SIGPIPE is ignored: "-o -" said "I/O error 32", and --info --json
        # ended with 0 though every record was lost.
        make(self.path("a", "x.acm"))
        make(self.path("a", "y.acm"))
        for args in (["-o", "-", "a/x.acm"], ["--info", "a"], ["--info", "--json", "a"]):
            with self.subTest(args=args):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    r = subprocess.run([BATCH] + args, cwd=self.dir, stdout=writer, stderr=subprocess.PIPE, timeout=30)
                finally:
                    os.close(writer)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"Broken pipe: the program reading standard output has closed it\n", r.stderr)


class Damaged(Scratch):
    """A stream whose block 5 (of 1024 samples) stops on a bad code: the
    same full-length WAV (the samples before the block, silence from it to
    the declared 40000) by every way in and out, reported, counted, status
    1."""

    MESSAGE = ("damaged: block 5 (at 0:00.232) stops on a bad code; the 34880 samples from there to the end "
               "(1.582 s) are silence")

    def setUp(self):
        super().setUp()
        subprocess.run([MAKER, "early-end", self.path("e.acm")], check=True)
        # dravix's decode of the five good blocks, as the reference prefix.
        os.makedirs(self.path("ref"))
        run(["--classic-mono", "-o", "ref", "e.acm"], self.dir)
        with wave.open(self.path("ref", "e.wav")) as w:
            self.prefix = w.readframes(5 * 1024)
        self.assertEqual(len(self.prefix), 5 * 1024 * 2)

    def assertSilencedWav(self, data):
        with open(self.path("check.wav"), "wb") as f:
            f.write(data)
        with wave.open(self.path("check.wav")) as w:
            self.assertEqual((w.getnchannels(), w.getframerate(), w.getnframes()), (1, 22050, 40000))
            samples = w.readframes(40000)
        self.assertEqual(samples[:len(self.prefix)], self.prefix)
        self.assertEqual(samples[len(self.prefix):], bytes(2 * (40000 - 5 * 1024)))

    def test_every_way_in_and_out_gives_the_same_wav_and_report(self):
        os.mkfifo(self.path("fifo.acm"))
        cases = [  # name, arguments, standard input, how the WAV is had, the name in the report
            ("file", ["-o", "out", "e.acm"], None, "out/e.wav", "e.acm"),
            ("to a file", ["-o", "-", "e.acm"], None, "stdout-file", "e.acm"),
            ("to a pipe", ["-o", "-", "e.acm"], None, "stdout", "e.acm"),
            ("from standard input", ["-o", "-", "-"], "e.acm", "stdout", "-"),
            ("from a named pipe", ["-o", "out2", "fifo.acm"], "fifo", "out2/fifo.wav", "fifo.acm"),
        ]
        for name, args, source, made, reported in cases:
            with self.subTest(name):
                writer = None
                if source == "fifo":
                    writer = threading.Thread(target=lambda: open(self.path("fifo.acm"), "wb").write(
                        read(self.path("e.acm"))))
                    writer.start()
                if made == "stdout-file":
                    with open(self.path("direct.wav"), "wb") as f:
                        r = subprocess.run([BATCH] + args, cwd=self.dir, stdout=f, stderr=subprocess.PIPE)
                    data = read(self.path("direct.wav"))
                elif source and source != "fifo":
                    with open(self.path(source), "rb") as f:
                        r = run(args, self.dir, stdin=f)
                    data = r.stdout
                else:
                    r = run(args, self.dir)
                    data = r.stdout if made == "stdout" else read(self.path(made))
                if writer:
                    writer.join()
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.decode().splitlines(), [
                    reported + ": " + self.MESSAGE,
                    r.stderr.decode().splitlines()[-1]])
                self.assertRegex(r.stderr.decode().splitlines()[-1],
                                 r"^dravix-batch: 0 converted, 1 damaged, 0 failed, 0 skipped; 0:02 of audio")
                self.assertSilencedWav(data)
        # A file and standard output give the same bytes.
        self.assertEqual(read(self.path("direct.wav")), read(self.path("out", "e.wav")))

    def test_damaged_files_are_counted_apart_and_kept(self):
        make(self.path("in", "a.acm"))
        os.rename(self.path("e.acm"), self.path("in", "e.acm"))
        with open(self.path("in", "x.acm"), "wb") as f:
            f.write(b"no ACM file")
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs):
                r = run(["-j", jobs, "-o", "out" + jobs, "in"], self.dir)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode().splitlines()[:2], [
                    "in/e.acm: " + self.MESSAGE, "in/x.acm: File does not appear to be a valid ACM file"])
                self.assertIn(b"1 converted, 1 damaged, 1 failed, 0 skipped", r.stderr)
                self.assertEqual(files_under(self.path("out" + jobs)), ["a.wav", "e.wav"])
                self.assertSilencedWav(read(self.path("out" + jobs, "e.wav")))
        # Quiet: the damage is still said, and the status.
        r = run(["-q", "-o", "quiet", "in/e.acm"], self.dir)
        self.assertEqual((r.returncode, r.stderr.decode()), (1, "in/e.acm: " + self.MESSAGE + "\n"))


class CutShort(Scratch):
    """A stream cut short, as by an incomplete download: ten blocks of 1024
    samples (8292 bits each after the 14-byte header) cut at several
    lengths. The first block that reaches past the data is reported,
    counted as damaged, the WAV kept with the samples dravix makes of the
    missing part, status 1."""

    BLOCK_BITS = 20 + 16 * (5 + 64 * 8)

    def test_the_first_block_past_the_end_is_reported_and_the_samples_stay(self):
        make(self.path("whole.acm"), samples=10240)
        whole = read(self.path("whole.acm"))
        for length in (14, 15, 14 + self.BLOCK_BITS // 8, 14 + 4 * self.BLOCK_BITS // 8 + 3, len(whole) - 1):
            block = (8 * length - 112) // self.BLOCK_BITS
            with self.subTest(length=length, block=block):
                name = "c%d" % length
                with open(self.path(name + ".acm"), "wb") as f:
                    f.write(whole[:length])
                # dravix (unchanged) decodes the same bytes: the reference.
                ref = self.path("ref" + name)
                os.makedirs(ref)
                for option in ([], ["-m"]):
                    d = subprocess.run([DRAVIX, os.path.join("..", name + ".acm")] + option, cwd=ref,
                                       capture_output=True)
                    self.assertEqual(d.returncode, 0, d.stdout)
                    os.rename(os.path.join(ref, name + ".wav"), os.path.join(ref, "mono.wav" if option else "d.wav"))
                silent = 10240 - 1024 * block
                r = run(["-o", "out", name + ".acm"], self.dir)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.decode().splitlines()[0],
                                 "%s.acm: damaged: block %d (at %s) runs past the end of the file; the file lacks "
                                 "the data of the %d samples from there to the end (%.3f s)"
                                 % (name, block, clock(block * 1024 / 22050), silent, silent / 22050))
                self.assertIn(b"0 converted, 1 damaged, 0 failed, 0 skipped", r.stderr)
                with wave.open(self.path("out", name + ".wav")) as w, wave.open(os.path.join(ref, "mono.wav")) as m:
                    self.assertEqual((w.getnchannels(), w.getnframes()), (1, 10240))
                    self.assertEqual(w.readframes(10240), m.readframes(10240))
                r = run(["--classic", "-o", "classic", name + ".acm"], self.dir)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.decode().splitlines()[0],
                                 "%s.acm: damaged: block %d (at %s) runs past the end of the file; the WAV holds "
                                 "what dravix makes of it: 10240 of 10240 samples"
                                 % (name, block, clock(block * 1024 / 44100)))
                self.assertEqual(read(self.path("classic", name + ".wav")), read(os.path.join(ref, "d.wav")))
        # The whole stream is no damage.
        r = run(["-o", "out", "whole.acm"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"1 converted, 0 failed, 0 skipped", r.stderr)


class NamedStreams(Scratch):
    """Paths that name streams are read as standard input is: the SFAD
    prefix read through, the WAV named after the path's base name, the
    samples of the file."""

    def setUp(self):
        super().setUp()
        make(self.path("x.acm"), samples=30001, channels=2, rate=32000, sfad=20)
        self.assertEqual(run(["-o", "ref", "x.acm"], self.dir).returncode, 0)
        with wave.open(self.path("ref", "x.wav")) as w:
            self.frames = w.readframes(w.getnframes())

    def assertSameSound(self, path):
        with wave.open(path) as w:
            self.assertEqual((w.getnchannels(), w.getframerate()), (2, 32000))
            self.assertEqual(w.readframes(w.getnframes()), self.frames)

    def test_pipes_by_name(self):
        os.mkfifo(self.path("pipe.acm"))
        cases = [  # name, shell command (run by bash in the scratch folder), WAV made
            ("named pipe with a writer", "cat x.acm > pipe.acm & exec %s -o out1 pipe.acm", "out1/pipe.wav"),
            ("process substitution", "exec %s -o out2 <(cat x.acm)", None),
            ("/dev/stdin on a pipe", "cat x.acm | %s -o out3 /dev/stdin", "out3/stdin.wav"),
        ]
        for name, command, made in cases:
            with self.subTest(name):
                r = subprocess.run(["bash", "-c", command % BATCH], cwd=self.dir, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"1 converted, 0 failed, 0 skipped", r.stderr)
                if made is None:  # /dev/fd/N: N.wav
                    (made,) = ["out2/" + n for n in os.listdir(self.path("out2"))]
                    self.assertRegex(made, r"^out2/\d+\.wav$")
                self.assertSameSound(self.path(made))
        r = run(["--info", "--json", "/dev/stdin"], self.dir, stdin=open(self.path("x.acm"), "rb"))
        self.assertEqual((json.loads(r.stdout)["samples"], json.loads(r.stdout)["sfad"]), (30001, True))

    def test_an_idle_named_pipe_ends_at_a_stop_signal(self):
        os.mkfifo(self.path("idle.acm"))
        make(self.path("after.acm"))
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
            with self.subTest(signal=sig):
                out = self.path("out%d" % sig)
                p = subprocess.Popen([BATCH, "-j", "1", "-o", out, "idle.acm", "after.acm"], cwd=self.dir,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # Waiting on the pipe: it has opened it and reads.
                deadline = time.monotonic() + 30
                while not any(os.path.realpath(os.path.join("/proc/%d/fd" % p.pid, fd)) == self.path("idle.acm")
                               for fd in os.listdir("/proc/%d/fd" % p.pid)):
                    self.assertLess(time.monotonic(), deadline, "the pipe was never opened")
                    time.sleep(0.01)
                p.send_signal(sig)
                # Hang detection only: the program polls every 100 ms.
                self.assertEqual(p.wait(timeout=10), status)
                p.stdout.close()
                p.stderr.close()
                self.assertEqual(os.listdir(out) if os.path.isdir(out) else [], [])


class SpecialFiles(Scratch):
    def test_entries_that_are_no_regular_files_are_reported_and_never_opened(self):
        make(self.path("in", "a.acm"))
        make(self.path("in", "sub", "b.acm"))
        os.mkfifo(self.path("in", "pipe.acm"))
        server = socket.socket(socket.AF_UNIX)
        server.bind(self.path("in", "sock.acm"))
        os.symlink(self.path("nowhere.acm"), self.path("in", "sub", "dangling.acm"))
        os.symlink("/dev/zero", self.path("in", "zero.acm"))
        os.mkfifo(self.path("in", "not-acm.pipe"))  # not named *.acm: not said
        opened = []
        done = threading.Event()

        def watch_pipe():
            # A reader on the pipe would let a writer open it.
            while not done.is_set():
                try:
                    os.close(os.open(self.path("in", "pipe.acm"), os.O_WRONLY | os.O_NONBLOCK))
                    opened.append(True)
                    return
                except OSError:
                    time.sleep(0.001)

        watcher = threading.Thread(target=watch_pipe)
        watcher.start()
        try:
            r = run(["-o", "out", "in"], self.dir, timeout=60)
        finally:
            done.set()
            watcher.join()
            server.close()
        self.assertEqual(opened, [])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode().splitlines()[:-1], [
            "in/pipe.acm: not a regular file, skipped",
            "in/sock.acm: not a regular file, skipped",
            "in/sub/dangling.acm: not a regular file, skipped",
            "in/zero.acm: not a regular file, skipped",
        ])
        self.assertIn(b"2 converted, 0 failed, 4 skipped", r.stderr)
        self.assertEqual(files_under(self.path("out")), ["a.wav", "sub/b.wav"])

    def test_a_folder_without_acm_files_is_an_error(self):
        os.makedirs(self.path("empty"))
        make(self.path("other", "notes.txt"))
        for folder in ("empty", "other"):
            with self.subTest(folder=folder):
                r = run(["-o", "out", folder], self.dir)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode().splitlines()[0], folder + ": no ACM files found")
                self.assertFalse(os.path.exists(self.path("out")))


class OutputFile(Scratch):
    def test_o_name_wav_names_the_one_wav(self):
        make(self.path("a.acm"), samples=4000)
        make(self.path("b.acm"))
        make(self.path("one", "c.acm"), samples=2000)
        os.makedirs(self.path("dir.wav"))
        cases = [  # arguments, status, files made (besides the inputs), frames of the first
            (["-o", "x.wav", "a.acm"], 0, ["x.wav"], 4000),
            (["-o", "Y.WaV", "a.acm"], 0, ["Y.WaV"], 4000),
            (["-o", "new/z.wav", "one"], 0, ["new/z.wav"], 2000),
            (["-o", "x.wav", "a.acm", "b.acm"], 2, [], None),
            (["-o", "x.wav", "."], 2, [], None),
            (["-o", "dir.wav", "a.acm", "b.acm"], 0, ["dir.wav/a.wav", "dir.wav/b.wav"], 4000),
        ]
        inputs = set(files_under(self.dir))
        for args, status, made, frames in cases:
            with self.subTest(args=args):
                r = run(args, self.dir)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(sorted(set(files_under(self.dir)) - inputs), made)
                if status == 2:
                    self.assertEqual(r.stderr.decode().splitlines()[1],
                                     "Try 'dravix-batch --help' for more information.")
                else:
                    with wave.open(self.path(made[0])) as w:
                        self.assertEqual(w.getnframes(), frames)
                for name in made:
                    os.remove(self.path(name))
        # An existing WAV is kept unless forced, as in a folder.
        with open(self.path("x.wav"), "wb") as f:
            f.write(b"kept")
        r = run(["-o", "x.wav", "a.acm"], self.dir)
        self.assertEqual((r.returncode, read(self.path("x.wav"))), (0, b"kept"))
        self.assertIn(b"a.acm: x.wav exists and is left as it is (--force replaces it)", r.stderr)


class Info(Scratch):
    def test_table_and_json_lines(self):
        make(self.path("in", "a.acm"), samples=44100, channels=2, rate=22050)
        make(self.path("in", "long name.ACM"), samples=11025, channels=1, rate=11025, sfad=4)
        with open(self.path("in", "bad.acm"), "wb") as f:
            f.write(b"bad")
        r = run(["--info", "in"], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"in/bad.acm: Read beyond end of file\n")
        self.assertEqual(r.stdout.decode().splitlines(), [
            "FILE              CHANNELS   RATE  SAMPLES  SECONDS  LEVELS  ROWS  SFAD",
            "in/a.acm                 2  22050    44100    1.000       4    64    no",
            "in/long name.ACM         1  11025    11025    1.000       4    64   yes",
        ])
        self.assertEqual(files_under(self.path("in")), ["a.acm", "bad.acm", "long name.ACM"])
        r = run(["--info", "--json", "in/a.acm", "in/long name.ACM"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([json.loads(line) for line in r.stdout.splitlines()], [
            {"file": "in/a.acm", "channels": 2, "rate": 22050, "samples": 44100, "seconds": 1.0,
             "levels": 4, "rows": 64, "sfad": False},
            {"file": "in/long name.ACM", "channels": 1, "rate": 11025, "samples": 11025, "seconds": 1.0,
             "levels": 4, "rows": 64, "sfad": True},
        ])
        # Every input has its record, failures too; a name that is not
        # UTF-8 has U+FFFD in "file" and its bytes in "file_bytes".
        odd = b"in/caf\xe9 \xff\xc3.acm"
        with open(os.path.join(os.fsencode(self.dir), odd), "wb") as f:
            f.write(read(self.path("in", "a.acm")))
        r = subprocess.run([os.fsencode(BATCH), b"--info", b"--json", b"in/bad.acm", odd, "in/é.acm".encode()],
                           cwd=self.dir, capture_output=True)
        self.assertEqual(r.returncode, 1)
        records = [json.loads(line.decode("utf-8", "strict")) for line in r.stdout.splitlines()]
        self.assertEqual(records[0], {"file": "in/bad.acm", "error": "Read beyond end of file"})
        self.assertEqual(records[1]["file"], odd.decode("utf-8", "replace"))
        self.assertEqual(base64.b64decode(records[1]["file_bytes"]), odd)
        self.assertEqual(records[1]["samples"], 44100)
        self.assertEqual(records[2], {"file": "in/é.acm", "error": "File not found"})
        # Standard input, read past its SFAD prefix.
        with open(self.path("in", "long name.ACM"), "rb") as f:
            r = run(["--info", "--json", "-"], self.dir, stdin=f)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["file"], "-")
        self.assertEqual((json.loads(r.stdout)["samples"], json.loads(r.stdout)["sfad"]), (11025, True))


class CommandLine(Scratch):
    def test_usage_errors_exit_2_with_a_hint(self):
        make(self.path("a.acm"))
        make(self.path("b.acm"))
        for args in (["--bogus", "a.acm"], ["-x", "a.acm"], [], ["-o", "-", "a.acm", "b.acm"], ["-j", "0", "a.acm"],
                     ["-j"], ["--classic", "--rate", "8000", "a.acm"], ["--help=yes"], ["-", "-"],
                     ["--forcex", "a.acm"], ["--for=yes", "a.acm"], ["-fj"], ["-jq", "a.acm"], ["--rate"],
                     ["--=x", "a.acm"], ["--cl", "a.acm"]):
            with self.subTest(args=args):
                r = run(args, self.dir)
                self.assertEqual(r.returncode, 2)
                lines = r.stderr.decode().splitlines()
                self.assertEqual(len(lines), 2, lines)
                self.assertEqual(lines[1], "Try 'dravix-batch --help' for more information.")
                self.assertEqual(r.stdout, b"")
        self.assertEqual(files_under(self.dir), ["a.acm", "b.acm"])
        # A folder of two files to standard output.
        os.makedirs(self.path("two"))
        for name in ("a.acm", "b.acm"):
            os.rename(self.path(name), self.path("two", name))
        r = run(["-o", "-", "two"], self.dir)
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        self.assertIn(b"two holds 2 ACM files", r.stderr)

    def test_gnu_style_options(self):
        make(self.path("a.acm"), samples=6000, channels=2, rate=44100)
        # A file whose name looks like an option, reached after "--".
        os.link(self.path("a.acm"), self.path("-f"))
        cases = [  # arguments (OUT: the output folder), WAV written, (channels, rate), quiet
            (["-qfj2", "-oOUT", "--rate=8000", "--", "a.acm"], "a.wav", (2, 8000), True),
            (["--for", "--out", "OUT", "--ra", "8000", "a.acm"], "a.wav", (2, 8000), False),
            (["a.acm", "--output=OUT", "--fo", "--chan=1"], "a.wav", (1, 44100), False),
            (["--classic", "-fo", "OUT", "a.acm"], "a.wav", (2, 22050), False),
            (["--classic-", "--output", "OUT", "-f", "a.acm"], "a.wav", (1, 22050), False),
            (["--qui", "--jobs", "1", "-j3", "-oOUT", "--fail", "--", "-f"], "-f.wav", (2, 44100), True),
            (["-fqo", "OUT", "a.acm"], "a.wav", (2, 44100), True),
        ]
        for i, (args, made, fmt, quiet) in enumerate(cases):
            with self.subTest(args=args):
                out = "out%d" % i
                os.makedirs(self.path(out))
                with open(self.path(out, "a.wav"), "wb") as f:
                    f.write(b"kept unless forced")
                r = run([a.replace("OUT", out) for a in args], self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr == b"", quiet, r.stderr)
                self.assertIn(made, os.listdir(self.path(out)))
                with wave.open(self.path(out, made)) as w:
                    self.assertEqual((w.getnchannels(), w.getframerate()), fmt)
                if made != "a.wav":  # not forced: the other WAV is left alone
                    self.assertEqual(read(self.path(out, "a.wav")), b"kept unless forced")

    def test_an_ambiguous_abbreviation_names_the_candidates(self):
        make(self.path("a.acm"))
        for prefix, candidates in (("--c", "--channels, --classic, --classic-mono"), ("--f", "--force, --fail-fast")):
            with self.subTest(prefix=prefix):
                r = run([prefix, "a.acm"], self.dir)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr.decode().splitlines(), [
                    "dravix-batch: option %s is ambiguous; it could be %s" % (prefix, candidates),
                    "Try 'dravix-batch --help' for more information.",
                ])
        self.assertEqual(files_under(self.dir), ["a.acm"])

    def test_help_and_version(self):
        r = run(["--help"], self.dir)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith(b"Usage: dravix-batch [OPTION]... INPUT..."))
        r = run(["-V"], self.dir)
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^dravix-batch \d+\.\d+\n$")


def main():
    global BATCH, DRAVIX, MAKER
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", required=True)
    parser.add_argument("--dravix", required=True)
    parser.add_argument("--maker", required=True)
    args, rest = parser.parse_known_args()
    BATCH, DRAVIX, MAKER = (os.path.abspath(p) for p in (args.batch, args.dravix, args.maker))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
