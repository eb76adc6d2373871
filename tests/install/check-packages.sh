#!/usr/bin/env bash
# Checks the Debian packages that `cpack -G DEB` made in a build of the package preset:
# the three of them, each at the version of cmake/debian/changelog's first entry, each
# holding exactly the files of its list in tests/install/packages/ (libraries in the
# multiarch directory), the copyright file and changelog of cmake/debian; then runs lintian
# on the three, which must find no error. Its warnings are printed.
#
# usage: check-packages.sh <build dir> <source dir>
set -euo pipefail
build=$1 source=$2

fail() { echo "FAILED: $*"; exit 1; }
command -v lintian >/dev/null || fail "lintian is not installed (tests/install-deps.sh installs it)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ $version =~ ^([0-9]+)\.([0-9]+)\. ]] || fail "no package version in $build/CPackConfig.cmake"
if ((BASH_REMATCH[1] == 0)); then
    soversion=${BASH_REMATCH[1]}.${BASH_REMATCH[2]}
else
    soversion=${BASH_REMATCH[1]}
fi
debian_version=$(dpkg-parsechangelog -l "$source/cmake/debian/changelog" -S Version)
[[ $debian_version == "$version"-* ]] ||
    fail "cmake/debian/changelog's first entry is $debian_version, not one of version $version"

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[^=]*=//p' "$build/CMakeCache.txt")
[[ $libdir == "lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)" ]] ||
    fail "the libraries go to $libdir, not the multiarch directory"
# The public headers, as the install rules name them.
headers=$(sed -n '/^set(KORVANE_\(OSC\|IP\)_PUBLIC_HEADERS$/,/^)$/s/^ \+//p' \
    "$source/cmake/KorvanePackaging.cmake")
[[ -n $headers ]] || fail "no public headers found in cmake/KorvanePackaging.cmake"

declare -A lists=(
    ["libkorvane-osc$soversion"]=runtime
    [libkorvane-osc-dev]=development
    [korvane-osc-tools]=tools
)
# The address-space server's package, when its dependencies were there to build it.
if grep -q '^KORVANE_HAVE_OSCQUERY:INTERNAL=ON' "$build/CMakeCache.txt"; then
    lists[libkorvane-oscquery-dev]=oscquery
    # And the browser monitor, built on it.
    lists[korvane-monitor]=monitor
fi
debs=("$build"/*.deb)
((${#debs[@]} == ${#lists[@]})) || fail "expected ${#lists[@]} packages (runtime, -dev, tools, oscquery, monitor), got: ${debs[*]}"
for package in "${!lists[@]}"; do
    deb=$build/${package}_${debian_version}_$(dpkg --print-architecture).deb
    [[ -f $deb ]] || fail "no package $deb"
    echo "== $package $debian_version"
    # Every file (not directory), against the list with its names filled in.
    dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed -n 's|^\./||; /[^/]$/p' | sort \
        >"$work/$package.found"
    while IFS= read -r line; do
        line=${line//@LIBDIR@/$libdir}
        line=${line//@SOVERSION@/$soversion}
        line=${line//@VERSION@/$version}
        if [[ $line == *@PUBLIC_HEADERS@ ]]; then
            for header in $headers; do echo "${line%@PUBLIC_HEADERS@}$header"; done
        else
            echo "$line"
        fi
    done <"$source/tests/install/packages/${lists[$package]}.txt" | sort >"$work/$package.expected"
    diff -u "$work/$package.expected" "$work/$package.found" ||
        fail "$package does not hold the files of tests/install/packages/${lists[$package]}.txt"
    dpkg-deb -x "$deb" "$work/$package"
    doc=$work/$package/usr/share/doc/$package
    cmp "$doc/copyright" "$source/cmake/debian/copyright" || fail "$package: copyright"
    gzip -dc "$doc/changelog.Debian.gz" | cmp - "$source/cmake/debian/changelog" ||
        fail "$package: changelog.Debian.gz"
done

echo "== lintian"
# --fail-on error: the status is non-zero for an error, not for a warning. (Not with
# --show-overrides, under which an overridden error fails the run as well.)
status=0
lintian --fail-on error "${debs[@]}" >"$work/lintian.txt" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
((status == 0)) || fail "lintian found errors (status $status)"
echo "the packages hold their files, and lintian finds no error"
