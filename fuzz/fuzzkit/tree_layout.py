"""Where the campaign and the benchmark find things in a tree of this project.

Every path and target name they share is here, so that a move of the fuzz
tree is one edit.
"""
import os

# This package, and the tree it is part of (fuzz/fuzzkit/ in it).
PACKAGE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(PACKAGE))

# The record decoder's targets: one name each for the CMake target and its
# binary at the top of a build (an AFL++ persistent harness when built with
# afl-clang-fast++) and for the libFuzzer binary of the build script.
RECORD_TARGETS = ("recdump_fuzzer", "recdump_diff_fuzzer")
# The target whose inputs are fuzzed unless a fault names another.
DEFAULT_TARGET = "recdump_fuzzer"
# The one that checks what the decoder prints against a reference.
DIFF_TARGET = "recdump_diff_fuzzer"
# The campaign's queue check runs a target's entry point with a driver of
# its own (fuzz/targets/check_main.cpp): the binary, by the target.
CHECK_DRIVERS = {DIFF_TARGET: "recdump_diff_check"}
# The libFuzzer targets that carry the record-aware mutator, by the target
# whose entry point each fuzzes.
STRUCTURED_TARGETS = {
    "recdump_fuzzer": "recdump_structured_fuzzer",
    "recdump_diff_fuzzer": "recdump_diff_structured_fuzzer",
}

# Seeds and dictionary of the record targets.
CORPUS = "fuzz/data/corpus"
RECORDS_DICT = "fuzz/data/records.dict"

# The libFuzzer build script (OSS-Fuzz convention: CXX, CXXFLAGS,
# LIB_FUZZING_ENGINE, OUT) and the campaign script.
LIBFUZZER_BUILD = "fuzz/tools/build.sh"
CAMPAIGN = "fuzz/run.sh"

# The record-aware AFL++ custom mutator: its source directory and the CMake
# target and file of its shared library in the CMake build.
MUTATOR_DIR = "fuzz/mutator"
MUTATOR_TARGET = "record_mutator_so"
MUTATOR_LIBRARY = "record_mutator.so"

# CMake options of the ASan+UBSan harness build, for the benchmark and for
# the campaigns (fuzz/tools/harness_builds.sh reads them from here). UBSan's
# vptr check caches the types it has seen, so the first case of a process
# takes other edges than the rest and AFL++ reports the harness as unstable;
# the alignment and pointer-overflow checks are dropped as in
# fuzz/tools/build.sh; everything else of ASan and UBSan stays on.
SANITIZED_HARNESS = [
    "-DRECDUMP_SANITIZE=ON",
    "-DRECDUMP_SANITIZE_VPTR=OFF",
    "-DRECDUMP_SANITIZE_POINTER_CHECKS=OFF",
]

# The only file a fault may change.
DECODER = "src/records.cpp"


if __name__ == "__main__":
    import sys

    # The shell's way to the options above: one per line.
    if sys.argv[1:] != ["sanitized-harness"]:
        sys.exit("usage: tree_layout.py sanitized-harness")
    print("\n".join(SANITIZED_HARNESS))
