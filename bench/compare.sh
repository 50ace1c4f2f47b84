#!/bin/bash
# Whole-process comparison with public tools (hyperfine, /usr/bin/time):
#   bench/compare.sh [RUNS] [ROUNDS]   (default 5 runs per command, 3 rounds)
# Generates three workloads, checks that recdump's output is byte-identical
# to the expected dump, then prints median wall time and peak memory of
#   cat      of the expected output, to the same place: the floor
#   io-only  recdump's own input and output with no decoding (bench/io_floor);
#            no peak memory, since the expected dump it writes is mapped
#   printf   the plain reference: stdio, one printf per record
#   xxd      a generic hex dumper, on the same input
# side by side, and how recdump's cost grows at 1x, 4x and 16x of one
# workload. Standard output goes into a pipe (`| cat > /dev/null`), standard
# error to a file. recdump is a plain release build (build-release/).
# The commands take turns, round after round, and each figure is the median
# of its rounds' medians: on a shared machine one block of runs can be off by
# half, and taking turns spreads that over every command alike.
# COMPARE_DIVISOR divides the workloads' sizes (default 1), for a quick run.
set -euo pipefail

runs=${1:-5}
rounds=${2:-3}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${COMPARE_DIR:-$root/build/compare}
cd "$root"

cxx=()
command -v clang++ >/dev/null && cxx=(-DCMAKE_CXX_COMPILER=clang++)
cmake -S . -B build-release -DRECDUMP_AFL=OFF -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "${cxx[@]}" >/dev/null
cmake --build build-release -j "$(nproc)" --target recdump make_workload printf_dump io_floor >/dev/null
recdump=$root/build-release/recdump
printf_dump=$root/build-release/bench/printf_dump
make_workload=$root/build-release/bench/make_workload
io_floor=$root/build-release/bench/io_floor
divisor=${COMPARE_DIVISOR:-1}
# The programs as words of a shell command: the checkout's path may hold
# blanks or quotes.
q_recdump=$(printf %q "$recdump") q_printf_dump=$(printf %q "$printf_dump") q_io_floor=$(printf %q "$io_floor")
# in_bash COMMAND: COMMAND run by bash, as one word for hyperfine
in_bash() { printf 'bash -c %q' "$1"; }

mkdir -p "$work"
cd "$work"

# median seconds of one command over N runs
median() {
    local runs=$1 cmd=$2
    hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv m.csv "$cmd" >/dev/null 2>&1 ||
        hyperfine --style none --warmup 1 --runs "$runs" --export-csv m.csv "$cmd" >/dev/null
    awk -F, 'NR == 2 { print $4 }' m.csv
}
# peak resident memory of the first program of a command, in KiB
peak() {
    bash -c "/usr/bin/time -f %M -o peak.txt $1" >/dev/null 2>&1 || true
    tail -n 1 peak.txt
}
# the median of the numbers given
mid() { tr ' ' '\n' <<<"$*" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

make_inputs() {
    "$make_workload" integer $((10000000 / divisor)) >integer.rec
    "$make_workload" mixed $((4000000 / divisor)) >mixed.rec
    "$make_workload" random $((10000000 / divisor)) >random.rec
}
make_inputs

status=0
printf '%-8s %-8s %10s %8s %8s %10s %8s %8s %10s\n' workload tool median x-cat x-printf "peak MiB" x-cat x-printf "input MiB"
for w in integer mixed random; do
    # The expected dump, from the reference; recdump must match it byte for byte.
    "$printf_dump" "$w.rec" >"$w.expected" 2>"$w.expected-err" || true
    "$recdump" "$w.rec" >"$w.out" 2>"$w.err" || true
    if ! cmp -s "$w.out" "$w.expected" || ! cmp -s "$w.err" "$w.expected-err"; then
        echo "$w: recdump's output differs from the expected dump" >&2
        status=1
        continue
    fi
    input_kib=$(( $(stat -c %s "$w.rec") / 1024 ))
    # The slow reference makes a system call per diagnostic: fewer runs there.
    slow=$runs
    [ "$w" = random ] && slow=1

    c_cat=() c_io=() c_rec=() c_ref=() c_xxd=()
    for ((r = 0; r < rounds; r++)); do
        c_cat+=("$(median "$runs" "$(in_bash "cat $w.expected-err > err.txt; cat $w.expected | cat > /dev/null")")")
        c_io+=("$(median "$runs" "$(in_bash "cat $w.expected-err > err.txt; $q_io_floor $w.rec $w.expected | cat > /dev/null")")")
        c_rec+=("$(median "$runs" "$(in_bash "$q_recdump $w.rec 2> err.txt | cat > /dev/null")")")
        c_ref+=("$(median "$slow" "$(in_bash "$q_printf_dump $w.rec 2> err.txt | cat > /dev/null")")")
        c_xxd+=("$(median "$runs" "$(in_bash "xxd $w.rec 2> err.txt | cat > /dev/null")")")
    done
    t_cat=$(mid "${c_cat[@]}") t_io=$(mid "${c_io[@]}") t_rec=$(mid "${c_rec[@]}") t_ref=$(mid "${c_ref[@]}") t_xxd=$(mid "${c_xxd[@]}")
    m_cat=$(peak "cat $w.expected > /dev/null")
    m_rec=$(peak "$q_recdump $w.rec 2>/dev/null >/dev/null")
    m_ref=$(peak "$q_printf_dump $w.rec 2>/dev/null >/dev/null")
    m_xxd=$(peak "xxd $w.rec >/dev/null")
    for row in "cat $t_cat $m_cat" "io-only $t_io -" "recdump $t_rec $m_rec" "printf $t_ref $m_ref" "xxd $t_xxd $m_xxd"; do
        read -r tool t m <<<"$row"
        mem=(- - -)
        [ "$m" = - ] || mem=("$(mib "$m")" "$(ratio "$m" "$m_cat")" "$(ratio "$m" "$m_ref")")
        printf '%-8s %-8s %9.3fs %8s %8s %10s %8s %8s %10s\n' "$w" "$tool" "$t" "$(ratio "$t" "$t_cat")" \
            "$(ratio "$t" "$t_ref")" "${mem[@]}" "$(mib "$input_kib")"
    done
done

echo
echo "recdump as the input grows (integer records, same pipe):"
printf '%-10s %10s %12s %10s %10s\n' records median ns/record "peak MiB" "input MiB"
for n in $((1000000 / divisor)) $((4000000 / divisor)) $((16000000 / divisor)); do
    "$make_workload" integer "$n" >scale.rec
    t=$(median "$((runs * rounds))" "$(in_bash "$q_recdump scale.rec | cat > /dev/null")")
    m=$(peak "$q_recdump scale.rec >/dev/null")
    printf '%-10s %9.3fs %12.1f %10s %10s\n' "$n" "$t" "$(awk -v t="$t" -v n="$n" 'BEGIN { print t * 1e9 / n }')" \
        "$(mib "$m")" "$(mib $(( $(stat -c %s scale.rec) / 1024 )))"
done
rm -f scale.rec m.csv peak.txt err.txt
exit "$status"
