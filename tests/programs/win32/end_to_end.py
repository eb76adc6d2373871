#!/usr/bin/env python3
"""sender.exe and receiver.exe under wine, against sockets on the Linux side.

    end_to_end.py SENDER RECEIVER -- EMULATOR...

sender.exe must send its exact 36-byte bundle to a capture on 127.0.0.1:8000; receiver.exe
must print one line per message sent to it from here and, at Ctrl-C (SIGINT, which wine
hands to the program's console handler, that is to the C run time's SIGINT), end with
status 0. Port 8000 is fixed in both programs and shared with other test runs on the
machine: the run holds /tmp/korvane-port8000.lock and exits 77 (skipped) when it cannot have
the lock or the port.
"""

import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
import korvane_harness as h  # noqa: E402
from korvane_harness import PORT  # noqa: E402

# The sender's packet with the map line 4,/lpf/1/cutoff.
SENDER_PACKET = h.sender_packet(4)


def check_sender(emulator, sender, directory):
    capture = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        capture.bind(("127.0.0.1", PORT))
    except OSError:
        raise h.Skip("UDP port 8000 is held by something else")
    capture.settimeout(30)
    with capture:
        run = subprocess.run(emulator + [sender], cwd=directory, capture_output=True,
                             timeout=60)
        if run.returncode != 0:
            return ["sender.exe ended with status %d: %r" % (run.returncode, run.stderr)]
        try:
            packet = capture.recv(65536)
        except socket.timeout:
            return ["sender.exe sent nothing to 127.0.0.1:8000"]
        if packet != SENDER_PACKET:
            return ["sender.exe sent %s, expected %s" % (packet.hex(), SENDER_PACKET.hex())]
        capture.settimeout(0.2)
        try:
            extra = capture.recv(65536)
            return ["sender.exe sent a second datagram: %s" % extra.hex()]
        except socket.timeout:
            pass
    print("sender.exe: sent its 36-byte bundle")
    return []


def check_receiver(emulator, receiver, directory):
    if not h.port_bindable(PORT):
        raise h.Skip("UDP port 8000 is held by something else")
    process = subprocess.Popen(emulator + [receiver], cwd=directory,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The program's output is buffered until it ends, so readiness shows as the port
        # being taken.
        deadline = time.monotonic() + 60
        while h.port_bindable(PORT):
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                out, err = process.communicate()
                return ["receiver.exe never bound port 8000 (status %s): %r %r"
                        % (process.returncode, out, err)]
            time.sleep(0.05)

        datagrams = [
            SENDER_PACKET,
            h.message("/x", "i", h.int32(0)),
            h.message("/x", "i", h.int32(-7)),
            h.message("/x", "ii", h.int32(4), h.int32(1)),
            # A negative NaN, NaN and the infinities, which must read as on Linux (the
            # Windows run time formats a negative NaN as nan).
            h.message("/x", "if", h.int32(4), b"\xff\xc0\0\0"),
            h.message("/x", "if", h.int32(4), b"\x7f\xc0\0\0"),
            h.message("/x", "if", h.int32(4), b"\x7f\x80\0\0"),
            h.message("/x", "if", h.int32(4), b"\xff\x80\0\0"),
            h.message("/x", "if", h.int32(4), h.float32(1e-5)),
            b"/x\0",                   # not a whole number of 4-byte words
            b"\0" * 4099,              # longer than the receive buffer: never delivered
            h.message("/x", "i", h.int32(3)),  # the loop went on after all of the above
        ]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
            for datagram in datagrams:
                out.sendto(datagram, ("127.0.0.1", PORT))
                time.sleep(0.05)
        time.sleep(0.5)
        os.kill(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=30)
    except BaseException:
        process.kill()
        process.communicate()
        raise

    lines = out.decode(errors="replace").replace("\r\n", "\n").split("\n")
    expected = [
        "press ctrl-c to end",
        "received: 4 (denoting /lpf/1/cutoff), parameter: 0.5",
        "received unknown message: 0",
        "received unknown message: -7",
        "error while parsing message: /x: wrong argument type",
        "received: 4 (denoting /lpf/1/cutoff), parameter: -nan",
        "received: 4 (denoting /lpf/1/cutoff), parameter: nan",
        "received: 4 (denoting /lpf/1/cutoff), parameter: inf",
        "received: 4 (denoting /lpf/1/cutoff), parameter: -inf",
        "received: 4 (denoting /lpf/1/cutoff), parameter: 1e-05",
        "error while parsing packet: ",  # followed by the validator's text
        "received: 3 (denoting /three)",
        "",
    ]
    problems = []
    if process.returncode != 0:
        problems.append("receiver.exe ended with status %d after SIGINT: %r"
                        % (process.returncode, err))
    matches = (len(lines) == len(expected) and
               all(line.startswith(want) if want.endswith(": ") else line == want
                   for line, want in zip(lines, expected)))
    if not matches:
        problems.append("receiver.exe wrote:\n%s\nexpected:\n%s"
                        % ("\n".join(lines), "\n".join(expected)))
    if not problems:
        print("receiver.exe: %d lines, status 0 after SIGINT" % (len(lines) - 1))
    return problems


def main(argv):
    if "--" not in argv or argv.index("--") != 3:
        print(__doc__)
        return 2
    sender, receiver = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    emulator = argv[4:]
    try:
        with h.port8000_lock(), h.map_directory(b"3,/three\n4,/lpf/1/cutoff\n") as directory:
            problems = check_sender(emulator, sender, directory)
            problems += check_receiver(emulator, receiver, directory)
    except h.Skip as skip:
        print("SKIPPED: %s" % skip)
        return h.SKIP
    for problem in problems:
        print("FAILED: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
