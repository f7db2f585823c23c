#!/bin/sh
# Crowds the kernel's neighbour (ARP) table, which is one for the whole
# machine and every namespace, from namespaces of its own: for tests of
# programs that must share the table with another one that fills it, or
# that uses it as a farm host's own traffic does.
# Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN).
#
#   neighbour_flood.sh run [--count N] [--period SECONDS] [--sndbuf BYTES]
#       Builds two namespaces joined by a veth pair:
#         <id>-pinger  flood0, takes the first address of 10.200.0.0/22
#                      (wider for more than 1,020 addresses)
#         <id>-silent  eth0, up without any address: nobody answers
#       and runs neighbour_flood.py in the pinger: it pings N addresses of
#       that network (default 1,020) every SECONDS (default 2) over one raw
#       ICMP socket, each of which then holds an entry that is being resolved
#       (3 s) and then failed, and prints "ready" once the first round went
#       out. --sndbuf raises the socket's send buffer so that every address
#       gets a queued request, e.g. 4194304; 0, the default, leaves it alone
#       (about 512 entries). Runs until SIGTERM, SIGINT or SIGHUP.
#   neighbour_flood.sh trickle [--pinned N] [--period SECONDS] [--addresses N]
#       Builds the same namespaces and runs neighbour_trickle.py in the
#       pinger instead: another program's everyday use of the table. It pins
#       N permanent entries (default 24), and pings the next of its
#       addresses (default 600) every SECONDS (default 0.2), each a new
#       entry, counting the pings the kernel refuses (IP_RECVERR). It prints
#       "ready" once the first ping went out, and its counts as one line of
#       JSON once it is ended (SIGTERM, SIGINT or SIGHUP).
#
# Works by hand and inside a command of 'lan.sh run' alike. The namespace
# names start with oremind-flood-<12 hex digits>-, never lan.sh's. On every
# exit, failure and signals included, the processes left in its namespaces
# are ended by pid and the namespaces deleted; should the runner itself be
# killed outright, the program ends with it, and the next run deletes the
# namespaces left behind. The program runs under $OREMIND_PYTHON (default
# python3).
set -eu

script_dir=$(cd "$(dirname "$0")" && pwd)
. "$script_dir/namespaces.sh"
run_prefix=oremind-flood
lock_dir=/run/oremind-flood

fail() {
    echo "neighbour_flood.sh: $*" >&2
    exit 1
}

usage() {
    sed -n '/^#   neighbour_flood.sh/,/^# Works by hand/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
}

teardown() {
    end_namespaces
}

# run PROGRAM [ARG...]: PROGRAM (a file beside this script) in the pinger,
# given the link it takes.
run() {
    program="$script_dir/$1"
    shift
    [ "$(id -u)" -eq 0 ] || fail "needs root to create network namespaces"
    start_run
    pinger="$id-pinger"
    silent="$id-silent"
    add_ns "$pinger"
    add_ns "$silent"
    ip -n "$pinger" link add flood0 type veth peer name eth0 netns "$silent"
    ip -n "$silent" link set eth0 up
    # In the background, so that a signal reaches the traps while it runs.
    OREMIND_FLOOD_PARENT=$$ ip netns exec "$pinger" \
        "${OREMIND_PYTHON:-python3}" "$program" --link flood0 "$@" 9>&- &
    child=$!
    rc=0
    wait "$child" || rc=$?
    exit "$rc"
}

[ $# -gt 0 ] || usage
command=$1
shift
case "$command" in
run) run neighbour_flood.py "$@" ;;
trickle) run neighbour_trickle.py "$@" ;;
*) usage ;;
esac
