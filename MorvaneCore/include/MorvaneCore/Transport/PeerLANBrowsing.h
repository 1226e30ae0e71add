#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Transport/PeerEndpoint.h"

namespace morvane {

// The peer client's local-network discovery: where a paired host, known by its identity
// fingerprint, is advertised on the local network right now.
class PeerLANBrowsing {
public:
    virtual ~PeerLANBrowsing() = default;

    // Nothing when no advertisement carries the fingerprint. May be awaited from any executor.
    virtual boost::asio::awaitable<std::optional<PeerEndpoint>> endpoint(std::string fingerprint) = 0;
};

} // namespace morvane
