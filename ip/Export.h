#pragma once

// KORVANE_IP_API marks the transport's interface: what its shared library exports, while
// everything else in it stays hidden. Static linking needs no mark; a DLL's users import
// (the shared library's CMake target gives them KORVANE_IP_SHARED).
#if (defined(_WIN32) || defined(__CYGWIN__)) && defined(korvane_ip_EXPORTS)
#define KORVANE_IP_API __declspec(dllexport)
#elif (defined(_WIN32) || defined(__CYGWIN__)) && defined(KORVANE_IP_SHARED)
#define KORVANE_IP_API __declspec(dllimport)
#elif defined(__GNUC__) && !defined(_WIN32) && !defined(__CYGWIN__)
#define KORVANE_IP_API __attribute__((visibility("default")))
#else
#define KORVANE_IP_API
#endif
