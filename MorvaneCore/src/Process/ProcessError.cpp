#include "MorvaneCore/Process/ProcessError.h"

namespace morvane {

const char* ProcessError::what() const noexcept {
    if (!message_.empty()) return message_.c_str();
    switch (case_) {
    case Case::spawnFailed:
        return "spawnFailed";
    case Case::notRunning:
        return "notRunning";
    }
    return "ProcessError";
}

} // namespace morvane
