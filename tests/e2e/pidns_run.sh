#!/bin/sh
# Runs a command in a PID namespace of its own: it sees only its own processes
# (oremind's single-instance check then lets several test suites run at once),
# and every process it leaves behind ends with it. Needs root.
set -eu
if [ "$(id -u)" -ne 0 ]; then
    echo "pidns_run.sh: needs root to create namespaces" >&2
    exit 1
fi
exec unshare --pid --fork --kill-child --mount-proc -- "$@"
