#include "MorvaneCore/Backends/BackendError.h"

#include "MorvaneCore/Process/ProcessError.h"

namespace morvane {

BackendError BackendError::fromProcess(const ProcessError& error) {
    switch (error.errorCase()) {
    case ProcessError::Case::spawnFailed:
        return spawnFailed(error.message());
    case ProcessError::Case::notRunning:
        break;
    }
    return notRunning();
}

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
