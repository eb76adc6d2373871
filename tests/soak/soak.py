#!/usr/bin/env python3
"""Soak and load test of the built receiver.

Several sender processes, each with its own socket, send as fast as they can a mix of valid
messages and bundles and malformed datagrams of every kind the validators reject, 0-byte
and 4099-byte ones included, to the receiver on 127.0.0.1 port 8000. Afterwards the
receiver must still run, end with status 0 on SIGINT, and have written exactly the lines
that the datagrams it received call for, and its resident memory must not have grown.

Accounting. The kernel drops datagrams when the receiver's queue is full; /proc/net/udp
counts them for its socket. Almost every datagram carries a number of its own (in an id, a
float or an address) that reappears in its lines, so for those the lines show exactly which
arrived: each must have all of its lines, none duplicated, in the order its sender sent
them. The others (malformed datagrams at the top level, and messages whose line carries no
number) are counted per line text: at most as many lines as were sent. Datagrams of 0 and
4099 bytes produce no line (the receive loop discards them), so the lines account for the
datagrams received to within their number; with no drops every count must be exact.

Usage: soak.py --build BUILD_DIR [--datagrams N] [--senders K] [--seconds LIMIT]
Exit status 0 when the checks pass, 1 on a failure, 77 when port 8000 is not available.
"""

import argparse
import collections
import os
import re
import socket
import time

import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import korvane_harness as h  # noqa: E402

MAP = b"1,/soak/one\n2,/soak/two\n3,/soak/three\n4,/soak/four\n"
NAMES = {1: "/soak/one", 2: "/soak/two", 3: "/soak/three", 4: "/soak/four"}
MAX_DATAGRAMS = 1_000_000  # the float of an id-4 message prints a sequence number exactly
MAX_RSS_GROWTH_KIB = 8     # two pages: the run may fault in a stray page, never more


def packet_error(text):
    return f"error while parsing packet: {text}"


def unknown(ident):
    return f"received unknown message: {ident}"


# Malformed datagrams of every kind, at the top level: (expected line or None, bytes).
def raw_malformed():
    header = b"#bundle\0" + b"\0" * 7 + b"\1"
    return [
        (packet_error("message size must be multiple of four"), b"/ab\0\0\0"),
        (packet_error("message size must be multiple of four"), b"/" + b"x" * 4097),  # 4098
        (packet_error("unterminated address pattern"), b"/abc"),
        (packet_error("type tags not present"), b"/\0\0\0x\0\0\0"),
        (packet_error("type tags were not terminated before end of message"), b"/\0\0\0,iii"),
        (packet_error("arguments exceed message size"), h.message("/", "ii", h.int32(1))),
        (packet_error("arguments exceed message size"),
         h.message("/", "b", b"\xff\xff\xff\xff")),
        (packet_error("unterminated string argument"), h.message("/", "s") + b"abcd"),
        (packet_error("unknown type tag"), h.message("/", "xi")),
        (packet_error("packet too short for bundle"), b"#bundle\0\0\0\0\0"),
        (packet_error("bundle size must be multiple of four"), header + b"\0\0"),
        (packet_error("bad bundle address pattern"), b"#bundlx\0" + b"\0" * 8),
        (packet_error("bundle element size must be multiple of four"),
         header + h.int32(6) + b"\0" * 8),
        (packet_error("packet too short for bundle element"), header + h.int32(8) + b"\0" * 4),
        (packet_error("packet too short for bundle element"), header + b"\xff\xff\xff\xfc"),
        (packet_error("zero length messages not permitted"), h.bundle(b"")),
        (None, b""),            # discarded by the receive loop: no line
        (None, b"\0" * 4099),   # longer than the receive buffer: discarded, no line
    ]


# Malformed elements that follow a valid message inside a bundle: the message's line, then
# the error line.
def bad_elements():
    return [
        ("zero length messages not permitted", b""),
        ("unterminated address pattern", b"/abc"),
        ("type tags not present", b"/\0\0\0x\0\0\0"),
        ("arguments exceed message size", h.message("/", "f")),
        ("unknown type tag", h.message("/", "q")),
        ("bad bundle address pattern", b"#bundlx\0" + b"\0" * 8),
        ("packet too short for bundle element",
         b"#bundle\0" + b"\0" * 8 + h.int32(16) + b"\0" * 4),
    ]


class Datagram:
    __slots__ = ("data", "sender", "seq", "lines", "anonymous")

    def __init__(self, data, sender, seq, lines, anonymous):
        self.data = data
        self.sender = sender
        self.seq = seq
        self.lines = lines          # every line expected, in order
        self.anonymous = anonymous  # True: its one line (if any) carries no number


def build_plan(count, senders, first=0):
    """The datagrams numbered first .. first + count - 1, in order; sender j sends every
    senders-th of them, from the j-th on."""
    raws = raw_malformed()
    bads = bad_elements()
    plan = []
    for seq in range(first, first + count):
        kind = seq % 100
        base = 5 + 4 * seq  # ids base .. base + 3 belong to this datagram alone
        sender = (seq - first) % senders
        lines = []
        anonymous = False
        if kind < 30:
            data = h.message("/soak", "i", h.int32(base))
            lines = [unknown(base)]
        elif kind < 40:
            data = h.message("/", "if", h.int32(4), h.float32(seq))
            lines = [f"received: 4 (denoting {NAMES[4]}), parameter: {seq}"]
        elif kind < 45:
            ident = 1 + seq % 3
            data = h.message("/", "i", h.int32(ident))
            lines = [f"received: {ident} (denoting {NAMES[ident]})"]
            anonymous = True
        elif kind < 55:
            n = 2 + seq % 2
            data = h.bundle(*(h.message("/b", "if", h.int32(base + k), h.float32(k))
                              for k in range(n)), time_tag=seq)
            lines = [unknown(base + k) for k in range(n)]
        elif kind < 60:
            data = h.bundle(h.message("/n", "i", h.int32(base)),
                            h.bundle(h.message("/n/a", "i", h.int32(base + 1)),
                                     h.message("/n/b", "is", h.int32(base + 2), h.osc_string("x")),
                                     time_tag=2 ** 63),
                            h.message("/n", "i", h.int32(base + 3)))
            lines = [unknown(base + k) for k in range(4)]
        elif kind < 65:
            address = f"/e{seq}"
            variant = seq % 3
            if variant == 0:
                data = h.message(address)
                lines = [f"error while parsing message: {address}: missing argument"]
            elif variant == 1:
                data = h.message(address, "f", h.float32(1.0))
                lines = [f"error while parsing message: {address}: wrong argument type"]
            else:
                data = h.message(address, "ii", h.int32(4), h.int32(seq))
                lines = [f"error while parsing message: {address}: wrong argument type"]
        elif kind < 75:
            text, element = bads[seq % len(bads)]
            data = h.bundle(h.message("/ok", "i", h.int32(base)), element,
                            h.message("/never", "i", h.int32(base + 1)))
            lines = [unknown(base), packet_error(text)]
        elif kind < 99:
            line, data = raws[seq % len(raws)]
            lines = [line] if line is not None else []
            anonymous = True
        else:
            # The largest valid datagram: a 4096-byte bundle of one message with a blob.
            head = h.message("/big", "ib", h.int32(base))
            blob = 4096 - 16 - 4 - len(head) - 4
            data = h.bundle(head + h.int32(blob) + b"\x5a" * blob)
            assert len(data) == 4096
            lines = [unknown(base)]
        plan.append(Datagram(data, sender, seq, lines, anonymous))
    return plan


def send_all(datagrams, deadline):
    """A sender's work: its datagrams back to back from a socket of its own, until done or
    past the deadline. Returns the number sent."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(("127.0.0.1", h.PORT))
    sent = 0
    send = s.send
    for i, data in enumerate(datagrams):
        if i % 1024 == 0 and time.monotonic() > deadline:
            break
        send(data)
        sent += 1
    s.close()
    return sent


def flood(plan, senders, seconds, pid):
    """Forks the senders, samples the receiver's memory while they run, returns the
    number each sent and the largest resident size seen."""
    shares = [[d.data for d in plan if d.sender == j] for j in range(senders)]
    # The senders wait for the end of this pipe, so that they all start at once.
    go_read, go_write = os.pipe()
    deadline = time.monotonic() + seconds
    children = {}
    for j in range(senders):
        read_end, write_end = os.pipe()
        pid_child = os.fork()
        if pid_child == 0:
            os.close(read_end)
            os.close(go_write)
            code = 0
            try:
                os.read(go_read, 1)
                count = send_all(shares[j], deadline)
                os.write(write_end, str(count).encode())
            except BaseException as e:  # report and leave without running the parent's code
                os.write(2, f"sender {j}: {e!r}\n".encode())
                code = 1
            os._exit(code)
        os.close(write_end)
        children[pid_child] = (j, read_end)
    os.close(go_read)
    os.close(go_write)

    max_rss = 0
    sent = [0] * senders
    remaining = set(children)
    while remaining:
        max_rss = max(max_rss, h.vm_rss_kib(pid))
        for child in list(remaining):
            done, status = os.waitpid(child, os.WNOHANG)
            if done:
                remaining.discard(child)
                j, read_end = children[child]
                text = os.read(read_end, 64).decode()
                os.close(read_end)
                h.check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 and text,
                        f"sender {j} failed")
                sent[j] = int(text)
        time.sleep(0.01)
    return sent, max_rss


def classify(line):
    """The numbered key of a line, or None for a line that carries no number of its own."""
    m = re.fullmatch(r"received unknown message: (-?\d+)", line)
    if m:
        return ("id", int(m.group(1)))
    m = re.fullmatch(r"received: 4 \(denoting /soak/four\), parameter: (\d+)", line)
    if m:
        return ("float", int(m.group(1)))
    m = re.fullmatch(r"error while parsing message: /e(\d+): (missing argument|wrong argument type)",
                     line)
    if m:
        return ("address", int(m.group(1)))
    return None


def datagram_key(d):
    """Which numbered key identifies the datagram, or None for the anonymous ones."""
    if d.anonymous:
        return None
    return classify(d.lines[0])


def account(phase, sent_plan, lines, drops):
    """Checks the lines of one phase against the datagrams sent in it, drops accounted
    for; returns (datagrams numbered and received, unnumbered lines, silent datagrams sent).
    """
    received = len(sent_plan) - drops
    by_key = {}
    by_seq = {}
    anonymous_sent = collections.Counter()
    silent_sent = 0
    for d in sent_plan:
        by_seq[d.seq] = d
        key = datagram_key(d)
        if key is not None:
            by_key[key] = d
        elif d.lines:
            anonymous_sent[d.lines[0]] += 1
        else:
            silent_sent += 1

    def owner(line):
        key = classify(line)
        if key is None:
            return None
        if key[0] == "id":  # ids base .. base + 3 of one datagram: its first one is the key
            d = by_seq.get((key[1] - 5) // 4) if key[1] >= 5 else None
            if d is not None and datagram_key(d) is not None:
                key = datagram_key(d)
        d = by_key.get(key)
        h.check(d is not None, f"{phase}: line that no datagram sent calls for: {line!r}")
        return d

    # The receiver handles one datagram at a time, so a datagram's lines stand together: a
    # numbered line opens the group of its datagram, which must then continue with exactly
    # that datagram's remaining lines. Lines outside any group carry no number and are
    # counted by text.
    done = set()
    order = collections.defaultdict(list)  # sender -> its datagrams in output order
    loose = collections.Counter()          # lines outside any group, by text
    group, next_line = None, 0
    for line in lines:
        if group is not None and next_line < len(group.lines) and \
                line == group.lines[next_line]:
            next_line += 1
            continue
        if group is not None and next_line != len(group.lines):
            raise h.Failure(f"{phase}: datagram {group.seq}: lines "
                            f"{group.lines[next_line:]!r} missing, {line!r} came instead")
        group, next_line = None, 0
        d = owner(line)
        if d is None:
            loose[line] += 1
            continue
        h.check(d.seq not in done, f"{phase}: datagram {d.seq} handled twice: {line!r}")
        h.check(line == d.lines[0],
                f"{phase}: datagram {d.seq} began with {line!r}, expected {d.lines[0]!r}")
        done.add(d.seq)
        order[d.sender].append(d.seq)
        group, next_line = d, 1
    if group is not None and next_line != len(group.lines):
        raise h.Failure(f"{phase}: datagram {group.seq}: its last lines are missing")
    for j, seqs in order.items():
        h.check(seqs == sorted(seqs), f"{phase}: sender {j}'s datagrams were handled out of order")

    anonymous_lines = 0
    for text, count in loose.items():
        h.check(count <= anonymous_sent[text],
                f"{phase}: {count} lines {text!r}, more than the {anonymous_sent[text]} "
                f"datagrams that call for them")
        anonymous_lines += count

    # Every datagram received gave its lines; only the silent ones give none.
    numbered = len(done)
    h.check(numbered + anonymous_lines <= received <= numbered + anonymous_lines + silent_sent,
            f"{phase}: {received} datagrams received, but the lines account for "
            f"{numbered + anonymous_lines} (+ up to {silent_sent} that give no line)")
    if drops == 0:
        h.check(numbered == len(by_key), f"{phase}: a numbered datagram gave no line")
        h.check(loose == anonymous_sent,
                f"{phase}: unnumbered lines {dict(loose)} differ from those sent "
                f"{dict(anonymous_sent)}")
    return numbered, anonymous_lines, silent_sent


def run():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory with programs/receiver")
    parser.add_argument("--datagrams", type=int, default=200_000,
                        help="datagrams of the flood, sent as fast as the senders can")
    parser.add_argument("--paced", type=int, default=20_000,
                        help="datagrams of the second phase, sent in bursts that the "
                             "receiver's queue holds, so that every count must be exact")
    parser.add_argument("--senders", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=120,
                        help="time limit of the flood")
    args = parser.parse_args()
    h.check(0 < args.datagrams and 0 <= args.paced and
            args.datagrams + args.paced <= MAX_DATAGRAMS,
            f"--datagrams + --paced must lie in 1..{MAX_DATAGRAMS}")
    receiver = os.path.abspath(os.path.join(args.build, "programs", "receiver"))
    h.check(os.access(receiver, os.X_OK), f"no receiver at {receiver}")

    flood_plan = build_plan(args.datagrams, args.senders)
    paced_plan = build_plan(args.paced, 1, first=args.datagrams)
    # The warm-up: every kind of datagram, one at a time so that none is dropped, so that
    # every code path and buffer of the receiver is in use before its memory is taken.
    warmup = build_plan(200, 1)
    # Sent alone between the two phases; its line divides their output.
    marker_id = 2_000_000_000
    marker = h.message("/phase", "i", h.int32(marker_id))

    with h.port8000_lock(), h.map_directory(MAP) as directory:
        h.require_port_free()
        process = h.start_receiver([receiver], directory)
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.connect(("127.0.0.1", h.PORT))
            for d in warmup:
                s.send(d.data)
                h.wait_drained(process.pid, settle=1)
            start = h.wait_drained(process.pid)
            rss_before = h.vm_rss_kib(process.pid)

            began = time.monotonic()
            sent_by_sender, rss_max = flood(flood_plan, args.senders, args.seconds, process.pid)
            elapsed = time.monotonic() - began
            middle = h.wait_drained(process.pid)
            h.check(process.poll() is None,
                    f"the receiver ended during the flood with status {process.returncode}")
            rss_max = max(rss_max, h.vm_rss_kib(process.pid))

            s.send(marker)
            h.wait_drained(process.pid, settle=1)
            paced_start = h.wait_drained(process.pid)
            burst = 64
            for i in range(0, len(paced_plan), burst):
                for d in paced_plan[i:i + burst]:
                    s.send(d.data)
                h.wait_drained(process.pid, settle=1)
                if i % (burst * 64) == 0:
                    rss_max = max(rss_max, h.vm_rss_kib(process.pid))
            end = h.wait_drained(process.pid)
            s.close()
            rss_after = h.vm_rss_kib(process.pid)
            rss_max = max(rss_max, rss_after)
            h.check(process.poll() is None,
                    f"the receiver ended during the run with status {process.returncode}")
        except BaseException:
            h.kill(process)
            raise
        status, output, errors = h.interrupt_and_read(process)
        output = output.decode("utf-8", errors="replace")
        errors = errors.decode("utf-8", errors="replace")

    h.check(status == 0, f"the receiver ended with status {status} on SIGINT")
    h.check(errors == "", f"the receiver wrote to standard error: {errors[:500]!r}")
    h.check(start["drops"] == 0,
            f"{start['drops']} datagrams of the warm-up dropped")
    lines = output.split("\n")
    h.check(lines[-1] == "", "the output does not end with a line end")
    lines = lines[:-1]
    h.check(lines and lines[0] == "press ctrl-c to end", "the prompt is not the first line")
    expected_warmup = [line for d in warmup for line in d.lines]
    h.check(lines[1:1 + len(expected_warmup)] == expected_warmup,
            "the warm-up datagrams, sent one at a time, did not give their lines in order")
    lines = lines[1 + len(expected_warmup):]
    marker_line = unknown(marker_id)
    h.check(lines.count(marker_line) == 1, "the line of the datagram between the phases is "
                                           "missing or repeated")
    split = lines.index(marker_line)
    flood_lines, paced_lines = lines[:split], lines[split + 1:]

    # Which datagrams of the flood were sent: each sender sends a prefix of its share.
    flood_sent = []
    position = [0] * args.senders
    for d in flood_plan:
        if position[d.sender] < sent_by_sender[d.sender]:
            flood_sent.append(d)
        position[d.sender] += 1
    flood_drops = middle["drops"] - start["drops"]
    paced_drops = end["drops"] - paced_start["drops"]
    h.check(paced_drops == 0,
            f"{paced_drops} datagrams dropped in the paced phase, whose bursts fit the queue")
    numbered, unnumbered, silent = account("flood", flood_sent, flood_lines, flood_drops)
    paced = account("paced", paced_plan, paced_lines, paced_drops)

    growth = rss_max - rss_before
    sent = len(flood_sent)
    print(f"soak flood: {args.senders} senders sent {sent} datagrams in {elapsed:.2f} s "
          f"({sent / elapsed:,.0f}/s); {flood_drops} dropped by the kernel, "
          f"{sent - flood_drops} received")
    print(f"soak flood: {len(flood_lines)} lines written: {numbered} numbered datagrams "
          f"with all their lines, {unnumbered} lines of unnumbered datagrams, and up to "
          f"{silent} datagrams of 0 or 4099 bytes, which give none")
    print(f"soak paced: {len(paced_plan)} datagrams sent in bursts of {burst}, 0 dropped; "
          f"{len(paced_lines)} lines written, exactly those called for ({paced[0]} numbered "
          f"datagrams, {paced[1]} unnumbered lines, {paced[2]} silent datagrams)")
    print(f"soak: VmRSS {rss_before} KiB before, {rss_after} KiB after, {rss_max} KiB at most; "
          f"exit status 0 on SIGINT")
    h.check(growth <= MAX_RSS_GROWTH_KIB,
            f"resident memory grew by {growth} KiB ({rss_before} -> {rss_max} KiB)")
    h.check(sent == len(flood_plan),
            f"only {sent} of {len(flood_plan)} datagrams sent within {args.seconds} s")
    print("soak: passed")


if __name__ == "__main__":
    h.main_wrapper(run)
