#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/. The seeds are checked in;
run this again only to change them."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from korvane_harness import bundle as harness_bundle, float32 as f32, int32 as i32  # noqa: E402
from korvane_harness import message  # noqa: E402
from korvane_harness import osc_string as string  # noqa: E402
from korvane_harness import sender_packet, sender_packet_without_id  # noqa: E402


def bundle(*elements, time_tag=1):
    """A bundle whose time tag may also come first, as a number, as most seeds below give it."""
    if elements and isinstance(elements[0], int):
        time_tag, elements = elements[0], elements[1:]
    return harness_bundle(*elements, time_tag=time_tag)


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


# Datagrams for the inbound path: the sender's packets, every tag kind, nesting, and one
# example of each text the validators give.
sender = sender_packet(4)
inbound = {
    "sender-36": sender,
    "sender-no-id-32": sender_packet_without_id(),
    "every-tag": message("/all", "ifcrmhdtsSbTFNI", i32(-1), f32(2.0), i32(65), i32(0),
                         i32(0x7F000001), b"\0" * 8, struct.pack(">d", 1.5), b"\0" * 7 + b"\1",
                         string("abc"), string("abcd"), i32(5) + b"blob\x01\0\0\0"),
    "nested": bundle(bundle(message("/a", "i", i32(5)), time_tag=0x0102030405060708),
                     message("/b", "i", i32(3))),
    "three-messages": bundle(message("/x", "i", i32(1)), message("/y", "i", i32(2)),
                             message("/z", "if", i32(4), f32(3.0))),
    "empty-bundle": bundle(),
    "empty-element": bundle(b""),
    "no-type-tags": b"/\0\0\0",
    "empty-type-tags": b"/\0\0\0,\0\0\0",
    "odd-size": b"/ab\0\0\0",
    "unterminated-address": b"/abc",
    "no-comma": b"/\0\0\0x\0\0\0",
    "unterminated-tags": b"/\0\0\0,iii",
    "int-missing": message("/", "i"),
    "unterminated-string": message("/", "s") + b"abcd",
    "blob-9-in-8": message("/", "b", i32(9), b"\0" * 8),
    "blob-huge": message("/", "b", b"\xff\xff\xff\xff"),
    "unknown-tag": message("/", "xi"),
    "trailing-bytes": message("/", "if", i32(1), f32(1.0)) + b"\0\0\0\0",
    "short-bundle": b"#bundle\0\0\0\0\0",
    "bad-marker": b"#bundlx\0" + b"\0" * 8,
    "element-size-6": b"#bundle\0" + b"\0" * 8 + i32(6) + b"\0" * 8,
    "element-overrun": b"#bundle\0" + b"\0" * 8 + i32(8) + b"\0" * 4,
    "element-wraps": b"#bundle\0" + b"\0" * 8 + b"\xff\xff\xff\xfc",
    "second-element-bad": bundle(message("/x", "i", i32(1)), b"/\0\0\0,i\0\0"),
    "empty": b"",
}
inbound.update({
    # A string whose padding holds bytes after its NUL, a char with high bytes set, and
    # every kind twice in a bundle, more arguments than the target's share of throwing reads.
    "string-padding-bytes": message("/p", "sSci", b"a\0bc\0\0\0\0", b"xy\0z", b"\xff\xff\xffA",
                                    i32(7)),
    "every-tag-twice": bundle(message("/two", "hdtTFNIbsSmrcfi" * 2,
                                         *([struct.pack(">q", -5), struct.pack(">d", -0.0),
                                            struct.pack(">Q", 2), i32(3) + b"abc\0",
                                            string(""), string("four"), b"\x01\x90\x40\x7f",
                                            i32(0x11223344), i32(0xff), f32(1.5), i32(-9)] * 2))),
})
inbound.update({
    # Arrays: nested and empty among other kinds, the deepest accepted, and one example of
    # each text the brackets give.
    "arrays": message("/arr", "i[f[s]][]h", i32(1), f32(0.5), string("ab"),
                      struct.pack(">q", 2)),
    "arrays-in-bundle": bundle(message("/a", "[]"), message("/b", "[i][ib]T", i32(1), i32(2),
                                                            i32(3) + b"xyz\0")),
    "array-deepest": message("/d", "[" * 16 + "i" + "]" * 16, i32(3)),
    "array-too-deep": message("/d", "[" * 17 + "]" * 17),
    "array-unclosed": message("/u", "[[i]", i32(1)),
    "array-stray-end": message("/u", "[i]]", i32(1)),
})
for name, data in inbound.items():
    write("inbound_packet", name, data)

# Step sequences for the scheduling listener (see SchedulingListenerFuzzer.cpp): a store
# size in units of 32 bytes, flags (1: handlers of "/!" messages throw at due time; 2: the
# downstream is a Dispatcher; 4: the scheduler has no timer free), then
# steps: 0 and a datagram, 2 to run the loop or 3 to let time pass stopped (16 us units).
WALL_AT_ZERO = 0xE000000000000000


def at(us):
    return WALL_AT_ZERO + ((us // 1000000) << 32) + (((us % 1000000) << 32) // 1000000)


def receive(datagram):
    return bytes([0]) + struct.pack(">H", len(datagram)) + datagram


def run(us):
    return bytes([2]) + struct.pack(">H", us // 16)


def stopped(us):
    return bytes([3]) + struct.pack(">H", us // 16)


def steps(store_units, flags, *parts):
    return bytes([store_units, flags]) + b"".join(parts)


empty = message("/e", "")
scheduling = {
    "due-order-and-ties": steps(
        128, 0, receive(bundle(at(3000), message("/late", ""))),
        receive(bundle(at(1000), message("/t1", "i", i32(1)), message("/t2", ""))),
        receive(bundle(at(1000), message("/t3", "f", f32(0.5)))), run(1600), run(4000)),
    "nested": steps(
        128, 0, receive(bundle(1, message("/now", ""), bundle(at(2000), message("/later", "")),
                               bundle(at(500), bundle(at(4000), empty), message("/m", "")))),
        receive(bundle(at(3000), bundle(at(1000), message("/inline", "")))), run(8000)),
    "immediate-zero-past": steps(
        16, 0, run(2000), receive(bundle(1, empty)), receive(bundle(0, empty)),
        receive(bundle(at(1000), empty)), receive(message("/plain", "i", i32(3)))),
    "full-store": steps(
        3, 0, receive(bundle(at(1000), message("/a", ""))),
        receive(bundle(at(2000), message("/b", ""))),
        receive(bundle(at(500), message("/much-too-large-for-this-store", "iii", i32(1), i32(2),
                                        i32(3)))), run(1200), receive(bundle(at(2500), empty)),
        run(5000)),
    "out-of-order-frees": steps(
        6, 0, *[receive(bundle(at(1000 + (i * 737) % 3000), message("/r%d" % i, ""))) for i in
                range(12)], *[run(300) for _ in range(12)]),
    "stopped-then-resumed": steps(
        64, 0, receive(bundle(at(1000), empty)), stopped(5000), receive(bundle(1, empty)),
        run(0), run(100)),
    "throwing-handlers": steps(
        64, 1, receive(bundle(at(1000), message("/a", ""), message("/!b", ""), message("/c", ""))),
        receive(bundle(at(1000), message("/!d", ""))), run(2000), run(0), stopped(100),
        receive(message("/x", ""))),
    "malformed": steps(
        64, 0, receive(bundle(at(1000), message("/ok", ""), b"/\0\0\0,i\0\0")),
        receive(b"#bundle\0" + struct.pack(">Q", at(1000)) + i32(8) + b"\0" * 4),
        receive(b"/bad"), run(2000)),
    "only-a-later-nested-bundle": steps(
        3, 0, receive(bundle(at(1000), bundle(at(2000), message("/inner", "")))), run(3000)),
    "no-timer-free": steps(
        64, 4, receive(bundle(at(1000), message("/a", ""), bundle(at(2000), message("/b", "")))),
        receive(bundle(1, message("/now", ""), bundle(at(500), message("/soon", "")))),
        run(3000)),
    "era-rollover": steps(
        64, 0, receive(bundle(0xFFFFFFFF00000000, empty)), receive(bundle(1 << 32, empty)),
        run(1000)),
}
# The same steps with a Dispatcher downstream.
for name in ("nested", "throwing-handlers", "malformed", "full-store"):
    data = scheduling[name]
    scheduling["dispatcher-" + name] = data[:1] + bytes([data[1] | 2]) + data[2:]
for name, data in scheduling.items():
    write("scheduling_listener", name, data)

# Operation sequences for the outbound stream (see OutboundStreamFuzzer.cpp for the code).
def ops(capacity, misalignment, *steps):
    return struct.pack(">HB", capacity, misalignment) + b"".join(steps)


def begin_message(address, ident):
    a = address.encode()
    return bytes([2, len(a)]) + a + i32(ident)


IMMEDIATE, APPEND_INT, APPEND_FLOAT, END_MESSAGE, END_BUNDLE = (
    bytes([1]), bytes([3]), bytes([4]), bytes([5]), bytes([6]))
sender_ops = (IMMEDIATE, begin_message("/", 4), APPEND_FLOAT + f32(0.5), END_MESSAGE, END_BUNDLE)
outbound = {
    "sender-1024": ops(1024, 0, *sender_ops),
    "sender-36-odd": ops(36, 1, *sender_ops),
    "sender-35": ops(35, 3, *sender_ops),
    "sender-28": ops(28, 0, *sender_ops),
    "nested": ops(200, 2, IMMEDIATE, bytes([0]) + bytes(range(1, 9)), begin_message("/a", 0),
                  APPEND_INT + i32(5), END_MESSAGE, END_BUNDLE, begin_message("/b", 3),
                  END_MESSAGE, END_BUNDLE),
    "message-three-tags": ops(28, 0, begin_message("/abc", 9), APPEND_INT + i32(1),
                              APPEND_FLOAT + f32(2.0), END_MESSAGE),
    "order-errors": ops(64, 0, END_BUNDLE, END_MESSAGE, begin_message("/x", -1), IMMEDIATE,
                        END_BUNDLE, END_MESSAGE, END_MESSAGE),
    "many-arguments": ops(4096, 5, IMMEDIATE, begin_message("/many", 7), bytes([7, 255]) + i32(0),
                          bytes([7, 255]) + i32(1000), END_MESSAGE, END_BUNDLE),
}


def begin_plain(address):
    a = address.encode()
    return bytes([20, len(a)]) + a


def append_string(op, text, with_length):
    t = text.encode() if isinstance(text, str) else text
    return bytes([op, 1 if with_length else 0, len(t)]) + t


def append_blob(data):
    return bytes([10, len(data)]) + data


CLEAR = bytes([21])
every_kind = (begin_plain("/all"), APPEND_INT + i32(-2), APPEND_FLOAT + f32(0.5),
              append_string(8, "hi", False), append_string(9, "sym", True),
              append_blob(b"\1\2\3"), bytes([11]) + struct.pack(">q", -3),
              bytes([12]) + struct.pack(">Q", 1), bytes([13]) + struct.pack(">d", 0.25),
              bytes([14, 0xFF]), bytes([15]) + i32(0x11223344), bytes([16, 0, 0x90, 60, 100]),
              bytes([17, 1]), bytes([17, 0]), bytes([18]), bytes([19]), END_MESSAGE)
outbound.update({
    "every-kind": ops(1024, 1, IMMEDIATE, *every_kind, END_BUNDLE),
    "every-kind-tight": ops(92, 3, *every_kind),
    "strings-and-blobs": ops(300, 2, begin_plain("/s"), append_string(8, "", True),
                             append_string(8, "abcd", False), append_string(8, b"a\0b", True),
                             append_string(9, b"x\0y", False), append_blob(b""),
                             append_blob(b"12345"), bytes([10, 250]), bytes([10, 251]),
                             bytes([10, 252]), END_MESSAGE),
    "second-packet-and-clear": ops(64, 0, begin_message("/a", 1), END_MESSAGE,
                                   begin_plain("/b"), APPEND_INT + i32(2), END_MESSAGE,
                                   IMMEDIATE, CLEAR, IMMEDIATE, begin_plain("/c"), CLEAR,
                                   begin_plain("/d"), END_MESSAGE),
    "tags-without-data": ops(40, 0, begin_plain("/n"), bytes([22, 40]) + bytes(range(40)),
                             END_MESSAGE),
    # Appends with no message open, each refused: before and inside a bundle that fills the
    # buffer, after its end, and after a Clear in the middle of a message.
    "appends-outside-a-message": ops(16, 0, bytes([17, 1]), bytes([0]) + struct.pack(">Q", 1),
                                     APPEND_INT + i32(7), append_string(8, "abc", True),
                                     bytes([10, 250]), END_BUNDLE, *every_kind[1:-1],
                                     CLEAR, begin_plain("/x"), APPEND_INT + i32(1), CLEAR,
                                     *every_kind[1:-1], begin_plain("/y"), END_MESSAGE),
})
BEGIN_ARRAY, END_ARRAY = bytes([23]), bytes([24])
outbound.update({
    # Arrays: nested and empty among arguments, in a buffer they fill to the byte, and the
    # refusals: EndArray with none open, EndMessage with one open, one array too deep.
    "arrays": ops(200, 1, IMMEDIATE, begin_plain("/a"), APPEND_INT + i32(1), BEGIN_ARRAY,
                  BEGIN_ARRAY, append_string(8, "ab", False), END_ARRAY, APPEND_FLOAT + f32(0.5),
                  END_ARRAY, BEGIN_ARRAY, END_ARRAY, END_MESSAGE, END_BUNDLE),
    "arrays-tight": ops(20, 3, begin_plain("/t"), APPEND_INT + i32(1), BEGIN_ARRAY,
                        APPEND_INT + i32(2), END_ARRAY, BEGIN_ARRAY, END_ARRAY, END_MESSAGE),
    "array-order-errors": ops(256, 0, END_ARRAY, BEGIN_ARRAY, begin_plain("/o"), END_ARRAY,
                              *[BEGIN_ARRAY] * 17, END_MESSAGE, *[END_ARRAY] * 17, END_MESSAGE),
})
for name, data in outbound.items():
    write("outbound_stream", name, data)

# Contents of map.txt.
maps = {
    "example": b"4,/lpf/1/cutoff\n",
    "crlf": b"1,/a\r\n2,/b\r\n3x,/c\r\n",
    "fields": b",12,,/a/b,\nx,/a\n7 ,/a\n-3,/a\n5,/a b  \n7\n\n,,,\n1,/a,extra\n",
    "out-of-range": b"2147483647,/max\n-2147483648,/min\n2147483648,/over\n-2147483649,/under\n"
                    b"99999999999999999999,/huge\n",
    "long-line": b"1," + b"/x" * 150 + b"\n2,/after\n",
    "piece-boundary": b"1," + b"y" * 124 + b"\r\n2,/b\n",
    "nul-and-binary": b"1,/a\0hidden\n\xff\xfe,\x01\x02\n3,\x80\x81\n",
    "full-table": b"".join(b"%d,/n%d\n" % (i, i) for i in range(140)),
    "duplicates": b"1,/same\n2,/same\n3,/other\n3,/again\n",
}
for name, data in maps.items():
    write("address_map", name, data)

# Address patterns and the dispatcher (see AddressPatternFuzzer.cpp): an even first byte,
# the pattern's length and the pattern, then the address (bit 1: a '/' before both); an odd
# first byte, then a datagram for the dispatcher.
def pattern_pair(pattern, address, slashes=True):
    p = pattern.encode("latin-1")
    return bytes([2 if slashes else 0, len(p)]) + p + address.encode("latin-1")


def dispatched(datagram):
    return b"\1" + datagram


patterns = {
    "literal": pattern_pair("synth/3/freq", "synth/3/freq"),
    "star": pattern_pair("synth/*/freq", "synth/57/freq"),
    "question": pattern_pair("synth/5?/freq", "synth/57/freq"),
    "range": pattern_pair("synth/[0-9][!a-c-]/freq", "synth/5-/freq"),
    "braces": pattern_pair("synth/{freq,gate,}/x{a,ab}b", "synth/gate/xab"),
    "malformed": pattern_pair("a/[]/[!]/{b/c}/[x", "a/]/!/{b/c}/[x"),
    "no-slash": pattern_pair("/a*", "a", slashes=False),
    "pathological": pattern_pair("*a" * 14 + "b", "a" * 28),
    "pathological-braces": pattern_pair("{a,aa}" * 20 + "*{a,aa}" * 10 + "b", "a" * 60),
    # Found by the fuzzer: thirty empty alternatives, each followed by the same unclosed
    # brackets, once took more steps than the bound allows.
    "repeated-empty-alternatives": pattern_pair("{" + "," * 30 + "}[" + "x" * 40, ""),
    "repeated-alternatives": pattern_pair("{a" + ",a" * 30 + "}*a*a*b", "a" * 40),
    "dispatch-literal": dispatched(message("/synth/1/freq", "f", f32(0.5))),
    "dispatch-pattern": dispatched(message("/synth/[12]/freq", "f", f32(0.5))),
    "dispatch-bundle": dispatched(bundle(1, message("/synth/3/gate", "i", i32(1)),
                                         bundle(2, message("/a", "i", i32(2)),
                                                message("/a/b", "if", i32(1), f32(1.0))),
                                         message("/{a,b}/b", ""), message("//", ""))),
    "dispatch-bad": dispatched(bundle(1, message("/a", "i", i32(2)), message("/a", "x"))),
    "dispatch-wrong-type": dispatched(message("/a", "f", f32(1.0))),
    "dispatch-long-filter": dispatched(bundle(1, message("/synth/1/freq", "iiiiiiiif",
                                                         *([i32(1)] * 8 + [f32(0.5)])),
                                              message("/synth/1/freq", "iiiiiiiiff",
                                                      *([i32(1)] * 8 + [f32(0.5)] * 2)))),
}
for name, data in patterns.items():
    write("address_pattern", name, data)


# Endpoint text: a leading even byte, then text of every form and some that are refused; a
# leading odd byte, then an endpoint's bytes (bit 1: IPv6; the address, port, scope).
texts = {
    "ipv4": "127.0.0.1:8000",
    "ipv6": "[::1]:9000",
    "scope": "[fe80::1%lo]:9000",
    "scope-number": "[fe80::1%3]:1",
    "wildcards": "*:*",
    "mapped": "[::ffff:127.0.0.1]:80",
    "full": "[2001:db8:0:0:1:0:0:1]:65535",
    "refused": "[1::2::3]:80",
}
for name, text in texts.items():
    write("endpoint_text", "text-" + name, b"\0" + text.encode())
write("endpoint_text", "bytes-ipv4", b"\1" + bytes([127, 0, 0, 1]) + struct.pack(">H", 8000) +
      b"\0" * 4)
write("endpoint_text", "bytes-ipv6", b"\3" + bytes([0x20, 1, 0x0d, 0xb8] + [0] * 11 + [1]) +
      struct.pack(">H", 9000) + b"\0\0\0\0")
write("endpoint_text", "bytes-ipv6-scope", b"\3" + bytes([0xfe, 0x80] + [0] * 13 + [1]) +
      struct.pack(">HI", 65535, 1))


# Byte streams for the stream decoders (see StreamFramingFuzzer.cpp): the framing (0 length
# prefix, 1 SLIP, 2 detected), the frame limit in units of 4 plus 1, the read sizes, then
# the stream.
def stream_case(framing, limit_units, reads, stream):
    return bytes([framing, limit_units, len(reads)]) + bytes(reads) + stream


def length_frame(packet):
    return struct.pack(">I", len(packet)) + packet


def slip_frame(packet):
    escaped = packet.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
    return b"\xc0" + escaped + b"\xc0"


small = message("/a", "i", i32(7))
escapes = message("/esc", "i", b"\xc0\xdb\xc0\xdb")
nested = bundle(message("/b", "i", i32(3)))
stream_framing = {
    "length-three": stream_case(0, 64, [1, 3, 7], length_frame(small) + length_frame(escapes)
                                + length_frame(nested)),
    "slip-three": stream_case(1, 64, [2, 5], slip_frame(small) + slip_frame(escapes)
                              + slip_frame(nested)[1:]),
    "detect-length-bundle": stream_case(2, 64, [1], length_frame(nested) + length_frame(small)),
    "detect-slip-bundle": stream_case(2, 64, [], slip_frame(nested) + slip_frame(small)),
    "detect-slip-no-end": stream_case(2, 64, [4], slip_frame(small)[1:] + b"\xc0\xc0"),
    "length-too-long": stream_case(0, 2, [], length_frame(small) + struct.pack(">I", 64)),
    "length-odd": stream_case(0, 64, [3], length_frame(small) + struct.pack(">I", 6) + b"/abc\0\0"),
    "slip-bad-escape": stream_case(1, 64, [1], slip_frame(small) + b"/\xdb\x41\xc0"),
    "slip-too-long": stream_case(1, 2, [0], b"\xc0" + b"x" * 12 + b"\xc0"),
    "detect-unknown": stream_case(2, 64, [], b"x" + small),
    "unfinished": stream_case(2, 64, [], length_frame(small)[:-2]),
}
for name, data in stream_framing.items():
    write("stream_framing", name, data)
