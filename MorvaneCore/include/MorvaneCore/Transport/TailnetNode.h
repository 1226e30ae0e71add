#pragma once

// The one tailnet node of the process: started with a TailnetConfig, logged in through the
// browser when it has no credentials yet, its state published as a status with a label for the
// user, and, once running, TCP to peers over the tailnet as frame channels and listeners for
// peers' connections.
//
// An actor: its state lives on its strand and every operation hops there first. Every wait
// (the backend's calls, a start in progress, the pauses between login polls) releases the
// strand, so `stop()`, `dial`, `makeListener`, `statusStream()` and further `ensureRunning` calls
// run while a start is in progress; a generation counter keeps an overtaken start from
// publishing or storing anything.
//
// Channels made by `dial` and listeners made by `makeListener` are not tracked: `stop()` closes
// only the node, and each channel ends when its descriptor reports end or error.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Platform/EventChannel.h"
#include "MorvaneCore/Transport/BootClock.h"
#include "MorvaneCore/Transport/TailnetBackend.h"
#include "MorvaneCore/Transport/TailnetConfig.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

class FDFrameChannel;
class TailnetListener;

struct TailnetStopped {};
BOOST_DESCRIBE_STRUCT(TailnetStopped, (), ())
struct TailnetStarting {};
BOOST_DESCRIBE_STRUCT(TailnetStarting, (), ())
struct TailnetLoginPage {
    std::string url;
};
BOOST_DESCRIBE_STRUCT(TailnetLoginPage, (), (url))
struct TailnetRunning {
    std::optional<std::string> ip4;
    std::optional<std::string> ip6;
};
BOOST_DESCRIBE_STRUCT(TailnetRunning, (), (ip4, ip6))
struct TailnetFailure {
    std::string message;
};
BOOST_DESCRIBE_STRUCT(TailnetFailure, (), (message))

// The node's state as last published; equal by case and payload.
struct TailnetStatus : TaggedUnion<Case<"stopped", TailnetStopped>, Case<"starting", TailnetStarting>,
                                   Case<"needsLogin", TailnetLoginPage>, Case<"running", TailnetRunning>,
                                   Case<"failed", TailnetFailure>> {
    using Stopped = Case<"stopped", TailnetStopped>;
    using Starting = Case<"starting", TailnetStarting>;
    using NeedsLogin = Case<"needsLogin", TailnetLoginPage>;
    using Running = Case<"running", TailnetRunning>;
    using Failed = Case<"failed", TailnetFailure>;

    using TaggedUnion::TaggedUnion;
    TailnetStatus() : TaggedUnion(Stopped{}) {}

    static TailnetStatus stopped() { return Stopped{}; }
    static TailnetStatus starting() { return Starting{}; }
    static TailnetStatus needsLogin(std::string url) { return NeedsLogin{{std::move(url)}}; }
    static TailnetStatus running(std::optional<std::string> ip4, std::optional<std::string> ip6) {
        return Running{{std::move(ip4), std::move(ip6)}};
    }
    static TailnetStatus failed(std::string message) { return Failed{{std::move(message)}}; }

    // What the user is shown: "Off", "Starting…", "Waiting for browser login…", "Connected · "
    // and the IPv4 address (else the IPv6 address, else "no address"), or the failure's message.
    std::string label() const;
};

// Instantiated once, in TailnetNode.cpp.
extern template class EventChannel<TailnetStatus>;

class TailnetNode : public std::enable_shared_from_this<TailnetNode> {
public:
    using Status = TailnetStatus;
    using StatusStream = EventStream<Status>;

    // The pauses of the login: polls while probing whether a login is needed (for at most
    // `probeLimit`) and while waiting for the user to finish it in the browser. Tests shorten them.
    struct Timing {
        BootClock::duration probeInterval;
        BootClock::duration probeLimit;
        BootClock::duration loginPollInterval;
        static Timing standard() {
            return {std::chrono::milliseconds(500), std::chrono::seconds(10),
                    std::chrono::milliseconds(1500)};
        }
    };

    // `executor` is the engine's; the node's strand is made from it, and dialled and accepted
    // channels run their I/O on it.
    static std::shared_ptr<TailnetNode> make(boost::asio::any_io_executor executor,
                                             std::shared_ptr<TailnetBackend> backend,
                                             Timing timing = Timing::standard());
    // The process's one node, made on the first call over this build's backend; later calls
    // return it whatever executor they pass.
    static std::shared_ptr<TailnetNode> shared(boost::asio::any_io_executor executor);

    TailnetNode(boost::asio::any_io_executor executor, std::shared_ptr<TailnetBackend> backend,
                Timing timing);
    ~TailnetNode();
    TailnetNode(const TailnetNode&) = delete;
    TailnetNode& operator=(const TailnetNode&) = delete;

    // Whether the node's backend is a real library, so that the tailnet may be offered at all.
    // Callable from any thread: the backend never changes.
    bool backendBuiltIn() const;

    boost::asio::awaitable<Status> status();
    // The current status first, then every status published after it (also an unchanged one),
    // buffered without bound. Dropping the stream unsubscribes.
    boost::asio::awaitable<std::unique_ptr<StatusStream>> statusStream();
    // The running status's addresses; nothing unless running.
    boost::asio::awaitable<std::optional<TailnetAddresses>> addresses();
    // How many status streams are live; for diagnostics.
    boost::asio::awaitable<std::size_t> statusSubscriberCount();

    // Makes sure the node runs with `config`: joins a start in progress (or done) with an equal
    // configuration, else shuts the current node down and starts anew. Every caller waiting for
    // one start gets its outcome. Throws TailnetError.
    boost::asio::awaitable<void> ensureRunning(TailnetConfig config, BootClock::duration upTimeout,
                                               BootClock::duration loginTimeout);
    // Shuts the node down and publishes `stopped`. Never fails.
    boost::asio::awaitable<void> stop();
    // TCP over the tailnet to a peer's tailnet address, within `timeout`. The backend's blocking
    // dial runs on a thread of its own. Throws TailnetError (notConfigured, dialFailed, timedOut).
    boost::asio::awaitable<std::shared_ptr<FDFrameChannel>> dial(std::string host, std::uint16_t port,
                                                                 BootClock::duration timeout);
    // A new listener for `port` on the running node, not yet started. Throws TailnetError
    // (notConfigured).
    boost::asio::awaitable<std::shared_ptr<TailnetListener>> makeListener(std::uint16_t port);

private:
    struct StartTask;
    struct StrandState {
        Status status;
        std::map<std::string, std::shared_ptr<EventChannel<Status>>> statusContinuations;
        std::shared_ptr<TailnetBackend::Node> node;
        std::optional<std::int32_t> handle;
        std::optional<TailnetConfig> activeConfig;
        std::shared_ptr<StartTask> startTask;
        std::int64_t startGeneration = 0;
    };
    struct Bodies;
    friend struct Bodies;

    boost::asio::any_io_executor executor_;
    // A strand of `executor_`, kept type-erased so that this header stays light.
    boost::asio::any_io_executor strand_;
    std::shared_ptr<TailnetBackend> backend_;
    Timing timing_;
    StrandState state_;

    StrandState& state();
    void setStatus(Status status);
};

} // namespace morvane
