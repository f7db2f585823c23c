# The runs of test namespaces, shared by the scripts that build them
# (lan.sh, neighbour_flood.sh); sourced, not run. A run's namespaces are
# named <id>-<name>, where the id is $run_prefix and 12 hex digits; the run
# holds a lock on $lock_dir/<id>.lock for as long as its script lives, and
# its teardown ends the processes left in them by pid and deletes them.
#
# The sourcing script sets run_prefix and lock_dir, defines fail() and
# teardown() (which calls end_namespaces), and calls start_run once it is
# ready to make namespaces; its traps then call on_exit.

namespaces=""
lock_file=""

# start_run: sets id, locks the run, and deletes the namespaces of runs whose
# script died without its teardown.
start_run() {
    trap on_exit EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    # One word after the prefix: a namespace's own name follows the last "-".
    id="$run_prefix-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
    mkdir -p "$lock_dir"
    lock_file="$lock_dir/$id.lock"
    exec 9>"$lock_file"
    flock -n 9 || fail "cannot lock $lock_file"
    sweep_stale
}

# Namespaces of runs whose script died without its teardown (SIGKILL). A pid
# cannot tell, since runs start in PID namespaces of their own and one run's
# pids mean nothing in another's: a run is alive while its lock is held. A
# name without a lock file is not ours to judge.
sweep_stale() {
    stale=""
    # The names alone: `ip netns list` also asks the kernel for each one's id
    # and fails noisily on the namespaces other runs mounted privately.
    for name in $(ls /run/netns 2>/dev/null); do
        run=${name%-*}
        case "$run" in
        "$run_prefix"-*) ;;
        *) continue ;;
        esac
        lock="$lock_dir/$run.lock"
        if [ -f "$lock" ] && flock -n "$lock" true; then
            ip netns del "$name" 2>/dev/null || true
            stale="$stale $lock"
        fi
    done
    for lock in $stale; do
        rm -f "$lock"
    done
}

add_ns() {
    ip netns add "$1"
    namespaces="$1 $namespaces"
    ip -n "$1" link set lo up
}

# running PID: the process exists and is not a zombie waiting to be reaped.
running() {
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# Ends every process still inside the run's namespaces, by pid, then deletes
# the namespaces and lets the lock's file go.
end_namespaces() {
    pids=""
    for ns in $namespaces; do
        pids="$pids $(ip netns pids "$ns" 2>/dev/null || true)"
    done
    for pid in $pids; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    tries=0
    while [ $tries -lt 20 ]; do
        alive=""
        for pid in $pids; do
            if running "$pid"; then
                alive="$alive $pid"
            fi
        done
        [ -n "$alive" ] || break
        sleep 0.1
        tries=$((tries + 1))
    done
    for pid in $pids; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    for ns in $namespaces; do
        ip netns del "$ns" 2>/dev/null || true
    done
    namespaces=""
    release_lock
}

# The lock itself ends with the script; its file goes once the namespaces are
# gone.
release_lock() {
    if [ -n "$lock_file" ]; then
        rm -f "$lock_file"
        lock_file=""
    fi
}

on_exit() {
    rc=$?
    trap - EXIT HUP INT TERM
    teardown
    exit "$rc"
}
