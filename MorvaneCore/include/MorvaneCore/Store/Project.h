#pragma once

// A git repository the user works on, with its sandbox and trunk settings, and the light row
// that lists show for it (also for projects that live on other Macs).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/CodingVocabulary.h"
#include "MorvaneProtocol/Date.h"
#include "MorvaneProtocol/EnumStrings.h"
#include "MorvaneProtocol/Identifiers.h"

namespace morvane {

// A git branch or ref name, taken as given: neither validated nor trimmed.
struct GitRef {
    std::string value;

    GitRef() = default;
    explicit GitRef(std::string name) : value(std::move(name)) {}
    GitRef(const char* name) : value(name) {}

    const std::string& description() const { return value; }
    // Agrees with equality, which takes canonically equivalent spellings as one name.
    std::size_t hash() const;
};
BOOST_DESCRIBE_STRUCT(GitRef, (), (value))

// What happens when a project's setup script fails.
MORVANE_ENUM(SetupPolicy, block, warn)

// A project's Linux-container sandbox settings. Every key may be missing from the stored JSON;
// a missing one reads as the default below.
struct ProjectSandbox {
    // The system's images, all on one registry: host/repository:tag.
    static constexpr std::string_view defaultImage = "registry.trelbo.dev/trelbo/tavix-agent:26.07";
    static constexpr std::string_view legacyImage = "registry.trelbo.dev/trelbo/morvane-sandbox:v7";
    static constexpr std::string_view kernelImage = "registry.trelbo.dev/trelbo/morvane-kernel:6.18.15-186";
    static constexpr std::int64_t defaultIdleTimeoutSeconds = 900;

    bool enabled = false;
    std::optional<std::string> image; // none or blank: the default image
    std::int64_t idleTimeoutSeconds = defaultIdleTimeoutSeconds;
    bool allowHostExec = false;
    bool perSessionContainers = false;

    // The image as stored unless it is absent or only spaces and tabs; then the default image.
    std::string resolvedImage() const;

    static constexpr FieldRule fieldRule(std::string_view) { return FieldRule::defaultWhenMissing; }
};
BOOST_DESCRIBE_STRUCT(ProjectSandbox, (),
                      (enabled, image, idleTimeoutSeconds, allowHostExec, perSessionContainers))

// A project's trunk settings: the branch chats land their work on before it is promoted.
struct ProjectSkerrow {
    static constexpr std::string_view defaultTrunkBranch = "morvane/trunk";
    static constexpr std::int64_t defaultKeepWarmIdleSeconds = 4;

    bool enabled = false;
    std::string trunkBranch = std::string(defaultTrunkBranch);
    std::optional<std::string> prelandHook; // shell command run before work lands on the trunk
    std::int64_t keepWarmIdleSeconds = defaultKeepWarmIdleSeconds;

    // The hook without surrounding spaces and tabs; none when that leaves nothing.
    std::optional<std::string> resolvedPrelandHook() const;

    static constexpr FieldRule fieldRule(std::string_view) { return FieldRule::defaultWhenMissing; }
    // A stored branch of only spaces and tabs names no branch; any other text is kept as is,
    // surrounding white space included.
    void didDecode();
};
BOOST_DESCRIBE_STRUCT(ProjectSkerrow, (), (enabled, trunkBranch, prelandHook, keepWarmIdleSeconds))

struct Project {
    ProjectID id;
    std::string name;
    std::string rootPath;                 // absolute path of the repository folder on this computer
    GitRef defaultBranch;                 // base branch of new chats
    std::optional<GitRef> autoShipBranch; // none: the default branch
    std::optional<BackendID> defaultBackend;
    std::optional<std::string> worktreeBase; // none: inside the repository
    std::optional<std::string> setupScript;
    SetupPolicy setupPolicy = SetupPolicy::block;
    std::optional<ProjectSandbox> sandbox; // as stored; see effectiveSandbox()
    std::optional<ProjectSkerrow> skerrow; // as stored; see skerrowActive()
    // Whether the build-and-run console hands the user's GitHub credentials to the commands it
    // runs. Off unless asked for: the manifests those commands come from are files an agent may
    // have edited. None: off.
    std::optional<bool> buildRunGitHubCredentials;
    Date createdAt;
    std::optional<Date> archivedAt;

    bool isArchived() const { return archivedAt.has_value(); }

    // The members below take the Control check's answer (`isMorvaneControlled` of the git
    // area), so the record itself never looks at the file system and a caller that needs
    // several of them checks it once.
    std::optional<ProjectSandbox> effectiveSandbox(bool controlled) const;
    bool usesSharedControlContainer(bool controlled) const;
    bool skerrowActive(bool controlled) const;

    std::string resolvedTrunkPath() const;
    std::string resolvedWorktreeBase() const;
    GitRef resolvedAutoShipBranch() const { return autoShipBranch ? *autoShipBranch : defaultBranch; }
    std::string repoSlug() const;
};
BOOST_DESCRIBE_STRUCT(Project, (),
                      (id, name, rootPath, defaultBranch, autoShipBranch, defaultBackend, worktreeBase,
                       setupScript, setupPolicy, sandbox, skerrow, buildRunGitHubCredentials, createdAt,
                       archivedAt))

// The light row of a project in lists; for a project of another computer it is all there is.
struct ProjectSummary {
    ProjectID id;
    std::string name;
    bool isMorvaneControlled = false;
    bool skerrowActive = false;
    bool sandboxed = false;            // stored sandbox settings present and enabled (not the effective ones)
    std::optional<std::string> hostID; // the owning Mac's device identifier; none when local
    std::optional<std::string> hostLabel;

    ProjectSummary() = default;
    ProjectSummary(ProjectID id, std::string name, bool isMorvaneControlled, bool skerrowActive,
                   bool sandboxed, std::optional<std::string> hostID, std::optional<std::string> hostLabel);
    // The summary of a local project; `controlled` is the Control check's answer for it.
    ProjectSummary(const Project& project, bool controlled);

    bool isRemote() const { return hostID.has_value(); }
    // Unique across the Macs of the mesh: the sidebar's row key.
    std::string rowID() const;
    std::size_t hash() const;
};
BOOST_DESCRIBE_STRUCT(ProjectSummary, (),
                      (id, name, isMorvaneControlled, skerrowActive, sandboxed, hostID, hostLabel))

} // namespace morvane

template <> struct std::hash<morvane::GitRef> {
    std::size_t operator()(const morvane::GitRef& ref) const noexcept { return ref.hash(); }
};

template <> struct std::hash<morvane::ProjectSummary> {
    std::size_t operator()(const morvane::ProjectSummary& summary) const noexcept { return summary.hash(); }
};
