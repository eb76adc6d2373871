#!/usr/bin/env python3
"""Interoperability with other OSC implementations: liblo (its tools oscsend and oscdump,
and python3-liblo) and osc.js (the npm package osc).

Each case is one CTest test, `interop.py CASE --receiver ... --sender ...`. The exit status
is 0 when the case passed, 1 when it failed and 77 when it was skipped: a peer is not
installed (the message names the package) or UDP port 8000 is held by something else.

The receiver writes its lines to standard output without flushing, so they reach the pipe
only when it exits. A case therefore waits until the receiver's socket is bound (seen in
/proc/net/udp), sends everything, waits until the socket's receive queue is empty, stops the
receiver with SIGINT and only then reads its output.
"""

import argparse
import ctypes
import json
import math
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import korvane_harness as h  # noqa: E402
from korvane_harness import PORT, Failure, Skip  # noqa: E402

STEP_TIMEOUT_S = 10

# The map the receiver and the sender read in these cases; every known id has a name.
MAP_LINES = [
    "4,/lpf/1/cutoff",
    "1,/osc/1/freq",
    "2,/lpf/1/resonance",
    "3,/lfo/1/rate",
    "5,/unused/5",
]


def known(id_, name, parameter=None):
    line = f"received: {id_} (denoting {name})"
    return line if parameter is None else f"{line}, parameter: {parameter}"


def unknown(id_):
    return f"received unknown message: {id_}"


def parse_error(address, text):
    return f"error while parsing message: {address}: {text}"


CUTOFF = "/lpf/1/cutoff"
WRONG = "wrong argument type"
MISSING = "missing argument"


def wait_for(condition, what):
    deadline = time.monotonic() + STEP_TIMEOUT_S
    while not condition():
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.01)


class BoundProcess:
    """A program that binds a UDP port, started in its own working directory."""

    def __init__(self, command, port, cwd=None, line_output=False):
        self.port = port
        self.process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.inode = None
        self.line_output = line_output

        def bound():
            if self.process.poll() is not None:
                out, err = self.process.communicate()
                raise Failure(f"{command[0]} ended with status {self.process.returncode} "
                              f"before binding port {port}: {out!r} {err!r}")
            on_port = {entry["inode"] for entry in h.udp_sockets(port)}
            mine = h.socket_inodes(self.process.pid) & on_port
            if mine:
                self.inode = mine.pop()
            return self.inode is not None

        wait_for(bound, f"{command[0]} to bind UDP port {port}")

    def wait_drained(self):
        """Waits until every datagram sent to the socket has been read by the program."""
        def drained():
            entry = h.udp_socket(self.port, self.inode)
            return entry is None or entry["rx_queue"] == 0

        wait_for(drained, f"port {self.port}'s receive queue to empty")
        time.sleep(0.2)  # the last datagram read may still be in its handler

    def stop(self, sig=signal.SIGINT):
        self.process.send_signal(sig)
        try:
            out, err = self.process.communicate(timeout=STEP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise Failure("the program did not end after the signal")
        return self.process.returncode, out.decode(), err.decode()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


def working_directory_with_map(map_lines):
    return h.map_directory("".join(line + "\n" for line in map_lines).encode())


def run_receiver(args, send_all):
    """Starts the receiver on port 8000, calls send_all(), and returns its message lines."""
    with h.port8000(), working_directory_with_map(MAP_LINES) as directory:
        receiver = BoundProcess([args.receiver], PORT, cwd=directory)
        try:
            send_all()
            receiver.wait_drained()
            status, out, err = receiver.stop()
        finally:
            receiver.kill()
    if status != 0:
        raise Failure(f"receiver exited with status {status}; stderr: {err!r}")
    lines = out.splitlines()
    if not lines or lines[0] != "press ctrl-c to end":
        raise Failure(f"receiver did not write its prompt first: {out!r}")
    return lines[1:], err


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def compare(what, expected, actual):
    if expected != actual:
        report = [f"{what}: expected {len(expected)} lines, got {len(actual)}"]
        for i in range(max(len(expected), len(actual))):
            e = expected[i] if i < len(expected) else "<none>"
            a = actual[i] if i < len(actual) else "<none>"
            report.append(f"  {'  ' if e == a else '!!'} expected {e!r}\n"
                          f"     got      {a!r}")
        raise Failure("\n".join(report))


def print_side_by_side(title, sent, ours, theirs):
    print(f"{title}:")
    for s, o, t in zip(sent, ours, theirs):
        print(f"  {s}\n      receiver: {o}\n      peer:     {t}")


# --- peers ------------------------------------------------------------------------------

def require_tool(tool, package):
    path = shutil.which(tool)
    if path is None:
        raise Skip(f"{tool} not found: install the Debian package {package}")
    return path


def require_pyliblo():
    try:
        import liblo  # noqa: F401  (python3-liblo, only for Debian's own interpreter)
    except ImportError:
        raise Skip(f"python module liblo not found for {sys.executable}: "
                   "install the Debian package python3-liblo")
    return liblo


def require_oscjs(args):
    if not args.node:
        raise Skip("node not found: install Node.js to run the osc.js cases")
    if not os.path.isdir(os.path.join(args.node_modules, "osc")):
        raise Skip(f"npm package osc not installed in {args.node_modules}: "
                   "run `npm ci --omit=optional` in tests/interop")


def oscjs(args, *command, stdin=None):
    env = dict(os.environ, NODE_PATH=args.node_modules)
    result = subprocess.run([args.node, os.path.join(args.here, "oscjs-peer.js"), *command],
                            input=stdin, capture_output=True, text=True, env=env,
                            timeout=STEP_TIMEOUT_S * 2)
    if result.returncode != 0:
        raise Failure(f"oscjs-peer.js {command[0]} failed: {result.stderr}")
    return result.stdout


def read_lines(process, count, quiet_s):
    """Lines from a program that writes line by line: until count lines have come, or, with
    count None, until it has been quiet for quiet_s."""
    fd = process.stdout.fileno()
    data = b""
    deadline = time.monotonic() + STEP_TIMEOUT_S
    while count is None or data.count(b"\n") < count:
        wait = quiet_s if count is None else deadline - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(0.0, wait))
        if not ready:
            if count is None:
                break
            raise Failure(f"timed out waiting for {count} lines, got {data!r}")
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data.decode().splitlines()


def oscdump_capture(port, send_all, count=None, quiet_s=1.0):
    """Runs liblo's own decoder on port, calls send_all(), returns what it printed."""
    oscdump = BoundProcess([require_tool("oscdump", "liblo-tools"), "-L", str(port)], port)
    try:
        send_all()
        lines = read_lines(oscdump.process, count, quiet_s)
        oscdump.stop(signal.SIGTERM)
    finally:
        oscdump.kill()
    return lines


def without_time(oscdump_line):
    """oscdump starts each line with a time: drop it."""
    return oscdump_line.split(" ", 1)[1] if " " in oscdump_line else oscdump_line


# --- liblo's oscsend to our receiver ----------------------------------------------------

# (oscsend arguments after host and port, the receiver's line)
OSCSEND_ROWS = [
    (["/", "if", "4", "0.5"], known(4, CUTOFF, "0.5")),
    (["/", "if", "4", "3"], known(4, CUTOFF, "3")),
    (["/", "if", "4", "-0.00125"], known(4, CUTOFF, "-0.00125")),
    (["/", "if", "4", "123456789"], known(4, CUTOFF, "1.23457e+08")),
    (["/", "ifs", "4", "0.25", "ignored"], known(4, CUTOFF, "0.25")),
    (["/x", "i", "1"], known(1, "/osc/1/freq")),
    (["/x", "if", "2", "0.5"], known(2, "/lpf/1/resonance")),
    (["/lfo", "iThdsSc", "3", "7", "0.5", "text", "symbol", "Z"], known(3, "/lfo/1/rate")),
    (["/x", "i", "0"], unknown(0)),
    (["/x", "i", "-7"], unknown(-7)),
    (["/x", "i", "5"], unknown(5)),
    (["/x", "i", "2147483647"], unknown(2147483647)),
    (["/x", "i", "-2147483648"], unknown(-2147483648)),
    (["/a/much/longer/address/pattern", "i", "9"], unknown(9)),
    (["/x", "i", "4"], parse_error("/x", WRONG)),
    (["/x", "ii", "4", "1"], parse_error("/x", WRONG)),
    (["/x", "id", "4", "0.5"], parse_error("/x", WRONG)),
    (["/x", "iT", "4"], parse_error("/x", WRONG)),
    (["/x"], parse_error("/x", MISSING)),
    (["/x", "s", "hello"], parse_error("/x", WRONG)),
    (["/x", "S", "symbol"], parse_error("/x", WRONG)),
    (["/x", "h", "4"], parse_error("/x", WRONG)),
    (["/x", "d", "4"], parse_error("/x", WRONG)),
    (["/x", "f", "4"], parse_error("/x", WRONG)),
    (["/x", "c", "A"], parse_error("/x", WRONG)),
    (["/x", "m", "01020304"], parse_error("/x", WRONG)),
    (["/x", "TFNI"], parse_error("/x", WRONG)),
]


def case_oscsend_to_receiver(args):
    oscsend = require_tool("oscsend", "liblo-tools")

    def send_all(port):
        for row, _ in OSCSEND_ROWS:
            subprocess.run([oscsend, "127.0.0.1", str(port), *row], check=True,
                           timeout=STEP_TIMEOUT_S)

    lines, _ = run_receiver(args, lambda: send_all(PORT))
    compare("receiver lines for oscsend's messages", [line for _, line in OSCSEND_ROWS], lines)

    # The same messages through liblo's own decoder, for comparison.
    port = free_udp_port()
    theirs = oscdump_capture(port, lambda: send_all(port), len(OSCSEND_ROWS))
    if len(theirs) != len(OSCSEND_ROWS):
        raise Failure(f"oscdump printed {len(theirs)} lines for {len(OSCSEND_ROWS)} messages")
    print_side_by_side("oscsend message", [" ".join(row) for row, _ in OSCSEND_ROWS], lines,
                       [without_time(line) for line in theirs])


# --- python3-liblo: messages with blobs and time tags, flat and nested bundles ----------

class Liblo:
    """liblo's C interface through ctypes, for what python3-liblo does not wrap: nested
    bundles. The library is the one python3-liblo itself links."""

    class TimeTag(ctypes.Structure):
        _fields_ = [("sec", ctypes.c_uint32), ("frac", ctypes.c_uint32)]

    def __init__(self):
        try:
            self.lib = ctypes.CDLL("liblo.so.7")
        except OSError:
            raise Skip("liblo.so.7 not found: install the Debian package liblo7")
        lib, p = self.lib, ctypes.c_void_p
        lib.lo_bundle_new.restype = p
        lib.lo_bundle_new.argtypes = [Liblo.TimeTag]
        lib.lo_message_new.restype = p
        lib.lo_message_add_int32.argtypes = [p, ctypes.c_int32]
        lib.lo_message_add_float.argtypes = [p, ctypes.c_float]
        lib.lo_message_add_string.argtypes = [p, ctypes.c_char_p]
        lib.lo_bundle_add_message.argtypes = [p, ctypes.c_char_p, p]
        lib.lo_bundle_add_bundle.argtypes = [p, p]
        lib.lo_address_new.restype = p
        lib.lo_address_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.lo_send_bundle.argtypes = [p, p]
        lib.lo_bundle_free_recursive.argtypes = [p]
        lib.lo_address_free.argtypes = [p]

    def bundle(self, sec, frac, *elements):
        """elements: (address, [(tag, value), ...]) for a message, or a bundle handle."""
        handle = self.lib.lo_bundle_new(Liblo.TimeTag(sec, frac))
        for element in elements:
            if isinstance(element, tuple):
                address, arguments = element
                message = self.lib.lo_message_new()
                for tag, value in arguments:
                    add = {"i": self.lib.lo_message_add_int32,
                           "f": self.lib.lo_message_add_float,
                           "s": self.lib.lo_message_add_string}[tag]
                    add(message, value.encode() if tag == "s" else value)
                if self.lib.lo_bundle_add_message(handle, address.encode(), message) != 0:
                    raise Failure("lo_bundle_add_message failed")
            elif self.lib.lo_bundle_add_bundle(handle, element) != 0:
                raise Failure("lo_bundle_add_bundle failed")
        return handle

    def send(self, port, bundle):
        address = self.lib.lo_address_new(b"127.0.0.1", str(port).encode())
        sent = self.lib.lo_send_bundle(address, bundle)
        self.lib.lo_address_free(address)
        if sent <= 0:
            raise Failure("lo_send_bundle failed")


def ntp_now():
    return int(time.time()) + 2208988800


def liblo_packets(liblo, liblo_c):
    """What python3-liblo and liblo send, each with the receiver's lines for it."""
    in_an_hour = liblo.time() + 3600
    rows = []

    def message(*arguments, address="/x"):
        return lambda port: liblo.send(("127.0.0.1", port), liblo.Message(address, *arguments))

    # Messages with blobs and time tags, which oscsend cannot send. The validator must step
    # over a blob's padded data to reach what follows it.
    rows.append(("message /x b[1 2 3]", message(("b", [1, 2, 3])), [parse_error("/x", WRONG)]))
    rows.append(("message / i4 b[1 2 3 4 5] f0.5",
                 message(4, ("b", [1, 2, 3, 4, 5]), ("f", 0.5), address="/"),
                 [parse_error("/", WRONG)]))
    rows.append(("message /x i3 b[1 2 3 4 5] f0.5",
                 message(3, ("b", [1, 2, 3, 4, 5]), ("f", 0.5)), [known(3, "/lfo/1/rate")]))
    rows.append(("message /x i1 b[7] t(now)", message(1, ("b", [7]), ("t", liblo.time())),
                 [known(1, "/osc/1/freq")]))
    rows.append(("message /x h4", message(("h", 4)), [parse_error("/x", WRONG)]))
    rows.append(("message /x d0.5", message(("d", 0.5)), [parse_error("/x", WRONG)]))

    # A flat bundle due in an hour: delivered at once, in order.
    flat = liblo.Bundle(in_an_hour, liblo.Message("/", 4, ("f", 0.75)),
                        liblo.Message("/x", 2), liblo.Message("/x", -3),
                        liblo.Message("/x", "not an id"))
    rows.append(("bundle (in an hour): / i4 f0.75, /x i2, /x i-3, /x s",
                 lambda port: liblo.send(("127.0.0.1", port), flat),
                 [known(4, CUTOFF, "0.75"), known(2, "/lpf/1/resonance"), unknown(-3),
                  parse_error("/x", WRONG)]))

    # Nested: a message, an immediate bundle of two, a bundle due in an hour with a bundle
    # inside it, and a message after them all.
    def nested(port):
        inner_most = liblo_c.bundle(ntp_now() + 3600, 0, ("/deep", [("i", 3)]))
        due_later = liblo_c.bundle(ntp_now() + 3600, 0x80000000, ("/later", [("i", 5)]),
                                   inner_most)
        immediate = liblo_c.bundle(0, 1, ("/", [("i", 4), ("f", 1.5)]), ("/y", [("i", 0)]))
        outer = liblo_c.bundle(ntp_now() + 60, 0, ("/first", [("i", 1)]), immediate,
                               due_later, ("/last", [("i", 2), ("s", "tail")]))
        liblo_c.send(port, outer)
        liblo_c.lib.lo_bundle_free_recursive(outer)

    rows.append(("nested bundle: /first i1, [/ i4 f1.5, /y i0], [/later i5, [/deep i3]], "
                 "/last i2 s", nested,
                 [known(1, "/osc/1/freq"), known(4, CUTOFF, "1.5"), unknown(0), unknown(5),
                  known(3, "/lfo/1/rate"), known(2, "/lpf/1/resonance")]))
    return rows


def case_python3_liblo_to_receiver(args):
    liblo = require_pyliblo()
    rows = liblo_packets(liblo, Liblo())

    lines, _ = run_receiver(args, lambda: [send(PORT) for _, send, _ in rows])
    compare("receiver lines for liblo's packets", [l for _, _, ls in rows for l in ls], lines)

    # liblo's own decoder gets the same packets. It holds bundles until their time tag is
    # due, so the hour-ahead ones do not show up here; that is liblo's scheduling, which our
    # receiver does not do (it delivers every bundle as soon as it arrives).
    port = free_udp_port()
    theirs = oscdump_capture(port, lambda: [send(port) for _, send, _ in rows])
    print("liblo's packets as oscdump shows them within a second:")
    for line in theirs:
        print(f"  {without_time(line)}")
    for name, _, expected in rows:
        print(f"  sent: {name}\n      receiver: {expected}")


# --- our sender to liblo's oscdump and to osc.js ----------------------------------------

def run_sender(args):
    with working_directory_with_map(["4,/lpf/1/cutoff"]) as directory:
        result = subprocess.run([args.sender], cwd=directory, capture_output=True,
                                timeout=STEP_TIMEOUT_S)
    if result.returncode != 0 or result.stdout or result.stderr:
        raise Failure(f"sender: status {result.returncode}, output {result.stdout!r} "
                      f"{result.stderr!r}")


def case_sender_to_oscdump(args):
    require_tool("oscdump", "liblo-tools")
    with h.port8000():
        lines = oscdump_capture(PORT, lambda: run_sender(args), 1)
    # The time tag 1 means "now" to liblo, so oscdump shows the time of arrival instead.
    if len(lines) != 1 or without_time(lines[0]) != "/ if 4 0.500000":
        raise Failure(f"oscdump printed {lines!r}")
    print(f"oscdump: {lines[0]}")


def case_sender_to_oscjs(args):
    require_oscjs(args)
    with h.port8000():
        env = dict(os.environ, NODE_PATH=args.node_modules)
        listener = subprocess.Popen(
            [args.node, os.path.join(args.here, "oscjs-peer.js"), "listen", str(PORT), "1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            # The listener prints "listening" once its socket is bound.
            ready, _, _ = select.select([listener.stdout], [], [], STEP_TIMEOUT_S)
            if not ready or listener.stdout.readline().decode().strip() != "listening":
                raise Failure("osc.js listener did not start")
            run_sender(args)
            out, err = listener.communicate(timeout=STEP_TIMEOUT_S * 2)
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.communicate()
    if listener.returncode != 0:
        raise Failure(f"osc.js listener failed: {err.decode()}")
    decoded = json.loads(out.decode().splitlines()[0])
    expected = {"size": 36, "packet": {"timeTag": {"raw": [0, 1]}, "packets": [
        {"address": "/", "args": [{"type": "i", "value": 4}, {"type": "f", "value": 0.5}]}]}}
    check_decoded("the sender's datagram", expected, decoded)
    print(f"osc.js: {json.dumps(decoded)}")


def check_decoded(what, expected, actual, path="$"):
    """Compares a decoded packet with the expected one; the expected side lists only the
    keys it cares about (osc.js adds a "native" time next to the raw time tag). Floats are
    compared after rounding to single precision, NaN equal to NaN, the sign of zero kept."""
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            raise Failure(f"{what}: at {path} expected an object, got {actual!r}")
        for key, value in expected.items():
            if key not in actual:
                raise Failure(f"{what}: at {path} no key {key!r} in {actual!r}")
            check_decoded(what, value, actual[key], f"{path}.{key}")
    elif isinstance(expected, list):
        if not isinstance(actual, list) or len(actual) != len(expected):
            raise Failure(f"{what}: at {path} expected {len(expected)} items, got {actual!r}")
        for i, (e, a) in enumerate(zip(expected, actual)):
            check_decoded(what, e, a, f"{path}[{i}]")
    elif isinstance(expected, float):
        value = float(actual) if isinstance(actual, (int, float, str)) else None
        if value is None or not same_float32(expected, value):
            raise Failure(f"{what}: at {path} expected the float {expected!r}, got {actual!r}")
    elif expected != actual or type(expected) is not type(actual):
        raise Failure(f"{what}: at {path} expected {expected!r}, got {actual!r}")


def float32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


def same_float32(expected, actual):
    e = float32(expected)
    if math.isnan(e):
        return math.isnan(actual)
    return e == actual and math.copysign(1, e) == math.copysign(1, actual)


# --- our OutboundPacketStream decoded by osc.js ------------------------------------------

def message(address, *arguments):
    return {"address": address,
            "args": [{"type": "i" if isinstance(v, int) else "f", "value": v} for v in arguments]}


def bundle(raw, *packets):
    return {"timeTag": {"raw": list(raw)}, "packets": list(packets)}


F32_MAX = 3.4028234663852886e38
F32_DENORM_MIN = 1.401298464324817e-45

STREAM_PACKETS = {
    "sender-packet": bundle((0, 1), message("/", 4, 0.5)),
    "nested-two-levels": bundle((0, 1), bundle((0x01020304, 0x05060708), message("/a", 5)),
                                message("/b", 3)),
    "nested-three-levels": bundle(
        (0xFFFFFFFF, 0xFFFFFFFF),
        message("/", -2147483648, 2147483647, -1, 0),
        bundle((0x83AA7E80, 0),
               message("/ab", -2, -0.0, F32_MAX, F32_DENORM_MIN, math.inf, -math.inf, 0.1),
               bundle((0, 1), message("/abc", 7, -2.5, 42), message("/abcd")),
               message("/abcde", 1)),
        message("/abcdef", 1.0),
        message("/abcdefg", 9, math.nan)),
    "empty-bundle": bundle((0, 0)),
    "message-without-arguments": message("/foo"),
    "message-filling-its-buffer": message(
        "/many/arguments", 100,
        *[(i / 4.0) if i % 2 == 0 else i * -1000 for i in range(1, 12)]),
}


def case_stream_to_oscjs(args):
    require_oscjs(args)
    written = subprocess.run([args.packet_writer], capture_output=True, text=True, check=True,
                             timeout=STEP_TIMEOUT_S).stdout.split("\n")
    packets = dict(line.split(" ", 1) for line in written if line)
    if set(packets) != set(STREAM_PACKETS):
        raise Failure(f"packet writer wrote {sorted(packets)}, expected {sorted(STREAM_PACKETS)}")
    names = sorted(packets)
    decoded = oscjs(args, "decode", stdin="\n".join(packets[n] for n in names) + "\n")
    results = [json.loads(line) for line in decoded.splitlines()]
    if len(results) != len(names):
        raise Failure(f"osc.js decoded {len(results)} packets of the {len(names)} written")
    for name, result in zip(names, results):
        if "error" in result:
            raise Failure(f"osc.js could not decode {name}: {result['error']}")
        if result["size"] * 2 != len(packets[name]):
            raise Failure(f"{name}: osc.js read {result['size']} bytes")
        check_decoded(name, STREAM_PACKETS[name], result["packet"])
        print(f"{name} ({result['size']} bytes): decoded by osc.js to the values written")


# --- osc.js packets to our receiver ------------------------------------------------------

# What osc.js 2.4.5's reader says for an array inside an array, which its writer writes.
OSCJS_NESTED_ARRAY_ERROR = "an open array type tag ('[') was found without a matching close"


def has_nested_array(packet):
    """Whether a packet in osc.js's form holds an array inside an array."""
    if "packets" in packet:
        return any(has_nested_array(p) for p in packet["packets"])
    return any(isinstance(a, list) and any(isinstance(e, list) for e in a)
               for a in packet.get("args", []))


def js_message(address, *arguments):
    """arguments: (tag, value) pairs in osc.js's metadata form, or lists of such objects
    for an OSC array."""
    return {"address": address,
            "args": [a if isinstance(a, list) else {"type": a[0], "value": a[1]}
                     for a in arguments]}


OSCJS_ROWS = [
    # A bundle due in a minute: several messages and a nested bundle, delivered at once and
    # in packet order.
    ({"timeTag": {"raw": [0, 0]}, "packets": []}, []),
    ({"timeTag": {"raw": [ntp_now() + 60, 0]}, "packets": [
        js_message("/", ("i", 4), ("f", 0.25)),
        js_message("/x", ("i", 2)),
        {"timeTag": {"raw": [0, 1]}, "packets": [
            js_message("/x", ("i", -7)),
            {"timeTag": {"raw": [ntp_now() + 3600, 0]}, "packets": [
                js_message("/deep", ("i", 1), ("s", "after the id"))]},
            js_message("/x", ("i", 3), ("s", "tail"))]},
        js_message("/x", ("i", 0))]},
     [known(4, CUTOFF, "0.25"), known(2, "/lpf/1/resonance"), unknown(-7),
      known(1, "/osc/1/freq"), known(3, "/lfo/1/rate"), unknown(0)]),
    # Every kind osc.js writes that the system recognises, after a known id: validation has
    # to step over each of them.
    ({"timeTag": {"raw": [0, 1]}, "packets": [
        js_message("/kinds", ("i", 3), ("h", {"high": 1, "low": 5}), ("d", 0.5),
                   ("t", {"raw": [1, 2]}), ("r", {"r": 1, "g": 2, "b": 3, "a": 1}),
                   ("c", "A"), ("m", [1, 2, 3, 4]), ("T", True), ("F", False), ("N", None),
                   ("I", 1), ("S", "sym"), ("b", [9, 8, 7]), ("s", "end")),
        js_message("/", ("i", 4), ("f", -1.5), ("b", [1, 2, 3, 4, 5])),
        js_message("/x", ("s", "not an id")),
        js_message("/x", ("b", [1])),
        js_message("/x", ("h", {"high": 0, "low": 4})),
        js_message("/x", ("d", 4.0)),
        js_message("/x", ("T", True)),
        js_message("/x"),
        js_message("/", ("i", 4), ("d", 0.5))]},
     [known(3, "/lfo/1/rate"), known(4, CUTOFF, "-1.5"), parse_error("/x", WRONG),
      parse_error("/x", WRONG), parse_error("/x", WRONG), parse_error("/x", WRONG),
      parse_error("/x", WRONG), parse_error("/x", MISSING), parse_error("/", WRONG)]),
    # A single message, no bundle around it.
    (js_message("/", ("i", 4), ("f", 2.0)), [known(4, CUTOFF, "2")]),
    # Arrays pass validation. The receiver reads the id and the parameter only in the first
    # two places: a float inside an array is no parameter, and an array after them is not
    # looked at.
    (js_message("/", ("i", 4), [{"type": "f", "value": 0.5}]), [parse_error("/", WRONG)]),
    (js_message("/", [{"type": "i", "value": 4}], ("f", 0.5)), [parse_error("/", WRONG)]),
    (js_message("/", ("i", 4), ("f", 0.75),
                [{"type": "i", "value": 1}, [{"type": "s", "value": "in"}, []]], []),
     [known(4, CUTOFF, "0.75")]),
    # A bundle whose middle message holds an array: every message has its line.
    ({"timeTag": {"raw": [0, 1]}, "packets": [
        js_message("/", ("i", 1)),
        js_message("/x", ("i", 2), [{"type": "i", "value": 1}]),
        js_message("/", ("i", 3))]},
     [known(1, "/osc/1/freq"), known(2, "/lpf/1/resonance"), known(3, "/lfo/1/rate")]),
    # The datagram after them all is still received.
    (js_message("/", ("i", 4), ("f", 0.125)), [known(4, CUTOFF, "0.125")]),
]


def case_oscjs_to_receiver(args):
    require_oscjs(args)
    packets = [packet for packet, _ in OSCJS_ROWS]
    theirs = []

    def send_all():
        theirs.extend(oscjs(args, "send", str(PORT), stdin=json.dumps(packets)).splitlines())

    lines, _ = run_receiver(args, send_all)
    compare("receiver lines for osc.js's packets", [l for _, ls in OSCJS_ROWS for l in ls],
            lines)
    # osc.js's own decoder reads back every datagram it wrote, arrays and '#' included.
    if len(theirs) != len(OSCJS_ROWS):
        raise Failure(f"osc.js reported {len(theirs)} datagrams of the {len(OSCJS_ROWS)} sent")
    print("osc.js's datagrams as osc.js decodes them, and the receiver's lines:")
    for (packet, ours), own in zip(OSCJS_ROWS, theirs):
        decoded = json.loads(own)
        if "error" in decoded:
            # osc.js 2.4.5 writes arrays inside arrays right but its reader refuses them;
            # the receiver reads them (above).
            if has_nested_array(packet) and OSCJS_NESTED_ARRAY_ERROR in decoded["error"]:
                print(f"  osc.js:   cannot read its own nested array: {decoded['error']}\n"
                      f"  receiver: {ours}")
                continue
            raise Failure(f"osc.js cannot read its own datagram: {own}")
        print(f"  osc.js:   {json.dumps(decoded['packet'])}\n  receiver: {ours}")


# --- messages whose addresses hold patterns, to a dispatcher -----------------------------

# The dispatch receiver's methods (DispatchReceiver.cpp): A /synth/1/freq, B /synth/2/freq,
# C /synth/10/freq, D /synth/1/gate for tags "i", E /synth/*/gate (a pattern itself),
# F /mixer/{main,aux}/level for tags "f" (a pattern), G /mixer/main/level, H /synth/*/freq for
# tags "[f]" (a pattern, with an array in its filter).
# (address, oscsend type tags and arguments, the dispatcher's lines)
PATTERN_ROWS = [
    ("/synth/?/freq", ["f", "0.5"], ["A /synth/?/freq ,f", "B /synth/?/freq ,f"]),
    ("/synth/*/freq", ["f", "0.5"],
     ["A /synth/*/freq ,f", "B /synth/*/freq ,f", "C /synth/*/freq ,f"]),
    ("/synth/[12]/freq", ["i", "3"], ["A /synth/[12]/freq ,i", "B /synth/[12]/freq ,i"]),
    ("/synth/[!1]*/freq", ["f", "1"], ["B /synth/[!1]*/freq ,f"]),
    ("/synth/{1,10}/freq", [], ["A /synth/{1,10}/freq ,", "C /synth/{1,10}/freq ,"]),
    ("/synth/1/freq", ["s", "plain"], ["A /synth/1/freq ,s"]),
    ("/synth/1/gate", ["i", "1"], ["D /synth/1/gate ,i", "E /synth/1/gate ,i"]),
    # The pattern method E takes the message's address literally: its '*' takes the '?'.
    ("/synth/?/gate", ["i", "0"], ["D /synth/?/gate ,i", "E /synth/?/gate ,i"]),
    ("/synth/?/gate", ["f", "0.5"], ["E /synth/?/gate ,f"]),
    ("/mixer/*/level", ["f", "0.25"], ["G /mixer/*/level ,f"]),
    ("/mixer/aux/level", ["f", "0.25"], ["F /mixer/aux/level ,f"]),
    ("/mixer/main/level", ["f", "0.25"], ["F /mixer/main/level ,f", "G /mixer/main/level ,f"]),
    ("/mixer/main/level", ["i", "1"], ["G /mixer/main/level ,i"]),
    ("/mixer/?ain/level", ["f", "1"], ["G /mixer/?ain/level ,f"]),
    ("/synth/*", ["f", "1"], ["unmatched /synth/*"]),
    ("/nothing/[a-z]*", [], ["unmatched /nothing/[a-z]*"]),
]


def run_dispatch_receiver(args, send_all):
    """Starts the dispatch receiver on a free port, calls send_all(port), returns its
    lines."""
    port = free_udp_port()
    receiver = BoundProcess([args.dispatch_receiver, str(port)], port)
    try:
        send_all(port)
        receiver.wait_drained()
        status, out, err = receiver.stop()
    finally:
        receiver.kill()
    if status != 0:
        raise Failure(f"dispatch receiver exited with status {status}; stderr: {err!r}")
    return out.splitlines()


def expected_pattern_lines():
    return [line for _, _, lines in PATTERN_ROWS for line in lines]


def case_oscsend_patterns_to_dispatcher(args):
    oscsend = require_tool("oscsend", "liblo-tools")

    def send_all(port):
        for address, arguments, _ in PATTERN_ROWS:
            subprocess.run([oscsend, "127.0.0.1", str(port), address, *arguments], check=True,
                           timeout=STEP_TIMEOUT_S)

    lines = run_dispatch_receiver(args, send_all)
    compare("dispatcher lines for oscsend's messages", expected_pattern_lines(), lines)
    for address, arguments, expected in PATTERN_ROWS:
        print(f"  oscsend {address} {' '.join(arguments)}: {', '.join(expected)}")


def liblo_arguments(arguments):
    """oscsend's tags and texts as python3-liblo's (tag, value) pairs."""
    if not arguments:
        return []
    tag, text = arguments
    return [(tag, {"i": int, "f": float, "s": str}[tag](text))]


def case_python3_liblo_patterns_to_dispatcher(args):
    liblo = require_pyliblo()

    # Each message alone, then all of them again in one bundle: the dispatcher gives the
    # bundle's messages the same methods, in packet order.
    def send_all(port):
        target = ("127.0.0.1", port)
        messages = [liblo.Message(address, *liblo_arguments(arguments))
                    for address, arguments, _ in PATTERN_ROWS]
        for m in messages:
            liblo.send(target, m)
        liblo.send(target, liblo.Bundle(*messages))

    lines = run_dispatch_receiver(args, send_all)
    compare("dispatcher lines for python3-liblo's messages and bundle",
            expected_pattern_lines() * 2, lines)
    print(f"python3-liblo: {len(PATTERN_ROWS)} messages alone and in a bundle, "
          f"{len(lines)} dispatcher lines as expected")


def case_oscjs_patterns_to_dispatcher(args):
    require_oscjs(args)
    messages = [js_message(address, *[(tag, {"i": int, "f": float, "s": str}[tag](text))
                                      for tag, text in ([arguments] if arguments else [])])
                for address, arguments, _ in PATTERN_ROWS]
    # The messages alone, one bundle of them all, and a bundle whose last message osc.js
    # writes with an array: the method without a filter and the one whose filter is "[f]"
    # take it.
    packets = messages + [
        {"timeTag": {"raw": [0, 1]}, "packets": messages},
        {"timeTag": {"raw": [0, 1]}, "packets": [
            js_message("/synth/*/freq", ("f", 0.5)),
            js_message("/synth/1/freq", [{"type": "f", "value": 0.5}])]},
        js_message("/synth/{2,10}/freq", ("f", 0.5)),
    ]
    theirs = []

    def send_all(port):
        theirs.extend(oscjs(args, "send", str(port), stdin=json.dumps(packets)).splitlines())

    lines = run_dispatch_receiver(args, send_all)
    compare("dispatcher lines for osc.js's packets",
            expected_pattern_lines() * 2 + ["A /synth/*/freq ,f", "B /synth/*/freq ,f",
                                            "C /synth/*/freq ,f", "A /synth/1/freq ,[f]",
                                            "H /synth/1/freq ,[f]",
                                            "B /synth/{2,10}/freq ,f",
                                            "C /synth/{2,10}/freq ,f"], lines)
    if len(theirs) != len(packets):
        raise Failure(f"osc.js reported {len(theirs)} datagrams of the {len(packets)} sent")
    print(f"osc.js: {len(packets)} datagrams, {len(lines)} dispatcher lines as expected")


# Future bundles through ReceiveMultiplexer and osc::SchedulingListener. Each row: the ids of
# a bundle's messages and its time tag, as seconds after the base time, "now" for the
# immediate tag or "past" for a second before the base. Ids are what the messages carry.
SCHEDULED_ROWS = [
    ([1], 0.40),
    ([2], 0.15),
    ([3, 4], 0.30),
    ([5], "now"),
    ([6], 0.25),
    ([7], "past"),
]
# The order of delivery: the immediate and past bundles at once, in arrival order, then the
# others by time tag, the messages of one bundle in packet order.
SCHEDULED_ORDER = [5, 7, 2, 6, 3, 4, 1]
SCHEDULED_EARLY_S = 0.001  # the wall clock may be slewed while a bundle waits
SCHEDULED_LATE_S = 0.100   # a loaded machine


def ntp_parts(seconds):
    whole = int(seconds)
    return whole, int((seconds - whole) * 2**32)


def run_scheduled(args, send_all):
    """Starts the scheduled receiver on a free port and calls send_all(port), which returns
    the due times (Unix seconds, or None for "at once") by message id; checks its lines."""
    port = free_udp_port()
    count = len(SCHEDULED_ORDER)
    receiver = BoundProcess([args.scheduled_receiver, str(port), str(count)], port)
    try:
        due = send_all(port)
        try:
            out, err = receiver.process.communicate(timeout=STEP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise Failure("the scheduled receiver did not deliver every message in time")
    finally:
        receiver.kill()
    if receiver.process.returncode != 0:
        raise Failure(f"scheduled receiver exited with status {receiver.process.returncode}; "
                      f"stderr: {err!r}")
    deliveries = []
    for line in out.decode().splitlines():
        address, id_, micros = line.split()
        if address != "/due":
            raise Failure(f"unexpected message {line!r}")
        deliveries.append((int(id_), int(micros) / 1e6))
    compare("order of delivery", SCHEDULED_ORDER, [id_ for id_, _ in deliveries])
    first_due = min(t for t in due.values() if t is not None)
    for id_, delivered in deliveries:
        if due[id_] is None:
            if delivered >= first_due:
                raise Failure(f"message {id_}, due at once, was held until {delivered:.6f}")
            print(f"  message {id_}: at once, {first_due - delivered:.3f} s before the first due")
            continue
        error = delivered - due[id_]
        print(f"  message {id_}: delivered {error * 1e3:+.3f} ms from its time tag")
        if error < -SCHEDULED_EARLY_S or error > SCHEDULED_LATE_S:
            raise Failure(f"message {id_} delivered {error * 1e3:+.3f} ms from its time tag")


def case_python3_liblo_bundles_to_scheduler(args):
    liblo = require_pyliblo()

    def send_all(port):
        target = liblo.Address("127.0.0.1", port)
        base = liblo.time() + 0.1  # NTP seconds
        due = {}
        for ids, when in SCHEDULED_ROWS:
            messages = [liblo.Message("/due", ("i", id_)) for id_ in ids]
            if when == "now":
                bundle = liblo.Bundle(*messages)
            else:
                tag = base - 1.0 if when == "past" else base + when
                bundle = liblo.Bundle(tag, *messages)
            for id_ in ids:
                due[id_] = None if when in ("now", "past") else tag - 2208988800
            liblo.send(target, bundle)
        return due

    run_scheduled(args, send_all)


def case_oscjs_bundles_to_scheduler(args):
    require_oscjs(args)

    def send_all(port):
        base = time.time() + 2208988800 + 1.0  # NTP seconds; node takes a while to start
        packets, due = [], {}
        for ids, when in SCHEDULED_ROWS:
            if when == "now":
                raw = [0, 1]
            else:
                raw = list(ntp_parts(base - 1.0 if when == "past" else base + when))
            packets.append({"timeTag": {"raw": raw},
                            "packets": [{"address": "/due", "args": [{"type": "i", "value": i}]}
                                        for i in ids]})
            for id_ in ids:
                due[id_] = (None if when in ("now", "past")
                            else raw[0] - 2208988800 + raw[1] / 2**32)
        sent = oscjs(args, "send", str(port), stdin=json.dumps(packets)).splitlines()
        if len(sent) != len(packets):
            raise Failure(f"osc.js reported {len(sent)} datagrams of the {len(packets)} sent")
        return due

    run_scheduled(args, send_all)


# --- IPv6 with osc.js: an osc.UDPPort over a udp6 socket, both ways ----------------------

def start_line(process, prefix, what):
    """The first line of a process's output, which must begin with prefix."""
    ready, _, _ = select.select([process.stdout], [], [], STEP_TIMEOUT_S)
    line = process.stdout.readline().decode().strip() if ready else ""
    if not line.startswith(prefix):
        raise Failure(f"{what} did not start: {line!r}")
    return line[len(prefix):]


def signed32(value):
    return value - (1 << 32) if value & 0x80000000 else value


UDP6_PACKETS = [
    js_message("/from/oscjs", ("i", 7), ("s", "udp6"), ("f", 0.25)),
    {"timeTag": {"raw": [0, 1]}, "packets": [js_message("/in/bundle", ("d", -2.5))]},
]


def case_oscjs_udp6_to_socket(args):
    """osc.js sends over ::1 from a udp6 socket; our IPv6 socket takes each datagram byte
    for byte and reports the sender as [::1] and osc.js's port."""
    require_oscjs(args)
    ours = subprocess.Popen([args.ipv6_peer, "receive", str(len(UDP6_PACKETS))],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peer = None
    try:
        port = start_line(ours, "port ", "interop_ipv6_peer")
        env = dict(os.environ, NODE_PATH=args.node_modules)
        peer = subprocess.Popen([args.node, os.path.join(args.here, "oscjs-peer.js"),
                                 "udp6-send", port], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        peer.stdin.write(json.dumps(UDP6_PACKETS).encode())
        peer.stdin.close()
        peer_port = start_line(peer, "port ", "osc.js")
        sent = [peer.stdout.readline().decode().strip() for _ in UDP6_PACKETS]
        out, err = ours.communicate(timeout=STEP_TIMEOUT_S * 2)
    finally:
        for process in (ours, peer):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
    if ours.returncode != 0:
        raise Failure(f"interop_ipv6_peer failed: {err.decode()!r}")
    received = out.decode().splitlines()
    expected = [f"[::1]:{peer_port} {hex_bytes}" for hex_bytes in sent]
    if received != expected:
        raise Failure(f"received {received}, expected {expected}")
    print(f"{len(sent)} packets from osc.js over udp6, byte for byte, from [::1]:{peer_port}")


def case_socket_to_oscjs_udp6(args):
    """Our IPv6 socket sends to an osc.UDPPort over a udp6 socket; osc.js decodes the
    values written and sees them come from [::1]."""
    require_oscjs(args)
    env = dict(os.environ, NODE_PATH=args.node_modules)
    peer = subprocess.Popen([args.node, os.path.join(args.here, "oscjs-peer.js"),
                             "udp6-listen", "2"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        port = start_line(peer, "port ", "osc.js")
        sent = subprocess.run([args.ipv6_peer, "send", port], capture_output=True, text=True,
                              timeout=STEP_TIMEOUT_S)
        if sent.returncode != 0:
            raise Failure(f"interop_ipv6_peer send failed: {sent.stderr!r}")
        out, err = peer.communicate(timeout=STEP_TIMEOUT_S * 2)
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.communicate()
    if peer.returncode != 0:
        raise Failure(f"osc.js listener failed: {err.decode()!r}")
    got = [json.loads(line) for line in out.decode().splitlines()]
    value = -5000000000
    expected = [
        js_message("/six", ("i", 6), ("f", 0.5), ("s", "over ipv6")),
        {"timeTag": {"raw": [0, 1]}, "packets": [
            js_message("/in/bundle", ("h", {"high": value >> 32,
                                             "low": signed32(value & 0xFFFFFFFF)}))]},
    ]
    if len(got) != len(expected):
        raise Failure(f"osc.js got {len(got)} packets: {got}")
    for i, (packet, result) in enumerate(zip(expected, got)):
        if not result["from"].startswith("[::1]:"):
            raise Failure(f"packet {i} came from {result['from']}")
        check_decoded(f"packet {i}", packet, result["packet"])
    print(f"{len(got)} packets to osc.js over udp6, decoded to the values written")



CASES = {
    "oscsend-to-receiver": case_oscsend_to_receiver,
    "python3-liblo-to-receiver": case_python3_liblo_to_receiver,
    "sender-to-oscdump": case_sender_to_oscdump,
    "sender-to-oscjs": case_sender_to_oscjs,
    "stream-to-oscjs": case_stream_to_oscjs,
    "oscjs-to-receiver": case_oscjs_to_receiver,
    "oscsend-patterns-to-dispatcher": case_oscsend_patterns_to_dispatcher,
    "python3-liblo-patterns-to-dispatcher": case_python3_liblo_patterns_to_dispatcher,
    "oscjs-patterns-to-dispatcher": case_oscjs_patterns_to_dispatcher,
    "python3-liblo-bundles-to-scheduler": case_python3_liblo_bundles_to_scheduler,
    "oscjs-bundles-to-scheduler": case_oscjs_bundles_to_scheduler,
    "oscjs-udp6-to-socket": case_oscjs_udp6_to_socket,
    "socket-to-oscjs-udp6": case_socket_to_oscjs_udp6,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--receiver")
    parser.add_argument("--sender")
    parser.add_argument("--packet-writer")
    parser.add_argument("--dispatch-receiver")
    parser.add_argument("--scheduled-receiver")
    parser.add_argument("--ipv6-peer")
    parser.add_argument("--node", default=shutil.which("node"))
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--node-modules", default=os.path.join(here, "node_modules"))
    args = parser.parse_args()
    args.here = here
    # The programs run in working directories of their own.
    for name in ("receiver", "sender", "packet_writer", "dispatch_receiver",
                 "scheduled_receiver", "ipv6_peer"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    try:
        CASES[args.case](args)
    except Skip as e:
        print(f"SKIPPED: {e}")
        return h.SKIP
    except Failure as e:
        print(f"FAILED: {e}")
        return 1
    print(f"{args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
