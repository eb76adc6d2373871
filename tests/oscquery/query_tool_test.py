#!/usr/bin/env python3
"""End-to-end checks of korvane-query, one case per run:

    query_tool_test.py CASE --tool PATH --server PATH [--example PATH] --version V

example  tree, get and set against the example synthesizer (examples/oscquery): set goes
         to its OSC port over UDP and the value read back over HTTP has changed
server   against the test server without an OSC port: set over the WebSocket, listen to
         one path while its value changes, listen to everything while paths come and go
errors   usage errors, a refused connection, 404, and fake servers that send malformed,
         oversized or deep JSON, or stall
wine     the Windows tool against the Windows test server, both under the emulator given
         after --: tree, get, set over the WebSocket, listen, a refused connection
"""

import argparse
import http.client
import json
import queue
import socket
import subprocess
import sys
import threading
import time

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


class Process:
    """A server or a listening tool; its lines are read as they come."""

    def __init__(self, command, stderr=False):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.out = queue.Queue()
        self.err = queue.Queue()
        threading.Thread(target=self._read, args=(self.process.stdout, self.out), daemon=True).start()
        threading.Thread(target=self._read, args=(self.process.stderr, self.err), daemon=True).start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    @staticmethod
    def line(lines, timeout=10):
        try:
            line = lines.get(timeout=timeout)
        except queue.Empty:
            return ""
        return "" if line is None else line

    def wait_for(self, lines, prefix, timeout=10):
        end = time.monotonic() + timeout
        seen = []
        while time.monotonic() < end:
            line = self.line(lines, max(0.1, end - time.monotonic()))
            seen.append(line)
            if line.startswith(prefix):
                return line
        return "missing " + repr(prefix) + " among " + repr(seen)

    def finish(self, timeout=20):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return "killed"


def start_server(command):
    server = Process(command)
    port = None
    for _ in range(2):
        line = Process.line(server.out, 60)  # a first start under the emulator is slow
        if line.startswith("http "):
            port = int(line.split()[1])
            break
    if port is None:
        raise RuntimeError("server did not start")
    return server, port


def stop_server(server, port):
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        connection.request("GET", "/quit")
        connection.getresponse().read()
    except OSError:
        pass
    if server.process.poll() is None:
        server.process.terminate()
    server.finish()


def value(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    connection.request("GET", path + "?VALUE")
    response = connection.getresponse()
    return json.loads(response.read())["VALUE"]


EMULATOR = []


def run(tool, *arguments):
    done = subprocess.run([*EMULATOR, tool, *arguments], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout, done.stderr


def case_example(args):
    server = Process([args.example, "--seconds", "60"])
    ports = {}
    for _ in range(2):
        kind, number = Process.line(server.out).split()
        ports[kind] = int(number)
    url = f"http://127.0.0.1:{ports['http']}"
    try:
        code, out, err = run(args.tool, "tree", url)
        check(code == 0, f"tree: {code} {err}")
        lines = out.splitlines()
        check(lines[0] == "/  access none", f"tree: first line {lines[:1]}")
        check("/synth/1/freq f 440  access rw  range 20..20000  unit 'Hz'  "
              "description 'oscillator frequency of voice 1'" in lines, f"tree: {out}")
        check("/synth/4/wave s \"sine\"  access rw  range {'sine','square','saw'}  "
              "description 'waveform of voice 4'" in lines, f"tree: {out}")
        check(len([line for line in lines if line.startswith("/synth/")]) == 16, f"tree: {out}")

        code, out, err = run(args.tool, "tree", url + "/synth/2")
        check(code == 0 and out.splitlines()[0] == "/synth/2  access none" and len(out.splitlines()) == 4,
              f"subtree: {code} {out} {err}")

        code, out, err = run(args.tool, "get", url + "/synth/1/freq")
        check((code, out) == (0, "/synth/1/freq f 440\n"), f"get: {code} {out!r} {err}")

        for path, values, expected, line in [
                ("/synth/1/freq", ["880.5"], [880.5], "/synth/1/freq f 880.5\n"),
                ("/synth/2/wave", ["square"], ["square"], "/synth/2/wave s \"square\"\n"),
                ("/synth/3/gate", ["true"], [True], "/synth/3/gate T true\n"),
                ("/synth/3/gate", ["false"], [False], "/synth/3/gate F false\n")]:
            code, out, err = run(args.tool, "set", url + path, *values)
            check((code, err) == (0, ""), f"set {path} {values}: {code} {err}")
            # UDP: the datagram may still be on its way when the tool has ended.
            end = time.monotonic() + 5
            while value(ports["http"], path) != expected and time.monotonic() < end:
                time.sleep(0.02)
            check(value(ports["http"], path) == expected, f"set {path}: {value(ports['http'], path)}")
            code, out, err = run(args.tool, "get", url + path)
            check((code, out) == (0, line), f"get {path}: {code} {out!r} {err}")

        for values, text in [(["abc"], "bad value 'abc' for type 'f'"), ([], "missing value"),
                             (["1", "2"], "extra value '2'")]:
            code, out, err = run(args.tool, "set", url + "/synth/1/freq", *values)
            check(code == 2 and text in err, f"set freq {values}: {code} {err}")
        code, out, err = run(args.tool, "set", url + "/synth/1/gate", "yes")
        check(code == 2 and "true or false" in err, f"set gate yes: {code} {err}")
        check(value(ports["http"], "/synth/1/freq") == [880.5], "a refused set changed the value")
    finally:
        server.process.terminate()
        server.finish()
    return 0


def case_server(args):
    server, port = start_server([args.server, "--osc-port", "0", "--seconds", "60"])
    url = f"http://127.0.0.1:{port}"
    try:
        # No OSC port: set goes over the WebSocket.
        code, out, err = run(args.tool, "set", url + "/avatar/parameters/VelocityX", "1.5")
        check((code, err) == (0, ""), f"set over the WebSocket: {code} {err}")
        check(value(port, "/avatar/parameters/VelocityX") == [1.5],
              f"set over the WebSocket: {value(port, '/avatar/parameters/VelocityX')}")
        code, out, err = run(args.tool, "set", url + "/avatar/parameters/Grounded", "false")
        check(code == 1 and "not writable" in err, f"set a read-only node: {code} {err}")

        code, out, err = run(args.tool, "get", url + "/types/all")
        check(code == 0 and out == '/types/all ifhdtsScrTFNNNI[i[i]] 1 2.5 9007199254740993 0.125 '
              '00000000.00000001 "text \\"quoted\\"" "sym" \'c\' 0xff000080 true false nil nil nil '
              'infinitum [1 [2]]\n', f"get every type: {code} {out!r} {err}")

        # One path: its changes arrive as korvane-dump lines; another path's do not.
        listener = Process([args.tool, "listen", "--count", "2", url, "/avatar/parameters/Viseme"])
        line = listener.wait_for(listener.err, "korvane-query: listening")
        check(line == "korvane-query: listening to 1 paths", f"listen: {line}")
        for path, text in [("/avatar/parameters/VelocityX", "2"), ("/avatar/parameters/Viseme", "3"),
                           ("/avatar/parameters/Viseme", "14")]:
            code, out, err = run(args.tool, "set", url + path, text)
            check(code == 0, f"set {path}: {code} {err}")
        check(listener.finish() == 0, "listen --count 2 did not end by itself")
        lines = [Process.line(listener.out, 1) for _ in range(2)]
        check(lines == ["/avatar/parameters/Viseme i 3", "/avatar/parameters/Viseme i 14"],
              f"listen: {lines}")

        # Everything: the nodes added later are followed too.
        listener = Process([args.tool, "listen", url])
        line = listener.wait_for(listener.err, "korvane-query: listening")
        check(line.startswith("korvane-query: listening to ") and not line.endswith(" 0 paths"),
              f"listen to everything: {line}")
        run(args.tool, "set", url + "/test/add", "/added/one")
        check(listener.wait_for(listener.err, "korvane-query: path") ==
              "korvane-query: path added '/added/one'", "no PATH_ADDED")
        run(args.tool, "set", url + "/test/bump", "/added/one")
        line = listener.wait_for(listener.out, "/")
        check(line == "/added/one f 1", f"the added path's value: {line}")
        run(args.tool, "set", url + "/test/remove", "/added/one")
        check(listener.wait_for(listener.err, "korvane-query: path") ==
              "korvane-query: path removed '/added/one'", "no PATH_REMOVED")
        listener.process.terminate()
        check(listener.finish() == 0, "listen did not end with 0 on SIGTERM")

        # The server goes: the listener says so and fails.
        listener = Process([args.tool, "listen", url, "/avatar/parameters/Viseme"])
        listener.wait_for(listener.err, "korvane-query: listening")
        stop_server(server, port)
        line = listener.wait_for(listener.err, "korvane-query: ")
        check(listener.finish() == 1 and "WebSocket" in line, f"server gone: {line}")
    finally:
        if server.process.poll() is None:
            stop_server(server, port)
    return 0


class FakeServer:
    """Answers every request with the same bytes, or never (stall)."""

    def __init__(self, response):
        self.response = response
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.port = self.socket.getsockname()[1]
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            request = b""
            while b"\r\n\r\n" not in request:
                data = connection.recv(4096)
                if not data:
                    break
                request += data
            if self.response is None:
                self.held.append(connection)
                continue
            try:
                connection.sendall(self.response)
            except OSError:
                pass  # the client gave up first, as it should past its limit
            connection.close()

    def close(self):
        self.socket.close()
        for connection in self.held:
            connection.close()


def response(body, status="200 OK"):
    return (f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n").encode() + body


def case_errors(args):
    for arguments, code, text in [
            ([], 2, "missing subcommand"),
            (["tree"], 2, "missing URL for 'tree'"),
            (["find", "http://127.0.0.1:1"], 2, "unknown subcommand 'find'"),
            (["tree", "127.0.0.1:80"], 2, "bad URL '127.0.0.1:80'"),
            (["get", "--count", "1", "http://127.0.0.1:1/a"], 2, "unknown option '--count'"),
            (["tree", "--timeout", "0", "http://127.0.0.1:1"], 2, "bad --timeout value '0'"),
            (["listen", "http://127.0.0.1:1/a"], 2, "URL 'http://127.0.0.1:1/a' names a path"),
            (["listen", "http://127.0.0.1:1", "a"], 2, "bad PATH 'a'"),
            (["tree", "http://127.0.0.1:1", "extra"], 2, "extra argument 'extra'")]:
        got, out, err = run(args.tool, *arguments)
        check(got == code and f"korvane-query: {text}" in err and "Try 'korvane-query --help'." in err,
              f"{arguments}: {got} {err!r}")
    for arguments in [["--help"], ["tree", "--help"], ["listen", "-h"]]:
        got, out, err = run(args.tool, *arguments)
        check(got == 0 and out.startswith("Usage: korvane-query tree"), f"{arguments}: {got} {out!r}")
    got, out, err = run(args.tool, "--version")
    check((got, out) == (0, f"korvane-query {args.version}\n"), f"--version: {got} {out!r}")

    # Nothing listens on a port just closed.
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    closed_port = probe.getsockname()[1]
    probe.close()
    got, out, err = run(args.tool, "get", f"http://127.0.0.1:{closed_port}/a")
    check(got == 1 and err == f"korvane-query: http://127.0.0.1:{closed_port}/a: connection refused\n",
          f"refused: {got} {err!r}")

    server, port = start_server([args.server, "--seconds", "60"])
    try:
        got, out, err = run(args.tool, "get", f"http://127.0.0.1:{port}/nothing/here")
        check(got == 1 and err == "korvane-query: node '/nothing/here': HTTP status 404\n",
              f"404: {got} {err!r}")
        got, out, err = run(args.tool, "get", f"http://127.0.0.1:{port}/avatar")
        check(got == 1 and "has no VALUE" in err, f"a container's value: {got} {err!r}")
    finally:
        stop_server(server, port)

    deep = b"[" * 1000 + b"]" * 1000
    for name, answer, arguments, text in [
            ("malformed", response(b'{"FULL_PATH": '), [], "malformed JSON"),
            ("deep", response(deep), [], "JSON nested deeper than"),
            ("oversized", response(b'"' + b"x" * (9 * 1024 * 1024) + b'"'), [], "beyond the size limit"),
            ("wrong type", response(b'{"TYPE":"f","VALUE":["loud"]}'), [], "does not fit its type 'f'"),
            ("control bytes", response(b'{"FULL_PATH":"/a\\u001b[31m","TYPE":"i","VALUE":[0.5]}'), [],
             "\\x1B[31m"),
            ("stall", None, ["--timeout", "0.3"], "no answer in time")]:
        fake = FakeServer(answer)
        try:
            got, out, err = run(args.tool, "get", *arguments, f"http://127.0.0.1:{fake.port}/a")
            check(got == 1 and text in err and "\x1b" not in err, f"{name}: {got} {err!r}")
        finally:
            fake.close()
    return 0


def case_wine(args):
    server, port = start_server([*EMULATOR, args.server, "--osc-port", "0", "--seconds", "120"])
    url = f"http://127.0.0.1:{port}"
    try:
        code, out, err = run(args.tool, "tree", url + "/avatar/parameters")
        check(code == 0 and "/avatar/parameters/Viseme i 0  access rw  range 0..14" in out.splitlines(),
              f"tree: {code} {out!r} {err!r}")
        listener = Process([*EMULATOR, args.tool, "listen", "--count", "1", url,
                            "/avatar/parameters/Viseme"])
        line = listener.wait_for(listener.err, "korvane-query: listening", 60)
        check(line == "korvane-query: listening to 1 paths", f"listen: {line}")
        code, out, err = run(args.tool, "set", url + "/avatar/parameters/Viseme", "7")
        check((code, err) == (0, ""), f"set over the WebSocket: {code} {err!r}")
        check(value(port, "/avatar/parameters/Viseme") == [7], "set: the value did not change")
        check(listener.finish(60) == 0, "listen --count 1 did not end by itself")
        line = Process.line(listener.out, 5)
        check(line == "/avatar/parameters/Viseme i 7", f"listen: {line!r}")
        code, out, err = run(args.tool, "get", url + "/avatar/parameters/Viseme")
        check((code, out) == (0, "/avatar/parameters/Viseme i 7\n"), f"get: {code} {out!r} {err!r}")
    finally:
        stop_server(server, port)
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    closed_port = probe.getsockname()[1]
    probe.close()
    code, out, err = run(args.tool, "get", f"http://127.0.0.1:{closed_port}/a")
    check(code == 1 and "connection refused" in err, f"refused: {code} {err!r}")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["example", "server", "errors", "wine"])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--example")
    parser.add_argument("--version", required=True)
    # After "--": the command that runs the programs (the emulator of a cross build).
    argv = sys.argv[1:]
    if "--" in argv:
        EMULATOR.extend(argv[argv.index("--") + 1:])
        argv = argv[:argv.index("--")]
    args = parser.parse_args(argv)
    {"example": case_example, "server": case_server, "errors": case_errors,
     "wine": case_wine}[args.case](args)
    for failure in failures:
        print("FAILED:", failure)
    if failures:
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
