#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The dravix plugin through GStreamer's own programs (gst-launch-1.0,
gst-discoverer-1.0, gst-typefind-1.0) and the shared-mime-info entry
through update-mime-database. The plugin is found through GST_PLUGIN_PATH
and the registry kept in a scratch file (both set by the caller); samples
are compared with the library's (NAME.raw beside NAME.acm, written by
make_fixtures).

Usage: gst_test.py GROUP --fixtures DIR --scratch DIR --sample chord.acm
       --decoder make_fixtures --mime dravix-mime.xml
       [--cmake cmake --build TREE --plugin-dir DIR]
GROUP: decode, discover, typefind, push, damaged, refused, mime or install."""

import argparse
import os
import re
import shutil
import subprocess
import sys

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED:", message)
    return condition


def run(command, stdin=None, input_bytes=None):
    """Runs a command; gives (status, stdout and stderr as text)."""
    result = subprocess.run(command, stdin=stdin, input=input_bytes, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120)
    return result.returncode, result.stdout.decode(errors="replace")


def streams(fixtures):
    """The table make_fixtures wrote: name -> (channels, rate, frames, variant)."""
    table = {}
    with open(os.path.join(fixtures, "streams.tsv")) as f:
        for line in f:
            name, channels, rate, frames, variant = line.rstrip("\n").split("\t")
            table[name] = (int(channels), int(rate), int(frames), variant)
    return table


def raw_caps(channels, rate):
    return "audio/x-raw,format=S16LE,layout=interleaved,rate=%d,channels=%d" % (rate, channels)


def decode(args, source, element, caps, name, stdin=None, quiet=True):
    """Runs `source ! element ! caps ! filesink` and gives (status, output,
    the samples' bytes). Quiet, gst-launch-1.0 prints errors but no
    warnings."""
    out = os.path.join(args.scratch, name + ".out")
    if os.path.exists(out):
        os.remove(out)
    command = ["gst-launch-1.0"] + (["-q"] if quiet else []) + source.split() + ["!"] + element.split() + ["!", caps, "!", "filesink",
                                                                                     "location=" + out]
    status, output = run(command, stdin=stdin)
    data = open(out, "rb").read() if os.path.exists(out) else b""
    return status, output, data


def same_samples(name, got, want):
    if got == want:
        return True
    frames = min(len(got), len(want)) // 2
    first = next((i for i in range(frames) if got[2 * i:2 * i + 2] != want[2 * i:2 * i + 2]), frames)
    return check(False, "%s: %d bytes, the library's %d; first different value at %d" % (name, len(got), len(want),
                                                                                          first))


def reference(args, name):
    return open(os.path.join(args.fixtures, name + ".raw"), "rb").read()


def group_decode(args):
    """decodebin to raw samples, for streams of one and two channels at
    several rates, with an SFAD prefix, and the bundled sample; the variant
    property on the element itself."""
    table = streams(args.fixtures)
    cases = [name for name, info in table.items() if info[3] == "standard" and name != "damaged"]
    for name in cases:
        channels, rate, frames, _ = table[name]
        path = os.path.join(args.fixtures, name + ".acm")
        status, output, data = decode(args, "filesrc location=" + path, "decodebin", raw_caps(channels, rate), name)
        if check(status == 0, "%s: gst-launch ended with %d\n%s" % (name, status, output)):
            same_samples(name, data, reference(args, name))

    # The sample: its samples as the library decodes the file.
    chord_raw = os.path.join(args.scratch, "chord.raw")
    subprocess.run([args.decoder, "--decode", args.sample, chord_raw], check=True)
    status, output, data = decode(args, "filesrc location=" + args.sample, "decodebin", "audio/x-raw", "chord")
    if check(status == 0, "chord.acm: gst-launch ended with %d\n%s" % (status, output)):
        same_samples("chord.acm", data, open(chord_raw, "rb").read())

    # The variant property: the Levcorp stream's raw blocks are read as such
    # only with variant=levcorp.
    channels, rate, _, variant = table["levcorp"]
    path = os.path.join(args.fixtures, "levcorp.acm")
    status, output, data = decode(args, "filesrc location=" + path, "dravixdec variant=" + variant,
                                  raw_caps(channels, rate), "levcorp")
    if check(status == 0, "levcorp: gst-launch ended with %d\n%s" % (status, output)):
        same_samples("levcorp", data, reference(args, "levcorp"))
    status, output, data = decode(args, "filesrc location=" + path, "dravixdec", raw_caps(channels, rate),
                                  "levcorp-as-standard")
    check(status == 0 and data != reference(args, "levcorp"),
          "levcorp read as a standard stream gives the Levcorp samples (status %d)" % status)


def parse_duration(output):
    found = re.search(r"Duration: (\d+):(\d\d):(\d\d)\.(\d{9})", output)
    if not found:
        return None
    h, m, s, ns = (int(g) for g in found.groups())
    return ((h * 60 + m) * 60 + s) * 1000000000 + ns


def group_discover(args):
    """gst-discoverer-1.0's duration is the frame count's, to the
    nanosecond, and the stream is seekable."""
    table = streams(args.fixtures)
    for name in ("mono-8000", "stereo-44100", "stereo-22050-sfad"):
        channels, rate, frames, _ = table[name]
        status, output = run(["gst-discoverer-1.0", os.path.join(args.fixtures, name + ".acm")])
        check(status == 0, "%s: gst-discoverer-1.0 ended with %d\n%s" % (name, status, output))
        duration = parse_duration(output)
        check(duration == frames * 1000000000 // rate,
              "%s: gst-discoverer-1.0 says %s ns, the stream lasts %d ns\n%s" % (name, duration,
                                                                                frames * 1000000000 // rate, output))
        check("Seekable: yes" in output, "%s: not seekable\n%s" % (name, output))
        check(re.search(r"Channels: %d\b" % channels, output) and re.search(r"Sample rate: %d\b" % rate, output),
              "%s: the channels or the rate are not the header's\n%s" % (name, output))


def group_typefind(args):
    """The type is found by content: an ACM stream under another format's
    name (or none), with or without an SFAD prefix, is audio/x-acm and
    plays."""
    table = streams(args.fixtures)
    cases = [("stereo-22050", "song.mp3"), ("stereo-22050-sfad", "voice.wav"), ("mono-8000", "noise")]
    for name, disguise in cases:
        path = os.path.join(args.scratch, disguise)
        shutil.copyfile(os.path.join(args.fixtures, name + ".acm"), path)
        status, output = run(["gst-typefind-1.0", path])
        check(status == 0 and output.strip().endswith("audio/x-acm"),
              "%s as %s: gst-typefind-1.0 says %r" % (name, disguise, output.strip()))
        channels, rate, _, _ = table[name]
        status, output, data = decode(args, "filesrc location=" + path, "decodebin", raw_caps(channels, rate),
                                      disguise)
        if check(status == 0, "%s: gst-launch ended with %d\n%s" % (disguise, status, output)):
            same_samples(disguise, data, reference(args, name))
    # Nor is the name enough: a text and binary bytes named .acm are not
    # typed audio/x-acm, nor is the magic before a header the library
    # refuses.
    binary = os.path.join(args.scratch, "binary.acm")
    with open(binary, "wb") as f:
        f.write(bytes((i * 37 + 11) % 251 for i in range(5000)))
    short = os.path.join(args.scratch, "short.acm")
    with open(short, "wb") as f:
        f.write(open(os.path.join(args.fixtures, "mono-8000.acm"), "rb").read()[:10])
    for path in (os.path.join(args.fixtures, "text.acm"), binary, os.path.join(args.fixtures, "no-rows.acm"), short):
        status, output = run(["gst-typefind-1.0", path])
        check("audio/x-acm" not in output, "%s is typed %r" % (os.path.basename(path), output.strip()))


def group_push(args):
    """Push mode from a pipe (fdsrc): the whole stream, through decodebin
    and through the element alone, with small reads past an SFAD prefix."""
    table = streams(args.fixtures)
    cases = [("stereo-22050", "fdsrc fd=0", "decodebin"), ("mono-11025-sfad", "fdsrc fd=0 blocksize=97", "dravixdec"),
             ("stereo-44100", "fdsrc fd=0 blocksize=4096", "decodebin")]
    for name, source, element in cases:
        channels, rate, _, _ = table[name]
        # A real pipe: cat writes the file into it.
        cat = subprocess.Popen(["cat", os.path.join(args.fixtures, name + ".acm")], stdout=subprocess.PIPE)
        status, output, data = decode(args, source, element, raw_caps(channels, rate), "push-" + name,
                                      stdin=cat.stdout)
        cat.stdout.close()
        cat.wait()
        if check(status == 0, "%s from a pipe: gst-launch ended with %d\n%s" % (name, status, output)):
            same_samples(name + " from a pipe", data, reference(args, name))


def group_damaged(args):
    """A stream damaged in block 59 (of 1024 samples at 22050 Hz, so at
    2.73995 s), and one cut short (the first half of mono-8000.acm's bytes):
    a warning in dravix-batch's words for the same file (the time to the
    nearest millisecond), and the library's samples (silence from a bad
    code on, what the decoder makes of the missing data past a cut), from a
    file and from a pipe."""
    channels, rate, _, _ = streams(args.fixtures)["damaged"]
    cut_channels, cut_rate, _, _ = streams(args.fixtures)["mono-8000"]
    cut = os.path.join(args.scratch, "cut.acm")
    with open(cut, "wb") as f:
        whole = open(os.path.join(args.fixtures, "mono-8000.acm"), "rb").read()
        f.write(whole[:len(whole) // 2])
    cut_raw = os.path.join(args.scratch, "cut.raw")
    subprocess.run([args.decoder, "--decode", cut, cut_raw], check=True)
    cases = [  # name, file, channels, rate, the library's samples, what the warning must say
        ("damaged", os.path.join(args.fixtures, "damaged.acm"), channels, rate, reference(args, "damaged"),
         ["block 59 (at 0:02.740) stops on a bad code", "11264 samples"]),
        ("cut", cut, cut_channels, cut_rate, open(cut_raw, "rb").read(), ["runs past the end of the file; the file lacks the data of the"]),
    ]
    for name, path, channels, rate, want, words in cases:
        batch = subprocess.run([args.batch, "-o", os.path.join(args.scratch, "batch-" + name), path],
                               capture_output=True, text=True)
        said = [line.split(": damaged: ", 1)[1] for line in batch.stderr.splitlines() if ": damaged: " in line]
        check(len(said) == 1, "%s: dravix-batch reported %r" % (name, batch.stderr))
        for label, source, stdin in (("file", "filesrc location=" + path, None),
                                     ("pipe", "fdsrc fd=0", open(path, "rb"))):
            status, output, data = decode(args, source, "decodebin", raw_caps(channels, rate),
                                          name + "-" + label, stdin=stdin, quiet=False)
            if stdin is not None:
                stdin.close()
            check(status == 0, "%s (%s): gst-launch ended with %d\n%s" % (name, label, status, output))
            same_samples("%s (%s)" % (name, label), data, want)
            warning = re.search(r"WARNING: from element [^\n]*:dravixdec\d+: (.*)", output)
            if check(warning, "%s (%s): no warning from dravixdec\n%s" % (name, label, output)):
                text = warning.group(1)
                check(all(w in text for w in words),
                      "%s (%s): the warning does not say %r: %r" % (name, label, words, text))
                check(said and text == "Damaged stream: " + said[0],
                      "%s (%s): the warning %r is not dravix-batch's %r" % (name, label, text, said))
            check(len(re.findall("WARNING: from element", output)) == 1, "%s (%s): not one warning\n%s" %
                  (name, label, output))


def group_refused(args):
    """Streams that are no ACM stream end the pipeline with the library's
    message and no samples, also a header with the right magic that the
    library refuses, or one cut short. (Typefinding names none of them
    audio/x-acm: see group_typefind. decodebin is left out here: its
    typefinder's own error is now and then lost under load, and the
    pipeline then waits forever, with or without this plugin.)"""
    binary = os.path.join(args.scratch, "binary.acm")
    with open(binary, "wb") as f:
        f.write(bytes((i * 37 + 11) % 251 for i in range(5000)))
    short = os.path.join(args.scratch, "short.acm")
    with open(short, "wb") as f:
        f.write(open(os.path.join(args.fixtures, "mono-8000.acm"), "rb").read()[:10])
    no_rows = os.path.join(args.fixtures, "no-rows.acm")
    text = os.path.join(args.fixtures, "text.acm")
    # 64 channels: audioconvert's channel mixer takes fewer, and crashed
    # on the caps the element gave for them.
    many = os.path.join(args.scratch, "64-channels.acm")
    with open(many, "wb") as f:
        stream = bytearray(open(os.path.join(args.fixtures, "mono-8000.acm"), "rb").read())
        stream[8:10] = (64).to_bytes(2, "little")
        f.write(stream)
    # Past what memory can index: read whole, it ended the process (a sparse
    # file, so it takes no room).
    huge = os.path.join(args.scratch, "huge.acm")
    with open(huge, "wb") as f:
        f.write(open(os.path.join(args.fixtures, "mono-8000.acm"), "rb").read())
        f.truncate(5 << 30)
    not_acm = ("dravixdec", "File does not appear to be a valid ACM file")
    cases = [("no-rows.acm", no_rows, "dravixdec", not_acm),
             ("short.acm", short, "dravixdec", not_acm),
             ("binary.acm", binary, "dravixdec", not_acm),
             ("text.acm", text, "dravixdec", not_acm),
             ("an empty pipe", None, "dravixdec", ("dravixdec", "Read beyond end of file")),
             ("64-channels.acm", many, "dravixdec ! audioconvert",
              ("dravixdec", "The ACM header declares 64 channels: GStreamer takes at most 63")),
             ("huge.acm", huge, "dravixdec", ("dravixdec", "The file holds 5368709120 bytes: more than an ACM stream can"))]
    for label, path, element, (source_element, message) in cases:
        if path is None:
            source, stdin = "fdsrc fd=0", subprocess.DEVNULL
        else:
            source, stdin = "filesrc location=" + path, None
        label += " through " + element
        status, output, data = decode(args, source, element, "audio/x-raw", "refused", stdin=stdin)
        check(status != 0, "%s: gst-launch ended with 0" % label)
        check(re.search(r"ERROR: from element [^\n]*%s[^\n]*: %s" % (source_element, re.escape(message)), output),
              "%s: no error from %s that says %r\n%s" % (label, source_element, message, output))
        check(data == b"", "%s: %d bytes of samples" % (label, len(data)))
    os.remove(huge)

    # A file whose first megabyte shows it is no ACM stream is not read on
    # (a large file of something else was read whole into memory first).
    junk = os.path.join(args.scratch, "junk.acm")
    with open(junk, "wb") as f:
        f.write(bytes((i * 37 + 11) % 251 for i in range(3 << 20)))
    os.environ["GST_DEBUG"] = "dravixdec:5"
    try:
        status, output, _ = decode(args, "filesrc location=" + junk, "dravixdec", "audio/x-raw", "junk")
    finally:
        del os.environ["GST_DEBUG"]
    read = re.search(r"read (\d+) bytes", output)
    check(status != 0 and read and int(read.group(1)) <= 1 << 20,
          "junk.acm: more than its first megabyte read\n%s" % output[-2000:])


def group_mime(args):
    """The shared-mime-info entry, compiled by update-mime-database into a
    scratch database: files named *.acm and files that begin with the ACM
    magic are audio/x-acm."""
    if not shutil.which("update-mime-database"):
        print("update-mime-database not found (Debian: shared-mime-info): the MIME entry is not checked")
        return
    database = os.path.join(args.scratch, "mime")
    os.makedirs(os.path.join(database, "packages"), exist_ok=True)
    shutil.copyfile(args.mime, os.path.join(database, "packages", "dravix.xml"))
    status, output = run(["update-mime-database", "-V", database])
    check(status == 0 and "warning" not in output.lower(), "update-mime-database: %d\n%s" % (status, output))
    globs = open(os.path.join(database, "globs2")).read()
    check(re.search(r"^\d+:audio/x-acm:\*\.acm$", globs, re.M), "globs2 has no *.acm:\n" + globs)
    magic = open(os.path.join(database, "magic"), "rb").read()
    check(b"audio/x-acm" in magic and b"\x97\x28\x03\x01" in magic, "the magic file has no ACM magic")
    check(b"SFAD" in magic, "the magic file has no SFAD prefix")


def group_install(args):
    """cmake --install of the component gstreamer into a scratch prefix:
    the plugin in lib/gstreamer-1.0 (lib/<multiarch>/gstreamer-1.0 under
    /usr), the MIME entry in share/mime/packages, and GStreamer loads the
    plugin from there."""
    prefix = os.path.join(args.scratch, "prefix")
    status, output = run([args.cmake, "--install", args.build, "--prefix", prefix, "--component", "gstreamer"])
    check(status == 0, "cmake --install ended with %d\n%s" % (status, output))
    plugin = os.path.join(prefix, args.plugin_dir, "libgstdravix.so")
    for path in (plugin, os.path.join(prefix, "share", "mime", "packages", "dravix.xml")):
        check(os.path.isfile(path), "cmake --install left no %s" % os.path.relpath(path, prefix))
    environment = dict(os.environ, GST_PLUGIN_PATH=os.path.dirname(plugin),
                       GST_REGISTRY=os.path.join(args.scratch, "registry.bin"))
    result = subprocess.run(["gst-inspect-1.0", "dravix"], env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120)
    output = result.stdout.decode(errors="replace")
    check(result.returncode == 0 and plugin in output, "gst-inspect-1.0 does not load %s\n%s" % (plugin, output))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("group",
                        choices=["decode", "discover", "typefind", "push", "damaged", "refused", "mime", "install"])
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--decoder", required=True, help="make_fixtures, which decodes a file with --decode")
    parser.add_argument("--mime", required=True)
    parser.add_argument("--batch", required=True, help="dravix-batch, whose damage report the warning repeats")
    parser.add_argument("--cmake", help="for install: cmake")
    parser.add_argument("--build", help="for install: the build tree")
    parser.add_argument("--plugin-dir", help="for install: the plugin's folder under the prefix")
    args = parser.parse_args()
    for variable in ("GST_PLUGIN_PATH", "GST_REGISTRY"):
        if not os.environ.get(variable):
            sys.exit("gst_test.py: %s is not set" % variable)
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    globals()["group_" + args.group](args)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
