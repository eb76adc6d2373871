#!/usr/bin/env bash
# The whole system in one go: builds the two programs, starts `receiver` in a temporary
# directory that holds a copy of examples/map.txt, runs `sender` there, shows what the
# receiver printed and stops it with Ctrl-C (SIGINT), as a user at its console would.
#
# Port 8000 is fixed in both programs; the script holds /tmp/korvane-port8000.lock while it
# uses the port, as the tests do, and when another program has the port it says so (and
# which, when the system tells) instead of starting the receiver. KORVANE_BUILD_DIR chooses the build directory
# (default: build/default, the default preset's).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${KORVANE_BUILD_DIR:-build/default}
work=$(mktemp -d)
echo "building receiver and sender in $build_dir ..."
if ! { cmake --preset default -B "$build_dir" && cmake --build "$build_dir" --target receiver sender; } > "$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    rm -rf "$work"
    exit 1
fi
bin="$(cd "$build_dir" && pwd)/programs"

receiver=
cleanup() {
    if [[ -n $receiver ]] && kill -0 "$receiver" 2> /dev/null; then
        kill -KILL "$receiver" 2> /dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
cp examples/map.txt "$work/"

exec 9> /tmp/korvane-port8000.lock
if ! flock -w 120 9; then
    echo "demo: port 8000 lock not had within 120 s" >&2
    exit 1
fi

# True once the receiver has bound port 8000 and put its SIGINT handler in place. Its
# prompt cannot tell: standard output goes to a file and is flushed only at exit.
port_queue() { awk '$2 ~ /:1F40$/ { split($5, q, ":"); print q[2]; found = 1 } END { if (!found) print "none" }' /proc/net/udp; }
receiver_ready() {
    local caught
    caught=$(awk '/^SigCgt:/ { print $2 }' "/proc/$receiver/status" 2> /dev/null)
    [[ $(port_queue) != none ]] && (( 0x${caught:-0} & 2 ))
}

# Port 8000 taken by another program: say so, and by whom when the system tells (ss names
# the process to its owner and to root).
port_taken() { awk '$2 ~ /:1F40$/ { found = 1 } END { exit !found }' /proc/net/udp /proc/net/udp6 2> /dev/null; }
port_holders() {
    command -v ss > /dev/null || return 0
    ss -H -u -a -n -p 'sport = :8000' 2> /dev/null | grep -o '"[^"]*",pid=[0-9]*' |
        sed 's/^"\(.*\)",pid=\([0-9]*\)$/\1 (pid \2)/' | sort -u | paste -s -d ',' - | sed 's/),/), /g' || true
}
say_port_taken() {
    local holders
    holders=$(port_holders)
    if [[ -n $holders ]]; then
        echo "demo: UDP port 8000 is taken, by $holders; the receiver needs it" >&2
    else
        echo "demo: UDP port 8000 is taken, by a program the system does not name; the receiver needs it" >&2
    fi
}
if port_taken; then
    say_port_taken
    exit 1
fi

cd "$work"
"$bin/receiver" > receiver.out 2> receiver.err &
receiver=$!
for _ in $(seq 1000); do
    if ! kill -0 "$receiver" 2> /dev/null; then
        echo "demo: the receiver ended at once:" >&2
        cat receiver.err >&2
        if port_taken; then
            say_port_taken
        fi
        exit 1
    fi
    receiver_ready && break
    sleep 0.01
done

echo "receiver: started in $work, listening on UDP port 8000"
"$bin/sender"
echo "sender: sent its packet and ended"
# Wait until the receiver has taken the datagram off its socket.
for _ in $(seq 1000); do
    [[ $(port_queue) == 00000000 ]] && break
    sleep 0.01
done

kill -INT "$receiver"
status=0
wait "$receiver" || status=$?
receiver=
echo "receiver: stopped with Ctrl-C, exit status $status; it printed:"
sed 's/^/    /' receiver.out
cat receiver.err >&2

if ((status != 0)); then
    echo "demo: the receiver ended with status $status" >&2
    exit 1
fi
if ! grep -qx "received: 4 (denoting /lpf/1/cutoff), parameter: 0.5" receiver.out; then
    echo "demo: the receiver did not print the sender's packet" >&2
    exit 1
fi
