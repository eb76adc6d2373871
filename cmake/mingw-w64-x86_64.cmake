# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# GoogleTest needs), statically linked so that the programs and tests run under wine or on
# Windows without any DLL beside them. Tests run through wine as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVANE_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian's wine64 keeps its loader off PATH; its package file list says where it is.
if(NOT KORVANE_WINE)
    execute_process(COMMAND dpkg -L wine64 OUTPUT_VARIABLE _korvane_wine_files
                    ERROR_QUIET RESULT_VARIABLE _korvane_dpkg_result)
    if(_korvane_dpkg_result EQUAL 0)
        string(REPLACE "\n" ";" _korvane_wine_files "${_korvane_wine_files}")
        foreach(_file IN LISTS _korvane_wine_files)
            if(_file MATCHES "/wine64$" AND NOT IS_DIRECTORY "${_file}" AND EXISTS "${_file}")
                set(KORVANE_WINE "${_file}")
                break()
            endif()
        endforeach()
    endif()
    if(NOT KORVANE_WINE)
        find_program(KORVANE_WINE NAMES wine64 wine)
    endif()
    set(KORVANE_WINE "${KORVANE_WINE}" CACHE FILEPATH "wine loader that runs the Windows tests")
endif()

# A prefix of the build tree's own, so that test runs neither use nor change ~/.wine and
# two build trees never share a wineserver. WINEDEBUG=-all keeps wine's diagnostics out of
# the tests' output.
if(KORVANE_WINE AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(KORVANE_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env "WINEPREFIX=${KORVANE_WINE_PREFIX}" WINEDEBUG=-all "${KORVANE_WINE}")
endif()
