#!/bin/sh
# The file-system part of the service unit's sandbox, as far as plain mounts
# can show it: every mount read-only except the given folders.
#
#   confine.sh FOLDER... -- CMD [ARG...]
#
# Runs CMD (in its own place: its pid is the one the caller started) in a
# mount namespace of its own with private propagation, so that nothing done
# here reaches the caller's namespace. Needs root.
set -eu

fail() {
    echo "confine.sh: $*" >&2
    exit 1
}

if [ "${1:-}" != "--inside" ]; then
    exec unshare --mount --propagation private -- "$0" --inside "$@"
fi
shift

# Only ever inside the namespace made above: unshare replaced itself with this
# script, so the parent is the caller, in the namespace to leave alone.
own=$(readlink /proc/self/ns/mnt) || fail "cannot read its own mount namespace"
callers=$(readlink "/proc/$PPID/ns/mnt") || fail "cannot read the caller's mount namespace"
[ "$own" != "$callers" ] || fail "refusing to remount in the caller's mount namespace"
propagation=$(awk '$5 == "/" { for (i = 7; $i != "-"; i++) print $i }' /proc/self/mountinfo)
case "$propagation" in
*shared:* | *master:*) fail "the root mount is not private: $propagation" ;;
esac

# The writable folders become mounts of their own, so that their flags can
# differ from those of the file system they live on.
writable=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    mount --bind "$1" "$1"
    writable="$writable $1"
    shift
done
[ $# -gt 1 ] || fail "usage: confine.sh FOLDER... -- CMD [ARG...]"
shift

# Every other mount point (octal escapes of mountinfo decoded) read-only. A
# mount hidden under a later one (the machine's /proc with its submounts under
# the PID namespace's own, say) cannot be reached by its path: its remount
# fails, and nothing can write through it either. Callers check what the
# confined program can reach.
awk '{ print $5 }' /proc/self/mountinfo | sort -u | while IFS= read -r escaped; do
    point=$(printf '%b' "$escaped")
    case " $writable " in
    *" $point "*) continue ;;
    esac
    if ! mount -o remount,bind,ro "$point" 2>/dev/null; then
        echo "confine.sh: not remounted (hidden under another mount?): $point" >&2
    fi
done

exec "$@"
