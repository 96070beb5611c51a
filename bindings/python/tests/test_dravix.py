# SPDX-License-Identifier: MIT
"""Tests of the installed dravix package, run by bindings/python/tests/run.

The samples are compared with what the dravix program writes (its WAV's
data) and with the library's C interface (dravix_python_probe), on the
bundled sample and on streams from the fixture writer
(dravix_python_fixtures). The programs come from the environment:
DRAVIX_TEST_PROGRAM, DRAVIX_TEST_BATCH, DRAVIX_TEST_PROBE, DRAVIX_TEST_FIXTURES and
DRAVIX_TEST_SOURCE (the project's source tree)."""

import importlib.metadata
import io
import mmap
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import warnings

import numpy as np

import dravix

ENV = {name: os.environ.get("DRAVIX_TEST_" + name.upper())
       for name in ("program", "batch", "probe", "fixtures", "source")}
VARIANT_FLAGS = {"standard": "-m", "levcorp": "-l", "rus": "-r"}
VARIANT_CODES = {"standard": "0", "levcorp": "1", "rus": "2"}


class Stream:
    """One test input: its path, variant and kind, and the samples of the
    library (the probe) and of the program (its WAV)."""

    def __init__(self, path, variant, kind):
        self.path, self.variant, self.kind = path, variant, kind
        self.name = os.path.basename(path)
        with open(path, "rb") as f:
            self.bytes = f.read()

    def header(self):
        """channels, rate, sample count, levels, rows, SFAD prefix, read from
        the bytes here (not through the library)."""
        at = 0
        if self.bytes[:4] == b"SFAD":
            at = 8 + struct.unpack_from(">I", self.bytes, 4)[0]
        count, channels, rate, packed = struct.unpack_from("<IHHH", self.bytes, at + 4)
        return channels, rate, count, packed & 15, packed >> 4, at > 0


def probe(path, variant, scratch):
    """The library's samples (int16, interleaved), header line and damage."""
    raw = os.path.join(scratch, "probe.raw")
    run = subprocess.run([ENV["probe"], path, VARIANT_CODES[variant], raw], capture_output=True, text=True)
    lines = run.stdout.splitlines()
    if run.returncode == 3:
        return None, lines[0], None
    if run.returncode != 0:
        raise AssertionError(f"probe {path}: status {run.returncode}: {run.stderr}")
    samples = np.fromfile(raw, dtype="<i2")
    return samples, [int(v) for v in lines[0].split()], [int(v) for v in lines[1].split()]


def program(path, variant, scratch):
    """The program's samples (its WAV's data chunk) and its console text."""
    work = tempfile.mkdtemp(dir=scratch)
    run = subprocess.run([ENV["program"], path, VARIANT_FLAGS[variant]], cwd=work, capture_output=True)
    wavs = [name for name in os.listdir(work) if name.endswith(".wav")]
    if run.returncode != 0:
        return None, run.stdout.decode("latin-1")
    with open(os.path.join(work, wavs[0]), "rb") as f:
        wav = f.read()
    assert wav[36:40] == b"data", "the program's WAV has no data chunk at byte 36"
    (size,) = struct.unpack_from("<I", wav, 40)
    return np.frombuffer(wav[44:44 + size], dtype="<i2"), run.stdout.decode("latin-1")


def program_error(path, scratch):
    """The message the program prints after "Error: " for path."""
    _, console = program(path, "standard", scratch)
    match = re.search(r"Error: (.*?)\r?\n", console)
    assert match, f"the program printed no error for {path}: {console!r}"
    return match.group(1)


def frames_of(samples, channels):
    whole = len(samples) // channels * channels
    shaped = samples[:whole].reshape(-1, channels)
    return shaped[:, 0] if channels == 1 else shaped


STREAMS = {}
SCRATCH = None


def setUpModule():
    global SCRATCH
    missing = [name for name, value in ENV.items() if not value]
    if missing:
        raise unittest.SkipTest("set " + ", ".join("DRAVIX_TEST_" + m.upper() for m in missing) +
                                " (bindings/python/tests/run does)")
    SCRATCH = tempfile.mkdtemp(prefix="dravix-python-")
    fixtures = os.path.join(SCRATCH, "fixtures")
    os.mkdir(fixtures)
    subprocess.run([ENV["fixtures"], fixtures], check=True)
    entries = [(os.path.join(ENV["source"], "samples", "chord.acm"), "standard", "clean")]
    with open(os.path.join(fixtures, "manifest.txt")) as manifest:
        entries += [(os.path.join(fixtures, name), variant, kind)
                    for name, variant, kind in (line.split() for line in manifest)]
    for path, variant, kind in entries:
        stream = Stream(path, variant, kind)
        stream.library, stream.info, stream.damage = probe(path, variant, SCRATCH)
        stream.program, _ = program(path, variant, SCRATCH)
        STREAMS[stream.name] = stream


def tearDownModule():
    if SCRATCH:
        shutil.rmtree(SCRATCH, ignore_errors=True)


def expected(name):
    """The frames of a stream as the library decodes it (int16)."""
    stream = STREAMS[name]
    return frames_of(stream.library, stream.header()[0])


class Samples(unittest.TestCase):
    def test_every_stream_equals_the_library_and_the_program(self):
        self.assertGreater(len(STREAMS), 40)
        for name, stream in STREAMS.items():
            with self.subTest(name):
                data, rate = dravix.read(stream.path, dtype="int16", variant=stream.variant)
                channels = stream.header()[0]
                np.testing.assert_array_equal(data, frames_of(stream.library, channels))
                self.assertEqual(rate, stream.header()[1])
                if stream.kind != "damaged":
                    # The program writes the samples the library delivers.
                    np.testing.assert_array_equal(stream.library, stream.program)

    def test_header_values(self):
        for name, stream in STREAMS.items():
            with self.subTest(name):
                channels, rate, count, levels, rows, sfad = stream.header()
                got = dravix.info(stream.path, variant=stream.variant)
                self.assertEqual(got, dravix.Info(stream.path, rate, channels, count // channels,
                                                  count // channels / rate, levels, rows, sfad))
                self.assertEqual(got.frames, len(dravix.read(stream.path, dtype="int16",
                                                             variant=stream.variant)[0]))
        self.assertTrue(dravix.info(STREAMS["tone-sfad.acm"].path).sfad_prefix)

    def test_shapes(self):
        mono, stereo = STREAMS["tone-mono.acm"], STREAMS["tone-stereo.acm"]
        self.assertEqual(dravix.read(mono.path)[0].shape, (50000,))
        self.assertEqual(dravix.read(mono.path, always_2d=True)[0].shape, (50000, 1))
        self.assertEqual(dravix.read(stereo.path)[0].shape, (30001, 2))
        self.assertEqual(dravix.read(stereo.path, always_2d=True)[0].shape, (30001, 2))
        # A count that ends inside a frame: the last whole frame ends it.
        self.assertEqual(dravix.read(STREAMS["tone-stereo-odd.acm"].path)[0].shape, (20000, 2))

    def test_every_dtype(self):
        for name in ("tone-mono.acm", "tone-stereo.acm"):
            exact = expected(name)
            wanted = {
                "int16": exact,
                "int32": exact.astype(np.int32) * 65536,
                "float32": exact.astype(np.float32) / np.float32(32768),
                "float64": exact.astype(np.float64) / 32768,
            }
            for dtype, want in wanted.items():
                with self.subTest(name=name, dtype=dtype):
                    data, _ = dravix.read(STREAMS[name].path, dtype=dtype)
                    self.assertEqual(data.dtype, np.dtype(dtype))
                    np.testing.assert_array_equal(data, want)
                    # Into a given array: C order, Fortran order, a strided view.
                    shape = (len(want),) + want.shape[1:]
                    for out in (np.zeros(shape, dtype), np.zeros(shape, dtype, order="F"),
                                np.zeros((2 * len(want),) + want.shape[1:], dtype)[::2]):
                        got, _ = dravix.read(STREAMS[name].path, out=out)
                        self.assertIs(got, out)
                        np.testing.assert_array_equal(out, want)
        self.assertEqual(dravix.read(STREAMS["tone-mono.acm"].path)[0].dtype, np.float64)

    def test_int16_is_decoded_into_the_callers_array(self):
        exact = expected("tone-stereo.acm")
        out = np.full((len(exact) + 5, 2), 7, np.int16)
        with dravix.SoundFile(STREAMS["tone-stereo.acm"].path) as f:
            got = f.read(out=out)
        self.assertTrue(np.shares_memory(got, out))
        np.testing.assert_array_equal(got, exact)
        np.testing.assert_array_equal(out[len(exact):], 7)

    def test_every_kind_of_source(self):
        stream = STREAMS["tone-sfad.acm"]
        want = expected("tone-sfad.acm")

        class ReadOnly:
            """A file object with read alone: no readinto, no seek."""

            def __init__(self, data):
                self._data = io.BytesIO(data)

            def read(self, size):
                return self._data.read(min(size, 333))

        def write_to(target):
            def write():
                with (os.fdopen(target, "wb") if isinstance(target, int) else open(target, "wb")) as w:
                    w.write(stream.bytes)

            threading.Thread(target=write, daemon=True).start()

        def pipe():
            reader, writer = os.pipe()
            write_to(writer)
            return os.fdopen(reader, "rb")

        def named_pipe():
            path = os.path.join(tempfile.mkdtemp(dir=SCRATCH), "fifo.acm")
            os.mkfifo(path)
            write_to(path)
            return path

        with open(stream.path, "rb") as f, open(stream.path, "rb", buffering=0) as unbuffered, \
                open(stream.path, "rb") as mapped_file:
            mapped = mmap.mmap(mapped_file.fileno(), 0, access=mmap.ACCESS_READ)
            # Each source, and whether it can seek backward.
            sources = {
                "str": (stream.path, True),
                "bytes path": (os.fsencode(stream.path), True),
                "pathlib": (pathlib.Path(stream.path), True),
                "bytearray": (bytearray(stream.bytes), True),
                "memoryview": (memoryview(stream.bytes), True),
                "numpy bytes": (np.frombuffer(stream.bytes, np.uint8), True),
                "mmap": (mapped, True),
                "BytesIO": (io.BytesIO(stream.bytes), True),
                "file": (f, True),
                "unbuffered file": (unbuffered, True),
                "read alone": (ReadOnly(stream.bytes), False),
                "pipe": (pipe(), False),
                "named pipe path": (named_pipe(), False),
            }
            for label, (source, seekable) in sources.items():
                with self.subTest(label):
                    with dravix.SoundFile(source) as sf:
                        self.assertTrue(sf.sfad_prefix)
                        self.assertEqual(sf.seekable(), seekable)
                        np.testing.assert_array_equal(sf.read(dtype="int16"), want)
            sources["pipe"][0].close()
            mapped.close()

    def test_a_file_object_is_read_from_its_position(self):
        stream = STREAMS["tone-mono.acm"]
        source = io.BytesIO(b"junk" + stream.bytes)
        source.seek(4)
        with dravix.SoundFile(source) as f:
            self.assertTrue(f.seekable())
            np.testing.assert_array_equal(f.read(1000, dtype="int16"), expected("tone-mono.acm")[:1000])
            f.seek(10)  # back: the object is read again from where it stood
            np.testing.assert_array_equal(f.read(10, dtype="int16"), expected("tone-mono.acm")[10:20])


class Seeking(unittest.TestCase):
    TARGETS = [0, 1, 70000, 65535, 65536, 600000 - 1, 131072 + 3, 5, 300000, 299999, 600000, 0, 420001]

    def check_seeks(self, f, want, targets, length=777):
        for target in targets:
            self.assertEqual(f.seek(target), target)
            self.assertEqual(f.tell(), target)
            got = f.read(length, dtype="int16")
            np.testing.assert_array_equal(got, want[target:target + length], f"after a seek to {target}")
            self.assertEqual(f.tell(), min(target + length, len(want)))

    def test_exact_seeks_and_tell(self):
        stream = STREAMS["tone-long.acm"]
        want = expected("tone-long.acm")
        for label, source in (("path", stream.path), ("memory", bytearray(stream.bytes)),
                              ("seekable file object", io.BytesIO(stream.bytes))):
            with self.subTest(label), dravix.SoundFile(source) as f:
                self.assertTrue(f.seekable())
                self.check_seeks(f, want, self.TARGETS)

    def test_seeks_on_a_stereo_file(self):
        want = expected("tone-stereo.acm")
        with dravix.SoundFile(STREAMS["tone-stereo.acm"].path) as f:
            self.check_seeks(f, want, [3, 30000, 0, 1234, 30001])

    def test_whence(self):
        want = expected("tone-long.acm")
        with dravix.SoundFile(STREAMS["tone-long.acm"].path) as f:
            f.seek(1000)
            self.assertEqual(f.seek(-300, dravix.SEEK_CUR), 700)
            np.testing.assert_array_equal(f.read(3, dtype="int16"), want[700:703])
            self.assertEqual(f.seek(-10, dravix.SEEK_END), len(want) - 10)
            np.testing.assert_array_equal(f.read(dtype="int16"), want[-10:])
            self.assertEqual(len(f.read(dtype="int16")), 0)
            for bad in ((-1, dravix.SEEK_SET), (len(want) + 1, dravix.SEEK_SET), (1, dravix.SEEK_END)):
                with self.assertRaisesRegex(ValueError, "outside the file"):
                    f.seek(*bad)
            with self.assertRaisesRegex(ValueError, "whence"):
                f.seek(0, 7)

    def test_a_stream_that_cannot_seek_goes_forward_only(self):
        stream = STREAMS["tone-long.acm"]
        want = expected("tone-long.acm")

        class Forward(io.RawIOBase):
            def __init__(self):
                self._data = io.BytesIO(stream.bytes)

            def readable(self):
                return True

            def readinto(self, buffer):
                return self._data.readinto(buffer)

        with dravix.SoundFile(Forward()) as f:
            self.assertFalse(f.seekable())
            self.check_seeks(f, want, [0, 5000, 70000, 400000])
            with self.assertRaises(dravix.Error) as caught:
                f.seek(10)
            self.assertEqual(str(caught.exception),
                             "The stream cannot seek backward: it is read once, in order")
            self.assertEqual(caught.exception.status, 4)

    def test_read_start_stop_frames(self):
        path = STREAMS["tone-long.acm"].path
        want = expected("tone-long.acm")
        n = len(want)
        cases = [
            (dict(start=1000), want[1000:]),
            (dict(start=1000, stop=2000), want[1000:2000]),
            (dict(start=1000, frames=5), want[1000:1005]),
            (dict(start=-7), want[-7:]),
            (dict(stop=-n + 3), want[:3]),
            (dict(start=500, stop=100), want[:0]),
            (dict(start=n - 3, frames=10), want[-3:]),
            (dict(frames=n + 10), want),
        ]
        for kwargs, result in cases:
            with self.subTest(**kwargs):
                np.testing.assert_array_equal(dravix.read(path, dtype="int16", **kwargs)[0], result)
        padded, _ = dravix.read(path, start=n - 3, frames=10, dtype="int16", fill_value=-9)
        np.testing.assert_array_equal(padded, np.concatenate([want[-3:], np.full(7, -9, np.int16)]))
        with self.assertRaisesRegex(TypeError, "Only one of"):
            dravix.read(path, frames=3, stop=10)


class Blocks(unittest.TestCase):
    @staticmethod
    def expected_blocks(frames, blocksize, overlap, fill_value):
        """soundfile's blocks: each begins blocksize - overlap frames after the
        one before, while it holds frames not yet given."""
        step = blocksize - overlap
        result, start = [], 0
        while start == 0 and len(frames) > 0 or start + overlap < len(frames):
            block = frames[start:start + blocksize]
            if fill_value is not None and len(block) < blocksize:
                pad = np.full((blocksize - len(block),) + frames.shape[1:], fill_value, frames.dtype)
                block = np.concatenate([block, pad])
            result.append(block)
            start += step
        return result

    def test_blocks(self):
        cases = [
            ("tone-mono.acm", 4096, 0, None),
            ("tone-mono.acm", 4096, 1024, None),
            ("tone-mono.acm", 4096, 1024, 0),
            ("tone-mono.acm", 60000, 100, None),
            ("tone-mono.acm", 60000, 100, 3),
            ("tone-mono.acm", 1, 0, None),
            ("tone-stereo.acm", 1000, 999, None),
            ("tone-stereo.acm", 7777, 13, -1),
            ("geometry-3-2.acm", 10, 5, None),
        ]
        for name, blocksize, overlap, fill in cases:
            with self.subTest(name=name, blocksize=blocksize, overlap=overlap, fill_value=fill):
                frames = expected(name)
                want = self.expected_blocks(frames, blocksize, overlap, fill)
                got = list(dravix.blocks(STREAMS[name].path, blocksize, overlap, dtype="int16", fill_value=fill))
                self.assertEqual(len(got), len(want))
                for a, b in zip(got, want):
                    np.testing.assert_array_equal(a, b)
                # The same into one array of the caller's, as floats.
                want = self.expected_blocks(frames / np.float32(32768), blocksize, overlap, fill)
                out = np.empty((blocksize,) + frames.shape[1:], np.float32)
                count = 0
                for block, b in zip(dravix.blocks(STREAMS[name].path, overlap=overlap, fill_value=fill, out=out),
                                    want):
                    self.assertTrue(np.shares_memory(block, out))
                    np.testing.assert_array_equal(block, b)
                    count += 1
                self.assertEqual(count, len(want))

    def test_blocks_between_start_and_stop(self):
        path = STREAMS["tone-long.acm"].path
        want = expected("tone-long.acm")[123456:200000]
        got = np.concatenate([b[50:] if i else b for i, b in enumerate(
            dravix.blocks(path, 5000, 50, start=123456, stop=200000, dtype="int16"))])
        np.testing.assert_array_equal(got, want)
        with dravix.SoundFile(path) as f:
            f.seek(599990)
            self.assertEqual([b.shape for b in f.blocks(4, always_2d=True)], [(4, 1), (4, 1), (2, 1)])
            # Frames asked for past the end are fill, as soundfile gives them.
            f.seek(599997)
            blocks = [b.tolist() for b in f.blocks(4, frames=10, fill_value=0, dtype="int16")]
            self.assertEqual(blocks, [expected("tone-long.acm")[-3:].tolist() + [0], [0] * 4, [0] * 4])

    def test_block_arguments(self):
        path = STREAMS["tone-mono.acm"].path
        for kwargs, error, text in (
                (dict(), TypeError, "One of"),
                (dict(blocksize=4, out=np.empty(4)), TypeError, "Only one of"),
                (dict(blocksize=4, overlap=4), ValueError, "overlap"),
                (dict(blocksize=0), ValueError, "blocksize"),
        ):
            with self.subTest(**{k: v for k, v in kwargs.items() if k != "out"}):
                with self.assertRaisesRegex(error, text):
                    next(dravix.blocks(path, **kwargs))


class Errors(unittest.TestCase):
    def test_messages_are_the_programs(self):
        scratch = tempfile.mkdtemp(dir=SCRATCH)
        garbage = os.path.join(scratch, "garbage.acm")
        with open(garbage, "wb") as f:
            f.write(b"this is no ACM stream at all\n")
        truncated = os.path.join(scratch, "truncated.acm")
        with open(truncated, "wb") as f:
            f.write(STREAMS["tone-mono.acm"].bytes[:9])
        missing = os.path.join(scratch, "missing.acm")
        for path in (missing, garbage, truncated):
            with self.subTest(os.path.basename(path)):
                message = program_error(path, scratch)
                _, library_message, _ = probe(path, "standard", scratch)
                self.assertEqual(library_message, "error 1 " + message)
                sources = [path]
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        data = f.read()
                    sources += [bytearray(data), io.BytesIO(data)]
                for source in sources:
                    with self.assertRaises(dravix.Error) as caught:
                        dravix.read(source)
                    self.assertEqual(str(caught.exception), message)
                    self.assertIsInstance(caught.exception, RuntimeError)
                    self.assertEqual(caught.exception.status, 1)
        self.assertEqual(program_error(missing, scratch), "File not found")
        self.assertEqual(program_error(garbage, scratch), "File does not appear to be a valid ACM file")

    def test_a_failing_file_object(self):
        data = STREAMS["tone-long.acm"].bytes

        class Failing(io.RawIOBase):
            def __init__(self, fail_at):
                self._data, self._fail_at = io.BytesIO(data), fail_at

            def readable(self):
                return True

            def readinto(self, buffer):
                if self._data.tell() >= self._fail_at:
                    raise OSError(5, "Input/output error")
                return self._data.readinto(buffer)

        for fail_at in (0, len(data) // 2):
            with self.subTest(fail_at=fail_at):
                with self.assertRaises(dravix.Error) as caught:
                    dravix.read(Failing(fail_at), dtype="int16")
                self.assertEqual(str(caught.exception),
                                 "The read function failed: OSError: [Errno 5] Input/output error")
                self.assertIsInstance(caught.exception.__cause__, OSError)

        class Interrupted(Failing):
            def readinto(self, buffer):
                raise KeyboardInterrupt

        with self.assertRaises(KeyboardInterrupt):
            dravix.read(Interrupted(0))

    def test_file_objects_that_break_the_read_contract(self):
        data = STREAMS["tone-stereo.acm"].bytes

        class Readinto:
            def __init__(self, answer):
                self._answer = answer

            def readinto(self, buffer):
                return self._answer(len(buffer))

        class Read:
            def __init__(self, answer):
                self._data, self._answer = io.BytesIO(data), answer

            def read(self, size):
                return self._answer(self._data.read(size), size)

        for source, message in (
                (Readinto(lambda size: size + 100), "ValueError: readinto returned 104 bytes for a buffer of 4"),
                (Readinto(lambda size: -5), "ValueError: readinto returned -5 bytes for a buffer of 4"),
                (Readinto(lambda size: "4"), "TypeError: readinto returned str, not a byte count"),
                (Read(lambda got, size: got + b"x" * 100), "ValueError: read returned 104 bytes for a buffer of 4"),
                (Read(lambda got, size: got.decode("latin-1")), "TypeError: the file object must be opened in binary mode"),
                (Read(lambda got, size: None), "BlockingIOError: the file object has no data ready"),
        ):
            with self.subTest(message):
                # ctypes reports a callback result it cannot convert as an
                # unraisable exception; none must come.
                unraisable = []
                hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
                try:
                    with self.assertRaises(dravix.Error) as caught:
                        dravix.read(source, dtype="int16")
                finally:
                    sys.unraisablehook = hook
                self.assertEqual(str(caught.exception), "The read function failed: " + message)
                self.assertEqual(unraisable, [])
        # Any bytes-like object is data.
        for kind in (memoryview, lambda got: np.frombuffer(got, np.uint8)):
            read, _ = dravix.read(Read(lambda got, size: kind(got)), dtype="int16")
            np.testing.assert_array_equal(read, expected("tone-stereo.acm"))

    def test_keyboard_interrupt_during_a_long_read(self):
        # 2^29 samples (a header alone: silence to the end), a second or
        # more to decode; the interrupt comes at the next step, and the file
        # reads on from where it stopped.
        path = os.path.join(tempfile.mkdtemp(dir=SCRATCH), "long.acm")
        with open(path, "wb") as f:
            f.write(b"\x97\x28\x03\x01" + struct.pack("<IHHH", 1 << 29, 1, 22050, 4 | 64 << 4))
        for dtype in ("int16", "float32"):
            with self.subTest(dtype), dravix.SoundFile(path) as f:
                timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
                timer.start()
                try:
                    with self.assertRaises(KeyboardInterrupt):
                        f.read(dtype=dtype)
                finally:
                    timer.join()
                stopped = f.tell()
                self.assertLess(stopped, f.frames)
                np.testing.assert_array_equal(f.read(1000, dtype="int16"), np.zeros(1000, np.int16))
                self.assertEqual(f.tell(), stopped + 1000)

    def test_wrong_arguments(self):
        path = STREAMS["tone-stereo.acm"].path
        with open(path) as text:
            with self.assertRaisesRegex(TypeError, "binary mode"):
                dravix.SoundFile(text)
        for call, error, text in (
                (lambda: dravix.SoundFile(path, variant="vorbis"), ValueError, "unknown variant 'vorbis'"),
                (lambda: dravix.read(path, dtype="uint8"), ValueError, "dtype must be one of"),
                (lambda: dravix.read(path, dtype=">i2"), ValueError, "dtype must be one of"),
                (lambda: dravix.read(path, out=np.empty(10, np.int16)), ValueError, r"needs \(frames, 2\)"),
                (lambda: dravix.read(path, out=np.empty((10, 3), np.int16)), ValueError, "shape"),
                (lambda: dravix.read(path, out=np.empty((10, 2), np.uint8)), ValueError, "dtype"),
                (lambda: dravix.read(path, out=[0, 0]), TypeError, "numpy array"),
                (lambda: dravix.read(42), TypeError, "not int"),
                (lambda: dravix.read(STREAMS["tone-mono.acm"].bytes), ValueError, r"memoryview\(data\)"),
        ):
            with self.subTest(text):
                with self.assertRaisesRegex(error, text):
                    call()

    def test_a_closed_file(self):
        f = dravix.SoundFile(STREAMS["tone-stereo.acm"].path)
        self.assertFalse(f.closed)
        f.close()
        f.close()
        self.assertTrue(f.closed)
        for call in (f.read, f.tell, lambda: f.seek(0), lambda: next(f.blocks(10))):
            with self.assertRaisesRegex(dravix.Error, "closed file"):
                call()


class Damage(unittest.TestCase):
    def test_a_damaged_stream_reads_as_silence_and_says_where(self):
        stream = STREAMS["damaged.acm"]
        # Block 5 of 10 blocks of 1024 samples, two channels.
        self.assertEqual(stream.damage, [1, 5, 5 * 1024, 5 * 1024])
        block, first, silent = 5, 5 * 512, 5 * 512
        want = expected("damaged.acm")
        np.testing.assert_array_equal(want[first:], 0)
        np.testing.assert_array_equal(want[:first], frames_of(stream.program, 2)[:first])
        with dravix.SoundFile(stream.path) as f:
            self.assertIsNone(f.damage)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                head = f.read(first, dtype="int16")
                self.assertEqual(caught, [])
                rest = f.read(dtype="int16")
                f.seek(0)
                f.read(dtype="int16")
            self.assertEqual([w.category for w in caught], [dravix.DamagedStreamWarning])
            self.assertEqual(caught[0].filename, __file__)
            # dravix-batch's words for the same file.
            with tempfile.TemporaryDirectory() as out:
                run = subprocess.run([ENV["batch"], "-o", out, stream.path], capture_output=True, text=True)
            said = [line for line in run.stderr.splitlines() if ": damaged: " in line]
            self.assertEqual(len(said), 1, run.stderr)
            self.assertEqual(str(caught[0].message), said[0])
            self.assertEqual(f.damage, dravix.Damage(block, first, silent))
            self.assertEqual(caught[0].message.damage, f.damage)
        np.testing.assert_array_equal(np.concatenate([head, rest]), want)
        # The same through a read function.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with dravix.SoundFile(io.BytesIO(stream.bytes)) as f:
                np.testing.assert_array_equal(f.read(dtype="int16"), want)
                self.assertEqual(f.damage, dravix.Damage(block, first, silent))
        self.assertEqual(len(caught), 1)

    def test_a_stream_cut_short_says_where_and_keeps_its_samples(self):
        # tone-mono.acm: 50000 samples in blocks of 1024 (8292 bits each
        # after the 14-byte header), cut at several lengths.
        whole = STREAMS["tone-mono.acm"].bytes
        for length, block in ((14, 0), (14 + 10 * 8292 // 8, 10), (14 + 10 * 8292 // 8 + 1, 10),
                              (len(whole) - 1, 48)):
            with self.subTest(length=length):
                path = os.path.join(SCRATCH, "cut-%d.acm" % length)
                with open(path, "wb") as f:
                    f.write(whole[:length])
                first = block * 1024
                want, _ = program(path, "standard", SCRATCH)  # dravix's samples of the same bytes
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    with dravix.SoundFile(path) as f:
                        f.seek(50000)
                        self.assertEqual(f.damage, dravix.Damage(block, first, 50000 - first, True))
                        f.seek(0)
                        np.testing.assert_array_equal(f.read(dtype="int16"), frames_of(want, 1))
                    with dravix.SoundFile(io.BytesIO(whole[:length])) as f:
                        np.testing.assert_array_equal(f.read(dtype="int16"), frames_of(want, 1))
                        self.assertEqual(f.damage, dravix.Damage(block, first, 50000 - first, True))
                self.assertEqual(len(caught), 2)
                with tempfile.TemporaryDirectory() as out:
                    run = subprocess.run([ENV["batch"], "-o", out, path], capture_output=True, text=True)
                said = [line for line in run.stderr.splitlines() if ": damaged: " in line]
                self.assertEqual(said, [str(caught[0].message)])
                self.assertIn("runs past the end of the file; the file lacks the data of the", said[0])

    def test_the_warning_can_be_an_error(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error", dravix.DamagedStreamWarning)
            with self.assertRaises(dravix.DamagedStreamWarning):
                dravix.read(STREAMS["damaged.acm"].path)
            with dravix.SoundFile(STREAMS["damaged.acm"].path) as f:
                with self.assertRaises(dravix.DamagedStreamWarning):
                    f.seek(4000)

    def test_an_undamaged_stream_says_nothing(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with dravix.SoundFile(STREAMS["tone-long.acm"].path) as f:
                f.read()
                self.assertIsNone(f.damage)


class Threads(unittest.TestCase):
    def test_two_files_on_two_threads_at_once(self):
        jobs = {
            "tone-long.acm": STREAMS["tone-long.acm"].path,
            "tone-stereo.acm": io.BytesIO(STREAMS["tone-stereo.acm"].bytes),
        }
        start = threading.Barrier(len(jobs))
        results, failures = {}, []

        def decode(name, source):
            try:
                with dravix.SoundFile(source) as f:
                    start.wait()
                    parts = []
                    while True:
                        part = f.read(1500, dtype="int16")
                        if len(part) == 0:
                            break
                        parts.append(part)
                    results[name] = np.concatenate(parts)
            except BaseException as error:  # noqa: B036 - reported below
                failures.append(error)

        threads = [threading.Thread(target=decode, args=job) for job in jobs.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        for name in jobs:
            np.testing.assert_array_equal(results[name], expected(name))


class Package(unittest.TestCase):
    def test_version_is_the_projects(self):
        with open(os.path.join(ENV["source"], "CMakeLists.txt")) as f:
            project = re.search(r"project\(Dravix VERSION ([0-9.]+)", f.read()).group(1)
        self.assertEqual(dravix.__version__, project)
        self.assertEqual(dravix.library_version(), project)
        self.assertEqual(importlib.metadata.version("dravix"), project)

    def test_the_library_is_inside_the_installed_package(self):
        package = os.path.dirname(dravix.__file__)
        self.assertFalse(package.startswith(os.path.join(ENV["source"], "")), package)
        self.assertTrue(os.path.exists(os.path.join(package, "libdravix.so")))
        self.assertTrue(os.path.exists(os.path.join(package, "py.typed")))


if __name__ == "__main__":
    unittest.main()
