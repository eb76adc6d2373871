#!/usr/bin/env bash
# Builds the fuzz preset from scratch and runs every fuzz target for a bounded time
# (KORVANE_FUZZ_SECONDS each, 60 by default), starting from its checked-in seed corpus.
# Fails when any target reports a finding (a crash, a failed check, a sanitizer report, a
# hang or running out of memory); the input that caused it is kept in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KORVANE_FUZZ_SECONDS:-60}
build=${KORVANE_FUZZ_BUILD_DIR:-build/fuzz}

# target and its longest input: a datagram at most fills the receive buffer; operation
# sequences and map files need room for deep nesting and for more lines than the table, the
# scheduling listener's steps for several datagrams.
targets=(inbound_packet:4098 outbound_stream:4096 address_map:16384 address_pattern:4099
    scheduling_listener:8192 endpoint_text:256 stream_framing:4096)

rm -rf "$build"
cmake --preset fuzz -B "$build"
cmake --build "$build" -j "$(nproc)" --target $(for t in "${targets[@]}"; do echo "fuzz_${t%%:*}"; done)

mkdir -p "$build/artifacts" "$build/logs"
run_target() {
    local name=${1%%:*} max_len=${1##*:}
    local corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    # New inputs go to the first corpus directory, so the checked-in seeds stay unchanged.
    "$build/fuzz/fuzz_$name" "$corpus" "fuzz/corpus/$name" \
        -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
        >"$build/logs/$name.log" 2>&1
}

# As many side by side as there are cores, each target on a core of its own for its whole
# time, so that two cores fuzz five targets in three rounds instead of five.
slots=$(nproc)
status=0
running=0
for target in "${targets[@]}"; do
    if ((running >= slots)); then
        wait -n || status=1
        running=$((running - 1))
    fi
    run_target "$target" &
    running=$((running + 1))
done
while ((running > 0)); do
    wait -n || status=1
    running=$((running - 1))
done

for target in "${targets[@]}"; do
    name=${target%%:*}
    log="$build/logs/$name.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
    echo "fuzz_$name: ${runs:-?} executions in ${time:-?} s"
done
if ((status != 0)) || compgen -G "$build/artifacts/*" >/dev/null; then
    echo "fuzzing found a fault; logs in $build/logs, inputs in $build/artifacts:" >&2
    ls -l "$build/artifacts" >&2
    for log in "$build"/logs/*.log; do
        grep -E -B2 -A30 'ERROR|fuzz check failed|deadly signal|runtime error' "$log" >&2 || true
    done
    exit 1
fi
