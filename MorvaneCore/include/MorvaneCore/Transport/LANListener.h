#pragma once

// The TCP listener on which this device's sync host accepts peers on the same network. It
// listens on every address (IPv6 and IPv4), keeps its connections alive with TCP keep-alive
// (idle 15 s, probes every 15 s, 3 probes), advertises itself by DNS-SD as "_morvane._tcp" with
// the TXT entries "fp" (the identity fingerprint) and "v" ("1"), and hands every accepted
// connection out as a LANChannel.
//
// The advertisement goes through the Avahi daemon on the system D-Bus. It is best effort: with
// no daemon the listener still serves (peers that know the address can dial it), and a daemon
// that starts or restarts later gets the advertisement then.
//
// The owner calls `start` once and `stop` when done, from one thread at a time. Accepting and
// every accepted channel run on one strand of the executor given at construction.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "MorvaneCore/Transport/SyncListener.h"

namespace morvane {

class SettingsStore;

class LANListener final : public SyncListener {
public:
    static constexpr std::string_view serviceType = "_morvane._tcp";
    // The settings key of the port to listen on first.
    static constexpr std::string_view lanPortKey = "morvane.sync.lanPort";

    // `preferredPort` is tried first; without one, or when it cannot be bound, the system picks
    // the port.
    LANListener(boost::asio::any_io_executor executor, std::optional<std::uint16_t> preferredPort,
                std::string identityFingerprint);
    ~LANListener() override;
    LANListener(const LANListener&) = delete;
    LANListener& operator=(const LANListener&) = delete;

    // Binds (the preferred port, else one the system chooses), advertises and begins accepting.
    // Throws SyncTransportError::listenerFailed with the system's text when no port can be bound;
    // a failed preferred port is not reported, only the failure of the fallback. Called once per
    // listener; a second call throws listenerFailed too.
    std::unique_ptr<FrameChannelStream> start() override;
    // Closes the listening socket, withdraws the advertisement and ends the stream of channels.
    void stop() override;

    // The port being listened on; nothing before `start` and after `stop`. Any thread.
    std::optional<std::uint16_t> assignedPort() const;

    // The preferred port as the settings hold it: the integer under "morvane.sync.lanPort" when
    // it lies between 1 and 65,535, else none.
    static std::optional<std::uint16_t> preferredPort(const SettingsStore& settings);

private:
    struct Core;
    std::optional<std::uint16_t> preferredPort_;
    std::string fingerprint_;
    std::shared_ptr<Core> core_;
};

} // namespace morvane
