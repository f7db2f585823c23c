"""Fixtures of the oremind-scan tests. They run inside the scanner namespace
of the test LAN (tests/fakes/netns/lan.sh run): the tool pings every address
of every local network, so it must never see the machine's real ones.

    scanner  br0 10.77.0.1/29
    h2 .2, h3 .3   answer pings (nothing listens on h3)
    h4 .4, h6 .6   ignore pings
    .5             nobody
"""

import dataclasses
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

import judged_scan
from wide_scan import TableWatch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes", "netns"))
from lan import FarNetwork, HostProcess, echo_traffic, host_argv  # noqa: E402

NETNS_RUN = os.path.join(HERE, "..", "netns_run.sh")
STATUS_PAGE = [{"target": "/v1/status", "body": "{}", "content_type": "application/json"}]
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# The wide farm network: a /20 of 1,200 hosts behind address resolution.
WIDE_NETWORK = "10.99.0.0/20"
WIDE_HOSTS = 1200
# With the default table such a scan takes about a minute, for the entries of
# hosts that answer stay for half a minute; a sanitizer build on a small
# machine takes longer.
WIDE_TIMEOUT = 300


@pytest.fixture(scope="session", autouse=True)
def lan():
    """The test LAN's script, after checking that this is its scanner."""
    if os.environ.get("OREMIND_LAN") != "lan":
        pytest.fail("the scan tests run inside 'tests/fakes/netns/lan.sh run' (see tests/e2e/CMakeLists.txt)")
    return os.environ["OREMIND_LAN_SH"]


@pytest.fixture(scope="session")
def scan_bin(build):
    return os.path.join(build["bin_dir"], "oremind-scan")


class Scan:
    def __init__(self, status, stdout, stderr, ended):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.ended = ended  # time.monotonic() when the tool had ended

    def lines(self):
        return self.stdout.decode().splitlines()


@pytest.fixture
def run_scan(lan, scan_bin):
    """Runs oremind-scan to its end: `outer` wraps the whole run (a namespace
    of its own), `inner` the tool alone (another user, a limit). The guard
    checks, in the namespace the tool will scan, that it holds only the
    addresses of `shape` right before the tool starts."""

    def run(shape="lan", outer=(), inner=(), binary=None, timeout=judged_scan.STALL_BOUND):
        argv = [*outer, "sh", "-c", '"$0" guard "$1" && shift && exec "$@"', lan, shape,
                *inner, binary or scan_bin]
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(timeout=timeout)
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        return Scan(proc.returncode, out, err.decode("utf-8", "replace"), time.monotonic())

    return run


def judged_run(action, lines=(judged_scan.TABLE_STALL, judged_scan.REFUSAL_STALL), crowd=()):
    """Runs `action`, which runs oremind-scan on the test LAN, and returns its
    Scan; a run that gave up with one of the stall `lines` while other
    programs kept the kernel's neighbour table full skips the test (see
    judged_scan.judged)."""
    return judged_scan.judged(action,
                              lambda scan: judged_scan.stalled(scan.status, scan.stderr, lines),
                              crowd)


@dataclasses.dataclass
class WideRun:
    """An oremind-scan run of the wide farm network (wide_scan): the far
    hosts' addresses, the Scan, the TableWatch over it, its seconds, and the
    echo traffic (lan.echo_traffic) before and after it."""
    addresses: list
    scan: Scan
    table: TableWatch
    seconds: float
    traffic_before: dict
    traffic_after: dict

    def found(self):
        """The addresses the tool named, once check_answer has passed."""
        return self.scan.lines()[4:]

    def check_answer(self):
        """The tool ended saying that it found instances, and nothing else."""
        lines = self.scan.lines()
        assert (self.scan.status, self.scan.stderr) == (1, ""), lines[:4]
        assert lines[:4] == ["Range scan ...", "Instance scan ...",
                             "Error: Oremind instances found!", "Present on the following devices:"]


@pytest.fixture
def wide_scan(run_scan, fake_web):
    """Runs oremind-scan on the wide farm network, every host of which serves
    a status page, under a TableWatch that counts the namespaces `crowd` as
    the test's own; returns its WideRun."""

    def run(crowd=()):
        with FarNetwork(WIDE_NETWORK, WIDE_HOSTS) as far:
            fake_web(STATUS_PAGE, "0.0.0.0", 8080, username="", password="", mode="no_challenge",
                     netns_exec=host_argv("far", []))
            before = echo_traffic()
            with TableWatch(crowd) as table:
                scan = run_scan(shape="far20", timeout=WIDE_TIMEOUT)
            return WideRun(far.addresses, scan, table, scan.ended - table.start, before,
                           echo_traffic())

    return run


@pytest.fixture
def status_server(fake_web):
    """Starts fake status servers: fake_http_server with the page /v1/status
    in `host` ("scanner" or a fake host), on all its addresses."""

    def start(host, mode="no_challenge", port=8080):
        netns_exec = None if host == "scanner" else host_argv(host, [])
        return fake_web(STATUS_PAGE, "0.0.0.0", port, username="", password="", mode=mode,
                        netns_exec=netns_exec)

    return start


def wait_accepting(address, port, process, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"the program behind {address}:{port} ended")
        try:
            with socket.create_connection((address, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing accepts on {address}:{port}")


@pytest.fixture
def oremind_in_h2(oremind_bin, tmp_path):
    """The real service in h2, on its default address and port."""
    config = tmp_path / "oremind.json"
    config.write_text("{}", encoding="utf-8")
    log_path = tmp_path / "oremind.log"
    with open(log_path, "wb") as log:
        service = HostProcess("h2", [oremind_bin, "-c", str(config)], stdout=log,
                              stderr=subprocess.STDOUT)
    try:
        try:
            wait_accepting("10.77.0.2", 8080, service.proc)
        except AssertionError as e:
            raise AssertionError(f"{e}; its output:\n{log_path.read_text(errors='replace')}") from None
        yield service
    finally:
        service.end()


@pytest.fixture
def nobody_copy(scan_bin):
    """A copy of the tool that the user nobody can reach and run: pytest's
    tmp_path is 0700, and the build tree may be closed to other users."""
    folder = tempfile.mkdtemp(prefix="oremind-scan-")
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, "oremind-scan")
    shutil.copy(scan_bin, copy)
    os.chmod(copy, 0o755)
    yield copy
    shutil.rmtree(folder)


@pytest.fixture
def bridge_23(lan):
    """The scanner's bridge at 10.77.0.1/23 instead of /29 for one test. The
    LAN's hosts stay on the link; the rest of the /23 is reached through h2 as
    a gateway, whose neighbour entry is permanent, rather than resolved
    address by address: the kernel's neighbour table is one for the whole
    machine, and the test is not about it. h2 drops what is not its own.
    The bridge never goes without an address meanwhile: the kernel would
    flush its neighbour entries, the LAN hosts' permanent ones included."""
    try:
        subprocess.run(["ip", "addr", "add", "10.77.0.1/23", "dev", "br0", "noprefixroute"],
                       check=True)
        subprocess.run(["ip", "addr", "del", "10.77.0.1/29", "dev", "br0"], check=True)
        subprocess.run(["ip", "route", "add", "10.77.0.0/29", "dev", "br0"], check=True)
        subprocess.run(["ip", "route", "add", "10.77.0.0/23", "via", "10.77.0.2", "dev", "br0"],
                       check=True)
        yield
    finally:
        subprocess.run(["ip", "addr", "add", "10.77.0.1/29", "dev", "br0"], capture_output=True)
        subprocess.run(["ip", "addr", "del", "10.77.0.1/23", "dev", "br0"], capture_output=True)
        subprocess.run(["ip", "route", "del", "10.77.0.0/29", "dev", "br0"], capture_output=True)
        subprocess.run(["ip", "route", "del", "10.77.0.0/23"], capture_output=True)
        shown = subprocess.run(["ip", "-4", "-o", "addr", "show", "dev", "br0"],
                               capture_output=True, text=True).stdout.split()
        assert shown.count("10.77.0.1/29") == 1 and "10.77.0.1/23" not in shown, shown
        permanent = subprocess.run(["ip", "neigh", "show", "dev", "br0", "nud", "permanent"],
                                   capture_output=True, text=True).stdout
        assert len(permanent.splitlines()) == 4, permanent


@pytest.fixture
def dropping_bridge(lan):
    """The scanner's bridge drops everything sent on it, with an error to the
    sender: a queue of no packets. To the tool each request looks as one the
    kernel refuses for lack of room (ENOBUFS), as in a neighbour table that
    has none; nothing outside the test LAN changes."""
    subprocess.run(["tc", "qdisc", "replace", "dev", "br0", "root", "pfifo", "limit", "0"],
                   check=True)
    try:
        yield
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "br0", "root"], capture_output=True)


@pytest.fixture
def refusing_h3(lan):
    """Every IPv4 packet the scanner sends to h3 is dropped on br0 by a queue
    that holds nothing, with an error to the sender (ENOBUFS); the rest of the
    bridge's traffic passes. h3's neighbour entry exists (a permanent one):
    the table has room, the kernel refuses h3's echo requests all the same."""
    tc = ["tc", "-batch", "-"]
    commands = ("qdisc add dev br0 root handle 1: htb default 10\n"
                "class add dev br0 parent 1: classid 1:10 htb rate 1gbit\n"
                "class add dev br0 parent 1: classid 1:20 htb rate 1gbit\n"
                "qdisc add dev br0 parent 1:20 handle 20: pfifo limit 0\n"
                "filter add dev br0 parent 1: protocol ip prio 1 u32 match ip dst 10.77.0.3/32 "
                "flowid 1:20\n")
    try:
        subprocess.run(tc, input=commands, text=True, capture_output=True, check=True)
        yield
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "br0", "root"], capture_output=True)
