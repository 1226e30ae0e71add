// Carrying a chat's branch to another computer as a git bundle, and the checks a non-forced
// discard makes before it touches anything.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitRefName.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "WorktreeGitSteps.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Ids come from another computer: only a full SHA-1 or SHA-256 id is taken, so that none can
// be read as an abbreviation, a revision expression or an option.
bool isFullCommitID(std::string_view id) {
    if (id.size() != 40 && id.size() != 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

void requireTransferBranch(const std::string& branch) {
    if (!GitRefName::isValid(branch))
        throw GitError::baseResolutionFailed(branch, "'" + branch + "' is not a valid branch name.");
}

// The bundle path goes to git absolute, so that a relative name beginning with "-" stays a path.
std::string absolutePath(const std::string& path) {
    return fs::absolute(fs::path(path)).lexically_normal().string();
}

// The tip of refs/heads/<branch>, or empty when there is no such branch.
std::string branchTip(const GitRunner& git, const std::string& branch, const std::string& root,
                      const std::stop_token& cancel) {
    auto result = git.run(
        {"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/" + branch + "^{commit}"}, root,
        {}, GitRunner::defaultTimeout, cancel);
    if (!result.ok()) return {};
    std::string tip = result.stdout;
    while (!tip.empty() && (tip.back() == '\n' || tip.back() == '\r' || tip.back() == ' '))
        tip.pop_back();
    return tip;
}

// SHA-256 over pieces given in order, in hexadecimal at the end.
class TransferBundleDigest {
public:
    TransferBundleDigest() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { restart(); }

    void restart() {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
            throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "sha256");
    }
    void update(std::span<const char> piece) { EVP_DigestUpdate(context_.get(), piece.data(), piece.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(2 * length);
        for (unsigned int i = 0; i < length; ++i) {
            out.push_back(digits[digest[i] >> 4]);
            out.push_back(digits[digest[i] & 0xf]);
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

// The bundle's file and its digest, both fed from git's standard output as it comes: the bundle
// is read once, by git, and never again to be hashed. A write that fails is kept and reported
// once git has ended; what comes after it is dropped.
class TransferBundleSink {
public:
    explicit TransferBundleSink(std::string path)
        : path_(std::move(path)),
          file_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
        if (!file_.valid()) error_ = errno;
    }

    // An empty file and a fresh digest, for a bundle written again.
    void restart() {
        digest_.restart();
        if (!error_ && (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) < 0))
            error_ = errno;
    }

    void take(std::span<const char> piece) {
        if (error_) return;
        digest_.update(piece);
        for (std::size_t at = 0; at < piece.size();) {
            const ssize_t n = ::write(file_.get(), piece.data() + at, piece.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                return;
            }
            at += static_cast<std::size_t>(n);
        }
    }

    // The digest once the file is closed whole; GitError under `label` when it could not be.
    std::string finish(const std::string& label) {
        if (!error_ && ::close(file_.release()) != 0) error_ = errno;
        if (error_)
            throw GitError::commandFailed(
                label, 1, "cannot write " + path_ + ": " + std::generic_category().message(error_));
        return digest_.hex();
    }

private:
    std::string path_;
    UniqueFd file_;
    TransferBundleDigest digest_;
    int error_ = 0;
};

// The digest of a bundle git wrote itself, read back in pieces of 1 MiB.
std::string transferBundleFileDigest(const std::string& path, const std::string& label) {
    const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) throw GitError::commandFailed(label, 1, "cannot read " + path);
    TransferBundleDigest digest;
    std::vector<char> buffer(std::size_t(1) << 20);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw GitError::commandFailed(label, 1, "cannot read " + path);
        if (n == 0) break;
        digest.update(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
    }
    return digest.hex();
}

} // namespace

std::vector<std::string> GitWorktreeManager::presentSHAs(const std::vector<std::string>& ids,
                                                         const Project& project, std::stop_token cancel) {
    return presentSHAs(ids, project.rootPath, cancel);
}

std::vector<std::string> GitWorktreeManager::presentSHAs(const std::vector<std::string>& ids,
                                                         const std::string& repo,
                                                         const std::stop_token& cancel) const {
    std::vector<std::string> present;
    for (const auto& id : ids) {
        if (!isFullCommitID(id)) continue;
        const auto found =
            git.run({"cat-file", "-e", id + "^{commit}"}, repo, {}, GitRunner::defaultTimeout, cancel);
        if (found.ok()) present.push_back(id);
    }
    return present;
}

std::string GitWorktreeManager::createTransferBundle(const Worktree& worktree, const Project& project,
                                                     const std::vector<std::string>& haveSHAs,
                                                     const std::string& destination, std::stop_token cancel) {
    requireTransferBranch(worktree.branch);
    const std::string& root = project.rootPath;
    const std::string target = absolutePath(destination);
    std::error_code ignored;
    fs::remove_all(target, ignored);

    const auto present = presentSHAs(haveSHAs, root, cancel);
    const std::string label = "git bundle create " + worktree.branch;
    // git writes "-" to its standard output only from the top of a work tree (below it, this
    // git takes the name for a file there); elsewhere it writes the file, read again to be hashed.
    const bool streamed = fs::exists(fs::path(root) / ".git", ignored);
    // What travels is random more often than not (built assets, archives) and is packed once to
    // be read once: at git's default level the packing took most of a large move, for a bundle
    // hardly smaller.
    std::vector<std::string> whole{"-c",
                                   "pack.compression=1",
                                   "bundle",
                                   "create",
                                   streamed ? std::string("-") : target,
                                   "--end-of-options",
                                   "refs/heads/" + worktree.branch};
    std::vector<std::string> thin = whole;
    for (const auto& id : present)
        thin.push_back("^" + id);

    if (!streamed) {
        // Fails when the receiver has the tip already: nothing would be left to bundle.
        if (present.empty() || !git.run(thin, root, {}, GitRunner::defaultTimeout, cancel).ok()) {
            const auto full = git.run(whole, root, {}, GitRunner::defaultTimeout, cancel);
            if (!full.ok()) throw GitError::commandFailed(label, full.status, full.stderr);
        }
        return transferBundleFileDigest(target, label);
    }
    TransferBundleSink sink(target);
    const std::function<void(std::span<const char>)> onOutput = [&sink](std::span<const char> piece) {
        sink.take(piece);
    };
    if (!present.empty()) {
        if (git.runStreaming(thin, root, {}, onOutput, GitRunner::defaultTimeout, cancel).ok())
            return sink.finish(label);
        // git wrote the bundle's opening lines before it found nothing left to bundle.
        sink.restart();
    }
    const auto full = git.runStreaming(whole, root, {}, onOutput, GitRunner::defaultTimeout, cancel);
    if (!full.ok()) throw GitError::commandFailed(label, full.status, full.stderr);
    return sink.finish(label);
}

Worktree GitWorktreeManager::createFromTransfer(const std::string& bundle, const std::string& branch,
                                                const std::string& baseSHA, const std::string& destPath,
                                                const Project& project, std::stop_token cancel) {
    requireTransferBranch(branch);
    if (!isFullCommitID(baseSHA))
        throw GitError::baseResolutionFailed(baseSHA, "'" + baseSHA + "' is not a full commit id.");
    const std::string& root = project.rootPath;
    const std::string source = absolutePath(bundle);
    // The chat's branch is checked out here: its hooks are the chat's, the checkout's are the user's.
    const GitRunner hooked = hookedGit(project, cancel);
    auto run = [&](const std::vector<std::string>& arguments) {
        return hooked.run(arguments, root, {}, GitRunner::defaultTimeout, cancel);
    };

    const auto verified = run({"bundle", "verify", source});
    if (!verified.ok()) throw GitError::commandFailed("git bundle verify", verified.status, verified.stderr);

    // An existing branch the fetch fast-forwards is put back on this tip if the worktree
    // cannot be added, rather than deleted with the work it held before.
    const std::string oldTip = branchTip(git, branch, root, cancel);
    const std::string ref = "refs/heads/" + branch;
    const auto fetched = run({"fetch", "--end-of-options", source, ref + ":" + ref});
    if (!fetched.ok()) throw GitError::commandFailed("git fetch <bundle>", fetched.status, fetched.stderr);

    const fs::path parent = fs::path(destPath).parent_path();
    if (!parent.empty()) fs::create_directories(parent);

    const auto added = run({"worktree", "add", "--end-of-options", destPath, branch});
    if (!added.ok()) {
        try {
            if (oldTip.empty())
                run({"branch", "-D", "--end-of-options", branch});
            else
                run({"update-ref", ref, oldTip});
        } catch (const GitError&) {
            logDroppedError(LogCategory::git, "Could not put back the branch " + branch);
        } catch (const GitRunCancelled&) {
        }
        throw GitError::commandFailed("git worktree add " + destPath, added.status, added.stderr);
    }
    return Worktree{SessionID(""), destPath, branch, baseSHA, now()};
}

void GitWorktreeManager::discardAfterTransfer(const Worktree& worktree, const Project& project,
                                              std::stop_token cancel) {
    discard(worktree, project, true, cancel);
}

void GitWorktreeManager::checkBranchDeletable(const std::string& branch, const std::string& root,
                                              const std::stop_token& cancel) const {
    const std::string ref = "refs/heads/" + branch;
    // for-each-ref takes the name as a pattern, not a revision, so no name can be an option
    // or an expression here; the exact line is picked from what it lists.
    const auto listed = worktree_steps::exactOutput(
        git, {"for-each-ref", "--format=%(refname)%00%(objectname)%00%(upstream)", "--end-of-options", ref},
        root, cancel);
    std::string tip;
    std::string upstream;
    bool found = false;
    std::size_t start = 0;
    while (start < listed.size()) {
        auto end = listed.find('\n', start);
        if (end == std::string::npos) end = listed.size();
        const auto fields = worktree_steps::nulFields(std::string_view(listed).substr(start, end - start));
        if (fields.size() >= 2 && fields[0] == ref) {
            found = true;
            tip = fields[1];
            if (fields.size() >= 3) upstream = fields[2];
            break;
        }
        start = end + 1;
    }
    const std::string label = "git branch -d " + branch;
    if (!found) throw GitError::commandFailed(label, 1, "error: branch '" + branch + "' not found.");

    // git measures a branch against its upstream when that still exists, else against HEAD.
    std::string reference = "HEAD";
    if (!upstream.empty() && git.run({"rev-parse", "--verify", "--quiet", upstream + "^{commit}"}, root, {},
                                     GitRunner::defaultTimeout, cancel)
                                 .ok())
        reference = upstream;
    const auto merged =
        git.run({"merge-base", "--is-ancestor", tip, reference}, root, {}, GitRunner::defaultTimeout, cancel);
    if (!merged.ok())
        throw GitError::commandFailed(label, merged.status == 0 ? 1 : merged.status,
                                      "error: the branch '" + branch + "' is not fully merged.");
}

} // namespace morvane
