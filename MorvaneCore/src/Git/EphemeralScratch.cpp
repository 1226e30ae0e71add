#include "MorvaneCore/Git/EphemeralScratch.h"

#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/SafePathComponent.h"

namespace morvane::EphemeralScratch {

namespace fs = std::filesystem;

fs::path dir(const fs::path& base, const SessionID& session) {
    return pathUnder(base, session.rawValue());
}

std::string create(const fs::path& base, const SessionID& session, const GitRunner& git,
                   std::stop_token cancel) {
    const fs::path folder = dir(base, session);
    fs::create_directories(folder);
    const std::string path = folder.string();

    bool insideWorkTree = false;
    try {
        insideWorkTree =
            git.run({"rev-parse", "--is-inside-work-tree"}, path, {}, GitRunner::defaultTimeout, cancel).ok();
    } catch (const GitError&) {
        // git that cannot start or does not answer in time: the folder gets its repository
        // attempt like any other that is not one yet.
        logDroppedError(LogCategory::git, "Could not ask git about the scratch folder " + path);
    }
    if (insideWorkTree) return path;

    try {
        ProjectCloner(git).initRepo(path, GitRef("main"), cancel);
    } catch (const GitError&) {
        logDroppedError(LogCategory::git, "Could not make the scratch folder " + path + " a repository");
    }
    return path;
}

} // namespace morvane::EphemeralScratch
