#!/bin/bash
# bench/compare.sh works from a checkout whose path holds a blank and a
# quote, on workloads a thousandth of their size.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/compare-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "compare_test.sh: $*" >&2; exit 1; }

tree="$work/a checkout's copy"
mkdir "$tree"
git -C "$root" ls-files -z | (cd "$root" && tar --null -T - -cf -) | tar -xf - -C "$tree"
COMPARE_DIVISOR=1000 bash "$tree/bench/compare.sh" 1 1 >"$work/log" 2>&1 || fail "failed: $(tail -20 "$work/log")"
for w in integer mixed random; do
    grep -q "^$w  *recdump " "$work/log" || fail "no recdump row for $w: $(cat "$work/log")"
done
echo "compare_test.sh: passed"
