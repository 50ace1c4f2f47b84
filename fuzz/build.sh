#!/bin/bash
# Builds the libFuzzer targets by the OSS-Fuzz / ClusterFuzzLite convention:
# compiler and flags from $CXX, $CXXFLAGS and $LIB_FUZZING_ENGINE, results in
# $OUT, each target with <target>_seed_corpus.zip and <target>.dict beside it.
# Run by hand it defaults to clang++ with -fsanitize=fuzzer,address,undefined
# and writes to build/fuzz-libfuzzer. UBSan's alignment and pointer-overflow
# checks are left out, as OSS-Fuzz's UBSan leaves them out: they test every
# member access through a reference (each sink call) and every pointer step,
# which made the targets twice as slow under UBSan, for faults this code
# cannot make (its unaligned loads are memcpy; its pointers move by 32-bit
# offsets inside heap blocks, and ASan checks every access).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
: "${CXX:=clang++}"
: "${CXXFLAGS:=-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize=alignment,pointer-overflow -fno-sanitize-recover=all -fsanitize=fuzzer-no-link}"
: "${LIB_FUZZING_ENGINE:=-fsanitize=fuzzer}"
: "${OUT:=$root/build/fuzz-libfuzzer}"
: "${WORK:=$OUT/obj}"
mkdir -p "$OUT" "$WORK"

# Split the flag strings into words, as the convention's callers expect.
read -r -a cxxflags <<<"$CXXFLAGS"
read -r -a engine <<<"$LIB_FUZZING_ENGINE"

compile() {
    local src=$1
    local obj
    obj="$WORK/$(basename "${src%.cpp}").o"
    "$CXX" "${cxxflags[@]}" -std=c++20 -I"$root/src" -I"$root/fuzz" -c "$src" -o "$obj"
    echo "$obj"
}

core=()
for src in sink record_writer records messages; do
    core+=("$(compile "$root/src/$src.cpp")")
done
reference=$(compile "$root/fuzz/reference_decoder.cpp")
listing=$(compile "$root/src/listing.cpp")
disassemble=$(compile "$root/src/disassemble.cpp")

# link TARGET SEEDS DICT OBJECTS...: the target, its seed corpus and its
# dictionary, by the names the services look for.
link() {
    local target=$1 seeds=$2 dict=$3
    shift 3
    "$CXX" "${cxxflags[@]}" "$@" "${core[@]}" "${engine[@]}" -o "$OUT/$target"
    rm -f "$OUT/${target}_seed_corpus.zip"
    # Paths kept, relative to the tree: two seed directories share names.
    # shellcheck disable=SC2086
    (cd "$root" && zip -q "$OUT/${target}_seed_corpus.zip" $seeds)
    cp "$dict" "$OUT/$target.dict"
}

records_seeds="fuzz/corpus/*"
listing_seeds="examples/*.lst fuzz/seeds/*.lst fuzz/listing-errors/*.lst"
link recdump_fuzzer "$records_seeds" "$root/fuzz/records.dict" "$(compile "$root/fuzz/fuzz_records.cpp")"
link recdump_diff_fuzzer "$records_seeds" "$root/fuzz/records.dict" \
    "$(compile "$root/fuzz/fuzz_records_diff.cpp")" "$reference"
link recdump_round_trip_fuzzer "$records_seeds" "$root/fuzz/records.dict" \
    "$(compile "$root/fuzz/fuzz_round_trip.cpp")" "$listing" "$disassemble" "$reference"
link recasm_listing_fuzzer "$listing_seeds" "$root/fuzz/listing.dict" \
    "$(compile "$root/fuzz/fuzz_listing.cpp")" "$listing"

echo "fuzz/build.sh: built recdump_fuzzer, recdump_diff_fuzzer, recdump_round_trip_fuzzer and recasm_listing_fuzzer in $OUT"
