#!/usr/bin/env python3
"""The monitor tests' senders, on 127.0.0.1 only.

    senders.py flood PORT SECONDS     bench/flood_tools.py's flooder and mix, as fast as one
                                      process sends; prints the datagrams sent
    senders.py paced PORT RATE SECONDS  one message a slot of 1/RATE s, "/paced i N";
                                      prints the datagrams sent
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import flood_tools  # noqa: E402
import korvane_harness as h  # noqa: E402


def flood(port, seconds):
    hexes = [packet.hex() for packet, _ in flood_tools.MIX]
    out = subprocess.run([sys.executable, "-c", flood_tools.FLOODER, str(port), str(seconds),
                          *hexes], check=True, capture_output=True).stdout
    # The flooder counts the mixes it sent.
    print(int(out) * len(hexes))


def paced(port, rate, seconds):
    import socket
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(("127.0.0.1", port))
    count = int(rate * seconds)
    start = time.monotonic()
    for n in range(count):
        due = start + n / rate
        while True:
            left = due - time.monotonic()
            if left <= 0:
                break
            time.sleep(left if left > 0.002 else 0)
        s.send(h.message("/paced", "i", h.int32(n)))
    print(count)


if __name__ == "__main__":
    if sys.argv[1] == "flood":
        flood(int(sys.argv[2]), float(sys.argv[3]))
    else:
        paced(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
