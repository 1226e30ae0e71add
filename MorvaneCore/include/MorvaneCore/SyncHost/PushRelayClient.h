#pragma once

// The client of the push relay service, through which the host reaches paired phones that are
// not connected: waking them, clearing delivered notifications, asking them to reconnect, and
// starting, updating and ending their Live Activity. Every call is authenticated by the client
// and reports no failure to its caller: a rejected or undeliverable push is only logged by the
// client, and the host never retries one. The client throttles its own wakes, reconnects and
// adoption wakes (one per device every 30 seconds) and skips token registrations it already
// made, so the host may call freely. Safe to call from any executor.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/LiveActivitySnapshot.h"

namespace morvane {

class PushRelayClient {
public:
    // How an updated Live Activity alerts the phone; written "approval" and "input".
    MORVANE_NESTED_ENUM(LiveActivityAlert, approval, input)

    virtual ~PushRelayClient() = default;

    // Wakes the device, as a question when `question` is true.
    virtual boost::asio::awaitable<void> wake(std::string deviceID, bool question) = 0;
    // Clears the device's delivered notifications.
    virtual boost::asio::awaitable<void> clear(std::string deviceID) = 0;
    // Registers the device's push token; an empty or absent topic is left out.
    virtual boost::asio::awaitable<void> registerToken(std::string deviceID, std::string token,
                                                       std::optional<std::string> topic) = 0;
    // Asks the relay to tell the device to reconnect.
    virtual boost::asio::awaitable<void> reconnect(std::string deviceID) = 0;
    // Wakes the phone so that it connects and registers the token of an activity the host started.
    virtual boost::asio::awaitable<void> wakeForLiveActivityAdopt(std::string deviceID) = 0;

    // The activity identified by its push token shows `snapshot` from now on.
    virtual boost::asio::awaitable<void> updateLiveActivity(std::string deviceID, std::string token,
                                                            std::optional<std::string> topic,
                                                            LiveActivitySnapshot snapshot,
                                                            std::optional<LiveActivityAlert> alert) = 0;
    // Starts an activity with the phone's push-to-start token.
    virtual boost::asio::awaitable<void> startLiveActivity(std::string deviceID, std::string token,
                                                           std::optional<std::string> topic,
                                                           std::string hostName,
                                                           LiveActivitySnapshot snapshot) = 0;
    // Ends the activity; `done` is the final snapshot it shows, if any.
    virtual boost::asio::awaitable<void> endLiveActivity(std::string deviceID, std::string token,
                                                         std::optional<std::string> topic,
                                                         std::optional<LiveActivitySnapshot> done) = 0;
};

} // namespace morvane
