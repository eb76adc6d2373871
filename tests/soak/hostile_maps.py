#!/usr/bin/env python3
"""Both programs with hostile map files: empty, binary, a single 1 MB line, 10 000 lines,
and ids beyond the 32-bit range. For each, the receiver must start, and the sender's
datagram and a few crafted messages must give the lines that the map's entries call for
(read here from the file's rules and the loader's documented choices: an id outside the
signed 32-bit range makes no entry, fields after the name are ignored, loading stops when
the table's 128 entries are full). The sender must write nothing and exit 0, and the
receiver must write nothing to standard error and exit 0 on SIGINT.

Usage: hostile_maps.py --build BUILD_DIR
Exit status 0 when the checks pass, 1 on a failure, 77 when port 8000 is not available.
"""

import argparse
import os
import random
import re
import socket
import subprocess

import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import korvane_harness as h  # noqa: E402

CAPACITY = 128
PIECE = 127
PROBE_FLOAT = 0.25


def read_map(data):
    """The entries the loader makes from the bytes of map.txt: a list of (id, name)."""
    entries = []
    position = 0
    while len(entries) < CAPACITY:
        piece = bytearray()
        ends_line = False
        while len(piece) < PIECE and position < len(data):
            c = data[position]
            position += 1
            if c == 0x0D and position < len(data) and data[position] == 0x0A:
                position += 1
                c = 0x0A
            if c == 0x0A:
                ends_line = True
                break
            piece.append(c)
        if not piece and not ends_line:
            break
        text = bytes(piece).split(b"\0", 1)[0]
        fields = [f for f in text.split(b",") if f]
        if len(fields) < 2:
            continue
        m = re.match(rb"[ \t\n\v\f\r]*([+-]?)([0-9]*)", fields[0])
        value = int(m.group(2) or b"0") * (-1 if m.group(1) == b"-" else 1)
        if -2**31 <= value < 2**31:
            entries.append((value, fields[1]))
    return entries


def lookup_id(entries, name):
    for ident, entry_name in entries:
        if entry_name == name:
            return ident
    return 0


def lookup_name(entries, ident):
    for entry_id, name in entries:
        if entry_id == ident:
            return name
    return b"" if ident == 0 and len(entries) < CAPACITY else None


def expected_line(entries, ident, has_float):
    """A pattern for the receiver's line for a message "/" with the int32 ident (and the
    float PROBE_FLOAT or 0.5 when has_float). A known id without an entry gets some text
    that is not an address in place of the name."""
    if ident <= 0 or ident >= 5:
        return re.escape(f"received unknown message: {ident}".encode())
    name = lookup_name(entries, ident)
    name_pattern = re.escape(name) if name is not None else rb"(?!/)[^\n]*"
    line = re.escape(f"received: {ident} (denoting ".encode()) + name_pattern
    if ident == 4:
        if not has_float:
            return re.escape(b"error while parsing message: /: wrong argument type")
        return line + re.escape(f"), parameter: {has_float}".encode())
    return line + re.escape(b")")


def hostile_maps():
    rng = random.Random(20261222)
    binary = bytes(rng.randrange(256) for _ in range(65536))
    assert b"/lpf/1/cutoff" not in binary
    return {
        "empty": b"",
        "binary": binary,
        # One line of 1 MiB without a line end: only its first piece makes an entry.
        "one-megabyte-line": b"4,/lpf/1/cutoff," + b"y" * (1 << 20),
        # 10 000 lines: the table keeps the first 128, so the later line for the sender's
        # address makes no entry.
        "ten-thousand-lines": b"".join(b"%d,/line/%d\n" % (i, i) for i in range(1, 10001))
                              + b"9,/lpf/1/cutoff\n",
        # Ids beyond the 32-bit range, which could wrap to 1 or 3 or saturate.
        "ids-out-of-range": b"4294967297,/lpf/1/cutoff\n2147483648,/wrap/min\n"
                            b"-2147483649,/wrap/max\n99999999999999999999999,/huge\n"
                            b"4294967299,/three\n2,/lpf/1/cutoff\n-2147483648,/min\n"
                            b"2147483647,/max\n",
    }


def run_case(build, name, contents):
    receiver = os.path.abspath(os.path.join(build, "programs", "receiver"))
    sender = os.path.abspath(os.path.join(build, "programs", "sender"))
    entries = read_map(contents)
    sent_id = lookup_id(entries, b"/lpf/1/cutoff")
    patterns = [re.escape(b"press ctrl-c to end"),
                expected_line(entries, sent_id, 0.5 if sent_id != 0 else False)]
    if sent_id == 0:
        patterns[1] = re.escape(b"error while parsing message: /: wrong argument type")
    probes = []
    for ident in (1, 2, 3, 4, 0, 7, -1):
        arguments = [h.int32(ident)]
        tags = "i"
        if ident == 4:
            arguments.append(h.float32(PROBE_FLOAT))
            tags = "if"
        probes.append(h.message("/", tags, *arguments))
        patterns.append(expected_line(entries, ident, PROBE_FLOAT if ident == 4 else False))

    with h.map_directory(contents) as directory:
        h.require_port_free()
        process = h.start_receiver([receiver], directory)
        try:
            result = subprocess.run([sender], cwd=directory, capture_output=True, timeout=30)
            h.check(result.returncode == 0,
                    f"{name}: the sender exited with {result.returncode}: {result.stderr!r}")
            h.check(result.stdout == b"" and result.stderr == b"",
                    f"{name}: the sender wrote {result.stdout + result.stderr!r}")
            h.wait_drained(process.pid)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for probe in probes:
                s.sendto(probe, ("127.0.0.1", h.PORT))
                h.wait_drained(process.pid, settle=1)
            s.close()
            h.wait_drained(process.pid)
            h.check(process.poll() is None, f"{name}: the receiver ended early")
        except BaseException:
            h.kill(process)
            raise
        status, output, errors = h.interrupt_and_read(process)
    h.check(status == 0, f"{name}: the receiver ended with status {status} on SIGINT")
    h.check(errors == b"", f"{name}: the receiver wrote to standard error: {errors[:300]!r}")
    lines = output.split(b"\n")
    h.check(lines[-1] == b"", f"{name}: the output does not end with a line end")
    lines = lines[:-1]
    h.check(len(lines) == len(patterns),
            f"{name}: {len(lines)} lines written, expected {len(patterns)}: {lines!r}")
    for line, pattern in zip(lines, patterns):
        h.check(re.fullmatch(pattern, line),
                f"{name}: line {line!r} does not match {pattern!r}")
    print(f"hostile map {name} ({len(contents)} bytes, {len(entries)} entries): "
          f"sender sent id {sent_id}, {len(lines)} receiver lines as expected")


def run():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory with programs/")
    args = parser.parse_args()
    with h.port8000_lock():
        for name, contents in hostile_maps().items():
            run_case(args.build, name, contents)
    print("hostile maps: passed")


if __name__ == "__main__":
    h.main_wrapper(run)
