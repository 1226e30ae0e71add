/*
 * Builds the error type for VM failures, turning a kind and its payload into the sentence that
 * what() returns. The limit on running VMs takes a separate constructor, since its sentence is
 * made from a number.
 */
#include "MorvaneCore/Guests/MacVMError.h"

#include <string_view>

namespace morvane {
namespace {

// Most kinds put a fixed prefix before the payload; notRunning instead quotes it as the VM's name.
std::string sentence(MacVMError::Kind kind, const std::string& payload) {
    using Kind = MacVMError::Kind;
    auto prefixed = [&](std::string_view prefix) { return std::string(prefix) + payload; };
    switch (kind) {
    case Kind::unavailable:
        return prefixed("VM runtime unavailable: ");
    case Kind::notRunning:
        return "VM \"" + payload + "\" isn't running.";
    case Kind::baseImageMissing:
        return prefixed("No base image available: ");
    case Kind::installFailed:
        return prefixed("Failed to build the base VM: ");
    case Kind::provisionFailed:
        return prefixed("Failed to provision the base VM: ");
    case Kind::cloneFailed:
        return prefixed("Failed to clone the base VM: ");
    case Kind::startFailed:
        return prefixed("Failed to start the VM: ");
    case Kind::agentUnavailable:
        return prefixed("The guest agent never became reachable: ");
    // Has no prefix here, so a limit error built from a payload shows that payload unchanged.
    case Kind::concurrencyLimit:
        break;
    case Kind::baseBusy:
        return prefixed("The base image is busy: ");
    case Kind::appInstallFailed:
        return prefixed("Failed to copy apps into the VM: ");
    case Kind::kernelMissing:
        return prefixed("No Linux boot artifacts available: ");
    }
    return payload;
}

std::string limitSentence(std::int64_t limit) {
    return "The maximum number of VMs (" + std::to_string(limit) +
           ") is already running. Stop one or wait for a running VM to free up before starting another.";
}

} // namespace

// The base class is initialised first, so sentence reads the payload before it is moved into the
// member.
MacVMError::MacVMError(Kind kind, std::string payload)
    : std::runtime_error(sentence(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

// Keeps the number in limit_ as well, so callers needn't parse it from the message.
MacVMError::MacVMError(std::int64_t limit)
    : std::runtime_error(limitSentence(limit)), kind_(Kind::concurrencyLimit), limit_(limit) {}

MacVMError MacVMError::concurrencyLimit(std::int64_t limit) {
    return MacVMError(limit);
}

} // namespace morvane
