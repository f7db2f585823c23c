"""Crowds for the kernel's neighbour (ARP) table, which is one for the whole
machine, for tests that run in the scanner namespace of the test LAN: what
another program may leave in the table while a scan runs."""

import contextlib
import json
import os
import select
import subprocess
import sys

import pytest

NETNS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "netns")
sys.path.insert(0, NETNS)
from lan import end_process  # noqa: E402
from neighbour_flood import pin  # noqa: E402

FLOOD_SH = os.path.join(NETNS, "neighbour_flood.sh")
# Raised so that every one of the program's 1,020 addresses holds an entry:
# with the default buffer only about half of them do.
FLOOD_SNDBUF = 4 * 1024 * 1024
PERMANENT_LINK = "crowd0"


def own_entries(link):
    shown = subprocess.run(["ip", "-4", "neigh", "show", "dev", link], capture_output=True,
                           text=True).stdout
    return len(shown.splitlines())


@contextlib.contextmanager
def permanent_entries(count):
    """`count` permanent neighbour entries in this namespace, on a veth pair of
    its own without any IPv4 address: the scans' networks stay as they were,
    and the kernel does not bound such entries, but they are in the table's
    count. Removed with the link on exit. Yields the namespaces the crowd
    holds its entries in besides this one: none."""
    subprocess.run(["ip", "link", "add", PERMANENT_LINK, "type", "veth", "peer", "name",
                    PERMANENT_LINK + "p"], check=True)
    try:
        for link in (PERMANENT_LINK + "p", PERMANENT_LINK):
            subprocess.run(["ip", "link", "set", link, "up"], check=True)
        pin(PERMANENT_LINK, [f"10.201.{i >> 8}.{i & 255}" for i in range(1, count + 1)])
        made = own_entries(PERMANENT_LINK)
        assert made == count, f"{made} of {count} permanent entries made"
        yield []
    finally:
        subprocess.run(["ip", "link", "del", PERMANENT_LINK], check=False)


class CrowdProgram:
    """A program of neighbour_flood.sh while it runs: the namespaces it holds
    its entries in (its own, the runner's one child), and once it has ended
    what it printed after "ready"."""

    def __init__(self, namespaces):
        self.namespaces = namespaces
        self.output = None
        self.counts = None


@contextlib.contextmanager
def crowd_program(command, args=(), start_timeout=30.0):
    """Runs `neighbour_flood.sh command args`: running once it printed
    "ready", ended by its pid on exit, which removes its namespaces."""
    env = dict(os.environ, OREMIND_PYTHON=sys.executable)
    runner = subprocess.Popen([FLOOD_SH, command, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = ""
        if select.select([runner.stdout], [], [], start_timeout)[0]:
            line = runner.stdout.readline().strip()
        if line != "ready":
            end_process(runner, timeout=15.0)
            raise RuntimeError(f"neighbour_flood.sh {command} did not start ({line!r}): "
                               f"{runner.stderr.read()}")
        with open(f"/proc/{runner.pid}/task/{runner.pid}/children", encoding="ascii") as f:
            (program,) = f.read().split()
        crowd = CrowdProgram([f"/proc/{program}/ns/net"])
        yield crowd
        end_process(runner, timeout=15.0)
        crowd.output = runner.stdout.read()
    finally:
        end_process(runner, timeout=15.0)
        runner.stdout.close()
        runner.stderr.close()


@contextlib.contextmanager
def neighbour_flood(sndbuf=FLOOD_SNDBUF):
    """Another program that keeps the table full, in namespaces of its own.
    Yields the namespace it holds its entries in."""
    with crowd_program("run", ["--sndbuf", str(sndbuf)]) as flood:
        yield flood.namespaces


@contextlib.contextmanager
def neighbour_trickle():
    """Another program's everyday use of the table, in namespaces of its own
    (neighbour_trickle.py): 24 permanent entries, and a new entry every
    0.2 s. Yields its CrowdProgram; once the block has ended, `counts` holds
    what it counted of its pings (sent, refused, refused_at, ...)."""
    with crowd_program("trickle") as trickle:
        yield trickle
    lines = trickle.output.splitlines()
    if not lines:
        raise RuntimeError("neighbour_flood.sh trickle ended without its counts")
    trickle.counts = json.loads(lines[-1])


# What the scans of the test LAN run beside: entries the kernel does not bound,
# and another program that keeps the table full.
CROWDS = [
    pytest.param(lambda: permanent_entries(1100), id="permanent_entries"),
    pytest.param(neighbour_flood, id="kept_full_by_another_program"),
]
