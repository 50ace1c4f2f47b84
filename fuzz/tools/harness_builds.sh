# shellcheck shell=bash
# Sourced by the campaign scripts: how the AFL++ harness builds are made, so
# that a campaign and a throughput measurement run the same binaries.

# The ASan+UBSan build for fuzzing: its CMake options are the benchmark's
# too, and written once, in fuzz/fuzzkit/tree_layout.py (which says why each
# is there).
_harness_options=$(python3 "$(cd "$(dirname "${BASH_SOURCE[0]}")/../fuzzkit" && pwd)/tree_layout.py" sanitized-harness) ||
    return 1
# shellcheck disable=SC2034
mapfile -t sanitized_harness <<<"$_harness_options"
sanitized_harness+=(-DBUILD_TESTING=OFF)

# build_harness DIR [cmake options...]: DIR/recdump_fuzzer of that
# configuration, and DIR/recdump beside it, so that a finding reproduces with
# the program a user runs, built the same way.
build_harness() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" --target recdump_fuzzer recdump -j "$(nproc)" >/dev/null
}

# build_harness_target DIR TARGET: one more target of DIR's configuration.
build_harness_target() {
    cmake --build "$1" --target "$2" -j "$(nproc)" >/dev/null
}
