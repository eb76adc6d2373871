#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/. The seeds are checked in;
run this again only to change them."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def pad(b):
    return b + b"\0" * (4 - len(b) % 4)


def string(s):
    return pad(s.encode() if isinstance(s, str) else s)


def message(address, tags, *args):
    return string(address) + string("," + tags) + b"".join(args)


def i32(v):
    return struct.pack(">i", v)


def f32(v):
    return struct.pack(">f", v)


def bundle(time_tag, *elements):
    return b"#bundle\0" + struct.pack(">Q", time_tag) + b"".join(
        struct.pack(">I", len(e)) + e for e in elements)


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


# Datagrams for the inbound path: the sender's packets, every tag kind, nesting, and one
# example of each text the validators give.
sender = bundle(1, message("/", "if", i32(4), f32(0.5)))
inbound = {
    "sender-36": sender,
    "sender-no-id-32": bundle(1, message("/", "f", f32(0.5))),
    "every-tag": message("/all", "ifcrmhdtsSbTFNI", i32(-1), f32(2.0), i32(65), i32(0),
                         i32(0x7F000001), b"\0" * 8, struct.pack(">d", 1.5), b"\0" * 7 + b"\1",
                         string("abc"), string("abcd"), i32(5) + b"blob\x01\0\0\0"),
    "nested": bundle(1, bundle(0x0102030405060708, message("/a", "i", i32(5))),
                     message("/b", "i", i32(3))),
    "three-messages": bundle(1, message("/x", "i", i32(1)), message("/y", "i", i32(2)),
                             message("/z", "if", i32(4), f32(3.0))),
    "empty-bundle": bundle(1),
    "empty-element": bundle(1, b""),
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
    "second-element-bad": bundle(1, message("/x", "i", i32(1)), b"/\0\0\0,i\0\0"),
    "empty": b"",
}
for name, data in inbound.items():
    write("inbound_packet", name, data)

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
}
for name, data in patterns.items():
    write("address_pattern", name, data)
