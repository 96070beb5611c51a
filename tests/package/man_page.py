#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks one manual page: groff renders it without a single warning, and
every option that the program's own usage text prints heads an entry of the
page's OPTIONS section, so that an option added to the program cannot be
left out of its page."""

import argparse
import re
import subprocess
import sys

# An option as the usage texts write it: "-m" in "[-m|-l]", "--near-lossless".
OPTION = re.compile(r"(?<![\w-])--?[A-Za-z][\w-]*")


def fail(message, output=""):
    sys.stdout.write(output)
    print("FAILED:", message)
    sys.exit(1)


def described_options(page):
    """The options that head an entry (the line after .TP) in the page's
    OPTIONS section, from the roff source: ".BR \\-\\-quiet \", \" \\-q" gives
    --quiet and -q."""
    options = set()
    in_options = False
    tag_next = False
    for line in open(page, encoding="utf-8").read().splitlines():
        if line.startswith(".SH"):
            in_options = line.split(None, 1)[1:] == ["OPTIONS"]
            continue
        if not in_options:
            continue
        if tag_next:
            text = re.sub(r"^\.[A-Z]+\s*", "", line)
            text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace('"', " ")
            options.update(OPTION.findall(text))
        tag_next = line.strip() == ".TP"
    return options


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--groff", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--program", help="the program the page describes (left out where it is not built)")
    parser.add_argument("--usage-argument", action="append", default=[],
                        help="the arguments that make the program print its usage text")
    args = parser.parse_args()

    # Every warning groff knows (-ww), no output (-z): anything printed is a fault.
    result = subprocess.run([args.groff, "-ww", "-z", "-man", args.page],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0 or result.stdout:
        fail("groff -ww -z -man %s ended with status %d and printed the above"
             % (args.page, result.returncode), result.stdout)

    if args.program is None:
        print("%s renders without a warning; its program is not built, so its usage text is not compared"
              % args.page)
        return
    usage = subprocess.run([args.program] + args.usage_argument, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, errors="replace")
    if usage.returncode != 0:
        fail("%s %s ended with status %d" % (args.program, " ".join(args.usage_argument), usage.returncode),
             usage.stdout)
    options = sorted(set(OPTION.findall(usage.stdout)))
    if not options:
        fail("no option found in the usage text", usage.stdout)
    described = described_options(args.page)
    missing = [o for o in options if o not in described]
    if missing:
        fail("no entry of the OPTIONS section of %s describes %s, which the usage text prints"
             % (args.page, ", ".join(missing)), usage.stdout)
    print("%s renders without a warning and describes %s" % (args.page, ", ".join(options)))


if __name__ == "__main__":
    main()
