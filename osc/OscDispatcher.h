#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ip/IpEndpoint.h"
#include "osc/Export.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscPacketListener.h"

namespace osc {

// Routes every message to the methods its address names. A method is an address, an
// optional type-tag filter and a handler; a message goes to every method that takes it, in
// the order the methods were added:
//   - a method address without pattern characters (? * [ {) is matched by the message's
//     address pattern: "/synth/*/gate" in a message reaches "/synth/3/gate";
//   - a method address with pattern characters is itself a pattern, matched against the
//     message's address taken literally: a method "/synth/*/freq" takes "/synth/3/freq";
//   - a filter is the type tags without the comma and must equal the message's; "" takes a
//     message without arguments, with or without a ',' type-tag string.
// A datagram is validated as a whole before anything of it is delivered; one that fails
// delivers nothing and goes to OnDispatchError, so a malformed datagram never ends the
// caller's receive loop. A handler's osc::Exception (a read of the wrong type, say) is
// caught around that handler alone and goes to OnDispatchError too; the remaining methods
// and messages still get theirs. Any other exception leaves OnPacket.
//
// Exact method addresses are found by a hash look-up, not by testing each method; the
// pattern methods are then tried in turn. A message whose address holds pattern characters
// is tested only against the exact methods that share its literal prefix (from a sorted
// table) and against the pattern methods. Adding a method may allocate; dispatching never
// does. (Room is kept for a handler to dispatch one message of its own through the same
// dispatcher; deeper nesting may allocate, and so may matching braces against an address
// part of over 8192 characters, see osc/OscAddressPattern.h.)
//
// Methods may be added and removed from inside a handler; the change takes effect from the
// next message on. Not thread-safe: add, remove and dispatch on the receiving thread.
class KORVANE_OSC_API Dispatcher : public OscPacketListener {
public:
    using Handler = std::function<void(const InboundMessage&, const IpEndpoint&)>;
    // Identifies one added method; ids are never reused.
    using MethodId = std::uint64_t;

    Dispatcher();
    ~Dispatcher() override;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // A method taking messages of any type tags, or (second form) only those whose tags,
    // without the comma, equal typeTags. Throw std::invalid_argument for an address that
    // does not begin with '/' or is a malformed pattern, for a filter holding a character
    // that is no type tag (the comma included) and for an empty handler.
    MethodId AddMethod(std::string_view address, Handler handler);
    MethodId AddMethod(std::string_view address, std::string_view typeTags, Handler handler);

    // Removes the method; an id that was removed already, or never added, is ignored.
    void RemoveMethod(MethodId id);

    // Validates the whole datagram, then delivers its messages in packet order through
    // OnBundle and OnMessage. A subclass may override OnBundle (to hold a bundle until its
    // time tag is due, say) and deliver its messages later through DispatchMessage.
    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) override;

    // Dispatches the message.
    void OnMessage(const InboundMessage& message, const IpEndpoint& remoteEndpoint) override;

    // Delivers one message to the methods that take it, with the error handling above: a
    // handler's osc::Exception goes to OnDispatchError, and a message no method takes to
    // OnUnmatchedMessage.
    void DispatchMessage(const InboundMessage& message, const IpEndpoint& remoteEndpoint);

    // Datagrams refused by validation plus osc::Exceptions caught from handlers, whether or
    // not OnDispatchError is overridden.
    std::uint64_t ErrorCount() const noexcept { return errorCount_; }

protected:
    // A message no method takes. By default nothing happens.
    virtual void OnUnmatchedMessage(const InboundMessage& message,
                                    const IpEndpoint& remoteEndpoint);

    // A datagram that failed validation (nothing of it was delivered), or a handler's
    // osc::Exception. By default nothing happens beyond the count of ErrorCount().
    virtual void OnDispatchError(const Exception& error, const IpEndpoint& remoteEndpoint);

private:
    struct Method;
    struct ExactGroup;
    class DispatchScope;

    MethodId Add(std::string_view address, bool anyTypeTags, std::string_view typeTags,
                 Handler handler);
    void RebuildExactIndex();
    const ExactGroup* FindExact(std::string_view address, std::uint64_t hash) const noexcept;
    void CollectMatches(const InboundMessage& message);
    void ReportError(const Exception& error, const IpEndpoint& remoteEndpoint);
    void EraseRemovedMethods() noexcept;

    // Every method not yet erased, in the order added (so by ascending id). A removed one
    // stays here, and alive, until no dispatch is running: a handler may be removed while
    // it runs, and the methods a message was matched with are called all the same.
    std::vector<std::unique_ptr<Method>> methods_;
    // The exact method addresses, sorted, each with its methods in the order added; and an
    // open-addressing hash index into it (group index + 1, 0 for an empty slot), each slot
    // with its group's hash so that a probe reads no group but the one it finds.
    struct IndexSlot {
        std::uint64_t hash;
        std::uint32_t group;
    };
    std::vector<ExactGroup> exactGroups_;
    std::vector<IndexSlot> exactIndex_;
    // The methods whose addresses are patterns, in the order added.
    std::vector<Method*> patternMethods_;
    // The methods each running dispatch has matched its message with, a stack of one range
    // per nesting level. Capacity is reserved when methods are added.
    std::vector<Method*> matched_;
    std::size_t dispatchDepth_ = 0;
    bool removalPending_ = false;
    std::uint64_t errorCount_ = 0;
    MethodId nextId_ = 1;
};

}  // namespace osc
