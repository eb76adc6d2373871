# cmake -DCOMPILER=... -DSOURCE_DIR=... -DFILE=... -DBYTES=n -DTHROWING=0|1 -DEXPECT=pass|fail
#       [-DMESSAGE=text] -P ExpectCompile.cmake
# Checks FILE's syntax and templates with COMPILER (-fsyntax-only, C++17, the source tree's
# headers as a consumer's): with EXPECT=pass it must compile; with EXPECT=fail it must not,
# and its diagnostics must contain MESSAGE, so a failure for another reason does not count.
set(DEFINES "CAPTURE_BYTES=${BYTES}" "THROWING_MOVE=${THROWING}")
# At a consumer's warnings, as errors: the case that fits must also compile cleanly.
set(arguments -std=c++17 -fsyntax-only -Wall -Wextra -Wconversion -Wpedantic -Werror
    -I "${SOURCE_DIR}" -I "${SOURCE_DIR}/interface" -DCAPTURE_BYTES=${BYTES}
    -DTHROWING_MOVE=${THROWING})
execute_process(COMMAND "${COMPILER}" ${arguments} "${FILE}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "pass")
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "expected to compile, did not:\n${output}")
    endif()
elseif(EXPECT STREQUAL "fail")
    if(result EQUAL 0)
        message(FATAL_ERROR "expected not to compile (${DEFINES}), compiled")
    endif()
    string(FIND "${output}" "${MESSAGE}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "failed to compile, but without \"${MESSAGE}\":\n${output}")
    endif()
else()
    message(FATAL_ERROR "EXPECT is pass or fail, not \"${EXPECT}\"")
endif()
message(STATUS "${EXPECT}: ${DEFINES}")
