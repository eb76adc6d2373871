#!/usr/bin/env bash
# Times the whole sender process, start to exit, against liblo's oscsend sending the same
# message (id 4 and 0.5) in one hyperfine run. Both send to a port where nothing listens.
# The sender's port is fixed at 8000, so the script holds the machine-wide port-8000 lock
# and checks that nothing is bound there; oscsend gets a free port of its own.
#
#   bash bench/sender_startup.sh [path/to/sender] [runs]
#
# Needs hyperfine and liblo-tools. The goal is a sender mean of at most 0.8 of oscsend's.
set -euo pipefail
# A sender given on the command line is taken relative to the caller's directory.
sender=$(realpath "${1:-$(dirname "$0")/../build/default/programs/sender}")
cd "$(dirname "$0")/.."

runs=${2:-1000}
lock=/tmp/korvane-port8000.lock

for tool in hyperfine oscsend ss; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
[[ -x $sender ]] || { echo "no sender at $sender (build the default preset first)" >&2; exit 1; }

listening() { [[ -n $(ss -Hnlu "sport = :$1") ]]; }

# A port for oscsend with nothing on it.
peer_port=9001
while listening "$peer_port"; do
    peer_port=$((peer_port + 1))
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "4,/lpf/1/cutoff" > "$work/map.txt"  # the sender reads map.txt from its directory
cd "$work"

exec 9>"$lock"
flock -w 120 9 || { echo "port 8000 lock not free within 120 s" >&2; exit 1; }
if listening 8000; then
    echo "something listens on UDP port 8000; stop it first" >&2
    exit 1
fi

hyperfine --shell=none --warmup 50 --runs "$runs" --export-json "$work/times.json" \
    --command-name sender "$sender" \
    --command-name oscsend "oscsend 127.0.0.1 $peer_port / if 4 0.5"

python3 - "$work/times.json" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
sender, peer = results["sender"], results["oscsend"]
for name, r in (("sender", sender), ("oscsend", peer)):
    print(f"{name:8} mean {r['mean'] * 1e3:.3f} ms  median {r['median'] * 1e3:.3f} ms")
print(f"sender / oscsend: mean {sender['mean'] / peer['mean']:.2f}, "
      f"median {sender['median'] / peer['median']:.2f} (goal: at most 0.80)")
EOF
