#include "GuestReadiness.h"

namespace morvane::vmagent {

// Placeholder until the display, input and accessibility layers exist: no display, nothing granted.
std::vector<GuestDisplay> activeDisplays() {
    return {};
}
GuestReadiness currentReadiness() {
    return {};
}

} // namespace morvane::vmagent
