# What an installed copy holds, and the Debian packages made from it.
#
# Consumers get the two libraries (static, and with BUILD_SHARED_LIBS shared as well), the
# small static library of the assertion that the static ones need, the public headers of
# osc/ and ip/ (installed as include/korvane-osc/osc and include/korvane-osc/ip, so that
# "osc/X.h" and "ip/X.h" resolve against include/korvane-osc, and folders named osc and ip
# of other packages in /usr/include cannot collide with ours), a CMake package giving
# korvane_osc::osc and korvane_osc::ip (and their _static twins), and pkg-config files.
# The platform folders ip/posix and ip/win32 stay private.

include(CMakePackageConfigHelpers)

set(KORVANE_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/korvane_osc")
set(KORVANE_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(KORVANE_HEADER_INSTALL_DIR "${CMAKE_INSTALL_INCLUDEDIR}/korvane-osc")

# The public headers, by name: what a consumer includes and what those include in turn.
# tests/install checks that each installed header compiles on its own, which catches one
# that includes a header left out. osc/detail/TypeTags.h is outside the interface but
# installed, for the inline code of the public headers that use it, as is
# ip/detail/CallableTimer.h, for ReceiveMultiplexer's callable timers. Not listed: osc/Assert.h
# (the project's own checks, which no public header uses), the codec's other internals and
# the transport's, among them the platform folders.
set(KORVANE_OSC_PUBLIC_HEADERS
    osc/Export.h
    osc/OscAddressPattern.h
    osc/OscArgumentCursor.h
    osc/OscDispatcher.h
    osc/OscException.h
    osc/OscHandoffQueue.h
    osc/OscInboundBundle.h
    osc/OscInboundMessage.h
    osc/OscInboundPacket.h
    osc/OscMethodInfo.h
    osc/OscOutboundPacketStream.h
    osc/OscPacketListener.h
    osc/OscPacketValidation.h
    osc/OscSchedulingListener.h
    osc/OscTimeTag.h
    osc/OscTypeTags.h
    osc/OscValidatedMessageListener.h
    osc/OscWireFormat.h
    osc/detail/TypeTags.h
)
set(KORVANE_IP_PUBLIC_HEADERS
    ip/EndpointText.h
    ip/Export.h
    ip/HostLookup.h
    ip/IpEndpoint.h
    ip/NetworkException.h
    ip/NetworkUser.h
    ip/PacketListener.h
    ip/ReceiveMultiplexer.h
    ip/ReceiveThread.h
    ip/Scheduler.h
    ip/StreamFraming.h
    ip/TcpSocket.h
    ip/TimerHandler.h
    ip/UdpListeningReceiveSocket.h
    ip/UdpSocket.h
    ip/detail/CallableTimer.h
)

# The libraries, in three parts for the Debian packages: the shared libraries (runtime),
# everything to build against them (development: headers, static libraries, the
# unversioned .so link, CMake and pkg-config files) and the programs (tools).
set(KORVANE_INSTALLED_LIBRARIES korvane_ip_interface korvane_assert korvane_osc korvane_ip)
if(BUILD_SHARED_LIBS)
    list(APPEND KORVANE_INSTALLED_LIBRARIES korvane_osc_static korvane_ip_static)
endif()
install(TARGETS ${KORVANE_INSTALLED_LIBRARIES}
    EXPORT korvane_oscTargets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime
        NAMELINK_COMPONENT development
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
foreach(header IN LISTS KORVANE_OSC_PUBLIC_HEADERS KORVANE_IP_PUBLIC_HEADERS)
    get_filename_component(folder "${header}" DIRECTORY)
    # The interface target's headers (ip/IpEndpoint.h, ip/PacketListener.h) live in
    # interface/, below which they have the path they are installed at.
    set(source "${PROJECT_SOURCE_DIR}/${header}")
    if(EXISTS "${PROJECT_SOURCE_DIR}/interface/${header}")
        set(source "${PROJECT_SOURCE_DIR}/interface/${header}")
    endif()
    install(FILES "${source}"
        DESTINATION "${KORVANE_HEADER_INSTALL_DIR}/${folder}"
        COMPONENT development)
endforeach()

# CMake package: find_package(korvane_osc CONFIG).
install(EXPORT korvane_oscTargets
    NAMESPACE korvane_osc::
    DESTINATION "${KORVANE_CMAKE_INSTALL_DIR}"
    COMPONENT development)
configure_package_config_file(
    "${PROJECT_SOURCE_DIR}/cmake/korvane_oscConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/korvane_oscConfig.cmake"
    INSTALL_DESTINATION "${KORVANE_CMAKE_INSTALL_DIR}")
# Before 1.0 a new minor version may change the interface, so only the same minor matches.
write_basic_package_version_file(
    "${PROJECT_BINARY_DIR}/korvane_oscConfigVersion.cmake"
    COMPATIBILITY SameMinorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/korvane_oscConfig.cmake"
    "${PROJECT_BINARY_DIR}/korvane_oscConfigVersion.cmake"
    DESTINATION "${KORVANE_CMAKE_INSTALL_DIR}"
    COMPONENT development)

# The address-space server, when it was built: a package of its own (the only part with
# outside dependencies), its CMake targets in a file of their own that the package's
# config file includes when it is there.
set(KORVANE_OSCQUERY_PUBLIC_HEADERS
    oscquery/AddressSpace.h
    oscquery/Export.h
    oscquery/MultiplexerDriver.h
    oscquery/OscQueryClient.h
    oscquery/OscQueryServer.h
    oscquery/RemoteTree.h
)
if(TARGET korvane_oscquery)
    set(oscquery_libraries korvane_oscquery)
    if(BUILD_SHARED_LIBS)
        list(APPEND oscquery_libraries korvane_oscquery_static)
    endif()
    install(TARGETS ${oscquery_libraries}
        EXPORT korvane_oscqueryTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT oscquery
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT oscquery
            NAMELINK_COMPONENT oscquery
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT oscquery)
    install(FILES ${KORVANE_OSCQUERY_PUBLIC_HEADERS}
        DESTINATION "${KORVANE_HEADER_INSTALL_DIR}/oscquery"
        COMPONENT oscquery)
    install(EXPORT korvane_oscqueryTargets
        NAMESPACE korvane_osc::
        DESTINATION "${KORVANE_CMAKE_INSTALL_DIR}"
        COMPONENT oscquery)
endif()

# pkg-config files, one per library and one for both:
#   korvane_osc_codec  the codec (libkorvane_osc)
#   korvane_osc_ip     the UDP transport (libkorvane_ip), which does not bring the codec
#   korvane_osc        both libraries
# The prefix chosen at configure time is not always where the files end up (`cmake
# --install --prefix`, and CPack, which installs for /usr), so each file is written at
# install time with the prefix of that install. The static libraries need the assertion's
# library as well; the shared ones hold it.
function(korvane_pkgconfig_file pc_name pc_what)
    set(pc_libs "")
    set(pc_libs_private "")
    set(pc_cflags "")
    foreach(library IN LISTS ARGN)
        string(APPEND pc_libs " -l${library}")
        if(BUILD_SHARED_LIBS AND WIN32)
            string(TOUPPER "${library}" macro)
            string(APPEND pc_cflags " -D${macro}_SHARED")
        endif()
    endforeach()
    if(BUILD_SHARED_LIBS)
        set(pc_libs_private "-lkorvane_assert")
    else()
        string(APPEND pc_libs " -lkorvane_assert")
    endif()
    if(WIN32 AND korvane_ip IN_LIST ARGN)
        string(APPEND pc_libs " -lws2_32")
    endif()
    string(STRIP "${pc_libs}" pc_libs)
    # The first pass fills in everything but the prefix, which it writes back as itself.
    set(KORVANE_PKGCONFIG_PREFIX "@KORVANE_PKGCONFIG_PREFIX@")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/korvane_library.pc.in"
        "${PROJECT_BINARY_DIR}/pkgconfig-in/${pc_name}.pc.in" @ONLY)
    install(CODE "
        set(KORVANE_PKGCONFIG_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig-in/${pc_name}.pc.in\"
            \"${PROJECT_BINARY_DIR}/pkgconfig/${pc_name}.pc\" @ONLY)
        file(INSTALL \"${PROJECT_BINARY_DIR}/pkgconfig/${pc_name}.pc\"
            DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KORVANE_PKGCONFIG_INSTALL_DIR}\")
    " COMPONENT development)
endfunction()
korvane_pkgconfig_file(korvane_osc_codec "the codec" korvane_osc)
korvane_pkgconfig_file(korvane_osc_ip "the UDP transport" korvane_ip)
korvane_pkgconfig_file(korvane_osc "the codec and the UDP transport" korvane_ip korvane_osc)

# Debian packages: `cpack -G DEB` in the build directory, one package per component, split
# as Debian splits a library. With BUILD_SHARED_LIBS (the package preset) there are three:
#   libkorvane-osc<major.minor>  the shared libraries (named after their SONAME)
#   libkorvane-osc-dev           headers, static libraries, CMake and pkg-config files
#   korvane-osc-tools            korvane-sender, korvane-receiver, korvane-send and
#                                korvane-dump, linked with the static libraries
# A static-only build makes the last two. Each holds Debian's copyright file and changelog in
# /usr/share/doc/<package>; lintian, run on the three by `tests/run-all.sh package`, finds no
# error in them (tests/install/check-packages.sh).
if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(KORVANE_RUNTIME_PACKAGE "libkorvane-osc${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
else()
    set(KORVANE_RUNTIME_PACKAGE "libkorvane-osc${PROJECT_VERSION_MAJOR}")
endif()
set(CPACK_PACKAGE_NAME "korvane-osc")
set(CPACK_PACKAGE_VENDOR "korvane-osc")
set(CPACK_PACKAGE_CONTACT "korvane-osc maintainers <maintainers@korvane-osc.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# The packaging's own revision: the version of the packages is <version>-<revision>, the
# first entry of cmake/debian/changelog, which check-packages.sh compares.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(KORVANE_DEBIAN_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Every package's synopsis is the project's description; the descriptions below follow it.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file of the runtime package asks for this very version: before 1.0 even a
# patch release is not promised to keep the interface.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${KORVANE_RUNTIME_PACKAGE}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
# The ldconfig trigger updates the loader's cache once per dpkg run. CPack still writes
# postinst and postrm scripts that call ldconfig themselves, for libraries in /usr/lib and
# below, and has no setting to leave them out: redundant now, they draw lintian's warning
# maintscript-calls-ldconfig.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "The shared libraries of korvane-osc.
A C++17 library for Open Sound Control (OSC 1.0) over UDP that validates each
datagram once, reads it in place and never allocates per packet: the OSC codec
(libkorvane_osc) and the UDP transport (libkorvane_ip).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libkorvane-osc-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
if(BUILD_SHARED_LIBS)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
        "${KORVANE_RUNTIME_PACKAGE} (= ${KORVANE_DEBIAN_VERSION})")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "The development files of korvane-osc.
The headers, the static libraries, the CMake package
(find_package(korvane_osc)) and the pkg-config files (korvane_osc_codec,
korvane_osc_ip, and korvane_osc for both) of korvane-osc, a C++17 library for
Open Sound Control (OSC 1.0) over UDP.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "korvane-osc-tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "The programs and OSC tools of korvane-osc.
korvane-sender and korvane-receiver, two console programs that exchange an OSC
bundle over UDP port 8000 and agree on numeric ids for OSC addresses through a
shared map.txt; korvane-send, which sends one OSC message from the command
line; and korvane-dump, which prints every OSC message arriving on a port. All
linked with the static libraries of korvane-osc.")

# The address-space server's package holds its libraries, headers and CMake targets; its
# users include Boost.Asio's io_context themselves.
set(CPACK_DEBIAN_OSCQUERY_PACKAGE_NAME "libkorvane-oscquery-dev")
set(CPACK_DEBIAN_OSCQUERY_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_OSCQUERY_PACKAGE_DEPENDS
    "libkorvane-osc-dev (= ${KORVANE_DEBIAN_VERSION}), libboost-dev")
if(BUILD_SHARED_LIBS)
    # Its shared library needs the codec's and the transport's, which dpkg-shlibdeps finds
    # in the build tree (they are in no installed package yet): the dependency on their
    # package is named here, the system's libraries are found as for the others.
    string(APPEND CPACK_DEBIAN_OSCQUERY_PACKAGE_DEPENDS
        ", ${KORVANE_RUNTIME_PACKAGE} (= ${KORVANE_DEBIAN_VERSION})")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/osc" "${PROJECT_BINARY_DIR}/ip")
    # One package for the server, its shared library included: it takes the loader's
    # trigger as the runtime package does (lintian warns of a shared library in a package
    # not named after it, and of the link beside it; both are the price of one package).
    set(CPACK_DEBIAN_OSCQUERY_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/triggers")
endif()
set(CPACK_DEBIAN_OSCQUERY_DESCRIPTION "The OSCQuery server of korvane-osc.
Serves the methods of a korvane-osc dispatcher as an OSCQuery address space:
JSON over HTTP (each method's path, type tags, access, range, unit and current
value) and value changes and path notifications over a WebSocket on the same
port, on the application's Boost.Asio io_context (korvane_osc::oscquery); a
client of remote OSCQuery servers; and korvane-query, which prints a remote
tree, reads and sets values and follows them.")

# korvane-monitor, where the address-space server was built: a package of its own, so that
# the tools' package needs nothing of the server's. Its page is inside the program.
set(CPACK_DEBIAN_MONITOR_PACKAGE_NAME "korvane-monitor")
set(CPACK_DEBIAN_MONITOR_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_MONITOR_DESCRIPTION "A live OSC monitor in the browser, from korvane-osc.
korvane-monitor receives Open Sound Control messages on a UDP port, as
korvane-dump does, and serves a page on this machine that shows them as they
arrive: the messages, a table of addresses with their latest values, counts
and rates, plots of the numeric values, a filter by address pattern, and a
form that sends messages to the destinations it was allowed.")

# Debian's files in each package: /usr/share/doc/<package>/copyright, and the changelog
# compressed as Debian compresses it (gzip -9n: no name, no time stamp, so the same bytes
# every build). The tools package also answers lintian's statically-linked-binary for the
# sender (cmake/debian/korvane-osc-tools.lintian-overrides says why).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    find_program(KORVANE_GZIP gzip REQUIRED)
    set(korvane_changelog "${PROJECT_SOURCE_DIR}/cmake/debian/changelog")
    set(korvane_changelog_gz "${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz")
    file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/debian")
    execute_process(COMMAND "${KORVANE_GZIP}" -9n -c "${korvane_changelog}"
        OUTPUT_FILE "${korvane_changelog_gz}" COMMAND_ERROR_IS_FATAL ANY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${korvane_changelog}")
    set(korvane_doc_components development)
    set(korvane_doc_packages libkorvane-osc-dev)
    if(BUILD_SHARED_LIBS)
        list(APPEND korvane_doc_components runtime)
        list(APPEND korvane_doc_packages "${KORVANE_RUNTIME_PACKAGE}")
    endif()
    if(TARGET korvane_oscquery)
        list(APPEND korvane_doc_components oscquery)
        list(APPEND korvane_doc_packages libkorvane-oscquery-dev)
    endif()
    if(TARGET korvane-monitor)
        list(APPEND korvane_doc_components monitor)
        list(APPEND korvane_doc_packages korvane-monitor)
    endif()
    if(KORVANE_BUILD_PROGRAMS)
        list(APPEND korvane_doc_components tools)
        list(APPEND korvane_doc_packages korvane-osc-tools)
        install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/korvane-osc-tools.lintian-overrides"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
            RENAME korvane-osc-tools COMPONENT tools)
    endif()
    foreach(component package IN ZIP_LISTS korvane_doc_components korvane_doc_packages)
        install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian/copyright" "${korvane_changelog_gz}"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component})
    endforeach()
endif()
include(CPack)
