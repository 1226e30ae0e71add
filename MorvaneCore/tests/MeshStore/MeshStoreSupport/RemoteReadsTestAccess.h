#pragma once

// What the tests reach of the store's private state and steps for remote reads, Daveva and casts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"

namespace morvane {

struct AppStoreRemoteReadsTestAccess {
    static std::optional<TaskHandle> ticker(AppStore& store) { return store.davevaTicker(); }
    // Read when the ticker starts.
    static void setDavevaTickInterval(AppStore& store, std::chrono::milliseconds interval) {
        store.davevaHub().davevaTickInterval_ = interval;
    }
    static boost::asio::awaitable<void> publishCast(AppStore& store, std::string channel, std::string typeID,
                                                    std::optional<std::string> key,
                                                    std::vector<std::uint8_t> payload) {
        return store.peerCasts().publishCast(std::move(channel), std::move(typeID), std::move(key),
                                             std::move(payload), false);
    }
};

} // namespace morvane
