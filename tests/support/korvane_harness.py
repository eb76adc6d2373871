"""Helpers shared by the test scripts (interop, soak, the Windows end-to-end run, the fuzz
seeds): the port-8000 lock, the sockets /proc/net/udp shows, resident memory, OSC datagrams
and the sender's packet, skips and failures, and a map.txt in a directory of its own.
POSIX only (flock, /proc).

A script elsewhere in the tree imports it after putting this directory on sys.path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                    "support"))
    import korvane_harness as h
"""

import contextlib
import errno
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

PORT = 8000
LOCK_PATH = "/tmp/korvane-port8000.lock"
LOCK_WAIT_SECONDS = 120
SKIP = 77  # the exit status with which a script reports that it could not run


class Skip(Exception):
    """The check cannot run here (a peer not installed, port 8000 held by something else);
    not a failure."""


class Failure(Exception):
    """The system under test did not behave."""


def check(condition, text):
    if not condition:
        raise Failure(text)


def main_wrapper(run):
    """Runs run() and turns its outcome into the exit status: 0, 1 on a failure, SKIP."""
    try:
        run()
    except Skip as e:
        print(f"SKIPPED: {e}")
        sys.exit(SKIP)
    except Failure as e:
        print(f"FAILED: {e}")
        sys.exit(1)


@contextlib.contextmanager
def port8000_lock():
    """Holds the lock that every user of UDP port 8000 on this machine takes first."""
    fd = os.open(LOCK_PATH, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        deadline = time.monotonic() + LOCK_WAIT_SECONDS
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError as e:
                if e.errno not in (errno.EWOULDBLOCK, errno.EACCES):
                    raise
                if time.monotonic() > deadline:
                    raise Skip(f"{LOCK_PATH} still held after {LOCK_WAIT_SECONDS} s")
                time.sleep(0.2)
        yield
    finally:
        os.close(fd)


def port_bindable(port=PORT):
    """Whether a UDP socket can bind the port on every IPv4 interface right now."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("0.0.0.0", port))
        return True
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        return False
    finally:
        probe.close()


@contextlib.contextmanager
def port8000():
    """The lock, and port 8000 seen free under it; skips when either cannot be had."""
    with port8000_lock():
        if not port_bindable(PORT):
            raise Skip(f"UDP port {PORT} is held by another process")
        yield


def udp_sockets(port=PORT):
    """The UDP sockets bound to the port, IPv4 and IPv6, from /proc/net/udp{,6}: a list of
    dicts with inode, rx_queue (bytes waiting) and drops (datagrams the kernel discarded
    because the receive queue was full)."""
    sockets = []
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            if local_port != port:
                continue
            queues = fields[4].split(":")
            sockets.append({
                "inode": int(fields[9]),
                "tx_queue": int(queues[0], 16),
                "rx_queue": int(queues[1], 16),
                "drops": int(fields[12]),
            })
    return sockets


def socket_inodes(pid):
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fd_dir)
    except FileNotFoundError:
        return inodes
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def udp_socket(port, inode):
    """The entry of /proc/net/udp{,6} for the socket with the inode on the port, or None."""
    for entry in udp_sockets(port):
        if entry["inode"] == inode:
            return entry
    return None


def receiver_socket(pid, port=PORT):
    """The entry of /proc/net/udp for the process's own socket on the port, or None."""
    mine = socket_inodes(pid)
    for entry in udp_sockets(port):
        if entry["inode"] in mine:
            return entry
    return None


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure(f"no VmRSS for process {pid}")


def require_port_free(port=PORT):
    held = udp_sockets(port)
    if held:
        raise Skip(f"UDP port {port} is held by another program (inodes "
                   f"{', '.join(str(s['inode']) for s in held)})")


def start_receiver(command, directory, bound_timeout=30):
    """Starts the receiver (command: its argv, possibly under a tool such as valgrind) in
    directory, its standard output and error into receiver.out and receiver.err there, and
    waits until its socket is bound. Skips when another program took the port meanwhile."""
    stdout_path = os.path.join(directory, "receiver.out")
    stderr_path = os.path.join(directory, "receiver.err")
    out = open(stdout_path, "wb")
    err = open(stderr_path, "wb")
    process = subprocess.Popen(command, cwd=directory, stdout=out, stderr=err,
                               stdin=subprocess.DEVNULL)
    out.close()
    err.close()
    process.output_paths = (stdout_path, stderr_path)
    deadline = time.monotonic() + bound_timeout
    while time.monotonic() < deadline:
        if receiver_socket(process.pid) is not None:
            return process
        if process.poll() is not None:
            with open(stderr_path, "rb") as f:
                text = f.read().decode(errors="replace")
            if "unable to bind udp socket" in text:
                raise Skip(f"the receiver could not bind UDP port {PORT}: {text.strip()}")
            raise Failure(f"the receiver ended with status {process.returncode} before "
                          f"binding its socket: {text.strip()}")
        time.sleep(0.02)
    process.kill()
    process.wait()
    raise Failure(f"the receiver did not bind UDP port {PORT} within {bound_timeout} s")


def interrupt(process, timeout=30):
    """Sends SIGINT and returns the exit status; kills the process if it does not end."""
    process.send_signal(signal.SIGINT)
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise Failure(f"the receiver did not end within {timeout} s of SIGINT")


def kill(process):
    """Ends a process that a check gave up on, if it still runs."""
    if process.poll() is None:
        process.kill()
    process.wait()


def interrupt_and_read(process, timeout=30):
    """interrupt() for a process of start_receiver(), then its exit status and what it wrote
    to standard output and error."""
    status = interrupt(process, timeout)
    stdout_path, stderr_path = process.output_paths
    with open(stdout_path, "rb") as f:
        output = f.read()
    with open(stderr_path, "rb") as f:
        errors = f.read()
    return status, output, errors


def wait_drained(pid, timeout=30, settle=3):
    """Waits until the receiver's queue has stayed empty for settle samples in a row."""
    deadline = time.monotonic() + timeout
    quiet = 0
    while time.monotonic() < deadline:
        entry = receiver_socket(pid)
        check(entry is not None, "the receiver's socket went away")
        quiet = quiet + 1 if entry["rx_queue"] == 0 else 0
        if quiet >= settle:
            return entry
        time.sleep(0.05)
    raise Failure(f"the receiver did not drain its queue within {timeout} s")


@contextlib.contextmanager
def map_directory(contents):
    """A temporary directory holding map.txt with the given bytes (or no map.txt for None)."""
    with tempfile.TemporaryDirectory(prefix="korvane-") as directory:
        if contents is not None:
            with open(os.path.join(directory, "map.txt"), "wb") as f:
                f.write(contents)
        yield directory


# ---- OSC datagrams, written from the wire rules.

def padded(data):
    return data + b"\0" * (4 - len(data) % 4)


def osc_string(text):
    return padded(text.encode() if isinstance(text, str) else text)


def int32(value):
    return struct.pack(">i", value)


def float32(value):
    return struct.pack(">f", value)


def message(address, tags="", *arguments):
    return osc_string(address) + osc_string("," + tags) + b"".join(arguments)


def bundle(*elements, time_tag=1):
    return b"#bundle\0" + struct.pack(">Q", time_tag) + b"".join(
        struct.pack(">I", len(e)) + e for e in elements)


# The sender's datagram: an immediate bundle holding "/" with the id and the float 0.5, 36
# bytes; with the example map (4,/lpf/1/cutoff) the id is 4. Without an id, 32 bytes.
SENDER_ID = 4


def sender_packet(ident=SENDER_ID):
    return bundle(message("/", "if", int32(ident), float32(0.5)))


def sender_packet_without_id():
    return bundle(message("/", "f", float32(0.5)))
