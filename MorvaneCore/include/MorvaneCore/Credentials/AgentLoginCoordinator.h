#pragma once

// What every remote sign-in carries between this machine and the paired device that completes
// its browser step: the challenge the device acts on, the code it sends back, and the bounded
// wait for that code. (The coordinator that runs remote sign-ins over the mesh joins them here.)

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace morvane {

struct RemoteLoginChallenge {
    struct Loopback {
        std::uint16_t port = 0;
        std::string path;
        bool operator==(const Loopback&) const = default;
    };
    struct PasteCode {
        bool operator==(const PasteCode&) const = default;
    };
    using Capture = std::variant<Loopback, PasteCode>;

    std::string authorizeURL;
    Capture capture;
    bool operator==(const RemoteLoginChallenge&) const = default;
};

struct RemoteLoginCode {
    std::string code;
    std::optional<std::string> state;
    bool operator==(const RemoteLoginCode&) const = default;
};

// Carries the challenge to the device and gives the code it captured; must end promptly, by
// throwing, when its coroutine is cancelled.
using RemoteLoginCapture = std::function<boost::asio::awaitable<RemoteLoginCode>(RemoteLoginChallenge)>;

// The code when `capture` delivers one within `timeoutNanos`, else nothing (a failed capture at
// once, the deadline by cancelling the capture and waiting for it to end). Never throws; a
// cancelled caller gets nothing as soon as the capture has ended.
boost::asio::awaitable<std::optional<RemoteLoginCode>>
remoteCaptureWithDeadline(RemoteLoginChallenge challenge, RemoteLoginCapture capture,
                          std::uint64_t timeoutNanos);

} // namespace morvane
