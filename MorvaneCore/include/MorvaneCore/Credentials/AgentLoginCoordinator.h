#pragma once

// What every remote sign-in carries between this machine and the paired device that completes
// its browser step: the challenge the device acts on, the code it sends back, and the bounded
// wait for that code; and the coordinator that runs those sign-ins for the devices of the mesh.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/AgentLoginMessages.h"
#include "MorvaneProtocol/Date.h"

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

class ClaudeCredentialBroker;
class CodexCredentialBroker;
struct HostMsg;

// Signs this machine's agent tools in for a paired device: the tool's broker prepares the
// sign-in here, the device gets the challenge and completes the browser step, its code comes
// back through `deliverCallback` and the broker finishes. One sign-in per provider at a time; a
// second is refused, not queued. Every outcome reaches the device as one `agentLoginResult`
// whose `error` is the sentence (none on success); the coordinator never reads the code.
//
// An actor on its own strand. While a broker runs, `run` is suspended, so callbacks, cancels and
// the other provider's sign-in are served meanwhile. The wait for a code is bounded by the
// broker's own deadline; `expiresAt` only tells the device.
class AgentLoginCoordinator : public std::enable_shared_from_this<AgentLoginCoordinator> {
public:
    // Sends one message to the device that began the sign-in; callable from any thread.
    using Send = std::function<boost::asio::awaitable<void>(HostMsg)>;
    using Clock = std::function<Date()>;
    static constexpr double defaultChallengeTTL = 600;

    // Either broker may be absent, which makes its provider unavailable. `now` defaults to the
    // system clock.
    static std::shared_ptr<AgentLoginCoordinator> create(boost::asio::any_io_executor executor,
                                                         std::shared_ptr<ClaudeCredentialBroker> claude,
                                                         std::shared_ptr<CodexCredentialBroker> codex,
                                                         double challengeTTL = defaultChallengeTTL,
                                                         Clock now = {});

    // `claude` when its broker is present, then `codex` when its broker is.
    std::vector<AgentLoginProvider> brokerableProviders() const;

    // Runs the sign-in the device began and tells it the outcome; true exactly when it
    // succeeded. Never raises.
    boost::asio::awaitable<bool> run(WireAgentLoginBegin begin, Send send);
    // The device's code for the sign-in of its request; nothing when none waits for one.
    boost::asio::awaitable<void> deliverCallback(WireAgentLoginCallback callback);
    // Ends the wait for the request's code as cancelled; nothing when none waits.
    boost::asio::awaitable<void> cancel(std::string requestID);

    struct Bodies;
    struct Wait;

private:
    AgentLoginCoordinator(boost::asio::any_io_executor executor,
                          std::shared_ptr<ClaudeCredentialBroker> claude,
                          std::shared_ptr<CodexCredentialBroker> codex, double challengeTTL, Clock now);

    boost::asio::any_io_executor strand_;
    std::shared_ptr<ClaudeCredentialBroker> claude_;
    std::shared_ptr<CodexCredentialBroker> codex_;
    double challengeTTL_;
    Clock now_;
    // Touched only on the strand.
    std::map<std::string, std::shared_ptr<Wait>> pendingCaptures_;
    std::set<std::string> providersInFlight_; // raw provider values
    std::uint64_t nextWait_ = 0;
};

} // namespace morvane
