#pragma once

// The host side of a provisioning pass's shared folder, for the two macOS passes: making it,
// staging files into it, removing it on every exit, and the sentences of a failed readback.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/GuestBases/MacVMProvisionStatus.h"

namespace morvane {

class MacVMBaseWorkContext;

namespace MacVMProvisionShare {

// A new private folder `<prefix><UUID>` under `temporaryRoot` (the system's temporary folder
// when none). Throws std::filesystem::filesystem_error.
std::filesystem::path make(std::string_view prefix,
                           const std::optional<std::filesystem::path>& temporaryRoot);

// Replaces `target` in one step with `content`, created with `perms` (never readable by others
// in between). Throws std::filesystem::filesystem_error.
void writeAtomically(const std::filesystem::path& target, std::string_view content,
                     std::filesystem::perms perms);

// Copies a file or a whole bundle (links kept as links). Throws std::filesystem::filesystem_error.
void copyInto(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes the folder and clears the maintenance guest when it goes out of scope.
class Cleanup {
public:
    Cleanup(MacVMBaseWorkContext& context, std::filesystem::path directory, bool clearsMaintenance);
    ~Cleanup();
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;

private:
    MacVMBaseWorkContext& context_;
    std::filesystem::path directory_;
    bool clearsMaintenance_;
};

// `lead` + " (exit <code>, app=<flag>, launchAgent=<flag>)", then "; guest log:", a line feed
// and the tail when there is one, then "; diagnostics: <path>" when there is one.
std::string failureText(std::string_view lead, const ProvisionStatusFlags& status,
                        const std::optional<std::string>& logTail,
                        const std::optional<std::filesystem::path>& diagnostics);

// "; diagnostics: <path>", or nothing.
std::string diagnosticsSuffix(const std::optional<std::filesystem::path>& diagnostics);

} // namespace MacVMProvisionShare

} // namespace morvane
