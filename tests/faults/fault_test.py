#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the real programs with one call failing, for every call a small run
makes: each allocation, open, read, write, seek, stat, close, directory
call, rename, link, unlink, fsync and thread start after the program's start
(tests/faults/fault_shim.c counts and fails them).

dravix (one file): every run ends either with an error (exit status 1,
"Error: " and the message that belongs to the failure on the console, or the
program's last-resort line on standard error where the console itself
failed) or, where the program could do without what failed (a second
buffer, the writing thread), with exactly the output of a run without
faults.

dravix-batch (a small tree of files, two at a time; a tree with a damaged
stream, a named pipe and a dangling link; a named pipe given by name, fed
by a writer; --info --json over good and bad files): every run ends with
status 1 and a message on standard error, or with status 0 and exactly the
files and report of a run without faults; a WAV under its final name is
always complete (the bytes of the run without faults), and no temporary
file is left, except where the failing call was the removal of that
temporary file. Where the run without faults ends with status 1 (a damaged
stream, a file that is no ACM file), a run with a fault may not end with 0.

A failing write of dravix-batch's own report on standard error ends with
status 1 and no message (there is nowhere left to write one), but only with
every WAV complete.

The library (tests/faults/library_probe.c, through the C interface): every
run ends with status 3 and a library error with its message, or with status
0 and exactly the output of a run without faults.

Never a crash, a hang, another status or a changed input. At the end a
table gives the points tried per program and kind of call."""

import argparse
import hashlib
import json
import os
import re
import shutil
import struct
import stat
import subprocess
import sys
import threading
import time

TIMEOUT = 60


def header_only(samples, levels, rows, channels=1):
    """An ACM header and nothing else: every block reads as zero bits."""
    return bytes([0x97, 0x28, 0x03, 0x01]) + struct.pack("<IHHH", samples, channels, 22050, levels | (rows << 4))


# Inputs that are no regular files: a named pipe (fed by a writer when the
# case gives bytes for it) and a dangling link.
FIFO = object()
DANGLING = object()


def feed(path, data, process):
    """Writes data into the named pipe once the program opens it for reading;
    gives up when the program ends first."""
    while process.poll() is None:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # ENXIO: no reader yet
            time.sleep(0.005)
            continue
        os.set_blocking(fd, True)
        try:
            os.write(fd, data)
        except OSError:  # the reader went away
            pass
        os.close(fd)
        return


def run(program, shim, cwd, argv, env_extra, feeds=None):
    env = dict(os.environ)
    env["LD_PRELOAD"] = shim
    env.update(env_extra)
    process = subprocess.Popen([program] + argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writers = [threading.Thread(target=feed, args=(os.path.join(cwd, p), d, process)) for p, d in (feeds or {}).items()]
    for w in writers:
        w.start()
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise
    finally:
        for w in writers:
            w.join()
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def tree(folder):
    """Every regular file under folder: relative path -> bytes (a named pipe
    is never opened, a link is listed by where it points)."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[relative] = ("link", os.readlink(path))
            elif stat.S_ISREG(os.lstat(path).st_mode):
                with open(path, "rb") as f:
                    found[relative] = f.read()
            else:
                found[relative] = ("special", stat.S_IFMT(os.lstat(path).st_mode))
    return found


class Case:
    """One program run: its inputs (relative path -> bytes), its arguments,
    and the judgement of a run with a failing call against the run without
    faults. judge returns a list of faults found."""

    def __init__(self, name, program, argv, inputs, judge, status=0, feeds=None):
        self.name, self.program, self.argv, self.inputs, self.judge = name, program, argv, inputs, judge
        self.status = status  # of the run without faults
        self.feeds = feeds or {}  # named pipe -> the bytes its writer writes


# The message dravix prints for a failing call of each kind: the shim fails
# allocations with ENOMEM, writes with ENOSPC and every other call with EIO,
# which has no entry in the program's table of file errors.
DRAVIX_MESSAGES = {"malloc": "Out of memory", "write": "Disk full"}


def judge_dravix(kind, result, reference, before, after, wav_name):
    faults = []
    if result.returncode == 0:
        if after.get(wav_name) != before.get(wav_name) or result.stdout != reference.stdout:
            faults.append("status 0 with an output unlike the run without faults")
    elif result.returncode == 1:
        said = re.search(rb"\r\nError: ([^\r\n]*)\r\n", result.stdout)
        if said:
            expected = DRAVIX_MESSAGES.get(kind, "I/O error 5")
            if said.group(1).decode() != expected:
                faults.append(f"message {said.group(1)!r}, expected {expected!r}")
        elif not result.stderr.startswith(b"dravix: "):
            faults.append(f"status 1 without an error message: {result.stdout!r} {result.stderr!r}")
    else:
        faults.append(f"status {result.returncode}: {result.stdout!r} {result.stderr!r}")
    return faults


def report_of(result):
    """The batch's report with its run time left out (it varies)."""
    return re.sub(rb"written in [0-9.]+ s", b"written in T s", result.stderr)


def outputs_of(files):
    return {p: d for p, d in files.items() if p.startswith("out")}


def judge_batch(kind, result, reference, before, after, _):
    faults = []
    temporary = [p for p in after if p.startswith("out") and not p.endswith(".wav")]
    if temporary and kind != "unlink":
        faults.append(f"files left besides the WAV files: {temporary}")
    for path, data in after.items():
        if path.endswith(".wav") and data != before.get(path):
            faults.append(f"{path} under its final name differs from the run without faults ({len(data)} bytes)")
    if result.returncode == 0 and reference.returncode != 0:
        faults.append(f"status 0 where the run without faults reported status {reference.returncode}: "
                      f"{result.stderr!r}")
    elif result.returncode == 0:
        outputs = {p: d for p, d in after.items() if p.startswith("out")}
        wanted = {p: d for p, d in before.items() if p.startswith("out")}
        if outputs != wanted or report_of(result) != report_of(reference) or result.stdout != reference.stdout:
            faults.append(f"status 0 with an output unlike the run without faults: {result.stderr!r}")
    elif result.returncode == 1:
        report_failed = kind == "write" and outputs_of(after) == outputs_of(before)
        if not result.stderr.strip() and not report_failed:
            faults.append(f"status 1 without a message: {result.stdout!r}")
    else:
        faults.append(f"status {result.returncode}: {result.stdout!r} {result.stderr!r}")
    return faults


def judge_info(kind, result, reference, before, after, _):
    """--info --json: every line written is a whole JSON record, and the
    records of a run without faults are all there when it ends with 0."""
    faults = judge_batch(kind, result, reference, before, after, None)
    lines = result.stdout.splitlines()
    for line in lines:
        try:
            json.loads(line.decode("utf-8", "strict"))
        except ValueError:
            faults.append(f"a line that is no JSON record: {line!r}")
    return faults


def judge_probe(kind, result, reference, before, after, _):
    if result.returncode == 0:
        return [] if result.stdout == reference.stdout else ["status 0 with an output unlike the run without faults"]
    if result.returncode == 3 and re.search(rb"^error [a-z_ ]+ [0-9]+ .+$", result.stdout, re.M):
        return []
    return [f"status {result.returncode}: {result.stdout!r} {result.stderr!r}"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dravix", required=True)
    parser.add_argument("--batch")
    parser.add_argument("--probe")
    parser.add_argument("--maker", help="tests/batch's ACM maker, for a damaged stream")
    parser.add_argument("--shim", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--only", help="run only the cases whose name starts with this")
    args = parser.parse_args()

    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    with open(args.sample, "rb") as f:
        sample = f.read()
    # The bundled sample (one buffer), and a header-only stream long enough
    # for three buffers, so that the writing thread takes part.
    long_stream = header_only(1_500_000, 6, 16)
    cases = [
        Case("dravix chord.acm -m", args.dravix, ["chord.acm", "-m"], {"chord.acm": sample},
             lambda *a: judge_dravix(*a, "chord.wav")),
        Case("dravix long.acm", args.dravix, ["long.acm"], {"long.acm": long_stream},
             lambda *a: judge_dravix(*a, "long.wav")),
    ]
    if args.batch:
        # A folder with a file in a subfolder, and a file named on the
        # command line; two at a time, into a new output tree.
        cases.append(Case("dravix-batch", args.batch, ["-j", "2", "-o", "out", "in", "one.acm"],
                          {"in/a.acm": sample, "in/sub/b.acm": sample, "one.acm": sample},
                          lambda *a: judge_batch(*a, None)))
    damaged = None
    if args.maker:
        # Five blocks of sound, then a block that stops on a bad code.
        made = os.path.join(args.scratch, "damaged.acm")
        subprocess.run([args.maker, "early-end", made], check=True)
        with open(made, "rb") as f:
            damaged = f.read()
    if args.batch and damaged:
        cases.append(Case("dravix-batch damaged", args.batch, ["-j", "2", "-o", "out", "in"],
                          {"in/a.acm": sample, "in/e.acm": damaged, "in/pipe.acm": FIFO, "in/gone.acm": DANGLING},
                          lambda *a: judge_batch(*a, None), status=1))
    if args.batch:
        cases.append(Case("dravix-batch named pipe", args.batch, ["-o", "out", "fifo.acm"], {"fifo.acm": FIFO},
                          lambda *a: judge_batch(*a, None), feeds={"fifo.acm": sample}))
        cases.append(Case("dravix-batch info", args.batch, ["--info", "--json", "in"],
                          {"in/a.acm": sample, "in/bad.acm": b"no ACM file"}, lambda *a: judge_info(*a, None),
                          status=1))
    if args.probe:
        cases.append(Case("library", args.probe, ["chord.acm"], {"chord.acm": sample},
                          lambda *a: judge_probe(*a, None)))
    if args.probe and damaged:
        cases.append(Case("library damaged", args.probe, ["e.acm"], {"e.acm": damaged},
                          lambda *a: judge_probe(*a, None)))
    if args.only:
        cases = [c for c in cases if c.name.startswith(args.only)]

    failures = []
    table = []
    for number, case in enumerate(cases):
        def fresh(tag):
            cwd = os.path.join(args.scratch, f"{number}.{tag}")
            for path, data in case.inputs.items():
                full = os.path.join(cwd, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                if data is FIFO:
                    os.mkfifo(full)
                elif data is DANGLING:
                    os.symlink("nowhere", full)
                else:
                    with open(full, "wb") as f:
                        f.write(data)
            return cwd

        def expected(path):
            data = case.inputs[path]
            if data is FIFO:
                return ("special", stat.S_IFIFO)
            return ("link", "nowhere") if data is DANGLING else data

        cwd = fresh("reference")
        count_file = os.path.join(args.scratch, f"{number}.counts")
        reference = run(case.program, args.shim, cwd, case.argv, {"DRAVIX_FAULT_COUNT": count_file}, case.feeds)
        if reference.returncode != case.status:
            sys.exit(f"{case.name}: the run without faults failed: {reference.stdout!r} {reference.stderr!r}")
        before = tree(cwd)
        counts = {}
        with open(count_file) as f:
            for line in f:
                kind, n = line.split()
                counts[kind] = int(n)
        print(f"{case.name}: calls after the start: " + ", ".join(f"{k} {n}" for k, n in counts.items() if n))

        for kind, total in counts.items():
            if total == 0:
                continue
            ended = {"error": 0, "same output": 0}
            for n in range(1, total + 1):
                cwd = fresh(f"{kind}{n}")
                what = f"{case.name} with {kind} #{n} failing"
                try:
                    result = run(case.program, args.shim, cwd, case.argv, {"DRAVIX_FAULT": f"{kind}:{n}"},
                                 case.feeds)
                except subprocess.TimeoutExpired:
                    failures.append(f"{what}: no end within {TIMEOUT} s")
                    continue
                after = tree(cwd)
                faults = [f"input {p} changed" for p in case.inputs if after.get(p) != expected(p)]
                faults += case.judge(kind, result, reference, before, after)
                failures += [f"{what}: {fault}" for fault in faults]
                if not faults:
                    ended["same output" if result.returncode == 0 else "error"] += 1
                shutil.rmtree(cwd)
            table.append((case.name, kind, total, ended["error"], ended["same output"]))

    print(f"\n{'program':<22} {'kind':<8} {'points':>6} {'error':>6} {'as if no fault':>14}")
    for row in table:
        print(f"{row[0]:<22} {row[1]:<8} {row[2]:>6} {row[3]:>6} {row[4]:>14}")
    print(f"{sum(r[2] for r in table)} runs with one failing call, {len(failures)} faults")
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
