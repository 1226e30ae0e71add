#include "MorvaneCore/Containers/ContainerError.h"

namespace morvane {

namespace {

std::string describe(ContainerError::Case c, const std::string& payload) {
    using Case = ContainerError::Case;
    switch (c) {
    case Case::unavailable:
        return "Container runtime unavailable: " + payload;
    case Case::notRunning:
        return "Container \"" + payload + "\" isn't running.";
    case Case::imagePullFailed:
        return "Failed to pull the sandbox base image: " + payload;
    case Case::rootfsBuildFailed:
        return "Failed to build the sandbox root filesystem: " + payload;
    case Case::startFailed:
        return "Failed to start the container: " + payload;
    case Case::gatewayUnavailable:
        return "Couldn't determine the host gateway address for the container.";
    }
    return payload;
}

} // namespace

ContainerError::ContainerError(Case c, std::string payload)
    : case_(c), payload_(std::move(payload)), description_(describe(c, payload_)) {}

} // namespace morvane
