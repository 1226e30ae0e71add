/*
 * Translates lower-level process failures into backend errors and supplies their text.
 */
#include "MorvaneCore/Backends/BackendError.h"

#include <cerrno>
#include <cstring>

#include "MorvaneCore/Process/ProcessError.h"

namespace morvane {

// Only a failed spawn carries its message over; a value outside the listed cases also ends up as
// notRunning.
BackendError BackendError::fromProcess(const ProcessError& error) {
    switch (error.errorCase()) {
    case ProcessError::Case::spawnFailed:
        return spawnFailed(error.message());
    case ProcessError::Case::notRunning:
        break;
    }
    return notRunning();
}

// Recognizes the failure by its exact text, such as "tool: No such file or directory", so a change
// in how that error is worded breaks the match. Other errors give nullopt, leaving the caller with
// the original.
std::optional<BackendError> BackendError::missingFromImage(const std::exception& error,
                                                           std::string_view command, std::string_view image,
                                                           std::string_view cli) {
    if (error.what() != std::string(command) + ": " + std::strerror(ENOENT)) return std::nullopt;
    return spawnFailed("The container image " + std::string(image) + " has no `" + std::string(command) +
                       "` command on its PATH. Set an image with the " + std::string(cli) +
                       " CLI in the project's settings, or clear the image there to use the default one, "
                       "which has it.");
}

// The pointer is either a literal or into `message_`, so it must not be used after the error
// object is gone.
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
