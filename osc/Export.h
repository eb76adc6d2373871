#pragma once

// KORVANE_OSC_API marks the codec's interface: what its shared library exports, while
// everything else in it stays hidden. Static linking needs no mark; a DLL's users import
// (the shared library's CMake target gives them KORVANE_OSC_SHARED).
#if (defined(_WIN32) || defined(__CYGWIN__)) && defined(korvane_osc_EXPORTS)
#define KORVANE_OSC_API __declspec(dllexport)
#elif (defined(_WIN32) || defined(__CYGWIN__)) && defined(KORVANE_OSC_SHARED)
#define KORVANE_OSC_API __declspec(dllimport)
#elif defined(__GNUC__) && !defined(_WIN32) && !defined(__CYGWIN__)
#define KORVANE_OSC_API __attribute__((visibility("default")))
#else
#define KORVANE_OSC_API
#endif
