#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the Debian package gstreamer1.0-dravix (the install component
"gstreamer") with cpack, unpacks it into a scratch root with dpkg -x
(nothing is installed on the system) and checks it: its control fields,
that it holds the plugin in GStreamer's own plugin folder, the MIME entry
and the documents Debian wants, that lintian finds nothing in it, and that
GStreamer loads the unpacked plugin and decodes the sample with it to the
library's samples."""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys


def fail(message, output=""):
    sys.stdout.write(output)
    print("FAILED:", message)
    sys.exit(1)


def run(command, env=None, check=True):
    print("+", " ".join(command), flush=True)
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = result.stdout.decode(errors="replace")
    if check and result.returncode != 0:
        fail("%s ended with status %d" % (command[0], result.returncode), output)
    return result.returncode, output


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True, help="the build tree's CPackConfig.cmake")
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--plugin-dir", required=True, help="where the plugin lies under the prefix")
    parser.add_argument("--sample", required=True)
    parser.add_argument("--decoder", required=True, help="make_fixtures, which decodes a file with --decode")
    args = parser.parse_args()

    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    out = os.path.join(args.scratch, "out")
    # The package as the component packaging makes it: this component alone,
    # and no project-wide synopsis in front of the component's own
    # description (CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY there).
    run([args.cpack, "-G", "DEB", "--config", args.config, "-B", out, "-D", "CPACK_DEB_COMPONENT_INSTALL=ON",
         "-D", "CPACK_COMPONENTS_ALL=gstreamer", "-D", "CPACK_PACKAGE_DESCRIPTION_SUMMARY="])
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1 or not os.path.basename(debs[0]).startswith("gstreamer1.0-dravix_%s_" % args.version):
        fail("cpack made %s, not one gstreamer1.0-dravix_%s_*.deb" % (debs, args.version))
    deb = debs[0]

    _, control = run(["dpkg-deb", "-f", deb])
    print(control)
    fields = dict(re.findall(r"^(\S+): (.*)$", control, re.M))
    for name, value in {"Package": "gstreamer1.0-dravix", "Version": args.version, "Section": "sound"}.items():
        if fields.get(name) != value:
            fail("the package's %s is %r, not %r" % (name, fields.get(name), value))
    if fields.get("Description") != "GStreamer plugin for ACM compressed audio":
        fail("the synopsis is %r" % fields.get("Description"))
    # dpkg-shlibdeps names the libraries the plugin links, with versions.
    depends = dict(re.findall(r"([a-z0-9.+-]+) \(>= ([^)]+)\)", fields.get("Depends", "")))
    for package in ("libc6", "libglib2.0-0", "libgstreamer1.0-0", "libgstreamer-plugins-base1.0-0"):
        if package not in depends:
            fail("Depends names no %s with a version: %r" % (package, fields.get("Depends")))

    root = os.path.join(args.scratch, "root")
    run(["dpkg-deb", "-x", deb, root])
    files = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names)
    plugin = "usr/%s/libgstdravix.so" % args.plugin_dir
    expected = sorted([plugin, "usr/share/mime/packages/dravix.xml", "usr/share/doc/gstreamer1.0-dravix/copyright",
                       "usr/share/doc/gstreamer1.0-dravix/changelog.gz"])
    if files != expected:
        fail("the package holds %s, not %s" % (files, expected))
    # Where Debian's GStreamer looks for plugins.
    _, system_dir = run(["pkg-config", "--variable=pluginsdir", "gstreamer-1.0"])
    if "/" + os.path.dirname(plugin) != system_dir.strip():
        fail("the plugin lies in /%s, GStreamer's plugins in %s (configure with -DCMAKE_INSTALL_PREFIX=/usr)" %
             (os.path.dirname(plugin), system_dir.strip()))

    if shutil.which("lintian"):
        suppress = []
        if "@localhost" in fields.get("Maintainer", ""):
            # The placeholder address, which a packager replaces with
            # -DDRAVIX_PACKAGE_MAINTAINER.
            suppress = ["--suppress-tags", "bogus-mail-host,bogus-mail-host-in-debian-changelog"]
        status, output = run(["lintian", "--fail-on", "error,warning"] + suppress + [deb], check=False)
        print(output)
        if status != 0 or re.search(r"^[EW]: ", output, re.M):
            fail("lintian reports errors or warnings")
    else:
        print("lintian not found (Debian: lintian): the package is not checked by it")

    # GStreamer loads the unpacked plugin and decodes the sample with it.
    environment = dict(os.environ, GST_PLUGIN_PATH=os.path.join(root, os.path.dirname(plugin)),
                       GST_REGISTRY=os.path.join(args.scratch, "registry.bin"))
    _, output = run(["gst-inspect-1.0", "dravix"], env=environment)
    if os.path.join(root, plugin) not in output:
        fail("gst-inspect-1.0 does not load the unpacked plugin", output)
    samples = os.path.join(args.scratch, "chord.out")
    run(["gst-launch-1.0", "-q", "filesrc", "location=" + args.sample, "!", "decodebin", "!", "audio/x-raw", "!",
         "filesink", "location=" + samples], env=environment)
    reference = os.path.join(args.scratch, "chord.raw")
    run([args.decoder, "--decode", args.sample, reference])
    if open(samples, "rb").read() != open(reference, "rb").read():
        fail("the unpacked plugin's samples of the sample are not the library's")
    print("gstreamer1.0-dravix: all checks passed")


if __name__ == "__main__":
    main()
