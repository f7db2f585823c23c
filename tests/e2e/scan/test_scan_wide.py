"""oremind-scan on a wide farm network behind address resolution: every host
is found, and the scan never fills the kernel's neighbour table, one for the
whole machine, meanwhile."""

import os
import sys

from conftest import STATUS_PAGE
from wide_scan import TableWatch, check_nothing_dropped

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fakes",
                                "netns"))
from lan import FarNetwork, echo_traffic, host_argv  # noqa: E402

HOSTS = 1200
# With the default table a /20 of 1,200 hosts takes about a minute, for the
# entries of hosts that answer stay for half a minute; a sanitizer build on a
# small machine takes longer.
WIDE_TIMEOUT = 300


def test_every_host_of_a_wide_network_is_found_without_filling_the_table(run_scan, fake_web):
    with FarNetwork("10.99.0.0/20", HOSTS) as far:
        fake_web(STATUS_PAGE, "0.0.0.0", 8080, username="", password="", mode="no_challenge",
                 netns_exec=host_argv("far", []))
        traffic = echo_traffic()

        with TableWatch() as table:
            scan = run_scan(shape="far20", timeout=WIDE_TIMEOUT)

        lines = scan.lines()
        assert (scan.status, scan.stderr) == (1, ""), lines[:4]
        assert lines[:4] == ["Range scan ...", "Instance scan ...",
                             "Error: Oremind instances found!", "Present on the following devices:"]
        check_nothing_dropped(far.addresses, lines[4:], table, traffic, echo_traffic())
