#pragma once

// The command line and environment of one Claude Code CLI launch, as pure functions of what
// the backend has gathered for the run (`ClaudeLaunchInputs`), and the private file that
// carries the CLI's tool-server configuration.
//
// The run's bearer token never goes on the command line: every local user can read a
// process's arguments. The CLI is pointed at a 0600 file instead (`ClaudeMCPConfigFile`).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeConfiguration.h"
#include "MorvaneCore/Backends/OfferedTools.h"
#include "MorvaneCore/Backends/RunSpec.h"
#include "MorvaneCore/Commands/TolmEnvironment.h"
#include "MorvaneCore/Process/ProcessSpec.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// Where a run's CLI process runs.
enum class ClaudeLaunchRoad { host, container };

// The arguments with which the command interceptors' hook variables are made for a run (the
// interceptors' `hookEnv`): where they report, under which token and session, and as which
// shell environment.
struct ClaudeHookEnvRequest {
    std::string host;
    std::uint16_t port;
    std::string token;
    SessionID sessionID;
    bool commandTracing;
    std::string shellCapture;
    TolmEnvironment environment;
    friend bool operator==(const ClaudeHookEnvRequest&, const ClaudeHookEnvRequest&) = default;
};

// Everything one launch is made from. The backend fills it in three steps: what it knows when
// the run starts (configuration, run, resume arguments, its collaborators, the settings of the
// moment), what the run's preparation produced (token, port, configuration file), and the
// answers it gathered asynchronously for the environment (sign-in token, token proxies, GitHub
// and hook variables; `wantsHostTokenProxy`, `containerTokenProxySocket` and `hookEnvRequest`
// say which to gather). No field has a default, so nothing is granted by omission.
struct ClaudeLaunchInputs {
    ClaudeCodeConfiguration configuration;
    // A resumed session comes as the run it continues (see `resumeArguments`).
    RunSpec run;
    // "--resume", the CLI's session identifier and maybe "--fork-session"; empty for a start.
    std::vector<std::string> resumeArgs;

    // The backend's collaborators that decide which system tools are offered and how the
    // CLI signs in.
    bool hasConflictCoordinator;
    bool hasMacVMManager;
    bool hasContainerManager;
    bool hasOAuthTokenProvider;
    // The container the run's preparation started for it; the container road needs it.
    std::optional<std::string> activeContainerName;

    // Settings and facts read for this run.
    // The user allowed outside MCP servers for the run's model.
    bool mcpIntegrationAllowsModel;
    bool claudeTokenProxyEnabled;
    bool commandTracingEnabled;
    // The host runs the system's own Linux distribution, whose shell reports commands.
    bool hostIsTavix;

    // From the run's preparation.
    std::string serverToken;
    // The run server's TCP port on 127.0.0.1; a containerised run reaches the server through
    // the container's control bridge instead.
    std::uint16_t serverPort;
    // The tool-server configuration file as the CLI opens it: a host path for a host run, the
    // path inside the container for a containerised one.
    std::filesystem::path mcpConfigFile;

    // Answers gathered for the environment.
    // The token provider's answer as returned; nothing without a provider.
    std::optional<std::string> oauthToken;
    // The host token proxy's base URL (its secret included), when it was asked for and runs.
    std::optional<std::string> hostTokenProxyBaseURL;
    // The path prefix ("/" + its secret) of the token proxy serving the container, when it
    // answered its start with success; nothing when it did not.
    std::optional<std::string> containerTokenProxySecretPrefix;
    // What GitHub credential provisioning gave the host run (empty without credentials).
    std::map<std::string, std::string> githubEnv;
    // The interceptors' variables made from `hookEnvRequest`; nothing when none was asked
    // for or none could be made.
    std::optional<std::map<std::string, std::string>> hookEnv;
};

// How a containerised run's CLI is started in its container.
struct ClaudeContainerExec {
    std::string name;
    std::string workdir;
    std::map<std::string, std::string> env;
    // The executable first.
    std::vector<std::string> argv;
    std::optional<std::int64_t> uid;
    std::optional<std::int64_t> gid;
    friend bool operator==(const ClaudeContainerExec&, const ClaudeContainerExec&) = default;
};

namespace ClaudeCommandLine {

using Environment = std::map<std::string, std::string>;

// Fixed values under every launch: the CLI waits on the system's tools (which may wait for the
// user) for as long as it takes, and its own shell tool gives up after 4.5 minutes.
const Environment& mcpTimeoutEnv();
const Environment& printBackgroundWaitEnv();
const Environment& mcpToolIdleTimeoutEnv();
const Environment& bashTimeoutEnv();
// The shell tool without its background mode.
const Environment& backgroundTasksEnv();
// The five merged, in that order.
const Environment& pinnedChildEnv();

// Whether the run hands workers to the system's own subagent tool, so that the CLI's native
// one ("Agent", formerly "Task") must not start any.
bool blocksNativeSubagents(const RunToolAccess& tools);

// The arguments that continue the CLI's session `backendSessionID`, in a branch of it when
// `fork` is set.
std::vector<std::string> resumeArguments(std::string_view backendSessionID, bool fork);

// The container road needs the run's container, a container manager and a started container.
ClaudeLaunchRoad road(const ClaudeLaunchInputs& inputs);
// The port at which the CLI reaches the run's server on 127.0.0.1.
std::uint16_t controlPort(const ClaudeLaunchInputs& inputs);

// The backend's collaborators as the rule of offered tools takes them.
ToolServices toolServices(const ClaudeLaunchInputs& inputs);
// The configuration's tools, then the system's tools the run offers (`offeredTools`).
std::vector<std::string> allowedTools(const ClaudeLaunchInputs& inputs);
// The CLI's native tools the run must never use: "ScheduleWakeup" and "CronCreate" always, and
// the native subagent tool where `blocksNativeSubagents`.
std::vector<std::string> disallowedTools(const ClaudeLaunchInputs& inputs);
// The CLI's arguments after the executable. Throws `std::logic_error` when `mcpConfigFile` is
// empty: a CLI without the system's tool server could not ask for permission.
std::vector<std::string> arguments(const ClaudeLaunchInputs& inputs);

// What to make the interceptors' variables from, when the run's road installs them.
std::optional<ClaudeHookEnvRequest> hookEnvRequest(const ClaudeLaunchInputs& inputs);
// A token that is more than white space and line ends.
bool isUsableOAuthToken(const std::optional<std::string>& token);
// Whether to ask for the host token proxy's base URL: a host run with a usable token and the
// proxy turned on.
bool wantsHostTokenProxy(const ClaudeLaunchInputs& inputs);
// The host path of the socket on which to start the container token proxy, when the run
// should have one.
std::optional<std::string> containerTokenProxySocket(const ClaudeLaunchInputs& inputs);

// A host run's variables over the engine's environment (later tables win).
Environment hostEnvironment(const ClaudeLaunchInputs& inputs);
// A containerised run's whole environment (later tables win).
Environment containerEnvironment(const ClaudeLaunchInputs& inputs);

// The host launch. Credentials of the engine's own environment stay withheld: the CLI runs
// agent-chosen commands, and gets only the sign-in this step hands it.
ProcessSpec hostProcessSpec(const ClaudeLaunchInputs& inputs);
// The container launch; nothing when the run takes the host road.
std::optional<ClaudeContainerExec> containerExec(const ClaudeLaunchInputs& inputs);

} // namespace ClaudeCommandLine

// The CLI's tool-server configuration with the run's bearer token, in a file only this user
// can read, in a folder of its own; removed when the value is destroyed (or by `remove`).
class ClaudeMCPConfigFile {
public:
    static constexpr std::string_view fileName = "mcp-config.json";

    // Writes the configuration that reaches the server at 127.0.0.1:`port` with `token`, as
    // a new 0600 file in a new 0700 folder under `parent` (the runtime folder when none).
    // `parent` must be, or is created as, a private folder of this user. Throws
    // `std::system_error` or `std::runtime_error` and leaves nothing behind on failure.
    static ClaudeMCPConfigFile write(std::uint16_t port, std::string_view token,
                                     const std::optional<std::filesystem::path>& parent = std::nullopt);

    ClaudeMCPConfigFile(ClaudeMCPConfigFile&& other) noexcept;
    ClaudeMCPConfigFile& operator=(ClaudeMCPConfigFile&& other) noexcept;
    ClaudeMCPConfigFile(const ClaudeMCPConfigFile&) = delete;
    ClaudeMCPConfigFile& operator=(const ClaudeMCPConfigFile&) = delete;
    ~ClaudeMCPConfigFile();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Deletes the file and its folder; errors are ignored, a second call does nothing.
    void remove() noexcept;

private:
    ClaudeMCPConfigFile(std::filesystem::path folder, std::filesystem::path path);

    std::filesystem::path folder_;
    std::filesystem::path path_;
};

} // namespace morvane
