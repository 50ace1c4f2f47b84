#!/bin/bash
# fuzz/tools/sync.sh on two simulated hosts: two campaigns on this machine, each
# with its own AFL_HOST and AFL_OUT, fuzz side by side; their main instances
# are exchanged with local paths; then both resume, and each main instance
# must have taken in what the other found: AFL++ records in .synced/NAME how
# many of a foreign queue's entries it has examined. (How many of them it
# kept, corpus_imported, is shown too; it can be 0 when both hosts have
# already reached every edge, as this small target does in seconds.)
#   tests/campaigns/two_hosts_sync.sh [SECONDS]   (each of the two rounds; default 20)
set -euo pipefail
seconds=${1:-20}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
work=$root/build/sync-test
mkdir -p "$work"
# A fresh pair each time, in a directory of its own that nothing else uses.
run=$(mktemp -d "$work/run.XXXXXX")

campaign() {  # campaign NAME: one round of a one-instance campaign (that
    # must find nothing: AFL++'s own hang timeout, so that a stall of the
    # loaded machine is no hang)
    AFL_HOST=$1 AFL_OUT=$run/$1 STATUS_INTERVAL=3600 AFL_HANG_TMOUT=1000 fuzz/run.sh "$seconds" 1 >"$run/$1-round.log" 2>&1
}
# round: both campaigns side by side; a failure of either fails the test,
# and neither is left running.
round() {
    local a b ok=1
    campaign hosta &
    a=$!
    campaign hostb &
    b=$!
    wait "$a" || { echo "sync_test.sh: the campaign of hosta failed; see $run/hosta-round.log" >&2; ok=0; }
    wait "$b" || { echo "sync_test.sh: the campaign of hostb failed; see $run/hostb-round.log" >&2; ok=0; }
    [ "$ok" -eq 1 ] || exit 1
    # Two campaigns on one machine never share a core.
    local ca cb
    ca=$(grep -o 'bound to cores [0-9 ]*' "$run/hosta-round.log" | tail -1 | cut -d' ' -f4-)
    cb=$(grep -o 'bound to cores [0-9 ]*' "$run/hostb-round.log" | tail -1 | cut -d' ' -f4-)
    echo "sync_test.sh: hosta on core ${ca:-none}, hostb on core ${cb:-none}"
    if [ -z "$ca" ] || [ "$ca" = "$cb" ]; then
        echo "sync_test.sh: the two campaigns were not bound to cores of their own" >&2
        exit 1
    fi
}
# shellcheck source=fuzz/tools/fuzzer_stats.sh
source "$root/fuzz/tools/fuzzer_stats.sh"

round
fuzz/tools/sync.sh hosta="$run/hosta" hostb="$run/hostb"
[ -d "$run/hosta/main-hostb/queue" ] && [ -d "$run/hostb/main-hosta/queue" ] ||
    { echo "sync_test.sh: the main directories were not exchanged" >&2; exit 1; }
round
ok=1
for pair in hosta:hostb hostb:hosta; do
    h=${pair%%:*} o=${pair#*:}
    synced=$run/$h/main-$h/.synced/main-$o
    seen=0
    [ -s "$synced" ] && seen=$(od -A n -t u4 -N 4 "$synced" | tr -d ' ')
    n=$(fuzzer_stat "$run/$h/main-$h/fuzzer_stats" corpus_imported)
    echo "sync_test.sh: main-$h examined $seen of main-$o's inputs and kept ${n:-0}"
    [ "$seen" -gt 0 ] || ok=0
done
[ "$ok" -eq 1 ] || { echo "sync_test.sh: a host took in nothing of the other's; see $run" >&2; exit 1; }
