#pragma once

#include <exception>

#include "osc/Export.h"

namespace osc {

// Base of every error the OSC code reports. It holds a pointer to a text that it neither
// copies nor owns: every text is a string literal, so a copy made while the exception is
// thrown reports the very same pointer.
class KORVANE_OSC_API Exception : public std::exception {
public:
    explicit Exception(const char* description) noexcept : description_(description) {}
    Exception(const Exception& other) noexcept
        : std::exception(), description_(other.description_) {}
    Exception& operator=(const Exception& other) noexcept {
        description_ = other.description_;
        return *this;
    }
    ~Exception() override = default;

    const char* what() const noexcept override { return description_; }

private:
    const char* description_;
};

// Every concrete error adds nothing to Exception: it inherits the one constructor that
// takes the text, so the class alone tells the kind of error.

// Inbound: bytes received from the network that are not a valid message or bundle.
class KORVANE_OSC_API MalformedMessageException : public Exception {
public:
    using Exception::Exception;
};
class KORVANE_OSC_API MalformedBundleException : public Exception {
public:
    using Exception::Exception;
};

// Typed argument access on a valid message that lacks the asked-for argument.
class KORVANE_OSC_API MissingArgumentException : public Exception {
public:
    using Exception::Exception;
};
class KORVANE_OSC_API WrongArgumentTypeException : public Exception {
public:
    using Exception::Exception;
};

// Dispatch: a message that its packet's step budget did not cover reached no method
// (osc/OscDispatcher.h).
class KORVANE_OSC_API DispatchBudgetExceededException : public Exception {
public:
    using Exception::Exception;
};

// Outbound: the caller's buffer is too small, or operations came in a wrong order.
class KORVANE_OSC_API OutOfBufferMemoryException : public Exception {
public:
    using Exception::Exception;
};
class KORVANE_OSC_API MessageInProgressException : public Exception {
public:
    using Exception::Exception;
};
class KORVANE_OSC_API BundleNotInProgressException : public Exception {
public:
    using Exception::Exception;
};
class KORVANE_OSC_API MessageNotInProgressException : public Exception {
public:
    using Exception::Exception;
};
// A second top-level element after the packet's first one has closed: a datagram carries
// one packet, and a reader would never deliver what followed it.
class KORVANE_OSC_API PacketCompleteException : public Exception {
public:
    using Exception::Exception;
};

// Outbound: an argument the wire cannot carry, refused before anything is written.
class KORVANE_OSC_API StringHoldsNulException : public Exception {
public:
    using Exception::Exception;
};
class KORVANE_OSC_API BlobTooLongException : public Exception {
public:
    using Exception::Exception;
};

// Outbound arrays out of order: EndMessage with an array still open, EndArray with none
// open, and BeginArray beyond the depth a reader accepts.
class KORVANE_OSC_API ArrayInProgressException : public Exception {
public:
    using Exception::Exception;
};
class KORVANE_OSC_API ArrayNotInProgressException : public Exception {
public:
    using Exception::Exception;
};
class KORVANE_OSC_API ArrayTooDeepException : public Exception {
public:
    using Exception::Exception;
};

}  // namespace osc
