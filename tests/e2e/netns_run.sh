#!/bin/sh
# Runs a command inside a private network namespace with only loopback up, so
# nothing a test does reaches the machine's real networks. Needs root.
set -eu
if [ "$(id -u)" -ne 0 ]; then
    echo "netns_run.sh: needs root to create a network namespace" >&2
    exit 1
fi
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' netns_run "$@"
