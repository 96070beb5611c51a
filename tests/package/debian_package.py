#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the Debian package of the build under test with cpack, unpacks it
into a scratch root with dpkg -x (nothing is installed on the system), and
checks what a user of the package gets: its control fields, the programs and
manual pages in it, and that the unpacked dravix converts the bundled sample
byte for byte as the build tree's dravix does.

The scratch folder is made anew on every run, so that a package left by an
earlier run cannot stand in for the one made now."""

import argparse
import glob
import os
import shutil
import subprocess
import sys


def fail(message, output=b""):
    sys.stdout.write(output.decode(errors="replace") if isinstance(output, bytes) else output)
    print("FAILED:", message)
    sys.exit(1)


def run(command, cwd=None):
    print("+", " ".join(command), flush=True)
    result = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        fail("%s ended with status %d" % (command[0], result.returncode), result.stdout)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True, help="the build tree's CPackConfig.cmake")
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--reference", required=True, help="the dravix of the build under test")
    parser.add_argument("--sample", required=True)
    parser.add_argument("--man-dir", required=True, help="the project's man/ folder")
    parser.add_argument("--version", required=True)
    parser.add_argument("--encoder", action="store_true", help="dravix-encode is built and packaged")
    parser.add_argument("--batch", action="store_true", help="dravix-batch is built and packaged")
    args = parser.parse_args()
    # The programs run in scratch folders of their own.
    args.sample = os.path.abspath(args.sample)

    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    out = os.path.join(args.scratch, "out")
    run([args.cpack, "-G", "DEB", "--config", args.config, "-B", out], cwd=args.scratch)
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1:
        fail("cpack made %d .deb files, not one: %s" % (len(debs), debs))
    deb = debs[0]

    fields = {}
    for line in run(["dpkg-deb", "-f", deb, "Package", "Version", "Section", "Maintainer", "Depends"]).splitlines():
        name, _, value = line.partition(": ")
        fields[name] = value
    print(fields)
    expected = {"Package": "dravix", "Version": args.version, "Section": "sound"}
    for name, value in expected.items():
        if fields.get(name) != value:
            fail("the package's %s is %r, not %r" % (name, fields.get(name), value))
    if not fields.get("Maintainer"):
        fail("the package names no maintainer")
    depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",") if d.strip()]
    needed = ["libc6"] + (["libsndfile1"] if args.encoder else [])
    for package in needed:
        if package not in depends:
            fail("the package does not depend on %s: Depends: %s" % (package, fields.get("Depends")))

    root = os.path.join(args.scratch, "root")
    run(["dpkg", "-x", deb, root])
    usr = os.path.join(root, "usr")
    programs = ["dravix"] + (["dravix-encode"] if args.encoder else []) + (["dravix-batch"] if args.batch else [])
    for program in programs:
        path = os.path.join(usr, "bin", program)
        if not os.access(path, os.X_OK):
            fail("the package holds no executable usr/bin/%s" % program)
    # The pages as written in the project (man also reads them uncompressed).
    for program in programs:
        page = program + ".1"
        packaged = os.path.join(usr, "share", "man", "man1", page)
        if not os.path.isfile(packaged):
            fail("the package holds no usr/share/man/man1/%s" % page)
        if open(packaged, "rb").read() != open(os.path.join(args.man_dir, page), "rb").read():
            fail("the package's %s is not man/%s" % (page, page))

    # A shared library of the project is taken from the package, not from
    # the build tree or the system.
    environment = dict(os.environ)
    libraries = [d for d in glob.glob(os.path.join(usr, "lib")) + glob.glob(os.path.join(usr, "lib", "*-*-*"))
                 if os.path.isdir(d)]
    if libraries:
        environment["LD_LIBRARY_PATH"] = os.pathsep.join(libraries)
    status, console, wav = convert(os.path.join(usr, "bin", "dravix"), args.sample,
                                   os.path.join(args.scratch, "packaged"), environment)
    if status != 0 or wav is None:
        fail("the packaged dravix ended with status %d and left %s"
             % (status, "chord.wav" if wav is not None else "no chord.wav"), console)
    ref_status, ref_console, ref_wav = convert(args.reference, args.sample, os.path.join(args.scratch, "build"))
    if (status, console) != (ref_status, ref_console):
        fail("the packaged dravix's console differs from the build tree's:\n%r\n%r" % (console, ref_console))
    if ref_wav is None or len(ref_wav) != len(wav):
        fail("the build tree's chord.wav has %s bytes, the packaged dravix's %d"
             % (None if ref_wav is None else len(ref_wav), len(wav)))
    if wav != ref_wav:
        at = next(i for i, (a, b) in enumerate(zip(wav, ref_wav)) if a != b)
        fail("the packaged dravix's chord.wav differs from the build tree's at byte %d" % at)
    print("%s holds %s and the manual pages; its dravix converts the sample as the build tree's does"
          % (os.path.basename(deb), " and ".join(programs)))


if __name__ == "__main__":
    main()
