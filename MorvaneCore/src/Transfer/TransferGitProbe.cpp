/*
 * Decides whether a session and its repository can be transferred. The repository side runs git
 * and looks at two files in the project root, collects what it finds as flags in a
 * RepoTransferShape, and turns those flags into one reject reason or message. The session side
 * works from the session's and project's own state and takes no part in that probing. Both sides
 * return the first reason that applies, and an empty optional means that no check objected.
 */
#include "MorvaneCore/Transfer/TransferGitProbe.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "MorvaneCore/Git/GitRepositoryProbe.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Transfer/TransferClassifier.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// The result is a view into the caller's text, so that text must outlive it. Text made only of
// whitespace gives an empty view.
std::string_view gitProbeTrim(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

TransferRejectReason repoProbeFailedReason() {
    return TransferRejectReason("repoProbeFailed");
}

// A failed probe is tested first because the other flags may then be incomplete. With several
// flags set only the first is reported: a shallow repository that also uses LFS gives the shallow
// reason.
std::optional<TransferRejectReason> RepoTransferShape::rejectReason() const {
    if (probeFailed) return repoProbeFailedReason();
    if (isShallow) return TransferRejectReason::shallowRepo();
    if (isPartialClone) return TransferRejectReason::partialClone();
    if (hasSubmodules) return TransferRejectReason::submoduleRepo();
    if (usesLFS) return TransferRejectReason::lfsRepo();
    return std::nullopt;
}

std::optional<std::string> RepoTransferShape::rejectMessage() const {
    if (probeFailed)
        return std::string("Couldn't inspect this project's repository, so the session can't be moved.");
    if (auto reason = rejectReason()) return reason->message();
    return std::nullopt;
}

RepoIdentity TransferGitProbe::repoIdentity(const std::string& rootPath) const {
    return GitRepositoryProbe{git, timeout}.identity(rootPath);
}

RepoTransferShape TransferGitProbe::repoShape(const std::string& rootPath) const {
    RepoTransferShape shape;
    // Shallowness is asked of every repository and always answers "true" or "false"; no answer
    // means the folder could not be looked at, and then nothing else it says can be trusted.
    try {
        const GitCommandResult shallow =
            git.run({"rev-parse", "--is-shallow-repository"}, rootPath, {}, timeout);
        const auto answer = gitProbeTrim(shallow.stdout);
        if (shallow.status != 0 || (answer != "true" && answer != "false"))
            shape.probeFailed = true;
        else
            shape.isShallow = answer == "true";
    } catch (...) {
        shape.probeFailed = true;
    }
    // "config --get" exits 1 for a key that is not set: that is an answer, not a failure.
    const auto configHas = [&](const std::vector<std::string>& arguments) {
        try {
            const GitCommandResult result = git.run(arguments, rootPath, {}, timeout);
            if (result.status == 0) return !gitProbeTrim(result.stdout).empty();
            // Status 1 leaves the probe intact, while a status such as 128 marks it failed; both
            // return false.
            if (result.status != 1) shape.probeFailed = true;
        } catch (...) {
            shape.probeFailed = true;
        }
        return false;
    };
    shape.isPartialClone = configHas({"config", "--get", "remote.origin.partialclonefilter"});
    // The first key covers only a remote named origin. This pattern also finds a promisor entry
    // under another name, such as remote.upstream.promisor, and runs only when the first lookup
    // found nothing.
    if (!shape.isPartialClone)
        shape.isPartialClone = configHas({"config", "--get-regexp", "remote\\..*\\.promisor"});

    std::error_code ec;
    // symlink_status does not follow links, so a dangling .gitmodules link still counts as
    // present.
    shape.hasSubmodules = fs::exists(fs::symlink_status(fs::path(rootPath) / ".gitmodules", ec));

    const fs::path attributes = fs::path(rootPath) / ".gitattributes";
    if (fs::exists(fs::symlink_status(attributes, ec))) {
        std::ifstream in(attributes, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        // A file that exists but cannot be opened has its fail bit set without the end bit, so the
        // probe fails instead of reporting a repository without LFS.
        if (!in && !in.eof())
            shape.probeFailed = true;
        else
            shape.usesLFS = text.str().find("filter=lfs") != std::string::npos;
    }
    return shape;
}

std::string TransferGitProbe::normalizeRemote(std::string_view remote) {
    return RepositoryIdentity::normalizedRemoteOf(remote);
}

std::optional<TransferRejectReason>
TransferClassifier::sessionReject(const Session& session, const Project& project, bool isParentOfLiveChild) {
    if (session.status == SessionStatus::provisioning || session.status == SessionStatus::running ||
        session.status == SessionStatus::awaitingApproval)
        return TransferRejectReason::notQuiescent();
    if (project.skerrowActive(ProjectCloner::isControlled(project.rootPath)))
        return TransferRejectReason::skerrow();
    // All three values are required; a session with a worktree and branch but no base commit is
    // rejected too.
    if (!session.worktreePath || !session.branch || !session.baseSHA)
        return TransferRejectReason::noWorktree();
    if (session.parentSessionID || isParentOfLiveChild) return TransferRejectReason::nestedOrParent();
    return std::nullopt;
}

} // namespace morvane
