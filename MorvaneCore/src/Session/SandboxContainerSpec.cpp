#include "MorvaneCore/Session/SandboxContainerSpec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "MorvaneCore/Approval/ApprovalServerRegistry.h"
#include "MorvaneCore/Backends/ACPAgent.h"
#include "MorvaneCore/Containers/LinuxContainerManager.h"
#include "MorvaneCore/Credentials/CodexAuthFile.h"
#include "MorvaneCore/Credentials/ControlAPIKeyStore.h"
#include "MorvaneCore/Credentials/GitHubCredentialConfig.h"
#include "MorvaneCore/Credentials/GitHubCredentialProvisioner.h"
#include "MorvaneCore/Credentials/GitHubCredentialSettings.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Process/Environment.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/ExternalAgentIntegrationSettings.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path out = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : out;
}

// A folder only its owner may enter, from the moment it exists: made with mode 0700 rather
// than made and then narrowed, and narrowed all the same when it was there before.
void makePrivateFolder(const fs::path& folder) {
    std::error_code error;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        logNotice(LogCategory::session, "Could not create the agent home folder " + folder.string());
        return;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 0777) != 0700)
        ::chmod(folder.c_str(), 0700);
}

// The shared container's agent home: the chat's folder in the homes folder, with the link
// "claude-home" beside the transcript pointing at it. A plain folder left there by an earlier
// version moves in first, so the agent keeps its state.
void placeSharedAgentHome(const fs::path& link, const fs::path& home) {
    std::error_code error;
    makePrivateFolder(home.parent_path());
    const fs::file_status status = fs::symlink_status(link, error);
    if (fs::is_symlink(status)) {
        if (resolved(link) == resolved(home)) return;
        fs::remove(link, error);
    } else if (fs::is_directory(status)) {
        if (!fs::exists(home, error)) fs::rename(link, home, error);
        if (error) {
            logNotice(LogCategory::session, "Could not move an agent home into the shared homes folder");
            return;
        }
        fs::remove_all(link, error);
    }
    makePrivateFolder(home);
    fs::create_directory_symlink(home, link, error);
    if (error) logNotice(LogCategory::session, "Could not link the agent home beside the transcript");
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

bool sameOrBelow(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

void addMount(std::vector<ContainerSpec::Mount>& mounts, const fs::path& path) {
    const std::string at = resolved(path).string();
    for (const auto& mount : mounts)
        if (mount.host == at && mount.container == at) return;
    mounts.push_back({.host = at, .container = at, .readOnly = false});
}

// `codexUsesKey`: the Codex agent signs in with the stored key, so the user's own login stays
// out of the container.
void seedAgentHome(const SandboxContainerSpec::Request& request, const fs::path& home, bool existedBefore,
                   const ExternalAgentIntegrations& integrations, bool codexUsesKey) {
    std::set<std::string> skipping;
    if (!integrations.contains(ExternalAgentIntegration::skills)) skipping.insert("skills");
    if (!integrations.contains(ExternalAgentIntegration::plugins)) skipping.insert("plugins");
    switch (request.backend) {
    case BackendID::claudeCode:
        if (!existedBefore) SessionController::seedClaudeHomeTemplate(home, integrations);
        SessionController::ensureClaudeConfigFile(home);
        return;
    case BackendID::codex:
    case BackendID::codexExec:
        skipping.insert({"sessions", "log", "logs"});
        if (codexUsesKey) {
            skipping.insert("auth.json");
            SessionController::seedAgentHome(".codex", skipping, home);
            std::error_code error;
            fs::remove(home / ".codex" / "auth.json", error);
        } else {
            SessionController::seedAgentHome(".codex", skipping, home);
            // A later run finds the folder seeded already; a login refreshed on the host since
            // still reaches it.
            CodexAuthFile::copyIfNewer(fs::path(homeDirectory()) / ".codex" / "auth.json",
                                       home / ".codex" / "auth.json");
        }
        return;
    default:
        if (const std::optional<ACPAgent> agent = ACPAgent::forBackend(request.backend))
            for (const std::string& folder : agent->containerHomeDirs)
                SessionController::seedAgentHome(folder, skipping, home);
        return;
    }
}

// The agent's id inside the container, which the engine maps onto the worktree's owner: the
// user's own, but never root's, whose id there is the container's root.
std::int64_t agentID(std::int64_t hostID) {
    return hostID == 0 ? SandboxContainerSpec::agentIDForRoot : hostID;
}

} // namespace

fs::path SandboxContainerSpec::agentHomePath(const fs::path& transcriptPath) {
    return resolved(transcriptPath.parent_path() / agentHomeName);
}

fs::path SandboxContainerSpec::sharedAgentHomesFolder(const fs::path& transcriptPath) {
    // transcripts live in <support>/sessions/<id>/transcript.jsonl
    return resolved(transcriptPath.parent_path().parent_path().parent_path() / sharedAgentHomesName);
}

bool SandboxContainerSpec::codexControlUsesAPIKey(const SettingsStore& settings,
                                                  const CodexControlAPIKeyStore& keys) {
    return ContainerServiceSettings::codexControlAuthMode(settings) == ControlAuthMode::apiKey &&
           keys.hasKey();
}

bool SandboxContainerSpec::isBlankAPIKey(const std::optional<std::string>& value) {
    return value && trimmed(*value).empty();
}

std::optional<std::string> SandboxContainerSpec::processEnvironment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<ContainerSpec> SandboxContainerSpec::build(const SettingsStore& settings,
                                                         const Request& request,
                                                         const EnvironmentLookup& environment) {
    if (!ContainerServiceSettings::serviceEnabled(settings) || !request.project) return std::nullopt;
    const Project& project = *request.project;
    const std::optional<ProjectSandbox>& sandbox = project.sandbox;

    bool shared = false;
    double idleTimeout = 0;
    std::optional<std::string> imageOverride;
    if (request.controlProject) {
        idleTimeout = double(sandbox ? sandbox->idleTimeoutSeconds : controlIdleTimeoutSeconds);
        if (sandbox) imageOverride = sandbox->image;
        shared = !(sandbox && sandbox->perSessionContainers);
    } else {
        if (!sandbox || !sandbox->enabled) return std::nullopt;
        idleTimeout = double(sandbox->idleTimeoutSeconds);
        imageOverride = sandbox->image;
    }

    if (const std::optional<ACPAgent> agent = ACPAgent::forBackend(request.backend);
        agent && !agent->supportsContainerizedRuns)
        return std::nullopt;

    // The agent home: the link resolved for a shared container, a plain folder otherwise.
    const fs::path sessionFolder = resolved(request.transcriptPath.parent_path());
    const fs::path besideTranscript = sessionFolder / agentHomeName;
    fs::path home;
    bool existedBefore = false;
    std::error_code error;
    if (shared) {
        // Named after the session's folder, which exists already, not after the record's text.
        home = sharedAgentHomesFolder(request.transcriptPath) / sessionFolder.filename();
        existedBefore = fs::is_directory(home, error) || (fs::is_directory(besideTranscript, error) &&
                                                          !fs::is_symlink(besideTranscript, error));
        placeSharedAgentHome(besideTranscript, home);
        home = resolved(home);
    } else {
        home = agentHomePath(request.transcriptPath);
        existedBefore = fs::exists(home, error);
        makePrivateFolder(home);
    }

    const CodexControlAPIKeyStore codexKeys(request.secrets);
    const std::optional<std::string> codexKey =
        codexControlUsesAPIKey(settings, codexKeys) ? codexKeys.load() : std::nullopt;
    const ExternalAgentIntegrations integrations =
        ExternalAgentIntegrationSettings::enabledIntegrations(request.model, settings);
    seedAgentHome(request, home, existedBefore, integrations, codexKey.has_value());

    ContainerSpec::Environment env;
    for (std::string_view name : apiKeyVariables) {
        std::optional<std::string> value = environment ? environment(name) : std::nullopt;
        if (value && !trimmed(*value).empty()) env[std::string(name)] = *value;
    }
    if (codexKey) {
        env["OPENAI_API_KEY"] = *codexKey;
        env["CODEX_API_KEY"] = *codexKey;
    }
    env["CLAUDE_CONFIG_DIR"] = home.string();
    if (shared && ContainerServiceSettings::controlAuthMode(settings) == ControlAuthMode::apiKey)
        if (std::optional<std::string> key = ControlAPIKeyStore(request.secrets).load())
            env["ANTHROPIC_API_KEY"] = *key;
    env["HOME"] = home.string();
    env["PATH"] = std::string(containerPath);
    // The user's switch decides for every container, the shared control container included.
    if (GitHubCredentialSettings::availableInSandbox(settings)) {
        const GitHubCredentialConfig gitHub =
            GitHubCredentialConfig::current(settings, GitHubCredentialStore(request.secrets));
        for (auto& [name, value] : GitHubCredentialProvisioner::provision(gitHub, home, home))
            env[name] = std::move(value);
    }

    std::vector<ContainerSpec::Mount> mounts;
    const fs::path worktreeBase = project.resolvedWorktreeBase();
    const std::string workdir = request.workdir.empty() ? std::string() : resolved(request.workdir).string();
    // A chat's own container sees the repository's reflogs read-only but its branch's
    // (GitDirResolver::worktreeGitMounts): its git makes no reflog of its own for another ref.
    if (!shared && !workdir.empty()) {
        std::size_t count = 0;
        if (auto it = env.find("GIT_CONFIG_COUNT"); it != env.end()) count = std::stoul(it->second);
        env["GIT_CONFIG_KEY_" + std::to_string(count)] = "core.logAllRefUpdates";
        env["GIT_CONFIG_VALUE_" + std::to_string(count)] = "false";
        env["GIT_CONFIG_COUNT"] = std::to_string(count + 1);
    }

    if (shared) {
        const fs::path controlBase = ProjectCloner::controlBase();
        fs::create_directories(controlBase, error);
        addMount(mounts, controlBase);
        addMount(mounts, home.parent_path());
        if (!sameOrBelow(resolved(worktreeBase), resolved(controlBase))) addMount(mounts, worktreeBase);
    } else {
        // A chat's own container sees its own worktree alone, never the project's other
        // worktrees or its main checkout.
        if (!workdir.empty()) addMount(mounts, workdir);
        addMount(mounts, home);
    }
    // Commits made inside work on the common git folder, but what the host's git reads there
    // stays read-only, so nothing written there is run or followed later by the host's git. The
    // shared container's first chat decides its mounts for every chat that runs in it until it
    // stops, so the worktrees made before it keep their folders writable too.
    if (!workdir.empty())
        if (std::optional<std::string> refusal = GitDirResolver::linkStoppingContainer(workdir))
            throw std::runtime_error(std::move(*refusal));
    if (!workdir.empty())
        for (ContainerSpec::Mount& mount : GitDirResolver::worktreeGitMounts(workdir, shared))
            mounts.push_back(std::move(mount));
    // The shared container sees the whole control base, so every repository there at its start
    // gets the same protection as the first chat's; the first chat's comes first above.
    if (shared) {
        const auto mounted = [&](const std::string& host) {
            return std::any_of(mounts.begin(), mounts.end(),
                               [&](const ContainerSpec::Mount& m) { return m.host == host; });
        };
        std::vector<fs::path> repositories;
        for (const auto& entry : fs::directory_iterator(ProjectCloner::controlBase(), error))
            if (fs::is_directory(fs::symlink_status(entry.path() / ".git", error)))
                repositories.push_back(entry.path());
        std::sort(repositories.begin(), repositories.end());
        for (const fs::path& repository : repositories) {
            if (mounted((repository / ".git").string())) continue;
            for (ContainerSpec::Mount& mount : GitDirResolver::worktreeGitMounts(repository.string(), true))
                mounts.push_back(std::move(mount));
        }
    }

    const std::string name =
        shared ? LinuxContainerManager::sharedContainerName(
                     request.backend, ContainerServiceSettings::splitControlContainersByBackend(settings))
               : LinuxContainerManager::containerName(request.sessionID);
    const std::string image = imageOverride && !trimmed(*imageOverride).empty()
                                  ? *imageOverride
                                  : std::string(ProjectSandbox::defaultImage);
    const std::int64_t cpus = shared ? ContainerServiceSettings::controlContainerCPUs(settings)
                                     : ContainerServiceSettings::sessionContainerCPUs(settings);
    const std::int64_t memory = shared ? ContainerServiceSettings::controlContainerMemoryGiB(settings)
                                       : ContainerServiceSettings::sessionContainerMemoryGiB(settings);
    std::optional<std::string> proxySocket;
    if (request.backend == BackendID::claudeCode &&
        ContainerServiceSettings::claudeTokenProxyEnabled(settings))
        proxySocket = ApprovalServerRegistry::proxySocketPath(name);

    return ContainerSpec(
        name, image, std::move(mounts), workdir, std::move(env), idleTimeout, std::string(claudeHomeStaging),
        home.string(), request.controlProject, int(std::clamp<std::int64_t>(cpus, 1, 1 << 16)),
        int(std::clamp<std::int64_t>(memory, 1, 1 << 20)), agentID(::getuid()), agentID(::getgid()),
        ApprovalServerRegistry::controlSocketPath(name), std::move(proxySocket));
}

} // namespace morvane
