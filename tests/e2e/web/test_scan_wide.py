"""The web scan of a wide farm network behind address resolution: every miner
is found within the request's deadline, and the scan never fills the
kernel's neighbour table, one for the whole machine, meanwhile. While other
programs keep that table full (a second scanner on the machine), the scan may
instead answer honestly that it was cut short at the deadline."""

import ipaddress
import os
import sys
import warnings

from conftest import (CANAAN_VERSION, VERSION_REQUEST, Response, connect, cut_short, raw_request,
                      read_until_closed)
from wide_scan import TableWatch, check_nothing_dropped, describe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fakes",
                                "netns"))
from lan import FarNetwork, echo_traffic, host_argv  # noqa: E402

NETWORK = "10.99.0.0/21"
MINERS = 700


def test_every_miner_of_a_wide_network_is_found_within_the_deadline(service, fake_miner):
    with FarNetwork(NETWORK, MINERS) as far:
        # One fake answers for every address of the far network.
        fake_miner("0.0.0.0", 4028, [{"request": VERSION_REQUEST, "reply": CANAAN_VERSION}],
                   netns_exec=host_argv("far", []))
        service()
        traffic = echo_traffic()

        # The service answers within its 30-second deadline or not at all.
        with TableWatch() as table, connect(timeout=40.0) as s:
            s.sendall(raw_request("GET", f"/v1/scan_miners?network={far.network}&plugin=canaan_avalon"))
            res = Response(read_until_closed(s))

        assert res.status == 200, res.text
        answer = res.json()
        cut = cut_short(res)
        if cut and table.full_by_others():
            # The only other honest answer while others keep the table full.
            hosts = sum(1 for _ in ipaddress.ip_network(NETWORK).hosts())
            # Every host address but the scanner's own.
            assert int(cut.group(1)) <= int(cut.group(2)) == hosts - 1, res.text
            warnings.warn(f"{cut.string}: other programs kept the kernel's neighbour table full "
                          f"(up to {table.others_most()} of its {table.thresh3} entries)")
            return
        # A scan cut short on a quiet table: what the table held says whose
        # doing it was.
        assert "miners" in answer, (f"{res.text}\nthe kernel refused {table.fulls()} new entries "
                                    f"meanwhile:\n" + describe(table.samples[::10]))
        found = [m["ip"] for m in answer["miners"]]
        check_nothing_dropped(far.addresses, found, table, traffic, echo_traffic())
