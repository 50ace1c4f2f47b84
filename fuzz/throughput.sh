#!/bin/bash
# Where the time goes under AFL++: runs afl-fuzz side by side, for a bounded
# time, on the same corpus and dictionary, over four targets, and prints each
# one's execs/s and the ratios that matter:
#   recdump-fuzz                  the persistent harness
#   recdump @@                    the program itself, in fork-server mode
#   recdump-floor-persistent      a persistent target that only touches its input
#   recdump-floor-file @@         a fork-server target that opens, reads and exits
#   fuzz/throughput.sh [SECONDS] [ROUNDS]  (default 60 seconds, 3 rounds)
# Each round runs the four side by side; each target's figure is its median
# over the rounds, since one round on a shared machine can be off by a third.
set -euo pipefail

seconds=${1:-60}
rounds=${2:-3}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${AFL_OUT:-$root/build/afl-throughput}
cd "$root"

cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target recdump recdump-fuzz recdump-floor-persistent recdump-floor-file >/dev/null

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_TRY_AFFINITY=1 AFL_QUIET=1
rm -rf "$out"
mkdir -p "$out"

# Each target on its own core, so that none of them shares one by chance.
source "$root/fuzz/cores.sh"
mapfile -t cores < <(allowed_cores)
if [ "${#cores[@]}" -lt 4 ]; then
    echo "fuzz/throughput.sh: fewer than 4 cores; the targets share them and the ratios mean little" >&2
fi

names=(harness program floor_persistent floor_file)
commands=("build/recdump-fuzz" "build/recdump @@" "build/recdump-floor-persistent" "build/recdump-floor-file @@")
declare -A rates
for ((round = 1; round <= rounds; round++)); do
    pids=()
    for i in "${!names[@]}"; do
        dir=$out/$round/${names[$i]}
        mkdir -p "$dir"
        bind=()
        [ "${#cores[@]}" -ge 4 ] && bind=(-b "${cores[$i]}")
        # shellcheck disable=SC2086
        afl-fuzz "${bind[@]}" -i fuzz/corpus -o "$dir" -x fuzz/records.dict -G 4096 -V "$seconds" -m 128 \
            -- ${commands[$i]} >"$dir.log" 2>&1 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    for name in "${names[@]}"; do
        rates[$name]+="$(awk -F' *: *' '$1 == "execs_per_sec" { print $2 }' "$out/$round/$name/default/fuzzer_stats") "
    done
done

declare -A rate
for name in "${names[@]}"; do
    rate[$name]=$(tr ' ' '\n' <<<"${rates[$name]}" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "afl-fuzz, ${seconds}s each, side by side, median of $rounds rounds, $(nproc) cores"
printf '%-32s %12s   %s\n' target execs/s "every round"
for i in "${!names[@]}"; do
    printf '%-32s %12s   %s\n' "${commands[$i]}" "${rate[${names[$i]}]}" "${rates[${names[$i]}]}"
done
echo
echo "harness / floor_persistent  $(ratio "${rate[harness]}" "${rate[floor_persistent]}")  (goal >= 0.9)"
echo "program / floor_file        $(ratio "${rate[program]}" "${rate[floor_file]}")  (goal >= 0.9)"
echo "harness / program           $(ratio "${rate[harness]}" "${rate[program]}")  (goal >= 5)"
