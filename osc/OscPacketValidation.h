#pragma once

#include <cstdint>

#include "osc/Export.h"

namespace osc {

// Checks a whole packet at once, every nested bundle and message included, exactly as the
// inbound views check each when it is made, and delivers nothing. Throws what the views
// throw (MalformedBundleException, MalformedMessageException) for the first element, in
// packet order, that fails. After it returns, every view made over the packet or its
// elements is valid, so a walk over them cannot fail half way.
KORVANE_OSC_API void ValidatePacket(const char* data, std::int32_t size);

}  // namespace osc
