#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows zip as a user gets it (tools/wine-test runs this under Wine).

Checks its SHA-256 sums file, its listing, the documents' CR LF line ends,
that the DLL and the programs import system DLLs alone, and that the DLL
exports the library's interface and nothing else, as its .def file lists.
Then unpacks it into a scratch folder and builds a C program with the MinGW
compiler against the zip's header and import library alone (and once
against an import library made from the .def file, as MSVC's lib /def
would), runs it under Wine beside the zip's DLL, and compares its samples
with the same program built natively against the native library.

Prints the folder it unpacked to on the last line ("unpacked: DIR"), where
tools/wine-test runs the command-line suites on the zip's programs."""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import interface_symbols  # noqa: E402

MINGW = "i686-w64-mingw32-"
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}


def fail(message):
    sys.exit("FAILED: " + message)


def run(command, **kwargs):
    print("+", " ".join(command), flush=True)
    return subprocess.run(command, check=True, **kwargs)


def output(command, **kwargs):
    return run(command, capture_output=True, text=True, **kwargs).stdout


def expected_names(args, top):
    names = {
        "bin/dravix.exe", "bin/dravix-batch.exe", "bin/dravix.dll",
        "lib/libdravix.dll.a", "lib/dravix.def",
        "lib/cmake/dravix/dravixConfig.cmake", "lib/cmake/dravix/dravixConfigVersion.cmake",
        "lib/cmake/dravix/dravixTargets.cmake", "lib/cmake/dravix/dravixTargets-release.cmake",
        "lib/pkgconfig/dravix.pc",
        "include/dravix/dravix.h", "include/dravix/dravix.hpp", "include/dravix/dravix_export.h",
        "examples/decode.c", "examples/decode.cpp",
        "README.md", "LICENSE.txt", "man/dravix.txt", "man/dravix-batch.txt",
    }
    if os.path.exists(os.path.join(args.source, "CHANGELOG.md")):
        names.add("CHANGELOG.md")
    return {top + "/" + name for name in names}


def check_sums(args):
    """The sums file names the zip with its SHA-256, as sha256sum -c reads it."""
    with open(args.sums, encoding="ascii") as f:
        lines = f.read().splitlines()
    entries = [line.split() for line in lines if line.strip()]
    if len(entries) != 1 or len(entries[0]) != 2:
        fail(f"the sums file holds {lines!r}, not one line of a sum and a name")
    digest, name = entries[0]
    if name.lstrip("*") != os.path.basename(args.zip):
        fail(f"the sums file names {name}, not {os.path.basename(args.zip)}")
    with open(args.zip, "rb") as f:
        actual = hashlib.sha256(f.read()).hexdigest()
    if digest.lower() != actual:
        fail(f"the sums file gives {digest}, the zip's SHA-256 is {actual}")


def check_listing(args, archive, top):
    names = {info.filename.rstrip("/") for info in archive.infolist() if not info.is_dir()}
    wanted = expected_names(args, top)
    if names != wanted:
        fail(f"the zip holds {sorted(names - wanted)} beyond its files and lacks {sorted(wanted - names)}")


def check_documents(args, archive, top):
    """README, LICENSE and CHANGELOG are the source's with CR LF line ends;
    the manual pages are plain text with CR LF line ends."""
    sources = {"README.md": "README.md", "LICENSE.txt": "LICENSE", "CHANGELOG.md": "CHANGELOG.md"}
    for name, source in sources.items():
        path = os.path.join(args.source, source)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            wanted = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        if archive.read(f"{top}/{name}") != wanted:
            fail(f"the zip's {name} is not the source's {source} with CR LF line ends")
    for page in ("dravix", "dravix-batch"):
        text = archive.read(f"{top}/man/{page}.txt")
        if re.search(rb"(?<!\r)\n", text):
            fail(f"man/{page}.txt has a line that does not end in CR LF")
        if re.search(rb"[\x00-\x09\x0b\x0c\x0e-\x1f]", text):
            fail(f"man/{page}.txt holds control characters (overstriking or escapes)")
        if b"\r\nNAME\r\n" not in text or page.encode() not in text:
            fail(f"man/{page}.txt is not the rendered page of {page}")


def imports(path):
    dump = output([MINGW + "objdump", "-p", path])
    return {m.lower() for m in re.findall(r"^\s*DLL Name: (\S+)", dump, re.M)}


def dll_exports(path):
    """The names of the DLL's export table."""
    dump = output([MINGW + "objdump", "-p", path])
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) != 2:
        fail(f"{path} has no export table")
    names = []
    for line in table[1].splitlines()[1:]:
        match = re.match(r"^\s*\[\s*\d+\]\s+(\S+)$", line)
        if not match:
            break
        names.append(match.group(1))
    return names


def check_exports(args, dll, def_file):
    names = dll_exports(dll)
    demangled = output(["c++filt", "--no-strip-underscore"], input="\n".join(names) + "\n").splitlines()
    print("DLL exports:\n  " + "\n  ".join(demangled))
    beyond = interface_symbols.outside(demangled)
    if beyond:
        fail("the DLL exports beyond the interface: " + ", ".join(beyond))
    with open(def_file, encoding="ascii") as f:
        lines = f.read().splitlines()
    if lines[:2] != ["LIBRARY dravix.dll", "EXPORTS"]:
        fail(f"the .def starts with {lines[:2]}, not the DLL's name and its exports")
    listed = [line.split()[0] for line in lines[2:] if line.strip()]
    if sorted(listed) != sorted(names):
        fail(f"the .def lists {sorted(set(listed) ^ set(names))} unlike the DLL")
    # Every C function that the library defines (the native static library
    # holds the same sources) is exported.
    defined = set(re.findall(r"^\S+ T (dravix_\w+)$", output(["nm", "--defined-only", args.native_library]), re.M))
    c_exports = {n for n in names if n.startswith("dravix_")}
    if c_exports != defined:
        fail(f"the DLL's C functions {sorted(c_exports)} are not the library's {sorted(defined)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zip", required=True)
    parser.add_argument("--sums", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--native-library", required=True, help="the native build's libdravix.a")
    parser.add_argument("--scratch", required=True)
    args = parser.parse_args()
    top = f"dravix-{args.version}-win32"
    if os.path.basename(args.zip) != top + ".zip":
        fail(f"the zip is named {os.path.basename(args.zip)}, not {top}.zip")

    check_sums(args)
    with zipfile.ZipFile(args.zip) as archive:
        check_listing(args, archive, top)
        check_documents(args, archive, top)
        shutil.rmtree(args.scratch, ignore_errors=True)
        os.makedirs(args.scratch)
        archive.extractall(args.scratch)
    unpacked = os.path.join(args.scratch, top)
    bin_dir = os.path.join(unpacked, "bin")
    for name in ("dravix.exe", "dravix-batch.exe", "dravix.dll"):
        found = imports(os.path.join(bin_dir, name))
        print(f"{name} imports {sorted(found)}")
        if not found <= SYSTEM_DLLS:
            fail(f"{name} needs {sorted(found - SYSTEM_DLLS)} beyond the system's DLLs")
    check_exports(args, os.path.join(bin_dir, "dravix.dll"), os.path.join(unpacked, "lib", "dravix.def"))

    # A user's C program: built against the zip alone, and against an import
    # library made from the .def file; run beside the zip's DLL.
    work = os.path.join(args.scratch, "user")
    os.makedirs(work)
    shutil.copy(os.path.join(args.source, "samples", "chord.acm"), work)
    shutil.copy(os.path.join(bin_dir, "dravix.dll"), work)
    program = os.path.join(args.source, "tests", "support", "raw_decode.c")
    compile_c = [MINGW + "gcc", "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-O2", program,
                 "-I", os.path.join(unpacked, "include")]
    run(compile_c + ["-o", os.path.join(work, "zip.exe"), os.path.join(unpacked, "lib", "libdravix.dll.a")])
    from_def = os.path.join(work, "from-def.a")
    run([MINGW + "dlltool", "-d", os.path.join(unpacked, "lib", "dravix.def"), "-l", from_def])
    run(compile_c + ["-o", os.path.join(work, "def.exe"), from_def])
    native = os.path.join(work, "native")
    run(["gcc", "-std=c99", "-O2", program, "-I", os.path.join(args.source, "include"), "-DDRAVIX_STATIC",
         "-o", native, args.native_library, "-lstdc++", "-lm", "-lpthread"])
    native_out = output([native, "chord.acm", "native.raw"], cwd=work)
    with open(os.path.join(work, "native.raw"), "rb") as f:
        native_samples = f.read()
    if native_out.splitlines()[0] != "version " + args.version or not native_samples:
        fail(f"the native build printed {native_out!r}")
    for exe in ("zip.exe", "def.exe"):
        raw = exe.replace(".exe", ".raw")
        got = output(["wine", exe, "chord.acm", raw], cwd=work).replace("\r\n", "\n")
        if got != native_out:
            fail(f"{exe} under Wine printed {got!r}, the native build {native_out!r}")
        with open(os.path.join(work, raw), "rb") as f:
            if f.read() != native_samples:
                fail(f"{exe}'s samples differ from the native library's")
        print(f"{exe}: {got.strip()!r}, the native library's samples")
    print("unpacked:", unpacked)


if __name__ == "__main__":
    main()
