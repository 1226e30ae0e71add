#pragma once

// How one cast channel is retained, capped and shown. It stays on the device: it has no wire
// form.

#include <cstdint>
#include <optional>

#include "MorvaneProtocol/DeviceScope.h"
#include "MorvaneProtocol/WireCast.h"

namespace morvane {

struct CastChannelPolicy {
    // When present, decides how the channel's casts are retained whatever mode each carries;
    // when absent, each cast's own mode does (and a publisher takes the channel as a stream).
    std::optional<CastMode> mode;
    // A connection granted less receives none of the channel's casts, live or caught up.
    DeviceScope minimumScope = DeviceScope::view;
    // On a stream: how many of an origin's latest sequence numbers on the channel are kept.
    std::int64_t maxEvents = 0;
    // On a stream: how long, in seconds, a stored cast is kept after it was received.
    double maxAge = 0;
    // The largest payload a publisher sends on the channel.
    std::int64_t maxPayloadBytes = 0;

    friend bool operator==(const CastChannelPolicy&, const CastChannelPolicy&) = default;
};

} // namespace morvane
