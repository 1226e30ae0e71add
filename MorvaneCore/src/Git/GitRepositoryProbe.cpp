/*
 * Answers questions about a repository by running one git command for each and reading its output.
 * Failure to start, a non-zero status and a GitError all become "no answer", so callers get an
 * empty optional or list and not an exception. Nothing is kept between calls: each asks git
 * afresh, with the probe's timeout and the caller's cancel token.
 */
#include "MorvaneCore/Git/GitRepositoryProbe.h"

#include <algorithm>

#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// git's output when it ended with status 0; none when it could not run or said no.
std::optional<std::string> probeOutput(const GitRepositoryProbe& probe,
                                       const std::vector<std::string>& arguments, const std::string& folder,
                                       const std::stop_token& cancel) {
    try {
        const GitCommandResult result = probe.git.run(arguments, folder, {}, probe.timeout, cancel);
        if (!result.ok()) return std::nullopt;
        return result.stdout;
    } catch (const GitError&) {
        // Only GitError is absorbed; other exceptions still reach the caller.
        return std::nullopt;
    }
}

// The trimmed output, none when it is empty.
std::optional<std::string> probeLine(const GitRepositoryProbe& probe,
                                     const std::vector<std::string>& arguments, const std::string& folder,
                                     const std::stop_token& cancel) {
    std::optional<std::string> output = probeOutput(probe, arguments, folder, cancel);
    if (!output) return std::nullopt;
    std::string line = text::trimmed(*output);
    if (line.empty()) return std::nullopt;
    return line;
}

// Splits at either "\r" or "\n". With "a\r\nb" the cut at "\r" leaves an empty piece before "\n",
// which is dropped, so the result is "a", "b".
std::vector<std::string> probeLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
        if (std::string line = text::trimmed(text.substr(0, end)); !line.empty())
            lines.push_back(std::move(line));
        // The last line may lack a line break; the clamp keeps the removal within the text.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

} // namespace

std::optional<std::string> GitRepositoryProbe::topLevel(const std::string& folder,
                                                        std::stop_token cancel) const {
    return probeLine(*this, {"rev-parse", "--show-toplevel"}, folder, cancel);
}

std::optional<std::string> GitRepositoryProbe::headCommit(const std::string& folder,
                                                          std::stop_token cancel) const {
    // On a branch without commits HEAD names nothing yet, so git fails and the result is none.
    return probeLine(*this, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, folder, cancel);
}

std::optional<std::string> GitRepositoryProbe::branch(const std::string& folder,
                                                      std::stop_token cancel) const {
    // A detached HEAD is no symbolic ref, which gives none; a branch without commits still gives
    // its name.
    return probeLine(*this, {"symbolic-ref", "--quiet", "--short", "HEAD"}, folder, cancel);
}

std::vector<std::string> GitRepositoryProbe::remoteNames(const std::string& folder,
                                                         std::stop_token cancel) const {
    const std::optional<std::string> listed = probeOutput(*this, {"remote"}, folder, cancel);
    // No remotes and a failed command both give an empty list.
    return listed ? probeLines(*listed) : std::vector<std::string>{};
}

std::optional<std::string> GitRepositoryProbe::remoteURL(const std::string& folder, const std::string& remote,
                                                         std::stop_token cancel) const {
    // The marker keeps a remote name that starts with "-" from being read as an option.
    return probeLine(*this, {"remote", "get-url", "--end-of-options", remote}, folder, cancel);
}

std::optional<bool> GitRepositoryProbe::isClean(const std::string& folder, std::stop_token cancel) const {
    const std::optional<std::string> changes =
        probeOutput(*this, {"status", "--porcelain", "-z", "--untracked-files=normal"}, folder, cancel);
    // Here empty output is the answer "clean", so probeLine, which turns it into none, would not
    // do. Untracked files count as changes; none means git could not tell.
    if (!changes) return std::nullopt;
    return changes->empty();
}

std::optional<std::string> GitRepositoryProbe::rootCommit(const std::string& folder,
                                                          std::stop_token cancel) const {
    const std::optional<std::string> roots =
        probeOutput(*this, {"rev-list", "--max-parents=0", "HEAD"}, folder, cancel);
    if (!roots) return std::nullopt;
    const std::vector<std::string> lines = probeLines(*roots);
    if (lines.empty()) return std::nullopt;
    // Joined histories can have several roots. Taking the smallest hash makes the choice
    // independent of the order git lists them in.
    return *std::min_element(lines.begin(), lines.end());
}

// The two parts are filled independently: a repository without an "origin" still gets its root
// commit, and one without commits can still get its remote.
RepositoryIdentity GitRepositoryProbe::identity(const std::string& folder, std::stop_token cancel) const {
    RepositoryIdentity out;
    out.rootCommitSHA = rootCommit(folder, cancel);
    if (const std::optional<std::string> origin = remoteURL(folder, "origin", cancel))
        out.normalizedRemote = RepositoryIdentity::normalizedRemoteOf(*origin);
    return out;
}

} // namespace morvane
