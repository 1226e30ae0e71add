#include "MorvaneCore/Approval/HostShellEventListener.h"

#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Approval/TokenMatch.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view loopbackHost = "127.0.0.1";
constexpr auto keepaliveInterval = std::chrono::seconds(20);

std::string hookURL(std::uint16_t port) {
    return "http://" + std::string(loopbackHost) + ":" + std::to_string(port) +
           std::string(MCPReportRecords::shellEventPath);
}

} // namespace

struct HostShellEventListener::Bodies {
    using Self = std::shared_ptr<HostShellEventListener>;
    using Target = std::optional<std::pair<std::string, Sink>>;

    static asio::awaitable<void> install(Self self, Sink sink) {
        self->state().sink = std::move(sink);
        co_return;
    }

    static asio::awaitable<std::optional<Registration>> registerOrigin(Self self, std::string origin) {
        if (!self->state().sink) co_return std::nullopt;
        if (!self->state().boundPort) {
            // The strand is free while the server starts: a registration meanwhile starts it too
            // and the server answers both with the same port.
            std::optional<std::uint16_t> started;
            try {
                const std::uint16_t port = co_await self->server_->start(std::string(loopbackHost));
                started = port;
            } catch (...) {
                // The shell runs without a hook; the next registration tries again.
                logDroppedError(LogCategory::approval, "Could not start the host shell event listener");
            }
            if (!started) co_return std::nullopt;
            self->state().boundPort = started;
        }
        const std::uint16_t port = *self->state().boundPort;
        if (port == 0) co_return std::nullopt;

        std::string token = makeUUIDString();
        self->state().origins[token] = std::move(origin);
        ShellReportHandler handler = [weak = std::weak_ptr<HostShellEventListener>(self), token](Call call) {
            spawnDelivery(weak, token, std::move(call));
        };
        co_await self->server_->registerShellReport(token, std::move(handler));
        co_return Registration{hookURL(port), std::move(token)};
    }

    static asio::awaitable<void> forget(Self self, std::string token) {
        if (const auto it = findToken(self->state().origins, token); it != self->state().origins.end())
            self->state().origins.erase(it);
        co_return;
    }

    static asio::awaitable<Target> target(Self self, std::string token) {
        State& state = self->state();
        const auto it = findToken(state.origins, token);
        if (it == state.origins.end() || !state.sink) co_return std::nullopt;
        co_return Target(std::in_place, it->second, state.sink);
    }

    static asio::awaitable<std::optional<std::uint16_t>> port(Self self) {
        co_return self->state().boundPort;
    }

    // The server calls a handler on its request's task and expects it back at once: each report
    // becomes a task of its own, which holds the listener until the sink has it.
    static void spawnDelivery(const std::weak_ptr<HostShellEventListener>& weak, const std::string& token,
                              Call call) {
        Self self = weak.lock();
        if (!self) return;
        const asio::any_io_executor executor = self->executor_;
        asio::co_spawn(executor, deliverTask(std::move(self), token, std::move(call)), asio::detached);
    }

    static asio::awaitable<void> deliverTask(Self self, std::string token, Call call) {
        try {
            co_await self->deliver(std::move(token), std::move(call));
        } catch (...) {
            logDroppedError(LogCategory::approval, "A host shell report did not reach its sink");
        }
    }
};

std::shared_ptr<HostShellEventListener> HostShellEventListener::create(asio::any_io_executor executor) {
    auto server = MCPApprovalServer::create(executor, keepaliveInterval);
    return create(std::move(executor), std::move(server));
}

std::shared_ptr<HostShellEventListener>
HostShellEventListener::create(asio::any_io_executor executor, std::shared_ptr<MCPApprovalServer> server) {
    return std::shared_ptr<HostShellEventListener>(
        new HostShellEventListener(std::move(executor), std::move(server)));
}

HostShellEventListener::HostShellEventListener(asio::any_io_executor executor,
                                               std::shared_ptr<MCPApprovalServer> server)
    : executor_(executor), strand_(asio::make_strand(executor)), server_(std::move(server)) {
    MORVANE_CHECK(server_ != nullptr, "a host shell event listener serves on a server");
}

HostShellEventListener::~HostShellEventListener() = default;

HostShellEventListener::State& HostShellEventListener::state() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    return state_;
}

asio::awaitable<void> HostShellEventListener::install(Sink sink) {
    auto self = shared_from_this();
    co_await onStrand(strand_, &Bodies::install, std::move(self), std::move(sink));
}

asio::awaitable<std::optional<HostShellEventListener::Registration>>
HostShellEventListener::register_(std::string origin) {
    auto self = shared_from_this();
    co_return co_await onStrand(strand_, &Bodies::registerOrigin, std::move(self), std::move(origin));
}

asio::awaitable<void> HostShellEventListener::unregister(std::string token) {
    auto self = shared_from_this();
    co_await onStrand(strand_, &Bodies::forget, std::move(self), token);
    // Removes the report handler with everything else the token had on the server.
    co_await server_->unregister(std::move(token));
}

asio::awaitable<std::optional<std::uint16_t>> HostShellEventListener::boundPort() {
    auto self = shared_from_this();
    co_return co_await onStrand(strand_, &Bodies::port, std::move(self));
}

asio::awaitable<void> HostShellEventListener::deliver(std::string token, Call call) {
    auto self = shared_from_this();
    Bodies::Target target = co_await onStrand(strand_, &Bodies::target, std::move(self), std::move(token));
    if (!target) co_return;
    // Awaited off the strand, so further reports reach the sink while this one is handled.
    std::string origin = std::move(target->first);
    const Sink sink = std::move(target->second);
    co_await sink(std::move(origin), std::move(call));
}

} // namespace morvane
