#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "osc/Export.h"

namespace osc {

class OutboundPacketStream;

// Who may use a method: read its value, send it messages, both or neither. The values are
// those an address-space description publishes (0 to 3).
enum class MethodAccess : std::uint8_t { kNone = 0, kRead = 1, kWrite = 2, kReadWrite = 3 };

// A bound or an allowed value of one argument: an integer, a floating-point number or a
// string.
using RangeValue = std::variant<std::int64_t, double, std::string>;

// What one argument may hold: a minimum and a maximum (either may be absent), or a list
// of the values it may take.
struct ValueRange {
    std::optional<RangeValue> min;
    std::optional<RangeValue> max;
    std::vector<RangeValue> values;

    static ValueRange Between(RangeValue low, RangeValue high) {
        ValueRange range;
        range.min = std::move(low);
        range.max = std::move(high);
        return range;
    }
    static ValueRange OneOf(std::vector<RangeValue> allowed) {
        ValueRange range;
        range.values = std::move(allowed);
        return range;
    }
    bool Empty() const noexcept { return !min && !max && values.empty(); }
};

// Appends a method's current value to a stream, as the arguments of a message that has
// been begun (BeginMessage was called; the caller ends it). Called on the thread that
// dispatches.
using ValueGetter = std::function<void(OutboundPacketStream& arguments)>;

// What a method tells about itself beyond its address and type tags: for an address-space
// description and for tools. None of it is read while messages are dispatched.
struct MethodInfo {
    std::string description;
    // Unset: kWrite, or kReadWrite when the method has a value getter.
    std::optional<MethodAccess> access;
    // One per argument, in the order of the type tags (array brackets are not arguments);
    // fewer than the arguments leaves the rest unbounded, and an Empty() one is unbounded.
    std::vector<ValueRange> ranges;
    std::string unit;
    ValueGetter value;

    MethodAccess EffectiveAccess() const noexcept {
        if (access) {
            return *access;
        }
        return value ? MethodAccess::kReadWrite : MethodAccess::kWrite;
    }
};

// One method as the dispatcher lists it. The views stay valid until the method is removed.
struct MethodView {
    std::uint64_t id;
    std::string_view address;
    // The filter without the comma; meaningless when anyTypeTags.
    std::string_view typeTags;
    bool anyTypeTags;
    // The address holds pattern characters (? * [ {): the method stands for many addresses.
    bool isPattern;
    const MethodInfo& info;
};

// Told when methods are added and removed, and when a method's value has changed: after a
// message dispatched to a method that has a value getter has been handled, and when the
// application says so (Dispatcher::NotifyValueChanged). Called on the dispatcher's thread,
// from inside AddMethod, RemoveMethod and dispatch; a listener must not add or remove
// listeners from inside a call. OnMethodRemoved runs inside RemoveMethod, which never
// throws: it must not throw either.
class KORVANE_OSC_API MethodListener {
public:
    virtual ~MethodListener() = default;
    virtual void OnMethodAdded(const MethodView& method) = 0;
    virtual void OnMethodRemoved(const MethodView& method) noexcept = 0;
    virtual void OnValueChanged(const MethodView& method) = 0;
};

}  // namespace osc
