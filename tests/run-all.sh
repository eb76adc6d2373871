#!/usr/bin/env bash
# The test command: installs what is missing, then builds from scratch and runs every step
# below, or only the steps named on the command line, in the order given here:
#   format      the sources follow .clang-format (clang-format-14, the clang release whose
#               runtime the fuzz preset uses)
#   default     the release suite: unit tests, the programs end to end, interop, install;
#               then the programs built without GoogleTest
#   package     the libraries static and shared in one tree (the package preset), the
#               consumer test against that install, and the Debian packages: their
#               control data, their file lists, and lintian on them
#   asan-ubsan  the release suite under AddressSanitizer and UBSan
#   tsan        the tests that use more than one thread (label threads), alone built and
#               run under ThreadSanitizer
#   windows     the mingw-w64 build, each test executable under wine
#   scripts     hostile map files (release and sanitizer builds), the programs' exchange
#               under valgrind's memcheck, a bounded soak of the receiver
#   fuzz        each libFuzzer target for about a minute
#   speed       the speed guard: our benchmarks against liblo's, ratios from one run on one
#               CPU, each at least half its goal; last, so that nothing runs beside it
#
# usage: bash tests/run-all.sh [step...]     e.g. bash tests/run-all.sh format default
#
# Every build tree is the run's own, build/ci-<preset>, made afresh by the step that tests
# it (scripts brings the two trees it runs against up to date); a contributor's
# build/<preset> is never touched. A failing step is counted and the run goes on; the closing
# line counts the steps that passed, failed and were skipped, and the exit status is 1 when
# any failed. KORVANE_JOBS sets the build and test parallelism (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

all_steps=(format default package asan-ubsan tsan windows scripts fuzz speed)
jobs=${KORVANE_JOBS:-$(nproc)}

selected=("$@")
if ((${#selected[@]} == 0)); then
    selected=("${all_steps[@]}")
fi
for step in "${selected[@]}"; do
    if [[ ! " ${all_steps[*]} " == *" $step "* ]]; then
        echo "unknown step: $step (steps: ${all_steps[*]})" >&2
        exit 2
    fi
done

# Missing packages are installed first (as root; quick when everything is there).
bash tests/install-deps.sh

# Inside a step every command that fails ends the step with its status (`|| return`): a
# function called where its status is tested runs without errexit.
# The presets' trees are build/$KORVANE_TREE_PREFIX<preset>, so that ctest's preset, which
# tests its own tree whenever that exists (whatever --test-dir says), tests the run's tree.
export KORVANE_TREE_PREFIX=ci-
tree() { echo "build/ci-$1"; }

configure_and_build() {
    local preset=$1 dir
    dir=$(tree "$preset")
    cmake --preset "$preset" -B "$dir" || return
    cmake --build "$dir" -j "$jobs" || return
}

fresh_build() {
    rm -rf "$(tree "$1")"
    configure_and_build "$1"
}

build_and_test() {
    fresh_build "$1" || return
    ctest --preset "$1" -j "$jobs" || return
}

cache_value() { sed -n "s/^$2:[^=]*=//p" "$1/CMakeCache.txt"; }

step_format() {
    if ! git rev-parse --git-dir >/dev/null 2>&1; then
        echo "not a git checkout: no list of sources to check"
        return 77
    fi
    git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format-14 --dry-run -Werror || return
}

# Then the demo's build without GoogleTest: the default preset still configures, says that
# the tests are skipped, and builds the programs.
step_default() {
    build_and_test default || return
    local dir output
    dir=$(tree default-without-gtest)
    rm -rf "$dir"
    output=$(cmake --preset default -B "$dir" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) ||
        { echo "$output"; return 1; }
    if [[ $output != *"the tests are skipped"* ]]; then
        echo "$output"
        echo "configured without GoogleTest, the default preset does not say that the tests are skipped"
        return 1
    fi
    cmake --build "$dir" -j "$jobs" --target sender receiver || return
}
step_asan-ubsan() { build_and_test asan-ubsan; }
# Only the targets of the tests that use threads are built (the build preset names them).
step_tsan() {
    local dir
    dir=$(tree tsan)
    rm -rf "$dir"
    cmake --preset tsan -B "$dir" || return
    cmake --build "$dir" -j "$jobs" --target korvane_thread_tests || return
    ctest --preset tsan -j "$jobs" || return
}
# Each test executable runs under wine as one CTest test; the programs run end to end
# against sockets on this side.
step_windows() { build_and_test windows; }

step_package() {
    local dir
    dir=$(tree package)
    fresh_build package || return
    bash tests/install/consume-installed.sh "$PWD/$dir" "$PWD" \
        "$(cache_value "$dir" CMAKE_GENERATOR)" "$(cache_value "$dir" CMAKE_CXX_COMPILER)" \
        "$(cache_value "$dir" CMAKE_BUILD_TYPE)" "$(cache_value "$dir" CMAKE_CXX_FLAGS)" \
        "$(cache_value "$dir" CMAKE_EXE_LINKER_FLAGS)" ON || return
    (cd "$dir" && cpack -G DEB) || return
    local deb
    for deb in "$dir"/*.deb; do
        echo "== $deb"
        dpkg-deb --info "$deb" || return
    done
    bash tests/install/check-packages.sh "$PWD/$dir" "$PWD" || return
}

# Each script is a step of its own in the count; one that cannot have UDP port 8000 says so
# and exits with 77, a skip.
script_steps=(hostile-maps hostile-maps-asan memcheck soak)
step_hostile-maps() { python3 tests/soak/hostile_maps.py --build "$(tree default)"; }
step_hostile-maps-asan() { python3 tests/soak/hostile_maps.py --build "$(tree asan-ubsan)"; }
step_memcheck() { python3 tests/soak/memcheck.py --build "$(tree default)"; }
step_soak() { python3 tests/soak/soak.py --build "$(tree default)"; }

step_fuzz() { KORVANE_FUZZ_BUILD_DIR=$(tree fuzz) bash fuzz/run-fuzzers.sh; }

# The release tree's benchmarks (already built when the default step ran), then the guard,
# which pins itself to one CPU and fails, rather than skips, without liblo.
speed_benchmarks=(outbound_bench inbound_bench typed_arguments_bench dispatch_bench)
step_speed() {
    local dir
    dir=$(tree default)
    cmake --preset default -B "$dir" || return
    cmake --build "$dir" -j "$jobs" --target "${speed_benchmarks[@]}" || return
    python3 bench/speed_guard.py --build "$dir" || return
}

passed=0
failed=0
skipped=0
failures=()
run_step() {
    local name=$1 status=0 start=$SECONDS
    echo "== step $name"
    "step_$name" || status=$?
    local elapsed=$((SECONDS - start))
    if ((status == 0)); then
        passed=$((passed + 1))
        echo "== step $name: passed (${elapsed} s)"
    elif ((status == 77)); then
        skipped=$((skipped + 1))
        echo "== step $name: skipped (${elapsed} s)"
    else
        failed=$((failed + 1))
        failures+=("$name")
        echo "== step $name: FAILED with status $status (${elapsed} s)"
    fi
}

for step in "${all_steps[@]}"; do
    [[ " ${selected[*]} " == *" $step "* ]] || continue
    if [[ $step == scripts ]]; then
        # The scripts run the programs of the release and sanitizer trees, brought up to
        # date here (nothing to do when this run has just built them).
        setup=0
        for preset in default asan-ubsan; do
            configure_and_build "$preset" || setup=$?
        done
        if ((setup != 0)); then
            failed=$((failed + ${#script_steps[@]}))
            failures+=("${script_steps[@]}")
            echo "== the scripts' build trees could not be built"
            continue
        fi
        for script in "${script_steps[@]}"; do
            run_step "$script"
        done
    else
        run_step "$step"
    fi
done

summary="steps: $passed passed, $failed failed, $skipped skipped"
if ((failed != 0)); then
    echo "$summary (failed: ${failures[*]})"
    exit 1
fi
echo "$summary"
