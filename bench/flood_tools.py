#!/usr/bin/env python3
"""CPU time per line written: korvane-dump against liblo's oscdump under the same flood.

Each program in turn listens on a free UDP port, pinned to one CPU with taskset (the same
CPU for both), its standard output going to a file. Flooder processes, pinned to other
CPUs, send the same mix of datagrams round and round to 127.0.0.1 for a fixed time: bare
messages of several types (int32, float, string, int64, double, blob, true) and immediate
bundles of three messages. Once the program's receive queue has drained, its user and
system time since the flood began is read from /proc/<pid>/stat; then it is interrupted
with SIGINT, which both answer by writing out what they hold and ending, and its lines are
counted. The result is the CPU time per line; the ratio oscdump / korvane-dump is the figure
that matters (the machine is shared, so single figures move from run to run). Datagrams the
kernel dropped at a full queue get no line and cost the program nothing: they are
reported, not charged. The CPU time per line of a program that keeps up with the flood
includes waking up for each small batch; with enough flooders (4, the default, on a machine
with the CPUs for it) both programs are saturated and the figure is their cost per line at
full load. A program that dropped nothing is reported as not saturated.

Usage: flood_tools.py [--build BUILD_DIR] [--seconds S] [--flooders K] [--cpu N]
Needs liblo-tools (oscdump) and taskset (util-linux).
"""

import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import korvane_harness as h  # noqa: E402


def osc_string(text):
    return h.padded(text.encode())


def int64(value):
    return value.to_bytes(8, "big", signed=True)


def float64(value):
    return struct.pack(">d", value)


def blob(data):
    return h.int32(len(data)) + data + b"\0" * (-len(data) % 4)


# The mix, and how many lines each datagram gives.
MIX = [
    (h.message("/synth/1/freq", "if", h.int32(3), h.float32(440.5)), 1),
    (h.message("/mixer/main/name", "s", osc_string("channel one")), 1),
    (h.message("/clock", "hdT", int64(-7000000000), float64(0.125)), 1),
    (h.message("/sample/data", "ib", h.int32(9), blob(bytes(range(16)))), 1),
    (h.bundle(h.message("/note/on", "iif", h.int32(1), h.int32(60), h.float32(0.8)),
              h.message("/note/on", "iif", h.int32(1), h.int32(64), h.float32(0.7)),
              h.message("/note/on", "iif", h.int32(1), h.int32(67), h.float32(0.6))), 3),
]
LINES_PER_ROUND = sum(lines for _, lines in MIX)

# One flooder: a connected socket sending the mix round and round until the deadline;
# prints how many rounds it sent.
FLOODER = r"""
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
packets = [bytes.fromhex(p) for p in sys.argv[3:]]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("127.0.0.1", port))
send, rounds, deadline = s.send, 0, time.monotonic() + seconds
while time.monotonic() < deadline:
    for _ in range(64):
        for p in packets:
            try:
                send(p)
            except OSError:
                pass
        rounds += 1
print(rounds)
"""


def cpu_seconds(pid):
    """User plus system time of the process, from /proc/<pid>/stat (fields 14 and 15)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def own_socket(pid, port):
    mine = h.socket_inodes(pid)
    for entry in h.udp_sockets(port):
        if entry["inode"] in mine:
            return entry
    return None


def flood(port, cpus, seconds):
    """Runs one flooder per CPU for the given time; returns the rounds of the mix sent."""
    hexes = [packet.hex() for packet, _ in MIX]
    flooders = [subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, "-c", FLOODER,
                                  str(port), str(seconds), *hexes], stdout=subprocess.PIPE)
                for cpu in cpus]
    rounds = 0
    for flooder in flooders:
        out, _ = flooder.communicate(timeout=seconds + 60)
        h.check(flooder.returncode == 0, f"a flooder ended with status {flooder.returncode}")
        rounds += int(out)
    return rounds


def measure(name, command, directory, cpu, flooder_cpus, seconds):
    port = free_port()
    out_path = os.path.join(directory, name + ".out")
    with open(out_path, "wb") as out, open(os.path.join(directory, name + ".err"), "wb") as err:
        process = subprocess.Popen(["taskset", "-c", str(cpu), *command, str(port)],
                                   stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while own_socket(process.pid, port) is None:
            h.check(process.poll() is None and time.monotonic() < deadline,
                    f"{name} did not bind port {port}")
            time.sleep(0.02)
        time.sleep(0.2)  # let start-up settle, so that only the flood is charged
        before = cpu_seconds(process.pid)
        started = time.monotonic()
        rounds = flood(port, flooder_cpus, seconds)
        # The queue empty for a few samples in a row.
        quiet = 0
        while quiet < 3:
            entry = own_socket(process.pid, port)
            h.check(entry is not None, f"{name}'s socket went away")
            quiet = quiet + 1 if entry["rx_queue"] == 0 else 0
            time.sleep(0.05)
        used = cpu_seconds(process.pid) - before
        busy = time.monotonic() - started
    finally:
        process.send_signal(signal.SIGINT)
        try:
            status = process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise h.Failure(f"{name} did not end after SIGINT")
    h.check(status in (0, -2), f"{name} ended with status {status} after SIGINT")
    with open(out_path, "rb") as f:
        lines = sum(1 for line in f if line.strip())
    h.check(lines > 0, f"{name} wrote no line for the flood")
    return {"name": name, "datagrams": rounds * len(MIX), "expected": rounds * LINES_PER_ROUND,
            "lines": lines, "drops": entry["drops"], "cpu": used, "wall": busy,
            "ns_per_line": used * 1e9 / lines}


def run():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..",
                                                        "build", "default"))
    parser.add_argument("--seconds", type=float, default=3.0, help="flood time per program")
    parser.add_argument("--flooders", type=int, default=4, help="sending processes")
    parser.add_argument("--cpu", type=int, help="the CPU of the program measured")
    args = parser.parse_args()

    dump = os.path.abspath(os.path.join(args.build, "programs", "tools", "korvane-dump"))
    h.check(os.access(dump, os.X_OK), f"no korvane-dump at {dump}")
    oscdump = shutil.which("oscdump")
    if oscdump is None:
        raise h.Skip("oscdump not found (Debian package liblo-tools)")
    if shutil.which("taskset") is None:
        raise h.Skip("taskset not found (util-linux)")

    allowed = sorted(os.sched_getaffinity(0))
    cpu = args.cpu if args.cpu is not None else allowed[-1]
    others = [c for c in allowed if c != cpu]
    h.check(cpu in allowed and len(others) >= args.flooders,
            f"needs CPU {cpu} and {args.flooders} more of {allowed}")
    flooder_cpus = others[:args.flooders]

    results = []
    with tempfile.TemporaryDirectory(prefix="korvane-flood-") as directory:
        for name, command in [("korvane-dump", [dump]), ("oscdump", [oscdump])]:
            results.append(measure(name, command, directory, cpu, flooder_cpus, args.seconds))

    print(f"{args.flooders} flooders on CPUs {flooder_cpus}, {args.seconds:g} s each; "
          f"programs on CPU {cpu}; mix of {len(MIX)} datagrams, {LINES_PER_ROUND} lines a round")
    print(f"{'program':<14}{'datagrams':>11}{'lines':>11}{'dropped':>11}{'CPU s':>9}"
          f"{'busy':>7}{'CPU ns/line':>13}")
    for r in results:
        print(f"{r['name']:<14}{r['datagrams']:>11}{r['lines']:>11}{r['drops']:>11}"
              f"{r['cpu']:>9.2f}{r['cpu'] / r['wall']:>7.0%}{r['ns_per_line']:>13.0f}")
        if r["lines"] > r["expected"]:
            print(f"  ({r['lines'] - r['expected']} more lines than the datagrams sent give)")
    # The figure compares the programs at full load only when the flood outran both: a program
    # that keeps up pays a wake-up for every few datagrams, which a flood would not leave it.
    for r in results:
        if r["drops"] == 0:
            print(f"  ({r['name']} kept up with the flood: not saturated, so its figure "
                  f"includes waiting; more flooders make it a flood)")
    ratio = results[1]["ns_per_line"] / results[0]["ns_per_line"]
    print(f"korvane-dump is {ratio:.2f} times cheaper per line than oscdump (goal: at least 3)")


if __name__ == "__main__":
    h.main_wrapper(run)
