#!/bin/sh
# Builds and runs every test: the standard AFL-instrumented build, then the
# same tests under ASan+UBSan.
set -eu
cd "$(dirname "$0")/.."

sh scripts/deps.sh
jobs=$(nproc)

echo "== standard build (AFL++ instrumented)"
cmake -S . -B build >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== ASan+UBSan build"
cmake -S . -B build-sanitize -DRECDUMP_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
