#include "MorvaneCore/Git/EphemeralScratch.h"

#include <system_error>

#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SafePathComponent.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::EphemeralScratch {

namespace fs = std::filesystem;

namespace {

// Whether git takes the folder itself as the top of its work tree. Inside an enclosing
// repository git answers that repository's top instead, which is not the chat's.
bool isOwnWorkTree(const GitRunner& git, const fs::path& folder, const std::stop_token& cancel) {
    GitCommandResult result;
    try {
        result =
            git.run({"rev-parse", "--show-toplevel"}, folder.string(), {}, GitRunner::defaultTimeout, cancel);
    } catch (const GitError&) {
        // git that cannot start or does not answer in time: the repository attempt that follows
        // reports it.
        logDroppedError(LogCategory::git, "Could not ask git about the scratch folder " + folder.string());
        return false;
    }
    if (!result.ok()) return false;
    const std::string top = text::trimmed(result.stdout);
    if (top.empty()) return false;
    std::error_code error;
    const fs::path mine = fs::canonical(folder, error);
    if (error) return false;
    const fs::path theirs = fs::canonical(top, error);
    return !error && theirs == mine;
}

} // namespace

fs::path dir(const fs::path& base, const SessionID& session) {
    return pathUnder(base, session.rawValue());
}

std::string create(const fs::path& base, const SessionID& session, const GitRunner& git,
                   std::stop_token cancel) {
    const fs::path folder = dir(base, session);
    fs::create_directories(folder);
    if (!isOwnWorkTree(git, folder, cancel))
        ProjectCloner(git).initRepo(folder.string(), GitRef("main"), cancel);
    return folder.string();
}

void remove(const fs::path& base, const SessionID& session) noexcept {
    try {
        const fs::path folder = dir(base, session);
        std::error_code error;
        fs::remove_all(folder, error);
        if (error)
            logDroppedError(LogCategory::git, "Could not remove the scratch folder " + folder.string() +
                                                  ": " + error.message());
    } catch (...) {
        // An identifier that names no folder under the base has nothing there to remove.
        logDroppedError(LogCategory::git, "Could not remove a scratch folder");
    }
}

} // namespace morvane::EphemeralScratch
