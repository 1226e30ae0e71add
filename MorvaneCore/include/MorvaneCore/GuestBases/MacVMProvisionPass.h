#pragma once

// What the macOS provisioning passes share: the result each pass hands to the finalization, and
// the options of the passes (the deadlines and pauses of the typed bootstrap and of the
// power-off wait, which tests shorten, and where the passes look for their files).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// What one provisioning pass achieved. A pass that does not succeed throws instead.
struct ProvisionResult {
    bool provisioned = false;    // exit code 0, the agent application and the launch agent in place
    bool agentInstalled = false; // the guest agent is installed
    bool sipDisabled = false;    // the guest reported System Integrity Protection disabled
    bool axAgentReady = false;   // the agent holds its privacy grants
    std::vector<std::string> installedAppPaths;   // host paths of the applications staged
    std::vector<std::string> installedPackageIDs; // catalogue ids of the packages staged
    friend bool operator==(const ProvisionResult&, const ProvisionResult&) = default;
};

struct MacVMProvisionOptions {
    using Seconds = std::chrono::duration<double>;

    // How long each pass waits for the guest's "STATUS".
    Seconds minimalPassDeadline{900};
    Seconds fullPassDeadline{1800};
    // When the launch command is first typed: the first boot of a fresh install (the platform
    // creates the account) takes longer to reach the desktop.
    Seconds firstTypingAfter{8};
    Seconds firstTypingAfterDeclarativeBoot{20};
    // Typed again while the guest shows no sign of running it.
    Seconds retypingEvery{25};
    Seconds pollInterval{1};
    // How long a guest that asked for its shutdown gets before it is stopped hard, and how
    // often it is checked.
    Seconds powerOffWait{120};
    Seconds powerOffPoll{2};
    // Scales the pauses between the typed keys (dialog and Terminal start-up times).
    double typingPauseScale = 1.0;
    // Whether the resolvers may fall back to the development tree the program was built from.
    bool searchDevelopmentTree = true;
    // Where the shared provisioning folders are made; none: the system's temporary folder.
    std::optional<std::filesystem::path> temporaryRoot;
};

} // namespace morvane
