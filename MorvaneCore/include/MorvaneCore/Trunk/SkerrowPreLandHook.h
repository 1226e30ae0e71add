#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/Git/ProjectCloner.h"

namespace morvane {

class SettingsStore;

// A project's pre-land check: its shell command, run by /bin/sh in the trunk checkout before a
// chat's paths land there. The command is the project's own, so it runs like any child of the
// engine: in a process group of its own, with the engine's environment stripped of
// credentials, plus the paths being landed (MORVANE_SKR_PATHS, joined by single spaces) and
// the host git variables of the credential service (all but GH_CONFIG_DIR).
class SkerrowPreLandHook {
public:
    struct Timing {
        // How long the hook may run before its group gets SIGTERM.
        std::chrono::milliseconds timeout{10'000};
        // After SIGTERM, how long before the group gets SIGKILL.
        std::chrono::milliseconds grace{3'000};
        // Once the hook has ended, how long its output is still awaited: a process it left
        // behind may hold the pipes open for as long as it lives.
        std::chrono::milliseconds drain{2'000};
    };

    // Each stream keeps at most this much of what the hook printed; the rest is read and
    // dropped, so a hook printing without end neither stalls nor fills memory.
    static constexpr std::size_t outputCapBytes = 64u << 10;

    struct Run {
        bool passed = false;
        // What it printed, standard error first, decoded as UTF-8 (invalid bytes replaced),
        // trimmed, with credentials redacted; or the reason it did not pass.
        std::string output;
    };

    // Runs `command` to its end or its time-out. Never raises: a hook that cannot start or
    // times out does not pass. `launcher` runs the start itself (it may block for the first
    // child's login-shell lookup); the waits run on `executor`.
    static boost::asio::awaitable<Run>
    run(std::string command, std::filesystem::path trunkPath, std::vector<std::string> paths,
        ProjectCloner::Credentials credentials, std::shared_ptr<const SettingsStore> settings,
        boost::asio::any_io_executor executor, boost::asio::any_io_executor launcher, Timing timing);
};

} // namespace morvane
