#!/bin/sh
# Runs a command inside private network and PID namespaces: only loopback is
# up, so nothing a test does reaches the machine's real networks; the command
# sees only its own processes (oremind's single-instance check then lets
# several test suites run at once), and every process it leaves behind ends
# with it. Needs root.
set -eu
if [ "$(id -u)" -ne 0 ]; then
    echo "netns_run.sh: needs root to create namespaces" >&2
    exit 1
fi
exec unshare --net --pid --fork --kill-child --mount-proc -- \
    sh -c 'ip link set lo up && exec "$@"' netns_run "$@"
