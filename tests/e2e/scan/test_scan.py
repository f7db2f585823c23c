"""oremind-scan against fake status servers and the real service in the test
LAN's hosts: what it prints, what counts as found, its exit status, and what
it needs to run."""

import re
import subprocess
import time

import pytest

from conftest import NETNS_RUN, NOBODY, judged_run
from judged_scan import TABLE_STALL
from lan import refusing_route
from missed_echo import until_found, until_reached

STATUS_REQUEST = (b"GET /v1/status HTTP/1.1\r\nHost: 10.77.0.2\r\nUser-Agent: Boost.Beast/351\r\n"
                  b"Content-Type: text/plain\r\n\r\n")
NOTHING_FOUND = b"Range scan ...\nInstance scan ...\n"
H2_FOUND = NOTHING_FOUND + (b"Error: Oremind instance found!\nPresent on the following device:\n"
                            b"10.77.0.2\n")


def clean(scan):
    return scan.stderr == ""


def found_nothing(scan):
    return (scan.status, scan.stdout, scan.stderr) == (0, NOTHING_FOUND, "")


def scan_reaching(run_scan, webs, **options):
    """A run of the tool in which every one of `webs` was asked (an echo
    missed on a loaded machine only makes another run); see judged_run."""
    return judged_run(lambda: until_reached(webs, lambda: run_scan(**options), clean))


def connections(web, count):
    """The fake's records once `count` connections have closed (the scan's
    client may close after the scan has printed)."""
    records = web.wait_for(lambda r: len(r) >= count, timeout=5.0)
    return records if records is not None else web.records()


@pytest.mark.parametrize("user", ["root", "nobody"])
def test_only_loopback_there_is_nothing_to_scan(run_scan, request, user):
    # Without a network the rights are never needed.
    if user == "nobody":
        scan = run_scan(outer=[NETNS_RUN], inner=NOBODY, binary=request.getfixturevalue("nobody_copy"))
    else:
        scan = run_scan(outer=[NETNS_RUN])
    assert (scan.status, scan.stdout, scan.stderr) == (0, b"Range scan ...\n", "")


def test_one_instance_among_hosts_that_must_not_count(run_scan, status_server):
    h2 = status_server("h2")
    others = [status_server("h3", port=8081),  # answers pings, wrong port
              status_server("h4"),             # ignores pings
              status_server("scanner")]        # own address, never pinged

    scan = scan_reaching(run_scan, [h2])

    assert (scan.status, scan.stdout, scan.stderr) == (1, H2_FOUND, "")
    records = connections(h2, 1)
    assert [[r["raw"].encode("latin-1") for r in c["requests"]] for c in records] == [[STATUS_REQUEST]]
    for web in others:
        assert web.records() == []


@pytest.mark.parametrize("hosts", [(), ("h2", "h3")])
def test_none_and_two(run_scan, status_server, hosts):
    webs = [status_server(host) for host in hosts]

    scan = scan_reaching(run_scan, webs)

    assert scan.stderr == ""
    if not hosts:
        assert (scan.status, scan.stdout) == (0, NOTHING_FOUND)
        return
    assert scan.status == 1
    lines = scan.lines()
    assert lines[:4] == ["Range scan ...", "Instance scan ...", "Error: Oremind instances found!",
                         "Present on the following devices:"]
    assert sorted(lines[4:]) == ["10.77.0.2", "10.77.0.3"]


@pytest.mark.parametrize("mode, found, requests", [
    ("redirect_with_cookie", True, [1]),
    ("digest", True, [2]),  # the challenge answered on the same connection
    ("status_404", False, [1]),
    ("silent", False, [1]),
])
def test_what_counts_as_found(run_scan, status_server, mode, found, requests):
    h2 = status_server("h2", mode=mode)

    scan = scan_reaching(run_scan, [h2])

    assert scan.stderr == ""
    if found:
        assert (scan.status, scan.stdout) == (1, H2_FOUND)
    else:
        assert (scan.status, scan.stdout) == (0, NOTHING_FOUND)
    records = connections(h2, 1)
    assert [len(c["requests"]) for c in records] == requests
    # A host that never answers costs the client's deadline (2 s), and the run
    # ends right after it. Counted from the connection, so that the start-up
    # of a loaded machine does not count.
    assert scan.ended - records[0]["accepted_monotonic"] < 5


def test_the_real_service_is_found(run_scan, oremind_in_h2):
    scan = judged_run(lambda: until_found(run_scan, found_nothing))
    assert (scan.status, scan.stdout, scan.stderr) == (1, H2_FOUND, "")


def test_without_the_right_to_ping_it_fails_instead_of_finding_nothing(run_scan, status_server,
                                                                        nobody_copy):
    h2 = status_server("h2")

    scan = run_scan(inner=NOBODY, binary=nobody_copy)

    assert (scan.status, scan.stdout, scan.stderr) == (
        2, b"", "Error: cannot open raw ICMP sockets (Operation not permitted); "
                "run oremind-scan as root or give it CAP_NET_RAW\n")

    # The right alone is enough: no root needed.
    subprocess.run(["setcap", "cap_net_raw+ep", nobody_copy], check=True)
    scan = scan_reaching(run_scan, [h2], inner=NOBODY, binary=nobody_copy)
    assert (scan.status, scan.stdout, scan.stderr) == (1, H2_FOUND, "")


def test_a_wide_network_stays_within_the_descriptor_limit(run_scan, status_server, bridge_23):
    # 509 addresses: pinging them all at once needs more than 300 descriptors.
    # Any error shows on stderr, so a run that ran out of them is never
    # taken for a missed echo.
    h2 = status_server("h2")

    scan = scan_reaching(run_scan, [h2], shape="lan23", inner=["prlimit", "--nofile=300:300"])

    assert (scan.status, scan.stdout, scan.stderr) == (1, H2_FOUND, "")


# The line of a scan that gave up while the kernel's neighbour table had room:
# it names the error the kernel refused the requests with.
REFUSED_LINE = (r"Error: the kernel refused what the scan sent for 60 s: No buffer space available "
                r"\(neighbour table: \d+ entries, gc_thresh3 \d+\); the scan is incomplete\n")


# Room that never comes: no request goes out for 60 s (every one refused for
# lack of room, and tried again), and the tool ends instead of waiting for
# good, with one line that says why (the kernel's error: the neighbour table
# had room) and a status of its own.
def test_a_scan_that_can_send_nothing_ends_after_a_minute(run_scan, dropping_bridge):
    start = time.monotonic()
    # .5 needs a new neighbour entry: beside other programs that keep the
    # table full, the line may name the table instead (see judged_run).
    scan = judged_run(run_scan, lines=(TABLE_STALL,))
    took = time.monotonic() - start
    assert (scan.status, scan.stdout) == (3, NOTHING_FOUND), scan.stderr
    assert re.fullmatch(REFUSED_LINE, scan.stderr), scan.stderr
    assert took >= 60, took


# Giving up ends the wait for room, nothing else: the host that answered its
# ping is still asked, and found.
def test_a_host_whose_requests_are_refused_does_not_hide_the_instance(run_scan, status_server,
                                                                      refusing_h3):
    h2 = status_server("h2")

    scan = judged_run(lambda: until_reached([h2], run_scan, lambda scan: scan.status == 3),
                      lines=(TABLE_STALL,))

    assert (scan.status, scan.stdout) == (3, H2_FOUND), scan.stderr
    assert re.fullmatch(REFUSED_LINE, scan.stderr), scan.stderr


# A route that refuses an address is no lack of room: that address alone is
# left out, with its error line, and the run ends as fast as without it.
def test_a_blackhole_route_leaves_out_only_its_address(run_scan, status_server):
    h2 = status_server("h2")
    refused = " 10.77.0.5 ec 'system:22', 'Invalid argument'"

    with refusing_route("10.77.0.5"):
        # A run still going after the bound fails at once (TimeoutExpired).
        scan = until_reached([h2], lambda: run_scan(timeout=20),
                             lambda scan: all(line.endswith(refused)
                                              for line in scan.stderr.splitlines()))

    assert (scan.status, scan.stdout) == (1, H2_FOUND), scan.stderr
    lines = scan.stderr.splitlines()
    assert len(lines) == 1 and lines[0].endswith(refused), scan.stderr
