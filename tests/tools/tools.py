#!/usr/bin/env python3
"""korvane-send and korvane-dump as processes, beside liblo (oscsend, python3-liblo) and
osc.js.

Each case is one CTest test, `tools.py CASE --send ... --dump ...`; exit status 0 when it
passed, 1 when it failed, 77 when it was skipped (a peer is not installed: the message
names the package). Every datagram stays on the loopback interface: unicast to 127.0.0.1,
multicast joined and sent on interface 127.0.0.1, broadcast only to 127.255.255.255.
"""

import argparse
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INTEROP = os.path.join(HERE, "..", "interop")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, INTEROP)
import korvane_harness as h  # noqa: E402
import interop  # noqa: E402
from korvane_harness import Failure  # noqa: E402

STEP_TIMEOUT_S = 10
NTP_UNIX_OFFSET = 2208988800


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=STEP_TIMEOUT_S, **kwargs)


class Capture:
    """A socket on 127.0.0.1 (or on every interface) that takes the datagrams of a case."""

    def __init__(self, address="127.0.0.1", port=0):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((address, port))
        self.port = self.socket.getsockname()[1]

    def receive(self, what, timeout=STEP_TIMEOUT_S):
        ready, _, _ = select.select([self.socket], [], [], timeout)
        if not ready:
            raise Failure(f"no datagram from {what} within {timeout} s")
        return self.socket.recv(70000)

    def expect_nothing(self, what):
        ready, _, _ = select.select([self.socket], [], [], 0.3)
        if ready:
            raise Failure(f"{what} sent {self.socket.recv(70000)!r}")

    def close(self):
        self.socket.close()


# --- argument sets in the syntax of both korvane-send and oscsend ------------------------

# (ADDRESS TYPES VALUE..., korvane-dump's line for the message)
ROWS = [
    (["/a"], "/a"),
    (["/a", ""], "/a"),
    (["/synth/*/freq", "f", "440"], "/synth/*/freq f 440"),
    (["/i", "iii", "0", "-2147483648", "2147483647"], "/i iii 0 -2147483648 2147483647"),
    (["/i", "ii", "+7", "007"], "/i ii 7 7"),
    (["/h", "hhh", "-9223372036854775808", "9223372036854775807", "+42"],
     "/h hhh -9223372036854775808 9223372036854775807 42"),
    (["/f", "ffffff", "0.5", "-0", ".25", "5.", "+1.5", "1e-3"],
     "/f ffffff 0.5 -0 0.25 5 1.5 0.001"),
    (["/f", "fff", "0.1", "3.4028235e38", "123456789"], "/f fff 0.1 3.4028235e+38 123456792"),
    # Beyond the range: the infinity of the sign; below the smallest subnormal: zero.
    (["/f", "ffff", "1e40", "-1e40", "1e-50", "-1e-50"], "/f ffff inf -inf 0 -0"),
    (["/f", "fff", "8e-46", "1.4e-45", "1.17549435e-38"], "/f fff 1e-45 1e-45 1.1754944e-38"),
    (["/f", "fff", "nan", "inf", "-inf"], "/f fff nan inf -inf"),
    (["/d", "dddd", "0.1", "1e300", "4.9e-324", "-2.5"], "/d dddd 0.1 1e+300 5e-324 -2.5"),
    (["/d", "dddd", "1e400", "-1e400", "1e-400", "-1e-400"], "/d dddd inf -inf 0 -0"),
    (["/d", "ddd", "nan", "inf", "-inf"], "/d ddd nan inf -inf"),
    (["/d", "d", "0.30000000000000004"], "/d d 0.30000000000000004"),
    (["/s", "ss", "", "hello world"], '/s ss "" "hello world"'),
    (["/s", "sS", 'say "hi" \\o/', "w\u00f6rld"], '/s sS "say \\"hi\\" \\\\o/" "w\u00f6rld"'),
    (["/s", "s", "tab\there"], '/s s "tab\\x09here"'),
    (["/s", "s", "x" * 1000], '/s s "' + "x" * 1000 + '"'),
    (["/s", "s", "-5"], '/s s "-5"'),
    (["/c", "ccc", "A", "'", '"'], "/c ccc 'A' '\\'' '\"'"),
    (["/m", "mm", "01a0ff7e", "DEADBEEF"], "/m mm 0x01a0ff7e 0xdeadbeef"),
    (["/x", "TFNI"], "/x TFNI true false nil infinitum"),
    (["/mix", "iTsFdNhIcfSm", "-5", "text", "0.25", "-7000000000", "x", "1.5", "sym",
      "00904000"],
     '/mix iTsFdNhIcfSm -5 true "text" false 0.25 nil -7000000000 infinitum \'x\' 1.5 '
     '"sym" 0x00904000'),
]


def korvane_send(args, *arguments):
    return run([args.send, *arguments])


def case_send_matches_oscsend(args):
    """For every row, korvane-send's datagram is byte for byte oscsend's."""
    oscsend = interop.require_tool("oscsend", "liblo-tools")
    capture = Capture()
    try:
        for row, _ in ROWS:
            theirs = run([oscsend, "127.0.0.1", str(capture.port), *row])
            h.check(theirs.returncode == 0, f"oscsend {row} failed: {theirs.stderr!r}")
            expected = capture.receive(f"oscsend {row}")
            ours = korvane_send(args, "127.0.0.1", str(capture.port), *row)
            h.check(ours.returncode == 0 and ours.stdout == b"" and ours.stderr == b"",
                    f"korvane-send {row}: status {ours.returncode}, {ours.stderr!r}")
            actual = capture.receive(f"korvane-send {row}")
            h.check(actual == expected,
                    f"{row}: korvane-send sent {actual.hex()}, oscsend {expected.hex()}")
    finally:
        capture.close()
    print(f"{len(ROWS)} argument sets: korvane-send's datagram equals oscsend's")


def osc_string(text):
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)


def case_send_bundles_and_exit_codes(args):
    capture = Capture()
    port = str(capture.port)
    try:
        # --bundle: the immediate time tag around the bare message.
        sent = korvane_send(args, "--bundle", "127.0.0.1", port, "/a", "i", "1")
        h.check(sent.returncode == 0, f"--bundle: status {sent.returncode}")
        message = osc_string("/a") + osc_string(",i") + struct.pack(">i", 1)
        expected = osc_string("#bundle") + struct.pack(">Q", 1) + struct.pack(">I", 12) + message
        actual = capture.receive("--bundle")
        h.check(actual == expected, f"--bundle sent {actual.hex()}")

        # --delay: due that long from now (the two clocks are this machine's).
        before = time.time()
        sent = korvane_send(args, "--delay", "2.5", "127.0.0.1", port, "/a", "i", "1")
        after = time.time()
        actual = capture.receive("--delay")
        h.check(sent.returncode == 0 and actual[:8] == b"#bundle\0" and actual[16:] ==
                struct.pack(">I", 12) + message, f"--delay sent {actual.hex()}")
        seconds, fraction = struct.unpack(">II", actual[8:16])
        due = seconds - NTP_UNIX_OFFSET + fraction / 2**32
        h.check(before + 2.5 - 0.01 <= due <= after + 2.5 + 0.01,
                f"--delay 2.5: due {due - before:.3f} s after the start of the call")

        # A time tag of now.
        before = time.time()
        korvane_send(args, "127.0.0.1", port, "/t", "t", "now")
        actual = capture.receive("t now")
        seconds, fraction = struct.unpack(">II", actual[-8:])
        now = seconds - NTP_UNIX_OFFSET + fraction / 2**32
        h.check(before - 0.01 <= now <= time.time() + 0.01, f"t now gave {now - before:.3f} s")

        # Usage errors: status 2, a message that names the argument, nothing sent.
        usage = [
            ([], "missing HOST"),
            (["127.0.0.1", port, "/a", "q", "1"], "unknown type 'q'"),
            (["127.0.0.1", port, "/a", "i"], "missing value for type 'i'"),
            (["127.0.0.1", port, "/a", "[i", "1"], "'[' without its ']' in TYPES '[i'"),
            (["127.0.0.1", port, "/a", "i", "1", "2"], "extra value '2'"),
            (["127.0.0.1", port, "/a", "i", "1.5"], "bad value '1.5' for type 'i'"),
            (["127.0.0.1", port, "/a", "c", "ab"], "bad value 'ab' for type 'c'"),
            (["127.0.0.1", port, "/a", "s", "x" * 65500], "message too large"),
            (["127.0.0.1", "0", "/a"], "bad PORT '0'"),
            (["127.0.0.1", port, "a"], "bad ADDRESS 'a'"),
            (["--bogus", "127.0.0.1", port, "/a"], "unknown option '--bogus'"),
            (["--bundle", "--delay", "1", "127.0.0.1", port, "/a"], "not both"),
            (["--delay", "-1", "127.0.0.1", port, "/a"], "bad --delay value '-1'"),
        ]
        for arguments, text in usage:
            result = korvane_send(args, *arguments)
            err = result.stderr.decode(errors="replace")
            h.check(result.returncode == 2 and err.startswith("korvane-send: ") and
                    (text in err or text == "not both" and "cannot be used together" in err),
                    f"korvane-send {arguments[:6]}: status {result.returncode}, {err!r}")
        capture.expect_nothing("a command line with a usage error")

        # Failures of the network: status 1 and the reason.
        result = korvane_send(args, "no-such-host.invalid", port, "/a")
        h.check(result.returncode == 1 and b"cannot resolve host 'no-such-host.invalid'" in
                result.stderr, f"unresolvable host: {result.returncode}, {result.stderr!r}")
        # A socket that cannot be set up: no interface of this machine has the address
        # (from the documentation range), so nothing is sent; TTL 0 all the same.
        result = korvane_send(args, "--interface", "192.0.2.1", "--ttl", "0", "239.255.16.17",
                              port, "/a")
        h.check(result.returncode == 1 and b"unable to set multicast interface" in result.stderr,
                f"foreign interface: {result.returncode}, {result.stderr!r}")
        # Nobody listening is no failure: a datagram is sent and forgotten.
        closed = Capture()
        closed_port = str(closed.port)
        closed.close()
        result = korvane_send(args, "127.0.0.1", closed_port, "/a")
        h.check(result.returncode == 0, f"port without listener: status {result.returncode}")

        result = korvane_send(args, "--help")
        h.check(result.returncode == 0 and result.stdout.startswith(b"Usage: korvane-send"),
                f"--help: {result.returncode}, {result.stdout[:40]!r}")
        result = korvane_send(args, "--version")
        h.check(result.returncode == 0 and
                result.stdout == f"korvane-send {args.version}\n".encode(),
                f"--version: {result.stdout!r}")
    finally:
        capture.close()

    # Broadcast, on this machine only: to 127.255.255.255, received by a socket on every
    # interface. Checked where the system delivers a plain broadcast there at all.
    listener = Capture("0.0.0.0")
    try:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        try:
            probe.sendto(b"probe", ("127.255.255.255", listener.port))
            delivered = select.select([listener.socket], [], [], 0.5)[0]
        except OSError:
            delivered = []
        probe.close()
        if delivered:
            listener.socket.recv(100)
            result = korvane_send(args, "127.255.255.255", str(listener.port), "/b", "i", "3")
            h.check(result.returncode == 0, f"broadcast: {result.stderr!r}")
            h.check(listener.receive("broadcast") == osc_string("/b") + osc_string(",i") +
                    struct.pack(">i", 3), "broadcast datagram differs")
            print("broadcast to 127.255.255.255 received")
        else:
            print("this system does not deliver broadcasts to 127.255.255.255: not checked")
    finally:
        listener.close()


# --- korvane-dump --------------------------------------------------------------------------

class Dump:
    """korvane-dump on a port, with its lines read as they arrive."""

    def __init__(self, args, *options, port=None, url_host=None):
        """url_host: listen on osc.udp://URL_HOST:PORT instead of PORT."""
        self.port = port if port is not None else interop.free_udp_port()
        where = f"osc.udp://{url_host}:{self.port}" if url_host is not None else str(self.port)
        self.bound = interop.BoundProcess([args.dump, *options, where], self.port)
        self.process = self.bound.process
        self.buffer = b""

    def lines(self, count, timeout=STEP_TIMEOUT_S):
        """The next count lines of standard output; fails if they do not come in time."""
        fd = self.process.stdout.fileno()
        deadline = time.monotonic() + timeout
        while self.buffer.count(b"\n") < count:
            remaining = deadline - time.monotonic()
            ready = select.select([fd], [], [], max(0.0, remaining))[0]
            if not ready:
                raise Failure(f"korvane-dump wrote {self.buffer!r}, not {count} lines, "
                              f"within {timeout} s")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise Failure(f"korvane-dump closed its output after {self.buffer!r}")
            self.buffer += chunk
        lines = self.buffer.split(b"\n")
        self.buffer = b"\n".join(lines[count:])
        return [line.decode() for line in lines[:count]]

    def stop(self):
        """Ctrl-C; returns the status, the rest of standard output and standard error."""
        status, out, err = self.bound.stop(signal.SIGINT)
        return status, self.buffer.decode() + out, err

    def kill(self):
        self.bound.kill()


def compare(what, expected, actual):
    interop.compare(what, expected, actual)


def case_dump_lines_from_oscsend(args):
    oscsend = interop.require_tool("oscsend", "liblo-tools")
    dump = Dump(args)  # messages and immediate bundles are written at once
    try:
        for row, line in ROWS:
            sent = run([oscsend, "127.0.0.1", str(dump.port), *row])
            h.check(sent.returncode == 0, f"oscsend {row}: {sent.stderr!r}")
            # Each line reaches the pipe while the tool waits for the next datagram.
            compare(f"line for oscsend {row[:3]}", [line], dump.lines(1))
        status, out, err = dump.stop()
    finally:
        dump.kill()
    h.check(status == 0 and out == "" and err == "", f"after Ctrl-C: {status} {out!r} {err!r}")
    print(f"{len(ROWS)} messages from oscsend, each line as expected")


def case_dump_lines_from_python3_liblo(args):
    liblo = interop.require_pyliblo()
    dump = Dump(args)  # messages and immediate bundles are written at once
    target = ("127.0.0.1", dump.port)
    # python3-liblo writes a float given for 't' as the time tag's seconds, as it stands;
    # .5 is an exact binary fraction.
    seconds = 1700000000.5
    rows = [
        (liblo.Message("/b", ("b", [0, 1, 0xFF]), ("b", [7])), ["/b bb 0x0001ff 0x07"]),
        (liblo.Message("/t", ("t", seconds)), [f"/t t {int(seconds):08x}.80000000"]),
        (liblo.Message("/k", ("h", -7000000000), ("d", 0.1), ("c", "q"), ("S", "sym"),
                       ("m", (1, 0x90, 64, 127))),
         ["/k hdcSm -7000000000 0.1 'q' \"sym\" 0x0190407f"]),
        (liblo.Message("/n", ("T", None), ("F", None), ("N", None), ("I", None), ("f", 0.75),
                       ("s", "a\nb")),
         ['/n TFNIfs true false nil infinitum 0.75 "a\\x0Ab"']),
        (liblo.Message("/empty"), ["/empty"]),
        (liblo.Bundle(liblo.Message("/one", 1), liblo.Message("/two", "x", 2.5)),
         ["/one i 1", '/two sf "x" 2.5']),
    ]
    try:
        for message, lines in rows:
            liblo.send(target, message)
            compare("line for a python3-liblo packet", lines, dump.lines(len(lines)))
        status, out, err = dump.stop()
    finally:
        dump.kill()
    h.check(status == 0 and out == "" and err == "", f"after Ctrl-C: {status} {out!r} {err!r}")
    print(f"{len(rows)} packets from python3-liblo, every line as expected")


def js(address, *arguments):
    return interop.js_message(address, *arguments)


def case_dump_lines_from_oscjs(args):
    args.here = INTEROP  # where oscjs-peer.js lives
    interop.require_oscjs(args)
    rows = [
        (js("/every", ("i", -1), ("f", 0.5), ("s", "s\"\\"), ("b", [1, 2, 3]),
            ("h", {"high": -2, "low": 1589934592}), ("t", {"raw": [0xDEADBEEF, 2]}),
            ("d", 1e-300), ("S", "sym"), ("c", "'"), ("r", {"r": 255, "g": 0, "b": 16, "a": 128}),
            ("m", [0, 0x90, 60, 100]), ("T", True), ("F", False), ("N", None), ("I", 1)),
         ['/every ifsbhtdScrmTFNI -1 0.5 "s\\"\\\\" 0x010203 -7000000000 deadbeef.00000002 '
          "1e-300 \"sym\" '\\'' 0xff001080 0x00903c64 true false nil infinitum"]),
        ({"timeTag": {"raw": [0, 1]}, "packets": [
            js("/first", ("i", 1)),
            {"timeTag": {"raw": [0, 1]}, "packets": [js("/inner", ("s", ""))]},
            js("/last")]},
         ["/first i 1", '/inner s ""', "/last"]),
        (js("/arrays", ("i", 1), [{"type": "f", "value": 0.5}, [{"type": "s", "value": "x"}, []]],
            [], ("T", True)),
         ['/arrays i[f[s[]]][]T 1 [0.5 ["x" []]] [] true']),
    ]
    dump = Dump(args)  # messages and immediate bundles are written at once
    try:
        for packet, lines in rows:
            interop.oscjs(args, "send", str(dump.port), stdin=json.dumps([packet]))
            compare("lines for an osc.js packet", lines, dump.lines(len(lines)))
        status, out, err = dump.stop()
    finally:
        dump.kill()
    h.check(status == 0 and out == "" and err == "", f"after Ctrl-C: {status} {out!r} {err!r}")
    print(f"{len(rows)} packets from osc.js, every line as expected")


# Types that oscsend does not send, from korvane-send to korvane-dump: (arguments after
# HOST PORT, the lines).
SEND_TO_DUMP_ROWS = [
    (["/b", "bbb", "", "00", "0123456789abcdefABCDEF"],
     ["/b bbb 0x 0x00 0x0123456789abcdefabcdef"]),
    (["/r", "rm", "FF000080", "90403c7f"], ["/r rm 0xff000080 0x90403c7f"]),
    (["/t", "tt", "immediate", "DEADBEEF.00000001"], ["/t tt 00000000.00000001 deadbeef.00000001"]),
    (["/c", "cc", "\\", "\x01"], ["/c cc '\\\\' '\\x01'"]),
    (["/s", "s", "line\nbreak \x1b[31m"], ['/s s "line\\x0Abreak \\x1B[31m"']),
    (["--bundle", "/in", "i", "1"], ["/in i 1"]),
    # An address with spaces is not the same address with arguments.
    (["/a i 5"], ["/a\\x20i\\x205"]),
    (["/a", "i", "5"], ["/a i 5"]),
    # Arrays, which oscsend does not send either: nested, empty, among other values.
    (["/arr", "i[f[s]][]T", "1", "0.5", "in"], ['/arr i[f[s]][]T 1 [0.5 ["in"]] [] true']),
    # Bidirectional controls, and bytes that are not UTF-8 (given to korvane-send as they
    # are, through Python's surrogate escapes): the lines read as UTF-8 all the same.
    (["/\u202e", "sS", "\u2066evil\u2069 \u00e9", "\udcff\udcc3("],
     ['/\\xE2\\x80\\xAE sS "\\xE2\\x81\\xA6evil\\xE2\\x81\\xA9 \u00e9" "\\xFF\\xC3("']),
]


def case_send_to_dump(args):
    dump = Dump(args, "--immediate")
    try:
        for arguments, lines in SEND_TO_DUMP_ROWS:
            options = [a for a in arguments if a.startswith("--")]
            rest = [a for a in arguments if not a.startswith("--")]
            result = korvane_send(args, *options, "127.0.0.1", str(dump.port), *rest)
            h.check(result.returncode == 0, f"korvane-send {arguments}: {result.stderr!r}")
            compare(f"lines for korvane-send {arguments}", lines, dump.lines(len(lines)))
        status, out, err = dump.stop()
    finally:
        dump.kill()
    h.check(status == 0 and out == "" and err == "", f"after Ctrl-C: {status} {out!r} {err!r}")


def case_dump_holds_future_bundles(args):
    """Without --immediate a bundle is written when its time tag is due and not before;
    what is still held at Ctrl-C is discarded and counted. With --immediate the same bundle
    is written at once."""
    dump = Dump(args, "--stats")
    try:
        sent = time.monotonic()
        result = korvane_send(args, "--delay", "1.5", "127.0.0.1", str(dump.port), "/later",
                              "i", "1")
        h.check(result.returncode == 0, f"korvane-send --delay: {result.stderr!r}")
        korvane_send(args, "--delay", "60", "127.0.0.1", str(dump.port), "/much/later")
        korvane_send(args, "127.0.0.1", str(dump.port), "/now")
        # The bare message comes at once, before the bundle that was sent first.
        compare("first line", ["/now"], dump.lines(1))
        h.check(time.monotonic() - sent < 1.4, "the bare message came only after the bundle's time")
        compare("the bundle due in 1.5 s", ["/later i 1"], dump.lines(1))
        waited = time.monotonic() - sent
        # Its time tag was taken after `sent`, so the bundle cannot be due before 1.5 s from
        # then; a line earlier than that was written early.
        h.check(1.5 <= waited < 3.0, f"the bundle due in 1.5 s was written after {waited:.3f} s")
        status, out, err = dump.stop()
    finally:
        dump.kill()
    h.check(status == 0 and out == "", f"after Ctrl-C: {status} {out!r}")
    compare("statistics", ["korvane-dump: 2 messages written, 3 datagrams received, 0 invalid, "
                           "0 bundles delivered early (store full), 0 beyond the horizon, 0 late, "
                           "1 bundles discarded at exit, "
                           "0 dropped by the system"], err.splitlines())

    dump = Dump(args, "--immediate")
    try:
        korvane_send(args, "--delay", "60", "127.0.0.1", str(dump.port), "/much/later")
        compare("--immediate", ["/much/later"], dump.lines(1, timeout=5))
        dump.stop()
    finally:
        dump.kill()
    print(f"a bundle due in 1.5 s written after {waited:.3f} s")


def case_dump_long_datagrams(args):
    """Datagrams up to the largest UDP payload are written whole."""
    dump = Dump(args, "--immediate")
    text = "y" * 65400
    try:
        result = korvane_send(args, "127.0.0.1", str(dump.port), "/long", "s", text)
        h.check(result.returncode == 0, f"korvane-send: {result.stderr!r}")
        compare("a 65412-byte message", [f'/long s "{text}"'], dump.lines(1))
        dump.stop()
    finally:
        dump.kill()


def case_dump_invalid_datagrams(args):
    """Invalid datagrams give one line each on standard error and the tool goes on; the
    --stats line counts them."""
    dump = Dump(args, "--immediate", "--stats")
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind(("127.0.0.1", 0))
    source = f"127.0.0.1:{sender.getsockname()[1]}"
    good = osc_string("/ok") + osc_string(",i") + struct.pack(">i", 7)
    bad = [
        (osc_string("/a") + osc_string(",x"), "unknown type tag"),
        (osc_string("/a") + osc_string(",i"), "arguments exceed message size"),
        (osc_string("/a") + osc_string(",[]]"), "array closed without being opened"),
        (b"/abc", "unterminated address pattern"),
        (osc_string("#bundle") + struct.pack(">Q", 1) + struct.pack(">I", 12) +
         osc_string("/in") + osc_string(",s") + b"abcd", "unterminated string argument"),
    ]
    try:
        sender.sendto(good, ("127.0.0.1", dump.port))
        compare("first line", ["/ok i 7"], dump.lines(1))
        stderr = dump.process.stderr.fileno()
        os.set_blocking(stderr, False)
        for datagram, _ in bad:
            sender.sendto(datagram, ("127.0.0.1", dump.port))
        sender.sendto(good, ("127.0.0.1", dump.port))
        compare("line after the invalid datagrams", ["/ok i 7"], dump.lines(1))
        status, out, err = dump.stop()
    finally:
        sender.close()
        dump.kill()
    h.check(status == 0 and out == "", f"after Ctrl-C: {status} {out!r}")
    expected = [f"korvane-dump: invalid packet from {source}: {reason}" for _, reason in bad]
    expected.append(f"korvane-dump: 2 messages written, {len(bad) + 2} datagrams received, "
                    f"{len(bad)} invalid, "
                    "0 bundles delivered early (store full), 0 beyond the horizon, 0 late, "
                    "0 bundles discarded at exit, "
                    "0 dropped by the system")
    compare("standard error", expected, err.splitlines())


def case_dump_exit_codes(args):
    # A port that a plain socket holds: no address reuse without --multicast, so the bind
    # fails, with status 1 and the reason.
    holder = Capture("0.0.0.0")
    try:
        result = run([args.dump, str(holder.port)])
        err = result.stderr.decode()
        h.check(result.returncode == 1 and err.startswith(f"korvane-dump: port {holder.port}: ")
                and "unable to bind udp socket" in err, f"port taken: {result.returncode} {err!r}")
    finally:
        holder.close()
    # A second korvane-dump on a port a first one holds fails in the same way.
    first = Dump(args)
    try:
        result = run([args.dump, str(first.port)])
        h.check(result.returncode == 1, f"second listener: status {result.returncode}")
        status, _, _ = first.stop()
        h.check(status == 0, f"Ctrl-C: status {status}")
    finally:
        first.kill()

    for arguments, text in [([], "missing PORT"), (["0"], "bad PORT '0'"),
                            (["--bogus", "9"], "unknown option '--bogus'"),
                            (["--multicast", "10.0.0.1", "9"], "bad --multicast value"),
                            (["9", "10"], "extra argument '10'")]:
        result = run([args.dump, *arguments])
        err = result.stderr.decode()
        h.check(result.returncode == 2 and err.startswith("korvane-dump: ") and text in err,
                f"korvane-dump {arguments}: {result.returncode} {err!r}")
    result = run([args.dump, "--help"])
    h.check(result.returncode == 0 and result.stdout.startswith(b"Usage: korvane-dump"),
            f"--help: {result.stdout[:40]!r}")
    result = run([args.dump, "--version"])
    h.check(result.returncode == 0 and result.stdout == f"korvane-dump {args.version}\n".encode(),
            f"--version: {result.stdout!r}")


def case_multicast(args):
    """korvane-send --interface 127.0.0.1 --ttl 0 to a group, two korvane-dump listening to it on
    one port, both joined on interface 127.0.0.1."""
    group = "239.255.16.16"
    port = interop.free_udp_port()
    first = Dump(args, "--multicast", f"{group}@127.0.0.1", port=port)
    second = None
    try:
        second = Dump(args, "--immediate", f"--multicast={group}@127.0.0.1", port=port)
        for arguments, line in [(["/m", "is", "1", "both"], '/m is 1 "both"'),
                                (["/m/again"], "/m/again")]:
            result = korvane_send(args, "--interface", "127.0.0.1", "--ttl", "0", group, str(port),
                                  *arguments)
            h.check(result.returncode == 0, f"korvane-send to {group}: {result.stderr!r}")
            compare("first listener", [line], first.lines(1))
            compare("second listener", [line], second.lines(1))
        for dump in (first, second):
            status, out, err = dump.stop()
            h.check(status == 0 and out == "" and err == "", f"{status} {out!r} {err!r}")
    finally:
        first.kill()
        if second is not None:
            second.kill()
    print(f"one datagram to {group}:{port} on 127.0.0.1 reached both listeners")


def case_ipv6(args):
    """korvane-dump on osc.udp://[::]:PORT takes IPv6 and IPv4 senders and names each in its
    own family; on --bind ::1 it takes IPv6; korvane-send reaches ::1 by HOST, [HOST] and
    URL, with the same datagram as over IPv4."""
    dual = Dump(args, "--immediate", url_host="[::]")
    six = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    four = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        six.bind(("::1", 0))
        four.bind(("127.0.0.1", 0))
        sources = [f"[::1]:{six.getsockname()[1]}", f"127.0.0.1:{four.getsockname()[1]}"]
        for target, line in [([f"osc.udp://[::1]:{dual.port}"], "/six i 6"),
                             (["127.0.0.1", str(dual.port)], "/four i 4")]:
            result = korvane_send(args, *target, *line.split())
            h.check(result.returncode == 0, f"korvane-send {target}: {result.stderr!r}")
            compare(f"line from {target[0]}", [line], dual.lines(1))
        os.set_blocking(dual.process.stderr.fileno(), False)
        six.sendto(b"/abc", ("::1", dual.port))
        four.sendto(b"/abc", ("127.0.0.1", dual.port))
        six.sendto(osc_string("/end") + osc_string(","), ("::1", dual.port))
        compare("line after the invalid datagrams", ["/end"], dual.lines(1))
        status, out, err = dual.stop()
    finally:
        six.close()
        four.close()
        dual.kill()
    h.check(status == 0 and out == "", f"after Ctrl-C: {status} {out!r}")
    compare("standard error",
            [f"korvane-dump: invalid packet from {source}: unterminated address pattern"
             for source in sources], err.splitlines())

    local = Dump(args, "--immediate", "--bind", "::1")
    capture = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    try:
        for target in (["::1", str(local.port)], ["[::1]", str(local.port)]):
            result = korvane_send(args, *target, "/local", "s", "x")
            h.check(result.returncode == 0, f"korvane-send {target}: {result.stderr!r}")
            compare(f"line from korvane-send {target}", ['/local s "x"'], local.lines(1))
        status, _, err = local.stop()
        h.check(status == 0 and err == "", f"after Ctrl-C: {status} {err!r}")

        capture.bind(("::1", 0))
        port = capture.getsockname()[1]
        four_capture = Capture()
        try:
            korvane_send(args, "127.0.0.1", str(four_capture.port), "/same", "if", "1", "2")
            expected = four_capture.receive("korvane-send over IPv4")
        finally:
            four_capture.close()
        result = korvane_send(args, f"osc.udp://[::1]:{port}/", "/same", "if", "1", "2")
        h.check(result.returncode == 0, f"korvane-send to [::1]: {result.stderr!r}")
        ready, _, _ = select.select([capture], [], [], STEP_TIMEOUT_S)
        h.check(bool(ready), "no datagram at [::1]")
        h.check(capture.recv(70000) == expected, "the IPv6 datagram differs from the IPv4 one")
    finally:
        capture.close()
        local.kill()

    # A taken IPv6 port fails the bind, with the reason; a scope naming no interface is no
    # address.
    holder = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    try:
        holder.bind(("::1", 0))
        port = holder.getsockname()[1]
        result = run([args.dump, f"osc.udp://[::1]:{port}"])
        err = result.stderr.decode()
        h.check(result.returncode == 1 and "unable to bind udp socket" in err,
                f"taken port: {result.returncode} {err!r}")
    finally:
        holder.close()
    result = korvane_send(args, "osc.udp://[::1%no-such-interface]:9", "/a")
    h.check(result.returncode == 2 and b"bad IPv6 address" in result.stderr,
            f"unknown scope: {result.returncode} {result.stderr!r}")
    print("korvane-dump on [::] and [::1], korvane-send to ::1: lines and datagrams as over IPv4")


# --- korvane-dump --time and korvane-send --replay -----------------------------------------

def osc_bytes(text):
    """A string's bytes, padded with 1 to 4 NULs."""
    return text + b"\0" * (4 - len(text) % 4)


def osc_message(address, tags, payload=b""):
    return osc_bytes(address) + osc_bytes(b"," + tags) + payload


def osc_bundle(tag, *elements):
    return b"#bundle\0" + struct.pack(">Q", tag) + b"".join(
        struct.pack(">i", len(e)) + e for e in elements)


def ntp_now():
    return int((time.time() + NTP_UNIX_OFFSET) * 2**32)


def round_trip_messages():
    """Messages of every type, with the escapes a line needs."""
    i32 = lambda v: struct.pack(">i", v)  # noqa: E731
    return [
        osc_message(b"/a", b""),
        osc_message(b"/types", b"ihfdTFNI", i32(-7) + struct.pack(">qfd", -2**63, 0.1, 1e300)),
        osc_message(b"/text", b"sSc", osc_bytes(b'a "q" \\ b\n\x7f\xc3\xa9\xff\xe2\x80\xae')
                    + osc_bytes(b"sym bol") + i32(0x27)),
        osc_message(b"/blob", b"bb", i32(3) + b"\x01\x02\xff\0" + i32(0)),
        osc_message(b"/mrt", b"mrt", bytes.fromhex("01902040ff00ff801122334455667788")),
        osc_message(b"/arr", b"i[f[s]][]", i32(4) + struct.pack(">f", 0.5) + osc_bytes(b"x y")),
        osc_message(b"/sp ace\\\x01\xc2\x9b", b"i", i32(1)),
    ]


def case_replay_round_trip(args):
    """Datagrams of every type, bare and in bundles, dumped with --time and replayed: each
    line gives back its message's bytes, a bundle with its time tag moved by as much as its
    line. A far-future bundle is warned of once per sender."""
    capture = Capture()
    dump = Dump(args, "--time")
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        destination = ("127.0.0.1", dump.port)
        messages = round_trip_messages()
        sent = []  # (datagram, bundle tag or None)
        for message in messages:
            sender.sendto(message, destination)
            sent.append((message, None))
        for message in messages:
            bundle = osc_bundle(1, message)
            sender.sendto(bundle, destination)
            sent.append((bundle, 1))
        due = ntp_now() + int(0.3 * 2**32)
        sender.sendto(osc_bundle(due, messages[1]), destination)
        sent.append((osc_bundle(due, messages[1]), due))
        # Counted from 1970: 70 years behind, read as 66.1 years ahead; held, never written.
        from1970 = ntp_now() - (NTP_UNIX_OFFSET << 32)
        for s in (sender, sender, other):
            s.sendto(osc_bundle(from1970, osc_message(b"/1970", b"")), destination)
        lines = dump.lines(len(sent))
        status, out, err = dump.stop()
    finally:
        dump.kill()
        sender.close()
        other.close()
    h.check(status == 0 and out == "", f"korvane-dump at Ctrl-C: {status} {out!r}")
    warnings = [line for line in err.splitlines() if "due" in line]
    h.check(len(warnings) == 2 and all(
        "in 66.1 years: a time tag counted from 1970 instead of 1900?" in w for w in warnings),
        f"one warning per sender expected, got {err!r}")
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"korvane-replay-{os.getpid()}.txt")
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        result = run([args.send, "--replay", path, f"osc.udp://127.0.0.1:{capture.port}"])
        h.check(result.returncode == 0, f"korvane-send --replay: {result.stderr!r}")
        for (datagram, tag), line in zip(sent, lines):
            received = capture.receive(f"the replay of {line!r}")
            if tag is None or tag == 1:
                h.check(received == datagram, f"{line!r}: replayed {received!r}, not {datagram!r}")
                continue
            h.check(received[:8] == datagram[:8] and received[16:] == datagram[16:],
                    f"{line!r}: replayed {received!r}")
            moved = struct.unpack(">Q", received[8:16])[0] - tag
            stamp_moved = ntp_now() - int(line[:8] + line[9:17], 16)
            h.check(abs(moved - stamp_moved) < 2**31,
                    f"{line!r}: the tag moved {moved / 2**32:.3f} s, its line "
                    f"{stamp_moved / 2**32:.3f} s")
        capture.expect_nothing("korvane-send --replay")
    finally:
        os.unlink(path)
        capture.close()
    print(f"{len(sent)} lines replayed as their bytes; one warning per sender")


def case_replay_timing(args):
    """The one real-time check: a replay keeps its lines' spacing at its speed, and a line
    stamped earlier than the one before goes at once."""
    capture = Capture()
    base = 0xEEE3E149 << 32
    # At speed 2: sent at 0, 0.2, at once after that (0.2), then 0.6 / 2 later (0.5 s).
    stamps = [0.0, 0.4, 0.2, 0.8]
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"korvane-timing-{os.getpid()}.txt")
    try:
        with open(path, "w", encoding="utf-8") as f:
            for n, stamp in enumerate(stamps):
                f.write(f"{base + int(stamp * 2**32):016x}"[:8] + "." +
                        f"{base + int(stamp * 2**32):016x}"[8:] + f" /line i {n}\n")
        started = time.monotonic()
        process = subprocess.Popen([args.send, "--replay", path, "--speed", "2", "127.0.0.1",
                                    str(capture.port)])
        arrivals = []
        for n in range(len(stamps)):
            capture.receive(f"line {n}")
            arrivals.append(time.monotonic())
        process.wait(timeout=STEP_TIMEOUT_S)
    finally:
        os.unlink(path)
        capture.close()
    offsets = [t - arrivals[0] for t in arrivals]
    planned = [0.0, 0.2, 0.2, 0.5]
    h.check(process.returncode == 0, f"korvane-send --replay exited {process.returncode}")
    h.check(all(p - 0.02 <= o <= p + 0.3 for o, p in zip(offsets, planned)),
            f"sent at {[round(o, 3) for o in offsets]} s, planned {planned}")
    print(f"sent at {[round(o, 3) for o in offsets]} s after the first "
          f"(planned {planned}; {arrivals[0] - started:.3f} s to start)")


def case_replay_oscdump_lines(args):
    """liblo's oscdump lines replay as the datagrams oscsend sent, strings with spaces
    whole."""
    oscdump = interop.require_tool("oscdump", "liblo-tools")
    oscsend = interop.require_tool("oscsend", "liblo-tools")
    rows = [["/a/b", "ifsTFNIh", "3", "440.5", "with space", "7000000000"], ["/noargs"],
            ["/m", "mcS", "deadbeef", "x", "sym"]]
    port = interop.free_udp_port()
    dump = interop.BoundProcess([oscdump, "-L", str(port)], port)
    capture = Capture()
    expected = []
    try:
        for row in rows:
            sent = run([oscsend, "127.0.0.1", str(port), *row])
            h.check(sent.returncode == 0, f"oscsend {row}: {sent.stderr!r}")
            result = run([oscsend, "127.0.0.1", str(capture.port), *row])
            h.check(result.returncode == 0, f"oscsend {row}: {result.stderr!r}")
            expected.append(capture.receive(f"oscsend {row}"))
        fd = dump.process.stdout.fileno()
        text = b""
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while text.count(b"\n") < len(rows) and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.5)[0]:
                text += os.read(fd, 65536)
        dump.stop(signal.SIGINT)
    finally:
        dump.kill()
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"korvane-oscdump-{os.getpid()}.txt")
    try:
        with open(path, "wb") as f:
            f.write(text)
        result = run([args.send, "--replay", path, "127.0.0.1", str(capture.port)])
        h.check(result.returncode == 0, f"korvane-send --replay {text!r}: {result.stderr!r}")
        for row, datagram in zip(rows, expected):
            received = capture.receive(f"the replay of {row}")
            h.check(received == datagram, f"{row}: replayed {received!r}, oscsend {datagram!r}")
    finally:
        os.unlink(path)
        capture.close()
    print(f"{len(rows)} oscdump lines replayed as oscsend's datagrams")


# --- over TCP ---------------------------------------------------------------------------

def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_listening_inodes(port):
    """The inodes of the sockets listening on the TCP port, from /proc/net/tcp{,6}."""
    return tcp_inodes(port, lambda state: state == "0A")


def tcp_connection_inodes(port):
    """The inodes of the connections on the TCP port's side, from /proc/net/tcp{,6}."""
    return tcp_inodes(port, lambda state: state != "0A")


def tcp_inodes(port, state_fits):
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and state_fits(fields[3]):
                inodes.add(int(fields[9]))
    return inodes


class TcpListener:
    """A program that listens on a TCP port, with its standard output read line by line."""

    # settles: the program closes each connection that its peer closes (korvane-dump), so a
    # stop waits for that first; otherwise a close read after the signal would be reported
    # as the stop's, or not at all.
    def __init__(self, command, port, settles=False):
        self.port = port
        self.settles = settles
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buffer = b""

        def listening():
            if self.process.poll() is not None:
                out, err = self.process.communicate()
                raise Failure(f"{command[0]} ended with status {self.process.returncode} "
                              f"before listening on TCP port {port}: {out!r} {err!r}")
            return bool(h.socket_inodes(self.process.pid) & tcp_listening_inodes(port))

        interop.wait_for(listening, f"{command[0]} to listen on TCP port {port}")

    lines = Dump.lines

    def stop(self, sig=signal.SIGINT):
        if self.settles:
            interop.wait_for(
                lambda: not (h.socket_inodes(self.process.pid) & tcp_connection_inodes(self.port)),
                f"the connections to TCP port {self.port} to be closed")
        self.process.send_signal(sig)
        try:
            out, err = self.process.communicate(timeout=STEP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise Failure("the program did not end after the signal")
        return self.process.returncode, self.buffer.decode() + out.decode(), err.decode()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


def tcp_dump(args, *options):
    port = free_tcp_port()
    return TcpListener([args.dump, *options, f"osc.tcp://127.0.0.1:{port}"], port, settles=True)


def connection_lines(err):
    """korvane-dump's reports of connections, without their endpoints: one word each."""
    return [line.rsplit(": ", 1)[1] if "closed" in line else "opened"
            for line in err.splitlines() if "connection from" in line]


def case_tcp_send_to_dump(args):
    """korvane-send over TCP in both framings to korvane-dump, which detects the framing of
    each connection, or is told it; a framing it is told and that does not fit closes the
    connection with the reason."""
    rows = [(["/a", "i", "5"], ["/a i 5"]),
            # Bytes that SLIP escapes, in an int and a blob.
            (["/esc", "ib", "-1061109568", "c0dbc0db"], ["/esc ib -1061109568 0xc0dbc0db"]),
            (["--bundle", "/in", "s", "x", ",", "/two"], ['/in s "x"', "/two"])]
    for dump_options, framings in ((["--immediate"], ["length", "slip"]),
                                   (["--immediate", "--framing", "slip"], ["slip"]),
                                   (["--immediate", "--framing", "length"], ["length"])):
        dump = tcp_dump(args, *dump_options)
        try:
            for framing in framings:
                for arguments, lines in rows:
                    options = [a for a in arguments if a.startswith("--")]
                    rest = [a for a in arguments if not a.startswith("--")]
                    result = korvane_send(args, *options, "--framing", framing,
                                          f"osc.tcp://127.0.0.1:{dump.port}", *rest)
                    h.check(result.returncode == 0, f"korvane-send {arguments}: {result.stderr!r}")
                    compare(f"lines for korvane-send --framing {framing} {arguments}", lines,
                            dump.lines(len(lines)))
            if "--framing" in dump_options:
                wrong = "length" if "slip" in dump_options else "slip"
                result = korvane_send(args, "--framing", wrong,
                                      f"osc.tcp://127.0.0.1:{dump.port}", "/a", "i", "5")
                h.check(result.returncode == 0, f"korvane-send: {result.stderr!r}")
            status, out, err = dump.stop()
        finally:
            dump.kill()
        sent = len(framings) * len(rows)
        expected = ["opened", "peer closed"] * sent
        if "--framing" in dump_options:
            # The wrong framing: SLIP's END read as a length's high byte is far past the
            # frame limit; a length prefix read as SLIP is a frame whose END never comes,
            # ended by the peer's close inside it.
            expected += ["opened", "frame too long" if "length" in dump_options
                         else "peer vanished"]
        compare(f"connections of korvane-dump {dump_options}", expected, connection_lines(err))
        h.check(status == 0 and out == "", f"after Ctrl-C: {status} {out!r}")
    print("korvane-send over TCP to korvane-dump: both framings, detected and told")


def case_tcp_ipv6(args):
    """korvane-dump on osc.tcp://[::]:PORT takes connections of both families; korvane-send
    reaches it over IPv6 ([::1]) and over IPv4."""
    port = free_tcp_port()
    dump = TcpListener([args.dump, "--immediate", f"osc.tcp://[::]:{port}"], port, settles=True)
    try:
        for url, arguments, line in ((f"osc.tcp://[::1]:{port}", ["/six", "i", "6"], "/six i 6"),
                                     (f"osc.tcp://127.0.0.1:{port}", ["/four", "i", "4"],
                                      "/four i 4")):
            result = korvane_send(args, url, *arguments)
            h.check(result.returncode == 0, f"korvane-send {url}: {result.stderr!r}")
            compare(f"line for {url}", [line], dump.lines(1))
        status, out, err = dump.stop()
    finally:
        dump.kill()
    h.check(status == 0 and out == "", f"after Ctrl-C: {status} {out!r}")
    h.check("connection from [::1]:" in err and "connection from 127.0.0.1:" in err,
            f"connections: {err!r}")
    print("korvane-send over TCP to korvane-dump on [::]: IPv6 and IPv4 both read")


def case_tcp_oscsend_to_dump(args):
    """liblo's oscsend over TCP (a length prefix) to korvane-dump."""
    oscsend = interop.require_tool("oscsend", "liblo-tools")
    dump = tcp_dump(args)
    try:
        for row, line in ROWS:
            sent = run([oscsend, f"osc.tcp://127.0.0.1:{dump.port}", *row])
            h.check(sent.returncode == 0, f"oscsend {row}: {sent.stderr!r}")
            compare(f"line for oscsend osc.tcp {row[:3]}", [line], dump.lines(1))
        status, out, err = dump.stop()
    finally:
        dump.kill()
    h.check(status == 0 and out == "", f"after Ctrl-C: {status} {out!r} {err!r}")
    h.check("closed: peer closed" in err and "framing" not in err, f"connections: {err!r}")
    print(f"{len(ROWS)} messages from oscsend over TCP, each line as expected")


def case_tcp_send_to_oscdump(args):
    """korvane-send over TCP (its default length prefix) to liblo's oscdump osc.tcp."""
    oscdump_tool = interop.require_tool("oscdump", "liblo-tools")
    port = free_tcp_port()
    oscdump = TcpListener([oscdump_tool, "-L", f"osc.tcp://:{port}"], port)
    rows = [(["/a", "i", "5"], "/a i 5"),
            (["/f", "fs", "0.5", "text"], '/f fs 0.500000 "text"'),
            (["/b", "b", "0102"], "/b b [2b 0x1 0x2]")]
    try:
        for arguments, line in rows:
            result = korvane_send(args, f"osc.tcp://127.0.0.1:{port}", *arguments)
            h.check(result.returncode == 0, f"korvane-send {arguments}: {result.stderr!r}")
            compare(f"oscdump's line for {arguments}", [line],
                    [interop.without_time(oscdump.lines(1)[0])])
        oscdump.stop(signal.SIGTERM)
    finally:
        oscdump.kill()
    print(f"{len(rows)} messages from korvane-send over TCP, each as oscdump read it")


def case_tcp_oscjs_to_dump(args):
    """osc.js's TCP port (SLIP, one END after each packet) to korvane-dump, detecting: a
    connection whose first packet is a bundle, then one whose first packet is a message."""
    args.here = INTEROP
    interop.require_oscjs(args)
    connections = [
        ([{"timeTag": {"raw": [0, 1]}, "packets": [js("/in", ("i", 1)), js("/esc", ("i", -1061109568))]},
          js("/after", ("s", "x"))],
         ["/in i 1", "/esc i -1061109568", '/after s "x"']),
        ([js("/first", ("f", 0.5)), {"timeTag": {"raw": [0, 1]}, "packets": [js("/b")]}],
         ["/first f 0.5", "/b"]),
    ]
    dump = tcp_dump(args, "--immediate")
    try:
        for packets, lines in connections:
            interop.oscjs(args, "tcp-send", str(dump.port), stdin=json.dumps(packets))
            compare("lines for osc.js's TCP packets", lines, dump.lines(len(lines)))
        status, out, err = dump.stop()
    finally:
        dump.kill()
    compare("connections", ["opened", "peer closed"] * 2, connection_lines(err))
    h.check(status == 0 and out == "", f"after Ctrl-C: {status} {out!r}")
    print("osc.js over TCP to korvane-dump: a bundle first and a message first, both read")


def case_tcp_send_to_oscjs(args):
    """korvane-send --framing slip (an END before and after each packet) to a server of
    osc.js TCP ports."""
    args.here = INTEROP
    interop.require_oscjs(args)
    port = free_tcp_port()
    env = dict(os.environ, NODE_PATH=args.node_modules)
    server = subprocess.Popen([args.node, os.path.join(INTEROP, "oscjs-peer.js"), "tcp-listen",
                               str(port), "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env)
    try:
        ready = server.stdout.readline().decode().strip()
        h.check(ready == "listening", f"osc.js server: {ready!r}")
        for arguments in (["--bundle", "/in", "i", "1", ",", "/esc", "i", "-1061109568"],
                          ["/s", "s", "text"]):
            options = [a for a in arguments if a.startswith("--")]
            rest = [a for a in arguments if not a.startswith("--")]
            result = korvane_send(args, *options, "--framing", "slip",
                                  f"osc.tcp://127.0.0.1:{port}", *rest)
            h.check(result.returncode == 0, f"korvane-send {arguments}: {result.stderr!r}")
        out, err = server.communicate(timeout=STEP_TIMEOUT_S)
    finally:
        if server.poll() is None:
            server.kill()
            server.communicate()
    h.check(server.returncode == 0, f"osc.js server: {err!r}")
    packets = [json.loads(line)["packet"] for line in out.decode().splitlines()]
    addresses = [[p["address"] for p in packet["packets"]] if "packets" in packet
                 else [packet["address"]] for packet in packets]
    compare("packets osc.js read", [["/in", "/esc"], ["/s"]], addresses)
    h.check(packets[0]["packets"][1]["args"][0]["value"] == -1061109568,
            f"the escaped int: {packets[0]!r}")
    print("korvane-send --framing slip to osc.js over TCP: each packet as sent")


CASES = {
    "send-matches-oscsend": case_send_matches_oscsend,
    "send-bundles-and-exit-codes": case_send_bundles_and_exit_codes,
    "dump-lines-from-oscsend": case_dump_lines_from_oscsend,
    "dump-lines-from-python3-liblo": case_dump_lines_from_python3_liblo,
    "dump-lines-from-oscjs": case_dump_lines_from_oscjs,
    "send-to-dump": case_send_to_dump,
    "dump-holds-future-bundles": case_dump_holds_future_bundles,
    "dump-long-datagrams": case_dump_long_datagrams,
    "dump-invalid-datagrams": case_dump_invalid_datagrams,
    "dump-exit-codes": case_dump_exit_codes,
    "multicast": case_multicast,
    "ipv6": case_ipv6,
    "replay-round-trip": case_replay_round_trip,
    "replay-timing": case_replay_timing,
    "replay-oscdump-lines": case_replay_oscdump_lines,
    "tcp-send-to-dump": case_tcp_send_to_dump,
    "tcp-oscsend-to-dump": case_tcp_oscsend_to_dump,
    "tcp-send-to-oscdump": case_tcp_send_to_oscdump,
    "tcp-oscjs-to-dump": case_tcp_oscjs_to_dump,
    "tcp-send-to-oscjs": case_tcp_send_to_oscjs,
    "tcp-ipv6": case_tcp_ipv6,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--send", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--node", default=shutil.which("node"))
    parser.add_argument("--node-modules", default=os.path.join(INTEROP, "node_modules"))
    args = parser.parse_args()
    args.send = os.path.abspath(args.send)
    args.dump = os.path.abspath(args.dump)
    h.main_wrapper(lambda: CASES[args.case](args))
    print(f"{args.case}: passed")


if __name__ == "__main__":
    main()
