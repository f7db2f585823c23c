"""oremind-scan of the test LAN while the kernel's neighbour table, one for
the whole machine, is crowded by others: entries it does not bound, or
another program that keeps it full. The scan needs at most one new entry
(the LAN's hosts have permanent ones) and must neither wait for room forever
nor miss the instance."""

import pytest

from crowded_table import CROWDS
from missed_echo import until_reached

H2_FOUND = ["Range scan ...", "Instance scan ...", "Error: Oremind instance found!",
            "Present on the following device:", "10.77.0.2"]
# A bound for a scan that waits for room forever, not a speed target.
HANG_BOUND = 20


@pytest.mark.parametrize("crowd", CROWDS)
def test_the_instance_is_found_beside_a_crowded_table(run_scan, status_server, crowd):
    h2 = status_server("h2")

    with crowd():
        # A run still going after the bound fails at once (TimeoutExpired);
        # only one that missed the echo runs again.
        scan = until_reached([h2], lambda: run_scan(timeout=HANG_BOUND),
                             lambda scan: scan.stderr == "")

    assert (scan.status, scan.lines(), scan.stderr) == (1, H2_FOUND, "")
