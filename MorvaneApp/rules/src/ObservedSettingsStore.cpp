/*
 * Passes writes and removals on to an inner settings store and then calls the registered listeners
 * with the key that was touched. The listener list is shared: the store owns it and each
 * subscription refers to it weakly, so a subscription may outlive the store and ending it then
 * does nothing.
 */
#include "MorvaneAppRules/ObservedSettingsStore.h"

#include <algorithm>

namespace morvane {

struct ObservedSettingsStore::Subscription::Listeners {
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<const Listener> listener;
    };
    std::mutex mutex;
    std::uint64_t nextID = 1;
    std::vector<Entry> entries;
};

ObservedSettingsStore::Subscription&
ObservedSettingsStore::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        listeners_ = std::move(other.listeners_);
        id_ = other.id_;
        // No entry has id 0, since nextID starts at 1, so the moved-from subscription can remove
        // nothing.
        other.id_ = 0;
    }
    return *this;
}

void ObservedSettingsStore::Subscription::reset() {
    if (auto listeners = listeners_.lock()) {
        std::lock_guard lock(listeners->mutex);
        std::erase_if(listeners->entries, [this](const Listeners::Entry& e) { return e.id == id_; });
    }
    listeners_.reset();
    id_ = 0;
}

ObservedSettingsStore::ObservedSettingsStore(SettingsStore& inner)
    : inner_(inner), listeners_(std::make_shared<Subscription::Listeners>()) {}

void ObservedSettingsStore::set(std::string_view key, Value value) {
    // The inner write comes first: listeners that read the key find the new value, and a write
    // that throws announces nothing.
    inner_.set(key, std::move(value));
    announce(key);
}

void ObservedSettingsStore::remove(std::string_view key) {
    inner_.remove(key);
    announce(key);
}

ObservedSettingsStore::Subscription ObservedSettingsStore::listen(Listener listener) {
    std::lock_guard lock(listeners_->mutex);
    const std::uint64_t id = listeners_->nextID++;
    listeners_->entries.push_back({id, std::make_shared<const Listener>(std::move(listener))});
    return Subscription(listeners_, id);
}

void ObservedSettingsStore::announce(std::string_view key) {
    // Listeners run from a copy, outside the mutex, so one may subscribe, unsubscribe or write a
    // setting without deadlock. The shared pointer keeps a listener alive even if it ends its own
    // subscription while running.
    std::vector<Subscription::Listeners::Entry> snapshot;
    {
        std::lock_guard lock(listeners_->mutex);
        snapshot = listeners_->entries;
    }
    for (const auto& entry : snapshot) {
        // One ended by an earlier listener of this announcement hears nothing more.
        bool live = false;
        {
            std::lock_guard lock(listeners_->mutex);
            live = std::any_of(listeners_->entries.begin(), listeners_->entries.end(),
                               [&](const auto& e) { return e.id == entry.id; });
        }
        if (live) (*entry.listener)(key);
    }
}

} // namespace morvane
