#!/usr/bin/env bash
# Installs what the tests need and is not there yet: Debian packages with apt-get (as root),
# and the osc.js peer with npm at the version tests/interop/package-lock.json pins. Quick
# when everything is in place; tests/run-all.sh calls it first.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libgtest-dev libbenchmark-dev pkg-config git)
# The format check runs clang-format-14 by name: the same clang release as the fuzz preset's
# runtime below, so that a newer default clang-format cannot change what the check accepts.
packages+=(clang-format-14)
# The fuzz preset (clang with libFuzzer and the sanitizer runtimes), the memcheck run of the
# programs and the soak, hostile-map and memcheck scripts.
packages+=(clang libclang-rt-14-dev valgrind python3)
# The interoperability peers (liblo's tools and its Python binding), what CPack needs to
# compute the Debian package's dependencies, and lintian, which checks the packages.
packages+=(liblo-tools python3-liblo dpkg-dev file lintian)
# liblo's library and headers: the speed guard's benchmarks measure against it.
packages+=(liblo-dev)
# The Windows build: the mingw-w64 cross compiler (posix threads), wine's 64-bit loader to run
# its tests, and GoogleTest's sources to build for it (googletest, which libgtest-dev needs).
packages+=(g++-mingw-w64-x86-64-posix mingw-w64 wine64 googletest)
# The examples of other event loops driving the receive loop: Boost.Asio and libuv.
packages+=(libboost-dev libuv1-dev)
# The address-space server: Boost.Beast (in libboost-dev, above) and nlohmann-json, and the
# browser and curl its end-to-end tests use.
packages+=(nlohmann-json3-dev chromium curl)
# Discovery: Avahi's client library, and the tools and independent client (python3-zeroconf,
# run with /usr/bin/python3) of the namespace tests.
packages+=(libavahi-client-dev avahi-utils iproute2 util-linux python3-zeroconf)
# The namespace tests start a private dbus-daemon and avahi-daemon of their own. avahi-utils
# brings both, and installing a daemon starts it, on the machine's own interfaces: so
# nothing is installed without policy-rc.d forbidding every start (no package here needs its
# service running).
packages+=(dbus-daemon avahi-daemon)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    if ((EUID != 0)); then
        echo "missing packages (install them, or run this as root): ${missing[*]}" >&2
        exit 1
    fi
    ours=0
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod +x /usr/sbin/policy-rc.d
        ours=1
        trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    elif ! grep -q 'exit 101' /usr/sbin/policy-rc.d; then
        echo "/usr/sbin/policy-rc.d exists and may let daemons start: not installing ${missing[*]}" >&2
        exit 1
    fi
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    if ((ours)); then
        rm -f /usr/sbin/policy-rc.d
        trap - EXIT
    fi
fi

# The osc.js peer, at the version tests/interop/package-lock.json pins. Its optional serial
# port support is native code that the tests do not need. Without it the osc.js cases skip.
# The same lock file pins ws, the WebSocket client of the address-space server's tests.
if command -v npm >/dev/null &&
    [[ ! -d tests/interop/node_modules/osc || ! -d tests/interop/node_modules/ws ]]; then
    (cd tests/interop && npm ci --omit=optional --no-audit --no-fund) ||
        echo "warning: npm ci failed in tests/interop; the osc.js cases will be skipped"
fi


# korvane-monitor's browser tests drive the installed Chromium with puppeteer-core, at the
# version tests/monitor/package-lock.json pins (it downloads no browser). Without it those
# tests are skipped.
if command -v npm >/dev/null && [[ ! -d tests/monitor/node_modules/puppeteer-core ]]; then
    (cd tests/monitor && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund) ||
        echo "warning: npm ci failed in tests/monitor; the browser tests of korvane-monitor will be skipped"
fi
