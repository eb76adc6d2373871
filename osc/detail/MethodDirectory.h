#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "osc/OscMethodInfo.h"

namespace osc::detail {

// The dispatcher's side table of every method's address, filter and description, by id
// (so in the order added), and its method listeners. Dispatch never reads it: only the
// listing, the notifications and the handler wrapped for a method with a value getter do.
struct MethodDirectory {
    struct Entry {
        std::string address;
        std::string typeTags;
        bool anyTypeTags;
        bool isPattern;
        MethodInfo info;

        MethodView View(std::uint64_t id) const noexcept {
            return MethodView{id, address, typeTags, anyTypeTags, isPattern, info};
        }
    };
    std::map<std::uint64_t, Entry> entries;
    std::vector<MethodListener*> listeners;
    // How many of the listeners a removal tells: all but while an addition is taken back
    // because a listener threw, when only those told of the addition hear of its removal.
    std::size_t removalListeners = static_cast<std::size_t>(-1);
};

}  // namespace osc::detail
