#!/usr/bin/env python3
"""korvane-send.exe and korvane-dump.exe under wine, against sockets on the Linux side.

    win32_tools.py SEND DUMP VERSION -- EMULATOR...

korvane-send.exe must send, for a set of arguments, byte for byte the datagram that liblo's
oscsend sends (when oscsend is installed; otherwise the bytes korvane-send is known to
send), end with status 2 on a usage error and print its version. korvane-dump.exe must
print the line of every message sent to it from here, report an invalid datagram on
standard error and go on, hold a bundle until its time without --immediate, and end with
status 0 at Ctrl-C (SIGINT, which wine hands to the C run time); on osc.udp://[::]:PORT
take IPv6 and IPv4 peers. Every datagram stays on 127.0.0.1 and ::1. Lines end in CR LF on Windows; they are compared without it.
"""

import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import korvane_harness as h  # noqa: E402

TIMEOUT_S = 60

# (arguments after HOST PORT, the datagram when oscsend is not there to say)
SEND_ROWS = [
    (["/a"], h.message("/a")),
    (["/i", "ih", "-2147483648", "-7000000000"],
     h.message("/i", "ih", h.int32(-2147483648), (-7000000000).to_bytes(8, "big", signed=True))),
    (["/f", "fffff", "0.1", "1e40", "-1e-50", "nan", "-inf"],
     h.message("/f", "fffff", h.float32(0.1), bytes.fromhex("7f800000"),
               bytes.fromhex("80000000"), bytes.fromhex("7fc00000"), bytes.fromhex("ff800000"))),
    (["/d", "dd", "0.1", "4.9e-324"],
     h.message("/d", "dd", bytes.fromhex("3fb999999999999a"), bytes.fromhex("0000000000000001"))),
    (["/s", "sScTFNI", "h\u00e9", "sym", "Z"],
     h.message("/s", "sScTFNI", h.padded("h\u00e9".encode()), h.padded(b"sym"), h.int32(90))),
    (["/m", "m", "01a0ff7e"], h.message("/m", "m", bytes.fromhex("01a0ff7e"))),
]


def never_bound(process, port, place):
    """Waits until the tool has a UDP socket on port; when it ends or the time runs out first,
    kills it and returns the problem, else an empty list."""
    deadline = time.monotonic() + TIMEOUT_S
    while not h.udp_sockets(port):
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            out, err = process.communicate()
            return [f"korvane-dump.exe never bound {place} (status {process.returncode}): "
                    f"{out!r} {err!r}"]
        time.sleep(0.05)
    return []


def check_send(emulator, send, version):
    problems = []
    oscsend = shutil.which("oscsend")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as capture:
        capture.bind(("127.0.0.1", 0))
        port = str(capture.getsockname()[1])

        def receive():
            ready = select.select([capture], [], [], TIMEOUT_S)[0]
            return capture.recv(70000) if ready else None

        for arguments, known in SEND_ROWS:
            if oscsend:
                subprocess.run([oscsend, "127.0.0.1", port, *arguments], check=True,
                               timeout=TIMEOUT_S)
                expected = receive()
            else:
                expected = known
            run = subprocess.run(emulator + [send, "127.0.0.1", port, *arguments],
                                 capture_output=True, timeout=TIMEOUT_S)
            if run.returncode != 0:
                problems.append(f"korvane-send.exe {arguments}: status {run.returncode}, "
                                f"{run.stderr!r}")
                continue
            actual = receive()
            if actual != expected:
                problems.append(f"korvane-send.exe {arguments} sent "
                                f"{actual.hex() if actual else None}, expected {expected.hex()}")

        run = subprocess.run(emulator + [send, "127.0.0.1", port, "/a", "i", "x"],
                             capture_output=True, timeout=TIMEOUT_S)
        if run.returncode != 2 or b"bad value 'x' for type 'i'" not in run.stderr:
            problems.append(f"usage error: status {run.returncode}, {run.stderr!r}")
        if select.select([capture], [], [], 0.3)[0]:
            problems.append("a usage error sent a datagram")
        run = subprocess.run(emulator + [send, "--version"], capture_output=True,
                             timeout=TIMEOUT_S)
        if run.stdout.replace(b"\r\n", b"\n") != f"korvane-send {version}\n".encode():
            problems.append(f"--version printed {run.stdout!r}")
    if not problems:
        print(f"korvane-send.exe: {len(SEND_ROWS)} datagrams as "
              f"{'oscsend sends them' if oscsend else 'expected'}, status 2 on a usage error")
    return problems


def check_dump(emulator, dump):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    process = subprocess.Popen(emulator + [dump, "--immediate", str(port)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rows = [
        (h.message("/a/b", "ifs", h.int32(4), h.float32(0.5), h.padded(b'hi "you"')),
         '/a/b ifs 4 0.5 "hi \\"you\\""'),
        (h.message("/f", "ffff", bytes.fromhex("ffc00000"), bytes.fromhex("7f800000"),
                   h.float32(1e-5), h.float32(3.4028235e38)),
         "/f ffff nan inf 1e-05 3.4028235e+38"),
        (h.bundle(h.message("/one", "T"), h.message("/two", "N")),
         "/one T true\n/two N nil"),
    ]
    problems = []
    try:
        unbound = never_bound(process, port, f"port {port}")
        if unbound:
            return unbound
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
            out.bind(("127.0.0.1", 0))
            source = f"127.0.0.1:{out.getsockname()[1]}"
            out.sendto(rows[0][0], ("127.0.0.1", port))
            # Flushed as it is written: the first line arrives while the tool runs.
            fd = process.stdout.fileno()
            if not select.select([fd], [], [], TIMEOUT_S)[0]:
                problems.append("korvane-dump.exe's first line did not reach the pipe")
            out.sendto(h.message("/bad", "x"), ("127.0.0.1", port))
            for datagram, _ in rows[1:]:
                out.sendto(datagram, ("127.0.0.1", port))
                time.sleep(0.05)
        time.sleep(0.5)
        os.kill(process.pid, signal.SIGINT)
        out_bytes, err_bytes = process.communicate(timeout=TIMEOUT_S)
    except BaseException:
        process.kill()
        process.communicate()
        raise
    lines = out_bytes.decode(errors="replace").replace("\r\n", "\n")
    expected = "".join(line + "\n" for _, line in rows)
    if process.returncode != 0:
        problems.append(f"korvane-dump.exe ended with status {process.returncode} after SIGINT")
    if lines != expected:
        problems.append(f"korvane-dump.exe wrote:\n{lines}expected:\n{expected}")
    errors = err_bytes.decode(errors="replace").replace("\r\n", "\n")
    if errors != f"korvane-dump: invalid packet from {source}: unknown type tag\n":
        problems.append(f"korvane-dump.exe's standard error: {errors!r}")
    if not problems:
        print(f"korvane-dump.exe: {len(rows)} datagrams' lines, an invalid one reported, "
              "status 0 after SIGINT")
    return problems


def check_dump_scheduling(emulator, dump):
    """Without --immediate, a bundle due in a second is written after the bare message sent
    after it, and not before its time."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    process = subprocess.Popen(emulator + [dump, str(port)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    problems = []
    try:
        unbound = never_bound(process, port, f"port {port}")
        if unbound:
            return unbound
        fd = process.stdout.fileno()
        data = b""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
            sent = time.time()
            due = sent + 1.0 + 2208988800
            tag = (int(due) << 32) | int((due % 1) * 2**32)
            out.sendto(h.bundle(h.message("/later"), time_tag=tag), ("127.0.0.1", port))
            out.sendto(h.message("/now"), ("127.0.0.1", port))
            times = []
            while data.count(b"\n") < 2 and time.time() < sent + TIMEOUT_S:
                if select.select([fd], [], [], 1)[0]:
                    chunk = os.read(fd, 4096)
                    if not chunk:
                        break
                    data += chunk
                    times.extend([time.time() - sent] * chunk.count(b"\n"))
        os.kill(process.pid, signal.SIGINT)
        process.communicate(timeout=TIMEOUT_S)
    except BaseException:
        process.kill()
        process.communicate()
        raise
    lines = data.decode(errors="replace").replace("\r\n", "\n")
    if lines != "/now\n/later\n":
        problems.append(f"korvane-dump.exe wrote {lines!r}, expected the bare message first")
    elif not (times[0] < 0.9 and 1.0 <= times[1] < 3.0):
        problems.append(f"korvane-dump.exe's lines came {times[0]:.3f} s and {times[1]:.3f} s "
                        "after the sends; the bundle was due after 1 s")
    if process.returncode != 0:
        problems.append(f"korvane-dump.exe ended with status {process.returncode} after SIGINT")
    if not problems:
        print(f"korvane-dump.exe: a bundle due in 1 s written after {times[1]:.3f} s")
    return problems


def check_ipv6(emulator, send, dump):
    """korvane-dump.exe on osc.udp://[::]:PORT takes an IPv6 and an IPv4 peer and
    korvane-send.exe's datagram to [::1], and names an IPv6 sender in brackets."""
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.bind(("::1", 0))
        port = s.getsockname()[1]
    process = subprocess.Popen(emulator + [dump, "--immediate", f"osc.udp://[::]:{port}"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    problems = []
    try:
        unbound = never_bound(process, port, f"[::]:{port}")
        if unbound:
            return unbound
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as six, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as four:
            six.bind(("::1", 0))
            source = f"[::1]:{six.getsockname()[1]}"
            six.sendto(h.message("/six"), ("::1", port))
            time.sleep(0.05)
            four.sendto(h.message("/four"), ("127.0.0.1", port))
            time.sleep(0.05)
            run = subprocess.run(emulator + [send, f"osc.udp://[::1]:{port}", "/exe"],
                                 capture_output=True, timeout=TIMEOUT_S)
            if run.returncode != 0:
                problems.append(f"korvane-send.exe to [::1]: status {run.returncode}, "
                                f"{run.stderr!r}")
            six.sendto(h.message("/bad", "x"), ("::1", port))
        time.sleep(0.5)
        os.kill(process.pid, signal.SIGINT)
        out_bytes, err_bytes = process.communicate(timeout=TIMEOUT_S)
    except BaseException:
        process.kill()
        process.communicate()
        raise
    lines = out_bytes.decode(errors="replace").replace("\r\n", "\n")
    if lines != "/six\n/four\n/exe\n":
        problems.append(f"korvane-dump.exe on [::] wrote {lines!r}")
    errors = err_bytes.decode(errors="replace").replace("\r\n", "\n")
    if errors != f"korvane-dump: invalid packet from {source}: unknown type tag\n":
        problems.append(f"korvane-dump.exe on [::], standard error: {errors!r}")
    if not problems:
        print("korvane-dump.exe on [::]: an IPv6 and an IPv4 peer and korvane-send.exe to [::1]")
    return problems


def main(argv):
    if "--" not in argv or argv.index("--") != 4:
        print(__doc__)
        return 2
    send, dump, version = os.path.abspath(argv[1]), os.path.abspath(argv[2]), argv[3]
    emulator = argv[5:]
    problems = (check_send(emulator, send, version) + check_dump(emulator, dump) +
                check_dump_scheduling(emulator, dump) + check_ipv6(emulator, send, dump))
    for problem in problems:
        print("FAILED: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
