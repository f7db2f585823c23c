"""The web scan of the test LAN while the kernel's neighbour table, one for
the whole machine, is crowded by others: entries it does not bound, or
another program that keeps it full. The scan needs at most one new entry
(the LAN's hosts have permanent ones) and must answer within the request's
deadline with the miner listed."""

import socket

import pytest

from conftest import CANAAN_VERSION, VERSION_REQUEST, get, judged_web_scan
from crowded_table import CROWDS
from judged_scan import SCAN_ANSWER
from missed_echo import until_reached


def scan_lan():
    try:
        return get("/v1/scan_miners?network=10.77.0.0&plugin=canaan_avalon", timeout=SCAN_ANSWER)
    except socket.timeout:
        raise AssertionError(f"no answer within {SCAN_ANSWER} s") from None


@pytest.mark.parametrize("crowd", CROWDS)
def test_the_miner_is_found_beside_a_crowded_table(service, fake_miner, in_host, crowd):
    h2 = fake_miner("10.77.0.2", 4028, [{"request": VERSION_REQUEST, "reply": CANAAN_VERSION}],
                    netns_exec=in_host("h2"))
    service()

    with crowd() as namespaces:
        # An answer without the list (the deadline's) is returned at once;
        # only a list that missed the echo makes another request. The
        # crowd's entries are the test's own: an answer cut short beside
        # them fails, beside programs outside the test it skips
        # (judged_web_scan).
        res = judged_web_scan(
            lambda: until_reached([h2], scan_lan,
                                  lambda res: res.status == 200 and "miners" in res.json()),
            crowd=namespaces)

    assert res.status == 200 and "miners" in res.json(), res.text
    assert [m["ip"] for m in res.json()["miners"]] == ["10.77.0.2"], res.text
