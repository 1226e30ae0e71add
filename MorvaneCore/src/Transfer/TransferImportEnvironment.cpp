/*
 * Supplies what an importing device needs from its surroundings: the local project, the adoption
 * of an activated session, a mirrored transcript, and the paths for transcripts and staging. The
 * standard environment forwards the first three to callbacks given at construction, and an empty
 * callback means that the service is absent. The paths are computed here from the session, the
 * project and the settings.
 */
#include "MorvaneCore/Transfer/TransferImportEnvironment.h"

#include <cstdlib>

#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The default for environments that keep no mirror: the answer is always that there is no
// transcript.
asio::awaitable<std::optional<fs::path>> TransferImportEnvironment::mirroredTranscript(SessionID, std::string,
                                                                                       std::uint64_t) {
    co_return std::nullopt;
}

// Any of the three callbacks may be empty. The settings are held as a plain pointer and not owned,
// so they must outlive this object; null is allowed.
StandardTransferImportEnvironment::StandardTransferImportEnvironment(
    fs::path transcriptsDir, Resolve resolveProject, Activate didActivate, Mirror mirroredTranscript,
    const SettingsStore* settings, std::optional<fs::path> homeDirectory)
    : transcriptsDir_(std::move(transcriptsDir)), resolve_(std::move(resolveProject)),
      activate_(std::move(didActivate)), mirror_(std::move(mirroredTranscript)), settings_(settings),
      homeDirectory_(std::move(homeDirectory)) {}

asio::awaitable<std::optional<Project>>
StandardTransferImportEnvironment::resolveProject(ProjectDescriptor descriptor) {
    if (!resolve_) co_return std::nullopt;
    auto lookup = resolve_(std::move(descriptor));
    co_return co_await std::move(lookup);
}

asio::awaitable<void> StandardTransferImportEnvironment::didActivateTransferredSession(Session session) {
    if (!activate_) co_return;
    auto adopt = activate_(std::move(session));
    co_await std::move(adopt);
}

asio::awaitable<std::optional<fs::path>>
StandardTransferImportEnvironment::mirroredTranscript(SessionID sessionID, std::string fromDeviceID,
                                                      std::uint64_t minSeq) {
    if (!mirror_) co_return std::nullopt;
    auto lookup = mirror_(std::move(sessionID), std::move(fromDeviceID), minSeq);
    co_return co_await std::move(lookup);
}

std::optional<fs::path>
StandardTransferImportEnvironment::nativeTranscriptDestination(const Session& session, const Project& project,
                                                               const std::string& worktreePath,
                                                               const std::string& backendSessionID) const {
    // Without settings the container service counts as off.
    const bool serviceOn = settings_ && ContainerServiceSettings::serviceEnabled(*settings_);
    fs::path home;
    if (homeDirectory_) {
        home = *homeDirectory_;
    } else if (const char* env = std::getenv("HOME"); env && *env) {
        // An explicit home directory wins over HOME, and an unset or empty HOME falls back to the
        // root folder.
        home = env;
    } else {
        home = "/";
    }
    return nativeTranscriptLocation(transcriptsDir_, session.id, project, serviceOn, worktreePath,
                                    backendSessionID, home);
}

// Outside a container, backend session "abc" gives <home>/.claude/projects/<worktree
// name>/abc.jsonl. With the container service on and the project sandboxed, the session's own
// claude-home folder takes the place of <home>/.claude.
fs::path nativeTranscriptLocation(const fs::path& transcriptsDir, const SessionID& sessionID,
                                  const Project& project, bool containerServiceOn,
                                  const std::string& worktreePath, const std::string& backendSessionID,
                                  const fs::path& homeDirectory) {
    std::error_code ec;
    fs::path agentHome;
    const bool sandboxed =
        project.effectiveSandbox(ProjectCloner::isControlled(project.rootPath)).has_value();
    if (containerServiceOn && sandboxed) {
        const fs::path containerHome = pathUnder(transcriptsDir, sessionID.rawValue()) / "claude-home";
        // weakly_canonical resolves links in the part that exists and accepts a missing tail, so
        // the folder need not have been created yet. On an error the unresolved path is used.
        const fs::path resolved = fs::weakly_canonical(containerHome, ec);
        agentHome = ec ? containerHome : resolved;
    } else {
        agentHome = homeDirectory / ".claude";
    }
    ec.clear();
    // The folder name is derived from the path text, so links are resolved first; a linked path
    // and its target would otherwise give different names.
    fs::path worktree = fs::weakly_canonical(fs::path(worktreePath), ec);
    if (ec) worktree = worktreePath;
    return agentHome / "projects" / SessionController::claudeProjectDirName(worktree.string()) /
           (backendSessionID + ".jsonl");
}

fs::path transferStagingRoot(const fs::path& transcriptsDir) {
    fs::path folder = transcriptsDir;
    // A trailing slash would make parent_path remove only the slash. With this step both
    // "/data/transcripts" and "/data/transcripts/" give "/data/transfers".
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.parent_path() / "transfers";
}

} // namespace morvane
