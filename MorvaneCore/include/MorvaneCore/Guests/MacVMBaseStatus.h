#pragma once

// What is known about one base image (macOS or Linux), as kept in the file "bundle.json" at the
// root of its bundle and summarised in one sentence for the guest settings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Guests/GuestOS.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

struct MacVMBaseStatus {
    bool installed = false;   // the base holds an installed operating system
    bool provisioned = false; // the toolchain (on Linux: the desktop and the toolchain) is provisioned
    std::optional<std::string> osVersion;
    std::vector<std::string> installedAppPaths; // the applications added, as the paths they were added under
    bool accountProvisioned = false;            // the guest's agent account is set up
    bool agentInstalled = false;
    bool sipDisabled = false;
    bool axAgentReady = false; // the optional semantic accessibility agent is installed and ready
    bool mdmEnrolled = false;
    bool profilesInstalled = false; // the MDM configuration profiles are installed
    std::optional<std::string> buildVersion;
    GuestOS os = GuestOS::macOS;
    std::optional<std::int64_t>
        provisioningRecipe; // the recipe version applied; the stale-base check compares it
    std::vector<std::string> installedPackageIDs; // catalogue ids of the packages installed

    static constexpr std::string_view fileName = "bundle.json";

    bool computerUseReady() const { return installed; }
    // One sentence for the settings view.
    std::string summary() const;

    // Never fails: a key that is missing or holds the wrong JSON type reads as its default.
    // Files from before "axAgentReady" existed name it "computerUseReady"; that key is read,
    // never written.
    static MacVMBaseStatus fromJSON(const JSONObject& json);
    // The seven flags and "os" always; the rest only when known, not empty or true.
    JSONObject dictionary() const;

    // The status in `bundleDirectory`'s "bundle.json"; the default status when the file is
    // missing, unreadable, not JSON or not a JSON object.
    static MacVMBaseStatus read(const std::filesystem::path& bundleDirectory);
    // Replaces `bundleDirectory`'s "bundle.json" with `dictionary()` as compact JSON. The new
    // file takes the old one's place in one step, so a failed write leaves the old status.
    // Raises std::system_error when the file cannot be written.
    void write(const std::filesystem::path& bundleDirectory) const;

    friend bool operator==(const MacVMBaseStatus&, const MacVMBaseStatus&) = default;
};

} // namespace morvane
