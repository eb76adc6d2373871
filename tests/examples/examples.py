"""Runs the user guide's programs (examples/guide) as a reader would and checks what they
print, line for line, and their exit status. Every datagram stays on the loopback
interface: unicast to 127.0.0.1, multicast joined and sent on interface 127.0.0.1.

    examples.py CASE --bin DIR      (DIR holds the built programs)
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import korvane_harness as h  # noqa: E402

HOST = "127.0.0.1"
GROUP = "239.255.0.18"
TIMEOUT_S = 30


def program(args, name):
    return os.path.join(args.bin, name)


def run(args, name, *arguments):
    """Runs a program to its end: its status, standard output and standard error."""
    r = subprocess.run([program(args, name), *arguments], capture_output=True, text=True,
                       timeout=TIMEOUT_S)
    return r.returncode, r.stdout, r.stderr


def start(args, name, *arguments):
    return subprocess.Popen([program(args, name), *arguments], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(process):
    try:
        out, err = process.communicate(timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        raise h.Failure(f"{process.args[0]} did not end within {TIMEOUT_S} s")
    return process.returncode, out, err


def expect(name, result, status, lines, err=""):
    returncode, out, stderr = result
    h.check(out == "".join(line + "\n" for line in lines),
            f"{name} printed:\n{out}\nexpected:\n" + "\n".join(lines))
    h.check(stderr == err, f"{name} wrote to standard error: {stderr!r}, expected {err!r}")
    h.check(returncode == status, f"{name} ended with status {returncode}, expected {status}")


def first_line(process, prefix):
    line = process.stdout.readline()
    if not line.startswith(prefix):
        process.kill()
        _, err = process.communicate()
        raise h.Failure(f"{process.args[0]} began with {line!r}, expected {prefix!r}; "
                        f"standard error: {err!r}")
    return line.rstrip("\n")


def expected_lines(name):
    """The output of a program that needs no other, kept in expected/ for the Windows build's
    run of it as well."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "expected", name + ".txt"),
              encoding="utf-8") as f:
        return f.read().splitlines()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def case_send_receive(args):
    receiver = start(args, "receive", HOST, "0", "3", "10000")
    listening = first_line(receiver, f"listening on {HOST}:")
    port = listening.rsplit(":", 1)[1]
    expect("send", run(args, "send", HOST, port, "3"),
           0, [f"sent 3 messages to {HOST}:{port}"])
    expect("receive", finish(receiver), 0, [
        '/guide/note 0 440 "sine"',
        '/guide/note 1 880 "sine"',
        '/guide/note 2 1320 "sine"',
        "received 3 messages",
    ])


def case_receive_invalid_and_timeout(args):
    # A datagram that is not OSC is reported and the program goes on; with fewer messages
    # than it waits for, it ends at its time-out with status 1.
    receiver = start(args, "receive", HOST, "0", "2", "1500")
    port = int(first_line(receiver, f"listening on {HOST}:").rsplit(":", 1)[1])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(h.message("/x", "i"), (HOST, port))  # the int32 is missing
        s.sendto(h.message("/one", "i", h.int32(7)), (HOST, port))
    expect("receive", finish(receiver), 1, [
        "invalid packet: arguments exceed message size",
        "/one 7",
        "timed out after 1 of 2 messages",
    ])


def case_dispatch(args):
    expect("dispatch", run(args, "dispatch", HOST, "0", "10000"), 0, expected_lines("dispatch"))


def case_types(args):
    expect("types", run(args, "types", HOST, "0", "10000"), 0, expected_lines("types"))


def case_bundles(args):
    expect("bundles", run(args, "bundles", HOST, "0", "10000"), 0, expected_lines("bundles"))


def case_thread(args):
    expect("thread", run(args, "thread", HOST, "0", "10000"), 0, expected_lines("thread"))


def case_handoff(args):
    expect("handoff", run(args, "handoff", HOST, "0", "10000"), 0, expected_lines("handoff"))


def case_steps(args):
    expect("steps", run(args, "steps", HOST, "0", "10000"), 0, expected_lines("steps"))


# The ipv6 program's arguments: a dual-stack listener, a host of each family and one that
# does not resolve.
IPV6_ARGUMENTS = ["[::]:0", "10000", "::1", HOST, "no-such-host.invalid"]


def case_ipv6(args):
    expect("ipv6", run(args, "ipv6", *IPV6_ARGUMENTS), 0, expected_lines("ipv6"))


def case_multicast(args):
    # Two listeners share the group's port; each gets every message. Joined and sent on
    # interface 127.0.0.1 with TTL 0, so nothing leaves this machine.
    ttl = "0"
    port = str(free_udp_port())
    listeners = [start(args, "multicast", "listen", GROUP, port, HOST, "3", "10000")
                 for _ in range(2)]
    for listener in listeners:
        first_line(listener, f"joined {GROUP} on {HOST}, port {port}")
    expect("multicast send", run(args, "multicast", "send", GROUP, port, HOST, ttl, "3"), 0,
        [f"sent 3 messages to {GROUP}:{port} with TTL {ttl}"])
    for listener in listeners:
        expect("multicast listen", finish(listener), 0, [
            "/guide/multicast 0",
            "/guide/multicast 1",
            "/guide/multicast 2",
            "received 3 messages",
        ])


def case_tools(args):
    # korvane-send to the receive program, and the send program to korvane-dump, which runs
    # until Ctrl-C.
    h.check(args.tools, "--tools names no directory")
    tool = lambda name: os.path.join(args.tools, name)  # noqa: E731
    receiver = start(args, "receive", HOST, "0", "2", "10000")
    port = first_line(receiver, f"listening on {HOST}:").rsplit(":", 1)[1]
    for arguments in (["/synth/1/freq", "if", "3", "440.5"], ["/patch/name", "s", "warm pad"]):
        r = subprocess.run([tool("korvane-send"), HOST, port, *arguments], capture_output=True,
                           text=True, timeout=TIMEOUT_S)
        expect("korvane-send", (r.returncode, r.stdout, r.stderr), 0, [])
    expect("receive", finish(receiver), 0, [
        "/synth/1/freq 3 440.5",
        '/patch/name "warm pad"',
        "received 2 messages",
    ])

    port = str(free_udp_port())
    dump = subprocess.Popen([tool("korvane-dump"), port], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + TIMEOUT_S
        while h.receiver_socket(dump.pid, int(port)) is None:
            h.check(dump.poll() is None and time.monotonic() < deadline,
                    f"korvane-dump did not bind port {port}")
            time.sleep(0.01)
        expect("send", run(args, "send", HOST, port, "2"), 0, [f"sent 2 messages to {HOST}:{port}"])
        lines = []
        for _ in range(2):
            lines.append(dump.stdout.readline())
    finally:
        dump.send_signal(signal.SIGINT)
    returncode, out, err = finish(dump)
    expect("korvane-dump", (returncode, "".join(lines) + out, err), 0, [
        '/guide/note ifs 0 440 "sine"',
        '/guide/note ifs 1 880 "sine"',
    ])


def case_streams(args):
    # The TCP server answers each ping on its connection, whichever framing the client
    # picked; once it has ended, a connect to its port is refused.
    for framing in ("slip", "length"):
        server = start(args, "stream_server", HOST, "0", "detect", "3", "10000")
        port = first_line(server, f"listening on {HOST}:").rsplit(":", 1)[1]
        expect(f"stream_client {framing}", run(args, "stream_client", HOST, port, framing, "3",
                                                "10000"), 0, [
            "/guide/pong 0",
            "/guide/pong 1",
            "/guide/pong 2",
            "received 3 pongs",
        ])
        expect("stream_server", finish(server), 0, [
            "connection opened",
            "/guide/ping 0",
            "/guide/ping 1",
            "/guide/ping 2",
            "received 3 messages",
        ])
    expect("stream_client to a closed port", run(args, "stream_client", HOST, port, "length",
                                                  "1", "1000"), 1, [],
           "stream_client: unable to connect tcp socket\n")


def case_usage_errors(args):
    # Each with status 2 and the reason on standard error, nothing on standard output.
    cases = [
        (["send", HOST, "9000"], "usage: send HOST PORT COUNT\n"),
        (["send", HOST, "65536", "1"], "PORT must be a number from 1 to 65535: 65536\n"),
        (["send", "no.such.host.invalid", "9000", "1"], "not an IPv4 host: no.such.host.invalid\n"),
        (["receive", HOST, "0", "0", "100"], "COUNT must be a number from 1 to 1000000: 0\n"),
        (["receive", HOST, "0", "1", "10ms"], "TIMEOUT_MS must be a number from 1 to 3600000: 10ms\n"),
        (["multicast", "join", GROUP, "9000", HOST, "1", "100"],
         "usage: multicast listen GROUP PORT INTERFACE COUNT TIMEOUT_MS\n"
         "       multicast send GROUP PORT INTERFACE TTL COUNT\n"),
        (["multicast", "send", GROUP, "9000", HOST, "256", "1"],
         "TTL must be a number from 0 to 255: 256\n"),
    ]
    for arguments, err in cases:
        expect(" ".join(arguments), run(args, *arguments), 2, [], err)


CASES = {
    "send-receive": case_send_receive,
    "streams": case_streams,
    "receive-invalid-and-timeout": case_receive_invalid_and_timeout,
    "dispatch": case_dispatch,
    "types": case_types,
    "bundles": case_bundles,
    "thread": case_thread,
    "steps": case_steps,
    "handoff": case_handoff,
    "ipv6": case_ipv6,
    "multicast": case_multicast,
    "usage-errors": case_usage_errors,
    "tools": case_tools,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--bin", required=True)
    parser.add_argument("--tools", help="the directory of korvane-send and korvane-dump")
    args = parser.parse_args()
    h.main_wrapper(lambda: CASES[args.case](args))


if __name__ == "__main__":
    main()
