#pragma once

#include <functional>
#include <utility>

#include "MorvaneProtocol/Date.h"

namespace morvane {

// Keeps recently landed paths warm per chat, on the store's clock.
class SkerrowReleaseGovernor {
public:
    explicit SkerrowReleaseGovernor(std::function<Date()> now) : now_(std::move(now)) {}
    Date now() const { return now_(); }

private:
    std::function<Date()> now_;
};

} // namespace morvane
