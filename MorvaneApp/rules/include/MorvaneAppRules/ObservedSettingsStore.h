#pragma once

// A settings store that tells its listeners which key was written, so that what draws from a
// setting can draw again at once, without a toolkit's signals. It wraps the store that keeps the
// values; every write through it is announced after it has been kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

class ObservedSettingsStore : public SettingsStore {
public:
    // Called on the writer's thread with the key written or removed.
    using Listener = std::function<void(std::string_view key)>;

    // Ends its listening when destroyed or reset; it may outlive the store.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }
        void reset();
        bool listening() const { return !listeners_.expired() && id_ != 0; }

    private:
        friend class ObservedSettingsStore;
        struct Listeners;
        Subscription(std::weak_ptr<Listeners> listeners, std::uint64_t id)
            : listeners_(std::move(listeners)), id_(id) {}
        std::weak_ptr<Listeners> listeners_;
        std::uint64_t id_ = 0;
    };

    explicit ObservedSettingsStore(SettingsStore& inner);

    std::optional<Value> value(std::string_view key) const override { return inner_.value(key); }
    void set(std::string_view key, Value value) override;
    void remove(std::string_view key) override;

    // A listener may end its own or another's subscription, or add one, while it is called;
    // one added during an announcement hears the next.
    [[nodiscard]] Subscription listen(Listener listener);

private:
    void announce(std::string_view key);

    SettingsStore& inner_;
    std::shared_ptr<Subscription::Listeners> listeners_;
};

} // namespace morvane
