#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class ClaudeCredentialBroker;

// The broker's interactive sign-in, seen from the store: the failure's sentence, or nothing once
// connected. Apart from the store's own sources, so that the sign-in's headers (the broker, its
// OAuth client and HTTP client) reach only this one. `noBrowser` is called, on the broker's strand,
// when no browser took the sign-in page and its address is shown instead.
boost::asio::awaitable<std::optional<std::string>> claudeLoginFailure(ClaudeCredentialBroker& broker,
                                                                      std::function<void()> noBrowser);

} // namespace morvane
