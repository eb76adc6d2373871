#pragma once

#include <cstddef>
#include <cstdint>

// The table that gives OSC addresses numeric ids, shared by the sender and the receiver
// and filled from "map.txt" in the working directory before main starts.

inline constexpr std::size_t kAddressMapCapacity = 128;
inline constexpr std::size_t kMapLineBufferSize = 128;

// One mapping; an empty entry has the empty name and the id 0.
struct AddressMapEntry {
    char name[128];  // NUL-terminated, at most 127 characters
    std::int32_t id;
};

// Plain data in static storage, zero-initialised before any dynamic initialiser runs, so no
// initialiser in another file can wipe it after it has been loaded.
extern AddressMapEntry AddressMap[kAddressMapCapacity];

// Empties every entry, then reads "map.txt" from the working directory: one "id,address"
// per line. Returns false when the file cannot be opened (every entry stays empty), true
// otherwise, whatever it held.
bool LoadAddressMap();

// The id of the first entry whose name equals name exactly, or 0. name must not be null.
std::int32_t LookupAddressId(const char* name);

// The name of the first entry with that id, or nullptr. The text is the entry's own
// storage and lives as long as the process.
const char* LookupAddressName(std::int32_t id);
