#!/bin/sh
# Test networks of network namespaces, so that pings, scans and the service
# run against fake hosts and never reach the machine's real networks.
# Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN).
#
#   lan.sh run CMD [ARG...]
#       Builds the test LAN and runs CMD in its scanner namespace:
#         scanner  lo up, bridge br0 10.77.0.1/29
#         h2       10.77.0.2, answers pings
#         h3       10.77.0.3, answers pings, nothing listens (connects get RST)
#         h4       10.77.0.4, ignores pings (net.ipv4.icmp_echo_ignore_all=1)
#         .5       nobody
#         h6       10.77.0.6, ignores pings; the raw ICMP responder runs here
#       Each host is a namespace on a veth pair into br0. The scanner and the
#       hosts know each other's link addresses as permanent neighbour entries:
#       the kernel's neighbour table is one for the whole machine, and a wide
#       scan elsewhere may fill it, but none of these needs a new entry.
#       (.5, nobody, does.)
#   lan.sh links CMD [ARG...]
#       Builds a scanner namespace with lo up and the links of the local
#       network tests, and runs CMD in it:
#         d0 192.0.2.10/24 and 192.0.2.20/24, d1 198.51.100.1/30,
#         d2 203.0.113.5/32, d3 203.0.113.129/25 but down.
#       The links are dummy links, or veth pairs (peer up, without address)
#       where the kernel has no dummy driver.
#   lan.sh exec HOST CMD [ARG...]
#       Inside a command started by run or links: runs CMD in the namespace of
#       HOST (scanner, h2, h3, h4, h6, far), e.g.
#         lan.sh exec h2 fake_tcp_miner --address 10.77.0.2 --port 4028
#   lan.sh far up ADDRESS/PREFIX ADDRESS_FILE
#   lan.sh far down
#       Inside run, in the scanner: a far network behind a veth pair of its
#       own, with address resolution as on a real LAN. The scanner's link far0
#       takes ADDRESS/PREFIX; the namespace <id>-far takes every address listed
#       in ADDRESS_FILE (one a line, same prefix) on its link eth0 and answers
#       pings to them. The scanner resolves the far hosts' addresses; they
#       know the scanner's as a permanent entry: they stand for machines with
#       tables of their own, and must never be refused an entry of the one
#       table this machine has. down ends the processes in it and removes it.
#   lan.sh guard lan|lan23|far20|links
#       Exits 1 unless the current namespace holds only the IPv4 addresses of
#       that scanner namespace. run and links call it inside the namespace
#       before CMD. lan23 is the scanner of run with its bridge widened to
#       10.77.0.1/23, which a test may do for a while; far20 the scanner of
#       run with a far network 10.99.0.0/20.
#
# CMD sees OREMIND_LAN (lan or links), OREMIND_LAN_ID (the prefix of this
# run's namespace names: <id>-scanner, <id>-h2, ...) and OREMIND_LAN_SH (this
# script). Its exit status is lan.sh's. On every exit, failure and
# SIGHUP/SIGINT/SIGTERM included, the processes left in this run's namespaces
# are ended by pid and the namespaces deleted.
set -eu

script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
. "$(dirname "$script")/namespaces.sh"
lan_guard="127.0.0.1/8 10.77.0.1/29"
lan23_guard="127.0.0.1/8 10.77.0.1/23"
far20_guard="127.0.0.1/8 10.77.0.1/29 10.99.0.1/20"
# The link address of the scanner's link into a far network.
far_mac=02:99:00:00:00:01
run_prefix=oremind-lan
lock_dir=/run/oremind-lan
links_guard="127.0.0.1/8 192.0.2.10/24 192.0.2.20/24 198.51.100.1/30 203.0.113.5/32 203.0.113.129/25"

fail() {
    echo "lan.sh: $*" >&2
    exit 1
}

usage() {
    sed -n '/^#   lan.sh/,/^set -eu/p' "$script" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
}

need_root() {
    [ "$(id -u)" -eq 0 ] || fail "needs root to create network namespaces"
}

# guard MODE: the current namespace holds no IPv4 address besides MODE's.
guard() {
    case "$1" in
    lan) allowed=$lan_guard ;;
    lan23) allowed=$lan23_guard ;;
    far20) allowed=$far20_guard ;;
    links) allowed=$links_guard ;;
    *) usage ;;
    esac
    found=$(ip -4 -o addr show | awk '{ print $4 }')
    for address in $found; do
        case " $allowed " in
        *" $address "*) ;;
        *) fail "refusing to run: this namespace holds $address (allowed: $allowed)" ;;
        esac
    done
}

# Ends every process still inside this run's namespaces, by pid, then deletes
# the namespaces.
teardown() {
    # A far network a command made and left behind is this run's too.
    for name in $(ls /run/netns 2>/dev/null); do
        case "$name" in
        "$id"-*)
            case " $namespaces " in
            *" $name "*) ;;
            *) namespaces="$name $namespaces" ;;
            esac
            ;;
        esac
    done
    end_namespaces
}

# wait_up NS LINK: the link's carrier is up (a bridge gets it from its ports).
wait_up() {
    tries=0
    # Quiet: showing a veth makes ip look up its peer's namespace among all
    # names, which fails noisily on the namespaces other runs mounted
    # privately. A link that cannot be shown is not up, and ends below.
    until ip -n "$1" -o link show "$2" 2>/dev/null | grep -q "LOWER_UP"; do
        tries=$((tries + 1))
        [ $tries -le 50 ] || fail "$2 in $1 did not come up"
        sleep 0.1
    done
}

# The link address of 10.77.0.N.
mac_of() {
    printf '02:77:00:00:00:%02x' "$1"
}

build_lan() {
    scanner="$id-scanner"
    add_ns "$scanner"
    ip -n "$scanner" link add br0 address "$(mac_of 1)" type bridge
    ip -n "$scanner" addr add 10.77.0.1/29 dev br0
    ip -n "$scanner" link set br0 up
    for h in 2 3 4 6; do
        host="$id-h$h"
        add_ns "$host"
        ip -n "$scanner" link add "vh$h" type veth peer name eth0 netns "$host"
        ip -n "$scanner" link set "vh$h" master br0 up
        ip -n "$host" link set eth0 address "$(mac_of $h)"
        ip -n "$host" addr add "10.77.0.$h/29" dev eth0
        ip -n "$host" link set eth0 up
        ip -n "$scanner" neigh replace "10.77.0.$h" lladdr "$(mac_of $h)" dev br0 nud permanent
        ip -n "$host" neigh replace 10.77.0.1 lladdr "$(mac_of 1)" dev eth0 nud permanent
    done
    for h in 4 6; do
        ip netns exec "$id-h$h" sh -c 'echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all'
    done
    wait_up "$scanner" br0
    for h in 2 3 4 6; do
        wait_up "$id-h$h" eth0
    done
}

# add_link NS NAME: a link that is up and running once set up.
add_link() {
    if [ "$link_type" = dummy ]; then
        ip -n "$1" link add "$2" type dummy
    else
        ip -n "$1" link add "$2" type veth peer name "$2p"
        ip -n "$1" link set "$2p" up
    fi
}

build_links() {
    scanner="$id-scanner"
    add_ns "$scanner"
    if ip -n "$scanner" link add probe0 type dummy 2>/dev/null; then
        ip -n "$scanner" link del probe0
        link_type=dummy
    else
        link_type=veth
    fi
    add_link "$scanner" d0
    ip -n "$scanner" addr add 192.0.2.10/24 dev d0
    ip -n "$scanner" addr add 192.0.2.20/24 dev d0
    add_link "$scanner" d1
    ip -n "$scanner" addr add 198.51.100.1/30 dev d1
    add_link "$scanner" d2
    ip -n "$scanner" addr add 203.0.113.5/32 dev d2
    add_link "$scanner" d3
    ip -n "$scanner" addr add 203.0.113.129/25 dev d3
    for link in d0 d1 d2; do
        ip -n "$scanner" link set "$link" up
    done
    for link in d0 d1 d2; do
        wait_up "$scanner" "$link"
    done
}

# start MODE CMD...: builds MODE's namespaces and runs CMD in the scanner.
start() {
    mode=$1
    shift
    [ $# -gt 0 ] || usage
    need_root
    start_run
    if [ "$mode" = lan ]; then
        build_lan
    else
        build_links
    fi
    ip netns exec "$id-scanner" "$script" guard "$mode"
    export OREMIND_LAN="$mode" OREMIND_LAN_ID="$id" OREMIND_LAN_SH="$script"
    # In the background, so that a signal reaches the traps while CMD runs;
    # standard input is passed on explicitly (a background job gets /dev/null).
    exec 3<&0
    ip netns exec "$id-scanner" "$@" <&3 3<&- 9>&- &
    child=$!
    exec 3<&-
    rc=0
    wait "$child" || rc=$?
    exit "$rc"
}

# far up NETWORK/PREFIX ADDRESS_FILE | far down, inside run.
far() {
    [ -n "${OREMIND_LAN_ID:-}" ] && [ "${OREMIND_LAN:-}" = lan ] ||
        fail "far works only inside 'lan.sh run'"
    id=$OREMIND_LAN_ID
    far_ns="$id-far"
    case "${1:-}" in
    up)
        [ $# -eq 3 ] || usage
        prefix=${2#*/}
        ip netns add "$far_ns"
        ip -n "$far_ns" link set lo up
        ip link add far0 address "$far_mac" type veth peer name eth0 netns "$far_ns"
        ip addr add "$2" dev far0
        ip -n "$far_ns" neigh replace "${2%/*}" lladdr "$far_mac" dev eth0 nud permanent
        sed "s|^|addr add |; s|\$|/$prefix dev eth0|" "$3" | ip -n "$far_ns" -batch -
        ip -n "$far_ns" link set eth0 up
        ip link set far0 up
        wait_up "$far_ns" eth0
        wait_up "$id-scanner" far0
        ;;
    down)
        for pid in $(ip netns pids "$far_ns" 2>/dev/null || true); do
            kill -KILL "$pid" 2>/dev/null || true
        done
        ip link del far0 2>/dev/null || true
        ip netns del "$far_ns" 2>/dev/null || true
        ;;
    *) usage ;;
    esac
}

[ $# -gt 0 ] || usage
command=$1
shift
case "$command" in
run) start lan "$@" ;;
links) start links "$@" ;;
exec)
    [ $# -ge 2 ] || usage
    [ -n "${OREMIND_LAN_ID:-}" ] || fail "exec works only inside 'lan.sh run' or 'lan.sh links'"
    host=$1
    shift
    case "$host" in
    scanner | h2 | h3 | h4 | h6 | far) ;;
    *) fail "unknown host '$host' (scanner, h2, h3, h4, h6, far)" ;;
    esac
    exec ip netns exec "$OREMIND_LAN_ID-$host" "$@"
    ;;
guard)
    [ $# -eq 1 ] || usage
    guard "$1"
    ;;
far) far "$@" ;;
*) usage ;;
esac
