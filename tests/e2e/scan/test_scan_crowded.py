"""oremind-scan of the test LAN while the kernel's neighbour table, one for
the whole machine, is crowded by others: entries it does not bound, or
another program that keeps it full. The scan needs at most one new entry
(the LAN's hosts have permanent ones) and must neither wait for room forever
nor miss the instance."""

import pytest

from conftest import judged_run
from crowded_table import CROWDS
from missed_echo import until_reached

H2_FOUND = ["Range scan ...", "Instance scan ...", "Error: Oremind instance found!",
            "Present on the following device:", "10.77.0.2"]


@pytest.mark.parametrize("crowd", CROWDS)
def test_the_instance_is_found_beside_a_crowded_table(run_scan, status_server, crowd):
    h2 = status_server("h2")

    with crowd() as namespaces:
        # A run still going after the tool's minute without room fails at
        # once (TimeoutExpired); only one that missed the echo runs again.
        # The crowd's entries are the test's own: a run that gave up beside
        # them fails, beside programs outside the test it skips (judged_run).
        scan = judged_run(lambda: until_reached([h2], run_scan, lambda scan: scan.stderr == ""),
                          crowd=namespaces)

    assert (scan.status, scan.lines(), scan.stderr) == (1, H2_FOUND, "")
