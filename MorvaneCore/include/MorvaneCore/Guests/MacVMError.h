#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace morvane {

// The one error of the guest runtime. Every case carries one payload (a text, or the limit for
// `concurrencyLimit`), and `what()` is the sentence the user reads.
class MacVMError : public std::runtime_error {
public:
    enum class Kind {
        unavailable,      // "VM runtime unavailable: " + the reason
        notRunning,       // "VM \"<name>\" isn't running."
        baseImageMissing, // "No base image available: " + …
        installFailed,    // "Failed to build the base VM: " + …
        provisionFailed,  // "Failed to provision the base VM: " + …
        cloneFailed,      // "Failed to clone the base VM: " + …
        startFailed,      // "Failed to start the VM: " + …
        agentUnavailable, // "The guest agent never became reachable: " + …
        concurrencyLimit, // the limit in force
        baseBusy,         // "The base image is busy: " + …
        appInstallFailed, // "Failed to copy apps into the VM: " + …
        kernelMissing,    // "No Linux boot artifacts available: " + …
    };

    // Any case but `concurrencyLimit`.
    MacVMError(Kind kind, std::string payload);
    static MacVMError concurrencyLimit(std::int64_t limit);

    Kind kind() const { return kind_; }
    // The text payload; empty for `concurrencyLimit`.
    const std::string& payload() const { return payload_; }
    std::int64_t limit() const { return limit_; }

private:
    MacVMError(std::int64_t limit);

    Kind kind_;
    std::string payload_;
    std::int64_t limit_ = 0;
};

} // namespace morvane
