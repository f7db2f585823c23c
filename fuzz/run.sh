#!/bin/sh
# Fuzzes every target of a fuzz build (or those named) for a given time each.
#   fuzz/run.sh <fuzz build folder> <seconds per target> [jobs] [target names...]
# Each target grows its own corpus in <build>/fuzz-corpus/<name> from the
# seeds; a failing input lands in <build>/fuzz-artifacts/<name>/. Exits
# non-zero when any target found something.
set -eu

build=$(cd "$1" && pwd)
seconds=$2
jobs=${3:-1}
shift 3 2>/dev/null || shift $#
list="$build/fuzz_targets.txt"
dict="$(cd "$(dirname "$0")" && pwd)/json.dict"

[ -f "$list" ] || { echo "no $list: configure with -DOREMIND_FUZZ=ON first" >&2; exit 2; }

run_one() {
    name=$1 program=$2
    shift 2
    corpus="$build/fuzz-corpus/$name"
    artifacts="$build/fuzz-artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    options="-max_total_time=$seconds -timeout=10 -rss_limit_mb=2048 -print_final_stats=1"
    case $name in
    router | canaan_matchers | text_patterns | numbers | http_digest) ;;
    *) options="$options -dict=$dict" ;;
    esac
    # shellcheck disable=SC2086
    if "$program" $options -artifact_prefix="$artifacts/" "$corpus" "$@" \
        >"$build/fuzz-artifacts/$name.log" 2>&1; then
        runs=$(grep -o 'Done [0-9]* runs' "$build/fuzz-artifacts/$name.log" | tail -n 1)
        echo "fuzz $name: nothing found (${runs#Done }, $(ls "$corpus" | wc -l) inputs in corpus)"
    else
        echo "fuzz $name: FAILED, see $build/fuzz-artifacts/$name.log and $artifacts/"
        return 1
    fi
}

status=0
pids=""
running=0
while read -r name program seeds; do
    if [ $# -gt 0 ]; then
        case " $* " in *" $name "*) ;; *) continue ;; esac
    fi
    # shellcheck disable=SC2086
    run_one "$name" "$program" $seeds &
    pids="$pids $!"
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        for pid in $pids; do wait "$pid" || status=1; done
        pids=""
        running=0
    fi
done <"$list"
for pid in $pids; do wait "$pid" || status=1; done
exit $status
