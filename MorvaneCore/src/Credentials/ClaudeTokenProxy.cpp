#include "MorvaneCore/Credentials/ClaudeTokenProxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include "MorvaneCore/Platform/AcceptLoop.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/ConnectionRoster.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/MonotonicClock.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "TokenProxyConnection.h"
#include "TokenProxyHTTP.h"

namespace morvane {

namespace asio = boost::asio;
namespace urls = boost::urls;
using TCPAcceptor = asio::ip::tcp::acceptor;
using UnixAcceptor = asio::local::stream_protocol::acceptor;
using tokenproxy::ProxyConnection;

namespace {

constexpr int listenBacklog = 128;
constexpr std::size_t maxUnixSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;
constexpr std::string_view vendorOrigin = "https://api.anthropic.com";
constexpr std::size_t secretBytes = 32;
constexpr auto upstreamTimeout = std::chrono::seconds(60);

std::string errorText(int error) {
    return std::system_category().message(error);
}

std::string unpaddedBase64URL(const unsigned char* bytes, std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | bytes[i];
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += alphabet[(bits >> held) & 0x3f];
        }
    }
    if (held > 0) out += alphabet[(bits << (6 - held)) & 0x3f];
    return out;
}

std::string freshSecret() {
    unsigned char bytes[secretBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes for the token proxy's secret");
    std::string secret = unpaddedBase64URL(bytes, sizeof bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return secret;
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    return !ec && address.is_loopback();
}

// The origin of a URL (scheme, host and port), never its user information or path, for a log line.
std::string originOf(const urls::url_view& url) {
    std::string origin = std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port());
    return origin;
}

} // namespace

std::string ClaudeTokenProxy::upstreamBaseFrom(const char* value) {
    if (!value || !*value) return std::string(vendorOrigin);
    const auto parsed = urls::parse_absolute_uri(value);
    if (!parsed) {
        logError(LogCategory::claudeauth, "ANTHROPIC_PROXY_UPSTREAM is not a URL and is ignored");
        return std::string(vendorOrigin);
    }
    const bool https = parsed->scheme_id() == urls::scheme::https;
    const bool loopbackHTTP =
        parsed->scheme_id() == urls::scheme::http && isLoopbackHost(parsed->encoded_host());
    if (!parsed->has_authority() || parsed->encoded_host().empty() || (!https && !loopbackHTTP)) {
        logError(LogCategory::claudeauth,
                 "ANTHROPIC_PROXY_UPSTREAM ignored: only https, or http to a loopback "
                 "host, may carry the Claude sign-in (" +
                     originOf(*parsed) + ")");
        return std::string(vendorOrigin);
    }
    logNotice(LogCategory::claudeauth,
              "Claude token proxy upstream overridden by ANTHROPIC_PROXY_UPSTREAM: " + originOf(*parsed));
    return value;
}

namespace {

// The parser takes "https://host:1.evil/x" for port 1 and the path ".evil/x"; an HTTP client
// may read the same text otherwise, so only a path that begins with "/" (or none) is taken.
bool pathFollowsAuthority(const urls::url_view& url) {
    const auto path = url.encoded_path();
    return path.empty() || path.front() == '/';
}

// The joined URL reaches the host it was meant for: same scheme, host and port as the base.
bool keepsOrigin(std::string_view base, std::string_view joined) {
    const auto baseURL = urls::parse_absolute_uri(base);
    const auto joinedURL = urls::parse_absolute_uri(joined);
    if (!baseURL || !joinedURL) return false;
    return baseURL->scheme_id() == joinedURL->scheme_id() && baseURL->scheme() == joinedURL->scheme() &&
           baseURL->has_authority() && joinedURL->has_authority() &&
           baseURL->encoded_host() == joinedURL->encoded_host() && baseURL->port() == joinedURL->port() &&
           baseURL->encoded_authority() == joinedURL->encoded_authority() && pathFollowsAuthority(*joinedURL);
}

asio::awaitable<ClaudeTokenProxy::UpstreamResponse> sendUpstream(std::shared_ptr<HTTPSClient> client,
                                                                 std::string base,
                                                                 ClaudeTokenProxy::UpstreamRequest request) {
    HTTPClientRequest outgoing;
    outgoing.url = base + request.path;
    if (!keepsOrigin(base, outgoing.url))
        throw ClaudeTokenProxy::ProxyError(ClaudeTokenProxy::ProxyError::Kind::badUpstreamURL, request.path);
    outgoing.method = std::move(request.method);
    outgoing.headers = std::move(request.headers);
    outgoing.body = std::move(request.body);
    outgoing.timeout = upstreamTimeout;
    auto response = co_await client->open(std::move(outgoing));
    ClaudeTokenProxy::UpstreamResponse relayed;
    relayed.status = response.status;
    relayed.headers = std::move(response.headers);
    if (response.body) relayed.body = std::make_unique<tokenproxy::LineChunkedBody>(std::move(response.body));
    co_return relayed;
}

// A peer on the Unix socket runs as this user or as root; a container's bridge does.
bool peerIsTrusted(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

} // namespace

ClaudeTokenProxy::ProxyError::ProxyError(Kind kind, std::string text)
    : std::runtime_error((kind == Kind::badUpstreamURL ? "badUpstreamURL(" : "listenerFailed(") + text + ")"),
      kind_(kind), text_(std::move(text)) {}

// What every connection needs and nothing of the listeners: fixed at creation, so connections
// read it off the actor's strand.
struct ProxyRelay {
    ClaudeTokenProxy::TokenProvider tokenProvider;
    ClaudeTokenProxy::Upstream upstream;
    std::string secretPrefix;
    std::shared_ptr<MonotonicClock> clock;
    ClaudeTokenProxy::Limits limits;
};

struct ClaudeTokenProxy::State {
    explicit State(std::size_t maxOpenConnections) : connections(maxOpenConnections) {}

    asio::any_io_executor executor;
    asio::any_io_executor strand;
    std::shared_ptr<ProxyRelay> relay;
    // The connections served, from both listeners. Touched only on the strand.
    ConnectionRoster connections;

    // Touched only on the strand.
    std::shared_ptr<TCPAcceptor> tcpListener;
    std::shared_ptr<UnixAcceptor> unixListener;
    std::optional<std::string> boundUnixPath;
    std::optional<FileIdentity> boundUnixInode;

    // The coroutine chains running: each accept loop, and each connection with the watch of its
    // deadline. A stop completes once none is left, so nothing of the proxy's runs after it.
    // Touched only on the strand.
    std::size_t liveChains = 0;
    std::vector<std::shared_ptr<asio::steady_timer>> stopWaiters;
};

namespace {

void chainEnded(ClaudeTokenProxy::State& state) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{state.strand});
    if (--state.liveChains > 0) return;
    for (const auto& waiter : std::exchange(state.stopWaiters, {}))
        waiter->cancel();
}

// Held by everything a chain owns (its frames, its connection); the last copy let go is the
// chain's end, counted on the proxy's strand.
struct ChainTicket {
    explicit ChainTicket(std::weak_ptr<ClaudeTokenProxy::State> state) : proxy(std::move(state)) {}
    ChainTicket(const ChainTicket&) = delete;
    ChainTicket& operator=(const ChainTicket&) = delete;
    std::weak_ptr<ClaudeTokenProxy::State> proxy;
    ~ChainTicket() {
        if (const auto state = proxy.lock()) asio::post(state->strand, [state] { chainEnded(*state); });
    }
};

std::shared_ptr<ChainTicket> chainTicket(const std::shared_ptr<ClaudeTokenProxy::State>& state) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{state->strand});
    ++state->liveChains;
    return std::make_shared<ChainTicket>(state);
}

enum class Refusal { none, forbidden, badRequest };

// The secret is the first path segment; what follows it is the path forwarded, which must be an
// absolute path of its own.
Refusal strippedOfSecret(std::string& path, const std::string& secretPrefix) {
    const auto segmentEnd = path.find_first_of("/?#", 1);
    const std::string_view segment = std::string_view(path).substr(0, segmentEnd);
    if (path.empty() || path.front() != '/' || segment.size() != secretPrefix.size() ||
        CRYPTO_memcmp(segment.data(), secretPrefix.data(), secretPrefix.size()) != 0)
        return Refusal::forbidden;
    std::string rest = path.substr(segment.size());
    if (rest.empty() || rest.front() != '/' || !urls::parse_origin_form(rest)) return Refusal::badRequest;
    path = std::move(rest);
    return Refusal::none;
}

// Whether bytes a client sent straight after connecting begin with a request line whose path
// carries the secret.
bool showsSecret(std::string_view arrived, const std::string& secretPrefix) {
    const auto lineEnd = arrived.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    std::string_view line = arrived.substr(0, lineEnd);
    while (line.starts_with(' '))
        line.remove_prefix(1);
    const auto methodEnd = line.find(' ');
    if (methodEnd == std::string_view::npos) return false;
    line.remove_prefix(methodEnd);
    while (line.starts_with(' '))
        line.remove_prefix(1);
    std::string path(line.substr(0, line.find(' ')));
    return strippedOfSecret(path, secretPrefix) == Refusal::none;
}

void putToken(HTTPHeaders& headers, const std::string& token) {
    std::erase_if(headers, [](const auto& header) {
        const auto& name = header.first;
        return name.size() == 13 && std::equal(name.begin(), name.end(), "authorization", [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    });
    headers.emplace_back("Authorization", "Bearer " + token);
}

// Its place among the proxy's connections is given back on the proxy's strand.
void forgetConnection(const std::weak_ptr<ClaudeTokenProxy::State>& weak, ConnectionRoster::ID id) {
    if (const auto state = weak.lock())
        asio::post(state->strand, [state, id] { state->connections.remove(id); });
}

void vouchForConnection(const std::weak_ptr<ClaudeTokenProxy::State>& weak, ConnectionRoster::ID id) {
    if (const auto state = weak.lock())
        asio::post(state->strand, [state, id] { state->connections.vouch(id); });
}

template <class Socket>
asio::awaitable<void> serveRequest(std::shared_ptr<ProxyRelay> relay,
                                   std::shared_ptr<ProxyConnection<Socket>> connection,
                                   std::weak_ptr<ClaudeTokenProxy::State> proxy, ConnectionRoster::ID id) {
    const std::uint64_t timeout = std::uint64_t(relay->limits.requestTimeout.count());
    connection->closeAt(relay->clock->nowNanos() + timeout);
    // The secret is checked on the head alone: a caller without it never has a body read.
    auto pending = co_await tokenproxy::readHead(*connection, relay->limits.bodyBytes);
    const Refusal refusal =
        !pending ? Refusal::badRequest : strippedOfSecret(pending->request.path, relay->secretPrefix);
    if (refusal == Refusal::forbidden) {
        connection->requestRead();
        logNotice(LogCategory::claudeauth, "Claude token proxy refused a request without its secret");
        co_await tokenproxy::writeSimpleResponse(403, "Forbidden", *connection);
        co_await connection->close();
        co_return;
    }
    std::optional<ClaudeTokenProxy::UpstreamRequest> request;
    if (refusal == Refusal::none) {
        connection->vouch();
        vouchForConnection(proxy, id);
        auto reading = tokenproxy::readBody(*connection, std::move(*pending));
        request = co_await std::move(reading);
    }
    connection->requestRead();
    if (!request) {
        co_await tokenproxy::writeSimpleResponse(400, "Bad Request", *connection);
        co_await connection->close();
        co_return;
    }

    std::optional<std::string> token;
    std::exception_ptr tokenFailure;
    try {
        token = co_await relay->tokenProvider();
    } catch (...) {
        tokenFailure = std::current_exception();
    }
    if (tokenFailure)
        logDroppedError(LogCategory::claudeauth, "Claude token proxy had no token", tokenFailure);
    if (token && !token->empty()) putToken(request->headers, *token);

    std::optional<ClaudeTokenProxy::UpstreamResponse> response;
    std::exception_ptr upstreamFailure;
    bool badPath = false;
    try {
        // Made outside the co_await: no temporary of a class type may appear in one, as g++ 12
        // destroys such temporaries twice.
        auto forwarding = relay->upstream(std::move(*request));
        response = co_await std::move(forwarding);
    } catch (const ClaudeTokenProxy::ProxyError& e) {
        badPath = e.kind() == ClaudeTokenProxy::ProxyError::Kind::badUpstreamURL;
        upstreamFailure = std::current_exception();
    } catch (...) {
        upstreamFailure = std::current_exception();
    }
    if (upstreamFailure) {
        logError(LogCategory::claudeauth, "Claude token proxy upstream failed: " + describe(upstreamFailure));
        // A path that would take the request (and its token) to another origin is the client's
        // fault, not the vendor's.
        if (badPath)
            co_await tokenproxy::writeSimpleResponse(400, "Bad Request", *connection);
        else
            co_await tokenproxy::writeSimpleResponse(502, "Bad Gateway", *connection);
    } else {
        co_await tokenproxy::writeResponse(*response, *connection);
    }
    co_await connection->close();
}

template <class Socket>
asio::awaitable<void> serveConnection(std::shared_ptr<ProxyRelay> relay,
                                      std::shared_ptr<ProxyConnection<Socket>> connection,
                                      std::weak_ptr<ClaudeTokenProxy::State> proxy, ConnectionRoster::ID id) {
    try {
        auto serving = serveRequest<Socket>(std::move(relay), std::move(connection), proxy, id);
        co_await std::move(serving);
    } catch (...) {
        logDroppedError(LogCategory::claudeauth, "Claude token proxy connection failed");
    }
    forgetConnection(proxy, id);
}

template <class Socket, class Protocol>
bool adoptConnection(const std::weak_ptr<ClaudeTokenProxy::State>& weak, int fd, Protocol protocol) {
    auto state = weak.lock();
    if (!state) {
        ::close(fd);
        return false;
    }
    MORVANE_CHECK_ON_STRAND(HeldStrand{state->strand});
    Socket socket(asio::make_strand(state->executor));
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    // Reads first take what has arrived without waiting; Asio's own operations work as before.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
        ::close(fd);
        return true;
    }
    auto connection = std::make_shared<ProxyConnection<Socket>>(
        std::move(socket), state->relay->clock, state->relay->limits.writeTimeout, chainTicket(state));
    const auto id =
        state->connections.admit([weakConnection = std::weak_ptr<ProxyConnection<Socket>>(connection)] {
            if (const auto given = weakConnection.lock()) given->giveUp();
        });
    // Refused: the socket closes with the connection, here.
    if (!id) return true;
    // A client sends its request straight after connecting, so it has usually arrived by now:
    // a request line with the secret vouches for the connection before a later arrival can take
    // its place, however fast others connect. Its coroutine has not started, so nothing else
    // touches it yet.
    if (showsSecret(connection->takeArrived(), state->relay->secretPrefix)) {
        connection->vouch();
        state->connections.vouch(*id);
    }
    // Spawned from the connection's own strand: a spawn made here would run the connection's
    // first steps nested inside the accept loop's, on the proxy's strand, and its later steps on
    // its own, one chain on two executors.
    const auto executor = connection->executor();
    asio::post(
        executor, [relay = state->relay, connection = std::move(connection), weak, id = *id]() mutable {
            const auto own = connection->executor();
            asio::co_spawn(own, serveConnection<Socket>(std::move(relay), std::move(connection), weak, id),
                           asio::detached);
        });
    return true;
}

} // namespace

const std::string& ClaudeTokenProxy::defaultUpstreamBase() {
    static const std::string base = upstreamBaseFrom(std::getenv("ANTHROPIC_PROXY_UPSTREAM"));
    return base;
}

ClaudeTokenProxy::Upstream ClaudeTokenProxy::liveUpstream(std::shared_ptr<HTTPSClient> client,
                                                          std::string upstreamBase) {
    // Not a coroutine itself: the operation's frame takes its own copies, so it never refers to
    // this function object.
    return [client = std::move(client), base = std::move(upstreamBase)](UpstreamRequest request) {
        return sendUpstream(client, base, std::move(request));
    };
}

std::shared_ptr<ClaudeTokenProxy> ClaudeTokenProxy::create(asio::any_io_executor executor,
                                                           TokenProvider tokenProvider, Upstream upstream,
                                                           std::shared_ptr<MonotonicClock> clock,
                                                           Limits limits) {
    std::shared_ptr<ClaudeTokenProxy> proxy(new ClaudeTokenProxy());
    proxy->secretPrefix_ = "/" + freshSecret();
    auto relay = std::make_shared<ProxyRelay>();
    relay->tokenProvider = std::move(tokenProvider);
    relay->upstream = std::move(upstream);
    relay->secretPrefix = proxy->secretPrefix_;
    relay->clock = clock ? std::move(clock) : MonotonicClock::steady();
    relay->limits = limits;
    proxy->state_ = std::make_shared<State>(limits.maxOpenConnections);
    proxy->state_->executor = executor;
    proxy->state_->strand = asio::make_strand(executor);
    proxy->state_->relay = std::move(relay);
    return proxy;
}

namespace {

void closeListeners(std::shared_ptr<ClaudeTokenProxy::State> state) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{state->strand});
    boost::system::error_code ignored;
    if (state->tcpListener) state->tcpListener->close(ignored);
    state->tcpListener.reset();
    if (state->unixListener) state->unixListener->close(ignored);
    state->unixListener.reset();
    // Removed only while it is still the socket made here: a file that another process put at
    // the path is not ours to delete.
    if (state->boundUnixPath && state->boundUnixInode &&
        isSameSocket(*state->boundUnixPath, *state->boundUnixInode))
        ::unlink(state->boundUnixPath->c_str());
    state->boundUnixPath.reset();
    state->boundUnixInode.reset();
}

// An accept loop, counted among the proxy's chains while it runs.
asio::awaitable<void> countedLoop(asio::awaitable<void> loop, std::shared_ptr<ChainTicket> chain) {
    (void)chain; // held by the frame until the loop ends
    co_await std::move(loop);
}

asio::awaitable<std::uint16_t> startTCPOnStrand(std::shared_ptr<ClaudeTokenProxy::State> state,
                                                std::string host) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{state->strand});
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec)
        throw ClaudeTokenProxy::ProxyError(ClaudeTokenProxy::ProxyError::Kind::listenerFailed,
                                           "bad host: " + host);
    const asio::ip::tcp::endpoint endpoint(address, 0);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
    auto acceptor = std::make_shared<TCPAcceptor>(state->strand);
    acceptor->assign(endpoint.protocol(), fd);
    acceptor->bind(endpoint);
    acceptor->listen(listenBacklog);
    acceptor->non_blocking(true);
    std::weak_ptr<ClaudeTokenProxy::State> weak = state;
    asio::co_spawn(
        state->strand,
        countedLoop(acceptLoop(acceptor,
                               [weak, protocol = endpoint.protocol()](int accepted) {
                                   // Small writes (one event line each) go out at once.
                                   const int on = 1;
                                   ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                                   return adoptConnection<asio::ip::tcp::socket>(weak, accepted, protocol);
                               }),
                    chainTicket(state)),
        asio::detached);
    state->tcpListener = acceptor;
    co_return acceptor->local_endpoint().port();
}

[[noreturn]] void failListener(std::string text) {
    throw ClaudeTokenProxy::ProxyError(ClaudeTokenProxy::ProxyError::Kind::listenerFailed, std::move(text));
}

asio::awaitable<void> startUnixOnStrand(std::shared_ptr<ClaudeTokenProxy::State> state, std::string path) {
    MORVANE_CHECK_ON_STRAND(HeldStrand{state->strand});
    if (path.size() > maxUnixSocketPathBytes) failListener("socket path too long: " + path);
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    try {
        ensureOwnedPrivateDirectory(folder.empty() ? std::filesystem::path(".") : folder);
    } catch (const std::exception& e) {
        failListener(std::string("socket folder refused: ") + e.what());
    }
    // A socket left by an earlier run is replaced; any other file stays where it is.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) failListener("refusing to replace " + path + ": it is not a socket");
        ::unlink(path.c_str());
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) failListener("socket(): " + errorText(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        failListener("bind(" + path + "): " + errorText(error));
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd, listenBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        failListener("listen(" + path + "): " + errorText(error));
    }
    auto acceptor = std::make_shared<UnixAcceptor>(state->strand);
    boost::system::error_code ec;
    acceptor->assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        ::unlink(path.c_str());
        failListener("listen(" + path + "): " + ec.message());
    }
    acceptor->non_blocking(true);

    std::weak_ptr<ClaudeTokenProxy::State> weak = state;
    asio::co_spawn(
        state->strand,
        countedLoop(acceptLoop(acceptor,
                               [weak](int accepted) {
                                   if (!peerIsTrusted(accepted)) {
                                       logNotice(LogCategory::claudeauth,
                                                 "Claude token proxy closed a connection from another user");
                                       ::close(accepted);
                                       return true;
                                   }
                                   return adoptConnection<asio::local::stream_protocol::socket>(
                                       weak, accepted, asio::local::stream_protocol());
                               }),
                    chainTicket(state)),
        asio::detached);
    state->unixListener = acceptor;
    state->boundUnixPath = path;
    struct stat bound {};
    if (::lstat(path.c_str(), &bound) == 0) state->boundUnixInode = FileIdentity{bound.st_dev, bound.st_ino};
    co_return;
}

// The listeners close, and with them their accept loops; a connection that never showed the
// secret is closed too, as no request of the agent's is in it. Returns once every chain has ended.
asio::awaitable<void> stopOnStrand(std::shared_ptr<ClaudeTokenProxy::State> state) {
    closeListeners(state);
    state->connections.closeUnvouched();
    if (state->liveChains == 0) co_return;
    auto ended = std::make_shared<asio::steady_timer>(state->strand, asio::steady_timer::time_point::max());
    state->stopWaiters.push_back(ended);
    auto [cancelled] = co_await ended->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)cancelled; // what ends the wait: the last chain's end, or the caller's cancellation
}

} // namespace

ClaudeTokenProxy::~ClaudeTokenProxy() {
    if (!state_) return;
    // The listeners belong to the strand; they are closed there, which ends their loops.
    auto state = state_;
    asio::post(state->strand, [state] { closeListeners(state); });
}

asio::awaitable<std::uint16_t> ClaudeTokenProxy::start(std::string host) {
    co_return co_await onStrand(state_->strand, &startTCPOnStrand, state_, std::move(host));
}

asio::awaitable<void> ClaudeTokenProxy::startUnixSocket(std::string path) {
    co_await onStrand(state_->strand, &startUnixOnStrand, state_, std::move(path));
}

asio::awaitable<void> ClaudeTokenProxy::stop() {
    co_await onStrand(state_->strand, &stopOnStrand, state_);
}

} // namespace morvane
