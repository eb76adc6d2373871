// The dispatcher's method listing, descriptions and listeners: a side table apart from the
// tables dispatch reads (osc/detail/MethodDirectory.h).
#include <algorithm>
#include <utility>

#include "osc/OscAddressPattern.h"
#include "osc/OscDispatcher.h"
#include "osc/detail/MethodDirectory.h"

namespace osc {

// Registers a method that accepts whatever type tags arrive: the filter goes in empty, and the
// flag true tells AddListed that no filter was given, so that an empty filter remains a filter of
// its own.
Dispatcher::MethodId Dispatcher::AddMethod(std::string_view address, Handler handler,
                                           MethodInfo info) {
    return AddListed(address, true, std::string_view(), std::move(handler), std::move(info));
}

// CheckedFilter runs before AddListed is entered, so when it throws, neither table has been
// touched.
Dispatcher::MethodId Dispatcher::AddMethod(std::string_view address, std::string_view typeTags,
                                           Handler handler, MethodInfo info) {
    return AddListed(address, false, CheckedFilter(typeTags), std::move(handler), std::move(info));
}

Dispatcher::MethodId Dispatcher::AddListed(std::string_view address, bool anyTypeTags,
                                           std::string_view typeTags, Handler handler,
                                           MethodInfo info) {
    // The side table is made on first use; the lookups below treat a null directory_ as an empty
    // one.
    if (!directory_) {
        directory_ = std::make_unique<detail::MethodDirectory>();
    }
    // Add hands out nextId_; the entry is made first and taken back when Add throws, so
    // that a failed call leaves both tables as they were.
    const MethodId id = nextId_;
    // Read now, because info is moved into the entry by the next statement.
    const bool hasValue = static_cast<bool>(info.value);
    const auto [entry, inserted] = directory_->entries.emplace(
        id, detail::MethodDirectory::Entry{std::string(address), std::string(typeTags), anyTypeTags,
                                           HasPatternCharacters(address), std::move(info)});
    (void)inserted;
    try {
        // An empty handler is passed on unwrapped, since the wrapper around it would look callable
        // to Add.
        if (hasValue && handler) {
            // Only a method with a value is wrapped; every other handler is called as given.
            handler = [this, id, inner = std::move(handler)](const InboundMessage& message,
                                                             const IpEndpoint& remote) {
                // Listeners are told after the handler returns, so they see the value it left.
                // When it throws, they are not told.
                inner(message, remote);
                NotifyValueChanged(id);
            };
        }
        Add(address, anyTypeTags, typeTags, std::move(handler));
    } catch (...) {
        directory_->entries.erase(entry);
        throw;
    }
    const MethodView view = entry->second.View(id);
    // Counts the listeners whose OnMethodAdded returned. With three listeners and the second
    // throwing, told is 1, so the removal reaches the first alone.
    std::size_t told = 0;
    try {
        for (; told < directory_->listeners.size(); ++told) {
            directory_->listeners[told]->OnMethodAdded(view);
        }
    } catch (...) {
        // The method is taken back, and those told of it hear of its removal.
        directory_->removalListeners = told;
        RemoveMethod(id);
        // Converted to size_t, -1 is the largest value, so the minimum taken in Unlist is the full
        // listener count again.
        directory_->removalListeners = static_cast<std::size_t>(-1);
        throw;
    }
    return id;
}

// An id without an entry is ignored. Being noexcept, this ends the program if OnMethodRemoved lets
// an exception out.
void Dispatcher::Unlist(MethodId id) noexcept {
    if (!directory_) {
        return;
    }
    const auto found = directory_->entries.find(id);
    if (found == directory_->entries.end()) {
        return;
    }
    const MethodView view = found->second.View(id);
    const std::size_t told = std::min(directory_->listeners.size(), directory_->removalListeners);
    for (std::size_t i = 0; i < told; ++i) {
        directory_->listeners[i]->OnMethodRemoved(view);
    }
    // Erased last, so a listener can still find the method by its id while it is being told.
    directory_->entries.erase(found);
}

// The visitor runs inside the loop over the entries, so it must not add or remove methods.
void Dispatcher::ForEachMethod(const std::function<void(const MethodView&)>& visit) const {
    if (!directory_) {
        return;
    }
    for (const auto& [id, entry] : directory_->entries) {
        visit(entry.View(id));
    }
}

std::optional<MethodView> Dispatcher::FindMethod(MethodId id) const {
    if (!directory_) {
        return std::nullopt;
    }
    const auto found = directory_->entries.find(id);
    if (found == directory_->entries.end()) {
        return std::nullopt;
    }
    return found->second.View(id);
}

// Keeps the address only: the listener must stay alive until it is removed. Adding it twice has no
// further effect, and methods already listed are not announced to it.
void Dispatcher::AddMethodListener(MethodListener& listener) {
    if (!directory_) {
        directory_ = std::make_unique<detail::MethodDirectory>();
    }
    std::vector<MethodListener*>& listeners = directory_->listeners;
    if (std::find(listeners.begin(), listeners.end(), &listener) == listeners.end()) {
        listeners.push_back(&listener);
    }
}

// The remaining listeners keep their order; one that was never added changes nothing.
void Dispatcher::RemoveMethodListener(MethodListener& listener) noexcept {
    if (!directory_) {
        return;
    }
    std::vector<MethodListener*>& listeners = directory_->listeners;
    listeners.erase(std::remove(listeners.begin(), listeners.end(), &listener), listeners.end());
}

// Looks the entry up afresh by id, so a method that has been removed in the meantime is passed
// over in silence.
void Dispatcher::NotifyValueChanged(MethodId id) {
    if (!directory_) {
        return;
    }
    const auto found = directory_->entries.find(id);
    if (found == directory_->entries.end()) {
        return;
    }
    const MethodView view = found->second.View(id);
    // The size is read again at every step, so a listener added during a callback is told too.
    for (std::size_t i = 0; i < directory_->listeners.size(); ++i) {
        directory_->listeners[i]->OnValueChanged(view);
    }
}

}  // namespace osc
