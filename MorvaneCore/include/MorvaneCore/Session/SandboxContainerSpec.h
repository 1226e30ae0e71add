#pragma once

// The Linux container a sandboxed chat's agent runs in, as the session controller describes it
// before each run, and the agent home it prepares on the way: the folder that is the agent's
// HOME and configuration folder inside the container, seeded from the user's own configuration
// and holding the logins the agent needs.
//
// The agent home of a chat in the shared control container lives in one 0700 folder that holds
// the homes of all such chats ("agent-homes" beside the transcripts folder); "claude-home"
// beside the transcript is a link to it. That folder, not the transcripts folder, is what the
// shared container mounts, so no agent reads another chat's transcript. A chat with its own
// container keeps its home as a plain folder beside its transcript.
//
// Nothing here logs the environment: it holds keys and tokens.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Store/Project.h"
#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

class CodexControlAPIKeyStore;
class Keychain;
class SettingsStore;

class SandboxContainerSpec {
public:
    // A variable of the application's own environment, none when unset.
    using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

    struct Request {
        SessionID sessionID;
        BackendID backend = BackendID::claudeCode;
        std::optional<std::string> model;
        std::optional<Project> project;
        bool controlProject = false;
        std::string workdir; // the chat's worktree, may be empty
        std::filesystem::path transcriptPath;
        // Where the stored vendor keys and GitHub secrets are read; null gives the container none.
        std::shared_ptr<Keychain> secrets;
    };

    // Vendor keys handed into containers from the application's environment when not blank.
    static constexpr std::array<std::string_view, 6> apiKeyVariables = {
        "XAI_API_KEY",    "GROK_CODE_XAI_API_KEY", "OPENCODE_API_KEY",
        "CURSOR_API_KEY", "HERMES_API_KEY",        "NOUS_API_KEY"};
    static constexpr std::string_view containerPath =
        "/usr/local/bin:/opt/mise/shims:/opt/cache/cargo/bin:/usr/local/go/bin:/usr/local/sbin:/usr/sbin:"
        "/usr/bin:/sbin:/bin";
    static constexpr std::string_view claudeHomeStaging = "/morvane/host-claude";
    static constexpr std::string_view agentHomeName = "claude-home";
    static constexpr std::string_view sharedAgentHomesName = "agent-homes";
    static constexpr std::int64_t controlIdleTimeoutSeconds = 900;
    // The agent's user and group inside the container when the application runs as root.
    static constexpr std::int64_t agentIDForRoot = 1000;

    // The container of a sandboxed chat, its agent home prepared on disk; none when the chat is
    // not sandboxed (service off, no project, an ordinary project without enabled sandbox
    // settings). Failures to create folders are ignored: the description is still given, and
    // the container's start reports what is missing. Throws std::runtime_error with the sentence
    // of GitDirResolver::linkStoppingContainer when a link of the user's in the repository's git
    // folder keeps the worktree from any container.
    static std::optional<ContainerSpec> build(const SettingsStore& settings, const Request& request,
                                              const EnvironmentLookup& environment);

    // "claude-home" beside the transcript with links resolved.
    static std::filesystem::path agentHomePath(const std::filesystem::path& transcriptPath);
    // The folder of the shared control container's agent homes.
    static std::filesystem::path sharedAgentHomesFolder(const std::filesystem::path& transcriptPath);

    // A Codex agent in a container signs in with the stored OpenAI key rather than the user's
    // own login: the Codex control mode is "apiKey" and a key is stored.
    static bool codexControlUsesAPIKey(const SettingsStore& settings, const CodexControlAPIKeyStore& keys);

    // Set but empty after trimming white space and line breaks.
    static bool isBlankAPIKey(const std::optional<std::string>& value);
    // The process's own environment.
    static std::optional<std::string> processEnvironment(std::string_view name);
};

} // namespace morvane
