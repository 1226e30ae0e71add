#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvane {

class ClaudeTokenProxy;
class HTTPSClient;

namespace ClaudeTokenProxyCalls {

using TokenProvider = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// A proxy to `upstream` over `client`, which is made at the first call (and then kept by the
// caller for every later proxy).
std::shared_ptr<ClaudeTokenProxy> make(boost::asio::any_io_executor executor, TokenProvider tokenProvider,
                                       const std::string& upstream, std::shared_ptr<HTTPSClient>& client);
boost::asio::awaitable<std::uint16_t> start(std::shared_ptr<ClaudeTokenProxy> proxy, std::string host);
boost::asio::awaitable<void> startUnixSocket(std::shared_ptr<ClaudeTokenProxy> proxy, std::string path);
boost::asio::awaitable<void> stop(std::shared_ptr<ClaudeTokenProxy> proxy);
const std::string& secretPrefix(const ClaudeTokenProxy& proxy);

} // namespace ClaudeTokenProxyCalls

} // namespace morvane
