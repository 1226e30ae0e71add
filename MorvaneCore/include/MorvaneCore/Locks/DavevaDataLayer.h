#pragma once

// The state of the Daveva data layer as the settings pane and the Daveva viewer show it. Main
// thread: every answer is what the layer last counted, so a view can read it while it draws.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace morvane {

class DavevaDataLayer {
public:
    // What this computer's content store holds.
    struct Usage {
        std::size_t projects = 0;   // projects with at least one stream head
        std::size_t streams = 0;    // stream heads, this computer's own and replicated ones
        std::size_t ownStreams = 0; // of those, the streams this computer produces
        std::uint64_t bytes = 0;    // sealed manifests and shards on disk
        friend bool operator==(const Usage&, const Usage&) = default;
    };

    virtual ~DavevaDataLayer() = default;
    // Whether Copies are being taken on this computer.
    virtual bool running() const = 0;
    // One line for the user: what the layer is doing, or why it is not.
    virtual std::string stateLine() const = 0;
    // As last counted; all zero until anything is stored.
    virtual Usage localUsage() const = 0;
    // How many of this computer's own streams the device has reported holding at their newest
    // head; nothing when the device has reported no heads at all.
    virtual std::optional<std::size_t> copiesHeldBy(const std::string& deviceID) const = 0;
    // How many chats this computer no longer protects: their chains were given up to keep within
    // the disk budget, only their newest Copies stay, which restore nothing on their own.
    virtual std::size_t chatsNotProtectedHere() const { return 0; }

    // Called on the main thread after any answer above may have changed. Each observer stays
    // until the returned token is given to `removeObserver`.
    using Observer = std::function<void()>;
    std::uint64_t addObserver(Observer observer) {
        observers_.emplace(++lastToken_, std::move(observer));
        return lastToken_;
    }
    void removeObserver(std::uint64_t token) { observers_.erase(token); }
    std::size_t observerCount() const { return observers_.size(); }

    // The layer of a build that has none: never running, nothing stored.
    static std::shared_ptr<DavevaDataLayer> absent() {
        class Absent final : public DavevaDataLayer {
        public:
            bool running() const override { return false; }
            std::string stateLine() const override {
                return "Not running: Daveva is not set up in this window.";
            }
            Usage localUsage() const override { return {}; }
            std::optional<std::size_t> copiesHeldBy(const std::string&) const override {
                return std::nullopt;
            }
        };
        return std::make_shared<Absent>();
    }

protected:
    // Tells every observer; one may remove itself while it is told.
    void notifyObservers() const {
        const auto observers = observers_;
        for (const auto& [token, observer] : observers)
            if (observer) observer();
    }

private:
    std::map<std::uint64_t, Observer> observers_;
    std::uint64_t lastToken_ = 0;
};

} // namespace morvane
