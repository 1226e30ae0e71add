#include "MorvaneCore/Transport/StunClient.h"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <set>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Transport/StunMessage.h"
#include "UDPAddressConversion.h"

extern char** environ;

namespace morvane {

namespace asio = boost::asio;

namespace {

constexpr auto stunPollStep = std::chrono::milliseconds(50);

std::string stunTrimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> stunSplitList(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto comma = std::min(text.find(',', start), text.size());
        if (auto piece = stunTrimmed(text.substr(start, comma - start)); !piece.empty())
            pieces.push_back(std::move(piece));
        start = comma + 1;
    }
    return pieces;
}

struct StunServerText {
    std::string host;
    std::string port; // decimal, as the resolver takes it
};

// "host:port" split at the last colon, so a bare IPv6 address text keeps its colons.
std::optional<StunServerText> stunSplitServer(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string_view portText = std::string_view(text).substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size())
        return std::nullopt;
    return StunServerText{text.substr(0, colon), std::to_string(port)};
}

std::optional<UDPEndpoint> stunResolveNow(const StunServerText& server, bool ipv6) {
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(server.host.c_str(), server.port.c_str(), &hints, &results) != 0) return std::nullopt;
    std::optional<UDPEndpoint> endpoint;
    for (auto* entry = results; entry && !endpoint; entry = entry->ai_next)
        endpoint = udpEndpointFrom(entry->ai_addr);
    ::freeaddrinfo(results);
    return endpoint;
}

// The blocking resolver runs on a detached thread of its own; the caller's executor only gets
// the answer. Not cancellable: a discovery that was cancelled still works through its list.
asio::awaitable<std::optional<UDPEndpoint>> stunResolve(StunServerText server, bool ipv6) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<UDPEndpoint>)>(
        [](auto handler, StunServerText server, bool ipv6) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            std::thread([handler = std::move(handler), work = std::move(work), server = std::move(server),
                         ipv6]() mutable {
                auto endpoint = stunResolveNow(server, ipv6);
                auto executor = work.get_executor();
                asio::post(executor,
                           [handler = std::move(handler), endpoint = std::move(endpoint)]() mutable {
                               std::move(handler)(std::move(endpoint));
                           });
            }).detach();
        },
        asio::use_awaitable, std::move(server), ipv6);
}

bool stunCancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Cancellation only ends attempts here; it must not turn the waits into exceptions. The switch
// belongs to the whole coroutine stack, so the caller's setting comes back afterwards.
template <class T> asio::awaitable<T> stunAbsorbingCancellation(asio::awaitable<T> body) {
    const bool previous = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    T result = co_await std::move(body);
    co_await asio::this_coro::throw_if_cancelled(previous);
    co_return result;
}

asio::awaitable<std::optional<UDPEndpoint>> stunQuery(std::shared_ptr<UDPSocket> socket, UDPEndpoint server,
                                                      BootClock::duration timeoutPerAttempt,
                                                      unsigned attempts) {
    const auto executor = co_await asio::this_coro::executor;
    BootTimer timer(executor);
    auto timeout = timeoutPerAttempt;
    for (unsigned attempt = 0; attempt < std::max(attempts, 1U); ++attempt, timeout *= 2) {
        const auto transactionID = StunMessage::makeTransactionID();
        const auto request = StunMessage::bindingRequest(transactionID);
        try {
            socket->send(request, server);
        } catch (const UDPSocket::SocketError&) {
            co_return std::nullopt;
        }
        const auto deadline = BootClock::now() + timeout;
        for (;;) {
            const auto state = co_await asio::this_coro::cancellation_state;
            if (stunCancelled(state) || socket->isClosed()) break;
            if (auto datagram = socket->tryReceive())
                if (auto mapped = StunMessage::parseMappedAddress(datagram->bytes, transactionID))
                    co_return mapped;
            const auto now = BootClock::now();
            if (now >= deadline) break;
            timer.expires_after(std::min<BootClock::duration>(deadline - now, stunPollStep));
            boost::system::error_code error;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
            if (error) break; // the wait was cancelled
        }
    }
    co_return std::nullopt;
}

asio::awaitable<StunClient::Discovery> stunDiscover(std::shared_ptr<UDPSocket> socket,
                                                    std::vector<std::string> list,
                                                    BootClock::duration timeoutPerAttempt,
                                                    unsigned attempts) {
    StunClient::Discovery discovery;
    for (const auto& text : list) {
        const auto server = stunSplitServer(text);
        if (!server) continue;
        const auto endpoint = co_await stunResolve(*server, socket->isIPv6());
        if (!endpoint) continue;
        if (auto mapped = co_await stunQuery(socket, *endpoint, timeoutPerAttempt, attempts))
            discovery.mappings.push_back(std::move(*mapped));
    }
    discovery.natClass = StunClient::classify(discovery.mappings);
    co_return discovery;
}

} // namespace

const std::vector<std::string>& StunClient::defaultServers() {
    static const std::vector<std::string> servers{"stun.l.google.com:19302", "stun.cloudflare.com:3478"};
    return servers;
}

std::vector<std::string> StunClient::servers(const std::map<std::string, std::string>& environment,
                                             const SettingsStore& defaults) {
    std::string text;
    if (const auto found = environment.find(std::string(serversEnvKey)); found != environment.end())
        text = found->second;
    else if (auto stored = defaults.stringValue(serversDefaultsKey))
        text = std::move(*stored);
    else
        return defaultServers();
    auto pieces = stunSplitList(text);
    return pieces.empty() ? defaultServers() : pieces;
}

std::vector<std::string> StunClient::configuredServers() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view pair(*entry);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos)
            environment.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
    }
    try {
        const JSONFileSettingsStore defaults;
        return servers(environment, defaults);
    } catch (const std::exception&) {
        // No settings folder to be found (no home): the environment and the defaults still hold.
        InMemorySettingsStore none;
        return servers(environment, none);
    }
}

NATClass StunClient::classify(const std::vector<UDPEndpoint>& mappings) {
    if (mappings.size() < 2) return NATClass::unknown;
    std::set<std::uint16_t> ports;
    for (const auto& mapping : mappings)
        ports.insert(mapping.port());
    return ports.size() == 1 ? NATClass::cone : NATClass::symmetric;
}

asio::awaitable<std::optional<UDPEndpoint>> StunClient::query(std::shared_ptr<UDPSocket> socket,
                                                              UDPEndpoint server,
                                                              BootClock::duration timeoutPerAttempt,
                                                              unsigned attempts) {
    return stunAbsorbingCancellation(
        stunQuery(std::move(socket), std::move(server), timeoutPerAttempt, attempts));
}

asio::awaitable<StunClient::Discovery> StunClient::discover(std::shared_ptr<UDPSocket> socket,
                                                            std::optional<std::vector<std::string>> servers,
                                                            BootClock::duration timeoutPerAttempt,
                                                            unsigned attempts) {
    auto list = servers ? std::move(*servers) : configuredServers();
    return stunAbsorbingCancellation(
        stunDiscover(std::move(socket), std::move(list), timeoutPerAttempt, attempts));
}

} // namespace morvane
