#!/usr/bin/env python3
"""The sender's packet encoded, and decoded and dispatched, by a base commit and by this
checkout, side by side in one run.

bench/BaseCommitBench.cpp is compiled twice, once against the codec libraries built from
the base commit and once against those of the working tree (or of a second commit), so the
two binaries differ only in the libraries and headers. The base's sources come out of git
with `git archive` into a temporary folder; each tree is configured with CMake (Release, no
tests, benchmarks, programs, examples or fuzz targets) and built. The two binaries then run
in turn, alternately first, each round one repetition of each benchmark, pinned to one CPU
with taskset, and the script prints for each benchmark both medians over the rounds and
the ratio head / base (below 1: the head is faster). With --callgrind it also counts the
instructions of one packet under valgrind's callgrind, on each side: a count does not move
with the machine's load.

Usage: compare_base.py BASE [--head COMMIT] [--rounds N] [--cpu C] [--min-time S]
                       [--callgrind] [--keep DIR]
Needs git, cmake, ninja, g++, Google Benchmark (libbenchmark-dev) and taskset; valgrind for
--callgrind. Exits 1 when a build fails or a side does not produce the expected packet.
"""

import argparse
import csv
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(SOURCE)
BENCH = os.path.join(SOURCE, "BaseCommitBench.cpp")
BENCHMARKS = ("BM_Encode", "BM_Decode")
COUNTED = {"BM_Encode": "encode", "BM_Decode": "decode"}


def run(command, **kwargs):
    result = subprocess.run(command, **kwargs)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(command)}")
    return result


def export(commit, into):
    """The commit's files in `into`, as `git archive` gives them."""
    os.makedirs(into)
    archive = subprocess.Popen(["git", "-C", ROOT, "archive", commit], stdout=subprocess.PIPE)
    run(["tar", "-x", "-C", into], stdin=archive.stdout)
    if archive.wait() != 0:
        sys.exit(f"git archive {commit} failed")


def build_side(source, build, jobs):
    """Configures and builds the libraries of the tree at `source`; returns its archives."""
    options = ["-DKORVANE_BUILD_" + name + "=OFF"
               for name in ("TESTS", "BENCH", "PROGRAMS", "EXAMPLES", "FUZZ")]
    run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DBUILD_SHARED_LIBS=OFF", "--no-warn-unused-cli", *options], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build, "-j", str(jobs)], stdout=subprocess.DEVNULL)
    archives = []
    for folder, _, files in os.walk(build):
        archives += [os.path.join(folder, f) for f in files if f.endswith(".a")]
    if not archives:
        sys.exit(f"no library was built in {build}")
    return sorted(archives)


def compile_bench(source, archives, output):
    """The one benchmark source against the headers of `source` and the given archives."""
    includes = ["-I" + source]
    if os.path.isdir(os.path.join(source, "interface")):
        includes.append("-I" + os.path.join(source, "interface"))
    run(["g++", "-std=c++17", "-O3", "-DNDEBUG", *includes, BENCH, "-o", output,
         "-Wl,--start-group", *archives, "-Wl,--end-group", "-lbenchmark", "-lpthread"])


def times(binary, cpu, min_time):
    """ns per packet of each benchmark, from one run of the binary."""
    result = run(["taskset", "-c", str(cpu), binary, "--benchmark_format=csv",
                  f"--benchmark_min_time={min_time}"], capture_output=True, text=True)
    found = {}
    rows = csv.reader(result.stdout.splitlines())
    header = next(rows, [])
    for row in rows:
        fields = dict(zip(header, row))
        if fields.get("name") in BENCHMARKS:
            if fields["time_unit"] != "ns" or fields["error_occurred"] not in ("", "false"):
                sys.exit(f"{binary}: {','.join(row)}")
            found[fields["name"]] = float(fields["real_time"])
    missing = [b for b in BENCHMARKS if b not in found]
    if missing:
        sys.exit(f"{binary} did not run {missing}:\n{result.stdout}{result.stderr}")
    return found


def instructions(binary, work, packets, folder):
    """Instructions callgrind counts for `packets` packets of `work`."""
    out = os.path.join(folder, f"callgrind.{work}.{packets}")
    result = run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary,
                  "--count", work, str(packets)], capture_output=True, text=True)
    match = re.search(r"Collected : (\d+)", result.stderr)
    if match is None:
        sys.exit(f"no count from callgrind:\n{result.stderr}")
    return int(match.group(1))


def per_packet(binary, work, folder, packets=200000):
    return (instructions(binary, work, packets, folder) -
            instructions(binary, work, 0, folder)) / packets


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("base", help="the commit to compare with")
    parser.add_argument("--head", help="a commit in place of the working tree")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--cpu", type=int, default=0, help="the CPU both sides run on")
    parser.add_argument("--min-time", type=float, default=0.1,
                        help="seconds of each benchmark in each round")
    parser.add_argument("--callgrind", action="store_true",
                        help="also count instructions per packet under callgrind")
    parser.add_argument("--keep", help="build in this folder and leave it there")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()

    folder = args.keep or tempfile.mkdtemp(prefix="korvane-compare-")
    try:
        sides = {}
        for side, commit in (("base", args.base), ("head", args.head)):
            if commit is None:
                source = ROOT
                label = "working tree"
            else:
                source = os.path.join(folder, side + "-source")
                shutil.rmtree(source, ignore_errors=True)
                export(commit, source)
                label = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", commit],
                                       capture_output=True, text=True).stdout.strip()
            archives = build_side(source, os.path.join(folder, side + "-build"), args.jobs)
            binary = os.path.join(folder, side + "-bench")
            compile_bench(source, archives, binary)
            sides[side] = (binary, label)

        samples = {side: {b: [] for b in BENCHMARKS} for side in sides}
        order = ["base", "head"]
        for _ in range(args.rounds):
            for side in order:
                for name, ns in times(sides[side][0], args.cpu, args.min_time).items():
                    samples[side][name].append(ns)
            order.reverse()

        print(f"base {sides['base'][1]}, head {sides['head'][1]}: medians of {args.rounds} "
              f"interleaved rounds on CPU {args.cpu}")
        print(f"{'benchmark':<10} {'base ns':>9} {'head ns':>9} {'head/base':>10}")
        for name in BENCHMARKS:
            base = statistics.median(samples["base"][name])
            head = statistics.median(samples["head"][name])
            print(f"{name:<10} {base:>9.2f} {head:>9.2f} {head / base:>10.3f}")
        if args.callgrind:
            print("instructions per packet (callgrind)")
            for name in BENCHMARKS:
                base, head = (per_packet(sides[side][0], COUNTED[name], folder)
                              for side in ("base", "head"))
                print(f"{name:<10} {base:>9.1f} {head:>9.1f} {head / base:>10.3f}")
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
