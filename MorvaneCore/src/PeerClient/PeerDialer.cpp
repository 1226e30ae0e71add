#include "MorvaneCore/PeerClient/PeerDialer.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Transport/RelayAPI.h"
#include "MorvaneCore/Transport/RelayFrameChannel.h"
#include "MorvaneCore/Transport/TailnetConfig.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/FDFrameChannel.h"

namespace morvane {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// The gate

struct ReadyGate::Waiter {
    asio::any_completion_handler<void(std::exception_ptr)> handler;
    asio::any_io_executor executor;
};

ReadyGate::ReadyGate() = default;
ReadyGate::~ReadyGate() = default;

bool ReadyGate::resolve(std::exception_ptr failure) {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard guard(lock_);
        if (outcome_) return false;
        outcome_ = failure;
        waiter = std::move(waiter_);
    }
    if (waiter)
        asio::post(waiter->executor, [handler = std::move(waiter->handler), failure]() mutable {
            std::move(handler)(failure);
        });
    return true;
}

asio::awaitable<void> ReadyGate::wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [this](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            std::unique_lock guard(lock_);
            if (outcome_) {
                std::exception_ptr outcome = *outcome_;
                guard.unlock();
                asio::post(executor, [handler = std::move(handler), outcome]() mutable {
                    std::move(handler)(outcome);
                });
                return;
            }
            waiter_ = std::make_unique<Waiter>(Waiter{std::move(handler), std::move(executor)});
        },
        asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// Local-network dials

namespace {

struct PeerDialerTarget {
    std::string host;
    std::uint16_t port = 0;
};

// What the DNS-SD resolution of one instance found, or why it found nothing.
struct PeerDialerResolution {
    bool done = false;
    std::optional<PeerDialerTarget> target;
    std::string error;
};

void peerDialerOnResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                         const AvahiAddress* address, std::uint16_t port, AvahiStringList*,
                         AvahiLookupResultFlags, void* context) {
    auto& resolution = *static_cast<PeerDialerResolution*>(context);
    resolution.done = true;
    if (event != AVAHI_RESOLVER_FOUND || !address) {
        resolution.error = avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(resolver)));
        return;
    }
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    std::string host = text;
    // A link-local IPv6 address means nothing without the interface it was seen on.
    if (address->proto == AVAHI_PROTO_INET6 && host.rfind("fe80:", 0) == 0) {
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(static_cast<unsigned>(interface), name)) host += std::string("%") + name;
    }
    resolution.target = PeerDialerTarget{std::move(host), port};
}

// Blocking; runs on a thread of its own. Polls in short slices so that an abandoned dial's
// thread ends soon after its time-out.
PeerDialerResolution peerDialerResolveBlocking(const std::string& serviceName, const std::string& domain,
                                               BootClock::time_point deadline,
                                               const std::shared_ptr<std::atomic<bool>>& abandoned) {
    PeerDialerResolution resolution;
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (!poll) {
        resolution.error = "could not make an Avahi poll";
        return resolution;
    }
    int error = 0;
    AvahiClient* client =
        avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (!client) {
        resolution.error = avahi_strerror(error);
        avahi_simple_poll_free(poll);
        return resolution;
    }
    AvahiServiceResolver* resolver =
        avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceName.c_str(),
                                   LANDialChannel::serviceType, domain.empty() ? nullptr : domain.c_str(),
                                   AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), peerDialerOnResolve, &resolution);
    if (!resolver) {
        resolution.error = avahi_strerror(avahi_client_errno(client));
    } else {
        while (!resolution.done && !abandoned->load() && BootClock::now() < deadline)
            if (avahi_simple_poll_iterate(poll, 100) != 0) break;
        if (!resolution.done) resolution.error = "resolution of " + serviceName + " timed out";
        avahi_service_resolver_free(resolver);
    }
    avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return resolution;
}

asio::awaitable<PeerDialerResolution> peerDialerResolve(std::string serviceName, std::string domain,
                                                        BootClock::time_point deadline,
                                                        std::shared_ptr<std::atomic<bool>> abandoned) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(PeerDialerResolution)>(
        [serviceName = std::move(serviceName), domain = std::move(domain), deadline,
         abandoned = std::move(abandoned)](auto handler) mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::any_completion_handler<void(PeerDialerResolution)> held = std::move(handler);
            std::thread([serviceName = std::move(serviceName), domain = std::move(domain), deadline,
                         abandoned = std::move(abandoned), held = std::move(held), executor]() mutable {
                PeerDialerResolution found =
                    peerDialerResolveBlocking(serviceName, domain, deadline, abandoned);
                asio::post(executor, [held = std::move(held), found = std::move(found)]() mutable {
                    std::move(held)(std::move(found));
                });
            }).detach();
        },
        asio::use_awaitable);
}

// One dial in progress; everything of it runs on its own strand.
struct PeerDialerAttempt {
    explicit PeerDialerAttempt(const asio::strand<asio::any_io_executor>& strand)
        : socket(strand), resolver(strand), timer(strand) {}
    tcp::socket socket;
    tcp::resolver resolver;
    BootTimer timer;
    ReadyGate gate;
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

std::exception_ptr peerDialerUnreachable(const boost::system::error_code& error) {
    return std::make_exception_ptr(
        PeerDialError::unreachable(error == asio::error::operation_aborted ? "cancelled" : error.message()));
}

asio::awaitable<void> peerDialerConnect(std::shared_ptr<PeerDialerAttempt> attempt,
                                        std::optional<PeerDialerTarget> target, std::string serviceName,
                                        std::string domain, BootClock::time_point deadline) {
    if (!target) {
        PeerDialerResolution resolution =
            co_await peerDialerResolve(serviceName, domain, deadline, attempt->abandoned);
        if (!resolution.target) {
            attempt->gate.resolve(std::make_exception_ptr(PeerDialError::unreachable(resolution.error)));
            co_return;
        }
        target = std::move(resolution.target);
    }
    boost::system::error_code error;
    const std::string port = std::to_string(target->port);
    auto results = co_await attempt->resolver.async_resolve(target->host, port,
                                                            asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        attempt->gate.resolve(peerDialerUnreachable(error));
        co_return;
    }
    co_await asio::async_connect(attempt->socket, results, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        attempt->gate.resolve(peerDialerUnreachable(error));
        co_return;
    }
    attempt->gate.resolve();
}

// Ends the dial at its time-out unless the connection has settled it first; runs on the
// attempt's cancellation too, which then finds the gate resolved.
asio::awaitable<void> peerDialerTimeout(std::shared_ptr<PeerDialerAttempt> attempt,
                                        BootClock::duration timeout) {
    attempt->timer.expires_after(timeout);
    boost::system::error_code ignored;
    co_await attempt->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!attempt->gate.resolve(std::make_exception_ptr(PeerDialError::timedOut()))) co_return;
    attempt->abandoned->store(true);
    attempt->resolver.cancel();
    boost::system::error_code closeError;
    attempt->socket.close(closeError);
}

void peerDialerKeepAlive(tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1, idle = 15, interval = 15, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

asio::awaitable<std::shared_ptr<LANDialChannel>>
peerDialerDialOnStrand(asio::any_io_executor executor, asio::strand<asio::any_io_executor> strand,
                       std::optional<PeerDialerTarget> target, std::string serviceName, std::string domain,
                       BootClock::duration timeout, std::string description) {
    auto attempt = std::make_shared<PeerDialerAttempt>(strand);
    asio::co_spawn(
        strand,
        peerDialerConnect(attempt, std::move(target), serviceName, domain, BootClock::now() + timeout),
        asio::detached);
    asio::co_spawn(strand, peerDialerTimeout(attempt, timeout), asio::detached);
    std::exception_ptr failure;
    try {
        co_await attempt->gate.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    attempt->timer.cancel();
    if (failure) std::rethrow_exception(failure);
    peerDialerKeepAlive(attempt->socket);
    const int fd = attempt->socket.release();
    auto socket = std::make_shared<FDFrameChannel>(executor, fd, description, SyncTransportHint::lan);
    co_return std::make_shared<LANDialChannel>(std::move(socket), std::move(description));
}

asio::awaitable<std::shared_ptr<LANDialChannel>> peerDialerDial(asio::any_io_executor executor,
                                                                std::optional<PeerDialerTarget> target,
                                                                std::string serviceName, std::string domain,
                                                                BootClock::duration timeout,
                                                                std::string description) {
    auto strand = asio::make_strand(executor);
    auto body = peerDialerDialOnStrand(executor, strand, std::move(target), std::move(serviceName),
                                       std::move(domain), timeout, std::move(description));
    co_return co_await runOn(strand, std::move(body));
}

} // namespace

LANDialChannel::LANDialChannel(std::shared_ptr<FrameChannel> socket, std::string peerDescription)
    : socket_(std::move(socket)), peerDescription_(std::move(peerDescription)) {}

asio::awaitable<std::shared_ptr<LANDialChannel>> LANDialChannel::dial(asio::any_io_executor executor,
                                                                      std::string host, std::uint16_t port,
                                                                      BootClock::duration timeout) {
    // Port 0 names no listener; connecting to it would only fail later and less clearly.
    if (port == 0) throw PeerDialError::unreachable("bad port " + std::to_string(port));
    std::string description = PeerEndpoint::lan(host, port).description();
    auto work = peerDialerDial(std::move(executor), PeerDialerTarget{std::move(host), port}, {}, {}, timeout,
                               std::move(description));
    co_return co_await std::move(work);
}

asio::awaitable<std::shared_ptr<LANDialChannel>> LANDialChannel::dial(asio::any_io_executor executor,
                                                                      std::string serviceName,
                                                                      std::string domain,
                                                                      BootClock::duration timeout) {
    std::string description = PeerEndpoint::bonjour(serviceName, domain).description();
    auto work = peerDialerDial(std::move(executor), std::nullopt, std::move(serviceName), std::move(domain),
                               timeout, std::move(description));
    co_return co_await std::move(work);
}

// ---------------------------------------------------------------------------------------------
// The dialer

asio::awaitable<bool> PeerDialer::isReachable(PeerEndpoint endpoint) {
    try {
        auto work = dial(std::move(endpoint));
        std::shared_ptr<FrameChannel> channel = co_await std::move(work);
        channel->close();
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

MacPeerDialer::MacPeerDialer(asio::any_io_executor executor, BootClock::duration lanTimeout,
                             Services services)
    : executor_(std::move(executor)), lanTimeout_(lanTimeout), services_(std::move(services)) {
    if (!services_.relaySession) services_.relaySession = HTTPSClient::create(executor_);
}

bool MacPeerDialer::reachesTailnet() const {
    return services_.tailnet ? services_.tailnet->backendBuiltIn() : TailnetSupport::isBuiltIn;
}

asio::awaitable<std::shared_ptr<FrameChannel>> MacPeerDialer::dial(PeerEndpoint endpoint) {
    if (auto* lan = std::get_if<PeerEndpoint::LAN>(&endpoint.value)) {
        auto work = LANDialChannel::dial(executor_, std::move(lan->host), lan->port, lanTimeout_);
        co_return co_await std::move(work);
    }
    if (auto* bonjour = std::get_if<PeerEndpoint::Bonjour>(&endpoint.value)) {
        auto work = LANDialChannel::dial(executor_, std::move(bonjour->serviceName),
                                         std::move(bonjour->domain), lanTimeout_);
        co_return co_await std::move(work);
    }
    if (auto* tailnet = std::get_if<PeerEndpoint::Tailnet>(&endpoint.value)) {
        std::shared_ptr<TailnetNode> node =
            services_.tailnet ? services_.tailnet : TailnetNode::shared(executor_);
        auto work = node->dial(std::move(tailnet->host), tailnet->port, tailnetTimeout);
        co_return co_await std::move(work);
    }
    auto& relay = std::get<PeerEndpoint::Relay>(endpoint.value);
    std::optional<std::string_view> named;
    if (relay.baseURLString) named = *relay.baseURLString;
    std::string base = RelayAPI::baseURL(named);
    // A fresh connection token every time: one is good for one socket.
    auto work = RelayFrameChannel::dial(executor_, services_.relaySession, std::move(base),
                                        std::move(relay.membershipToken));
    co_return co_await std::move(work);
}

} // namespace morvane
