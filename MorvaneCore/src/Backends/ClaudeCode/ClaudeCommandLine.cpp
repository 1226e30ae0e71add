#include "MorvaneCore/Backends/ClaudeCode/ClaudeCommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "MorvaneCore/Approval/MCPApprovalServer.h"
#include "MorvaneCore/Approval/MCPToolNames.h"
#include "MorvaneCore/Backends/OfferedTools.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Platform/UniqueFd.h"

namespace morvane {

namespace fs = std::filesystem;

namespace ClaudeCommandLine {

namespace {

using Names = MCPToolNames;

constexpr std::string_view loopbackHost = "127.0.0.1";

void mergeOver(Environment& into, const Environment& table) {
    for (const auto& [name, value] : table)
        into[name] = value;
}

void add(std::vector<std::string>& list, std::initializer_list<std::string_view> names) {
    for (auto name : names)
        list.emplace_back(name);
}

bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

} // namespace

const Environment& mcpTimeoutEnv() {
    static const Environment table = {{"MCP_TIMEOUT", "60000"}, {"MCP_TOOL_TIMEOUT", "2147483647"}};
    return table;
}

const Environment& printBackgroundWaitEnv() {
    static const Environment table = {{"CLAUDE_CODE_PRINT_BG_WAIT_CEILING_MS", "0"}};
    return table;
}

const Environment& mcpToolIdleTimeoutEnv() {
    static const Environment table = {{"CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT", "0"}};
    return table;
}

const Environment& bashTimeoutEnv() {
    static const Environment table = {{"BASH_DEFAULT_TIMEOUT_MS", "270000"},
                                      {"BASH_MAX_TIMEOUT_MS", "270000"}};
    return table;
}

// Takes "run_in_background" off the CLI's shell tool: a command it backgrounds is run without
// the permission prompt, and its late completion would wake the model after the turn answered.
const Environment& backgroundTasksEnv() {
    static const Environment table = {{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"}};
    return table;
}

const Environment& pinnedChildEnv() {
    static const Environment table = [] {
        Environment env;
        for (const Environment* part : {&mcpTimeoutEnv(), &printBackgroundWaitEnv(), &mcpToolIdleTimeoutEnv(),
                                        &bashTimeoutEnv(), &backgroundTasksEnv()})
            mergeOver(env, *part);
        return env;
    }();
    return table;
}

bool blocksNativeSubagents(const RunToolAccess& tools) {
    return (tools.orchestraActive && bool(tools.orchestraSubagentSpawner)) ||
           bool(tools.blockingSubagentSpawner);
}

// The CLI runs these without asking the permission prompt, so the prompt's refusal never
// reaches them: they are taken out of the model's hands instead.
std::vector<std::string> disallowedTools(const ClaudeLaunchInputs& inputs) {
    std::vector<std::string> list = {"ScheduleWakeup", "CronCreate"};
    // Workers go through the system's own subagent tool, which the run then offers.
    if (blocksNativeSubagents(inputs.run.tools)) add(list, {"Agent", "Task"});
    return list;
}

std::vector<std::string> resumeArguments(std::string_view backendSessionID, bool fork) {
    std::vector<std::string> args = {"--resume", std::string(backendSessionID)};
    if (fork) args.emplace_back("--fork-session");
    return args;
}

ClaudeLaunchRoad road(const ClaudeLaunchInputs& inputs) {
    const bool containerised =
        inputs.run.container && inputs.hasContainerManager && inputs.activeContainerName;
    return containerised ? ClaudeLaunchRoad::container : ClaudeLaunchRoad::host;
}

std::uint16_t controlPort(const ClaudeLaunchInputs& inputs) {
    return road(inputs) == ClaudeLaunchRoad::container ? ContainerSpec::controlBridgePort : inputs.serverPort;
}

ToolServices toolServices(const ClaudeLaunchInputs& inputs) {
    return ToolServices{.conflictCoordinator = inputs.hasConflictCoordinator,
                        .vmManager = inputs.hasMacVMManager,
                        .containerManager = inputs.hasContainerManager};
}

std::vector<std::string> allowedTools(const ClaudeLaunchInputs& inputs) {
    // The order the list has always had: each guest's tools, then the two control tools.
    static constexpr MCPTool order[] = {MCPTool::checkConflict,
                                        MCPTool::hostExec,
                                        MCPTool::macVMExec,
                                        MCPTool::macVMComputer,
                                        MCPTool::macVMComputerBatch,
                                        MCPTool::macVMOperator,
                                        MCPTool::macVMClearNotifications,
                                        MCPTool::linuxVMExec,
                                        MCPTool::linuxVMComputer,
                                        MCPTool::linuxVMComputerBatch,
                                        MCPTool::macVMControl,
                                        MCPTool::linuxVMControl,
                                        MCPTool::linuxContainer,
                                        MCPTool::orchestraSubagent,
                                        MCPTool::orchestraSupervise,
                                        MCPTool::orchestraReplyToWorker,
                                        MCPTool::orchestraAskSupervisor,
                                        MCPTool::meshSendMessage,
                                        MCPTool::meshSubscribeTopic,
                                        MCPTool::meshWaitForMessage,
                                        MCPTool::monitor};
    const MCPToolSet offered = offeredTools(inputs.run.tools, toolServices(inputs));
    std::vector<std::string> list = inputs.configuration.allowedTools;
    for (MCPTool tool : order)
        if (offers(offered, tool))
            list.push_back(std::string(Names::qualifiedToolPrefix) + std::string(mcpToolName(tool)));
    return list;
}

std::vector<std::string> arguments(const ClaudeLaunchInputs& inputs) {
    if (inputs.mcpConfigFile.empty())
        throw std::logic_error("a Claude Code launch needs its MCP configuration file");
    const ClaudeCodeConfiguration& config = inputs.configuration;
    const RunSpec& run = inputs.run;

    std::vector<std::string> args = {"-p",          "--output-format", "stream-json", "--input-format",
                                     "stream-json", "--verbose"};
    if (config.includePartialMessages) args.emplace_back("--include-partial-messages");
    add(args, {"--permission-prompt-tool", Names::qualifiedToolName});
    if (run.approvalPolicy.isInteractive()) add(args, {"--permission-mode", "default"});
    // The configuration holds the bearer token, so it is passed by path only.
    args.emplace_back("--mcp-config");
    args.push_back(inputs.mcpConfigFile.string());
    if (config.strictMCPConfig && !inputs.mcpIntegrationAllowsModel) args.emplace_back("--strict-mcp-config");
    if (config.settings) add(args, {"--settings", *config.settings});
    if (const auto tools = allowedTools(inputs); !tools.empty())
        add(args, {"--allowedTools", joined(tools, ",")});
    add(args, {"--disallowedTools", joined(disallowedTools(inputs), ",")});
    if (run.model) add(args, {"--model", *run.model});
    if (run.effort) add(args, {"--effort", *run.effort});
    if (run.appendSystemPrompt) add(args, {"--append-system-prompt", *run.appendSystemPrompt});
    args.insert(args.end(), inputs.resumeArgs.begin(), inputs.resumeArgs.end());
    args.insert(args.end(), run.extraArgs.begin(), run.extraArgs.end());
    return args;
}

std::optional<ClaudeHookEnvRequest> hookEnvRequest(const ClaudeLaunchInputs& inputs) {
    bool tracing = false;
    if (road(inputs) == ClaudeLaunchRoad::container) {
        if (!inputs.run.container->installGitInterceptor()) return std::nullopt;
        tracing = inputs.commandTracingEnabled;
    } else if (!inputs.hostIsTavix) {
        return std::nullopt;
    }
    return ClaudeHookEnvRequest{.host = std::string(loopbackHost),
                                .port = controlPort(inputs),
                                .token = inputs.serverToken,
                                .sessionID = inputs.run.sessionID,
                                .commandTracing = tracing,
                                .shellCapture = "tap",
                                .environment = {TolmEnvironment::Kind::agent, "agent", "Agent"}};
}

bool isUsableOAuthToken(const std::optional<std::string>& token) {
    return token && !isBlank(*token);
}

bool wantsHostTokenProxy(const ClaudeLaunchInputs& inputs) {
    return road(inputs) == ClaudeLaunchRoad::host && inputs.hasOAuthTokenProvider &&
           isUsableOAuthToken(inputs.oauthToken) && inputs.claudeTokenProxyEnabled;
}

std::optional<std::string> containerTokenProxySocket(const ClaudeLaunchInputs& inputs) {
    if (road(inputs) != ClaudeLaunchRoad::container) return std::nullopt;
    if (!inputs.claudeTokenProxyEnabled || !inputs.hasOAuthTokenProvider) return std::nullopt;
    return inputs.run.container->proxySocketHostPath();
}

Environment hostEnvironment(const ClaudeLaunchInputs& inputs) {
    Environment env = pinnedChildEnv();
    mergeOver(env, inputs.run.extraEnv);
    // The folder that variable names is the user's own gh configuration; the provisioned
    // credentials are pointed at by the others.
    Environment github = inputs.githubEnv;
    github.erase("GH_CONFIG_DIR");
    mergeOver(env, github);
    if (inputs.hookEnv && hookEnvRequest(inputs)) mergeOver(env, *inputs.hookEnv);
    if (inputs.hasOAuthTokenProvider && isUsableOAuthToken(inputs.oauthToken)) {
        env["CLAUDE_CODE_OAUTH_TOKEN"] = *inputs.oauthToken;
        if (inputs.claudeTokenProxyEnabled && inputs.hostTokenProxyBaseURL)
            env["ANTHROPIC_BASE_URL"] = *inputs.hostTokenProxyBaseURL;
    }
    return env;
}

Environment containerEnvironment(const ClaudeLaunchInputs& inputs) {
    Environment env = pinnedChildEnv();
    if (inputs.run.container) mergeOver(env, inputs.run.container->env());
    mergeOver(env, inputs.run.extraEnv);
    if (inputs.hookEnv && hookEnvRequest(inputs)) mergeOver(env, *inputs.hookEnv);
    // The sign-in token stays on the host: the container reaches the vendor only through the
    // proxy, which adds it.
    if (containerTokenProxySocket(inputs) && inputs.containerTokenProxySecretPrefix)
        env["ANTHROPIC_BASE_URL"] = std::string("http://127.0.0.1:") +
                                    std::to_string(ContainerSpec::proxyBridgePort) +
                                    *inputs.containerTokenProxySecretPrefix;
    return env;
}

ProcessSpec hostProcessSpec(const ClaudeLaunchInputs& inputs) {
    return {.executable = inputs.configuration.executable,
            .args = arguments(inputs),
            .cwd = inputs.run.worktree,
            .env = hostEnvironment(inputs),
            .stdinMode = StdinMode::pipe,
            .removeFromEnvironment = {},
            .inheritedCredentials = InheritedCredentials::withheld,
            .outputLimits = {}};
}

std::optional<ClaudeContainerExec> containerExec(const ClaudeLaunchInputs& inputs) {
    if (road(inputs) != ClaudeLaunchRoad::container) return std::nullopt;
    const ContainerSpec& container = *inputs.run.container;
    std::vector<std::string> argv = {inputs.configuration.executable};
    const auto args = arguments(inputs);
    argv.insert(argv.end(), args.begin(), args.end());
    return ClaudeContainerExec{.name = *inputs.activeContainerName,
                               .workdir = container.workdir(),
                               .env = containerEnvironment(inputs),
                               .argv = std::move(argv),
                               .uid = container.runAsUID(),
                               .gid = container.runAsGID()};
}

} // namespace ClaudeCommandLine

// ---------------------------------------------------------------------------------------------

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno(path.string());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

ClaudeMCPConfigFile ClaudeMCPConfigFile::write(std::uint16_t port, std::string_view token,
                                               const std::optional<fs::path>& parent) {
    fs::path root;
    if (parent) {
        ensureOwnedPrivateDirectory(*parent);
        root = *parent;
    } else {
        root = runtimeDirectory();
    }
    std::string pattern = (root / "claude-mcp-XXXXXX").string();
    // mkdtemp makes the folder 0700 whatever the umask.
    if (::mkdtemp(pattern.data()) == nullptr) throwErrno(pattern);
    const fs::path folder(pattern);
    ClaudeMCPConfigFile file(folder, folder / fileName);

    UniqueFd fd(::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throwErrno(file.path_.string());
    if (::fchmod(fd.get(), 0600) != 0) throwErrno(file.path_.string());
    writeAll(fd.get(), MCPApprovalServer::mcpConfigJSON("127.0.0.1", port, token), file.path_);
    // A close that fails may have lost what was written.
    if (::close(fd.release()) != 0) throwErrno(file.path_.string());
    return file;
}

ClaudeMCPConfigFile::ClaudeMCPConfigFile(fs::path folder, fs::path path)
    : folder_(std::move(folder)), path_(std::move(path)) {}

ClaudeMCPConfigFile::ClaudeMCPConfigFile(ClaudeMCPConfigFile&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), path_(std::exchange(other.path_, {})) {}

ClaudeMCPConfigFile& ClaudeMCPConfigFile::operator=(ClaudeMCPConfigFile&& other) noexcept {
    if (this != &other) {
        remove();
        folder_ = std::exchange(other.folder_, {});
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

ClaudeMCPConfigFile::~ClaudeMCPConfigFile() {
    remove();
}

void ClaudeMCPConfigFile::remove() noexcept {
    if (folder_.empty()) return;
    // Only what was made here: the one file, then the folder if nothing else was put in it.
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
    folder_.clear();
    path_.clear();
}

} // namespace morvane
