#!/usr/bin/env python3
"""End-to-end checks of the address-space server, one case per run:

    oscquery_test.py CASE --server PATH [--node PATH] [--chromium PATH]

http     every status code, the VRChat-shaped tree through curl, keep-alive, no files
bounds   the header, body and connection bounds, slow clients, a malformed request
         that closes only its own connection
ws-node  the WebSocket from Node's ws client (tests/oscquery/ws_client.js)
browser  a page in headless Chromium that listens to a value and shows it
example  the example synthesizer (examples/oscquery): OSC over UDP in, the values over HTTP

Responses are read with http.client, requests that no client library would send are
written as raw bytes. Exit 77 (skipped) when a peer is missing.
"""

import argparse
import http.client
import json
import os
import queue
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.path.join(HERE, "..", "interop", "node_modules")
ALLOWED_ORIGIN = "http://allowed.example"

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


class Server:
    """The test server in a process of its own; its lines are read as they come."""

    def __init__(self, path, *options):
        self.process = subprocess.Popen([path, *options], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.line(10)
        if not first.startswith("http "):
            raise RuntimeError("server did not start: " + first)
        self.port = int(first.split()[1])

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return ""
        return "" if line is None else line

    def stop(self):
        try:
            get(self.port, "/quit")
        except OSError:
            pass
        try:
            code = self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = "killed"
        rest = []
        while True:
            line = self.line(1)
            if not line:
                break
            rest.append(line)
        # The sanitizers report at exit: a clean end is part of every case.
        check(code == 0, f"server ended with {code}: {rest}")


def get(port, target, headers=None, method="GET", body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request(method, target, body=body, headers=headers or {})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, response.getheader("Content-Type"), data


def raw(port, data, timeout=10):
    """Sends bytes as they are; returns the response's status (None when the server closed
    without one) and whether the connection was closed after it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        response = http.client.HTTPResponse(s)
        try:
            response.begin()
        except (http.client.RemoteDisconnected, ConnectionResetError):
            return None, True
        response.read()
        return response.status, closed_by_server(s, timeout)


def closed_by_server(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def case_http(args):
    server = Server(args.server, "--host-name", "synth.local")
    port = server.port
    try:
        # The VRChat-shaped tree, read as a client would with curl.
        curl = shutil.which("curl")
        if curl is None:
            failures.append("curl not found (Debian package curl)")
        else:
            def fetch(target):
                out = subprocess.run([curl, "-s", "-w", "\n%{http_code} %{content_type}",
                                      f"http://127.0.0.1:{port}{target}"],
                                     capture_output=True, text=True, timeout=20).stdout
                body, _, status = out.rpartition("\n")
                check(status == "200 application/json", f"curl {target}: {status}")
                return json.loads(body)

            tree = fetch("/avatar")
            params = tree["CONTENTS"]["parameters"]["CONTENTS"]
            check(tree["FULL_PATH"] == "/avatar" and "change" in tree["CONTENTS"], f"/avatar: {tree}")
            check(params["VelocityX"] == {"ACCESS": 3, "DESCRIPTION": "avatar velocity along x",
                                          "FULL_PATH": "/avatar/parameters/VelocityX",
                                          "TYPE": "f", "UNIT": ["m/s"], "VALUE": [0.0]},
                  f"VelocityX: {params['VelocityX']}")
            check(params["Grounded"]["ACCESS"] == 1 and params["Grounded"]["VALUE"] == [True],
                  f"Grounded: {params['Grounded']}")
            check(params["Viseme"]["RANGE"] == [{"MIN": 0, "MAX": 14}], f"Viseme: {params['Viseme']}")
            pose = fetch("/tracking/vrsystem/head/pose?VALUE")
            check(pose == {"VALUE": [0, 1.7000000476837158, 0, 0, 90, 0]}, f"pose: {pose}")
            info = fetch("/?HOST_INFO")
            check(info["NAME"] == "query test server" and info["OSC_PORT"] == 9000 and
                  info["OSC_TRANSPORT"] == "UDP" and info["WS_PORT"] == port and
                  info["OSC_IP"] == "127.0.0.1" and info["EXTENSIONS"]["LISTEN"] is True,
                  f"HOST_INFO: {info}")

        # Every status the server answers with.
        cases = [
            ("/", {}, "GET", None, 200),
            ("/types/all", {}, "GET", None, 200),
            ("/avatar/parameters/VelocityX?TYPE", {}, "GET", None, 200),
            ("/avatar/parameters/?HOST_INFO", {}, "GET", None, 200),
            ("/avatar/change?VALUE", {}, "GET", None, 204),
            ("/avatar/change?NO_SUCH_ATTRIBUTE", {}, "GET", None, 400),
            ("/avatar%zz", {}, "GET", None, 400),
            ("/avatar?TYPE=f", {}, "GET", None, 400),
            ("/nothing/here", {}, "GET", None, 404),
            ("/", {"Host": "evil.example"}, "GET", None, 403),
            ("/", {"Host": f"evil.example:{port}"}, "GET", None, 403),
            ("/", {"Host": f"synth.local:{port}"}, "GET", None, 200),
            ("/", {"Host": "LOCALHOST"}, "GET", None, 200),
            ("/", {}, "POST", b"x", 405),
            ("/", {}, "DELETE", None, 405),
        ]
        for target, headers, method, body, status in cases:
            got, ctype, data = get(port, target, headers, method, body)
            check(got == status, f"{method} {target} {headers}: {got}, expected {status}")
            if got == 200:
                check(ctype == "application/json", f"{target}: content type {ctype}")
                json.loads(data)
            if got == 204:
                check(data == b"", f"{target}: 204 with a body {data!r}")
        # Whatever the path spells, nothing but the address space and the routes is served.
        for target in ["/etc/passwd", "/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd",
                       "/tests/oscquery/oscquery_test.py", "//etc/passwd"]:
            got, _, data = get(port, target)
            check(got == 404 and b"root:" not in data, f"{target}: {got} {data[:60]!r}")

        # A request without Host (HTTP/1.0) is refused; so is a malformed one, whose
        # connection closes.
        status, _ = raw(port, b"GET / HTTP/1.0\r\n\r\n")
        check(status == 403, f"no Host: {status}")
        for request in [b"GARBAGE\r\n\r\n", b"GET / HTTP/9.9\r\nHost: localhost\r\n\r\n",
                        b"GET / HTTP/1.1\r\nHost localhost\r\n\r\n",
                        b"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n"]:
            status, closed = raw(port, request)
            check(status == 400 and closed, f"{request!r}: {status}, closed {closed}")

        # Keep-alive: several requests on one connection.
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        for target in ["/avatar", "/tracking", "/?HOST_INFO"]:
            connection.request("GET", target)
            response = connection.getresponse()
            response.read()
            check(response.status == 200, f"keep-alive {target}: {response.status}")
        connection.close()
    finally:
        server.stop()


def case_bounds(args):
    server = Server(args.server, "--max-connections", "3", "--timeout-ms", "300")
    port = server.port
    try:
        # A request line and header over 8 KiB: 431; a body over 1 KiB: 413. Both close.
        status, closed = raw(port, b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
        check(status == 431 and closed, f"long request line: {status}, closed {closed}")
        status, closed = raw(port, b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Long: " + b"b" * 9000 +
                             b"\r\n\r\n")
        check(status == 431 and closed, f"long header: {status}, closed {closed}")
        status, closed = raw(port, b"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000\r\n\r\n" +
                             b"c" * 2000)
        check(status == 413 and closed, f"long body: {status}, closed {closed}")
        # A body within the bound is read past, and the connection serves the next request.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            statuses = []
            for _ in range(2):
                s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n" +
                          b"c" * 10)
                response = http.client.HTTPResponse(s)
                response.begin()
                response.read()
                statuses.append(response.status)
            check(statuses == [200, 200], f"short bodies: {statuses}")

        # A client that sends half a request, or nothing, is closed once its time is up.
        for partial in [b"GET / HTTP/1.1\r\nHost: local", b""]:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(partial)
                check(closed_by_server(s, 10), f"slow client {partial!r} was not closed")
        # An idle keep-alive connection too.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            response = http.client.HTTPResponse(s)
            response.begin()
            response.read()
            check(response.status == 200 and closed_by_server(s, 10), "idle keep-alive not closed")

        # Three connections are held; a fourth is closed at once without an answer, and
        # once one of the three goes a new one is served.
        time.sleep(0.5)  # the connections above have all been closed by then
        held = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(3)]
        # Each is known to the server once it has answered on it.
        for s in held:
            s.sendall(b"GET /avatar/change?TYPE HTTP/1.1\r\nHost: localhost\r\n\r\n")
            response = http.client.HTTPResponse(s)
            response.begin()
            response.read()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as extra:
            check(closed_by_server(extra, 10), "a fourth connection was served")
        held.pop().close()
        time.sleep(0.2)
        got, _, _ = get(port, "/")
        check(got == 200, f"after a connection went: {got}")
        for s in held:
            s.close()
    finally:
        server.stop()


def case_ws_node(args):
    if args.node is None or not os.path.isdir(os.path.join(NODE_MODULES, "ws")):
        print("SKIPPED: node or the npm package ws (npm ci in tests/interop) not found")
        return 77
    server = Server(args.server, "--allow-origin", ALLOWED_ORIGIN)
    try:
        env = dict(os.environ, NODE_PATH=NODE_MODULES)
        run = subprocess.run([args.node, os.path.join(HERE, "ws_client.js"), str(server.port),
                              ALLOWED_ORIGIN], capture_output=True, text=True, timeout=60, env=env)
        print(run.stdout, run.stderr)
        check(run.returncode == 0, f"ws_client.js: {run.stdout} {run.stderr}")
    finally:
        server.stop()
    return 0


def case_browser(args):
    if args.chromium is None:
        print("SKIPPED: chromium not found (Debian package chromium)")
        return 77
    server = Server(args.server)
    browser = None
    profile = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"korvane-chromium-{os.getpid()}")
    try:
        browser = subprocess.Popen(
            [args.chromium, "--headless", *(["--no-sandbox"] if os.geteuid() == 0 else []),
             "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
             # Keeps the browser running with the page open until it is ended here.
             "--remote-debugging-port=0",
             f"http://127.0.0.1:{server.port}/page.html"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The page reports what it shows, once the server has pushed the value it set.
        report = ""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not report.startswith("report"):
            report = server.line(1)
        check(report == "report /avatar/parameters/VelocityX 0.25", f"page shows: {report!r}")
        got, _, data = get(server.port, "/avatar/parameters/VelocityX?VALUE")
        check(json.loads(data) == {"VALUE": [0.25]}, f"value after the page set it: {data!r}")
    finally:
        if browser is not None:
            browser.kill()
            browser.wait()
        server.stop()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


def osc_message(address, tags, *arguments):
    """One OSC message, written by hand for the few kinds the example takes."""
    def padded(text):
        data = text.encode()
        return data + b"\0" * (4 - len(data) % 4)
    data = padded(address) + padded("," + tags)
    for tag, value in zip(tags, arguments):
        if tag == "f":
            data += struct.pack(">f", value)
        elif tag == "s":
            data += padded(value)
    return data


def case_example(args):
    # --no-advertise: DNS-SD is tested only in a namespace of its own (discovery_test.py).
    process = subprocess.Popen([args.server, "--seconds", "5", "--no-advertise"], stdout=subprocess.PIPE, text=True)
    try:
        osc_port = int(process.stdout.readline().split()[1])
        http_port = int(process.stdout.readline().split()[1])
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

        def value(path):
            return json.loads(get(http_port, path + "?VALUE")[2])["VALUE"]

        def settles(path, expected):
            # The datagram and the request reach one loop by two sockets: the value is
            # read until it shows (or 10 s have passed).
            deadline = time.monotonic() + 10
            while value(path) != expected and time.monotonic() < deadline:
                time.sleep(0.01)
            return value(path)

        tree = json.loads(get(http_port, "/synth")[2])
        check(sorted(tree["CONTENTS"]) == ["1", "2", "3", "4"], f"voices: {sorted(tree['CONTENTS'])}")
        voice = tree["CONTENTS"]["3"]["CONTENTS"]
        check(voice["freq"]["RANGE"] == [{"MIN": 20.0, "MAX": 20000.0}] and
              voice["freq"]["TYPE"] == "f" and voice["freq"]["VALUE"] == [440.0], f"freq: {voice['freq']}")
        check(voice["gate"]["TYPE"] == "T" and voice["gate"]["VALUE"] == [False], f"gate: {voice['gate']}")
        check(voice["wave"]["RANGE"] == [{"VALS": ["sine", "square", "saw"]}], f"wave: {voice['wave']}")
        info = json.loads(get(http_port, "/?HOST_INFO")[2])
        check(info["OSC_PORT"] == osc_port and info["WS_PORT"] == http_port, f"HOST_INFO: {info}")

        steps = [
            (osc_message("/synth/3/freq", "f", 880.0), "/synth/3/freq", [880.0]),
            (osc_message("/synth/3/freq", "f", 5.0), "/synth/3/freq", [880.0]),  # out of range
            (osc_message("/synth/*/wave", "s", "saw"), "/synth/4/wave", ["saw"]),
            (osc_message("/synth/4/wave", "s", "triangle"), "/synth/4/wave", ["saw"]),
            (osc_message("/synth/3/gate", "T"), "/synth/3/gate", [True]),
            (osc_message("/synth/3/gate", "F"), "/synth/3/gate", [False]),
        ]
        for datagram, path, expected in steps:
            udp.sendto(datagram, ("127.0.0.1", osc_port))
            # A marker behind it: once it shows, the datagram before it was handled.
            udp.sendto(osc_message("/synth/1/freq", "f", 100.0 + len(failures)), ("127.0.0.1", osc_port))
            settles("/synth/1/freq", [100.0 + len(failures)])
            got = value(path)
            check(got == expected, f"{datagram!r}: {path} is {got}, expected {expected}")
            udp.sendto(osc_message("/synth/1/freq", "f", 440.0), ("127.0.0.1", osc_port))
            settles("/synth/1/freq", [440.0])
        udp.close()
    finally:
        try:
            code = process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            code = "killed"
        check(code == 0, f"the example ended with {code}")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["http", "bounds", "ws-node", "browser", "example"])
    parser.add_argument("--server", required=True)
    parser.add_argument("--node")
    parser.add_argument("--chromium")
    args = parser.parse_args()
    code = {"http": case_http, "bounds": case_bounds, "ws-node": case_ws_node,
            "browser": case_browser, "example": case_example}[args.case](args)
    if code == 77:
        return 77
    for failure in failures:
        print("FAILED:", failure)
    if failures:
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
