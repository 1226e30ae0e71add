#pragma once

// The store keeps its dates as seconds since 1970, so its tests write them that way.

#include "MorvaneProtocol/Date.h"

namespace morvane::testing {

constexpr Date unixDate(double unixSeconds) {
    return Date::fromUnixSeconds(unixSeconds);
}

} // namespace morvane::testing
