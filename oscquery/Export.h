#pragma once

// KORVANE_OSCQUERY_API marks the address-space server's interface: what its shared library exports,
// while everything else in it stays hidden. Static linking needs no mark; a DLL's users import (the
// shared library's CMake target gives them KORVANE_OSCQUERY_SHARED).
#if (defined(_WIN32) || defined(__CYGWIN__)) && defined(korvane_oscquery_EXPORTS)
#define KORVANE_OSCQUERY_API __declspec(dllexport)
#elif (defined(_WIN32) || defined(__CYGWIN__)) && defined(KORVANE_OSCQUERY_SHARED)
#define KORVANE_OSCQUERY_API __declspec(dllimport)
#elif defined(__GNUC__) && !defined(_WIN32) && !defined(__CYGWIN__)
#define KORVANE_OSCQUERY_API __attribute__((visibility("default")))
#else
#define KORVANE_OSCQUERY_API
#endif
