// The token proxy's own calls, for the backend's sources: the proxy's HTTP client and the
// approval server each have request and response types of their own under the same names, so no
// source sees both.

#include "ClaudeTokenProxyCalls.h"

#include <string_view>
#include <utility>

#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeConfiguration.h"
#include "MorvaneCore/Credentials/ClaudeTokenProxy.h"
#include "MorvaneCore/Net/HTTPSClient.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

// An upstream the proxy may reach without TLS: http to a loopback host.
bool isLoopbackHTTP(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return false;
    std::string_view rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.starts_with("[")) return rest.substr(0, rest.find(']') + 1) == "[::1]";
    const std::string_view host = rest.substr(0, rest.find(':'));
    return host == "localhost" || host.starts_with("127.");
}

} // namespace

std::string ClaudeCodeConfiguration::defaultTokenProxyUpstream() {
    return ClaudeTokenProxy::defaultUpstreamBase();
}

namespace ClaudeTokenProxyCalls {

std::shared_ptr<ClaudeTokenProxy> make(asio::any_io_executor executor, TokenProvider tokenProvider,
                                       const std::string& upstream, std::shared_ptr<HTTPSClient>& client) {
    if (!client) {
        // Plain http only for a loopback stand-in of the upstream; the vendor is reached over
        // checked TLS.
        HTTPSClient::Options options;
        options.allowLoopbackHTTP = isLoopbackHTTP(upstream);
        client = HTTPSClient::create(executor, options);
    }
    return ClaudeTokenProxy::create(std::move(executor), std::move(tokenProvider),
                                    ClaudeTokenProxy::liveUpstream(client, upstream));
}

asio::awaitable<std::uint16_t> start(std::shared_ptr<ClaudeTokenProxy> proxy, std::string host) {
    const std::uint16_t port = co_await proxy->start(std::move(host));
    co_return port;
}

asio::awaitable<void> startUnixSocket(std::shared_ptr<ClaudeTokenProxy> proxy, std::string path) {
    co_await proxy->startUnixSocket(std::move(path));
}

asio::awaitable<void> stop(std::shared_ptr<ClaudeTokenProxy> proxy) {
    co_await proxy->stop();
}

const std::string& secretPrefix(const ClaudeTokenProxy& proxy) {
    return proxy.secretPrefix();
}

} // namespace ClaudeTokenProxyCalls

} // namespace morvane
