"""The namespace LAN itself: its hosts behave as the tests expect, nothing is
left behind on any exit, and the guard refuses a namespace with other
addresses. Needs root; creates its own namespaces through lan.sh and unshare."""

import os
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
LAN_SH = os.path.join(HERE, "lan.sh")

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")


def lan(*argv, **kwargs):
    return subprocess.run([LAN_SH, *argv], capture_output=True, text=True, timeout=120, **kwargs)


def namespaces_of(run_id):
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in names.splitlines() if line.startswith(run_id + "-")]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# Runs inside the scanner namespace: prints the run id, then one line per check.
PROBE = r"""
import os, socket, select, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import lan
print(os.environ["OREMIND_LAN_ID"], flush=True)

def ping(address, wait=0.2):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    s.connect((address, 0))
    s.send(bytes.fromhex("0800f7fe00010000"))
    end = time.monotonic() + wait
    while (left := end - time.monotonic()) > 0:
        if select.select([s], [], [], left)[0]:
            data = s.recv(1024)
            if data[(data[0] & 15) * 4] == 0:
                return True
    return False

before = lan.out_echos()
for host in ("10.77.0.1", "10.77.0.2", "10.77.0.3", "10.77.0.4", "10.77.0.5", "10.77.0.6"):
    print("ping", host, ping(host), flush=True)
print("out_echos", lan.out_echos() - before, flush=True)
try:
    socket.create_connection(("10.77.0.3", 4028), timeout=2)
    print("h3 connect accepted")
except ConnectionRefusedError:
    print("h3 connect refused")
def addresses(argv):
    out = subprocess.run(argv, capture_output=True, text=True).stdout
    return sorted(line.split()[3] for line in out.splitlines())

print("h2 addresses", addresses(lan.host_argv("h2", ["ip", "-4", "-o", "addr"])))
print("own addresses", addresses(["ip", "-4", "-o", "addr"]))
"""


def test_the_lan_hosts_answer_as_described_and_nothing_is_left():
    result = lan("run", sys.executable, "-c", PROBE, HERE)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    run_id = lines[0]
    assert lines[1:] == [
        "ping 10.77.0.1 True",
        "ping 10.77.0.2 True",
        "ping 10.77.0.3 True",
        "ping 10.77.0.4 False",
        "ping 10.77.0.5 False",
        "ping 10.77.0.6 False",
        "out_echos 6",
        "h3 connect refused",
        "h2 addresses ['10.77.0.2/29', '127.0.0.1/8']",
        "own addresses ['10.77.0.1/29', '127.0.0.1/8']",
    ]
    assert namespaces_of(run_id) == []


def test_the_commands_status_is_kept_and_a_failure_still_tears_down():
    result = lan("run", "sh", "-c", 'echo "$OREMIND_LAN_ID"; exit 7')
    assert result.returncode == 7
    assert namespaces_of(result.stdout.strip()) == []


def test_sigterm_ends_the_processes_in_the_hosts_and_tears_down():
    proc = subprocess.Popen(
        [LAN_SH, "run", "sh", "-c",
         'echo "$OREMIND_LAN_ID"; "$OREMIND_LAN_SH" exec h2 sleep 60 & sleep 60'],
        stdout=subprocess.PIPE, text=True)
    try:
        run_id = proc.stdout.readline().strip()
        deadline = time.monotonic() + 10
        pids = []
        while time.monotonic() < deadline and len(pids) < 1:
            pids = subprocess.run(["ip", "netns", "pids", run_id + "-h2"], capture_output=True,
                                  text=True).stdout.split()
            time.sleep(0.05)
        assert pids, "the process in h2 did not start"
        os.kill(proc.pid, signal.SIGTERM)
        assert proc.wait(timeout=20) == 143
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
    assert namespaces_of(run_id) == []
    assert not any(alive(int(pid)) for pid in pids)


def test_a_run_in_another_pid_namespace_sweeps_only_the_namespaces_of_dead_runs():
    # Runs are started in PID namespaces of their own, where the pids of other
    # runs mean nothing: a live run must survive their sweep, a dead one not.
    proc = subprocess.Popen([LAN_SH, "run", "sh", "-c", 'echo "$OREMIND_LAN_ID"; exec sleep 60'],
                            stdout=subprocess.PIPE, text=True)
    sleeper = []
    try:
        run_id = proc.stdout.readline().strip()
        sleeper = subprocess.run(["ip", "netns", "pids", run_id + "-scanner"], capture_output=True,
                                 text=True).stdout.split()
        in_pid_namespace = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--",
                            LAN_SH, "run", "true"]
        assert subprocess.run(in_pid_namespace, timeout=120).returncode == 0
        assert len(namespaces_of(run_id)) == 5

        os.kill(proc.pid, signal.SIGKILL)  # no teardown
        proc.wait()
        assert subprocess.run(in_pid_namespace, timeout=120).returncode == 0
        assert namespaces_of(run_id) == []
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        for pid in sleeper:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_the_links_namespace():
    result = lan("links", "ip", "-4", "-o", "addr")
    assert result.returncode == 0, result.stderr
    by_link = {}
    for line in result.stdout.splitlines():
        fields = line.split()
        by_link.setdefault(fields[1], []).append(fields[3])
    assert by_link == {
        "lo": ["127.0.0.1/8"],
        "d0": ["192.0.2.10/24", "192.0.2.20/24"],
        "d1": ["198.51.100.1/30"],
        "d2": ["203.0.113.5/32"],
        "d3": ["203.0.113.129/25"],
    }


@pytest.mark.parametrize("mode, bridge, extra, refused", [
    ("lan", "10.77.0.1/29", "", False),
    ("lan", "10.77.0.1/29", "ip addr add 10.99.0.1/24 dev x0", True),
    ("lan", "10.77.0.1/29", "ip addr add 10.77.0.2/29 dev x0", True),
    ("lan", "10.77.0.1/23", "", True),
    ("lan23", "10.77.0.1/23", "", False),
])
def test_the_guard_refuses_any_other_address(mode, bridge, extra, refused):
    # A private namespace that looks like the scanner, plus `extra`.
    script = ("ip link set lo up && ip link add x0 type bridge && "
              "ip addr add %s dev x0 && %s %s guard %s"
              % (bridge, extra + " &&" if extra else "", LAN_SH, mode))
    result = subprocess.run(["unshare", "--net", "sh", "-c", script], capture_output=True,
                            text=True, timeout=30)
    assert (result.returncode != 0) == refused, result.stderr
    assert ("refusing to run" in result.stderr) == refused
