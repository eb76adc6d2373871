#!/bin/sh
# Runs a program in network and mount namespaces of its own (a fresh network namespace has
# only lo, down; the mount namespace's mounts are private), or skips with the reason and
# CTest's skip code when they cannot be made (not root, no unshare, no iproute2).
if ! command -v unshare >/dev/null 2>&1; then
    echo "skipped: no unshare (util-linux)"
    exit 77
fi
if ! command -v ip >/dev/null 2>&1; then
    echo "skipped: no ip (iproute2)"
    exit 77
fi
if ! reason=$(unshare -n -m true 2>&1); then
    echo "skipped: cannot create network and mount namespaces: $reason"
    exit 77
fi
# The program compares its namespaces with these to know that it is inside new ones.
KORVANE_OUTER_NET=$(readlink /proc/self/ns/net)
KORVANE_OUTER_MNT=$(readlink /proc/self/ns/mnt)
export KORVANE_OUTER_NET KORVANE_OUTER_MNT
exec unshare -n -m "$@"
