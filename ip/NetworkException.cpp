#include "ip/NetworkException.h"

NetworkException::NetworkException(const char* text, std::error_code code,
                                   const IpEndpoint& endpoint)
    : std::runtime_error(text), code_(code), endpoint_(endpoint) {}

// Out of line, so that the class's type information has one home in the library and an
// exception thrown inside it is caught by type in any program that links it.
NetworkException::~NetworkException() = default;
