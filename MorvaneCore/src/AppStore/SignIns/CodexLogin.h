#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace morvane {

class CodexCredentialBroker;

// The broker's interactive sign-in, seen from the store: the failure's sentence, or nothing once
// connected. Apart from the store's own sources, so that the sign-in's headers reach only this
// one.
boost::asio::awaitable<std::optional<std::string>> codexLoginFailure(CodexCredentialBroker& broker);

} // namespace morvane
