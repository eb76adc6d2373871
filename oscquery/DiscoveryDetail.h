#pragma once

#include <string>
#include <vector>

#include "oscquery/Discovery.h"

namespace oscquery::detail {

// The text record both services carry: txtvers=1, then the settings' own entries.
std::vector<TextEntry> TextRecordOf(const AdvertiseSettings& settings);

// The OSC port's service type for a transport (UDP unless it says TCP).
const char* OscServiceTypeOf(const std::string& transport);

// Whether the address means every interface (0.0.0.0, ::).
bool IsAnyAddress(const std::string& address);

}  // namespace oscquery::detail
