"""Helpers for Python tests that run inside a namespace of lan.sh: start
fakes in the fake hosts, read the ICMP counters, run the ICMP responder.

    from lan import host_argv, HostProcess, out_echos
    miner = HostProcess("h2", [fake_tcp_miner, "--address", "10.77.0.2", "--port", "4028"])
    ...
    miner.end()
"""

import contextlib
import ipaddress
import os
import random
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
LAN_SH = os.path.join(HERE, "lan.sh")
RESPONDER = os.path.join(HERE, "icmp_responder.py")
HOSTS = ("scanner", "h2", "h3", "h4", "h6", "far")


def inside(mode="lan"):
    """True inside 'lan.sh run' (mode "lan") or 'lan.sh links' ("links")."""
    return os.environ.get("OREMIND_LAN") == mode


def host_argv(host, argv):
    """The command line that runs argv in the namespace of host."""
    if host not in HOSTS:
        raise ValueError("unknown host %r" % host)
    return [os.environ.get("OREMIND_LAN_SH", LAN_SH), "exec", host, *argv]


def snmp_counters(host="scanner", group="Icmp"):
    """The counters of `group` ("Icmp", "Ip", ...) of /proc/net/snmp of
    host's namespace."""
    if host == "scanner":
        with open("/proc/net/snmp", encoding="ascii") as f:
            text = f.read()
    else:
        text = subprocess.run(host_argv(host, ["cat", "/proc/net/snmp"]), check=True,
                              capture_output=True, text=True).stdout
    rows = [line.split()[1:] for line in text.splitlines() if line.startswith(group + ":")]
    return dict(zip(rows[0], map(int, rows[1])))


def icmp_counters(host="scanner"):
    """The "Icmp:" counters of /proc/net/snmp of host's namespace."""
    return snmp_counters(host, "Icmp")


def out_echos(host="scanner"):
    """Echo requests sent so far from host's namespace (every ping counts one)."""
    return icmp_counters(host)["OutEchos"]


@contextlib.contextmanager
def refusing_route(address, kind="blackhole"):
    """A route of `kind` (blackhole, unreachable, prohibit) for `address` in
    the current namespace while the block runs: the kernel refuses at once
    whatever is sent to it (a blackhole with EINVAL)."""
    subprocess.run(["ip", "route", "add", kind, address + "/32"], check=True)
    try:
        yield
    finally:
        subprocess.run(["ip", "route", "del", address + "/32"], check=False)


def end_process(proc, timeout=5.0):
    """Ends a process started here by its pid: SIGTERM, then SIGKILL once
    `timeout` has passed."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


class HostProcess:
    """A program running in a fake host's namespace, ended by its pid.
    `ip netns exec` replaces itself with the program, so the pid is its own."""

    def __init__(self, host, argv, **popen_args):
        popen_args.setdefault("stdout", subprocess.PIPE)
        popen_args.setdefault("text", True)
        self.proc = subprocess.Popen(host_argv(host, argv), **popen_args)

    @property
    def pid(self):
        return self.proc.pid

    def readline(self):
        return self.proc.stdout.readline().rstrip("\n")

    def end(self, timeout=5.0):
        end_process(self.proc, timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.end()


def start_responder(mode, *extra, python=sys.executable):
    """The raw ICMP responder in h6 (see icmp_responder.py), listening."""
    responder = HostProcess("h6", [python, RESPONDER, "--mode", mode, *extra])
    line = responder.readline()
    if line != "ready":
        responder.end()
        raise RuntimeError("ICMP responder did not start: %r" % line)
    return responder


def echo_traffic(far_host="far"):
    """Echo requests that reached `far_host` and echo replies that came back
    to the scanner, so far: a host a scan missed although both went through
    was answered later than the scan waited (a loaded machine), not dropped
    for lack of room. And the scanner's sends the kernel discarded, such as
    those it refused an entry in a full neighbour table: a raw socket is not
    told of that unless it asked for errors (IP_RECVERR)."""
    return {"requests_there": icmp_counters(far_host)["InEchos"],
            "replies_back": icmp_counters()["InEchoReps"],
            "discarded_here": snmp_counters("scanner", "Ip")["OutDiscards"]}


class FarNetwork:
    """A far network of `count` hosts behind a veth pair of the scanner, with
    address resolution as on a real farm LAN (lan.sh far): the scanner is the
    first host address of `network`, the hosts are spread over the rest
    (seeded, so every run has the same ones). Run programs in it as host
    "far"; it is removed, its programs ended, on exit."""

    def __init__(self, network, count, seed=1):
        net = ipaddress.ip_network(network)
        candidates = [str(a) for a in net.hosts()][1:]
        self.addresses = sorted(random.Random(seed).sample(candidates, count),
                                key=ipaddress.ip_address)
        self.scanner = str(next(net.hosts()))
        self.network = str(net.network_address)
        self._prefix = net.prefixlen

    def __enter__(self):
        with tempfile.NamedTemporaryFile("w", prefix="far-", suffix=".txt", delete=False) as f:
            f.write("\n".join(self.addresses) + "\n")
            path = f.name
        try:
            subprocess.run([os.environ.get("OREMIND_LAN_SH", LAN_SH), "far", "up",
                            f"{self.scanner}/{self._prefix}", path], check=True)
        finally:
            os.unlink(path)
        return self

    def __exit__(self, *exc):
        subprocess.run([os.environ.get("OREMIND_LAN_SH", LAN_SH), "far", "down"], check=False)
