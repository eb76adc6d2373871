# What an installed copy holds, and the Debian package made from it.
#
# Consumers get the two libraries, the public headers of osc/ and ip/ (installed as
# include/korvane-osc/osc and include/korvane-osc/ip, so that "osc/X.h" and "ip/X.h" resolve
# against include/korvane-osc, and folders named osc and ip of other packages in
# /usr/include cannot collide with ours), a CMake package giving korvane_osc::osc and
# korvane_osc::ip, and a pkg-config file. The platform folders ip/posix and ip/win32 stay
# private.

include(CMakePackageConfigHelpers)

set(KORVANE_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/korvane_osc")
set(KORVANE_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(KORVANE_HEADER_INSTALL_DIR "${CMAKE_INSTALL_INCLUDEDIR}/korvane-osc")

# The headers at the top of osc/ and ip/ are the interface; the folders below ip/ (the
# platform layers and detail/, the transport's internal headers) are not. tests/install
# checks that each installed header compiles on its own, which catches a public header
# that includes one left out.
file(GLOB KORVANE_OSC_PUBLIC_HEADERS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/osc/*.h")
file(GLOB KORVANE_IP_PUBLIC_HEADERS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/ip/*.h")

# The installed file names carry the project's name: a bare libosc.a or libip.a in /usr/lib
# would collide with anything else that chose the obvious name.
set_target_properties(osc PROPERTIES EXPORT_NAME osc OUTPUT_NAME korvane_osc)
set_target_properties(ip PROPERTIES EXPORT_NAME ip OUTPUT_NAME korvane_ip)

install(TARGETS osc ip
    EXPORT korvane_oscTargets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES ${KORVANE_OSC_PUBLIC_HEADERS} DESTINATION "${KORVANE_HEADER_INSTALL_DIR}/osc")
install(FILES ${KORVANE_IP_PUBLIC_HEADERS} DESTINATION "${KORVANE_HEADER_INSTALL_DIR}/ip")

if(KORVANE_BUILD_PROGRAMS)
    install(TARGETS sender receiver RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    # Both programs read map.txt from their working directory; this is the one the demo uses.
    install(FILES "${PROJECT_SOURCE_DIR}/examples/map.txt"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/korvane-osc/examples")
endif()

# CMake package: find_package(korvane_osc CONFIG).
install(EXPORT korvane_oscTargets
    NAMESPACE korvane_osc::
    DESTINATION "${KORVANE_CMAKE_INSTALL_DIR}")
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
    DESTINATION "${KORVANE_CMAKE_INSTALL_DIR}")

# pkg-config file. The prefix chosen at configure time is not always where the files end
# up (`cmake --install --prefix`, and CPack, which installs for /usr), so the file is
# written at install time with the prefix of that install.
if(WIN32)
    set(KORVANE_PKGCONFIG_PLATFORM_LIBS " -lws2_32 -lwinmm")
else()
    set(KORVANE_PKGCONFIG_PLATFORM_LIBS "")
endif()
# The first pass fills in everything but the prefix, which it writes back as itself.
set(KORVANE_PKGCONFIG_PREFIX "@KORVANE_PKGCONFIG_PREFIX@")
configure_file("${PROJECT_SOURCE_DIR}/cmake/korvane_osc.pc.in"
    "${PROJECT_BINARY_DIR}/korvane_osc.pc.in" @ONLY)
install(CODE "
    set(KORVANE_PKGCONFIG_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/korvane_osc.pc.in\"
        \"${PROJECT_BINARY_DIR}/pkgconfig/korvane_osc.pc\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/pkgconfig/korvane_osc.pc\"
        DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KORVANE_PKGCONFIG_INSTALL_DIR}\")
")

# Debian package: `cpack -G DEB` in the build directory.
set(CPACK_PACKAGE_NAME "korvane-osc")
set(CPACK_PACKAGE_VENDOR "korvane-osc")
set(CPACK_PACKAGE_CONTACT "korvane-osc maintainers <korvane-osc@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A C++17 library for Open Sound Control (OSC 1.0) over UDP that validates each datagram once, reads it in place and never allocates per packet, with its headers, CMake and pkg-config files, and the sender and receiver programs.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
