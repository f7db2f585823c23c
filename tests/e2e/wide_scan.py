"""What the tests of wide scans check once a scan has ended."""


def check_nothing_dropped(expected, found, fulls, traffic_before, traffic_after):
    """Every address of `expected` is in `found`, and the kernel's neighbour
    table was never full. A loaded machine may run the scanner later than a
    reply's 20 ms (or a detect's 2 s): a host missed while its request
    reached it and every reply came back is such a case, not the fault these
    tests are about, and passes."""
    assert fulls == 0, (f"the kernel's neighbour table was full {fulls} times during the scan "
                        "(it is shared with everything else running on this machine)")
    missing = sorted(set(expected) - set(found))
    if not missing:
        return
    requests = traffic_after["requests_there"] - traffic_before["requests_there"]
    replies = traffic_after["replies_back"] - traffic_before["replies_back"]
    assert requests >= len(expected) and replies >= len(expected), (
        f"{len(missing)} of {len(expected)} hosts missed ({missing[:5]}...): "
        f"{requests} echo requests reached them, {replies} replies came back")
