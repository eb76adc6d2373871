/*
 * Ends a failed bundle check by throwing, so no half-validated view survives.
 */
#include "osc/OscInboundBundle.h"

#include "osc/OscException.h"

namespace osc {

void InboundBundle::Reject(const char* text) {
    throw MalformedBundleException(text);
}

}  // namespace osc
