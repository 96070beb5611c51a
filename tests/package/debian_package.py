#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the Debian packages of the build under test with cpack, checks
every .deb it writes with lintian and unpacks them all into one scratch
root with dpkg -x (nothing is installed on the system). Then checks what a
user of the packages gets: the control fields and files of dravix,
libdravix<soversion> and libdravix-dev, that the unpacked dravix converts
the bundled sample byte for byte as the build tree's dravix does, and that
programs build against libdravix-dev through pkg-config and through
find_package (a C++ project and a C-only one) and decode the sample.

lintian may report no error and no warning, but for the placeholder
maintainer's address (a packager sets -DDRAVIX_PACKAGE_MAINTAINER).

The scratch folder is made anew on every run, so that a package left by an
earlier run cannot stand in for the one made now."""

import argparse
import glob
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import interface_symbols  # noqa: E402

# What lintian may say about the placeholder maintainer (dravix@localhost).
PLACEHOLDER_TAGS = {"bogus-mail-host", "bogus-mail-host-in-debian-changelog"}


def fail(message, output=b""):
    sys.stdout.write(output.decode(errors="replace") if isinstance(output, bytes) else output)
    print("FAILED:", message)
    sys.exit(1)


def run(command, cwd=None, env=None):
    print("+", " ".join(command), flush=True)
    result = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        fail("%s ended with status %d" % (command[0], result.returncode), result.stdout + result.stderr)
    return result.stdout.decode(errors="replace")


def convert(program, sample, directory, environment=None):
    """Runs `program sample -m` in an empty directory; gives (status,
    console bytes, the bytes of chord.wav or None)."""
    os.makedirs(directory)
    result = subprocess.run([program, sample, "-m"], cwd=directory, env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wav = os.path.join(directory, "chord.wav")
    data = open(wav, "rb").read() if os.path.exists(wav) else None
    return result.returncode, result.stdout, data


def wav_samples(wav):
    """The sample data of dravix's WAV: the data chunk after its 44-byte
    header."""
    if wav[36:40] != b"data":
        fail("the WAV has no data chunk at byte 36")
    (size,) = struct.unpack_from("<I", wav, 40)
    return wav[44:44 + size]


def fields_of(deb):
    text = run(["dpkg-deb", "-f", deb])
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and name:
            fields[name] += "\n" + line
        else:
            name, _, value = line.partition(": ")
            fields[name] = value
    return fields


def contents_of(deb):
    """Path (without the leading ./) -> its dpkg-deb -c line, for files and
    links."""
    paths = {}
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        path = line.split(None, 5)[5].split(" -> ")[0]
        if not line.startswith("d"):
            paths[path[2:]] = line
    return paths


def lint(debs):
    """lintian over every package: no error or warning, but the placeholder
    maintainer's address."""
    result = subprocess.run(["lintian", "--fail-on", "none", "--tag-display-limit", "0", *debs], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    print("+ lintian", " ".join(os.path.basename(d) for d in debs))
    print(result.stdout, end="")
    if result.returncode != 0:
        fail("lintian did not run: " + result.stderr)
    bad = []
    for line in result.stdout.splitlines():
        match = re.match(r"^([EW]): (\S+): (\S+)(.*)$", line)
        if not match:
            continue
        tag, rest = match.group(3), match.group(4)
        if tag in PLACEHOLDER_TAGS and "@localhost" in rest:
            continue
        bad.append(line)
    if bad:
        fail("lintian reports:\n" + "\n".join(bad))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True, help="the build tree's CPackConfig.cmake")
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--reference", required=True, help="the dravix of the build under test")
    parser.add_argument("--source", required=True, help="the project's source folder")
    parser.add_argument("--version", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--encoder", action="store_true", help="dravix-encode is built and packaged")
    parser.add_argument("--batch", action="store_true", help="dravix-batch is built and packaged")
    args = parser.parse_args()
    sample = os.path.join(os.path.abspath(args.source), "samples", "chord.acm")
    man_dir = os.path.join(args.source, "man")
    library_package = "libdravix" + args.version.split(".")[0]

    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    out = os.path.join(args.scratch, "out")
    run([args.cpack, "-G", "DEB", "--config", args.config, "-B", out], cwd=args.scratch)
    debs = sorted(glob.glob(os.path.join(out, "*.deb")))
    packages = {}
    for deb in debs:
        fields = fields_of(deb)
        packages[fields["Package"]] = (deb, fields, contents_of(deb))
    print("packages:", ", ".join(sorted(packages)))
    for name in ("dravix", library_package, "libdravix-dev"):
        if name not in packages:
            fail("cpack made no %s package; it made %s" % (name, sorted(packages)))
    lint(debs)

    # Every package: the version, a maintainer, its copyright file and
    # changelog; no file in two packages.
    with open(os.path.join(args.source, "LICENSE"), encoding="utf-8") as f:
        licence = f.read()
    owner = {}
    for name, (deb, fields, contents) in packages.items():
        if fields.get("Version") != args.version:
            fail("%s's version is %r, not %r" % (name, fields.get("Version"), args.version))
        if not fields.get("Maintainer"):
            fail("%s names no maintainer" % name)
        for path in contents:
            if path in owner:
                fail("%s is in both %s and %s" % (path, owner[path], name))
            owner[path] = name
        for doc in ("copyright", "changelog.gz"):
            if "usr/share/doc/%s/%s" % (name, doc) not in contents:
                fail("%s holds no usr/share/doc/%s/%s" % (name, name, doc))

    root = os.path.join(args.scratch, "root")
    for deb in debs:
        run(["dpkg", "-x", deb, root])
    usr = os.path.join(root, "usr")
    for name in packages:
        docs = os.path.join(usr, "share", "doc", name)
        with open(os.path.join(docs, "copyright"), encoding="utf-8") as f:
            copyright_text = f.read()
        # The licence's paragraphs, as the machine-readable form indents them.
        paragraphs = licence.split("\n\n")[2:]
        wanted = "\n .\n".join("\n".join(" " + line for line in p.strip().splitlines()) for p in paragraphs)
        if (not copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
                or "\nLicense: Expat\n" + wanted not in copyright_text):
            fail("%s's copyright file is not the licence in the machine-readable form:\n%s" % (name, copyright_text))
        with gzip.open(os.path.join(docs, "changelog.gz"), "rt", encoding="utf-8") as f:
            first = f.readline()
        if not first.startswith("dravix (%s) " % args.version):
            fail("%s's changelog starts with %r" % (name, first))

    # dravix: the programs and their compressed pages, named in the
    # description.
    _, fields, contents = packages["dravix"]
    if fields.get("Section") != "sound":
        fail("dravix's section is %r" % fields.get("Section"))
    depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",") if d.strip()]
    for needed in ["libc6"] + (["libsndfile1"] if args.encoder else []):
        if needed not in depends:
            fail("dravix does not depend on %s: Depends: %s" % (needed, fields.get("Depends")))
    programs = ["dravix"] + (["dravix-encode"] if args.encoder else []) + (["dravix-batch"] if args.batch else [])
    for program in programs:
        if not os.access(os.path.join(usr, "bin", program), os.X_OK):
            fail("dravix holds no executable usr/bin/%s" % program)
        if not re.search(r"(^|\s)%s\s" % re.escape(program), fields["Description"].split("\n", 1)[1]):
            fail("dravix's description does not name %s:\n%s" % (program, fields["Description"]))
        with gzip.open(os.path.join(usr, "share", "man", "man1", program + ".1.gz"), "rb") as f:
            if f.read() != open(os.path.join(man_dir, program + ".1"), "rb").read():
                fail("the package's %s.1.gz is not man/%s.1" % (program, program))
    if any("libdravix" in path for path in contents):
        fail("dravix holds library files")

    # The shared library: its soname link, shlibs and the ldconfig trigger.
    deb, fields, contents = packages[library_package]
    libdir = next(os.path.dirname(p) for p in contents if os.path.basename(p).startswith("libdravix.so."))
    real = "%s/libdravix.so.%s" % (libdir, args.version)
    soname = "%s/libdravix.so.%s" % (libdir, args.version.split(".")[0])
    if set(contents) - {"usr/share/doc/%s/%s" % (library_package, d) for d in ("copyright", "changelog.gz")} != {
            real, soname}:
        fail("%s holds %s" % (library_package, sorted(contents)))
    if fields.get("Section") != "libs":
        fail("%s's section is %r" % (library_package, fields.get("Section")))
    if os.readlink(os.path.join(root, soname)) != os.path.basename(real):
        fail("%s does not link to %s" % (soname, real))
    control = os.path.join(args.scratch, "control")
    run(["dpkg-deb", "-e", deb, control])
    with open(os.path.join(control, "shlibs")) as f:
        shlibs = f.read().strip()
    if shlibs != "libdravix %s %s (>= %s)" % (args.version.split(".")[0], library_package, args.version):
        fail("%s's shlibs file reads %r" % (library_package, shlibs))
    with open(os.path.join(control, "triggers")) as f:
        if f.read().strip() != "activate-noawait ldconfig":
            fail("%s has no ldconfig trigger" % library_package)
    exported = run(["nm", "-D", "--defined-only", "-C", "--without-symbol-versions", os.path.join(root, real)])
    names = [line.split(" ", 2)[2] for line in exported.splitlines() if not re.match(r"\S+ A ", line)]
    beyond = interface_symbols.outside(names)
    if beyond or not any(n == "dravix_version" for n in names):
        fail("the packaged library exports %s" % (beyond or names))

    # libdravix-dev: what programs are built with, and the library package
    # at this very version.
    _, fields, contents = packages["libdravix-dev"]
    if fields.get("Section") != "libdevel":
        fail("libdravix-dev's section is %r" % fields.get("Section"))
    if "%s (= %s)" % (library_package, args.version) not in fields.get("Depends", ""):
        fail("libdravix-dev does not depend on %s (= %s): %r" % (library_package, args.version, fields.get("Depends")))
    for path in ("usr/include/dravix/dravix.h", "usr/include/dravix/dravix.hpp", "usr/include/dravix/dravix_export.h",
                 libdir + "/libdravix.so", libdir + "/libdravix.a", libdir + "/pkgconfig/dravix.pc",
                 libdir + "/cmake/dravix/dravixConfig.cmake"):
        if path not in contents:
            fail("libdravix-dev holds no %s" % path)

    # The packaged dravix converts the sample as the build tree's does.
    status, console, wav = convert(os.path.join(usr, "bin", "dravix"), sample, os.path.join(args.scratch, "packaged"))
    if status != 0 or wav is None:
        fail("the packaged dravix ended with status %d and left %s"
             % (status, "chord.wav" if wav is not None else "no chord.wav"), console)
    ref_status, ref_console, ref_wav = convert(args.reference, sample, os.path.join(args.scratch, "build"))
    if (status, console) != (ref_status, ref_console):
        fail("the packaged dravix's console differs from the build tree's:\n%r\n%r" % (console, ref_console))
    if wav != ref_wav:
        fail("the packaged dravix's chord.wav differs from the build tree's")
    samples = wav_samples(wav)

    # Programs built against the unpacked libdravix-dev. The shared library
    # is found in the scratch root's folder (it is not installed).
    environment = dict(os.environ)
    environment["LD_LIBRARY_PATH"] = os.path.join(root, libdir)
    channels, rate = struct.unpack_from("<HH", open(sample, "rb").read(14), 8)
    example_line = "%d channels, %d Hz, %d samples" % (channels, rate, len(samples) // 2)

    def check(program, raw=False):
        work = os.path.join(args.scratch, "run", os.path.relpath(program, args.scratch))
        os.makedirs(work)
        if raw:
            printed = run([program, sample, os.path.join(work, "out.raw")], cwd=work, env=environment)
            with open(os.path.join(work, "out.raw"), "rb") as f:
                got = f.read()
            if printed.splitlines() != ["version " + args.version, "%d samples" % (len(samples) // 2)]:
                fail("%s printed %r" % (program, printed))
            if got != samples:
                fail("%s's samples are not dravix's" % program)
        else:
            printed = run([program, sample], cwd=work, env=environment).strip()
            if printed != example_line:
                fail("%s printed %r, not %r" % (program, printed, example_line))
        print("ok:", os.path.basename(program), printed.splitlines()[0])

    pkg_env = dict(environment)
    pkg_env["PKG_CONFIG_PATH"] = os.path.join(root, libdir, "pkgconfig")
    pkg_env.pop("PKG_CONFIG_LIBDIR", None)
    pc_version = run(["pkg-config", "--modversion", "dravix"], env=pkg_env).strip()
    if pc_version != args.version:
        fail("dravix.pc gives version %r" % pc_version)
    flags = run(["pkg-config", "--cflags", "--libs", "dravix"], env=pkg_env).split()
    built = os.path.join(args.scratch, "pkg-config")
    os.makedirs(built)
    run([args.cxx, "-std=c++20", os.path.join(args.source, "examples", "decode.cpp"), "-o",
         os.path.join(built, "decode_cpp"), *flags])
    run([args.cc, "-std=c99", os.path.join(args.source, "tests", "support", "raw_decode.c"), "-o",
         os.path.join(built, "raw_decode"), *flags])
    check(os.path.join(built, "decode_cpp"))
    check(os.path.join(built, "raw_decode"), raw=True)

    for project, programs_built in (("consumer", [("decode_cpp", False), ("decode_c", False)]),
                                    ("consumer-c", [("decode_c_static", False), ("raw_decode_static", True),
                                                    ("raw_decode_shared", True)])):
        build = os.path.join(args.scratch, "find-package-" + project)
        run([args.cmake, "-S", os.path.join(args.source, "tests", "library", project), "-B", build,
             "-G", args.generator, "-DCMAKE_C_COMPILER=" + args.cc, "-DCMAKE_CXX_COMPILER=" + args.cxx,
             "-DCMAKE_PREFIX_PATH=" + usr, "-DDRAVIX_SOURCE=" + os.path.abspath(args.source),
             "-DDRAVIX_EXAMPLES=" + os.path.join(os.path.abspath(args.source), "examples")])
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            found = re.search(r"^dravix_DIR:PATH=(.*)$", f.read(), re.M).group(1)
        if not os.path.realpath(found).startswith(os.path.realpath(root) + os.sep):
            fail("find_package(dravix) found %s, not the unpacked package" % found)
        run([args.cmake, "--build", build])
        for program, raw in programs_built:
            check(os.path.join(build, program), raw)

    print("%s: lintian-clean; dravix converts the sample as the build tree's does; programs built against "
          "libdravix-dev through pkg-config and find_package decode it" % ", ".join(sorted(packages)))


if __name__ == "__main__":
    main()
