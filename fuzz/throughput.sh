#!/bin/bash
# Where the time goes under AFL++: runs afl-fuzz side by side, for a bounded
# time, on the same corpus and dictionary, over four targets, and prints each
# one's execs/s and the ratios that matter:
#   recdump-fuzz                  the persistent harness
#   recdump @@                    the program itself, in fork-server mode
#   recdump-floor-persistent      a persistent target that only touches its input
#   recdump-floor-file @@         a fork-server target that opens, reads and exits
#   fuzz/throughput.sh [SECONDS]  (default 60)
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${AFL_OUT:-$root/build/afl-throughput}
cd "$root"

cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target recdump recdump-fuzz recdump-floor-persistent recdump-floor-file >/dev/null

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_TRY_AFFINITY=1 AFL_QUIET=1
rm -rf "$out"
mkdir -p "$out"

names=(harness program floor_persistent floor_file)
commands=("build/recdump-fuzz" "build/recdump @@" "build/recdump-floor-persistent" "build/recdump-floor-file @@")
pids=()
for i in "${!names[@]}"; do
    # shellcheck disable=SC2086
    afl-fuzz -i fuzz/corpus -o "$out/${names[$i]}" -x fuzz/records.dict -V "$seconds" -m none \
        -- ${commands[$i]} >"$out/${names[$i]}.log" 2>&1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

declare -A rate
for name in "${names[@]}"; do
    rate[$name]=$(awk -F' *: *' '$1 == "execs_per_sec" { print $2 }' "$out/$name/default/fuzzer_stats")
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "afl-fuzz, ${seconds}s each, side by side, $(nproc) cores"
printf '%-32s %12s\n' target execs/s
for i in "${!names[@]}"; do
    printf '%-32s %12s\n' "${commands[$i]}" "${rate[${names[$i]}]}"
done
echo
echo "harness / floor_persistent  $(ratio "${rate[harness]}" "${rate[floor_persistent]}")  (goal >= 0.9)"
echo "program / floor_file        $(ratio "${rate[program]}" "${rate[floor_file]}")  (goal >= 0.9)"
echo "harness / program           $(ratio "${rate[harness]}" "${rate[program]}")  (goal >= 5)"
