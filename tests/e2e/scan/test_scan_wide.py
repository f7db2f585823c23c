"""oremind-scan on a wide farm network behind address resolution: every host
is found, and the scan never fills the kernel's neighbour table, one for the
whole machine, meanwhile."""

from wide_scan import check_nothing_dropped


def test_every_host_of_a_wide_network_is_found_without_filling_the_table(wide_scan):
    wide = wide_scan()
    wide.check_answer()
    check_nothing_dropped(wide.addresses, wide.found(), wide.table, wide.traffic_before,
                          wide.traffic_after)
