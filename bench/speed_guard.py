#!/usr/bin/env python3
"""The speed guard: our hot paths against liblo's, as ratios measured in one run.

Runs the outbound, inbound, argument-kinds and dispatch benchmarks briefly, pinned to one
CPU, and compares each of our medians with liblo's from the same run. Every ratio is
printed beside its goal and its floor, half the goal; the guard fails when a ratio falls
below its floor, when a benchmark reports an error, and when liblo's side is missing (the
benchmarks were built without liblo-dev): it never skips. Absolute times are printed for
the record and never judged.

Usage: speed_guard.py --build BUILD_DIR [--cpu N] [--repetitions R] [--min-time S]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

# (benchmark binary, benchmark prefix, what, goal as liblo's time over ours). A goal given
# as a share of liblo's time (at most 0.08 of it, say) is its reciprocal here.
CHECKS = [
    ("outbound_bench", "BM_SenderPacket", "encode the sender's packet", 1 / 0.08),
    ("inbound_bench", "BM_SenderPacket", "decode and dispatch the sender's packet", 1 / 0.045),
    ("inbound_bench", "BM_Bundle4K", "decode and dispatch a 4 KB bundle", 20.0),
    ("typed_arguments_bench", "BM_BuildEveryKind", "build a message of 14 kinds", 10.0),
    ("typed_arguments_bench", "BM_ReadEveryKind", "read a message of 14 kinds", 10.0),
    ("dispatch_bench", "BM_DispatchExact", "dispatch a literal among 100", 20.0),
    ("dispatch_bench", "BM_DispatchPattern", "dispatch a pattern to 10 of 100", 20.0),
]
# Every typical pair of the dispatch benchmark: at least as fast as liblo.
PAIRS = ["Literal", "LiteralMismatch", "Star", "Question", "Range", "Braces", "SeveralParts"]
CHECKS += [("dispatch_bench", "BM_Match" + p, "match " + p, 1.0) for p in PAIRS]
# The pathological pattern costs liblo about a second; the dispatch bench's attack has no
# peer. Neither is run.
SKIPPED = {"dispatch_bench": "-(Pathological|Attack)"}


def run_binary(binary, cpu, repetitions, min_time, folder):
    """Median real time in ns of every benchmark the binary ran, and the errors it reported."""
    out = os.path.join(folder, os.path.basename(binary) + ".json")
    command = ["taskset", "-c", str(cpu), binary,
               f"--benchmark_repetitions={repetitions}",
               f"--benchmark_min_time={min_time}",
               "--benchmark_enable_random_interleaving=true",
               "--benchmark_report_aggregates_only=true",
               f"--benchmark_out={out}", "--benchmark_out_format=json"]
    name = os.path.basename(binary)
    if name in SKIPPED:
        command.append(f"--benchmark_filter={SKIPPED[name]}")
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    if result.returncode != 0:
        return {}, [f"{name} exited with {result.returncode}: {result.stderr.strip()}"]
    with open(out) as f:
        report = json.load(f)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    medians, plain, errors = {}, {}, []
    for entry in report["benchmarks"]:
        time = entry["real_time"] * scale[entry["time_unit"]]
        if entry.get("error_occurred"):
            errors.append(f"{entry['name']}: {entry.get('error_message', 'error')}")
        elif entry.get("aggregate_name") == "median":
            medians[entry["run_name"]] = time
        elif entry.get("run_type") == "iteration":
            plain.setdefault(entry["run_name"], []).append(time)
    # One repetition gives no aggregates.
    for name, times in plain.items():
        medians.setdefault(name, statistics.median(times))
    return medians, errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="a build tree with the benchmarks")
    parser.add_argument("--cpu", type=int,
                        help="the CPU to run on (default: the last this process may use)")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--min-time", type=float, default=0.05)
    args = parser.parse_args()
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))

    medians, errors = {}, []
    with tempfile.TemporaryDirectory(prefix="korvane-speed-guard-") as folder:
        for binary in dict.fromkeys(check[0] for check in CHECKS):
            path = os.path.join(args.build, "bench", binary)
            if not os.access(path, os.X_OK):
                errors.append(f"{path} is not built (Google Benchmark missing?)")
                continue
            found, failed = run_binary(path, cpu, args.repetitions, args.min_time, folder)
            medians.update({(binary, k): v for k, v in found.items()})
            errors += failed

    print(f"speed guard on CPU {cpu}: medians of {args.repetitions} interleaved repetitions")
    print(f"{'what':<42} {'ours ns':>9} {'liblo ns':>10} {'ratio':>7} {'goal':>6} {'floor':>6}")
    below = []
    for binary, prefix, what, goal in CHECKS:
        ours = medians.get((binary, prefix + "_Korvane"))
        theirs = medians.get((binary, prefix + "_Liblo"))
        if ours is None or theirs is None:
            if ours is None:
                errors.append(f"{what}: our side did not run")
            else:
                errors.append(f"{what}: liblo's side did not run (built without liblo-dev?)")
            continue
        ratio = theirs / ours
        floor = goal / 2
        mark = "" if ratio >= floor else "  BELOW THE FLOOR"
        print(f"{what:<42} {ours:>9.2f} {theirs:>10.2f} {ratio:>7.2f} {goal:>6.1f} "
              f"{floor:>6.2f}{mark}")
        if ratio < floor:
            below.append(what)
    for error in errors:
        print("error: " + error)
    if below:
        print("below half the goal: " + ", ".join(below))
    if errors or below:
        return 1
    print("every ratio is at least half its goal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
