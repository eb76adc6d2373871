# Compile settings shared by every target of ours.
#
# -ffile-prefix-map makes __FILE__ relative to the repository root, so that a failed
# assertion names "ip/posix/UdpSocket.cpp" and not the path of somebody's checkout.
function(korvane_target_settings target)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE
            -Wall -Wextra -Wpedantic
            "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
    elseif(MSVC)
        target_compile_options(${target} PRIVATE /W4)
    endif()
endfunction()

# For targets that include Asio, and only those: g++ 12 and later warn under
# ThreadSanitizer that it does not instrument atomic_thread_fence (-Wtsan), which Asio's
# headers use.
function(korvane_asio_target_settings target)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
        target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
endfunction()
