"""Scans against the real oremind in the scanner namespace at its limits:
what clients that give up leave behind in a large network, and what a scan
without open files to spare answers."""

import os
import re
import subprocess
import time

import pytest

from conftest import (connect, cut_short, get, judged_web_scan, raw_request, read_response,
                      wait_listening)
from judged_scan import SCAN_ANSWER
from missed_echo import until_found

BIG_LINK = "oremind-big"
BIG_NETWORK = "10.96.0.0"  # a /12: about a million hosts, none of them there
GATEWAY = "10.96.0.2"
GATEWAY_MAC = "02:96:00:00:00:02"


@pytest.fixture
def big_link():
    """A link on 10.96.0.1/12 in the scanner namespace; pings into it are
    never answered. The network is reached through a gateway with a permanent
    neighbour entry, not resolved address by address: the kernel's neighbour
    table is one for the whole machine, and this test is not about it. A veth
    pair whose peer has no address."""
    subprocess.run(["ip", "link", "add", BIG_LINK, "type", "veth", "peer", "name", BIG_LINK + "p"],
                   check=True)
    try:
        subprocess.run(["ip", "link", "set", BIG_LINK + "p", "up"], check=True)
        subprocess.run(["ip", "addr", "add", "10.96.0.1/12", "dev", BIG_LINK, "noprefixroute"],
                       check=True)
        subprocess.run(["ip", "link", "set", BIG_LINK, "up"], check=True)
        subprocess.run(["ip", "neigh", "replace", GATEWAY, "lladdr", GATEWAY_MAC, "dev", BIG_LINK,
                        "nud", "permanent"], check=True)
        subprocess.run(["ip", "route", "add", BIG_NETWORK + "/12", "via", GATEWAY, "dev", BIG_LINK,
                        "onlink"], check=True)
        yield BIG_NETWORK
    finally:
        subprocess.run(["ip", "link", "del", BIG_LINK], check=False)


def sockets_of(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_scans_whose_clients_hang_up_free_what_they_hold(start_service, config_file, big_link):
    # Under ASan freed memory waits in a quarantine and is kept from the
    # system: without them, the RSS shows what the service really holds.
    asan = os.environ.get("ASAN_OPTIONS", "")
    svc = start_service("-c", str(config_file({})), "-b", "debug", env={
        "ASAN_OPTIONS": asan + (":" if asan else "") +
                        "quarantine_size_mb=0:allocator_release_to_os_interval_ms=100"})
    wait_listening(svc)
    pid = svc.proc.pid
    assert get("/v1/status").status == 200

    def hang_up_three_scans():
        clients = []
        for _ in range(3):
            s = connect()
            s.sendall(raw_request("GET", f"/v1/scan_miners?network={big_link}"))
            clients.append(s)
        time.sleep(1)
        for s in clients:
            s.close()
        time.sleep(5)

    # The first round warms the allocator's caches up: a scan pings hundreds
    # of addresses a second. What a round leaves behind shows in the next.
    hang_up_three_scans()
    sockets, rss = sockets_of(pid), rss_kib(pid)
    hang_up_three_scans()
    assert sockets_of(pid) <= sockets, os.listdir(f"/proc/{pid}/fd")
    assert rss_kib(pid) <= rss + 10 * 1024
    assert svc.proc.poll() is None
    # Still serving, and the next scan is not held up by the abandoned ones.
    assert get("/v1/scan_miners?network=10.0.0.0").text == '{"miners":[]}'


def test_a_scan_asked_after_an_idle_wait_is_cut_at_its_own_deadline(start_service, config_file,
                                                                   big_link):
    # The page's browser keeps its connection: the time the operator spends
    # on the form before a scan must not be taken from the scan's 30 s.
    idle = 10
    svc = start_service("-c", str(config_file({})), "-b", "debug")
    wait_listening(svc)
    with connect(timeout=SCAN_ANSWER) as s:
        s.sendall(raw_request("GET", "/v1/status", keep_alive=True))
        res, rest = read_response(s)
        assert res.status == 200, res.text
        time.sleep(idle)
        asked = time.monotonic()
        s.sendall(raw_request("GET", f"/v1/scan_miners?network={big_link}"))
        res, _ = read_response(s, rest)
        took = time.monotonic() - asked
    assert cut_short(res), res.text
    # Cut a second before the 30 s deadline: counted from the end of the
    # status answer, it would come after 30 - 1 - idle = 19 s.
    assert took > 25, (took, res.text)


def test_a_scan_whose_detects_lack_open_files_says_so_not_that_nothing_is_there(start_service,
                                                                                 config_file):
    # At a limit no larger than the reserve kept for the page, every
    # descriptor is among the reserved ones: each detect's connection fails
    # as "Too many open files" (the pings and the page need no more than a
    # handful). Every plugin is tried on every host that answers.
    svc = start_service("-c", str(config_file({})), "-b", "debug",
                        wrapper=["prlimit", "--nofile=64:64"])
    wait_listening(svc)
    res = judged_web_scan(lambda: until_found(
        lambda: get("/v1/scan_miners?network=10.77.0.0", timeout=SCAN_ANSWER),
        lambda res: res.text == '{"miners":[]}'))
    assert res.status == 200, res.text
    found = re.fullmatch(r'\{ "error": true, "message": "Scan incomplete: (\d+) of (\d+) answering '
                         r'hosts could not be asked for lack of open files \(Too many open files\)" \}',
                         res.text)
    assert found, res.text
    # Every host that answered counts, once, whichever plugins failed on it.
    assert found[1] == found[2], res.text
    assert svc.proc.poll() is None
