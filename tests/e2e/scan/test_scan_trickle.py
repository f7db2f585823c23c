"""oremind-scan on the wide farm network beside another program's everyday
use of the kernel's neighbour table, one for the whole machine: 24
permanent entries, which the kernel does not bound but counts, and a new
entry every 0.2 s to an address that does not answer, as a farm host's own
traffic makes them (neighbour_trickle.py). That program holds about as many
of the entries the kernel bounds as the scan keeps free for it.

The kernel must refuse none of that program's entries. The scan may have it
refuse one of its own now and then, to learn where the table's real limit
lies when others' entries fill its reserve, but no more than one in any
PROBE_SPACING seconds; every host is found all the same.

Both programs are the test's own: a refusal counts against the scan unless
programs outside the test crowded the table at that moment (see
wide_scan.TableWatch)."""

import math

from crowded_table import neighbour_trickle
from wide_scan import CROWDED, NEAR, check_all_found

# The scan probes the table's real limit at most once in this many seconds.
PROBE_SPACING = 30


def judged_times(table, monotonic_times):
    """The times among `monotonic_times` (seconds into the watch) that came
    during the scan while programs outside the test held fewer than CROWDED
    entries."""
    last = table.samples[-1].t
    return [t for t in (m - table.start for m in monotonic_times)
            if -NEAR <= t <= last + NEAR and not table.crowded_by_others(t, t)]


def bracket(table, t):
    """The samples right before and right after `t` seconds into the watch."""
    before = [s for s in table.samples if s.t <= t] or table.samples[:1]
    after = [s for s in table.samples if s.t >= t] or table.samples[-1:]
    return before[-1], after[0]


def test_every_host_is_found_beside_another_programs_everyday_entries(wide_scan):
    with neighbour_trickle() as trickle:
        wide = wide_scan(crowd=trickle.namespaces)
    table, counts = wide.table, trickle.counts

    theirs = judged_times(table, counts["refused_at"])
    ours = table.judged_refusals()
    refused = sum(after.fulls - before.fulls for before, after in ours)
    allowed = max(1, math.ceil(wide.seconds / PROBE_SPACING))
    summary = (f"the scan: {wide.seconds:.1f} s, {len(set(wide.addresses) & set(wide.found()))} "
               f"of {len(wide.addresses)} hosts named; the kernel refused {table.fulls()} new "
               f"entries machine-wide, {refused} of them while programs outside the test held "
               f"fewer than {CROWDED} (at most {allowed} allowed); the other program sent "
               f"{counts['sent']} pings, {counts['refused']} refused ({len(theirs)} during the scan "
               f"while outside programs held fewer than {CROWDED}), {counts['would_block']} turned "
               f"away by its send buffer, and held at most {counts['held_at_most']} entries the "
               f"kernel bounds")
    # Shown in the log of a passing run too (pytest -rP).
    print(summary)

    assert not theirs, (f"{summary}.\nThe kernel refused the other program new entries at "
                        + ", ".join(f"{t:.1f} s" for t in theirs) + " into the scan. Around the "
                        "first: " + table.explain(*bracket(table, theirs[0])))
    assert refused <= allowed, (f"{summary}.\nRefusals between "
                                + ", ".join(f"{b.t:.1f}-{a.t:.1f} s" for b, a in ours)
                                + " into the scan. Around the first: " + table.explain(*ours[0]))
    wide.check_answer()
    check_all_found(wide.addresses, wide.found(), wide.traffic_before, wide.traffic_after)
