#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Approval/MCPReportRecords.h"

namespace morvane {

class MCPApprovalServer;

// Where the application's own shells (the build-and-run console's, which belong to no chat and
// no sandbox) post their shell reports. Each registration gets a bearer token and the loopback
// URL to post to; every report that arrives under a live token goes, tagged with the token's
// origin, to the one sink the store installs. The application makes one and hands it to the
// store and to the runners that register shells; it is no process-wide singleton.
//
// An actor: the port, the sink and the registrations are touched only on its own strand. The
// server starts at the first registration that finds a sink and then stays up.
class HostShellEventListener : public std::enable_shared_from_this<HostShellEventListener> {
public:
    template <class T> using Awaitable = boost::asio::awaitable<T>;
    using Call = MCPReportRecords::ShellReportCall;
    // Callable from any thread; it does its own hop to wherever its work belongs.
    using Sink = std::function<Awaitable<void>(std::string origin, Call call)>;

    struct Registration {
        std::string hookURL;
        std::string token;
        friend bool operator==(const Registration&, const Registration&) = default;
    };

    // With a server of its own (not started; 20 s between keep-alives).
    static std::shared_ptr<HostShellEventListener> create(boost::asio::any_io_executor executor);
    // Serving on `server`, which the caller has not started.
    static std::shared_ptr<HostShellEventListener> create(boost::asio::any_io_executor executor,
                                                          std::shared_ptr<MCPApprovalServer> server);
    ~HostShellEventListener();
    HostShellEventListener(const HostShellEventListener&) = delete;
    HostShellEventListener& operator=(const HostShellEventListener&) = delete;

    // Replaces any earlier sink for every later report.
    Awaitable<void> install(Sink sink);
    // A hook URL ("http://127.0.0.1:<port>/shell-event") and a fresh token for one shell of
    // `origin`; nothing while no sink is installed or when the server cannot listen, and the
    // shell then runs without a hook. (`register` is a C++ keyword.)
    Awaitable<std::optional<Registration>> register_(std::string origin);
    // Ends the registration: later reports under the token are refused by the server.
    Awaitable<void> unregister(std::string token);
    // The port the server listens on; absent until a start succeeded.
    Awaitable<std::optional<std::uint16_t>> boundPort();

private:
    struct State {
        std::optional<std::uint16_t> boundPort;
        Sink sink;
        std::map<std::string, std::string, std::less<>> origins;
    };
    struct Bodies;

    HostShellEventListener(boost::asio::any_io_executor executor, std::shared_ptr<MCPApprovalServer> server);

    // Hands one report to the sink, unless its registration has ended or no sink is installed.
    Awaitable<void> deliver(std::string token, Call call);
    // On the strand, which it checks.
    State& state();

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;
    std::shared_ptr<MCPApprovalServer> server_;
    State state_;
};

} // namespace morvane
