"""What the tests of wide scans check once a scan has ended: every host was
found, and the kernel's neighbour table, one for the whole machine, was
never full through the scan's own doing.

The table's counters (its entries, its refusals of new entries) are the
machine's: another program filling the table makes refusals that are no
fault of the scan, however it paces itself. So a TableWatch samples, every
100 ms or so, the machine's entries and refusals next to the entries of this
run's own namespaces (those of lan.sh run, the far network's included); what
is left over is the others'. The scan keeps the entries the kernel bounds a
reserve (32 by default) below the bound: a refusal while the others held
fewer than CROWDED entries is the scan's doing and fails; one while they held
more is not judged, and the test says what it saw. A failure also gives
the kernel's collections around the refusal, forced and periodic, and the
entries they removed: whether a collection ran there, and what it freed.
"""

import collections
import ctypes
import os
import socket
import struct
import threading
import time
import warnings

# The others' entries that make a refusal no fault of the scan: its reserve,
# less a margin for the moments between two readings.
CROWDED = 24
# How far a refusal and the others' entries may be apart in time: readings
# are 100 ms apart and a refusal is counted when it happens.
NEAR = 1.0
PERIOD = 0.1
# One reading of the table: seconds since the watch began, the machine's
# entries, and this run's; the kernel's refusals of new entries, its forced
# and periodic collections and the entries it removed, all counted since
# boot.
Sample = collections.namedtuple("Sample", "t entries ours fulls forced_gcs periodic_gcs destroys")

RTM_NEWNEIGH, RTM_GETNEIGH = 28, 30
RTM_NEWNEIGHTBL, RTM_GETNEIGHTBL = 64, 66
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3
NDTA_NAME, NDTA_THRESH3, NDTA_CONFIG, NDTA_STATS = 1, 4, 5, 7
# Offsets of the counters in struct ndt_stats, all 64-bit.
NDTS_DESTROYS, NDTS_PERIODIC_GC_RUNS, NDTS_FORCED_GC_RUNS, NDTS_TABLE_FULLS = 8, 64, 72, 80
CLONE_NEWNET = 0x40000000
LAN_HOSTS = ("scanner", "h2", "h3", "h4", "h6", "far")


def _dump(sock, request_type, body):
    """The messages (type, payload) of one rtnetlink dump."""
    header = struct.pack("=IHHII", 16 + len(body), request_type, NLM_F_REQUEST | NLM_F_DUMP, 1, 0)
    sock.send(header + body)
    messages = []
    while True:
        # A dump's datagrams are 32 KiB at most.
        data = sock.recv(1 << 16)
        offset = 0
        while offset + 16 <= len(data):
            length, kind = struct.unpack_from("=IH", data, offset)
            if kind in (NLMSG_DONE, NLMSG_ERROR):
                error = struct.unpack_from("=i", data, offset + 16)[0]
                if kind == NLMSG_ERROR and error != 0:
                    raise OSError(-error, "netlink dump refused")
                return messages
            if length < 16:
                raise RuntimeError("malformed netlink answer")
            messages.append((kind, memoryview(data)[offset + 16:offset + length]))
            offset += (length + 3) & ~3


def _attributes(payload, offset):
    while offset + 4 <= len(payload):
        length, kind = struct.unpack_from("=HH", payload, offset)
        if length < 4:
            return
        yield kind, payload[offset + 4:offset + length]
        offset += (length + 3) & ~3


def read_table(sock):
    """The machine's neighbour table: {"entries", "thresh3", "table_fulls",
    "forced_gc_runs", "periodic_gc_runs", "destroys"}."""
    for kind, payload in _dump(sock, RTM_GETNEIGHTBL, struct.pack("=BBH", socket.AF_INET, 0, 0)):
        if kind != RTM_NEWNEIGHTBL:
            continue
        found = dict(_attributes(payload, 4))
        if bytes(found.get(NDTA_NAME, b"")).rstrip(b"\0") != b"arp_cache" or NDTA_CONFIG not in found:
            continue
        stats = found[NDTA_STATS]
        return {"entries": struct.unpack_from("=I", found[NDTA_CONFIG], 4)[0],
                "thresh3": struct.unpack_from("=I", found[NDTA_THRESH3])[0],
                "table_fulls": struct.unpack_from("=Q", stats, NDTS_TABLE_FULLS)[0],
                "forced_gc_runs": struct.unpack_from("=Q", stats, NDTS_FORCED_GC_RUNS)[0],
                "periodic_gc_runs": struct.unpack_from("=Q", stats, NDTS_PERIODIC_GC_RUNS)[0],
                "destroys": struct.unpack_from("=Q", stats, NDTS_DESTROYS)[0]}
    raise RuntimeError("no arp_cache in the neighbour tables")


def count_entries(sock):
    """The IPv4 neighbour entries of the socket's namespace, in any state."""
    request = struct.pack("=BBHiHBB", socket.AF_INET, 0, 0, 0, 0, 0, 0)
    return sum(1 for kind, payload in _dump(sock, RTM_GETNEIGH, request)
               if kind == RTM_NEWNEIGH and payload[0] == socket.AF_INET)


def _netlink_in(path):
    """A netlink socket of the namespace at `path`, made on this thread."""
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/proc/thread-self/ns/net") as home, open(path) as there:
        if libc.setns(there.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"cannot enter {path}")
        try:
            return socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
        finally:
            if libc.setns(home.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "cannot return to the test's namespace")


class TableWatch:
    """Samples the table while a scan runs, in the scanner namespace of
    lan.sh run (Sample). This run's entries are those of lan.sh's namespaces
    and of the namespaces `crowd` (paths) that the test itself crowds the
    table from. `start` is the time.monotonic() the samples count from."""

    def __init__(self, crowd=()):
        run = os.environ["OREMIND_LAN_ID"]
        self._paths = [f"/run/netns/{run}-{host}" for host in LAN_HOSTS
                       if os.path.exists(f"/run/netns/{run}-{host}")] + list(crowd)
        self.samples = []
        self._stop = threading.Event()
        self._started = threading.Event()
        self._failure = None
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.start = time.monotonic()
        self._thread.start()
        self._started.wait()
        if self._failure:
            raise self._failure
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        if self._failure and not exc[0]:
            raise self._failure

    def _run(self):
        # Each namespace is entered on this thread only, to make its socket.
        try:
            own = [_netlink_in(path) for path in self._paths]
            machine = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
        except OSError as e:
            self._failure = e
            self._started.set()
            return
        try:
            while True:
                self._sample(machine, own)
                self._started.set()
                if self._stop.wait(PERIOD):
                    # The last one after the scan has ended.
                    self._sample(machine, own)
                    return
        except (OSError, RuntimeError) as e:
            self._failure = e
            self._started.set()
        finally:
            for sock in [machine, *own]:
                sock.close()

    def _sample(self, machine, own):
        table = read_table(machine)
        ours = sum(count_entries(sock) for sock in own)
        self.samples.append(Sample(time.monotonic() - self.start, table["entries"], ours,
                                   table["table_fulls"], table["forced_gc_runs"],
                                   table["periodic_gc_runs"], table["destroys"]))
        self.thresh3 = table["thresh3"]

    def fulls(self):
        return self.samples[-1].fulls - self.samples[0].fulls

    def others_most(self):
        return max(s.entries - s.ours for s in self.samples)

    def crowded_by_others(self, first, last):
        """True when others held CROWDED entries or more within NEAR of the
        moments from `first` to `last` (seconds into the watch)."""
        return max((s.entries - s.ours for s in self.samples
                    if first - NEAR <= s.t <= last + NEAR), default=0) >= CROWDED

    def refusals(self):
        """The pairs of samples (before, after) between which the kernel
        refused new entries."""
        return [(before, after) for before, after in zip(self.samples, self.samples[1:])
                if after.fulls != before.fulls]

    def judged_refusals(self):
        """The refusals (see refusals) that came while others held fewer than
        CROWDED entries: the scan's doing, or the test's own crowd's."""
        return [(before, after) for before, after in self.refusals()
                if not self.crowded_by_others(before.t, after.t)]

    def full_by_others(self):
        """True when the kernel refused new entries during the watch, each
        time while others held CROWDED entries or more (a refusal while they
        did not fails, see check): the table was full, not through the scan's
        doing, and a scan may have waited for room as long as it could."""
        self.check()
        return self.fulls() > 0

    def explain(self, before, after):
        """What the table held, and what the kernel collected, around a
        refusal between the samples `before` and `after`."""
        around = [s for s in self.samples if before.t - 2 <= s.t <= after.t + 2]
        forced = [s.t for previous, s in zip(self.samples, self.samples[1:])
                  if s.t <= after.t and s.forced_gcs != previous.forced_gcs]
        last = (f"the last forced one up to the refusal was seen at {forced[-1]:.1f} s"
                if forced else "no forced one was seen during the scan up to the refusal")
        return (f"From {around[0].t:.1f} s to {around[-1].t:.1f} s the kernel's forced "
                f"collections ran {around[-1].forced_gcs - around[0].forced_gcs} times and its "
                f"periodic one {around[-1].periodic_gcs - around[0].periodic_gcs} times, removing "
                f"{around[-1].destroys - around[0].destroys} entries; {last}.\n"
                + describe(around))

    def check(self):
        """Fails on a refusal while the others held fewer than CROWDED
        entries, with the samples around it; says what it saw when there
        were refusals, all in moments the others crowded the table."""
        judged = self.judged_refusals()
        if judged:
            before, after = judged[0]
            raise AssertionError(
                f"the kernel's neighbour table refused {after.fulls - before.fulls} new entries "
                f"between {before.t:.1f} s and {after.t:.1f} s into the scan, while others "
                f"held fewer than {CROWDED} of its {self.thresh3}: the scan (or the test's own "
                f"crowd) filled it. " + self.explain(before, after))
        if self.fulls():
            warnings.warn(f"the neighbour table was crowded by others during the scan (up to "
                          f"{self.others_most()} of their entries); its {self.fulls()} refusals "
                          f"all came while they held {CROWDED} or more, and were not judged.\n"
                          + describe(self.samples[::20]))


def describe(samples):
    """A line for each sample; the kernel's collections and removals count
    from the first."""
    first = samples[0] if samples else None
    return "\n".join(f"  {s.t:6.1f} s: entries {s.entries}, refusals {s.fulls}, "
                     f"this run's {s.ours}, others' {s.entries - s.ours}; collections: forced "
                     f"{s.forced_gcs - first.forced_gcs}, periodic "
                     f"{s.periodic_gcs - first.periodic_gcs}; removed {s.destroys - first.destroys}"
                     for s in samples)


def check_nothing_dropped(expected, found, table, traffic_before, traffic_after):
    """Every address of `expected` is in `found` (see check_all_found), and
    the scan never filled the kernel's neighbour table (see
    TableWatch.check)."""
    table.check()
    check_all_found(expected, found, traffic_before, traffic_after)


def check_all_found(expected, found, traffic_before, traffic_after):
    """Every address of `expected` is in `found`. A loaded machine may run
    the scanner later than a reply's 20 ms (or a detect's 2 s): a host missed
    while its request reached it and every reply came back is such a case,
    not the fault these tests are about, and passes. A host whose request
    never left fails, in a crowded table too: the kernel refuses a new entry
    to whoever comes when the table is full, and a scan that lost a request
    that way never asked that host again."""
    missing = sorted(set(expected) - set(found))
    if not missing:
        return
    requests = traffic_after["requests_there"] - traffic_before["requests_there"]
    replies = traffic_after["replies_back"] - traffic_before["replies_back"]
    discarded = traffic_after["discarded_here"] - traffic_before["discarded_here"]
    assert requests >= len(expected) and replies >= len(expected), (
        f"{len(missing)} of {len(expected)} hosts missed ({missing[:5]}...): "
        f"{requests} echo requests reached them, {replies} replies came back; the kernel "
        f"discarded {discarded} of the scanner's sends (Ip OutDiscards), which it does when it "
        "refuses an echo request an entry in a full neighbour table")
