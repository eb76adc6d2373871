#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds examples/consumer against that
# copy, through the CMake package and through pkg-config, then runs what it built. Also
# checks that every installed header compiles on its own, and that a project that adds the
# source tree with add_subdirectory gets the libraries but no tests and no install rules.
#
# usage: consume-installed.sh <build dir> <source dir> <generator> <c++ compiler> <build type>
#                             <c++ flags> <linker flags>
set -euo pipefail
build=$1 source=$2 generator=$3 cxx=$4 build_type=$5 cxx_flags=$6 link_flags=$7

if ! command -v pkg-config >/dev/null; then
    echo "SKIPPED: pkg-config is not installed (Debian package pkg-config)"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

step() { echo "== $*"; }
fail() { echo "FAILED: $*"; exit 1; }

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

for f in include/korvane-osc/osc/OscOutboundPacketStream.h include/korvane-osc/osc/OscPacketListener.h \
         include/korvane-osc/ip/IpEndpoint.h include/korvane-osc/ip/UdpSocket.h \
         lib/libkorvane_osc.a lib/libkorvane_ip.a \
         lib/cmake/korvane_osc/korvane_oscConfig.cmake \
         lib/cmake/korvane_osc/korvane_oscConfigVersion.cmake \
         lib/cmake/korvane_osc/korvane_oscTargets.cmake \
         lib/pkgconfig/korvane_osc.pc; do
    [[ -f $prefix/$f ]] || fail "$f is not installed"
done
if [[ -e $prefix/include/korvane-osc/ip/posix || -e $prefix/include/korvane-osc/ip/win32 ||
      -e $prefix/include/osc || -e $prefix/include/ip ]]; then
    fail "the platform layer's private headers, or headers outside include/korvane-osc, are installed"
fi

if [[ -x $prefix/bin/sender ]]; then  # a build with the programs
    step "the tools are installed with the programs, and run"
    for tool in korvane-send korvane-dump; do
        [[ $("$prefix/bin/$tool" --version) == "$tool "* ]] || fail "$prefix/bin/$tool --version"
    done
fi

step "each installed header compiles on its own"
for header in "$prefix"/include/korvane-osc/osc/*.h "$prefix"/include/korvane-osc/ip/*.h; do
    name=${header#"$prefix/include/korvane-osc/"}
    echo "#include \"$name\"" | "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Werror \
        -I "$prefix/include/korvane-osc" -x c++ - || fail "$name does not compile on its own"
done

configure_consumer() {
    local dir=$1
    shift
    cmake -S "$source/examples/consumer" -B "$dir" -G "$generator" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" \
        -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" "$@" >"$dir.log" 2>&1 ||
        { cat "$dir.log"; return 1; }
}

run_consumer() {
    local program=$1 output
    output=$("$program") || { echo "$output"; fail "$program exited non-zero"; }
    echo "$output"
    [[ $output == *"consumer: ok"* ]] || fail "$program did not read its packet back"
}

step "find_package(korvane_osc 0.1 CONFIG)"
configure_consumer "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" || fail "configure through find_package"
cmake --build "$work/with-cmake" >/dev/null || fail "build through find_package"
run_consumer "$work/with-cmake/consumer"

step "the version file refuses another minor version"
mkdir -p "$work/version-check"
cat >"$work/version-check/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(version_check LANGUAGES NONE)
find_package(korvane_osc 0.99 CONFIG QUIET)
if(korvane_osc_FOUND)
    message(FATAL_ERROR "version 0.99 was accepted from ${korvane_osc_VERSION}")
endif()
find_package(korvane_osc 0.1 CONFIG REQUIRED COMPONENTS osc ip)
CMAKE
cmake -S "$work/version-check" -B "$work/version-check/build" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/version-check.log" 2>&1 || { cat "$work/version-check.log"; fail "version check"; }

step "pkg-config through CMake's FindPkgConfig"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig configure_consumer "$work/with-pkg-config" \
    -DCONSUMER_USE_PKG_CONFIG=ON || fail "configure through pkg-config"
cmake --build "$work/with-pkg-config" >/dev/null || fail "build through pkg-config"
run_consumer "$work/with-pkg-config/consumer"

step "pkg-config on a compiler command line"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs korvane_osc)
[[ $(pkg-config --variable=prefix korvane_osc) == "$prefix" ]] || fail "pkg-config gives $flags"
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++17 $cxx_flags "$source/examples/consumer/main.cpp" -o "$work/plain" $link_flags $flags ||
    fail "build with pkg-config's flags"
run_consumer "$work/plain"
step "add_subdirectory: the library and programs only, nothing installed"
configure_consumer "$work/with-source" -DCONSUMER_KORVANE_SOURCE_DIR="$source" ||
    fail "configure through add_subdirectory"
# A directory that add_subdirectory added has a binary directory of its own.
for part in tests bench fuzz; do
    [[ ! -e $work/with-source/korvane_osc/$part ]] ||
        fail "$part/ is built when korvane-osc is not the top-level project"
done
# Tests would be registered in korvane-osc's own binary directory: the consuming project
# enables no testing, so at its top ctest finds none either way.
ctest --test-dir "$work/with-source/korvane_osc" -N | grep -q "Total Tests: 0" ||
    fail "tests are registered when korvane-osc is not the top-level project"
cmake --build "$work/with-source" --target consumer >/dev/null || fail "build through add_subdirectory"
run_consumer "$work/with-source/consumer"
cmake --install "$work/with-source" --prefix "$work/subproject-install" >/dev/null
if [[ -n $(find "$work/subproject-install" -type f 2>/dev/null) ]]; then
    fail "installing the consuming project installs korvane-osc's files"
fi

echo "consumer builds and runs through find_package, pkg-config and add_subdirectory"
