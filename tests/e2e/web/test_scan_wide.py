"""The web scan of a wide farm network behind address resolution: every miner
is found within the request's deadline, and the kernel's neighbour table, one
for the whole machine, is never full meanwhile."""

import ipaddress
import os
import sys

from conftest import CANAAN_VERSION, VERSION_REQUEST, Response, connect, raw_request, read_until_closed

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fakes",
                                "netns"))
from lan import FarNetwork, arp_table, host_argv  # noqa: E402

MINERS = 700


def test_every_miner_of_a_wide_network_is_found_within_the_deadline(service, fake_miner):
    with FarNetwork("10.99.0.0/21", MINERS) as far:
        # One fake answers for every address of the far network.
        fake_miner("0.0.0.0", 4028, [{"request": VERSION_REQUEST, "reply": CANAAN_VERSION}],
                   netns_exec=host_argv("far", []))
        service()
        before = arp_table()["table_fulls"]

        # The service answers within its 30-second deadline or not at all.
        with connect(timeout=40.0) as s:
            s.sendall(raw_request("GET", f"/v1/scan_miners?network={far.network}&plugin=canaan_avalon"))
            res = Response(read_until_closed(s))

        fulls = arp_table()["table_fulls"] - before
        assert res.status == 200, res.text
        found = sorted((m["ip"] for m in res.json().get("miners", [])), key=ipaddress.ip_address)
        missing = sorted(set(far.addresses) - set(found))
        assert (len(found), missing[:10]) == (MINERS, []), res.text[:200]
        assert fulls == 0, (f"the kernel's neighbour table was full {fulls} times during the scan "
                            "(it is shared with everything else running on this machine)")
