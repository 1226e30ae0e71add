#pragma once

// Which agent command-line tools are installed on this computer and have credentials, probed
// afresh on every call: each tool is run with "--version" through the process host (exit
// status 126 or 127 means it cannot be run), and its sign-in is looked for in the environment,
// the stored Claude login or the tool's own credential file.
//
// `ProviderAvailability` is also the seam through which the application shell asks for the
// probe (`probeAll()`), so that its tests can answer for the tools.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneProtocol/BackendID.h"

namespace morvane {

class Keychain;
class ProcessHandle;
class ProcessHost;

// The tool runs of the probes that have not ended yet. A probe still waiting for a slow
// "--version" when the application quits would otherwise leave the tool running: at quit the
// engine's queues are abandoned, not unwound, so no probe gets to end its own tool. `endAll()`
// stops every one of them, and every one started after it at once. Any thread.
class ToolProbeRuns {
public:
    void add(const std::shared_ptr<ProcessHandle>& run);
    void remove(const ProcessHandle* run);
    void endAll();

private:
    std::mutex mutex_;
    bool ended_ = false;
    std::vector<std::weak_ptr<ProcessHandle>> runs_;
};

struct ProviderStatus {
    BackendID backend = BackendID::claudeCode;
    std::string name;
    std::string executable;
    bool installed = false;
    bool authenticated = false;
    // Claude Code signed in by the CLI's own login (a sign-in made with it in a terminal) and
    // with no login of the application's: the CLI's serves the chats run on this computer, and
    // no sandbox ever gets it (nor this process's key).
    bool onlyCLILogin = false;

    // The backend's raw value.
    std::string id() const;
    bool isConnected() const { return installed && authenticated; }
    // "Not installed", "Installed and authenticated" or "Installed, but not signed in".
    std::string detail() const;
    friend bool operator==(const ProviderStatus&, const ProviderStatus&) = default;
};

// What the probe needs to know of an agent that speaks the Agent Client Protocol.
struct ACPAgentCredentials {
    BackendID backend = BackendID::acp;
    std::string displayName;
    std::string executable;
    std::vector<std::string> authEnvVars;      // variables that hold its API key, tried in order
    std::optional<std::string> credentialFile; // its login file, relative to the home folder
    bool authenticationIsManagedByAgent = false;
};

class ProviderAvailability {
public:
    struct Probing {
        // The stored Claude login is read here; none reads as no login.
        std::shared_ptr<Keychain> keychain;
        // The configured ACP agents, probed after Claude Code and Codex in this order.
        std::vector<ACPAgentCredentials> acpAgents;
        // The process environment and the user's home folder unless given.
        std::function<std::optional<std::string>(const std::string&)> environment;
        std::optional<std::filesystem::path> home;
        // A "--version" run still going after this is stopped and counts as installed: it
        // could be started, so the command exists.
        std::chrono::milliseconds versionBound{15'000};
        // Where the tool runs are kept while they last; none keeps them nowhere.
        std::shared_ptr<ToolProbeRuns> runs;
    };

    // One status per tool in probe order (Claude Code, Codex, then the ACP agents), whatever
    // order the probes finish in; the probes run at once. Never raises.
    static boost::asio::awaitable<std::vector<ProviderStatus>> probeAll(ProcessHost& processHost,
                                                                        Probing probing);

    virtual ~ProviderAvailability() = default;
    // The shell's probe. Main thread; never raises.
    virtual boost::asio::awaitable<std::vector<ProviderStatus>> probeAll() = 0;
};

} // namespace morvane
