#!/usr/bin/env bash
# Builds from scratch and runs every test: the release suite, the same suite under the
# address and undefined-behaviour sanitizers, and the suites that need extra tools.
set -euo pipefail
cd "$(dirname "$0")/.."

# Missing packages are installed first (as root; a no-op when everything is there).
bash tests/install-deps.sh

# The sources follow .clang-format (checked in a git checkout, where the list comes from).
if git rev-parse --git-dir > /dev/null 2>&1; then
    git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format --dry-run -Werror
fi

# Each suite and script below passes, is skipped (a script that cannot have UDP port
# 8000) or ends the run with its failure, so the closing count covers them all.
passed=0
skipped=0

jobs=$(nproc)
run_preset() {
    local preset=$1
    rm -rf "build/$preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
    passed=$((passed + 1))
}

run_preset default

# The Debian package of the release build, and what it holds.
(cd build/default && cpack -G DEB)
for deb in build/default/korvane-osc_*.deb; do
    dpkg-deb --info "$deb"
    dpkg-deb --contents "$deb"
done

run_preset asan-ubsan

# The Windows build, cross-compiled with mingw-w64; each test executable runs under wine as
# one CTest test, and the programs run end to end against sockets on this side.
run_preset windows

# Robustness of the built programs: hostile map files (release and sanitizer builds), their
# exchange under valgrind's memcheck, a bounded soak of the receiver, then each fuzz target
# for about a minute. A script that cannot have UDP port 8000 says so and exits with 77.
run_script() {
    local status=0
    python3 "$@" || status=$?
    if ((status == 77)); then
        echo "skipped: $*"
        skipped=$((skipped + 1))
    elif ((status != 0)); then
        return "$status"
    else
        passed=$((passed + 1))
    fi
}
run_script tests/soak/hostile_maps.py --build build/default
run_script tests/soak/hostile_maps.py --build build/asan-ubsan
run_script tests/soak/memcheck.py --build build/default
run_script tests/soak/soak.py --build build/default
bash fuzz/run-fuzzers.sh
passed=$((passed + 1))

echo "steps: $passed passed, 0 failed, $skipped skipped"
