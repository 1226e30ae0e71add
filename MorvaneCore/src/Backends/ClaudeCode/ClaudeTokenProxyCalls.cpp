// The token proxy's own calls, for the backend's sources: only this one includes the proxy's and
// its HTTP client's headers.

#include "ClaudeTokenProxyCalls.h"

#include <utility>

#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeConfiguration.h"
#include "MorvaneCore/Credentials/ClaudeTokenProxy.h"
#include "MorvaneCore/Net/HTTPSClient.h"

namespace morvane {

namespace asio = boost::asio;

std::string ClaudeCodeConfiguration::defaultTokenProxyUpstream() {
    return ClaudeTokenProxy::defaultUpstreamBase();
}

namespace ClaudeTokenProxyCalls {

std::shared_ptr<ClaudeTokenProxy> make(asio::any_io_executor executor, TokenProvider tokenProvider,
                                       const std::string& upstream, std::shared_ptr<HTTPSClient>& client) {
    if (!client) {
        // Plain http only for a loopback stand-in of the upstream (the client itself refuses
        // http to any other host); the vendor is reached over checked TLS.
        HTTPSClient::Options options;
        options.allowLoopbackHTTP = upstream.starts_with("http://");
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
