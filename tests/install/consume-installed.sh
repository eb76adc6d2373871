#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds examples/consumer against that
# copy, through the CMake package and through pkg-config (the file for both libraries, and
# the codec's own), then runs what it built: the static libraries always, and the shared
# ones too when the build has them (its BUILD_SHARED_LIBS, the last argument), each program
# checked for which libraries it needs at run time. Also checks that every installed header compiles on its own, and that a
# project that adds the source tree with add_subdirectory gets the libraries under
# prefixed names, but no programs, tests or install rules.
#
# usage: consume-installed.sh <build dir> <source dir> <generator> <c++ compiler> <build type>
#                             <c++ flags> <linker flags> [<shared: ON or OFF>]
set -euo pipefail
build=$1 source=$2 generator=$3 cxx=$4 build_type=$5 cxx_flags=$6 link_flags=$7
case ${8:-OFF} in
    ON | on | TRUE | true | 1) shared=1 ;;
    *) shared=0 ;;
esac

if ! command -v pkg-config >/dev/null; then
    echo "SKIPPED: pkg-config is not installed (Debian package pkg-config)"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

step() { echo "== $*"; }
fail() { echo "FAILED: $*"; exit 1; }

# The library directory of the build: lib, or with the prefix /usr (the package preset) the
# multiarch one, lib/<triplet>.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[^=]*=//p' "$build/CMakeCache.txt")
[[ -n $libdir ]] || fail "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

libraries=("$libdir/libkorvane_osc.a" "$libdir/libkorvane_ip.a" "$libdir/libkorvane_assert.a")
if ((shared)); then
    libraries+=("$libdir/libkorvane_osc.so.0.2" "$libdir/libkorvane_ip.so.0.2")
fi
for f in include/korvane-osc/osc/OscOutboundPacketStream.h include/korvane-osc/osc/OscPacketListener.h \
         include/korvane-osc/osc/Export.h include/korvane-osc/ip/Export.h \
         include/korvane-osc/ip/IpEndpoint.h include/korvane-osc/ip/UdpSocket.h \
         "${libraries[@]}" \
         "$libdir/cmake/korvane_osc/korvane_oscConfig.cmake" \
         "$libdir/cmake/korvane_osc/korvane_oscConfigVersion.cmake" \
         "$libdir/cmake/korvane_osc/korvane_oscTargets.cmake" \
         "$libdir/pkgconfig/korvane_osc.pc" "$libdir/pkgconfig/korvane_osc_codec.pc" \
         "$libdir/pkgconfig/korvane_osc_ip.pc"; do
    [[ -f $prefix/$f ]] || fail "$f is not installed"
done
if [[ -e $prefix/include/korvane-osc/ip/posix || -e $prefix/include/korvane-osc/ip/win32 ||
      -e $prefix/include/osc || -e $prefix/include/ip ]]; then
    fail "the platform layer's private headers, or headers outside include/korvane-osc, are installed"
fi
# Of the transport's internals, only the callable timers' slot, which ReceiveMultiplexer.h's
# inline templates use.
internals=$(cd "$prefix/include/korvane-osc/ip" && find detail -type f 2>/dev/null | sort | tr '\n' ' ')
[[ $internals == "detail/CallableTimer.h " ]] || fail "ip/detail installs: $internals"

if [[ -x $build/programs/sender ]]; then  # a build with the programs
    step "the programs and tools are installed under the project's names, and run"
    # sender and receiver keep their names in the build tree only.
    for program in sender receiver; do
        [[ -x $prefix/bin/korvane-$program ]] || fail "bin/korvane-$program is not installed"
        [[ ! -e $prefix/bin/$program ]] || fail "bin/$program is installed under its build-tree name"
    done
    for tool in korvane-send korvane-dump; do
        [[ $("$prefix/bin/$tool" --version) == "$tool "* ]] || fail "$prefix/bin/$tool --version"
    done
fi

step "each installed header compiles on its own"
for header in "$prefix"/include/korvane-osc/osc/*.h "$prefix"/include/korvane-osc/osc/detail/*.h \
              "$prefix"/include/korvane-osc/ip/*.h "$prefix"/include/korvane-osc/ip/detail/*.h; do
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

# needs <program> <library>...: the program loads exactly these of our shared libraries
# (none when no library is given).
needs() {
    local program=$1 found
    shift
    found=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(libkorvane[^]]*\)\].*/\1/p' | sort | xargs)
    [[ $found == "$*" ]] || fail "$program needs '${found}' of our shared libraries, not '$*'"
}

step "find_package(korvane_osc 0.2 CONFIG): korvane_osc::osc and korvane_osc::ip"
configure_consumer "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" || fail "configure through find_package"
cmake --build "$work/with-cmake" >/dev/null || fail "build through find_package"
run_consumer "$work/with-cmake/consumer"
run_consumer "$work/with-cmake/codec_consumer"
if ((shared)); then
    needs "$work/with-cmake/consumer" libkorvane_ip.so.0.2 libkorvane_osc.so.0.2
    # The codec stands alone: nothing of the transport at run time either.
    needs "$work/with-cmake/codec_consumer" libkorvane_osc.so.0.2
    needs "$prefix/$libdir/libkorvane_osc.so.0.2"
else
    needs "$work/with-cmake/consumer"
    needs "$work/with-cmake/codec_consumer"
fi

# A static-only copy provides the _static names as aliases of korvane_osc::osc and ::ip.
step "find_package(korvane_osc 0.2 CONFIG): korvane_osc::osc_static and korvane_osc::ip_static"
configure_consumer "$work/with-cmake-static" -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_LINK_STATIC=ON ||
    fail "configure through find_package"
cmake --build "$work/with-cmake-static" >/dev/null || fail "build through find_package"
run_consumer "$work/with-cmake-static/consumer"
run_consumer "$work/with-cmake-static/codec_consumer"
needs "$work/with-cmake-static/consumer"
needs "$work/with-cmake-static/codec_consumer"

step "the version file refuses another minor version"
mkdir -p "$work/version-check"
cat >"$work/version-check/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
# With a language, as any consumer has: CMake then also searches the multiarch lib/<triplet>.
project(version_check LANGUAGES CXX)
find_package(korvane_osc 0.99 CONFIG QUIET)
if(korvane_osc_FOUND)
    message(FATAL_ERROR "version 0.99 was accepted from ${korvane_osc_VERSION}")
endif()
find_package(korvane_osc 0.2 CONFIG REQUIRED COMPONENTS osc ip osc_static ip_static)
# The codec's targets need nothing of the transport but its header-only interface.
foreach(codec IN ITEMS korvane_osc::osc korvane_osc::osc_static)
    get_target_property(links ${codec} INTERFACE_LINK_LIBRARIES)
    if(links MATCHES "korvane_osc::ip(_static)?([;>]|$)")
        message(FATAL_ERROR "${codec} links the transport: ${links}")
    endif()
endforeach()
CMAKE
cmake -S "$work/version-check" -B "$work/version-check/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    >"$work/version-check.log" 2>&1 || { cat "$work/version-check.log"; fail "version check"; }

step "pkg-config through CMake's FindPkgConfig"
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig configure_consumer "$work/with-pkg-config" \
    -DCONSUMER_USE_PKG_CONFIG=ON || fail "configure through pkg-config"
cmake --build "$work/with-pkg-config" >/dev/null || fail "build through pkg-config"
run_consumer "$work/with-pkg-config/consumer"

step "pkg-config on a compiler command line"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
flags=$(pkg-config --cflags --libs korvane_osc)
[[ $(pkg-config --variable=prefix korvane_osc) == "$prefix" ]] || fail "pkg-config gives $flags"
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++17 $cxx_flags "$source/examples/consumer/main.cpp" -o "$work/plain" $link_flags $flags ||
    fail "build with pkg-config's flags"
LD_LIBRARY_PATH=$prefix/$libdir run_consumer "$work/plain"
if ((shared)); then
    needs "$work/plain" libkorvane_ip.so.0.2 libkorvane_osc.so.0.2
else
    needs "$work/plain"
fi

step "pkg-config, one file per library: the codec alone, and codec and transport together"
codec_flags=$(pkg-config --cflags --libs korvane_osc_codec)
[[ $codec_flags != *korvane_ip* ]] || fail "korvane_osc_codec brings the transport: $codec_flags"
[[ $(pkg-config --libs korvane_osc_ip) != *-lkorvane_osc* ]] ||
    fail "korvane_osc_ip brings the codec: $(pkg-config --libs korvane_osc_ip)"
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++17 $cxx_flags "$source/examples/consumer/codec_only.cpp" -o "$work/plain-codec" \
    $link_flags $codec_flags || fail "build the codec alone with pkg-config's flags: $codec_flags"
LD_LIBRARY_PATH=$prefix/$libdir run_consumer "$work/plain-codec"
# shellcheck disable=SC2046  # the flags are words
"$cxx" -std=c++17 $cxx_flags "$source/examples/consumer/main.cpp" -o "$work/plain-both" \
    $link_flags $(pkg-config --cflags --libs korvane_osc_ip korvane_osc_codec) ||
    fail "build with the flags of korvane_osc_ip and korvane_osc_codec"
LD_LIBRARY_PATH=$prefix/$libdir run_consumer "$work/plain-both"
if ((shared)); then
    needs "$work/plain-codec" libkorvane_osc.so.0.2
    needs "$work/plain-both" libkorvane_ip.so.0.2 libkorvane_osc.so.0.2
else
    needs "$work/plain-codec"
    needs "$work/plain-both"
fi
step "the guide's programs built against the copy, as a project of yours (examples/guide)"
cmake -S "$source/examples/guide" -B "$work/guide" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_FLAGS="$cxx_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$link_flags" -DCMAKE_PREFIX_PATH="$prefix" >"$work/guide.log" 2>&1 ||
    { cat "$work/guide.log"; fail "configure the guide's programs"; }
cmake --build "$work/guide" >/dev/null || fail "build the guide's programs"
# The two that need no other program, with the output the guide shows.
for program in dispatch types; do
    output=$("$work/guide/$program" 127.0.0.1 0 10000) || fail "the guide's $program exited non-zero"
    [[ $output == "$(cat "$source/tests/examples/expected/$program.txt")" ]] ||
        fail "the guide's $program printed: $output"
done
if ((shared)); then
    needs "$work/guide/dispatch" libkorvane_ip.so.0.2 libkorvane_osc.so.0.2
fi

step "add_subdirectory: the libraries only, under prefixed names, nothing installed"
# Every target a parent project sees carries the project's prefix.
mkdir -p "$work/names"
cat >"$work/names/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(names LANGUAGES CXX)
add_subdirectory("${KORVANE_SOURCE_DIR}" korvane_osc)
function(check_names dir)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        if(NOT target MATCHES "^korvane_")
            message(FATAL_ERROR "a parent project sees the target ${target}")
        endif()
    endforeach()
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        check_names("${subdir}")
    endforeach()
endfunction()
check_names("${KORVANE_SOURCE_DIR}")
CMAKE
cmake -S "$work/names" -B "$work/names/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DKORVANE_SOURCE_DIR="$source" >"$work/names.log" 2>&1 || { cat "$work/names.log"; fail "target names"; }
configure_consumer "$work/with-source" -DCONSUMER_KORVANE_SOURCE_DIR="$source" ||
    fail "configure through add_subdirectory"
# A directory that add_subdirectory added has a binary directory of its own.
for part in programs tests bench fuzz; do
    [[ ! -e $work/with-source/korvane_osc/$part ]] ||
        fail "$part/ is built when korvane-osc is not the top-level project"
done
# Tests would be registered in korvane-osc's own binary directory: the consuming project
# enables no testing, so at its top ctest finds none either way.
ctest --test-dir "$work/with-source/korvane_osc" -N | grep -q "Total Tests: 0" ||
    fail "tests are registered when korvane-osc is not the top-level project"
cmake --build "$work/with-source" >/dev/null || fail "build through add_subdirectory"
run_consumer "$work/with-source/consumer"
run_consumer "$work/with-source/codec_consumer"
cmake --install "$work/with-source" --prefix "$work/subproject-install" >/dev/null
if [[ -n $(find "$work/subproject-install" -type f 2>/dev/null) ]]; then
    fail "installing the consuming project installs korvane-osc's files"
fi

echo "consumer builds and runs through find_package, pkg-config and add_subdirectory"
