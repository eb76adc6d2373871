#!/usr/bin/env python3
"""Every argument kind both ways between our codec and its peers, liblo (oscdump and
python3-liblo) and osc.js.

    typed_arguments.py CASE --peer interop_typed_peer [--node NODE]

  stream-to-liblo    packets our stream writes, decoded by liblo's oscdump (its text, byte
                     for byte) and by python3-liblo (its values)
  liblo-to-cursor    packets python3-liblo writes, read by our cursor
  stream-to-oscjs    packets our stream writes, decoded by osc.js
  oscjs-to-cursor    packets osc.js writes, read by our cursor

The expected values are written down here once per packet, as (tag, value) pairs, and
turned into what each decoder shows. Exit status 0 passed, 1 failed, 77 skipped (a peer is
not installed). No case uses a fixed port.

Where a peer writes or reads a kind differently:
  - liblo has no RGBA colour: it refuses a message holding an 'r' as invalid, so the 'r'
    packets go to osc.js only.
  - python3-liblo 0.10 decodes blob contents wrongly whoever wrote them (it takes the data
    as a NUL-terminated text: [0, 255, 127] comes back empty), so its blob values are not
    compared; oscdump shows the same blobs correctly. It also cannot write an empty blob.
  - python3-liblo gives time tags as float seconds, so they compare within a nanosecond;
    oscdump prints them exactly.
  - osc.js gives an RGBA colour's alpha as a fraction of 255, and infinitum as the value 1.
  - liblo 0.31 has no arrays, so the 'arrays' packet goes to osc.js only. osc.js 2.4.5
    writes arrays inside arrays, but its reader refuses them: our nested arrays are read
    by our cursor from osc.js's packets only.
"""

import argparse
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import interop  # noqa: E402  (the shared helpers of the other interoperability cases)
from interop import Failure, Skip, STEP_TIMEOUT_S  # noqa: E402

INF = "infinitum"


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


# --- what our stream writes (TypedArgumentPeer.cpp, write) -------------------------------

LIBLO_KINDS = [("i", -42), ("f", 0.75), ("s", "text"), ("b", b"\x00\xff\x7f"),
               ("h", -5000000000), ("t", 0xE8A1B2C380000000), ("d", -1.0 / 3.0), ("S", "sym"),
               ("c", ord("Z")), ("m", (0x00, 0x90, 0x3C, 0x7F)), ("T", True), ("F", False),
               ("N", None), ("I", INF)]

# name -> (time tag or None for a lone message, [(address, [(tag, value), ...]), ...])
WRITTEN = {
    "strings": (None, [("/strings", [("s", ""), ("s", "abc"), ("s", "abcd"), ("s", "café"),
                                     ("S", "sym"), ("S", "")])]),
    "blobs": (None, [("/blobs", [("b", bytes(range(1, 1 + n))) for n in range(6)])]),
    "integers": (None, [("/integers", [("h", -2**63), ("h", 2**63 - 1), ("h", -1),
                                       ("h", 0x0102030405060708)])]),
    "doubles": (None, [("/doubles", [("d", math.nan), ("d", math.inf), ("d", -math.inf),
                                     ("d", -0.0), ("d", 1.7976931348623157e308),
                                     ("d", 5e-324), ("d", 0.1)])]),
    "times": (None, [("/times", [("t", 1), ("t", 0x83AA7E8080000000),
                                 ("t", 0xFFFFFFFFFFFFFFFF)])]),
    "chars": (None, [("/chars", [("c", ord("A")), ("c", ord(" ")), ("c", ord("~")),
                                 ("c", 0x7F), ("c", 0xFF)])]),
    "midi-and-flags": (None, [("/midi-and-flags", [("m", (0xFF, 0xB0, 0x07, 0x00)),
                                                   ("T", True), ("F", False), ("N", None),
                                                   ("I", INF), ("m", (1, 2, 3, 4))])]),
    "rgba": (None, [("/rgba", [("r", 0x11223344), ("r", 0xFF0000FF)])]),
    "liblo-kinds": (None, [("/liblo-kinds", LIBLO_KINDS)]),
    "every-kind-in-a-bundle": (1, [("/in/a/bundle", LIBLO_KINDS),
                                   ("/second", [("s", "after")])]),
    "arrays": (None, [("/arrays", [("i", 1), ("[", [("f", 0.5), ("s", "in")]), ("[", []),
                                   ("[", [("h", 9), ("T", True)]), ("s", "after")])]),
}
NOT_FOR_LIBLO = {"rgba", "arrays"}


def written_packets(args):
    out = subprocess.run([args.peer, "write"], capture_output=True, text=True, check=True,
                         timeout=STEP_TIMEOUT_S).stdout
    packets = dict(line.split(" ", 1) for line in out.splitlines() if line)
    if set(packets) != set(WRITTEN):
        raise Failure(f"the peer wrote {sorted(packets)}, expected {sorted(WRITTEN)}")
    return {name: bytes.fromhex(hex_) for name, hex_ in packets.items()}


# --- liblo -------------------------------------------------------------------------------

def oscdump_text(tag, v):
    """How oscdump prints an argument, as bytes (it prints strings and chars raw)."""
    if tag in "ih":
        return b"%d" % v
    if tag in "fd":
        return b"%f" % v
    if tag == "s":
        return b'"' + v.encode() + b'"'
    if tag == "S":
        return b"'" + v.encode()
    if tag == "c":
        return b"'" + bytes([v]) + b"'"
    if tag == "b":
        return b"[%db " % len(v) + b" ".join(b"00" if x == 0 else b"0x%x" % x for x in v) + b"]"
    if tag == "t":
        return b"%08x.%08x" % (v >> 32, v & 0xFFFFFFFF)
    if tag == "m":
        return b"MIDI [" + b" ".join(b"0x%02x" % x for x in v) + b"]"
    return {"T": b"#T", "F": b"#F", "N": b"Nil", "I": b"Infinitum"}[tag]


def oscdump_line(address, arguments):
    parts = [address.encode(), "".join(t for t, _ in arguments).encode()]
    return b" ".join(parts + [oscdump_text(t, v) for t, v in arguments])


def oscdump_lines(port, send_all, count):
    """liblo's oscdump on port; its lines for the datagrams send_all sends, as bytes,
    without the time it puts first."""
    oscdump = interop.BoundProcess(
        [interop.require_tool("oscdump", "liblo-tools"), "-L", str(port)], port)
    try:
        send_all()
        data = b""
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while data.count(b"\n") < count and time.monotonic() < deadline:
            ready, _, _ = select.select([oscdump.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(oscdump.process.stdout.fileno(), 65536)
                if not chunk:
                    break
                data += chunk
        oscdump.stop(signal.SIGTERM)
    finally:
        oscdump.kill()
    return [line.split(b" ", 1)[1] for line in data.splitlines()]


def pyliblo_value(tag, v):
    """What python3-liblo's server hands its handler for a value, or a predicate on it."""
    if tag == "t":
        seconds = (v >> 32) + (v & 0xFFFFFFFF) / 2**32
        return lambda got: math.isclose(got, seconds, rel_tol=0, abs_tol=1e-9)
    if tag in "fd" and math.isnan(v):
        return lambda got: math.isnan(got)
    if tag in "fd":
        return lambda got: got == v and math.copysign(1, got) == math.copysign(1, v)
    if tag == "b":
        return lambda got: True  # see the module's note on python3-liblo's blobs
    if tag == "c":
        return chr(v)
    if tag == "I":
        return math.inf
    return v


def case_stream_to_liblo(args):
    interop.require_tool("oscdump", "liblo-tools")
    liblo = interop.require_pyliblo()
    packets = {n: p for n, p in written_packets(args).items() if n not in NOT_FOR_LIBLO}
    names = sorted(packets)
    messages = [m for n in names for m in WRITTEN[n][1]]

    def send_all(port):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for name in names:
                s.sendto(packets[name], ("127.0.0.1", port))
                time.sleep(0.02)

    port = interop.free_udp_port()
    lines = oscdump_lines(port, lambda: send_all(port), len(messages))
    expected = [oscdump_line(a, arguments) for a, arguments in messages]
    if lines != expected:
        report = ["oscdump's lines for our packets:"]
        for e, g in zip(expected + [b"<none>"] * len(lines), lines + [b"<none>"] * len(expected)):
            report.append(f"  {'  ' if e == g else '!!'} expected {e!r}\n     got      {g!r}")
        raise Failure("\n".join(report[:2 * max(len(lines), len(expected)) + 1]))
    for line in lines:
        print(f"  oscdump: {line.decode(errors='backslashreplace')}")

    port = interop.free_udp_port()
    server = liblo.Server(port)
    seen = []
    server.add_method(None, None, lambda path, values, types: seen.append((path, types, values)))
    send_all(port)
    deadline = time.monotonic() + STEP_TIMEOUT_S
    while len(seen) < len(messages) and time.monotonic() < deadline:
        server.recv(100)
    server.free()
    if len(seen) != len(messages):
        raise Failure(f"python3-liblo delivered {len(seen)} of {len(messages)} messages")
    for (address, arguments), (path, types, values) in zip(messages, seen):
        if path != address or types != "".join(t for t, _ in arguments):
            raise Failure(f"python3-liblo: expected {address} with {arguments}, got {path} "
                          f"{types} {values}")
        for (tag, v), got in zip(arguments, values):
            want = pyliblo_value(tag, v)
            if not (want(got) if callable(want) else want == got and type(want) is type(got)):
                raise Failure(f"python3-liblo: {address} {tag} {v!r} came back as {got!r}")
        print(f"  python3-liblo: {path} {types} {values}")


# python3-liblo's arguments and the values they stand for.
LIBLO_WRITES = [
    ("/liblo/numbers", [(("i", 2**31 - 1), ("i", 2**31 - 1)), (("i", -2**31), ("i", -2**31)),
                        (("h", -2**63), ("h", -2**63)), (("h", 2**63 - 1), ("h", 2**63 - 1)),
                        (("f", 0.5), ("f", 0.5)), (("f", -0.0), ("f", -0.0)),
                        (("f", math.inf), ("f", math.inf)), (("d", math.nan), ("d", math.nan)),
                        (("d", -0.0), ("d", -0.0)), (("d", 1e308), ("d", 1e308)),
                        (("d", 0.1), ("d", 0.1))]),
    ("/liblo/text", [(("s", ""), ("s", "")), (("s", "abc"), ("s", "abc")),
                     (("s", "abcd"), ("s", "abcd")), (("s", "café"), ("s", "café")),
                     (("S", "sym"), ("S", "sym")), (("c", "A"), ("c", 0x41)),
                     (("c", "\xff"), ("c", 0xFF))]),
    ("/liblo/blobs", [(("b", [1]), ("b", b"\x01")), (("b", [1, 2, 3, 4]), ("b", b"\1\2\3\4")),
                      (("b", [0, 255, 127]), ("b", b"\x00\xff\x7f")),
                      (("b", [1, 2, 3, 4, 5]), ("b", b"\1\2\3\4\5"))]),
    ("/liblo/other", [(("m", (255, 176, 7, 0)), ("m", (255, 176, 7, 0))),
                      (("t", 1.5), ("t", (1 << 32) | 0x80000000)),
                      (("T", True), ("T", True)), (("F", False), ("F", False)),
                      (("N", None), ("N", None)), (("I", None), ("I", INF))]),
]


def reader_value(tag, v):
    """How interop_typed_peer read prints a value; an array's value is its (tag, value)
    pairs."""
    if tag == "[":
        return [[t, reader_value(t, e)] for t, e in v]
    if tag == "f":
        return struct.unpack(">I", struct.pack(">f", v))[0]
    if tag == "d":
        return struct.unpack(">Q", struct.pack(">d", v))[0]
    if tag in "sS":
        return v.encode().hex()
    if tag == "b":
        return v.hex()
    if tag == "m":
        return list(v)
    return v


def reader_messages(messages):
    return {"messages": [{"address": address.encode().hex(),
                          "args": [[t, reader_value(t, v)] for t, v in arguments]}
                         for address, arguments in messages]}


def read_with_cursor(args, packets):
    out = subprocess.run([args.peer, "read"], input="".join(p.hex() + "\n" for p in packets),
                         capture_output=True, text=True, check=True,
                         timeout=STEP_TIMEOUT_S).stdout
    return [json.loads(line) for line in out.splitlines()]


def check_read(what, expected, got):
    if got != expected:
        raise Failure(f"{what}: our cursor read\n  {got}\nexpected\n  {expected}")
    print(f"  {what}: read back value for value")


def case_liblo_to_cursor(args):
    liblo = interop.require_pyliblo()
    packets = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(STEP_TIMEOUT_S)
        port = s.getsockname()[1]
        for address, pairs in LIBLO_WRITES:
            liblo.send(("127.0.0.1", port), liblo.Message(address, *[w for w, _ in pairs]))
            packets.append(s.recv(65536))
        # A bundle of two messages; python3-liblo gives it the immediate time tag.
        liblo.send(("127.0.0.1", port),
                   liblo.Bundle(liblo.Message("/in/bundle", 1, "x"),
                                liblo.Message("/second", ("d", 2.5), ("S", "sym"))))
        packets.append(s.recv(65536))
    expected = [reader_messages([(address, [e for _, e in pairs])])
                for address, pairs in LIBLO_WRITES]
    expected.append(reader_messages([("/in/bundle", [("i", 1), ("s", "x")]),
                                     ("/second", [("d", 2.5), ("S", "sym")])]))
    for packet, want, got in zip(packets, expected, read_with_cursor(args, packets)):
        check_read(f"python3-liblo's {packet[:packet.index(0)].decode()} "
                   f"({len(packet)} bytes)", want, got)


# --- osc.js ------------------------------------------------------------------------------

def special(x):
    """osc-peer.js writes non-finite numbers and negative zero as strings."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Infinity" if x > 0 else "-Infinity"
    if x == 0 and math.copysign(1, x) < 0:
        return "-0"
    return x


def s32(x):
    return x - 2**32 if x >= 2**31 else x


def oscjs_value(tag, v):
    """How osc.js's metadata form shows a value."""
    if tag in "fd":
        return special(v)
    if tag == "b":
        return list(v)
    if tag == "h":
        return {"high": v >> 32, "low": s32(v & 0xFFFFFFFF)}
    if tag == "t":
        return {"raw": [v >> 32, v & 0xFFFFFFFF]}
    if tag == "c":
        return chr(v)
    if tag == "r":
        return {"r": v >> 24, "g": (v >> 16) & 255, "b": (v >> 8) & 255, "a": (v & 255) / 255}
    if tag == "m":
        return list(v)
    if tag == "I":
        return 1
    return v


def oscjs_argument(tag, v):
    """An argument in osc.js's metadata form: an array is the list of its elements."""
    if tag == "[":
        return [oscjs_argument(t, e) for t, e in v]
    return {"type": tag, "value": oscjs_value(tag, v)}


def oscjs_packet(time_tag, messages):
    decoded = [{"address": a, "args": [oscjs_argument(t, v) for t, v in args]}
               for a, args in messages]
    if time_tag is None:
        return decoded[0]
    return {"timeTag": {"raw": [time_tag >> 32, time_tag & 0xFFFFFFFF]}, "packets": decoded}


def subset(expected, actual, path="$"):
    """Whether actual holds what expected lists (osc.js adds keys such as "native")."""
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            return f"{path}: expected an object, got {actual!r}"
        for key, value in expected.items():
            if key not in actual:
                return f"{path}: no key {key!r}"
            problem = subset(value, actual[key], f"{path}.{key}")
            if problem:
                return problem
        return None
    if isinstance(expected, list):
        if not isinstance(actual, list) or len(actual) != len(expected):
            return f"{path}: expected {expected!r}, got {actual!r}"
        for i, (e, a) in enumerate(zip(expected, actual)):
            problem = subset(e, a, f"{path}[{i}]")
            if problem:
                return problem
        return None
    numbers = (int, float)
    if (isinstance(expected, numbers) and isinstance(actual, numbers) and
            not isinstance(expected, bool) and not isinstance(actual, bool)):
        same = expected == actual  # JSON writes 1.0 as 1
    else:
        same = expected == actual and type(expected) is type(actual)
    return None if same else f"{path}: expected {expected!r}, got {actual!r}"


def case_stream_to_oscjs(args):
    interop.require_oscjs(args)
    packets = written_packets(args)
    names = sorted(packets)
    decoded = interop.oscjs(args, "decode", stdin="".join(packets[n].hex() + "\n" for n in names))
    results = [json.loads(line) for line in decoded.splitlines()]
    if len(results) != len(names):
        raise Failure(f"osc.js decoded {len(results)} of the {len(names)} packets")
    for name, result in zip(names, results):
        if "error" in result:
            raise Failure(f"osc.js could not decode {name}: {result['error']}")
        if result["size"] != len(packets[name]):
            raise Failure(f"{name}: osc.js read {result['size']} of {len(packets[name])} bytes")
        problem = subset(oscjs_packet(*WRITTEN[name]), result["packet"])
        if problem:
            raise Failure(f"{name}: osc.js decoded {result['packet']}\n  at {problem}")
        print(f"  {name} ({result['size']} bytes): osc.js decoded the values written")


# osc.js's packets in its metadata form, each with the messages they stand for.
OSCJS_WRITES = [
    ({"address": "/oscjs/numbers", "args": [
        {"type": "i", "value": -2**31}, {"type": "f", "value": -0.25},
        {"type": "h", "value": {"high": -2**31, "low": 0}},
        {"type": "h", "value": {"high": 2**31 - 1, "low": -1}},
        {"type": "d", "value": 0.1}, {"type": "d", "value": -1e308},
        {"type": "t", "value": {"raw": [0, 1]}},
        {"type": "t", "value": {"raw": [0xFFFFFFFF, 0x80000000]}}]},
     [("/oscjs/numbers", [("i", -2**31), ("f", -0.25), ("h", -2**63), ("h", 2**63 - 1),
                          ("d", 0.1), ("d", -1e308), ("t", 1), ("t", 0xFFFFFFFF80000000)])]),
    ({"address": "/oscjs/text", "args": [
        {"type": "s", "value": ""}, {"type": "s", "value": "abc"},
        {"type": "s", "value": "abcd"}, {"type": "s", "value": "café"},
        {"type": "S", "value": "symbol"}, {"type": "c", "value": "A"},
        {"type": "c", "value": "~"}]},
     [("/oscjs/text", [("s", ""), ("s", "abc"), ("s", "abcd"), ("s", "café"),
                       ("S", "symbol"), ("c", 0x41), ("c", 0x7E)])]),
    ({"address": "/oscjs/blobs", "args": [
        {"type": "b", "value": []}, {"type": "b", "value": [1]},
        {"type": "b", "value": [1, 2, 3, 4]}, {"type": "b", "value": [0, 255, 127, 128, 1]}]},
     [("/oscjs/blobs", [("b", b""), ("b", b"\x01"), ("b", b"\1\2\3\4"),
                        ("b", b"\x00\xff\x7f\x80\x01")])]),
    ({"address": "/oscjs/other", "args": [
        {"type": "r", "value": {"r": 17, "g": 34, "b": 51, "a": 68 / 255}},
        {"type": "r", "value": {"r": 255, "g": 0, "b": 0, "a": 1}},
        {"type": "m", "value": [255, 176, 7, 0]},
        {"type": "T", "value": True}, {"type": "F", "value": False},
        {"type": "N", "value": None}, {"type": "I", "value": 1}]},
     [("/oscjs/other", [("r", 0x11223344), ("r", 0xFF0000FF), ("m", (255, 176, 7, 0)),
                        ("T", True), ("F", False), ("N", None), ("I", INF)])]),
    ({"timeTag": {"raw": [0, 1]}, "packets": [
        {"address": "/in/bundle", "args": [{"type": "i", "value": 7}, {"type": "s", "value": "x"}]},
        {"timeTag": {"raw": [1, 0]}, "packets": [
            {"address": "/nested", "args": [{"type": "d", "value": 2.5}]}]},
        {"address": "/last", "args": []}]},
     [("/in/bundle", [("i", 7), ("s", "x")]), ("/nested", [("d", 2.5)]), ("/last", [])]),
    # Arrays: nested, empty, and among other arguments (osc.js's writer nests them; its own
    # reader takes one level only).
    ({"address": "/oscjs/arrays", "args": [
        {"type": "i", "value": 1},
        [{"type": "f", "value": 0.5}, [{"type": "s", "value": "in"}], []],
        [],
        [{"type": "h", "value": {"high": 0, "low": 9}}, {"type": "T", "value": True}],
        {"type": "s", "value": "after"}]},
     [("/oscjs/arrays", [("i", 1), ("[", [("f", 0.5), ("[", [("s", "in")]), ("[", [])]),
                         ("[", []), ("[", [("h", 9), ("T", True)]), ("s", "after")])]),
]


def case_oscjs_to_cursor(args):
    interop.require_oscjs(args)
    encoded = interop.oscjs(args, "encode", stdin=json.dumps([p for p, _ in OSCJS_WRITES]))
    packets = [bytes.fromhex(line) for line in encoded.splitlines() if line]
    if len(packets) != len(OSCJS_WRITES):
        raise Failure(f"osc.js encoded {len(packets)} of {len(OSCJS_WRITES)} packets")
    for packet, (_, messages), got in zip(packets, OSCJS_WRITES, read_with_cursor(args, packets)):
        check_read(f"osc.js's {messages[0][0]} ({len(packet)} bytes)", reader_messages(messages),
                   got)


CASES = {
    "stream-to-liblo": case_stream_to_liblo,
    "liblo-to-cursor": case_liblo_to_cursor,
    "stream-to-oscjs": case_stream_to_oscjs,
    "oscjs-to-cursor": case_oscjs_to_cursor,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--peer", required=True)
    parser.add_argument("--node", default=shutil.which("node"))
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--node-modules", default=os.path.join(here, "node_modules"))
    args = parser.parse_args()
    args.here = here
    args.peer = os.path.abspath(args.peer)
    try:
        CASES[args.case](args)
    except Skip as e:
        print(f"SKIPPED: {e}")
        return interop.h.SKIP
    except Failure as e:
        print(f"FAILED: {e}")
        return 1
    print(f"{args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
