/*
 * Turns the uncommitted state of a session's git worktree into a sealed snapshot in the shard
 * store. One run writes the staged and the working content as git trees, wraps them in commits
 * held by anchor refs, packs what earlier snapshots and the branch tip lack, shards the pack, then
 * files a manifest and advances the stream's head to it. Each manifest names its predecessor, so
 * snapshots form a chain within one owner generation. The awaitable methods hop onto the strand
 * and run their counterpart in Bodies; the bodies call one another directly, being on the strand
 * already.
 */
#include "MorvaneCore/Daveva/DavevaSnapshotter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "DavevaSnapshotterBodies.h"
#include "MorvaneCore/Daveva/DavevaFileWrite.h"
#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaStoreError.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/ProcessScratchFolder.h"
#include "MorvaneProtocol/Identifier.h"

namespace morvane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using DavevaSnapshotterBytes = DavevaSnapshotter::Bytes;

// Applies to each git command separately, so a snapshot, which runs many in a row, may take far
// longer in total.
constexpr double davevaSnapshotterTimeout = 120;
// Commits under these refs stay reachable for git's own garbage collection, while lying outside
// refs/heads keeps them out of the branch list.
constexpr std::string_view davevaSnapshotterAnchorPrefix = "refs/morvane/daveva/";

// For " ab\n" the first kept position is 1 and the last 2, so two characters are copied. Blank
// text returns early, before npos could enter that arithmetic.
std::string davevaSnapshotterTrimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// Reads errno on entry, so no call that may change it belongs between the failure and this one.
[[noreturn]] void davevaSnapshotterThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void davevaSnapshotterWriteAll(int fd, std::string_view bytes, const fs::path& file) {
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size());
    if (!davevaWriteAll(fd, raw)) davevaSnapshotterThrowErrno("Could not write " + file.string());
}

// A private copy of the session's index, with the original's modification time: git takes an
// entry written in the same instant as its index for "racily clean" and compares its content,
// and a copy stamped later would hide such an entry's change.
fs::path davevaSnapshotterCopyIndex(const DavevaSnapshotScratch& scratch, const fs::path& index) {
    // This call already creates an empty file under a unique name; the steps below either fill it
    // or remove it.
    const fs::path copy = scratch.file("daveva-index-");
    // The chat's sandbox writes its private folder: its index may be a link to a file of the
    // user's, or a pipe that no one writes. Neither is read.
    const UniqueFd source(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // A link fails the open with ELOOP and so ends in the throw below, not in the branch for a
    // missing index. A pipe does open, at once because of O_NONBLOCK, and is turned away by the
    // file type check.
    if (!source) {
        // No index yet (a repository with nothing ever staged): git reads a missing file as an
        // empty index, and so does a missing copy.
        if (errno == ENOENT) {
            // The empty placeholder has to go: git takes a missing index for an empty one, but
            // rejects a file of zero bytes as a broken index.
            fs::remove(copy);
            return copy;
        }
        davevaSnapshotterThrowErrno("Could not read " + index.string());
    }
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) davevaSnapshotterThrowErrno("Could not read " + index.string());
    // The check looks at the opened descriptor, so the file judged is the file read, even if the
    // path changes meanwhile. The failed check sets no errno, hence the explicit EINVAL.
    if (!S_ISREG(status.st_mode))
        throw std::system_error(EINVAL, std::generic_category(), index.string() + " is no regular file");
    // There is no O_CREAT, because the file exists since scratch.file made it.
    const UniqueFd target(::open(copy.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!target) davevaSnapshotterThrowErrno("Could not write " + copy.string());
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) davevaSnapshotterThrowErrno("Could not read " + index.string());
        if (got == 0) break;
        davevaSnapshotterWriteAll(target.get(), std::string_view(buffer, static_cast<std::size_t>(got)),
                                  copy);
    }
    // Stamping comes after the last write, since each write would move the modification time
    // again. futimens expects the access time first and the modification time second.
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(target.get(), times) != 0) davevaSnapshotterThrowErrno("Could not stamp " + copy.string());
    return copy;
}

std::string davevaSnapshotterSeq(std::uint64_t seq) {
    return std::to_string(seq);
}

} // namespace

// Scratch folder

DavevaSnapshotScratch::DavevaSnapshotScratch() {
    // Puts the error's code back into errno, so that a failure here leaves in the same form as the
    // other failures of this code.
    try {
        folder_ = makeProcessScratchFolder("daveva");
    } catch (const std::system_error& e) {
        errno = e.code().value();
        davevaSnapshotterThrowErrno(e.what());
    }
}

// Takes the paths handed out by file() with it, so a scratch object must outlive each command that
// uses them. The error_code overload matters: an exception leaving a destructor would end the
// process.
DavevaSnapshotScratch::~DavevaSnapshotScratch() {
    std::error_code ignored; // what stays behind is private and only costs disk space
    fs::remove_all(folder_, ignored);
}

// mkostemp replaces the six X in the string itself, so pattern holds the real name afterwards. The
// descriptor closes on return, while the file stays until the scratch folder goes.
fs::path DavevaSnapshotScratch::file(std::string_view prefix) const {
    std::string pattern = (folder_ / (std::string(prefix) + "XXXXXX")).string();
    const UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) davevaSnapshotterThrowErrno("Could not make a file in " + folder_.string());
    return pattern;
}

// The bytes are written and the descriptor closed before the path is returned, so a command given
// the path finds the whole content.
fs::path DavevaSnapshotScratch::file(std::string_view prefix, std::string_view bytes) const {
    std::string pattern = (folder_ / (std::string(prefix) + "XXXXXX")).string();
    const UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) davevaSnapshotterThrowErrno("Could not make a file in " + folder_.string());
    davevaSnapshotterWriteAll(fd.get(), bytes, pattern);
    return pattern;
}

// Outcome

const char* DavevaSnapshotter::Outcome::name() const {
    // The order must follow that of the alternatives in case_: index 2, for instance, yields
    // "identical". A new outcome needs its name at the same position.
    static constexpr const char* names[] = {"snapshotted", "clean", "identical", "abortedTipMoved"};
    return names[case_.index()];
}

// Shared steps

DavevaCrypto DavevaSnapshotter::Bodies::crypto(const DavevaSnapshotter& self,
                                               const std::string& projectUUID) {
    // A missing provider and a provider that has no key for the project end alike, in KeyMissing.
    std::optional<DavevaCrypto::KeyRing> key =
        self.keyProvider_ ? self.keyProvider_(projectUUID) : std::optional<DavevaCrypto::KeyRing>{};
    if (!key) throw DavevaStoreError(DavevaStoreError::KeyMissing{projectUUID});
    return DavevaCrypto(*key);
}

// Text that does not parse as a UUID is used as it stands. The key lookup, the stream key and the
// storing of shards and manifest all take the result of this function, so they agree on one
// spelling.
std::string DavevaSnapshotter::Bodies::projectUUID(const DavevaManifest::ProjectRef& project) {
    return parseUUIDString(project.uuid).value_or(project.uuid);
}

GitRunner DavevaSnapshotter::Bodies::gitIn(const DavevaSnapshotter& self,
                                           const std::optional<GitRunner::Confinement>& tree) {
    return tree ? self.git_.confinedTo(*tree) : self.git_;
}

// For commands whose failure ends the operation. Where a non-zero status carries information, as
// with write-tree on an unmerged index, the caller uses git.run and judges the status itself.
std::string DavevaSnapshotter::Bodies::checked(const GitRunner& git,
                                               const std::vector<std::string>& arguments,
                                               const std::string& folder, const GitRunner::Environment& env) {
    return git.checked(arguments, folder, env, {0}, davevaSnapshotterTimeout);
}

void DavevaSnapshotter::Bodies::checkRefFormat(const GitRunner& git, const std::string& ref,
                                               const std::string& folder) {
    // The prefix also guarantees that the name does not start with a dash, which check-ref-format
    // would take for an option.
    if (!ref.starts_with("refs/")) throw std::invalid_argument("A checked ref name begins with refs/");
    checked(git, {"check-ref-format", ref}, folder);
}

std::string DavevaSnapshotter::Bodies::revParse(const GitRunner& git, const std::string& ref,
                                                const std::string& folder) {
    // --verify: exactly one object, never a path; the label stays the command's plain form.
    const GitCommandResult result =
        git.run({"rev-parse", "--verify", "--end-of-options", ref}, folder, {}, davevaSnapshotterTimeout);
    if (result.status != 0)
        throw GitError::commandFailed("git rev-parse " + ref, result.status, result.stderr);
    // git ends the ID with a newline. Left on, it would travel into later arguments and split the
    // "^tip" line of the pack list in two.
    return davevaSnapshotterTrimmed(result.stdout);
}

// Accepts the full lowercase hex form of SHA-1 (40 digits) or SHA-256 (64). Abbreviated IDs,
// uppercase digits and names such as HEAD are refused.
bool DavevaSnapshotter::Bodies::isObjectID(std::string_view text) {
    return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// An absent ID passes, since a first snapshot has no predecessor. A present one comes from a
// stored manifest and later becomes a git argument and a line of the pack list, where other text
// could be read as an option or another revision.
void DavevaSnapshotter::Bodies::requireObjectID(const std::optional<std::string>& sha,
                                                std::string_view what) {
    if (sha && !isObjectID(*sha)) throw std::invalid_argument(std::string(what) + " is no full object ID");
}

// Wall-clock time can jump backwards, so the order of snapshots rests on snapshotSeq and not on
// this value.
std::uint64_t DavevaSnapshotter::Bodies::nowMilliseconds() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// An empty file gives an empty vector; nullopt stands for a file that could not be opened or read,
// or is not a regular one.
std::optional<DavevaSnapshotterBytes> DavevaSnapshotter::Bodies::readWholeFile(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    Bytes bytes;
    // The size is only a hint for the allocation. The loop reads to the end of the file, so one
    // that has grown or shrunk since is still read correctly.
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

asio::awaitable<std::optional<DavevaSnapshotter::Latest>>
DavevaSnapshotter::Bodies::latestManifest(DavevaSnapshotter* self, DavevaStreamKey key,
                                          std::uint64_t generation) {
    // No result means that a new chain starts: there is no head, its manifest is not to be had, or
    // it belongs to another generation. With a head of generation 3 and a request for 4, the next
    // snapshot gets sequence 1 and no parent.
    auto reading = self->store_->heads(key.projectUUID);
    const DavevaShardStore::HeadsTable heads = co_await std::move(reading);
    const auto head = heads.find(key);
    if (head == heads.end() || head->second.ownerGeneration != generation) co_return std::nullopt;
    std::string id = head->second.manifestID;
    auto opening = self->store_->manifest(key.projectUUID, id);
    std::optional<DavevaManifest> manifest = co_await std::move(opening);
    if (!manifest) co_return std::nullopt;
    co_return Latest{std::move(id), std::move(*manifest)};
}

asio::awaitable<DavevaSnapshotterBytes> DavevaSnapshotter::Bodies::packObjects(DavevaSnapshotter*,
                                                                               GitRunner git,
                                                                               std::vector<std::string> revs,
                                                                               std::string path) {
    // Must live until the pack has been read back into memory; its destructor deletes both files.
    const DavevaSnapshotScratch scratch;
    std::string list;
    for (const std::string& rev : revs)
        list += rev + "\n";
    const fs::path revsFile = scratch.file("daveva-revs-", list);
    const fs::path packFile = scratch.file("daveva-pack-");
    // The list goes in as standard input and the pack comes out into a file. With --thin the pack
    // may hold deltas against objects that the "^" lines exclude, so it is complete only next to
    // those objects.
    const GitCommandResult result =
        git.runRedirected({"pack-objects", "--revs", "--thin", "--delta-base-offset", "--stdout"}, path, {},
                          revsFile, packFile, davevaSnapshotterTimeout);
    if (result.status != 0) throw GitError::commandFailed("git pack-objects", result.status, result.stderr);
    std::optional<Bytes> pack = readWholeFile(packFile);
    // readWholeFile reports no cause, so a general I/O error stands in for it.
    if (!pack) throw std::system_error(EIO, std::generic_category(), "Could not read " + packFile.string());
    co_return std::move(*pack);
}

asio::awaitable<std::string>
DavevaSnapshotter::Bodies::persist(DavevaSnapshotter* self, DavevaManifest manifest, DavevaCrypto crypto) {
    // The manifest is stored before the head moves, so a failure between the two leaves a manifest
    // without a head, not a head naming a manifest that was never stored. The ciphertext is moved
    // away here, but the ID is still needed for the head and the result.
    DavevaCrypto::Sealed sealed = manifest.sealed(crypto);
    std::string uuid = projectUUID(manifest.project);
    auto storing = self->store_->putManifest(uuid, std::move(sealed.ciphertext), sealed.id);
    co_await std::move(storing);
    auto advancing = self->store_->advanceHead(manifest.head(sealed.id));
    co_await std::move(advancing);
    co_return sealed.id;
}

// Worktree snapshots

asio::awaitable<DavevaSnapshotter::Outcome>
DavevaSnapshotter::Bodies::snapshotWorktree(DavevaSnapshotter* self, SessionContext context) {
    const std::string uuid = projectUUID(context.project);
    // Comes before any git command, so a missing key stops the run before it has created objects
    // or refs.
    const DavevaCrypto sealing = crypto(*self, uuid);
    const std::string& folder = context.worktreePath;
    const GitRunner git = gitIn(*self, context.confinement);

    // Empty output means nothing staged, modified or untracked apart from ignored files. Commits
    // on the branch do not count as changes, and the stream's head stays where it was.
    if (checked(git, {"status", "--porcelain", "--no-renames"}, folder).empty()) co_return Outcome::clean();

    const std::string branchRef = "refs/heads/" + context.branch;
    const std::string wtRef = anchorRef(context.sessionID, "wt");
    const std::string idxRef = anchorRef(context.sessionID, "idx");
    checkRefFormat(git, branchRef, folder);
    checkRefFormat(git, wtRef, folder); // its "/idx" sibling differs only in a plain last component

    DavevaStreamKey key{uuid, DavevaStreamKind::worktreeSnapshot, context.sessionID};
    auto reading = latestManifest(self, std::move(key), context.ownerGeneration);
    const std::optional<Latest> latest = co_await std::move(reading);
    const std::optional<std::string> previousWt = latest ? latest->manifest.wtCommitSHA : std::nullopt;
    const std::optional<std::string> previousIdx = latest ? latest->manifest.idxCommitSHA : std::nullopt;
    requireObjectID(previousWt, "The latest manifest's worktree commit");
    requireObjectID(previousIdx, "The latest manifest's index commit");

    const DavevaSnapshotScratch scratch;
    // Asking git finds the right index in a linked worktree too, where it does not lie in the
    // worktree's own folder. A relative answer is relative to the folder git ran in: ".git/index"
    // for /a/b becomes /a/b/.git/index.
    fs::path realIndex = checked(git, {"rev-parse", "--git-path", "index"}, folder);
    if (realIndex.is_relative()) realIndex = fs::path(folder) / realIndex;
    const fs::path indexCopy = davevaSnapshotterCopyIndex(scratch, realIndex);

    // Stays empty when the index has unresolved merge conflicts, for which git cannot write a
    // tree. The snapshot then goes on with the working files alone and sets indexUnavailable; any
    // other failure stops it. write-tree may also update the index file it is given, one more
    // reason to run it on the copy.
    std::optional<std::string> indexTree;
    {
        const GitCommandResult written = git.run(
            {"write-tree"}, folder, {{"GIT_INDEX_FILE", indexCopy.string()}}, davevaSnapshotterTimeout);
        if (written.status == 0)
            indexTree = davevaSnapshotterTrimmed(written.stdout);
        else if (written.stderr.find("unmerged") == std::string::npos)
            throw GitError::commandFailed("git write-tree", written.status, written.stderr);
    }

    const std::string tip = revParse(git, branchRef, folder);

    // A second index, so that "add -A" leaves the session's staging untouched. It starts from the
    // tip because add skips ignored files that are not yet tracked: from an empty index, a
    // committed file matching an ignore rule would be missing from the tree.
    const GitRunner::Environment temporary{{"GIT_INDEX_FILE", scratch.file("daveva-index-").string()}};
    checked(git, {"read-tree", tip}, folder, temporary);
    checked(git, {"add", "-A"}, folder, temporary);
    const std::string worktreeTree = checked(git, {"write-tree"}, folder, temporary);

    // A commit made while the files were being added would pair this tree with a tip it was not
    // built on. At this point only unreferenced tree objects exist, so giving up needs no undoing.
    if (revParse(git, branchRef, folder) != tip) co_return Outcome::abortedTipMoved();

    // Two absent index trees compare equal, so an index that stays in conflict does not force a
    // new snapshot while the files are the same.
    if (latest && latest->manifest.worktreeTreeSHA == worktreeTree &&
        latest->manifest.indexTreeSHA == indexTree)
        co_return Outcome::identical();

    // After a latest snapshot with sequence 7 this one gets 8. The garbage collection sorts a
    // generation's manifests by this number to find the newest.
    const std::uint64_t seq = latest ? latest->manifest.snapshotSeq + 1 : 1;

    std::vector<std::string> commitWt{"-c", "commit.gpgsign=false", "commit-tree", worktreeTree};
    // The previous snapshot comes first among the parents and the tip second, so following first
    // parents walks back through the snapshots. It also means that the one wt ref keeps the
    // earlier ones reachable.
    if (previousWt) commitWt.insert(commitWt.end(), {"-p", *previousWt});
    commitWt.insert(commitWt.end(), {"-p", tip, "-m", "daveva wt snapshot seq=" + davevaSnapshotterSeq(seq)});
    const std::string wtCommit = checked(git, commitWt, folder, identityEnv());

    std::optional<std::string> idxCommit;
    // Index commits form a chain of their own, without the tip as a parent. After a snapshot whose
    // index was unavailable there is no previousIdx, and the chain starts again with a parentless
    // commit.
    if (indexTree) {
        std::vector<std::string> commitIdx{"-c", "commit.gpgsign=false", "commit-tree", *indexTree};
        if (previousIdx) commitIdx.insert(commitIdx.end(), {"-p", *previousIdx});
        commitIdx.insert(commitIdx.end(), {"-m", "daveva idx snapshot seq=" + davevaSnapshotterSeq(seq)});
        idxCommit = checked(git, commitIdx, folder, identityEnv());
    }

    // The refs are set before packing, so the new commits are already reachable if git prunes
    // during the steps below. No old value is demanded, so a run that failed after this point does
    // not block the next one.
    checked(git, {"update-ref", "--end-of-options", wtRef, wtCommit}, folder);
    if (idxCommit) checked(git, {"update-ref", "--end-of-options", idxRef, *idxCommit}, folder);

    // For a second snapshot the list reads W2, I2, ^W1, ^I1, ^T: both new commits, minus all that
    // is reachable from the earlier pair and the tip. Restoring it therefore takes the tip and the
    // packs of the earlier snapshots as well.
    std::vector<std::string> revs{wtCommit};
    if (idxCommit) revs.push_back(*idxCommit);
    if (previousWt) revs.push_back("^" + *previousWt);
    if (previousIdx) revs.push_back("^" + *previousIdx);
    revs.push_back("^" + tip);
    // Passes the session's runner, so packing keeps the confinement of the other commands.
    auto packing = packObjects(self, git, std::move(revs), folder);
    const Bytes pack = co_await std::move(packing);

    // The garbage collection keeps a shard only through a manifest that lists it, so until persist
    // has run, new shards depend on the sweep's minimum age.
    auto sharding = DavevaPayload::shard(pack, uuid, sealing, *self->store_);
    std::vector<DavevaManifest::ShardRef> shards = co_await std::move(sharding);

    DavevaManifest manifest;
    manifest.v = 1;
    manifest.project = context.project;
    manifest.stream = DavevaStreamKind::worktreeSnapshot;
    manifest.sessionID = context.sessionID;
    manifest.branch = context.branch;
    manifest.baseSHA = context.baseSHA;
    manifest.ownerDeviceID = context.ownerDeviceID;
    manifest.ownerGeneration = context.ownerGeneration;
    manifest.snapshotSeq = seq;
    // keepWithAncestors follows this link to keep the older packs that this one builds on.
    if (latest) manifest.parentManifest = latest->id;
    manifest.branchTipSHA = tip;
    manifest.wtCommitSHA = wtCommit;
    manifest.worktreeTreeSHA = worktreeTree;
    manifest.idxCommitSHA = idxCommit;
    manifest.indexTreeSHA = indexTree;
    manifest.indexUnavailable = !indexTree;
    manifest.payloadKind = DavevaPayloadKind::gitPack;
    manifest.shards = std::move(shards);
    manifest.createdAtMs = nowMilliseconds();
    manifest.transcriptStreams = context.transcriptStreams;
    auto persisting = persist(self, std::move(manifest), sealing);
    std::string id = co_await std::move(persisting);
    co_return Outcome::snapshotted(std::move(id));
}

asio::awaitable<void> DavevaSnapshotter::Bodies::dropAnchorRefs(DavevaSnapshotter* self,
                                                                std::string sessionID, std::string repoPath) {
    // Each ref has its own try block, so trouble with one does not keep the other. The status of
    // update-ref is not looked at, which makes dropping an absent ref no error. The suffixes must
    // match those snapshotWorktree uses.
    for (const char* suffix : {"wt", "idx"}) {
        const std::string ref = anchorRef(sessionID, suffix);
        try {
            checkRefFormat(self->git_, ref, repoPath);
            self->git_.run({"update-ref", "-d", "--end-of-options", ref}, repoPath, {},
                           davevaSnapshotterTimeout);
        } catch (const std::exception&) {
            // No ref, no repository or no such name: there is nothing to keep reachable.
            logDroppedError(LogCategory::git, "Could not drop the Daveva anchor ref " + ref);
        }
    }
    // The body awaits nothing, so this statement is what makes the function a coroutine.
    co_return;
}

// The actor

DavevaSnapshotter::DavevaSnapshotter(asio::any_io_executor executor, GitRunner git,
                                     std::shared_ptr<DavevaShardStore> store, DavevaKeyProvider keyProvider)
    : strand_(asio::make_strand(std::move(executor))), git_(std::move(git)), store_(std::move(store)),
      keyProvider_(std::move(keyProvider)) {}

// commit-tree needs both an author and a committer. Supplying them here makes snapshots work where
// the user has set up no git identity.
const GitRunner::Environment& DavevaSnapshotter::identityEnv() {
    // A function-local static: made once, safely under concurrent first use.
    static const GitRunner::Environment identity{
        {"GIT_AUTHOR_NAME", "Morvane Daveva"},
        {"GIT_AUTHOR_EMAIL", "daveva@morvane.invalid"},
        {"GIT_COMMITTER_NAME", "Morvane Daveva"},
        {"GIT_COMMITTER_EMAIL", "daveva@morvane.invalid"},
    };
    return identity;
}

// Session "s1" with suffix "wt" gives refs/morvane/daveva/s1/wt. The parts are joined unchecked,
// so callers run checkRefFormat on the result before using it.
std::string DavevaSnapshotter::anchorRef(const std::string& sessionID, const std::string& suffix) {
    return std::string(davevaSnapshotterAnchorPrefix) + sessionID + "/" + suffix;
}

// The body receives a plain pointer to this object, which must therefore outlive the awaitable.
// The context is moved into the call, so the caller need not keep it.
asio::awaitable<DavevaSnapshotter::Outcome> DavevaSnapshotter::snapshotWorktree(SessionContext context) {
    co_return co_await onStrand(strand_, &Bodies::snapshotWorktree, this, std::move(context));
}

asio::awaitable<void> DavevaSnapshotter::dropAnchorRefs(std::string sessionID, std::string repoPath) {
    co_await onStrand(strand_, &Bodies::dropAnchorRefs, this, std::move(sessionID), std::move(repoPath));
}

asio::awaitable<std::optional<std::string>>
DavevaSnapshotter::snapshotHistory(DavevaManifest::ProjectRef project, std::optional<std::string> sessionID,
                                   std::string repoPath, std::string ref, std::optional<std::string> baseSHA,
                                   std::optional<std::string> originSafeSHA, std::string ownerDeviceID,
                                   std::uint64_t ownerGeneration,
                                   std::optional<GitRunner::Confinement> confinement) {
    co_return co_await onStrand(strand_, &Bodies::snapshotHistory, this, std::move(project),
                                std::move(sessionID), std::move(repoPath), std::move(ref), std::move(baseSHA),
                                std::move(originSafeSHA), std::move(ownerDeviceID), ownerGeneration,
                                std::move(confinement));
}

asio::awaitable<std::optional<std::string>>
DavevaSnapshotter::snapshotNativeTranscript(SessionContext context, fs::path file,
                                            std::string backendSessionID) {
    co_return co_await onStrand(strand_, &Bodies::snapshotNativeTranscript, this, std::move(context),
                                std::move(file), std::move(backendSessionID));
}

asio::awaitable<std::optional<std::string>> DavevaSnapshotter::snapshotChatTranscript(SessionContext context,
                                                                                      fs::path file) {
    co_return co_await onStrand(strand_, &Bodies::snapshotChatTranscript, this, std::move(context),
                                std::move(file));
}

asio::awaitable<std::optional<DavevaSnapshotter::Latest>>
DavevaSnapshotter::latestManifest(DavevaStreamKey key, std::uint64_t generation) {
    co_return co_await onStrand(strand_, &Bodies::latestManifest, this, std::move(key), generation);
}

// Uses the plain git_ runner, unlike snapshotWorktree, which hands its confined one to the body.
asio::awaitable<DavevaSnapshotterBytes> DavevaSnapshotter::packObjects(std::vector<std::string> revs,
                                                                       std::string path) {
    co_return co_await onStrand(strand_, &Bodies::packObjects, this, git_, std::move(revs), std::move(path));
}

// The manifest must be complete on arrival: it is sealed as it stands, and the returned ID belongs
// to that sealed form.
asio::awaitable<std::string> DavevaSnapshotter::persist(DavevaManifest manifest, DavevaCrypto crypto) {
    co_return co_await onStrand(strand_, &Bodies::persist, this, std::move(manifest), std::move(crypto));
}

} // namespace morvane
