"""Scans of the test LAN beside other programs that keep the kernel's
neighbour table full.

The LAN's hosts have permanent neighbour entries, but .5 (nobody) needs a
new one, and the table is one for the whole machine: while another program
keeps it full (a second scanner), a scan may wait for room as long as it is
allowed to and then say honestly that it could not finish. The web scan
answers that it was cut short at the request's deadline; oremind-scan ends
with exit code 3 and its stall line after a minute. That answer says nothing
of what a test is about: judged() skips the test, with the answer as the
reason, when the kernel refused new entries during the scan while others
held the table (TableWatch.full_by_others). On a machine where nothing else
fills the table it is returned, and fails the test.

What goes through judged(), given the honest answer of its kind:
- the service's web scans of the test LAN, crowded ones included (the web
  tests' judged_web_scan(), which their scan() uses), and the confined
  service's scan (the systemd test), each bounded by SCAN_ANSWER;
- oremind-scan's runs that may need .5's new entry, crowded ones included
  (the scan tests' judged_run()), each bounded by STALL_BOUND.
What does not: an oremind-scan run that needs no new entry (.5 behind a
blackhole route, whose short bound is the test's point; a namespace with
loopback alone; a run refused the right to ping), and the scans of the wide
networks, whose tests read their TableWatch themselves."""

import json
import re

import pytest

from wide_scan import TableWatch

# The web scan's answer a second before the request's deadline.
CUT_SHORT = re.compile(r"Scan cut short at the request's deadline: (\d+) of (\d+) addresses pinged"
                       r"(, \d+ of \d+ answering hosts asked)?$")
# oremind-scan's line once the kernel took nothing it sent for a minute: it
# names the table, or the error of the kernel's last refusal within that
# minute, which a table without room may have given too.
TABLE_STALL = re.compile(r"^Error: the kernel's neighbour table had no room for new addresses for "
                         r"60 s( \(\d+ entries, gc_thresh3 \d+\))?; the scan is incomplete$", re.M)
REFUSAL_STALL = re.compile(r"^Error: the kernel refused what the scan sent for 60 s: .+?"
                           r"( \(neighbour table: \d+ entries, gc_thresh3 \d+\))?; "
                           r"the scan is incomplete$", re.M)
# The service answers a web scan within the request's 30-second deadline. A
# scan sends to an address without a neighbour entry only once the kernel's
# table has room, and other programs (a wide scan in another test) may hold
# that room for a while: this bounds a scan that never answers, it is no
# speed target.
SCAN_ANSWER = 40
# oremind-scan's run: that minute, the asks of the hosts that answered (a
# wait for room of 5 s at most, 2 s each), and a slow start on a loaded
# machine. A bound for a tool that waits for room for ever, no speed target.
STALL_BOUND = 120


def cut_short(status, body):
    """The match of CUT_SHORT on a web scan's answer (its status and body)
    that it was cut short at the request's deadline, or None."""
    if status != 200:
        return None
    try:
        answer = json.loads(body)
    except ValueError:
        return None
    if not isinstance(answer, dict) or answer.get("error") is not True:
        return None
    message = answer.get("message")
    return CUT_SHORT.match(message) if isinstance(message, str) else None


def cut_short_answer(status, body):
    """The web scan's answer that it was cut short, or None (for judged)."""
    cut = cut_short(status, body)
    return cut.string if cut else None


def stalled(status, stderr, lines=(TABLE_STALL, REFUSAL_STALL)):
    """oremind-scan's stall line when the run ended with status 3 and one of
    `lines`, or None (for judged)."""
    if status != 3:
        return None
    for line in lines:
        if found := line.search(stderr):
            return found.group(0)
    return None


def judged(action, incomplete, crowd=()):
    """Runs `action`, which scans the test LAN, and returns its result.
    `incomplete(result)` gives the text of the scan's honest answer that it
    could not finish, or None: with such an answer, the test is skipped when
    others kept the table full meanwhile (see above), and otherwise goes on
    to fail. A test that crowds the table itself names the namespaces it
    does so from (`crowd`): those entries are the test's, never others'."""
    with TableWatch(crowd) as table:
        result = action()
    reason = incomplete(result)
    if reason and table.full_by_others():
        pytest.skip(f"{reason}: other programs kept the kernel's neighbour table full "
                    f"(up to {table.others_most()} of its {table.thresh3} entries)")
    return result
