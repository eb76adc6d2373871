#!/usr/bin/env python3
"""Discovery over DNS-SD, end to end, in a namespace of its own:

    discovery_test.py --synth PATH --probe PATH --query PATH

Re-runs itself in new network, mount, UTS and PID namespaces (unshare -n -m -u -p), where
it mounts a tmpfs over /run, brings lo up with multicast on, adds a pair of virtual
Ethernet interfaces (kv0, kv1; link-local addresses only), and starts a private system
dbus-daemon and an avahi-daemon allowed on lo and kv0 only, with configurations of its
own. Nothing reaches the machine's own interfaces: the namespace has no other. Without the
rights to make the namespaces the test is skipped (exit 77) with the reason.

Cases, in order, one daemon for all:
  no-responder  without D-Bus, then without avahi-daemon: the example server says why it
                is not advertised and serves HTTP all the same; the browser fails clearly
  advertised    the example server, found and resolved by avahi-browse and by
                python3-zeroconf (/usr/bin/python3) with its ports and text records, and
                by our browser
  collision     a second server of the same name gets another one, and says so
  withdrawn     the second one stopped: our browser and avahi-browse no longer see it; an
                advertiser stopped while its program goes on is gone too
  published     a service announced by avahi-publish comes and goes in our browser, and
                korvane-query list lists it beside the server
  later-collision  a name already announced, then announced by another responder
                (python3-zeroconf, without probing): the advertiser takes another name
  interfaces    a server bound to 127.0.0.1 is announced on lo only; one bound to :: on
                kv0 too
  responder-gone  avahi-daemon ends while a service is announced: the advertiser says so
"""

import argparse
import http.client
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

SKIP = 77
HOST = "korvane-ns"
NAME = "korvane synth"

failures = []
cases_passed = []


def check(condition, text):
    if not condition:
        failures.append(text)
    return condition


def run(*command, timeout=10, check_rc=True):
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if check_rc and result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {result.returncode}: {result.stderr.strip()}")
    return result


class Lines:
    """A process whose output lines are read as they come."""

    def __init__(self, *command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.queue = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def wait_for(self, predicate, timeout=10):
        """The first line (seen before or arriving within timeout) that satisfies predicate."""
        for line in self.seen:
            if predicate(line):
                return line
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                self.queue.put(None)
                return None
            self.seen.append(line)
            if predicate(line):
                return line

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return "killed"


class Synth(Lines):
    """The example server; its ports are its first two lines."""

    def __init__(self, path, *options):
        super().__init__(path, *options)
        osc = self.wait_for(lambda line: line.startswith("osc "))
        http_line = self.wait_for(lambda line: line.startswith("http "))
        if not osc or not http_line:
            raise RuntimeError(f"the example server did not start: {self.seen}")
        self.osc_port = int(osc.split()[1])
        self.http_port = int(http_line.split()[1])


class Advertiser(Lines):
    """discovery_probe advertise: commands on its input."""

    def __init__(self, path, name, http_port, osc_port):
        self.process = subprocess.Popen([path, "advertise", name, str(http_port), str(osc_port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.queue = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        try:
            return self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return "killed"


def host_info(port, host="127.0.0.1"):
    connection = http.client.HTTPConnection(host, port, timeout=5)
    connection.request("GET", "/?HOST_INFO")
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, json.loads(body) if response.status == 200 else None


def avahi_browse(service_type):
    """avahi-browse -rpt: the resolved entries, each (interface, protocol, name, host,
    address, port, text)."""
    output = run("avahi-browse", "-rpt", service_type, timeout=15).stdout
    entries = []
    for line in output.splitlines():
        fields = line.split(";")
        if fields[0] == "=" and len(fields) >= 10:
            name = fields[3].replace("\\032", " ").replace("\\035", "#")
            entries.append((fields[1], fields[2], name, fields[6], fields[7], int(fields[8]),
                            fields[9]))
    return entries


def avahi_entries(service_type, name, timeout=10):
    """avahi-browse's entries for name, asked again until there are some."""
    deadline = time.monotonic() + timeout
    while True:
        entries = [e for e in avahi_browse(service_type) if e[2] == name]
        if entries or time.monotonic() > deadline:
            return entries
        time.sleep(0.2)


ZEROCONF_CLIENT = r"""
import json, sys, time
from zeroconf import IPVersion, ServiceBrowser, Zeroconf
names = set(sys.argv[1:])
found = {}
zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
class Handler:
    def add_service(self, zc, type_, name):
        info = zc.get_service_info(type_, name, timeout=3000)
        if info is not None:
            found[name] = {"type": type_, "port": info.port, "server": info.server,
                           "addresses": info.parsed_addresses(),
                           "text": {k.decode(): (v or b"").decode() for k, v in info.properties.items()}}
    def update_service(self, zc, type_, name):
        pass
    def remove_service(self, zc, type_, name):
        pass
browsers = [ServiceBrowser(zc, t, Handler()) for t in ("_oscjson._tcp.local.", "_osc._udp.local.")]
deadline = time.monotonic() + 10
while time.monotonic() < deadline and not names <= set(found):
    time.sleep(0.05)
zc.close()
print(json.dumps(found))
"""


def zeroconf_find(names):
    result = run("/usr/bin/python3", "-c", ZEROCONF_CLIENT, *names, timeout=30)
    return json.loads(result.stdout.strip().splitlines()[-1])


def probe_added(probe, name, service_type, timeout=10):
    line = probe.wait_for(lambda l: l.startswith("added ") and l[6:].split("\t")[:2] == [name, service_type],
                          timeout)
    if line is None:
        return None
    fields = line[6:].split("\t")
    return {"host": fields[2], "address": fields[3], "port": int(fields[4]),
            "interface": int(fields[5]), "text": fields[6]}


def probe_removed(probe, name, service_type, timeout=10):
    return probe.wait_for(lambda l: l == f"removed {name}\t{service_type}", timeout) is not None


class Namespace:
    """The private D-Bus and avahi-daemon, started and stopped by this process."""

    def __init__(self, work):
        self.work = work
        self.dbus = None
        self.avahi = None

    def setup(self):
        run("mount", "-t", "tmpfs", "korvane-run", "/run")
        # An empty folder of static services: the machine's own are not announced here.
        os.makedirs(os.path.join(self.work, "services"))
        if os.path.isdir("/etc/avahi/services"):
            run("mount", "--bind", os.path.join(self.work, "services"), "/etc/avahi/services")
        os.makedirs("/run/dbus")
        os.makedirs("/run/avahi-daemon")
        run("hostname", HOST)
        run("ip", "link", "set", "lo", "up", "multicast", "on")
        run("ip", "link", "add", "kv0", "type", "veth", "peer", "name", "kv1")
        for link in ("kv0", "kv1"):
            run("ip", "link", "set", link, "up", "multicast", "on")
        # An IPv4 link-local address: kv0 is a place where an IPv4 service could go.
        run("ip", "addr", "add", "169.254.77.1/16", "dev", "kv0")
        with open(os.path.join(self.work, "dbus.conf"), "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""")
        with open(os.path.join(self.work, "avahi-daemon.conf"), "w") as f:
            f.write(f"""[server]
host-name={HOST}
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo,kv0
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
""")

    def wait_for_link_local(self):
        # kv0's IPv6 link-local address, once duplicate address detection is done.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            out = run("ip", "-6", "addr", "show", "dev", "kv0").stdout
            if "fe80" in out and "tentative" not in out:
                return True
            time.sleep(0.1)
        return False

    def start_dbus(self):
        self.dbus = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + os.path.join(self.work, "dbus.conf"), "--nofork",
             "--nopidfile", "--nosyslog"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists("/run/dbus/system_bus_socket"):
            if time.monotonic() > deadline:
                raise RuntimeError("dbus-daemon did not start")
            time.sleep(0.02)

    def start_avahi(self):
        self.avahi_log = open(os.path.join(self.work, "avahi.log"), "w")
        self.avahi = subprocess.Popen(
            ["avahi-daemon", "-f", os.path.join(self.work, "avahi-daemon.conf"), "--no-chroot",
             "--no-drop-root", "--no-rlimits", "--no-proc-title"],
            stdout=self.avahi_log, stderr=subprocess.STDOUT)
        # Ready once it answers a browse.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if run("avahi-browse", "-at", timeout=10, check_rc=False).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("avahi-daemon did not answer avahi-browse -at")

    def stop(self):
        for process in (self.avahi, self.dbus):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()


def case_no_responder(args, ns):
    # Without a system bus, then with one but no avahi-daemon on it.
    for stage in ("no D-Bus", "no avahi-daemon"):
        if stage == "no avahi-daemon":
            ns.start_dbus()
        synth = Synth(args.synth, "--name", NAME)
        try:
            line = synth.wait_for(lambda l: l.startswith(("not advertised: ", "advertised ")))
            check(line is not None and line.startswith("not advertised: no DNS-SD responder"),
                  f"{stage}: the server's report: {line!r}")
            status, info = host_info(synth.http_port)
            check(status == 200 and info["OSC_PORT"] == synth.osc_port,
                  f"{stage}: the server does not serve: {status} {info}")
        finally:
            synth.stop()
        probe = Lines(args.probe, "5")
        line = probe.wait_for(lambda l: l.startswith("failed "), 5)
        probe.stop()
        check(line is not None and "no DNS-SD responder" in line, f"{stage}: the browser's report: {line!r}")


def case_discovery(args, ns):
    probe = Lines(args.probe, "60")
    check(probe.wait_for(lambda l: l == "browsing") is not None, "the browser did not start")
    first = Synth(args.synth, "--name", NAME)
    # Once the first has printed its ports its services are with the daemon: the others
    # start at once, and their probing runs beside the first's.
    second = Synth(args.synth, "--name", NAME)
    held = Advertiser(args.probe, "held", 4000, 4001)
    publish = Lines("avahi-publish", "-s", "external tool", "_oscjson._tcp", "4321", "txtvers=1", "x=y")
    try:
        check(first.wait_for(lambda l: l == f"advertised {NAME}") is not None,
              f"advertised: the server's lines: {first.seen}")

        # avahi-browse, an independent client of the same daemon.
        for service_type, port in (("_oscjson._tcp", first.http_port), ("_osc._udp", first.osc_port)):
            entries = avahi_entries(service_type, NAME)
            check([(e[0], e[1], e[3], e[4], e[5], e[6]) for e in entries] ==
                  [("lo", "IPv4", HOST + ".local", "127.0.0.1", port, '"txtvers=1"')],
                  f"advertised: avahi-browse {service_type}: {entries}")

        # python3-zeroconf, a resolver of its own speaking mDNS on lo (the host's addresses
        # are the daemon's: ::1 beside 127.0.0.1).
        http_name = f"{NAME}._oscjson._tcp.local."
        osc_name = f"{NAME}._osc._udp.local."
        found = zeroconf_find([http_name, osc_name])
        for key, port in ((http_name, first.http_port), (osc_name, first.osc_port)):
            got = found.get(key)
            check(got is not None and got["port"] == port and got["server"] == HOST + ".local." and
                  "127.0.0.1" in got["addresses"] and got["text"] == {"txtvers": "1"},
                  f"advertised: zeroconf {key}: {got}")

        # Our browser: resolved, with the interface lo.
        lo_index = int(open("/sys/class/net/lo/ifindex").read())
        for service_type, port in (("_oscjson._tcp", first.http_port), ("_osc._udp", first.osc_port)):
            got = probe_added(probe, NAME, service_type)
            check(got == {"host": HOST + ".local", "address": "127.0.0.1", "port": port,
                          "interface": lo_index, "text": "txtvers=1"},
                  f"advertised: our browser {service_type}: {got}")
        if not failures:
            cases_passed.append("advertised")

        # The same name again: the responder's alternative, reported.
        before = len(failures)
        renamed = f"{NAME} #2"
        check(second.wait_for(lambda l: l == f"renamed {NAME} -> {renamed}") is not None and
              second.wait_for(lambda l: l == f"advertised {renamed}") is not None,
              f"collision: the second server's lines: {second.seen}")
        for service_type, port in (("_oscjson._tcp", second.http_port), ("_osc._udp", second.osc_port)):
            got = probe_added(probe, renamed, service_type)
            check(got is not None and got["port"] == port, f"collision: our browser {service_type}: {got}")
        names = sorted(e[2] for e in avahi_browse("_oscjson._tcp") if e[2].startswith(NAME))
        check(names == [NAME, renamed], f"collision: avahi-browse: {names}")
        if len(failures) == before:
            cases_passed.append("collision")

        # Stopped (SIGTERM ends its run; its advertiser withdraws on the way out). Beside
        # it, Stop withdraws while the program goes on (not the daemon's clean-up after a
        # client that has gone).
        before = len(failures)
        check(held.wait_for(lambda l: l == "advertised held") is not None, f"withdrawn: held: {held.seen}")
        check(probe_added(probe, "held", "_oscjson._tcp") is not None, "withdrawn: held not seen")
        held.command("stop")
        check(second.stop() == 0, "withdrawn: the second server's exit")
        second = None
        for service_type in ("_oscjson._tcp", "_osc._udp"):
            check(probe_removed(probe, renamed, service_type), f"withdrawn: our browser, {service_type}: {probe.seen}")
        names = sorted(e[2] for e in avahi_browse("_oscjson._tcp") if e[2].startswith(NAME))
        check(names == [NAME], f"withdrawn: avahi-browse: {names}")
        check(not probe_removed(probe, NAME, "_oscjson._tcp", 0), "withdrawn: the first server removed too")
        check(held.wait_for(lambda l: l == "stopped") is not None, f"withdrawn: held: {held.seen}")
        check(probe_removed(probe, "held", "_oscjson._tcp") and probe_removed(probe, "held", "_osc._udp"),
              f"withdrawn: held, once stopped: {probe.seen[-4:]}")
        check(held.process.poll() is None, "withdrawn: the advertiser's program ended")
        if len(failures) == before:
            cases_passed.append("withdrawn")

        # Announced by another program of this host.
        before = len(failures)
        got = probe_added(probe, "external tool", "_oscjson._tcp")
        check(got is not None and got["port"] == 4321 and sorted(got["text"].split(",")) == ["txtvers=1", "x=y"],
              f"published: our browser: {got}")
        # korvane-query list: both servers, each once; avahi-publish's on every interface,
        # so its address is whichever resolved first.
        listed = run(args.query, "list", "--timeout", "1", timeout=20)
        lines = listed.stdout.splitlines()
        expected = f"{NAME}\t{HOST}.local\thttp://127.0.0.1:{first.http_port}\tosc.udp://127.0.0.1:{first.osc_port}"
        external = [line.split("\t") for line in lines if line.startswith("external tool\t")]
        check(expected in lines and len(lines) == 2 and len(external) == 1 and
              external[0][1] == HOST + ".local" and external[0][2].endswith(":4321") and external[0][3] == "-",
              f"published: korvane-query list: {lines} {listed.stderr!r}")
        publish.stop()
        check(probe_removed(probe, "external tool", "_oscjson._tcp"), f"published: removal: {probe.seen[-3:]}")
        if len(failures) == before:
            cases_passed.append("published")
    finally:
        if second is not None:
            second.stop()
        held.close()
        publish.stop()
        first.stop()
        probe.stop()


# Announces a service without probing first (a cooperating responder's shortcut): on the
# network, a record that contradicts an established one.
ZEROCONF_RIVAL = r"""
import socket, sys, time
from zeroconf import IPVersion, ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
info = ServiceInfo("_oscjson._tcp.local.", sys.argv[1] + "._oscjson._tcp.local.", port=9,
                   addresses=[socket.inet_aton("127.0.0.1")], server="rival.local.",
                   properties={"txtvers": "1"})
zc.register_service(info, cooperating_responders=True)
time.sleep(float(sys.argv[2]))
zc.close()
"""


def case_later_collision(args, ns):
    # The name is ours on the network, then another responder announces it: the entry
    # group's callback reports the collision, and the advertiser moves to another name.
    before = len(failures)
    contested = Advertiser(args.probe, "contested", 4100, 4101)
    try:
        check(contested.wait_for(lambda l: l == "advertised contested") is not None,
              f"later collision: {contested.seen}")
        rival = subprocess.Popen(["/usr/bin/python3", "-c", ZEROCONF_RIVAL, "contested", "30"])
        check(contested.wait_for(lambda l: l == "renamed contested -> contested #2") is not None and
              contested.wait_for(lambda l: l == "advertised contested #2") is not None,
              f"later collision: {contested.seen}")
        rival.terminate()
        rival.wait(10)
    finally:
        contested.close()
    if len(failures) == before:
        cases_passed.append("later-collision")


def case_interfaces(args, ns):
    before = len(failures)
    if not check(ns.wait_for_link_local(), "interfaces: kv0 has no IPv6 link-local address"):
        return
    # The daemon must know kv0 before the control below can show it.
    time.sleep(0.5)
    loopback = Synth(args.synth, "--name", "on loopback")
    anywhere = Synth(args.synth, "--name", "everywhere", "--bind", "::")
    try:
        for synth, name in ((loopback, "on loopback"), (anywhere, "everywhere")):
            check(synth.wait_for(lambda l: l == f"advertised {name}") is not None,
                  f"interfaces: {name}: {synth.seen}")
        # A server bound to 127.0.0.1 is on lo only; the one on :: reaches kv0 too, which
        # shows that the daemon would announce there.
        interfaces = {name: sorted({e[0] for e in avahi_entries("_oscjson._tcp", name)})
                      for name in ("on loopback", "everywhere")}
        deadline = time.monotonic() + 10
        while "kv0" not in interfaces["everywhere"] and time.monotonic() < deadline:
            time.sleep(0.2)
            interfaces["everywhere"] = sorted({e[0] for e in avahi_entries("_oscjson._tcp", "everywhere")})
        check(interfaces["on loopback"] == ["lo"], f"interfaces: bound to 127.0.0.1: {interfaces}")
        check("kv0" in interfaces["everywhere"], f"interfaces: bound to :: (the control): {interfaces}")
    finally:
        loopback.stop()
        anywhere.stop()
    if len(failures) == before:
        cases_passed.append("interfaces")


def case_responder_gone(args, ns):
    # The daemon ends while the services are announced: the advertiser reports it.
    before = len(failures)
    held = Advertiser(args.probe, "orphan", 4200, 4201)
    try:
        check(held.wait_for(lambda l: l == "advertised orphan") is not None, f"responder gone: {held.seen}")
        ns.avahi.terminate()
        ns.avahi.wait(10)
        line = held.wait_for(lambda l: l.startswith("failed "))
        check(line is not None and "responder failed" in line, f"responder gone: {held.seen}")
    finally:
        held.close()
    if len(failures) == before:
        cases_passed.append("responder-gone")


def inside(args):
    work = "/run/korvane-discovery"
    ns = Namespace(work)
    try:
        ns.setup()
        before = len(failures)
        case_no_responder(args, ns)
        if len(failures) == before:
            cases_passed.append("no-responder")
        ns.start_avahi()
        case_discovery(args, ns)
        case_later_collision(args, ns)
        case_interfaces(args, ns)
        case_responder_gone(args, ns)
    finally:
        ns.stop()
        if failures and os.path.exists(os.path.join(work, "avahi.log")):
            print("avahi-daemon's log:\n" + open(os.path.join(work, "avahi.log")).read())
    for failure in failures:
        print("FAIL:", failure)
    print("passed:", " ".join(cases_passed))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--synth", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--query", required=True, help="korvane-query")
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if args.inside:
        return inside(args)

    for program in ("unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish"):
        if shutil.which(program) is None:
            print(f"skipped: {program} is missing")
            return SKIP
    if not os.path.exists("/usr/bin/python3") or run("/usr/bin/python3", "-c", "import zeroconf",
                                                      check_rc=False).returncode != 0:
        print("skipped: /usr/bin/python3 has no zeroconf (python3-zeroconf)")
        return SKIP
    probe = subprocess.run(["unshare", "-n", "-m", "-u", "-p", "-f", "--mount-proc", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        print("skipped: cannot create network, mount, UTS and PID namespaces: " + probe.stderr.strip())
        return SKIP
    # A PID namespace of its own too: whatever the run leaves is ended with it.
    return subprocess.run(["unshare", "-n", "-m", "-u", "-p", "-f", "--mount-proc", sys.executable,
                           os.path.abspath(__file__), "--inside", "--synth", args.synth,
                           "--probe", args.probe, "--query", args.query]).returncode


if __name__ == "__main__":
    sys.exit(main())
