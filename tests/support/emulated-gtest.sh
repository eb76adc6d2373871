#!/usr/bin/env bash
# Runs one GoogleTest executable of the cross build under its emulator. Arguments: the
# emulator's command, then the executable and its arguments.
#
# On Windows a death test's parent starts the child itself, with its own stderr captured at
# that moment. When one of the parent's calls there fails (process, pipe or event creation,
# which wine has been seen to fail on a loaded machine), GoogleTest aborts the parent with its
# message in that capture, so the run ends after the death test's "[ RUN ]" line with nothing
# after it but the children's banners: no result, no message. That one case is said and the
# executable runs once more, whose result counts; every other failure counts at once.
set -uo pipefail

output=$(mktemp)
trap 'rm -f "$output"' EXIT

"$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
((status == 0)) && exit 0

# What followed the last test that started, without blank lines and child banners.
last_start=$(grep -n '^\[ RUN      \] ' "$output" | tail -n 1)
name=${last_start#*\] }
line=${last_start%%:*}
after=$(tail -n +"$((${line:-0} + 1))" "$output" | grep -v -e '^[[:space:]]*$' -e '^Running main() from ')
if [[ -n $last_start && $name == *DeathTest.* && -z $after ]]; then
    echo "== the run ended with status $status inside the death test $name, with no result or message:"
    echo "== (the parent ended inside GoogleTest's own death-test code, whose message is lost): running the executable once more"
    "$@"
    exit
fi
exit "$status"
