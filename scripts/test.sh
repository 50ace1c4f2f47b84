#!/bin/sh
# Builds and runs every test: the linters; the standard AFL-instrumented
# build's tests, then the same under ASan+UBSan; the aarch64 build under
# qemu; the Debian package; the fuzz targets by OSS-Fuzz's build contract;
# a fuzzing smoke test; and the fuzzing kit on a build with planted faults.
set -eu
cd "$(dirname "$0")/.."

sh scripts/deps.sh
jobs=$(nproc)

# The kit's tests start hundreds of afl-fuzz: segment ids that earlier runs
# on this machine left behind (an afl-fuzz killed from outside) are taken back.
PYTHONPATH=fuzz /usr/bin/python3 -m fuzzkit.shared_memory release-abandoned

# Runs a build's tests, keeping their output for the closing count.
run_ctest() {
    status=0
    ctest --test-dir "$1" --output-on-failure -j "$jobs" >"$1/ctest.log" 2>&1 || status=$?
    cat "$1/ctest.log"
    [ "$status" -eq 0 ] || exit "$status"
    # The exhaustive suites print how many inputs they compared.
    grep -ho "exhaustive: [0-9]* inputs" "$1/Testing/Temporary/LastTest.log" |
        awk '{ n += $2 } END { if (n) printf "exhaustive: %d inputs checked against the reference, three ways each\n", n }'
    # The fault-injection suite prints how many faults it injected.
    grep -ho "faults: [0-9]* injected" "$1/Testing/Temporary/LastTest.log" |
        awk '{ n += $2 } END { if (n) printf "faults: %d injected, one per run\n", n }'
}

echo "== lint"
sh scripts/lint.sh

echo "== standard build (AFL++ instrumented)"
cmake -S . -B build -DRECDUMP_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build -j "$jobs"
run_ctest build

echo "== ASan+UBSan build"
cmake -S . -B build-sanitize -DRECDUMP_SANITIZE=ON -DRECDUMP_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
run_ctest build-sanitize

echo "== aarch64 cross build under qemu-aarch64"
sh scripts/cross_check.sh

echo "== Debian package"
sh scripts/package.sh

echo "== the fuzz targets by OSS-Fuzz's build contract"
fuzz/tools/check_build.sh

echo "== fuzz smoke test"
# libFuzzer writes what it finds into its first corpus directory: give it a
# copy, in a directory of this run's own.
fuzz/tools/build.sh
mkdir -p build/fuzz-smoke
smoke=$(mktemp -d build/fuzz-smoke/run.XXXXXX)
mkdir -p "$smoke/corpus"
cp fuzz/data/corpus/* "$smoke/corpus/"
if ! build/fuzz-libfuzzer/recdump_diff_fuzzer -runs=200000 -dict=fuzz/data/records.dict \
        -artifact_prefix="$smoke/" "$smoke/corpus" >"$smoke/diff.log" 2>&1; then
    tail -40 "$smoke/diff.log"
    echo "recdump_diff_fuzzer found a difference or a crash" >&2
    exit 1
fi
grep -E "^Done|DONE" "$smoke/diff.log"
# A campaign directory of the smoke test's own, resumed from run to run;
# build/afl-campaign is left to the user's campaigns. It must find nothing:
# AFL++'s own hang timeout and libFuzzer workers' of 10 s, so that a loaded
# machine's stall is no hang.
AFL_OUT=build/afl-smoke STATUS_INTERVAL=20 AFL_HANG_TMOUT=1000 WORKER_TIMEOUT=10 fuzz/run.sh 60 >build/afl-smoke.log 2>&1 || { cat build/afl-smoke.log; exit 1; }
cat build/afl-smoke.log
tests/scripts/status_lines_check.sh build/afl-smoke.log
# The bug benchmark at its smallest, so that it cannot rot: two faults, one
# trial each of two configurations. Found or not, its outputs must be whole.
# (A run into an OUT of trials keeps them: the smoke test starts afresh.)
rm -rf build/bugbench-smoke-faults build/bugbench-smoke
mkdir -p build/bugbench-smoke-faults
cp fuzz/faults/shallow-char.patch fuzz/faults/asan-overread.patch build/bugbench-smoke-faults/
fuzz/bugbench --faults build/bugbench-smoke-faults --trials 1 --seconds 20 --configs afl,libfuzzer \
    --out build/bugbench-smoke >build/bugbench-smoke.log 2>&1 || { cat build/bugbench-smoke.log; exit 1; }
cat build/bugbench-smoke.log
tab=$(printf '\t')
check_tsv() {  # check_tsv FILE LINES HEADER...
    file=build/bugbench-smoke/$1 lines=$2
    shift 2
    header=$(printf '%s\t' "$@")
    [ "$(head -1 "$file")" = "${header%"$tab"}" ] || { echo "$file: header is not $*" >&2; exit 1; }
    [ "$(wc -l <"$file")" -eq "$lines" ] || { echo "$file: not $lines lines" >&2; exit 1; }
}
check_tsv results.tsv 5 fault config trial found seconds reached_s triggered_s
check_tsv summary.tsv 5 fault config trials found reached triggered oracle_gap median_s median_reached_s \
    median_triggered_s rmst_s p p_holm a12 rank mean_rank
for f in index.html survival-shallow-char.png survival-asan-overread.png; do
    [ -s "build/bugbench-smoke/$f" ] || { echo "bugbench: no $f" >&2; exit 1; }
done
tests/campaigns/two_hosts_sync.sh 20
# The kit on real findings: planted faults found, triaged, minimised, kept.
tests/campaigns/planted/planted_test.sh
# The benchmark through --slurm and a campaign of two tasks, on a one-node
# Slurm cluster of this machine; skipped, saying why, unless run as root.
tests/slurm/slurm_test.sh
# Each gate's status is its own, never a pipeline's last command's: sh has
# no pipefail.
coverage_gate() {  # coverage_gate LOG LINES [--listing]
    log=$1 lines=$2
    shift 2
    fuzz/tools/coverage.sh "$@" >"$log" 2>&1 || { tail -20 "$log"; exit 1; }
    tail -"$lines" "$log"
}
coverage_gate build/coverage.log 2
coverage_gate build/coverage-listing.log 1 --listing

# One closing line for both test runs.
awk '/tests passed, [0-9]+ tests failed out of/ { total += $NF; failed += $4 }
     END { printf "tests: %d passed, %d failed\n", total - failed, failed }' build/ctest.log build-sanitize/ctest.log
