#pragma once

#include <stdexcept>
#include <system_error>

#include "ip/Export.h"
#include "ip/IpEndpoint.h"

// A failure of the transport. what() is the operation's fixed text (for example "unable to
// bind udp socket\n"), the same on every platform; Code() is the system's error for it and
// Endpoint() the endpoint the operation named, so that a caller can tell a port in use from
// a permission refused without parsing text.
//
// Code() compares equal to the portable conditions on every platform, for example
// `error.Code() == std::errc::address_in_use`; it is empty when no system call failed
// (the socket library could not be started). Endpoint() is IpEndpoint() (both wildcards)
// when the operation names none, as the socket options do.
class KORVANE_IP_API NetworkException : public std::runtime_error {
public:
    NetworkException(const char* text, std::error_code code, const IpEndpoint& endpoint);
    ~NetworkException() override;

    NetworkException(const NetworkException&) = default;
    NetworkException& operator=(const NetworkException&) = default;

    const std::error_code& Code() const noexcept { return code_; }
    const IpEndpoint& Endpoint() const noexcept { return endpoint_; }

private:
    std::error_code code_;
    IpEndpoint endpoint_;
};
