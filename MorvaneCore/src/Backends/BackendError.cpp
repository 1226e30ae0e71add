#include "MorvaneCore/Backends/BackendError.h"

namespace morvane {

const char* BackendError::what() const noexcept {
    if (!message_.empty()) return message_.c_str();
    switch (case_) {
    case Case::unsupported:
        return "unsupported";
    case Case::spawnFailed:
        return "spawnFailed";
    case Case::protocolViolation:
        return "protocolViolation";
    case Case::notRunning:
        return "notRunning";
    }
    return "BackendError";
}

} // namespace morvane
