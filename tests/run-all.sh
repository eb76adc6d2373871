#!/usr/bin/env bash
# Builds from scratch and runs every test: the release suite, the same suite under the
# address and undefined-behaviour sanitizers, and the suites that need extra tools.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
run_preset() {
    local preset=$1
    rm -rf "build/$preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
}

run_preset default
run_preset asan-ubsan

# The Windows build, cross-compiled with mingw-w64; each test executable runs under wine as
# one CTest test, and the programs run end to end against sockets on this side.
run_preset windows
