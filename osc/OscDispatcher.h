#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ip/IpEndpoint.h"
#include "osc/Export.h"
#include "osc/OscException.h"
#include "osc/OscInboundMessage.h"
#include "osc/OscMethodInfo.h"
#include "osc/OscPacketListener.h"

namespace osc {

namespace detail {
struct MethodDirectory;
}

// Routes every message to the methods its address names. A method is an address, an
// optional type-tag filter and a handler; a message goes to every method that takes it, in
// the order the methods were added:
//   - a method address without pattern characters (? * [ {) is matched by the message's
//     address pattern: "/synth/*/gate" in a message reaches "/synth/3/gate";
//   - a method address with pattern characters is itself a pattern, matched against the
//     message's address taken literally: a method "/synth/*/freq" takes "/synth/3/freq";
//   - a filter is the type tags without the comma and must equal the message's; "" takes a
//     message without arguments, with or without a ',' type-tag string. Arrays are in it
//     as in the message: "i[ff]" takes an int32 and an array of two floats.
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
// Work per packet. Each pair of pattern and address is bounded by their lengths, but a long
// pattern tried on many methods is not, so the matching of one packet, all its messages,
// draws on one budget of steps (those of osc::detail::MatchesAddressPatternCountingSteps:
// a character compared or a position tried; a candidate method's visit counts 2). A
// message that its packet's budget does not cover reaches no handler: it goes to
// OnDispatchError with an osc::DispatchBudgetExceededException, counted in
// OverBudgetCount() (and in ErrorCount()), and so does every later message of the packet
// that needs any step. What is linear in the packet's bytes is not charged: its validation,
// and the hash look-up of a literal address, so a literal address is never refused while no
// method address is a pattern. A pair of texts is begun only while the budget covers four
// times their two lengths, the most a pair takes between two checks of the budget (which
// stand wherever work can repeat), so a packet's steps stay within twice its budget (and 2)
// whatever its size, up to the 2^31-byte limit of a packet.
//   The default budget is meant to keep a packet's matching near a millisecond; what
//   typical and costly packets take, in steps and in time, is measured in docs/results.md.
// Messages handed on later, outside OnPacket (held bundles whose time has come), draw on
// the budget that a PacketBudget, or a delivery (ValidatedMessageListener::BeginDelivery),
// opens around them; DispatchMessage called with none open has a budget of its own for its
// message.
//
// Methods may be added and removed from inside a handler; the change takes effect from the
// next message on. AddMethod gives the strong guarantee: when it throws (std::bad_alloc,
// say), every table is as it was. RemoveMethod neither allocates nor throws. Not
// thread-safe: add, remove and dispatch on the receiving thread.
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
    // that is no type tag (the comma included) or brackets that do not match or nest
    // deeper than kMaxArrayDepth, and for an empty handler.
    MethodId AddMethod(std::string_view address, Handler handler);
    MethodId AddMethod(std::string_view address, std::string_view typeTags, Handler handler);

    // Removes the method; an id that was removed already, or never added, is ignored.
    void RemoveMethod(MethodId id) noexcept;

    // The same with a description of the method (osc/OscMethodInfo.h), which dispatch never
    // reads. When it has a value getter, the listeners hear OnValueChanged after each
    // message its handler has returned from (not after one it threw on). A listener that
    // throws from OnMethodAdded makes the call throw that, with the method taken back (the
    // listeners told of it before hear of its removal).
    MethodId AddMethod(std::string_view address, Handler handler, MethodInfo info);
    MethodId AddMethod(std::string_view address, std::string_view typeTags, Handler handler,
                       MethodInfo info);

    // Every method not removed, in the order added, with its description (empty for a
    // method added without one). Not from inside visit: add or remove methods.
    void ForEachMethod(const std::function<void(const MethodView&)>& visit) const;
    // The method with this id, or nothing when it was removed or never added.
    std::optional<MethodView> FindMethod(MethodId id) const;

    // Listeners hear of methods added and removed and of changed values (see
    // MethodListener). A listener stays the caller's and must outlive its registration.
    // Adding one twice registers it once; removing one not registered does nothing.
    void AddMethodListener(MethodListener& listener);
    void RemoveMethodListener(MethodListener& listener) noexcept;
    // Tells the listeners that the method's value has changed (the application changed it
    // without a message). An unknown id is ignored.
    void NotifyValueChanged(MethodId id);

    // The steps one packet's matching may take by default; see the class comment.
    static constexpr std::uint64_t kDefaultPacketStepBudget = 1000000;

    // The budget of each packet from the next one opened on. 0 refuses every message that
    // needs a step; values above 2^63 - 1 count as 2^63 - 1.
    void SetPacketStepBudget(std::uint64_t steps) noexcept;
    std::uint64_t PacketStepBudget() const noexcept { return packetStepBudget_; }

    // The steps the last closed budget took, which may exceed it by what its last pair
    // overdrew: for a choice of budget from real traffic.
    std::uint64_t LastPacketSteps() const noexcept { return lastPacketSteps_; }

    // Opens one budget for every message dispatched while it lives, as OnPacket does for
    // the messages of one datagram: for a listener that hands messages on later through
    // DispatchMessage, each delivery of them (held bundles whose time has come, say) under
    // one budget. While another budget is open it opens nothing, and the messages draw on
    // that one. A null dispatcher opens nothing, for a listener whose downstream may be
    // another listener.
    class PacketBudget {
    public:
        explicit PacketBudget(Dispatcher& dispatcher) noexcept : PacketBudget(&dispatcher) {}
        explicit PacketBudget(Dispatcher* dispatcher) noexcept
            : dispatcher_(dispatcher != nullptr && !dispatcher->budgetOpen_ ? dispatcher
                                                                            : nullptr) {
            if (dispatcher_ != nullptr) {
                dispatcher_->OpenBudget();
            }
        }
        ~PacketBudget() {
            if (dispatcher_ != nullptr) {
                dispatcher_->CloseBudget();
            }
        }
        PacketBudget(const PacketBudget&) = delete;
        PacketBudget& operator=(const PacketBudget&) = delete;

    private:
        Dispatcher* const dispatcher_;  // null when this one opened nothing
    };

    // Validates the whole datagram (unless OnValidatedPacket handed it over validated),
    // then delivers its messages in packet order through OnBundle and OnMessage. A subclass
    // may override OnBundle (to hold a bundle until its time tag is due, say) and deliver
    // its messages later through DispatchMessage.
    void OnPacket(const char* data, std::int32_t size, const IpEndpoint& remoteEndpoint) override;

    // Dispatches the message.
    void OnMessage(const InboundMessage& message, const IpEndpoint& remoteEndpoint) override;

    // Delivers one message to the methods that take it, with the error handling above: a
    // handler's osc::Exception goes to OnDispatchError, and a message no method takes to
    // OnUnmatchedMessage.
    void DispatchMessage(const InboundMessage& message, const IpEndpoint& remoteEndpoint);

    // The dispatcher's side of ValidatedMessageListener: each message handed on goes to
    // DispatchMessage, and the outermost delivery opens one budget, as a PacketBudget does.
    void OnValidatedMessage(const InboundMessage& message,
                            const IpEndpoint& remoteEndpoint) override;
    void BeginDelivery() noexcept override;
    void EndDelivery() noexcept override;

    // Datagrams refused by validation, osc::Exceptions caught from handlers and messages
    // refused for the budget: every call of OnDispatchError, whether or not it is
    // overridden.
    std::uint64_t ErrorCount() const noexcept { return errorCount_; }

    // Messages refused because their packet's budget did not cover them.
    std::uint64_t OverBudgetCount() const noexcept { return overBudgetCount_; }

    // The two hooks below as callables, for a dispatcher used without a subclass: the
    // default OnUnmatchedMessage and OnDispatchError call them when they are set. An empty
    // function removes one. A subclass that overrides a hook replaces its callable, unless
    // the override calls the base. Setting one may allocate (as std::function does);
    // calling it does not. Not from inside the callable being replaced, which would be
    // destroyed while it runs.
    using UnmatchedHandler = std::function<void(const InboundMessage&, const IpEndpoint&)>;
    // message: the message the failure belongs to, as FailedMessage() gives it.
    using ErrorHandler = std::function<void(
        const Exception& error, const IpEndpoint& remoteEndpoint, const InboundMessage* message)>;
    void SetUnmatchedHandler(UnmatchedHandler handler) { unmatchedHandler_ = std::move(handler); }
    void SetErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }

protected:
    // A message no method takes. By default the unmatched handler, when one is set.
    virtual void OnUnmatchedMessage(const InboundMessage& message,
                                    const IpEndpoint& remoteEndpoint);

    // A datagram that failed validation (nothing of it was delivered), a handler's
    // osc::Exception, or a message refused for the budget (an
    // osc::DispatchBudgetExceededException). By default the error handler, when one is set;
    // ErrorCount() counts every call either way.
    virtual void OnDispatchError(const Exception& error, const IpEndpoint& remoteEndpoint);

    // During OnDispatchError: the message the failure belongs to (its AddressPattern() and
    // TypeTags() say which), for a handler's exception and for a message refused for the
    // budget; null for a datagram refused by validation, which has no valid message to show.
    // Null outside the hook. The view is valid until the hook returns.
    const InboundMessage* FailedMessage() const noexcept { return failedMessage_; }

private:
    struct Method;
    struct ExactGroup;
    struct IndexSlot;
    class DispatchScope;
    class DepthScope;
    struct MessageKey;

    MethodId Add(std::string_view address, bool anyTypeTags, std::string_view typeTags,
                 Handler handler);
    // Add, with the method recorded in the directory and its listeners told.
    MethodId AddListed(std::string_view address, bool anyTypeTags, std::string_view typeTags,
                       Handler handler, MethodInfo info);
    static std::string_view CheckedFilter(std::string_view typeTags);
    // The directory's part of RemoveMethod.
    void Unlist(MethodId id) noexcept;
    template <class T>
    static void ReserveOneMore(std::vector<T>& table);
    static std::size_t IndexSlotsFor(std::size_t groups) noexcept;
    void FillExactIndex() noexcept;
    // The index slot of the exact address, null when no exact method has it.
    const IndexSlot* FindExact(std::string_view address, std::uint64_t hash) const noexcept;
    // DispatchMessage within the open budget.
    void Dispatch(const InboundMessage& message, const IpEndpoint& remoteEndpoint);
    // The message to the lone method of its literal address: nothing collected.
    void DeliverToOne(Method& method, std::string_view typeTags, const InboundMessage& message,
                      const IpEndpoint& remoteEndpoint);
    // False when the budget ran out: what it collected is then to be discarded.
    bool CollectMatches(const MessageKey& key, const ExactGroup* group);
    bool CollectLiteralMatches(std::string_view address, const ExactGroup* group,
                               std::string_view typeTags, std::uint64_t tagKey);
    // onlyQuestions: the address's wildcards are all '?'.
    bool CollectPatternMatches(std::string_view address, std::size_t patternStart,
                               bool onlyQuestions, std::string_view typeTags, std::uint64_t tagKey,
                               std::size_t begin);
    static bool MatchesPatternMethod(const Method& method, std::string_view address,
                                     std::string_view typeTags, std::uint64_t tagKey,
                                     std::int64_t& left) noexcept;
    void OpenBudget() noexcept {
        budgetOpen_ = true;
        budgetStart_ = budgetLimit_;
        budgetLeft_ = budgetLimit_;
    }
    void CloseBudget() noexcept {
        budgetOpen_ = false;
        // Modulo 2^64: exact, since the overdraft is far smaller than 2^63.
        lastPacketSteps_ =
            static_cast<std::uint64_t>(budgetStart_) - static_cast<std::uint64_t>(budgetLeft_);
    }
    void RefuseOverBudget(const InboundMessage& message, const IpEndpoint& remoteEndpoint);
    void ReportError(const Exception& error, const IpEndpoint& remoteEndpoint,
                     const InboundMessage* message);
    void EraseRemovedMethods() noexcept;

    // Every method not yet erased, in the order added (so by ascending id). A removed one
    // stays here, and alive, until no dispatch is running: a handler may be removed while
    // it runs, and the methods a message was matched with are called all the same.
    std::vector<std::unique_ptr<Method>> methods_;
    // The exact method addresses, sorted, each with its methods in the order added; and an
    // open-addressing hash index into it (group index + 1, 0 for an empty slot), each slot
    // with its group's hash so that a probe reads no group but the one it finds, and the
    // group's method when it has only one, so that a literal address reaches it without the
    // group.
    struct IndexSlot {
        std::uint64_t hash;
        Method* only;
        std::uint32_t group;
    };
    std::vector<ExactGroup> exactGroups_;
    std::vector<IndexSlot> exactIndex_;
    // The index as a probe reads it: exactIndex_'s slots and its size - 1, or one empty slot
    // while it has none, so that a probe needs no test for an empty index.
    IndexSlot noSlot_{0, nullptr, 0};
    const IndexSlot* indexSlots_ = &noSlot_;  // the dispatcher is neither copied nor moved
    std::size_t indexMask_ = 0;
    // The methods whose addresses are patterns, in the order added.
    std::vector<Method*> patternMethods_;
    // The methods each running dispatch has matched its message with, a stack of one range
    // per nesting level. Capacity is reserved when methods are added.
    std::vector<Method*> matched_;
    std::size_t dispatchDepth_ = 0;
    bool removalPending_ = false;
    std::uint64_t errorCount_ = 0;
    std::uint64_t overBudgetCount_ = 0;
    MethodId nextId_ = 1;
    // The open budget: what it began with and what is left (below zero once overdrawn).
    std::uint64_t packetStepBudget_ = kDefaultPacketStepBudget;
    std::int64_t budgetLimit_ = static_cast<std::int64_t>(kDefaultPacketStepBudget);  // clamped
    std::int64_t budgetStart_ = 0;
    std::int64_t budgetLeft_ = 0;
    std::uint64_t lastPacketSteps_ = 0;
    bool budgetOpen_ = false;
    // Deliveries begun and not ended, and whether the outermost opened the budget.
    std::size_t deliveryDepth_ = 0;
    bool deliveryOpenedBudget_ = false;
    UnmatchedHandler unmatchedHandler_;
    ErrorHandler errorHandler_;
    const InboundMessage* failedMessage_ = nullptr;  // set only while OnDispatchError runs
    // Made by the first method or listener added (osc/OscMethodDirectory.cpp).
    std::unique_ptr<detail::MethodDirectory> directory_;
};

}  // namespace osc
