#!/usr/bin/env python3
"""The two programs' exchange under valgrind's memcheck: the receiver runs under memcheck,
the sender (also under memcheck) sends it its packet, a few malformed datagrams and
messages that fail their argument reads follow, and SIGINT ends the receiver. Both must
exit 0 with no memcheck error and no leak (definite, indirect or possible), and the
receiver must have written the expected lines.

Usage: memcheck.py --build BUILD_DIR
Exit status 0 when the checks pass, 1 on a failure, 77 when port 8000 is not available.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess

import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import korvane_harness as h  # noqa: E402

VALGRIND_ERROR_STATUS = 99
MAP = b"4,/lpf/1/cutoff\n"
# The sender is linked statically; this file names what memcheck reports in a static
# glibc's own start-up and stdio code (see its comment).
SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glibc-static.supp")


def memcheck(log_path):
    return ["valgrind", "--tool=memcheck", "--leak-check=full",
            "--show-leak-kinds=definite,indirect,possible",
            "--errors-for-leak-kinds=definite,indirect,possible",
            f"--error-exitcode={VALGRIND_ERROR_STATUS}", "--track-origins=yes",
            f"--suppressions={SUPPRESSIONS}",
            f"--log-file={log_path}"]


def check_log(program, log_path, status):
    with open(log_path) as f:
        log = f.read()
    summary = re.search(r"ERROR SUMMARY: (\d+) errors", log)
    h.check(summary is not None, f"{program}: no memcheck summary in {log_path}:\n{log}")
    h.check(status == 0 and summary.group(1) == "0",
            f"{program}: exit status {status}, memcheck reports:\n{log}")
    return summary.group(0)


def run():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory with programs/")
    args = parser.parse_args()
    h.check(shutil.which("valgrind") is not None, "valgrind is not installed")
    receiver = os.path.abspath(os.path.join(args.build, "programs", "receiver"))
    sender = os.path.abspath(os.path.join(args.build, "programs", "sender"))

    extra = [
        (h.message("/x"), b"error while parsing message: /x: missing argument"),
        (h.message("/x", "i", h.int32(4)), b"error while parsing message: /x: wrong argument type"),
        (h.message("/x", "i", h.int32(-7)), b"received unknown message: -7"),
        (b"/ab\0\0\0", b"error while parsing packet: message size must be multiple of four"),
        (h.bundle(h.message("/a", "i", h.int32(9)), b"/abc"),
         b"received unknown message: 9\nerror while parsing packet: unterminated address pattern"),
        (b"#bundlx\0" + b"\0" * 8, b"error while parsing packet: bad bundle address pattern"),
        (b"", None),
        (b"\0" * 4099, None),
    ]
    expected = [b"press ctrl-c to end", b"received: 4 (denoting /lpf/1/cutoff), parameter: 0.5"]
    expected += [line for _, line in extra if line is not None]

    with h.port8000_lock(), h.map_directory(MAP) as directory:
        h.require_port_free()
        receiver_log = os.path.join(directory, "receiver.memcheck")
        sender_log = os.path.join(directory, "sender.memcheck")
        process = h.start_receiver(memcheck(receiver_log) + [receiver], directory,
                                   bound_timeout=120)
        try:
            result = subprocess.run(memcheck(sender_log) + [sender], cwd=directory,
                                    capture_output=True, timeout=120)
            sender_summary = check_log("sender", sender_log, result.returncode)
            h.check(result.stdout == b"" and result.stderr == b"",
                    f"the sender wrote {result.stdout + result.stderr!r}")
            h.wait_drained(process.pid, timeout=60)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for data, _ in extra:
                s.sendto(data, ("127.0.0.1", h.PORT))
                h.wait_drained(process.pid, timeout=60, settle=1)
            s.close()
            h.wait_drained(process.pid, timeout=60)
        except BaseException:
            h.kill(process)
            raise
        status, output, errors = h.interrupt_and_read(process, timeout=120)
        receiver_summary = check_log("receiver", receiver_log, status)
    h.check(errors == b"", f"the receiver wrote to standard error: {errors!r}")
    h.check(output == b"\n".join(expected) + b"\n",
            f"the receiver wrote {output!r}, expected {expected!r}")
    print(f"memcheck: sender {sender_summary}; receiver {receiver_summary}; "
          f"{len(expected) - 1} receiver lines as expected")
    print("memcheck: passed")


if __name__ == "__main__":
    h.main_wrapper(run)
