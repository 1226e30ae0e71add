/*
 * Rebuilds on this computer what the Daveva streams of a project hold: a session's git worktree,
 * or a transcript file. Both paths bring the project's UUID to one spelling, fetch its keys, pick
 * a starting manifest and walk its parents back to the first one. For a worktree the packs are
 * then imported oldest first, the branch is created or matched, and a new checkout is moved to the
 * snapshot's trees. For a transcript the decrypted segments are joined in memory and written in
 * one go. Git commands and the file writing block, so they are handed to the executor through
 * callOn.
 */
#include "MorvaneCore/Daveva/DavevaRestore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "MorvaneCore/Daveva/DavevaFileWrite.h"
#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaRestoreError.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Passed to GitRunner with each git command below, so the index-pack of a large pack has to finish
// within the same limit as a short rev-parse.
constexpr double davevaRestoreTimeout = 120;

// Heads are looked up by a key that contains this text, and the store builds its keys with
// parseUUIDString too. Using the caller's own spelling instead could miss a head that is there.
std::string davevaRestoreUUID(std::string_view projectUUID) {
    std::optional<std::string> uuid = parseUUIDString(projectUUID);
    if (!uuid) throw std::invalid_argument("A Daveva project is named by a UUID");
    return std::move(*uuid);
}

// A folder of its own (0700) under the system's temporary folder, removed with everything in it
// when the object goes: a file made in it cannot be raced or replaced through a link by another
// user of the shared temporary folder.
class DavevaRestoreScratch {
public:
    // mkdtemp puts the real name into the buffer it is given, so `pattern` has to be a writable
    // string and is read again afterwards. If it fails, no folder exists and the destructor does
    // not run.
    DavevaRestoreScratch() {
        std::string pattern = (fs::temp_directory_path() / "daveva-restore-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "Could not create a temporary folder");
        folder_ = pattern;
    }
    // The overload with an error code is used because this also runs while an exception unwinds,
    // where a second one would end the program.
    ~DavevaRestoreScratch() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    // A copy would name the same folder, and whichever object went first would remove it under the
    // other.
    DavevaRestoreScratch(const DavevaRestoreScratch&) = delete;
    DavevaRestoreScratch& operator=(const DavevaRestoreScratch&) = delete;

    const fs::path& folder() const { return folder_; }

    // A new file holding `bytes`, named `prefix`, six random characters and `suffix`.
    fs::path write(const std::string& prefix, const std::string& suffix,
                   std::span<const std::uint8_t> bytes) {
        // mkstemps wants the six X directly before the suffix and the suffix's length beside it:
        // "daveva-restore-XXXXXX.pack" goes with 5. It replaces the X in `name`, which is then the
        // path returned.
        std::string name = (folder_ / (prefix + "XXXXXX" + suffix)).string();
        const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not create " + name);
        if (!davevaWriteAll(fd, bytes)) {
            // Saved first, since close may set errno itself and the message would then give the
            // wrong reason.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "Could not write " + name);
        }
        // Some file systems report a failed write only here, so a file counts as written once
        // close has succeeded.
        if (::close(fd) != 0)
            throw std::system_error(errno, std::generic_category(), "Could not write " + name);
        return name;
    }

private:
    fs::path folder_;
};

// Blocking: the pack through a temporary file into git's index-pack in `repo`.
GitCommandResult davevaRestoreIndexPack(const GitRunner& git, const std::string& repo,
                                        std::span<const std::uint8_t> pack) {
    // Lives until git has returned: it holds both the pack that git reads and the file that takes
    // its output. Both go with it on every way out, exceptions included.
    DavevaRestoreScratch scratch;
    const fs::path file = scratch.write("daveva-restore-", ".pack", pack);
    // index-pack names the stored pack on its standard output; kept off the application's own.
    return git.runRedirected({"index-pack", "--fix-thin", "--stdin"}, repo, {}, file,
                             scratch.folder() / "out", davevaRestoreTimeout);
}

// Blocking: replaces the file at `to` with `bytes`, making its folder first.
void davevaRestoreWriteFile(const fs::path& to, std::span<const std::uint8_t> bytes) {
    // A bare file name has an empty parent path, and there is no folder to make for it.
    if (to.has_parent_path()) fs::create_directories(to.parent_path());
    // Transcripts carry what the agent read and wrote: readable by the user alone.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not write " + to.string());
    if (!davevaWriteAll(fd, bytes)) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "Could not write " + to.string());
    }
    if (::close(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "Could not write " + to.string());
}

} // namespace

// The coroutines behind the public methods. Those that take `self` by value keep their own copy in
// the coroutine frame. Those that take it by reference (run, checked, validBranch, applyAll) rely
// on the caller's frame, so a caller must await them before it ends.
struct DavevaRestore::Bodies {
    using Chain = std::vector<ChainLink>;

    // An unset provider and a provider without a key for this project end the same way, as
    // KeyMissing. materialize and transcript call this before they read any head, so a missing key
    // stops them with nothing changed.
    static DavevaCrypto crypto(const DavevaRestore& self, const std::string& uuid) {
        std::optional<DavevaCrypto::KeyRing> key =
            self.keyProvider_ ? self.keyProvider_(uuid) : std::optional<DavevaCrypto::KeyRing>{};
        if (!key) throw DavevaRestoreError(DavevaRestoreError::KeyMissing{uuid});
        return DavevaCrypto(*key);
    }

    // A command that git ends with an error comes back as a result whose ok() is false, which lets
    // callers treat "not found" as an answer. The lambda owns its copies of the runner, the
    // arguments and the folder, so nothing in it refers to this frame.
    static asio::awaitable<GitCommandResult> run(const DavevaRestore& self,
                                                 std::vector<std::string> arguments, std::string folder) {
        auto running = callOn(
            self.executor_, [git = self.git_, arguments = std::move(arguments), folder = std::move(folder)] {
                return git.run(arguments, folder, {}, davevaRestoreTimeout);
            });
        co_return co_await std::move(running);
    }

    // For steps that must succeed: the callers here drop the returned text and look at no exit
    // status, so they count on a failure reaching them as an exception.
    static asio::awaitable<std::string> checked(const DavevaRestore& self, std::vector<std::string> arguments,
                                                std::string folder) {
        auto running = callOn(
            self.executor_, [git = self.git_, arguments = std::move(arguments), folder = std::move(folder)] {
                return git.checked(arguments, folder, {}, {0}, davevaRestoreTimeout);
            });
        co_return co_await std::move(running);
    }

    // A short branch name git accepts, that no option parser could take for an option.
    static asio::awaitable<bool> validBranch(const DavevaRestore& self, std::string branch,
                                             std::string folder) {
        // Answered without git: "-D" is refused here. Other names are tested as the full
        // reference, "topic/a" as "refs/heads/topic/a", which is also the form looked up later.
        if (branch.empty() || branch.starts_with("-")) co_return false;
        auto checking = run(self, {"check-ref-format", "refs/heads/" + branch}, std::move(folder));
        const GitCommandResult result = co_await std::move(checking);
        co_return result.ok();
    }

    // Returns the manifests from the oldest to the one asked for: if C has parent B and B has
    // parent A, starting at C gives A, B, C. The result has at least one link, because the loop
    // either stores a manifest before it can stop or throws. Callers use back() on that ground.
    static asio::awaitable<Chain> chain(DavevaRestore self, std::string from, std::string uuid) {
        Chain links;
        std::string cursor = std::move(from);
        // Each manifest's ID is the hash of content that names its parent, so the walk cannot
        // come back to a manifest it has seen: it ends at the first one without a parent.
        for (;;) {
            auto reading = self.store_->manifest(uuid, cursor);
            std::optional<DavevaManifest> manifest = co_await std::move(reading);
            // One gap anywhere ends the whole walk. Later packs and segments build on earlier
            // ones, so a chain with a hole cannot be used in part.
            if (!manifest) throw DavevaRestoreError(DavevaRestoreError::MissingManifest{cursor});
            // Copied out before the next line moves the manifest away.
            std::optional<std::string> parent = manifest->parentManifest;
            links.push_back(ChainLink{std::move(cursor), std::move(*manifest)});
            if (!parent) break;
            cursor = std::move(*parent);
        }
        std::reverse(links.begin(), links.end());
        co_return links;
    }

    // Imports the pack of one manifest. What a thin pack leaves out must already be in `repo`, so
    // the manifests before it have to be applied first.
    static asio::awaitable<void> apply(DavevaRestore self, DavevaManifest manifest, DavevaCrypto crypto,
                                       std::string repo) {
        // Manifests of another kind, or without shards, carry no objects for git and count as
        // done.
        if (manifest.payloadKind != DavevaPayloadKind::gitPack || manifest.shards.empty()) co_return;
        auto assembling =
            DavevaPayload::assemble(std::move(manifest.shards), manifest.project.uuid, crypto, *self.store_);
        std::vector<std::uint8_t> pack = co_await std::move(assembling);
        // index-pack fails on empty input, and an empty pack has nothing to bring.
        if (pack.empty()) co_return;
        auto indexing =
            callOn(self.executor_, [git = self.git_, repo = std::move(repo), pack = std::move(pack)] {
                return davevaRestoreIndexPack(git, repo, pack);
            });
        GitCommandResult result = co_await std::move(indexing);
        if (!result.ok())
            throw DavevaRestoreError(DavevaRestoreError::PackApplyFailed{std::move(result.stderr)});
    }

    // Strictly one after the other: each import has to be finished before the next pack, which may
    // lean on its objects. Each manifest is copied into apply, so the chain stays whole for the
    // caller, whose `tip` refers into it.
    static asio::awaitable<void> applyAll(const DavevaRestore& self, const Chain& chain,
                                          const DavevaCrypto& crypto, const std::string& repo) {
        for (const ChainLink& link : chain) {
            auto applying = apply(self, link.manifest, crypto, repo);
            co_await std::move(applying);
        }
    }

    static asio::awaitable<RestoredSession> materialize(DavevaRestore self, std::string repo,
                                                        std::string projectUUID, std::string sessionID,
                                                        std::string at,
                                                        std::optional<std::string> manifestID) {
        const std::string uuid = davevaRestoreUUID(projectUUID);
        const DavevaCrypto key = crypto(self, uuid);
        auto loading = self.store_->heads(uuid);
        const DavevaShardStore::HeadsTable heads = co_await std::move(loading);
        // The pointer returned refers into `heads`, which lives unchanged in this frame until the
        // end. A session of nullopt asks for the stream that belongs to the project as a whole.
        const auto headOf = [&](DavevaStreamKind stream,
                                const std::optional<std::string>& session) -> const DavevaHead* {
            const auto found =
                heads.find(DavevaStreamKey{.projectUUID = uuid, .stream = stream, .sessionID = session});
            return found == heads.end() ? nullptr : &found->second;
        };

        std::string tipID;
        // An explicit manifest is taken as given, without asking the heads, so an earlier snapshot
        // can be restored as well as the newest.
        if (manifestID) {
            tipID = *manifestID;
        } else if (const DavevaHead* head = headOf(DavevaStreamKind::worktreeSnapshot, sessionID)) {
            tipID = head->manifestID;
        } else {
            throw DavevaRestoreError(DavevaRestoreError::NoSnapshotForSession{sessionID});
        }
        auto reading = chain(self, tipID, uuid);
        const Chain worktree = co_await std::move(reading);
        const DavevaManifest& tip = worktree.back().manifest;

        // Names from the manifest reach git's command line below; they are checked before the
        // repository is touched at all.
        if (tip.branch) {
            auto checking = validBranch(self, *tip.branch, repo);
            if (!co_await std::move(checking))
                throw DavevaRestoreError(DavevaRestoreError::InvalidRef{*tip.branch});
        }
        // A name that is absent passes here; only a present one of the wrong form is refused.
        // Which of them may be absent is decided after the imports.
        for (const std::optional<std::string>* name :
             {&tip.branchTipSHA, &tip.worktreeTreeSHA, &tip.indexTreeSHA})
            if (*name && !isObjectName(**name))
                throw DavevaRestoreError(DavevaRestoreError::MissingManifest{tipID});

        // Oldest first, histories before the worktree: every pack is thin against what came before.
        const std::array<std::optional<std::string>, 2> historySessions{std::nullopt, sessionID};
        // The history without a session comes first, then this session's own. A stream that has no
        // head is skipped, and the commit check below finds out whether what arrived is enough.
        for (const std::optional<std::string>& session : historySessions) {
            const DavevaHead* head = headOf(DavevaStreamKind::history, session);
            if (!head) continue;
            auto walking = chain(self, head->manifestID, uuid);
            const Chain history = co_await std::move(walking);
            auto importing = applyAll(self, history, key, repo);
            co_await std::move(importing);
        }
        // The commit the snapshot stands on comes with the branch's history, and the worktree's
        // packs are thin against it: without it that Copy has not reached this computer, which git
        // would only tell as a pack it cannot complete or a branch point that is not valid.
        if (tip.branchTipSHA) {
            // The "^{commit}" makes git open the object. A full object name alone would pass
            // --verify even if the repository did not have it.
            auto finding =
                run(self,
                    {"rev-parse", "--verify", "--quiet", "--end-of-options", *tip.branchTipSHA + "^{commit}"},
                    repo);
            if (!(co_await std::move(finding)).ok())
                throw DavevaRestoreError(DavevaRestoreError::MissingManifest{tipID});
        }
        auto importing = applyAll(self, worktree, key, repo);
        co_await std::move(importing);

        // From here on the three are used without another test. The index tree is not among them:
        // a snapshot without one can still be restored.
        if (!tip.branchTipSHA || !tip.branch || !tip.worktreeTreeSHA)
            throw DavevaRestoreError(DavevaRestoreError::MissingManifest{tipID});
        const std::string& branch = *tip.branch;
        const std::string& tipSHA = *tip.branchTipSHA;

        // The full reference is asked for, so that a tag or a remote branch of the same name is
        // not taken for the local branch.
        auto probing =
            run(self, {"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/" + branch}, repo);
        const GitCommandResult existing = co_await std::move(probing);
        if (existing.ok()) {
            std::string commit = existing.stdout;
            // git ends the name with a line break, which would make the comparison with tipSHA
            // fail for equal commits.
            while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r' ||
                                       commit.back() == ' ' || commit.back() == '\t'))
                commit.pop_back();
            // A branch already at the snapshot's commit is used as it stands, so a repeated
            // restore gets past this step. One at another commit is left where it is and reported
            // with that commit.
            if (commit != tipSHA)
                throw DavevaRestoreError(DavevaRestoreError::BranchCollision{branch, std::move(commit)});
        } else {
            auto creating = checked(self, {"branch", "--end-of-options", branch, tipSHA}, repo);
            co_await std::move(creating);
        }

        std::error_code ignored;
        // The link itself is examined, not its target, so a dangling link counts as taken. So does
        // a path whose status cannot be read, since its type is then not not_found.
        if (fs::symlink_status(at, ignored).type() != fs::file_type::not_found)
            throw DavevaRestoreError(DavevaRestoreError::WorktreeExists{at});
        // Checks out the branch at tipSHA. The two-tree read-tree after it needs exactly this
        // start, with index and files equal to the tip's tree.
        auto adding = checked(self, {"worktree", "add", "--end-of-options", at, branch}, repo);
        co_await std::move(adding);
        // From the tip's tree to the snapshot's: changed, deleted and formerly untracked files
        // land on disk, and the index equals the worktree tree.
        auto moving =
            checked(self, {"read-tree", "-u", "-m", "--end-of-options", tipSHA, *tip.worktreeTreeSHA}, at);
        co_await std::move(moving);
        // Without -u and -m this replaces the index alone and leaves the files as they are, which
        // brings back the difference between staged and unstaged changes. Without an index tree
        // the index stays equal to the worktree's tree.
        if (tip.indexTreeSHA) {
            auto staging = checked(self, {"read-tree", "--end-of-options", *tip.indexTreeSHA}, at);
            co_await std::move(staging);
            // Only the stat data of the entries just read; the restore stands without it.
            try {
                // run and not checked: git ends this command with an error status whenever a file
                // differs from the index, which is normal for unstaged changes.
                auto refreshing = run(self, {"update-index", "--refresh"}, at);
                co_await std::move(refreshing);
            } catch (const GitError&) {
            }
        }
        co_return RestoredSession{
            .branch = branch,
            .branchTipSHA = tipSHA,
            .baseSHA = tip.baseSHA,
            .worktreePath = at,
            .indexUnavailable = tip.indexUnavailable,
        };
    }

    // The transcript stream of `streamSession` written to `to`: the newest manifest's
    // backendSessionID as the first, whether there was a stream as the second.
    static asio::awaitable<std::pair<std::optional<std::string>, bool>>
    transcript(DavevaRestore self, std::string projectUUID, std::string streamSession, fs::path to) {
        const std::string uuid = davevaRestoreUUID(projectUUID);
        const DavevaCrypto key = crypto(self, uuid);
        auto loading = self.store_->heads(uuid);
        const DavevaShardStore::HeadsTable heads = co_await std::move(loading);
        const auto head = heads.find(DavevaStreamKey{
            .projectUUID = uuid, .stream = DavevaStreamKind::nativeTranscript, .sessionID = streamSession});
        // Leaves before anything is written, so a file already at `to` keeps its content.
        if (head == heads.end()) co_return std::pair<std::optional<std::string>, bool>{std::nullopt, false};
        auto reading = chain(self, head->second.manifestID, uuid);
        const Chain links = co_await std::move(reading);

        std::vector<std::uint8_t> bytes;
        for (const ChainLink& link : links) {
            // The shards of one manifest are joined in their listed order first, since the offset
            // applies to the segment as a whole and not to each shard.
            std::vector<std::uint8_t> segment;
            for (const DavevaManifest::ShardRef& shard : link.manifest.shards) {
                auto fetching = self.store_->shard(uuid, shard.id);
                std::optional<std::vector<std::uint8_t>> blob = co_await std::move(fetching);
                if (!blob) throw DavevaRestoreError(DavevaRestoreError::MissingShard{shard.id});
                const std::vector<std::uint8_t> plain = key.open(*blob);
                segment.insert(segment.end(), plain.begin(), plain.end());
            }
            // A segment inside the bytes so far replaces everything from its offset on; one
            // beyond their end follows them directly.
            const std::uint64_t offset = link.manifest.segmentOffset.value_or(0);
            // With 100 bytes so far, a segment of 30 at offset 60 leaves 90: the first 60 and the
            // new 30. At offset 100 or 150 nothing is cut and the result is 130. A manifest
            // without an offset counts as 0 and replaces everything.
            if (offset < bytes.size()) bytes.resize(static_cast<std::size_t>(offset));
            bytes.insert(bytes.end(), segment.begin(), segment.end());
        }
        // Reached only when every link has been fetched and opened, so a missing shard leaves the
        // file at `to` untouched.
        auto writing = callOn(self.executor_, [to = std::move(to), bytes = std::move(bytes)] {
            davevaRestoreWriteFile(to, bytes);
        });
        co_await std::move(writing);
        co_return std::pair<std::optional<std::string>, bool>{links.back().manifest.backendSessionID, true};
    }
};

DavevaRestore::DavevaRestore(asio::any_io_executor executor, GitRunner git,
                             std::shared_ptr<DavevaShardStore> store, DavevaKeyProvider keyProvider)
    : executor_(std::move(executor)), git_(std::move(git)), store_(std::move(store)),
      keyProvider_(std::move(keyProvider)) {}

// Not a coroutine itself: the call copies *this into the frame of materialize, so the awaitable
// does not depend on this object any more.
asio::awaitable<DavevaRestore::RestoredSession>
DavevaRestore::materializeWorktree(std::string projectRepoPath, std::string projectUUID,
                                   std::string sessionID, std::string at,
                                   std::optional<std::string> manifestID) const {
    return Bodies::materialize(*this, std::move(projectRepoPath), std::move(projectUUID),
                               std::move(sessionID), std::move(at), std::move(manifestID));
}

// An empty result has two meanings: there was no stream and nothing was written, or the file was
// written and its newest manifest names no backend session. As a coroutine it reads *this only
// once awaited, so the object must live until then.
asio::awaitable<std::optional<std::string>>
DavevaRestore::restoreNativeTranscript(std::string projectUUID, std::string sessionID, fs::path to) const {
    auto writing = Bodies::transcript(*this, std::move(projectUUID), std::move(sessionID), std::move(to));
    co_return (co_await std::move(writing)).first;
}

// Differs from the native transcript in the session name it looks under, derived by
// davevaChatTranscriptStream, and in telling whether there was a stream at all.
asio::awaitable<bool> DavevaRestore::restoreChatTranscript(std::string projectUUID, std::string sessionID,
                                                           fs::path to) const {
    auto writing = Bodies::transcript(*this, std::move(projectUUID), davevaChatTranscriptStream(sessionID),
                                      std::move(to));
    co_return (co_await std::move(writing)).second;
}

asio::awaitable<void> DavevaRestore::apply(DavevaManifest manifest, DavevaCrypto crypto,
                                           std::string repoPath) const {
    return Bodies::apply(*this, std::move(manifest), std::move(crypto), std::move(repoPath));
}

// Only full lower-case names pass, 40 digits for SHA-1 or 64 for SHA-256. An abbreviation such as
// "1a2b3c4", a branch name or anything starting with a dash is refused, so what passes cannot be
// read by git as an option.
bool DavevaRestore::isObjectName(const std::string& text) {
    return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace morvane
