"""Crowds for the kernel's neighbour (ARP) table, which is one for the whole
machine, for tests that run in the scanner namespace of the test LAN: what
another program may leave in the table while a scan runs."""

import contextlib
import os
import select
import subprocess
import sys

import pytest

NETNS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "netns")
sys.path.insert(0, NETNS)
from lan import end_process  # noqa: E402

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
        lines = [f"neigh replace 10.201.{i >> 8}.{i & 255} lladdr 02:c0:00:00:{i >> 8:02x}:{i & 255:02x}"
                 f" dev {PERMANENT_LINK} nud permanent" for i in range(1, count + 1)]
        subprocess.run(["ip", "-batch", "-"], input="\n".join(lines) + "\n", text=True, check=True)
        made = own_entries(PERMANENT_LINK)
        assert made == count, f"{made} of {count} permanent entries made"
        yield []
    finally:
        subprocess.run(["ip", "link", "del", PERMANENT_LINK], check=False)


@contextlib.contextmanager
def neighbour_flood(sndbuf=FLOOD_SNDBUF, start_timeout=30.0):
    """Another program that keeps the table full, in namespaces of its own
    (neighbour_flood.sh): running once its first round went out, ended by its
    pid on exit, which removes its namespaces. Yields the namespace it holds
    its entries in: its program's, the runner's one child."""
    env = dict(os.environ, OREMIND_PYTHON=sys.executable)
    runner = subprocess.Popen([FLOOD_SH, "run", "--sndbuf", str(sndbuf)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = ""
        if select.select([runner.stdout], [], [], start_timeout)[0]:
            line = runner.stdout.readline().strip()
        if line != "ready":
            end_process(runner, timeout=15.0)
            raise RuntimeError(f"neighbour_flood.sh did not start ({line!r}): {runner.stderr.read()}")
        with open(f"/proc/{runner.pid}/task/{runner.pid}/children", encoding="ascii") as f:
            (program,) = f.read().split()
        yield [f"/proc/{program}/ns/net"]
    finally:
        end_process(runner, timeout=15.0)
        runner.stdout.close()
        runner.stderr.close()


# What the scans of the test LAN run beside: entries the kernel does not bound,
# and another program that keeps the table full.
CROWDS = [
    pytest.param(lambda: permanent_entries(1100), id="permanent_entries"),
    pytest.param(neighbour_flood, id="kept_full_by_another_program"),
]
