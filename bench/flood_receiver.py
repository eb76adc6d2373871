#!/usr/bin/env python3
"""CPU time per line written: the receiver against liblo's oscdump under the same flood.

Each program in turn listens on UDP port 8000, pinned to one CPU with taskset (the same CPU
for both), its standard output going to a file. Flooder processes, pinned to other CPUs,
send the sender's 36-byte packet (an immediate bundle holding the message "/" with the id 4
and the float 0.5) to 127.0.0.1:8000 as fast as they can for a fixed time. Once the
program's receive queue has drained, its user and system time since the flood began is
read from /proc/<pid>/stat; then it is interrupted with SIGINT, which both programs answer
by writing out their buffered lines and ending, and the lines it wrote are counted. The
result is the CPU time per line; the ratio oscdump / receiver is the figure that matters
(the machine is shared, so single figures move from run to run). Datagrams the kernel
dropped at a full queue get no line and cost the program nothing: they are reported, not
charged. The default of 4 flooders outruns both programs, so both are measured at full load;
a program that dropped nothing kept up, paid a wake-up for every few datagrams, and is
reported as not saturated. oscdump runs without -L, so both programs leave their output to
stdio's buffer.

Usage: flood_receiver.py [--build BUILD_DIR] [--seconds S] [--flooders K] [--cpu N]
Needs liblo-tools (oscdump) and taskset (util-linux). Holds /tmp/korvane-port8000.lock
throughout; exits 77 when the lock or the port cannot be had.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import korvane_harness as h  # noqa: E402

PACKET = h.bundle(h.message("/", "if", h.int32(4), h.float32(0.5)))
MAP = b"4,/lpf/1/cutoff\n"
RECEIVER_LINE = b"received: 4 (denoting /lpf/1/cutoff), parameter: 0.5"
OSCDUMP_SUFFIX = b" / if 4 0.500000"  # after the time tag oscdump prints first

# One flooder: a connected socket sending the packet until the deadline; prints its count.
FLOODER = r"""
import socket, sys, time
packet, seconds = bytes.fromhex(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("127.0.0.1", 8000))
send, sent, deadline = s.send, 0, time.monotonic() + seconds
while time.monotonic() < deadline:
    for _ in range(256):
        try:
            send(packet)
            sent += 1
        except OSError:
            pass
print(sent)
"""


def cpu_seconds(pid):
    """User plus system time of the process, from /proc/<pid>/stat (fields 14 and 15)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def flood(cpus, seconds):
    """Runs one flooder per CPU for the given time; returns the datagrams they sent."""
    flooders = [subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, "-c", FLOODER,
                                  PACKET.hex(), str(seconds)], stdout=subprocess.PIPE)
                for cpu in cpus]
    sent = 0
    for flooder in flooders:
        out, _ = flooder.communicate(timeout=seconds + 60)
        h.check(flooder.returncode == 0, f"a flooder ended with status {flooder.returncode}")
        sent += int(out)
    return sent


def measure(name, command, is_line, directory, cpu, flooder_cpus, seconds):
    h.require_port_free()
    process = h.start_receiver(["taskset", "-c", str(cpu)] + command, directory)
    stdout_path = process.output_paths[0]
    try:
        # Let start-up settle, so that only the flood is charged.
        time.sleep(0.2)
        before = cpu_seconds(process.pid)
        started = time.monotonic()
        sent = flood(flooder_cpus, seconds)
        entry = h.wait_drained(process.pid, timeout=60)
        cpu = cpu_seconds(process.pid) - before
        busy = time.monotonic() - started
    finally:
        status = h.interrupt(process)
    h.check(status in (0, -2), f"{name} ended with status {status} after SIGINT")
    lines = other = 0
    with open(stdout_path, "rb") as f:
        for line in f:
            if is_line(line.rstrip(b"\n")):
                lines += 1
            else:
                other += 1
    h.check(lines > 0, f"{name} wrote no line for the flood")
    return {"name": name, "sent": sent, "lines": lines, "other": other,
            "drops": entry["drops"], "cpu": cpu, "wall": busy,
            "ns_per_line": cpu * 1e9 / lines}


def run():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..",
                                                        "build", "default"))
    parser.add_argument("--seconds", type=float, default=3.0, help="flood time per program")
    parser.add_argument("--flooders", type=int, default=4, help="sending processes")
    parser.add_argument("--cpu", type=int, help="the CPU of the program measured")
    args = parser.parse_args()

    receiver = os.path.abspath(os.path.join(args.build, "programs", "receiver"))
    h.check(os.access(receiver, os.X_OK), f"no receiver at {receiver}")
    oscdump = shutil.which("oscdump")
    h.check(oscdump is not None, "oscdump not found (Debian package liblo-tools)")
    h.check(shutil.which("taskset") is not None, "taskset not found (util-linux)")

    allowed = sorted(os.sched_getaffinity(0))
    cpu = args.cpu if args.cpu is not None else allowed[-1]
    others = [c for c in allowed if c != cpu]
    h.check(cpu in allowed and len(others) >= args.flooders,
            f"needs CPU {cpu} and {args.flooders} more of {allowed}")
    flooder_cpus = others[:args.flooders]

    programs = [
        ("receiver", [receiver], lambda line: line == RECEIVER_LINE),
        ("oscdump", [oscdump, str(h.PORT)], lambda line: line.endswith(OSCDUMP_SUFFIX)),
    ]
    results = []
    with h.port8000_lock(), h.map_directory(MAP) as directory:
        for name, command, is_line in programs:
            results.append(measure(name, command, is_line, directory, cpu, flooder_cpus,
                                   args.seconds))

    print(f"{args.flooders} flooders on CPUs {flooder_cpus}, {args.seconds:g} s each; "
          f"programs on CPU {cpu}")
    print(f"{'program':<10}{'sent':>11}{'lines':>11}{'dropped':>11}{'CPU s':>9}"
          f"{'busy':>7}{'CPU ns/line':>13}")
    for r in results:
        print(f"{r['name']:<10}{r['sent']:>11}{r['lines']:>11}{r['drops']:>11}"
              f"{r['cpu']:>9.2f}{r['cpu'] / r['wall']:>7.0%}{r['ns_per_line']:>13.0f}")
        if r["other"] > (1 if r["name"] == "receiver" else 0):
            print(f"  ({r['other']} other lines)")
        # Every datagram sent either got its line or was dropped at the full queue; anything
        # else means a datagram from elsewhere or a lost line, and the figure is suspect.
        if r["lines"] + r["drops"] != r["sent"]:
            print(f"  (lines and drops differ from datagrams sent by "
                  f"{r['lines'] + r['drops'] - r['sent']})")
    # The figure compares the programs at full load only when the flood outran both: a program
    # that keeps up pays a wake-up for every few datagrams, which a flood would not leave it.
    for r in results:
        if r["drops"] == 0:
            print(f"  ({r['name']} kept up with the flood: not saturated, so its figure "
                  f"includes waiting; more flooders make it a flood)")
    ratio = results[1]["ns_per_line"] / results[0]["ns_per_line"]
    print(f"receiver is {ratio:.2f} times cheaper per line than oscdump (goal: at least 4)")


if __name__ == "__main__":
    h.main_wrapper(run)
