/*
 * Commits chosen paths of a shared git checkout for a session and remembers, by session, which
 * object a path had in HEAD when that session last landed or was granted it. The entry points hop
 * onto the strand, where given paths are reduced to names relative to the trunk, while git runs on
 * blocking_. Landing and re-grounding hold the same gate around their work on HEAD; a pre-land
 * hook runs before the gate is taken. A landing hands object ids back to the strand, and a later
 * re-grounding compares HEAD with them to report files that changed in between.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Platform/Check.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Trunk/SkerrowPreLandHook.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "MorvaneProtocol/Text.h"
#include "SkerrowTrunkSupport.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using skerrow::Arguments;
using Hashes = std::map<std::string, std::string>;

// The trailing space is part of the prefix because the session id is appended directly: id s1
// gives "Morvane-Session: s1".
constexpr std::string_view sessionTrailerPrefix = "Morvane-Session: ";
constexpr auto retryPause = std::chrono::milliseconds(60);
constexpr int mostCommitAttempts = 3;
// Past this many bytes of paths the list goes to git in a file rather than as arguments, which
// the system caps.
constexpr std::size_t largestPathArguments = 32u << 10;

SkerrowPreLandHook::Timing hookTiming() {
    SkerrowPreLandHook::Timing timing;
    timing.timeout = std::chrono::seconds(SkerrowTrunk::prelandTimeoutSeconds);
    return timing;
}

// Counts one extra byte per path for its terminator: "a.txt" and "src/b.cpp" give 6 + 10 = 16.
// PathArguments and headObjects both compare this sum with largestPathArguments, so they switch to
// their long-list form at the same size; a sum exactly at the limit still goes as arguments.
std::size_t totalBytes(const std::vector<std::string>& paths) {
    std::size_t bytes = 0;
    for (const auto& path : paths)
        bytes += path.size() + 1;
    return bytes;
}

std::string commaJoined(const std::vector<std::string>& paths) {
    return text::joined(paths, ",");
}

// The paths as git should see them: relative to the trunk's top, each once, in the order given.
// An agent reports paths as it sees them ("./a", "dir/", absolute ones); a path that leaves the
// trunk is not the trunk's to commit.
std::vector<std::string> trunkRelative(const fs::path& trunkPath, const std::vector<std::string>& given,
                                       std::vector<std::string>& outside) {
    // Without trailing slashes the elements of top line up with those of an absolute path below
    // it. The size test keeps a trunk at "/" from turning into empty text.
    std::string topText = trunkPath.lexically_normal().generic_string();
    while (topText.size() > 1 && topText.back() == '/')
        topText.pop_back();
    const fs::path top(topText);

    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const auto& raw : given) {
        if (raw.empty()) continue;
        fs::path path(raw);
        // The work is purely lexical: links are not followed and the files need not exist, so a
        // deleted path can still be landed. With top "/w/trunk", "/w/trunk/src/x.c" becomes
        // "src/x.c" and "/w/other/y" becomes "../other/y", which the test below turns away. A
        // relative path is taken as starting at the trunk, not at the process's working directory.
        if (path.is_absolute()) path = path.lexically_normal().lexically_relative(top);
        std::string relative = path.lexically_normal().generic_string();
        while (!relative.empty() && relative.back() == '/')
            relative.pop_back();
        if (relative.empty() && !fs::path(raw).is_absolute()) continue;
        // lexically_relative gives an empty path when the two cannot be related, such as an
        // absolute path against a relative trunk, and that counts as outside. The slash in "../"
        // matters: a file named "..notes" inside the trunk is kept.
        if (relative.empty() || relative == "." || relative == ".." || relative.starts_with("../")) {
            // The trunk's own folder is no file either.
            if (relative != ".") outside.push_back(raw);
            continue;
        }
        // Spellings are compared after normalizing, so "b", "./a", "a" give "b", "a".
        if (seen.insert(relative).second) paths.push_back(std::move(relative));
    }
    return paths;
}

// Where git reads the paths from: after "--", or from a NUL-separated file for a long list. The
// file is removed with this object.
class PathArguments {
public:
    explicit PathArguments(const std::vector<std::string>& paths) {
        if (totalBytes(paths) <= largestPathArguments) {
            arguments_ = {"--"};
            arguments_.insert(arguments_.end(), paths.begin(), paths.end());
            return;
        }
        std::string pattern = (fs::temp_directory_path() / "morvane-skerrow-paths-XXXXXX").string();
        UniqueFd fd(::mkstemp(pattern.data()));
        if (!fd.valid())
            throw GitError::spawnFailed("could not write the path list: " + std::string(strerror(errno)));
        // Stored only after mkstemp has replaced the X's in the buffer, so that git and the
        // destructor both use the real file name.
        file_ = pattern;
        std::string list;
        for (const auto& path : paths) {
            list += path;
            list += '\0';
        }
        // A write may take fewer bytes than asked: if 30000 of 50000 go out, the next round sends
        // the remaining 20000 from that offset. An interrupted call is repeated, and a result of
        // zero counts as failure so that the loop cannot spin.
        std::size_t written = 0;
        while (written < list.size()) {
            const ssize_t n = ::write(fd.get(), list.data() + written, list.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw GitError::spawnFailed("could not write the path list: " + std::string(strerror(errno)));
            written += static_cast<std::size_t>(n);
        }
        // With NUL as separator, a newline or a quote in a file name stays part of the name. No
        // "--" is needed, as no path stands on the command line.
        arguments_ = {"--pathspec-from-file=" + file_, "--pathspec-file-nul"};
    }
    // A copy would share file_, and whichever object went first would remove the list while the
    // other still pointed git at it.
    PathArguments(const PathArguments&) = delete;
    PathArguments& operator=(const PathArguments&) = delete;
    // file_ is empty when the paths travel as arguments, so there is nothing to remove. The error
    // code form keeps a failed removal from throwing out of a destructor.
    ~PathArguments() {
        if (file_.empty()) return;
        std::error_code ignored;
        fs::remove(file_, ignored);
    }

    // The paths must come last, since git reads everything after "--" as a path. In the file form
    // the result merely names the file, so this object has to outlive every command built from it;
    // commitPaths keeps it through all its attempts.
    Arguments after(Arguments command) const {
        command.insert(command.end(), arguments_.begin(), arguments_.end());
        return command;
    }

private:
    Arguments arguments_;
    std::string file_;
};

// The object each path names in the trunk's HEAD; a path HEAD does not hold maps to empty text.
Hashes headObjects(const GitRunner& git, const std::string& trunk, const std::vector<std::string>& paths) {
    // Entering the asked paths first gives each one a result even if git does not list it, and
    // lets the loop below drop entries nobody asked for.
    Hashes hashes;
    for (const auto& path : paths)
        hashes[path];
    Arguments listing = {"ls-tree", "-z", "--full-tree", "HEAD"};
    if (totalBytes(paths) <= largestPathArguments) {
        listing.push_back("--");
        listing.insert(listing.end(), paths.begin(), paths.end());
    } else {
        // A list too long for arguments is answered by reading the whole tree and picking from it.
        // The flag -t adds the folders themselves to the recursive listing, so a path that names a
        // folder still finds its tree object, as it does in the short form.
        listing.insert(listing.begin() + 2, {"-r", "-t"});
    }
    GitCommandResult result;
    try {
        result = git.run(listing, trunk, skerrow::literalPaths);
    } catch (const GitError&) {
        logDroppedError(LogCategory::skerrow, "skerrow could not read HEAD's objects in " + trunk);
        return hashes;
    }
    if (!result.ok()) return hashes;
    std::string_view rest = result.stdout;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // "<mode> <type> <object>\t<path>"
        const std::size_t tab = entry.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string_view meta = entry.substr(0, tab);
        const std::size_t space = meta.rfind(' ');
        if (space == std::string_view::npos) continue;
        if (auto found = hashes.find(std::string(entry.substr(tab + 1))); found != hashes.end())
            found->second = std::string(meta.substr(space + 1));
    }
    return hashes;
}

// Carries a landing's outcome from the blocking thread to the strand, where the session's known
// objects may be changed.
struct LandingRun {
    SkrLandResult result;
    // Set for `landed` and `noop`: what the chat now knows of its paths.
    std::optional<Hashes> observed;
};

// Puts the whole thread to sleep, so it belongs in work given to blocking_ and not on the strand.
// The gate stays held meanwhile.
void pause() {
    std::this_thread::sleep_for(retryPause);
}

// One landing, run while the caller holds the gate.
LandingRun commitPaths(const GitRunner& git, const ProjectCloner::Credentials& credentials,
                       const std::string& trunk, const std::string& session,
                       const std::vector<std::string>& paths, const std::string& message) {
    const skerrow::CommitConfiguration config(credentials);
    const PathArguments pathArguments(paths);
    // Staging comes first because a commit limited to paths does not know an untracked file; -A
    // also stages deletions.
    const Arguments add = pathArguments.after({"add", "-A"});
    // The paths name what the commit takes, as they are in the checkout: whatever else the shared
    // checkout holds, staged or not, stays out of it.
    const Arguments commit = pathArguments.after(
        config.arguments({"commit", "-m", message, "--trailer", std::string(sessionTrailerPrefix) + session,
                          "--trailer", SkerrowTrunk::coauthorTrailer()}));
    const GitRunner::Environment commitEnv = config.environment(skerrow::literalPaths);

    // The loop ends only by returning. With a lock that never clears, attempts 1 and 2 each pause
    // 60 ms and go round again, and attempt 3 returns the failure. The lock notes start afresh in
    // each round, so a lock that has gone does not explain a later refusal.
    for (int attempt = 1;; ++attempt) {
        // The commit decides; only a lock that kept the paths from being staged is kept in mind.
        bool stagingLocked = false;
        std::string stagingSaid;
        try {
            GitCommandResult staged = git.run(add, trunk, skerrow::literalPaths);
            if (!staged.ok() && staged.stderr.find("index.lock") != std::string::npos) {
                stagingLocked = true;
                stagingSaid = std::move(staged.stderr);
            }
        } catch (const GitError&) {
        }
        GitCommandResult committed;
        try {
            committed = git.run(commit, trunk, commitEnv);
        } catch (const std::exception&) {
            // An exception means there is no git result to judge, so it is retried within the same
            // count as a held lock.
            if (attempt < mostCommitAttempts) {
                pause();
                continue;
            }
            logError(LogCategory::skerrow, "skerrow land FAILED session=" + session +
                                               " paths=" + commaJoined(paths) + " stderr=git did not run");
            return {SkrLandResult::failed("git did not run"), std::nullopt};
        }
        if (!committed.ok()) {
            // Both streams are searched because git reports "nothing to commit" on standard output
            // and a held lock on standard error. The matches rely on git's English wording.
            const std::string said = committed.stdout + committed.stderr;
            if (said.find("nothing to commit") != std::string::npos ||
                said.find("no changes added") != std::string::npos)
                return {SkrLandResult::noop(), headObjects(git, trunk, paths)};
            const bool commitLocked = said.find("index.lock") != std::string::npos;
            if ((commitLocked || stagingLocked) && attempt < mostCommitAttempts) {
                pause();
                continue;
            }
            // A new path the lock kept out of the index is unknown to the commit; the lock is
            // the reason. A commit refused by a hook that wrote only to its standard output
            // still says why.
            const std::string why = stagingLocked && !commitLocked ? stagingSaid
                                    : committed.stderr.empty()     ? committed.stdout
                                                                   : committed.stderr;
            logError(LogCategory::skerrow, "skerrow land FAILED session=" + session +
                                               " paths=" + commaJoined(paths) + " stderr=" + why);
            return {SkrLandResult::failed(why), std::nullopt};
        }
        // The commit exists by now, so failing to read its id does not undo the landing: the
        // result is still landed, with an empty id.
        std::string sha;
        try {
            sha = text::trimmed(git.run({"rev-parse", "HEAD"}, trunk).stdout);
        } catch (const GitError&) {
            logDroppedError(LogCategory::skerrow, "skerrow land could not read HEAD in " + trunk);
        }
        // Read while the gate is still held, so no other gated landing can move HEAD between the
        // commit and this reading.
        Hashes observed = headObjects(git, trunk, paths);
        logNotice(LogCategory::skerrow,
                  "skerrow land session=" + session + " paths=" + commaJoined(paths) + " sha=" + sha);
        return {SkrLandResult::landed(std::move(sha)), std::move(observed)};
    }
}

// Paths of the checkout that differ from HEAD (staged or not, deletions included) or are
// untracked and not ignored.
std::set<std::string> dirtyPaths(const GitRunner& git, const std::string& trunk) {
    std::set<std::string> dirty;
    // Without rename detection, a staged move of old.c to new.c lists both names, so the deletion
    // is landed as well as the new file.
    for (const Arguments& listing : {Arguments{"diff", "--name-only", "-z", "--no-renames", "HEAD", "--"},
                                     Arguments{"ls-files", "--others", "--exclude-standard", "-z"}}) {
        GitCommandResult result;
        try {
            result = git.run(listing, trunk);
        } catch (const GitError&) {
            logDroppedError(LogCategory::skerrow, "skerrow could not list the changes in " + trunk);
            continue;
        }
        // The listings stand alone: if one fails, the paths found by the other are still returned.
        if (!result.ok()) continue;
        std::string_view rest = result.stdout;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\0');
            // A last entry without a closing NUL is still taken, since substr then runs to the end
            // of the text.
            if (end != 0) dirty.emplace(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return dirty;
}

} // namespace

// The strand takes the place of a lock for landing_. Work running on blocking_ must not call this;
// it returns its findings and the coroutine stores them.
SkerrowTrunk::LandingState& SkerrowTrunk::landingState() {
    MORVANE_CHECK_ON_STRAND(HeldStrand{strand_});
    return landing_;
}

// ---------------------------------------------------------------------------------------------
// Landing.

asio::awaitable<SkrLandResult> SkerrowTrunk::land(fs::path trunkPath, SessionID session,
                                                  std::vector<std::string> paths, std::string message,
                                                  std::optional<std::string> prelandHook) {
    // The coroutine takes a shared pointer and its arguments by value, so the trunk and the data
    // outlive its suspensions. The trunk must itself be owned by a shared_ptr for shared_from_this
    // to work.
    co_return co_await onStrand(strand_, &landOnStrand, shared_from_this(), std::move(trunkPath),
                                std::move(session), std::move(paths), std::move(message),
                                std::move(prelandHook));
}

asio::awaitable<SkrLandResult> SkerrowTrunk::landOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                          fs::path trunkPath, SessionID session,
                                                          std::vector<std::string> given, std::string message,
                                                          std::optional<std::string> prelandHook) {
    std::vector<std::string> outside;
    std::vector<std::string> paths = trunkRelative(trunkPath, given, outside);
    if (!outside.empty())
        logNotice(LogCategory::skerrow, "skerrow land ignored paths outside the trunk session=" +
                                            session.rawValue() + " paths=" + commaJoined(outside));
    // This return must stay ahead of the git commands: with no paths after "--", "add -A" would
    // stage the whole checkout and the commit would take everything staged.
    if (paths.empty()) co_return SkrLandResult::noop();

    if (prelandHook) {
        // Outside the gate: a slow hook holds up only its own landing.
        const SkerrowPreLandHook::Run check = co_await SkerrowPreLandHook::run(
            *prelandHook, trunkPath, paths, self->services_.credentials, self->services_.settings,
            self->strand_, self->blocking_, hookTiming());
        // A rejection returns before the gate is taken and before anything is staged, so there is
        // nothing to undo. A silent hook still yields a reason.
        if (!check.passed) {
            logNotice(LogCategory::skerrow, "skerrow preland REJECT session=" + session.rawValue() +
                                                " paths=" + commaJoined(paths));
            co_return SkrLandResult::rejected(check.output.empty() ? "pre-land check failed" : check.output);
        }
    }
    co_return co_await landGated(self, std::move(trunkPath), std::move(session), std::move(paths),
                                 std::move(message));
}

// Expects a non-empty list of names relative to the trunk. The lambda and the await around it both
// turn exceptions into a failed result, so control reaches releaseGate; a gate left held would
// block later landings, re-groundings and promotions.
asio::awaitable<SkrLandResult> SkerrowTrunk::landGated(std::shared_ptr<SkerrowTrunk> self, fs::path trunkPath,
                                                       SessionID session, std::vector<std::string> paths,
                                                       std::string message) {
    co_await acquireGate(self);
    // The lambda runs on another thread, so it gets its own copies, taken here on the strand, and
    // does not reach into the trunk object.
    auto work = [git = self->git_, credentials = self->services_.credentials, trunk = trunkPath.string(),
                 id = session.rawValue(), paths, message] {
        try {
            return commitPaths(git, credentials, trunk, id, paths, message);
        } catch (const std::exception&) {
            logDroppedError(LogCategory::skerrow, "skerrow land failed in " + trunk);
            return LandingRun{SkrLandResult::failed("git did not run"), std::nullopt};
        }
    };
    LandingRun run;
    try {
        run = co_await runOn(self->blocking_, skerrow::blocking(std::move(work)));
    } catch (const std::exception&) {
        run = LandingRun{SkrLandResult::failed("git did not run"), std::nullopt};
    }
    // Merges into what the session already knew: with a=1 and b=2 known, landing a as 3 leaves a=3
    // and b=2. The session's own commit is thereby not reported to it later as a change.
    if (run.observed) {
        auto& known = self->landingState().observed[session];
        for (auto& [path, hash] : *run.observed)
            known[path] = std::move(hash);
    }
    self->releaseGate();
    co_return std::move(run.result);
}

asio::awaitable<std::vector<std::string>> SkerrowTrunk::landResidue(fs::path trunkPath, SessionID session,
                                                                    std::set<std::string> excluding,
                                                                    std::string message) {
    co_return co_await onStrand(strand_, &landResidueOnStrand, shared_from_this(), std::move(trunkPath),
                                std::move(session), std::move(excluding), std::move(message));
}

asio::awaitable<std::vector<std::string>>
SkerrowTrunk::landResidueOnStrand(std::shared_ptr<SkerrowTrunk> self, fs::path trunkPath, SessionID session,
                                  std::set<std::string> excluding, std::string message) {
    // The listing is taken without the gate, so a path may be landed by someone else before its
    // turn. Its own landing then ends as a noop and it is missing from the returned list.
    auto listing = [git = self->git_, trunk = trunkPath.string()] { return dirtyPaths(git, trunk); };
    std::set<std::string> dirty;
    try {
        dirty = co_await runOn(self->blocking_, skerrow::blocking(std::move(listing)));
    } catch (const std::exception&) {
        logDroppedError(LogCategory::skerrow, "skerrow landResidue could not list " + trunkPath.string());
    }
    // The exclusions come from agents' reports, in whatever form they named the paths.
    std::vector<std::string> outside;
    const std::vector<std::string> excluded =
        trunkRelative(trunkPath, std::vector<std::string>(excluding.begin(), excluding.end()), outside);
    for (const auto& path : excluded)
        dirty.erase(path);
    // The names as given are erased too, because git lists an untracked nested repository with a
    // trailing slash: "sub/" would not match the normalized "sub".
    for (const auto& path : excluding)
        dirty.erase(path);

    std::vector<std::string> landed;
    // Goes straight to landGated, so no pre-land hook runs here, and the names need no reducing as
    // git already gives them relative to the trunk. Three dirty paths become up to three commits
    // with the same message, in sorted order.
    for (const auto& path : dirty) {
        if (path.empty()) continue;
        // Each path takes the gate on its own, so other trunk work may run between two of them.
        std::vector<std::string> one = {path};
        // landGated takes its arguments by value and they are moved in, so fresh copies are made
        // for each round.
        fs::path trunk = trunkPath;
        SessionID chat = session;
        std::string text = message;
        const SkrLandResult result =
            co_await landGated(self, std::move(trunk), std::move(chat), std::move(one), std::move(text));
        // A path that failed or had nothing to commit is left out of the list without stopping the
        // remaining ones.
        if (result.kind == SkrLandResult::Kind::landed) landed.push_back(path);
    }
    co_return landed;
}

// ---------------------------------------------------------------------------------------------
// Re-grounding at a grant.

asio::awaitable<LockUpdateResult> SkerrowTrunk::regroundOnGrant(fs::path trunkPath, SessionID session,
                                                                std::vector<std::string> files) {
    co_return co_await onStrand(strand_, &regroundOnStrand, shared_from_this(), std::move(trunkPath),
                                std::move(session), std::move(files));
}

asio::awaitable<LockUpdateResult> SkerrowTrunk::regroundOnStrand(std::shared_ptr<SkerrowTrunk> self,
                                                                 fs::path trunkPath, SessionID session,
                                                                 std::vector<std::string> given) {
    std::vector<std::string> outside;
    const std::vector<std::string> files = trunkRelative(trunkPath, given, outside);
    if (files.empty()) co_return LockUpdateResult{};

    // Holding the gate keeps a landing from moving HEAD while the objects are read and compared.
    co_await acquireGate(self);
    auto reading = [git = self->git_, trunk = trunkPath.string(), files] {
        return headObjects(git, trunk, files);
    };
    Hashes current;
    bool read = true;
    try {
        current = co_await runOn(self->blocking_, skerrow::blocking(std::move(reading)));
    } catch (const std::exception&) {
        // After a failed read the known objects stay as they were, so the next grant still
        // compares against the last good state.
        read = false;
        logDroppedError(LogCategory::skerrow, "skerrow reground could not read " + trunkPath.string());
    }
    LockUpdateResult result;
    if (read) {
        auto& known = self->landingState().observed[session];
        std::vector<std::string> changed;
        for (const auto& file : files) {
            const std::string& now = current[file];
            // With a.c known as 11 and HEAD now holding a.c as 22 and b.c as 33, only a.c is
            // reported: b.c has no earlier value, so it is merely recorded. A file deleted from
            // HEAD compares as empty text and counts as changed.
            if (auto before = known.find(file); before != known.end() && before->second != now)
                changed.push_back(file);
            // Recorded after the comparison, so a change is reported once and the next grant
            // starts from the new object.
            known[file] = now;
        }
        if (!changed.empty()) {
            logNotice(LogCategory::skerrow,
                      "skerrow reground session=" + session.rawValue() + " files=" + commaJoined(changed));
            result = LockUpdateResult{LockUpdateResult::Kind::changed, std::move(changed), {}};
        }
    }
    // Reached after a failed read as well, since the catch above does not return.
    self->releaseGate();
    co_return result;
}

asio::awaitable<void> SkerrowTrunk::forget(SessionID session) {
    co_await onStrand(strand_, &forgetOnStrand, shared_from_this(), std::move(session));
}

asio::awaitable<void> SkerrowTrunk::forgetOnStrand(std::shared_ptr<SkerrowTrunk> self, SessionID session) {
    // With its record gone, the session's next grant treats its files as seen for the first time
    // and reports none of them as changed.
    self->landingState().observed.erase(session);
    co_return;
}

} // namespace morvane
