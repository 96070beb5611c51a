#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The installed library as its users meet it.

  install KIND       configures the project (KIND: static or shared library),
                     builds it and installs it into SCRATCH/KIND/prefix
  find-package KIND  builds the library's examples as a consumer project
                     (find_package(dravix)) and runs them on the sample
  find-package-c KIND  the same from a C project that enables no C++,
                     linking the static library (dravix::dravix_static)
  pkg-config KIND    compiles the examples with `pkg-config --cflags --libs
                     dravix` and runs them
  ctypes KIND        decodes the sample from Python through the shared
                     library and compares it with the program's WAV
  readme KIND        checks that docs/library.md (and the README, where it
                     shows one) shows the examples verbatim

Each run works in SCRATCH, under the build tree, and starts it afresh. The
programs run without LD_LIBRARY_PATH: CMake's build tree gives them the
library's folder as their RPATH, and the pkg-config build adds it as the
README shows (-Wl,-rpath,$(pkg-config --variable=libdir dravix))."""
import argparse
import ctypes
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import interface_symbols  # noqa: E402


def run(command, **kwargs):
    print("+", " ".join(command), flush=True)
    return subprocess.run(command, check=True, **kwargs)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def sample(args):
    return os.path.join(args.source, "samples", "chord.acm")


def expected_line(args):
    """What the examples print for the sample: the ACM header's channels and
    rate, and the samples of the program's WAV."""
    with open(sample(args), "rb") as f:
        header = f.read(14)
    channels, rate = struct.unpack_from("<HH", header, 8)
    samples = program_samples(args)
    return f"{channels} channels, {rate} Hz, {len(samples) // 2} samples"


def program_samples(args):
    """The sample data of the WAV that `dravix chord.acm -m` writes: the
    data chunk after its 44-byte header (the INFO list follows it)."""
    with tempfile.TemporaryDirectory(dir=args.scratch) as work:
        run([args.program, sample(args), "-m"], cwd=work, stdout=subprocess.DEVNULL)
        with open(os.path.join(work, "chord.wav"), "rb") as f:
            wav = f.read()
    if wav[36:40] != b"data":
        sys.exit("the program's WAV has no data chunk at byte 36")
    (size,) = struct.unpack_from("<I", wav, 40)
    return wav[44:44 + size]


def prefix(args):
    return os.path.join(args.scratch, args.kind, "prefix")


def library_env(args):
    """The environment the examples run in: no LD_LIBRARY_PATH of the caller's."""
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    return env


def check_examples(args, programs):
    want = expected_line(args)
    for program in programs:
        out = run([program, sample(args)], env=library_env(args), capture_output=True, text=True).stdout
        if out.strip() != want:
            sys.exit(f"{program} printed {out.strip()!r}, expected {want!r}")
        # An error goes out with the program's message.
        failed = subprocess.run([program, os.path.join(args.scratch, "missing.acm")], env=library_env(args),
                                capture_output=True, text=True)
        if failed.returncode != 1 or failed.stderr.strip() != "Error: File not found":
            sys.exit(f"{program} on a missing file: {failed.returncode} {failed.stderr!r}")
    print("ok:", want)


def install(args):
    work = fresh(os.path.join(args.scratch, args.kind))
    build = os.path.join(work, "build")
    run([args.cmake, "-S", args.source, "-B", build, "-G", args.generator, "-DCMAKE_BUILD_TYPE=Release",
         f"-DCMAKE_CXX_COMPILER={args.cxx}", f"-DBUILD_SHARED_LIBS={'ON' if args.kind == 'shared' else 'OFF'}",
         "-DCMAKE_INSTALL_LIBDIR=lib", "-DBUILD_TESTING=OFF", "-DDRAVIX_BENCH=OFF", "-DDRAVIX_ENCODER=OFF"],
        stdout=subprocess.DEVNULL)
    run([args.cmake, "--build", build], stdout=subprocess.DEVNULL)
    run([args.cmake, "--install", build, "--prefix", prefix(args)], stdout=subprocess.DEVNULL)
    lib = os.path.join(prefix(args), "lib")
    wanted = [
        "include/dravix/dravix.h", "include/dravix/dravix.hpp", "include/dravix/dravix_export.h",
        "lib/cmake/dravix/dravixConfig.cmake", "lib/cmake/dravix/dravixConfigVersion.cmake",
        "lib/cmake/dravix/dravixTargets.cmake", "lib/pkgconfig/dravix.pc",
        "lib/libdravix.so" if args.kind == "shared" else "lib/libdravix.a",
    ]
    missing = [w for w in wanted if not os.path.exists(os.path.join(prefix(args), w))]
    if missing:
        sys.exit(f"not installed: {missing}")
    # Only the interface is exported from the shared library, and all of it:
    # every interface symbol of its symbol table is among the exports.
    if args.kind == "shared":
        library = os.path.join(lib, "libdravix.so")
        exported = run(["nm", "-D", "--defined-only", "-C", "--without-symbol-versions", library],
                       capture_output=True, text=True).stdout
        exported = {line.split(" ", 2)[2] for line in exported.splitlines() if not re.match(r"\S+ A ", line)}
        beyond = interface_symbols.outside(sorted(exported))
        if beyond:
            sys.exit("symbols exported that are not the interface:\n" + "\n".join(beyond[:20]))
        table = run(["nm", "--defined-only", "-C", library], capture_output=True, text=True).stdout
        # (The compiler's local copies of a function's cold part are no
        # symbols of the interface.)
        interface = {line.split(" ", 2)[2] for line in table.splitlines()
                     if line.count(" ") >= 2 and "[clone " not in line}
        interface -= set(interface_symbols.outside(sorted(interface)))
        missing = sorted(interface - exported)
        if missing:
            sys.exit("interface symbols not exported:\n" + "\n".join(missing))
        print("exports of libdravix.so:\n  " + "\n  ".join(sorted(exported)))
        print(f"ok: {len(exported)} symbols exported, all of the interface")


def find_package(args):
    build = fresh(os.path.join(args.scratch, args.kind, "consumer"))
    run([args.cmake, "-S", os.path.join(args.source, "tests", "library", "consumer"), "-B", build,
         "-G", args.generator, f"-DCMAKE_CXX_COMPILER={args.cxx}", f"-DCMAKE_C_COMPILER={args.cc}",
         f"-DCMAKE_PREFIX_PATH={prefix(args)}", f"-DDRAVIX_EXAMPLES={os.path.join(args.source, 'examples')}"],
        stdout=subprocess.DEVNULL)
    run([args.cmake, "--build", build], stdout=subprocess.DEVNULL)
    check_examples(args, [os.path.join(build, "decode_cpp"), os.path.join(build, "decode_c")])


def check_raw(args, program):
    """raw_decode (tests/support) prints the library's version and writes
    the program's samples."""
    with tempfile.TemporaryDirectory(dir=args.scratch) as work:
        raw = os.path.join(work, "out.raw")
        out = run([program, sample(args), raw], env=library_env(args), capture_output=True, text=True).stdout
        with open(raw, "rb") as f:
            samples = f.read()
    want = program_samples(args)
    if out.splitlines() != [f"version {args.version}", f"{len(want) // 2} samples"] or samples != want:
        sys.exit(f"{program} printed {out!r} and wrote {len(samples)} bytes, not the program's {len(want)}")
    print("ok:", program, out.splitlines()[0])


def find_package_c(args):
    build = fresh(os.path.join(args.scratch, args.kind, "consumer-c"))
    run([args.cmake, "-S", os.path.join(args.source, "tests", "library", "consumer-c"), "-B", build,
         "-G", args.generator, f"-DCMAKE_C_COMPILER={args.cc}", f"-DCMAKE_PREFIX_PATH={prefix(args)}",
         f"-DDRAVIX_SOURCE={args.source}"], stdout=subprocess.DEVNULL)
    run([args.cmake, "--build", build], stdout=subprocess.DEVNULL)
    check_examples(args, [os.path.join(build, "decode_c_static")])
    check_raw(args, os.path.join(build, "raw_decode_static"))


def pkg_config(args):
    work = fresh(os.path.join(args.scratch, args.kind, "pkg-config"))
    env = dict(os.environ)
    env["PKG_CONFIG_PATH"] = os.path.join(prefix(args), "lib", "pkgconfig")
    env.pop("PKG_CONFIG_LIBDIR", None)

    def flags(*extra):
        out = run(["pkg-config", "--cflags", "--libs", *extra, "dravix"], env=env, capture_output=True,
                  text=True).stdout
        return out.split()

    version = run(["pkg-config", "--modversion", "dravix"], env=env, capture_output=True, text=True).stdout
    print("dravix.pc version", version.strip())
    examples = os.path.join(args.source, "examples")
    cpp = os.path.join(work, "decode_cpp")
    c = os.path.join(work, "decode_c")
    # A shared library in a prefix outside the loader's folders: its folder
    # goes into the programs' RPATH.
    rpath = []
    if args.kind == "shared":
        libdir = run(["pkg-config", "--variable=libdir", "dravix"], env=env, capture_output=True,
                     text=True).stdout.strip()
        rpath = [f"-Wl,-rpath,{libdir}"]
    run([args.cxx, "-std=c++20", os.path.join(examples, "decode.cpp"), "-o", cpp, *flags(), *rpath])
    # A C program links the static library's C++ runtime through --static.
    c_flags = (flags("--static") if args.kind == "static" else flags()) + rpath
    run([args.cc, "-std=c99", os.path.join(examples, "decode.c"), "-o", c, *c_flags])
    check_examples(args, [cpp, c])


class Info(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in ("channels", "rate")] + [
        ("sample_count", ctypes.c_uint32)] + [
        (name, ctypes.c_int32) for name in ("levels", "rows", "sfad_prefix", "seekable")]


READ_FN = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


def ctypes_decode(args):
    lib = ctypes.CDLL(os.path.join(prefix(args), "lib", "libdravix.so"))
    lib.dravix_new.restype = ctypes.c_void_p
    lib.dravix_free.argtypes = [ctypes.c_void_p]
    lib.dravix_message.restype = ctypes.c_char_p
    lib.dravix_message.argtypes = [ctypes.c_void_p]
    lib.dravix_open_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.dravix_open_memory.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    lib.dravix_open_reader.argtypes = [ctypes.c_void_p, READ_FN, ctypes.c_void_p, ctypes.c_int]
    lib.dravix_get_info.argtypes = [ctypes.c_void_p, ctypes.POINTER(Info)]
    lib.dravix_read.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16), ctypes.c_size_t,
                                ctypes.POINTER(ctypes.c_size_t)]
    lib.dravix_seek.argtypes = [ctypes.c_void_p, ctypes.c_uint64]

    expected = program_samples(args)
    with open(sample(args), "rb") as f:
        data = f.read()

    def check(status, handle):
        if status != 0:
            sys.exit(f"status {status}: {lib.dravix_message(handle).decode()}")

    def read_all(handle, chunk=3000):
        out = bytearray()
        buffer = (ctypes.c_int16 * chunk)()
        n = ctypes.c_size_t()
        while True:
            check(lib.dravix_read(handle, buffer, chunk, ctypes.byref(n)), handle)
            if n.value == 0:
                return bytes(out)
            out += struct.pack(f"<{n.value}h", *buffer[:n.value])

    handle = lib.dravix_new()
    check(lib.dravix_open_file(handle, sample(args).encode(), 0), handle)
    info = Info()
    check(lib.dravix_get_info(handle, ctypes.byref(info)), handle)
    if info.sample_count * 2 != len(expected):
        sys.exit(f"sample count {info.sample_count}, the WAV holds {len(expected) // 2}")
    if read_all(handle) != expected:
        sys.exit("the samples from the file differ from the program's WAV")
    # A seek into the middle, then the rest.
    middle = info.sample_count // 2 + 1
    check(lib.dravix_seek(handle, middle), handle)
    if read_all(handle, 1001) != expected[2 * middle:]:
        sys.exit("the samples after a seek differ from the program's WAV")

    check(lib.dravix_open_memory(handle, data, len(data), 0), handle)
    if read_all(handle, 4096) != expected:
        sys.exit("the samples from memory differ from the program's WAV")

    position = [0]

    @READ_FN
    def reader(_user, buffer, size):
        piece = data[position[0]:position[0] + min(size, 777)]
        ctypes.memmove(buffer, piece, len(piece))
        position[0] += len(piece)
        return len(piece)

    check(lib.dravix_open_reader(handle, reader, None, 0), handle)
    if read_all(handle) != expected:
        sys.exit("the samples from a Python read function differ from the program's WAV")

    status = lib.dravix_open_file(handle, os.path.join(args.scratch, "missing.acm").encode(), 0)
    if status != 1 or lib.dravix_message(handle) != b"File not found":
        sys.exit(f"a missing file gave {status} {lib.dravix_message(handle)!r}")
    lib.dravix_free(handle)
    print("ok:", len(expected) // 2, "samples")


def readme(args):
    """docs/library.md shows each example file exactly, in the block that
    follows its link; so does the README wherever it shows one."""
    shown = set()
    for page, required in (("docs/library.md", True), ("README.md", False)):
        with open(os.path.join(args.source, page), encoding="utf-8") as f:
            text = f.read()
        # The link names the file from the page's folder: examples/x from
        # the top, ../examples/x from docs/.
        blocks = re.findall(r"\[(examples/[\w.]+)\]\((?:\.\./)?\1\)[^\n]*\n\n```\w*\n(.*?)```\n", text, re.S)
        names = {name for name, _ in blocks}
        if required:
            for name in ("examples/decode.cpp", "examples/decode.c"):
                if name not in names:
                    sys.exit(f"{page} shows no block for {name}")
        for name, block in blocks:
            with open(os.path.join(args.source, name), encoding="utf-8") as f:
                if f.read() != block:
                    sys.exit(f"{page}'s block for {name} differs from the file")
        shown |= {f"{page}: {name}" for name in names}
    print("ok:", ", ".join(sorted(shown)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("source", "scratch", "program", "cmake", "generator", "cxx", "cc", "version"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("step", choices=["install", "find-package", "find-package-c", "pkg-config", "ctypes", "readme"])
    parser.add_argument("kind", choices=["static", "shared"])
    args = parser.parse_args()
    os.makedirs(args.scratch, exist_ok=True)
    {"install": install, "find-package": find_package, "find-package-c": find_package_c, "pkg-config": pkg_config,
     "ctypes": ctypes_decode, "readme": readme}[args.step](args)


if __name__ == "__main__":
    main()
