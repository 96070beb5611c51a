# SPDX-License-Identifier: MIT
"""Reads ACM audio into numpy arrays, the way soundfile reads WAV files.

    >>> import dravix
    >>> data, samplerate = dravix.read("chord.acm", dtype="int16")
    >>> with dravix.SoundFile("speech.acm") as f:
    ...     f.seek(22050)
    ...     second = f.read(22050)

The decoding is done by the Dravix library (its C interface, through
ctypes), which the package carries. A file is a path (``str``, ``bytes``
or ``os.PathLike``), a bytes-like object other than ``bytes`` (``bytearray``,
``memoryview``, ``mmap``, a numpy array), or a binary file object.
"""

import ctypes
import io
import operator
import os
import sys
import threading
import warnings
from os import SEEK_CUR, SEEK_END, SEEK_SET
from typing import Any, BinaryIO, Iterator, NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _library as _c

__all__ = [
    "Damage",
    "DamagedStreamWarning",
    "Error",
    "Info",
    "SEEK_CUR",
    "SEEK_END",
    "SEEK_SET",
    "SoundFile",
    "blocks",
    "info",
    "library_version",
    "read",
]

FileLike = Union[str, bytes, "os.PathLike[Any]", bytearray, memoryview, BinaryIO, Any]
DTypeLike = Union[str, type, np.dtype]

_DTYPES = ("int16", "int32", "float32", "float64")
_SCALE = 1.0 / 32768.0
# Samples decoded at a time where they are converted on their way into
# the caller's array.
_CHUNK_SAMPLES = 1 << 15
# Samples decoded by one call of the library at most, straight into the
# caller's array: between calls, a KeyboardInterrupt comes through.
_CALL_SAMPLES = 1 << 20


def library_version() -> str:
    """The version of the decoding library the package runs on, "MAJOR.MINOR"."""
    return _c.version().decode("ascii")


# The package is built with its library from one project version.
__version__ = library_version()


class Error(RuntimeError):
    """A file that cannot be read or decoded. ``str(error)`` is the message
    the dravix program prints after "Error: " ("File not found", "File does
    not appear to be a valid ACM file", ...); ``status`` is the C interface's
    status code."""

    def __init__(self, message: str, status: int = _c.ERROR_STREAM) -> None:
        super().__init__(message)
        self.status = status


class DamagedStreamWarning(UserWarning):
    """Issued once per file when a read or seek reaches a damaged block: a
    block that stopped on a bad code (from that block's first frame to the
    end, the file reads as silence, zeros), or the first block past the end
    of a file cut short (its frames on are what the decoder makes of no
    data). ``damage`` is the file's :class:`Damage`."""

    def __init__(self, message: str, damage: "Damage") -> None:
        super().__init__(message)
        self.damage = damage


class Damage(NamedTuple):
    """Where a stream is damaged: the first block that stopped on a bad
    code (counted from 0), the frame where its samples begin, and the frames
    from there to the end, all of them silence. ``cut``: the file ends
    before its declared frames (an incomplete download or copy), the block
    being the first past the end of the data."""

    block: int
    first_frame: int
    silent_frames: int
    cut: bool = False


class Info(NamedTuple):
    """What the header of an ACM file states (see :func:`info`)."""

    name: Any
    samplerate: int
    channels: int
    frames: int
    duration: float  # seconds
    levels: int
    rows: int
    sfad_prefix: bool  # whether an SFAD prefix was skipped in front of the stream


def _variant_code(variant: str) -> int:
    try:
        return _c.VARIANTS[variant.lower()]
    except (AttributeError, KeyError):
        raise ValueError(f"unknown variant {variant!r}: use 'standard', 'levcorp' or 'rus'") from None


def _check_dtype(dtype: DTypeLike) -> np.dtype:
    try:
        checked = np.dtype(dtype)
    except TypeError:
        checked = None
    if checked is None or checked.name not in _DTYPES or not checked.isnative:
        raise ValueError(f"dtype must be one of {', '.join(map(repr, _DTYPES))}, not {dtype!r}")
    return checked


def _wav_time(seconds: float) -> str:
    millis = int(seconds * 1000 + 0.5)
    if millis >= 3600000:
        return f"{millis // 3600000}:{millis // 60000 % 60:02d}:{millis // 1000 % 60:02d}.{millis % 1000:03d}"
    return f"{millis // 60000}:{millis // 1000 % 60:02d}.{millis % 1000:03d}"


def _damage_text(raw: Any, channels: int, rate: int) -> str:
    """dravix-batch's report of a damaged stream, after "PATH: ": the block,
    where it starts in time and the samples (of all channels) that are
    silence from there to the end."""
    per_second = channels * rate
    at = raw.first_sample / per_second if per_second > 0 else 0.0
    silent = raw.silent_samples / per_second if per_second > 0 else 0.0
    if raw.cut:
        return (f"damaged: block {raw.block} (at {_wav_time(at)}) runs past the end of the file; the file lacks "
                f"the data of the {raw.silent_samples} samples from there to the end ({silent:.3f} s)")
    return (f"damaged: block {raw.block} (at {_wav_time(at)}) stops on a bad code; the {raw.silent_samples} "
            f"samples from there to the end ({silent:.3f} s) are silence")


def _caller_level() -> int:
    """The stack level of the first caller outside this module, for a
    warning issued by a function of it."""
    frame = sys._getframe(1)
    level = 1
    while frame is not None and frame.f_code.co_filename == __file__:
        frame = frame.f_back
        level += 1
    return level


class _Reader:
    """A binary file object read through the C interface's read function."""

    def __init__(self, file: Any) -> None:
        if isinstance(file, io.TextIOBase):
            raise TypeError("the file object must be opened in binary mode")
        self.file = file
        self.error: Optional[BaseException] = None
        self._readinto = getattr(file, "readinto", None)
        seekable = getattr(file, "seekable", None)
        self.seekable = bool(seekable()) if seekable is not None else False
        # A backward seek starts the stream again from here.
        self.start = file.tell() if self.seekable else 0
        self.function = _c.READ_FN(self._read)

    def _read(self, _user: Any, buffer: int, size: int) -> int:
        try:
            if self._readinto is not None:
                view = memoryview((ctypes.c_char * size).from_address(buffer)).cast("B")
                got = self._readinto(view)
                if got is None:
                    raise BlockingIOError("the file object has no data ready")
                if not isinstance(got, int):
                    raise TypeError(f"readinto returned {type(got).__name__}, not a byte count")
            else:
                data = self.file.read(size)
                if data is None:
                    raise BlockingIOError("the file object has no data ready")
                if isinstance(data, str):
                    raise TypeError("the file object must be opened in binary mode")
                if not isinstance(data, (bytes, bytearray)):
                    data = memoryview(data).tobytes()  # another bytes-like object
                got = len(data)
                if got <= size:
                    ctypes.memmove(buffer, data, got)
            if not 0 <= got <= size:
                raise ValueError(f"{'readinto' if self._readinto is not None else 'read'} returned {got} bytes "
                                 f"for a buffer of {size}")
            return got
        except BaseException as error:  # noqa: B036 - handed back to the reading thread
            self.error = error
            return -1

    def rewind(self) -> None:
        self.file.seek(self.start)


class SoundFile:
    """An open ACM file, read as soundfile.SoundFile reads a sound file.

    ``file`` is a path (``str``, ``bytes``, ``os.PathLike``), a bytes-like
    object other than ``bytes`` (kept, not copied, while the file is open), or
    a binary file object (read from its current position through its
    ``readinto`` or ``read``; where it can seek, so can the SoundFile).
    ``variant`` says how column code 31 is read: ``'standard'`` (a bad code:
    the stream is damaged from that block on), ``'levcorp'`` or ``'rus'``
    (raw blocks of those localizations, the dravix program's -l and -r).

    A SoundFile may be used by one thread at a time; different files decode
    on different threads at once (the library runs without the GIL).
    """

    mode = "r"

    def __init__(self, file: FileLike, variant: str = "standard") -> None:
        self._handle: Optional[int] = None
        self._lock = threading.Lock()
        self._memory: Optional[np.ndarray] = None
        self._reader: Optional[_Reader] = None
        self._damage: Optional[Damage] = None
        self._variant = _variant_code(variant)
        self.variant = variant.lower()
        handle = _c.new()
        if not handle:
            raise MemoryError("no memory for a decoder")
        self._handle = handle
        try:
            self.name = self._open(file)
            raw = _c.Info()
            self._check(_c.get_info(handle, ctypes.byref(raw)))
            if raw.channels < 1:
                raise Error("The header states 0 channels")
        except BaseException:
            self.close()
            raise
        self.samplerate: int = raw.rate
        self.channels: int = raw.channels
        # A sample after the last whole frame (where the header's count is
        # no multiple of the channels) is left out, as a WAV reader does.
        self.frames: int = raw.sample_count // raw.channels
        self.levels: int = raw.levels
        self.rows: int = raw.rows
        self.sfad_prefix: bool = bool(raw.sfad_prefix)
        self._seekable = bool(raw.seekable) or (self._reader is not None and self._reader.seekable)
        self._scratch: Optional[np.ndarray] = None
        self._position = ctypes.c_uint64()
        self._written = ctypes.c_size_t()

    def _open(self, file: FileLike) -> Any:
        handle = self._handle
        if isinstance(file, (str, bytes, os.PathLike)):
            path = os.fsencode(file)
            if b"\0" in path:
                if isinstance(file, bytes):
                    raise ValueError("a bytes object is read as a path, and this one holds a NUL byte: to read "
                                     "ACM data held in bytes, pass memoryview(data) or io.BytesIO(data)")
                raise ValueError("the path holds a NUL byte")
            self._check(_c.open_file(handle, path, self._variant))
            return os.fspath(file)
        try:
            view = memoryview(file)
        except TypeError:
            view = None
        if view is not None:
            # np.frombuffer keeps the buffer exported (a bytearray cannot be
            # resized under the decoder) and gives its address.
            memory = np.frombuffer(view if view.c_contiguous else view.tobytes(), dtype=np.uint8)
            self._memory = memory
            self._check(_c.open_memory(handle, memory.ctypes.data, memory.size, self._variant))
            return getattr(file, "name", None)
        if hasattr(file, "readinto") or hasattr(file, "read"):
            self._reader = _Reader(file)
            self._open_reader()
            name = getattr(file, "name", None)
            return name if isinstance(name, (str, bytes)) else None
        raise TypeError(f"file must be a path, a bytes-like object or a binary file object, not {type(file).__name__}")

    def _open_reader(self) -> None:
        self._check(_c.open_reader(self._handle, self._reader.function, None, self._variant))

    def _check(self, status: int) -> None:
        if status == _c.OK:
            return
        message = _c.message(self._handle).decode("utf-8", "replace")
        reader = self._reader
        cause = reader.error if reader is not None else None
        if cause is not None:
            reader.error = None
            if not isinstance(cause, Exception):
                raise cause  # KeyboardInterrupt, SystemExit: as they came
            message = f"The read function failed: {type(cause).__name__}: {cause}"
        raise Error(message, status) from cause

    def _check_open(self) -> None:
        if self._handle is None:
            raise Error("I/O operation on closed file", _c.ERROR_NOT_OPEN)

    # -- state

    @property
    def closed(self) -> bool:
        """Whether the file was closed."""
        return self._handle is None

    @property
    def damage(self) -> Optional[Damage]:
        """Where the stream is damaged, once a read or seek has reached the
        damaged block; None before that and for an undamaged stream."""
        return self._damage

    def seekable(self) -> bool:
        """Whether seek may go backward: files and memory, and file objects
        that can seek; not pipes and devices (by path or as objects)."""
        return self._seekable

    def __len__(self) -> int:
        return self.frames

    def __repr__(self) -> str:
        state = "closed " if self.closed else ""
        return (f"<{state}dravix.SoundFile {self.name!r}, samplerate={self.samplerate}, "
                f"channels={self.channels}, frames={self.frames}, variant={self.variant!r}>")

    def __enter__(self) -> "SoundFile":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None:
            _c.free(handle)
            self._handle = None

    def close(self) -> None:
        """Closes the file (again: nothing)."""
        with self._lock:
            if self._handle is not None:
                _c.free(self._handle)
                self._handle = None
            self._memory = None
            self._reader = None

    def _sample_position(self) -> int:
        self._check(_c.position(self._handle, ctypes.byref(self._position)))
        return self._position.value

    def tell(self) -> int:
        """The frame the next read starts at."""
        with self._lock:
            self._check_open()
            return self._sample_position() // self.channels

    def _note_damage(self) -> None:
        if self._damage is not None:
            return
        raw = _c.Damage()
        self._check(_c.get_damage(self._handle, ctypes.byref(raw)))
        if not raw.damaged:
            return
        first = raw.first_sample // self.channels
        self._damage = Damage(raw.block, first, self.frames - first, bool(raw.cut))
        text = _damage_text(raw, self.channels, self.samplerate)
        warnings.warn(
            DamagedStreamWarning(f"{self.name if self.name is not None else 'the stream'}: {text}", self._damage),
            stacklevel=_caller_level())

    # -- seeking

    def seek(self, frames: int, whence: int = SEEK_SET) -> int:
        """Makes a frame the next one read, exactly, and returns it: ``frames``
        counted from the start (SEEK_SET), from the current frame (SEEK_CUR)
        or from the end (SEEK_END). A file that is not seekable goes forward
        only."""
        frames = operator.index(frames)
        with self._lock:
            self._check_open()
            if whence == SEEK_SET:
                target = frames
            elif whence == SEEK_CUR:
                target = self._sample_position() // self.channels + frames
            elif whence == SEEK_END:
                target = self.frames + frames
            else:
                raise ValueError(f"invalid whence {whence!r}: use SEEK_SET, SEEK_CUR or SEEK_END")
            if not 0 <= target <= self.frames:
                raise ValueError(f"frame {target} is outside the file (0 to {self.frames})")
            self._seek_samples(target * self.channels)
            self._note_damage()
            return target

    def _seek_samples(self, sample: int) -> None:
        reader = self._reader
        if reader is not None and reader.seekable and sample < self._sample_position():
            # The library reads a file object once, forward; going back
            # starts it again from where it began.
            reader.rewind()
            self._open_reader()
        self._check(_c.seek(self._handle, sample))

    def _frames_between(self, start: int, stop: Optional[int], frames: int) -> int:
        """Seeks to start and returns the frames up to stop (the arguments
        of soundfile's read and blocks)."""
        if frames >= 0 and stop is not None:
            raise TypeError("Only one of {frames, stop} may be used")
        start, stop, _ = slice(start, stop).indices(self.frames)
        if stop < start:
            stop = start
        if frames < 0:
            frames = stop - start
        if start != 0:
            self.seek(start)
        return frames

    # -- reading

    def _remaining(self, frames: int, fill_value: Optional[float]) -> int:
        remaining = self.frames - self._sample_position() // self.channels
        if frames < 0 or (frames > remaining and fill_value is None):
            frames = remaining
        return frames

    def _empty(self, frames: int, always_2d: bool, dtype: np.dtype) -> np.ndarray:
        if always_2d or self.channels > 1:
            return np.empty((frames, self.channels), dtype, order="C")
        return np.empty(frames, dtype)

    def _check_out(self, out: np.ndarray) -> None:
        if not isinstance(out, np.ndarray):
            raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
        _check_dtype(out.dtype)
        if not (out.ndim == 2 and out.shape[1] == self.channels or out.ndim == 1 and self.channels == 1):
            raise ValueError(f"out has the shape {out.shape}; a file of {self.channels} channel(s) needs "
                             f"(frames, {self.channels})" + (" or (frames,)" if self.channels == 1 else ""))
        if not out.flags.writeable:
            raise ValueError("out is read-only")

    def _decode(self, address: int, count: int) -> int:
        """Decodes up to count samples to address; fewer only at the end."""
        handle, written = self._handle, self._written
        done = 0
        while done < count:
            want = min(count - done, _CALL_SAMPLES)
            self._check(_c.read(handle, address + 2 * done, want, ctypes.byref(written)))
            if written.value == 0:
                break
            done += written.value
        return done

    def _read_into(self, out: np.ndarray, frames: int) -> int:
        """Reads up to frames frames into the front of out; returns how many."""
        channels = self.channels
        if frames <= 0:
            return 0
        if out.dtype == np.int16 and out.flags.c_contiguous:
            # Straight into the array's memory.
            return self._decode(out.ctypes.data, frames * channels) // channels
        if self._scratch is None:
            self._scratch = np.empty(max(channels, _CHUNK_SAMPLES // channels * channels), np.int16)
        scratch = self._scratch
        flat = out.reshape(len(out), channels) if out.ndim == 1 else out
        step = len(scratch) // channels
        done = 0
        while done < frames:
            want = min(step, frames - done)
            got = self._decode(scratch.ctypes.data, want * channels) // channels
            if got == 0:
                break
            chunk = scratch[:got * channels].reshape(got, channels)
            target = flat[done:done + got]
            if out.dtype.kind == "f":
                np.multiply(chunk, _SCALE, out=target, dtype=out.dtype, casting="unsafe")
            elif out.dtype == np.int32:
                np.left_shift(chunk, 16, out=target, dtype=np.int32, casting="unsafe")
            else:
                target[...] = chunk
            done += got
            if got < want:
                break
        return done

    def read(self, frames: int = -1, dtype: DTypeLike = "float64", always_2d: bool = False,
             fill_value: Optional[float] = None, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Reads frames from the current one on (all that remain by default)
        as an array shaped (frames,) for one channel and (frames, channels)
        otherwise, or (frames, channels) always with ``always_2d``.

        ``dtype``: ``'int16'`` gives the samples exactly; ``'int32'`` gives
        them times 65536; ``'float32'`` and ``'float64'`` give them divided by
        32768 (-1.0 to 1.0), as soundfile reads 16-bit audio. Fewer frames
        come back at the end, unless ``fill_value`` is given: the array is
        then filled up with it to the frames asked for. With ``out`` the
        frames go into that array (its dtype and at most its length) and
        the part of it filled is returned.
        """
        frames = operator.index(frames)
        with self._lock:
            self._check_open()
            if out is None:
                dtype = _check_dtype(dtype)
                frames = self._remaining(frames, fill_value)
                out = self._empty(frames, always_2d, dtype)
            else:
                self._check_out(out)
                if frames < 0 or frames > len(out):
                    frames = len(out)
                frames = min(frames, self._remaining(frames, None))
            got = self._read_into(out, frames)
            self._note_damage()
        if len(out) > got:
            if fill_value is None:
                out = out[:got]
            else:
                out[got:] = fill_value
        return out

    def blocks(self, blocksize: Optional[int] = None, overlap: int = 0, frames: int = -1,
               dtype: DTypeLike = "float64", always_2d: bool = False, fill_value: Optional[float] = None,
               out: Optional[np.ndarray] = None) -> Iterator[np.ndarray]:
        """Yields the frames from the current one on in blocks of blocksize
        frames (the last one shorter, unless ``fill_value`` fills it up),
        each block starting with the last ``overlap`` frames of the one
        before. With ``out`` every block is that array, filled again (its
        length is the block size); otherwise each block is a new array."""
        self._check_open()
        if out is None:
            if blocksize is None:
                raise TypeError("One of {blocksize, out} must be specified")
            dtype = _check_dtype(dtype)
            blocksize = operator.index(blocksize)
            copy = True
        else:
            if blocksize is not None:
                raise TypeError("Only one of {blocksize, out} may be specified")
            self._check_out(out)
            blocksize = len(out)
            copy = False
        overlap = operator.index(overlap)
        if blocksize < 1:
            raise ValueError(f"blocksize must be at least 1, not {blocksize}")
        if not 0 <= overlap < blocksize:
            raise ValueError(f"overlap must be from 0 to blocksize - 1 ({blocksize - 1}), not {overlap}")
        with self._lock:
            self._check_open()
            remaining = self._remaining(operator.index(frames), fill_value)
        if out is None:
            size = blocksize if fill_value is not None else min(blocksize, remaining)
            out = self._empty(size, always_2d, dtype)
        kept = 0  # frames at the front of out carried over from the block before
        while remaining > 0:
            want = min(len(out) - kept, remaining)
            with self._lock:
                self._check_open()
                got = self._read_into(out[kept:], want)
                self._note_damage()
            if got < want and fill_value is not None:
                # Past the end, the frames asked for are fill.
                out[kept + got:kept + want] = fill_value
                got = want
            if got == 0:
                break
            # A stream that ends early ends the blocks with this one.
            remaining = remaining - got if got == want else 0
            valid = kept + got
            if valid < len(out) and fill_value is not None:
                out[valid:] = fill_value
                block = out
            else:
                block = out[:valid]
            yield block.copy() if copy else block
            if overlap and remaining > 0:
                out[:overlap] = out[valid - overlap:valid]
                kept = overlap
            else:
                kept = 0


def info(file: FileLike, variant: str = "standard") -> Info:
    """The header of an ACM file: samplerate, channels, frames, duration (in
    seconds), levels, rows, and whether an SFAD prefix was skipped. Nothing is
    decoded (a file object is read past the header)."""
    with SoundFile(file, variant) as f:
        duration = f.frames / f.samplerate if f.samplerate > 0 else 0.0
        return Info(f.name, f.samplerate, f.channels, f.frames, duration, f.levels, f.rows, f.sfad_prefix)


def read(file: FileLike, frames: int = -1, start: int = 0, stop: Optional[int] = None,
         dtype: DTypeLike = "float64", always_2d: bool = False, fill_value: Optional[float] = None,
         out: Optional[np.ndarray] = None, variant: str = "standard") -> Tuple[np.ndarray, int]:
    """Reads an ACM file and returns ``(data, samplerate)``.

    ``data`` is shaped (frames,) for one channel and (frames, channels)
    otherwise (always 2-D with ``always_2d``). ``start`` and ``stop`` pick
    frames as a slice does (negative counts from the end); ``frames`` is how
    many to read from ``start`` (only one of ``frames`` and ``stop``). For
    ``dtype``, ``fill_value`` and ``out`` see :meth:`SoundFile.read`.
    """
    with SoundFile(file, variant) as f:
        frames = f._frames_between(start, stop, operator.index(frames))
        data = f.read(frames, dtype, always_2d, fill_value, out)
        return data, f.samplerate


def blocks(file: FileLike, blocksize: Optional[int] = None, overlap: int = 0, frames: int = -1, start: int = 0,
           stop: Optional[int] = None, dtype: DTypeLike = "float64", always_2d: bool = False,
           fill_value: Optional[float] = None, out: Optional[np.ndarray] = None,
           variant: str = "standard") -> Iterator[np.ndarray]:
    """Yields an ACM file's frames in blocks (see :meth:`SoundFile.blocks`);
    ``start``, ``stop`` and ``frames`` as for :func:`read`."""
    with SoundFile(file, variant) as f:
        frames = f._frames_between(start, stop, operator.index(frames))
        yield from f.blocks(blocksize, overlap, frames, dtype, always_2d, fill_value, out)
