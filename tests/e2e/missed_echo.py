"""Scans ping every address first and give each echo 20 ms. On a loaded
machine the kernel may deliver a reply later than that, and the programs
rightly take a late reply for none: the host is then never asked. A run that
missed an echo says nothing of what a test is about, so these helpers run it
again, at most three times in all, and only when it shows that it missed one.
Any other outcome, right or wrong, is returned at once."""

TRIES = 3
# A client may close its connection after the scan has answered, and a fake
# records a connection once it has closed.
CLOSE_WAIT = 5.0


def until_reached(fakes, action, clean=lambda result: True):
    """Calls `action` until each fake program in `fakes` has seen a new
    connection during the call. A result that is not `clean` (an error on
    stderr, say) is returned as it is: only a quiet miss is run again."""
    for _ in range(TRIES):
        before = [len(fake.records()) for fake in fakes]
        result = action()
        if not clean(result) or all(
                fake.wait_for(lambda records, n=n: len(records) > n, timeout=CLOSE_WAIT) is not None
                for fake, n in zip(fakes, before)):
            return result
    return result


def until_found(action, missed):
    """For a peer that keeps no record (the real service): calls `action`
    again while `missed(result)`, a quiet run that found nothing."""
    for _ in range(TRIES):
        result = action()
        if not missed(result):
            return result
    return result
