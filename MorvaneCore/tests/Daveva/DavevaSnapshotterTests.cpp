// Snapshots of real git repositories: what a worktree snapshot captures (untracked files yes,
// ignored no, the index as staged apart), that the chat's branch, index and files stay as they
// were, when nothing is made (clean, identical, a moved tip, no key, a bad name), and that every
// pack indexes in a clone of the branch as another computer would (`index-pack --fix-thin`,
// `verify-pack`, `fsck`). History packs are checked against the exclusions they must honour,
// transcripts against the segment offsets of their chain.
//
// The snapshotter runs git through a wrapper that logs every command line, so that a test can
// see how many commands ran and can move the branch at a chosen step.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Daveva/DavevaPayload.h"
#include "MorvaneCore/Daveva/DavevaRestore.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Daveva/DavevaSnapshotter.h"
#include "MorvaneCore/Daveva/DavevaStoreError.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using DavevaSnapTestBytes = std::vector<std::uint8_t>;
using DavevaSnapTestOutcome = DavevaSnapshotter::Outcome;

// The fixture's key provider hands out a key for this uuid and no other. It is also the name of
// the project's folder below the store's root, which the tests that look at the disk rely on.
constexpr const char* davevaSnapTestProject = "7B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D";

// Drives a coroutine to its end on the calling thread. `co_spawn` puts the value or the exception
// into the future, `run()` returns once the coroutine is done, and `get()` then answers the value
// or rethrows, so EXPECT_THROW works around a call. `run()` has to come before `get()`: nothing
// else drives `io`, so waiting first would wait forever.
template <class T> T davevaSnapRun(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

// The temporary stream closes at the end of the statement, so the whole text is in the file before
// a git command or the snapshotter reads it. Binary mode keeps lengths exact, which the segment
// offsets depend on.
void davevaSnapWrite(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string. So a git log that was not written yet
// counts as no commands, not as an error.
std::string davevaSnapRead(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

DavevaSnapTestBytes davevaSnapBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Empty lines are dropped, so empty output gives an empty list and a count of lines is a count of
// entries.
std::vector<std::string> davevaSnapLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The number of objects a pack's header announces (big-endian, bytes 8 to 11).
std::uint32_t davevaSnapPackCount(const DavevaSnapTestBytes& pack) {
    // EXPECT does not leave the function, so the size is tested again before the header bytes are
    // read. The 0 then fails the caller's comparison too, as the expected counts are above zero.
    EXPECT_GE(pack.size(), 12u);
    if (pack.size() < 12) return 0;
    // Each byte is widened before its shift, because a `uint8_t` would otherwise become a signed
    // int and `<< 24` could reach the sign bit. Bytes 00 00 01 02 give 256 + 2 = 258.
    return (std::uint32_t(pack[8]) << 24) | (std::uint32_t(pack[9]) << 16) | (std::uint32_t(pack[10]) << 8) |
           std::uint32_t(pack[11]);
}

// A fresh repository, store and wrapper for each test, all below one temporary folder. The order
// of the members matters: they are destroyed from the last to the first, so the snapshotter and
// the store go before the pool they run on and before the key and flag that `provider` reads
// through `this`, and the folder goes last.
struct DavevaSnapshotterTest : ::testing::Test {
    testing::TempDir tmp{"daveva-snap"};
    fs::path repo = tmp.path / "repo";
    fs::path scratch = tmp.path / "scratch"; // the snapshotter's temporary folder
    fs::path gitLog = tmp.path / "git.log";
    fs::path moveFlag = tmp.path / "move-tip";
    // For the tests' own commands. It bypasses the wrapper, so they neither show up in the log nor
    // set off the move of the branch.
    GitRunner plainGit{"git"};
    asio::thread_pool pool{2};
    // Fixed, so that `payload` and the damaged manifest below can use the very key that the
    // provider gives the store and the snapshotter.
    DavevaCrypto::ProjectKey key{std::vector<std::uint8_t>(32, 0x5a)};
    // Read at each call of the provider, so a test can take the key away after SetUp has already
    // built the store and the snapshotter.
    bool haveKey = true;
    DavevaKeyProvider provider = [this](const std::string& uuid) -> std::optional<DavevaCrypto::ProjectKey> {
        if (!haveKey || uuid != davevaSnapTestProject) return std::nullopt;
        return key;
    };
    std::shared_ptr<DavevaShardStore> store;
    std::unique_ptr<DavevaSnapshotter> snapshotter;
    // Stays empty when the variable was not set, so that TearDown can tell "unset" from "set to an
    // empty string".
    std::optional<std::string> savedTMPDIR;
    // Numbers the files of `importPack`, so that two imports in one test do not overwrite each
    // other's pack and output.
    int packNumber = 0;

    // TMPDIR is redirected before the snapshotter exists, so that what it puts in the temporary
    // folder lands in `scratch`, where TearDown looks for leftovers. The repository is then made
    // with one commit on main, by the git that is not logged.
    void SetUp() override {
        // Copied into a string at once, since the `setenv` below may invalidate the pointer that
        // `getenv` answered.
        if (const char* old = ::getenv("TMPDIR")) savedTMPDIR = old;
        fs::create_directories(scratch);
        ::setenv("TMPDIR", scratch.c_str(), 1);
        const fs::path wrapper = tmp.path / "git-logged";
        // The script logs its arguments as one line. If the subcommand is `add` and the flag file
        // exists, it removes the flag first, so the move happens once, and puts an empty commit on
        // main: HEAD's own tree with HEAD as parent, so the tip's hash changes and no file does.
        // The subshell drops GIT_INDEX_FILE, so a temporary index set by the caller plays no part.
        // `exec` hands streams and exit status to the real git.
        davevaSnapWrite(wrapper, "#!/bin/sh\n"
                                 "printf '%s\\n' \"$*\" >> '" +
                                     gitLog.string() +
                                     "'\n"
                                     "if [ \"$1\" = add ] && [ -e '" +
                                     moveFlag.string() +
                                     "' ]; then\n"
                                     "  rm -f '" +
                                     moveFlag.string() +
                                     "'\n"
                                     "  (unset GIT_INDEX_FILE; git update-ref refs/heads/main "
                                     "\"$(git commit-tree 'HEAD^{tree}' -p HEAD -m moved)\")\n"
                                     "fi\n"
                                     "exec git \"$@\"\n");
        // The runner starts the script as a program, which needs the execute permission.
        fs::permissions(wrapper, fs::perms::owner_all);
        store = std::make_shared<DavevaShardStore>(pool.get_executor(), tmp.path / "daveva", provider);
        snapshotter = std::make_unique<DavevaSnapshotter>(pool.get_executor(), GitRunner(wrapper.string()),
                                                          store, provider);

        git({"init", "-q", "-b", "main", repo.string()}, tmp.path);
        // Set in the repository itself, so that commits work on a computer without a global
        // identity and a global signing setting cannot ask for a key.
        git({"config", "user.name", "Test"});
        git({"config", "user.email", "test@example.invalid"});
        git({"config", "commit.gpgsign", "false"});
        // Later counts rest on these four files: the pattern makes `debug.log` an ignored file,
        // and no test edits `src/`, so its tree stays shared between the commits. The first commit
        // is 7 objects: the commit, two trees and four blobs.
        davevaSnapWrite(repo / ".gitignore", "*.log\n");
        davevaSnapWrite(repo / "a.txt", "alpha 1\n");
        davevaSnapWrite(repo / "b.txt", "beta 1\n");
        davevaSnapWrite(repo / "src/c.txt", "gamma 1\n");
        commitAll("first");
    }

    // The check is an EXPECT, so a leftover is reported and the function still goes on to restore
    // TMPDIR for the tests that follow in the same process.
    void TearDown() override {
        // Every operation removes what it made in the temporary folder, whatever its outcome.
        EXPECT_TRUE(fs::is_empty(scratch)) << "left in the temporary folder";
        if (savedTMPDIR)
            ::setenv("TMPDIR", savedTMPDIR->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // An empty `folder` means the repository. The tests compare the answer without a final line
    // break: a `rev-parse` is 40 characters.
    std::string git(const std::vector<std::string>& arguments, const fs::path& folder = {}) {
        return plainGit.checked(arguments, (folder.empty() ? repo : folder).string());
    }
    // Stages new, changed and deleted files alike and commits on whatever branch is checked out.
    // Something must have changed, as `git commit` refuses to make an empty commit.
    std::string commitAll(const std::string& message) {
        git({"add", "-A"});
        git({"commit", "-q", "-m", message});
        return git({"rev-parse", "HEAD"});
    }
    std::vector<std::string> gitCommands() const { return davevaSnapLines(davevaSnapRead(gitLog)); }
    void clearGitLog() { fs::remove(gitLog); }

    DavevaManifest::ProjectRef project() const {
        DavevaManifest::ProjectRef ref;
        ref.uuid = davevaSnapTestProject;
        ref.localOnly = true;
        return ref;
    }
    // The forty b's are no commit of the repository: the base is a value the manifest has to
    // record as given. `generation` is the owner's; a higher one has to start a new chain.
    DavevaSnapshotter::SessionContext context(std::uint64_t generation = 1) const {
        return {"S-1", repo.string(), "main", std::string(40, 'b'), project(), "device-1", generation};
    }
    DavevaSnapTestOutcome snapshot(const DavevaSnapshotter::SessionContext& session) {
        return davevaSnapRun(snapshotter->snapshotWorktree(session));
    }
    // For tests that expect a manifest. Another outcome fails the test with its name in the
    // message and gives an empty id.
    std::string snapshotted(const DavevaSnapshotter::SessionContext& session) {
        const DavevaSnapTestOutcome outcome = snapshot(session);
        EXPECT_TRUE(outcome.manifestID()) << outcome.name();
        return outcome.manifestID() ? *outcome.manifestID() : std::string();
    }
    // Throws where an ASSERT is not possible, because the function answers a value. The exception
    // ends the test instead of letting it go on with a manifest that is not there.
    DavevaManifest manifest(const std::string& id) {
        std::optional<DavevaManifest> found = davevaSnapRun(store->manifest(davevaSnapTestProject, id));
        if (!found) throw std::runtime_error("no manifest " + id);
        return *found;
    }
    DavevaShardStore::HeadsTable heads() { return davevaSnapRun(store->heads(davevaSnapTestProject)); }
    // Answers a copy, because the table it was found in is local. Streams are keyed by project,
    // kind and session, so a test that uses a second session has to name it.
    std::optional<DavevaHead> head(DavevaStreamKind stream, std::optional<std::string> session = "S-1") {
        const DavevaShardStore::HeadsTable table = heads();
        const auto found = table.find(DavevaStreamKey{davevaSnapTestProject, stream, std::move(session)});
        if (found == table.end()) return std::nullopt;
        return found->second;
    }
    // Opens the shards with the fixture's key and joins them. `crypto` can be a local because
    // `davevaSnapRun` does not return before the coroutine has ended.
    DavevaSnapTestBytes payload(const DavevaManifest& m) {
        const DavevaCrypto crypto(key);
        return davevaSnapRun(DavevaPayload::assemble(m.shards, davevaSnapTestProject, crypto, *store));
    }
    // git sorts by ref name, so `idx` comes before `wt`. No refs give an empty string.
    std::string anchorRefs() {
        return git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/morvane/daveva"});
    }
    // Counts the files on disk, not what the head names, so a manifest written without moving the
    // head would be noticed. A folder that was not made counts as 0.
    std::size_t storedManifests() {
        const fs::path folder = tmp.path / "daveva" / davevaSnapTestProject / "manifests";
        std::size_t count = 0;
        if (fs::exists(folder))
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
                count += entry.is_regular_file();
        return count;
    }

    // A bare clone of the repository's branches: a computer that has the history but none of
    // the snapshots.
    fs::path cloneOfBranches(const std::string& name) {
        const fs::path clone = tmp.path / name;
        // `--no-local` makes git send what the branches reach, as over a network. A plain clone of
        // a local path would copy or link the whole object folder, snapshot objects included, and
        // the later imports would prove nothing.
        git({"clone", "-q", "--bare", "--no-local", repo.string(), clone.string()}, tmp.path);
        return clone;
    }
    // Indexes the manifest's pack in `clone` the way restore does (thin bases fixed from the
    // clone's objects), checks it with verify-pack, and answers the raw pack.
    DavevaSnapTestBytes importPack(const fs::path& clone, const DavevaManifest& m) {
        const DavevaSnapTestBytes pack = payload(m);
        const fs::path packFile = tmp.path / ("pack-" + std::to_string(++packNumber) + ".pack");
        const fs::path output = packFile.string() + ".out";
        davevaSnapWrite(packFile, std::string(pack.begin(), pack.end()));
        // `--fix-thin` works only with `--stdin`, so the pack is fed in as standard input. git
        // runs inside the clone and takes missing delta bases from there; a base found in neither
        // place makes the command fail.
        const GitCommandResult indexed = plainGit.runRedirected({"index-pack", "--stdin", "--fix-thin"},
                                                                clone.string(), {}, packFile, output);
        EXPECT_EQ(indexed.status, 0) << indexed.stderr;
        const std::string line = davevaSnapRead(output);
        // With `--stdin` git prints a word, a tab and the pack's hash, so the 40 characters after
        // the tab are the hash. Without a tab, `npos + 1` wraps to 0 and the line is cut from its
        // start: the check below then fails, and nothing is thrown here.
        const std::string hash = line.substr(line.find('\t') + 1, 40);
        const GitCommandResult verified =
            plainGit.run({"verify-pack", (clone / "objects" / "pack" / ("pack-" + hash + ".idx")).string()},
                         clone.string());
        EXPECT_EQ(verified.status, 0) << verified.stderr;
        // The bytes as the snapshotter made them. The copy git stored may hold bases added by
        // `--fix-thin` and a raised count, so object counts have to be read from this one.
        return pack;
    }
    // The ref makes the commit reachable, so fsck follows its parents, trees and blobs and reports
    // a missing one. `--no-dangling` leaves out objects that no ref reaches, such as an imported
    // index commit.
    void expectFsckClean(const fs::path& folder, const std::string& commit) {
        git({"update-ref", "refs/test/check", commit}, folder);
        const GitCommandResult fsck = plainGit.run({"fsck", "--strict", "--no-dangling"}, folder.string());
        EXPECT_EQ(fsck.status, 0) << fsck.stdout << fsck.stderr;
    }
};

// Rethrows the error to look at its type, then at the case inside it. A store error with another
// case gives nothing, like an unrelated `std::exception`; what does not derive from that passes
// through to the test.
template <class Case> std::optional<Case> davevaSnapStoreCase(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DavevaStoreError& store) {
        if (const Case* found = std::get_if<Case>(&store.which())) return *found;
    } catch (const std::exception&) {
        // another error: the caller reports that no such case came
    }
    return std::nullopt;
}

// Nothing answered means the operation succeeded. An exception of another type is not caught here
// and ends the test.
template <class T> std::optional<GitError> davevaSnapGitFailure(asio::awaitable<T> operation) {
    try {
        davevaSnapRun(std::move(operation));
    } catch (const GitError& error) {
        return error;
    }
    return std::nullopt;
}

TEST_F(DavevaSnapshotterTest, WorktreeSnapshotCapturesFilesAndStagedIndexApartWithoutTouchingTheChat) {
    const std::string tip = git({"rev-parse", "HEAD"});
    // b.txt gets three contents: "beta 1" in the tip, "beta 2 staged" in the index, "beta 3" on
    // disk. A snapshot that took one side for the other would show it.
    davevaSnapWrite(repo / "a.txt", "alpha 2 on disk\n");
    davevaSnapWrite(repo / "b.txt", "beta 2 staged\n");
    git({"add", "b.txt"}); // invalidates the index's cached trees: git's own write-tree would rewrite them
    davevaSnapWrite(repo / "b.txt", "beta 3 on disk\n");
    davevaSnapWrite(repo / "new.txt", "untracked\n");
    davevaSnapWrite(repo / "debug.log", "ignored\n");
    // `git status` may write refreshed file times back into the index, so it runs before the
    // index's bytes are kept for comparison.
    const std::string statusBefore = git({"status", "--porcelain"});
    const std::string indexBefore = davevaSnapRead(repo / ".git" / "index");

    const std::string id = snapshotted(context());

    EXPECT_EQ(git({"status", "--porcelain"}), statusBefore);
    EXPECT_EQ(davevaSnapRead(repo / ".git" / "index"), indexBefore);
    // A lock file left behind would block the chat's next git command that writes the index.
    EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
    EXPECT_EQ(git({"rev-parse", "HEAD"}), tip);
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(davevaSnapRead(repo / "b.txt"), "beta 3 on disk\n");

    const DavevaManifest m = manifest(id);
    EXPECT_EQ(m.v, 1);
    EXPECT_EQ(m.project, project());
    EXPECT_EQ(m.stream, DavevaStreamKind::worktreeSnapshot);
    EXPECT_EQ(m.sessionID, "S-1");
    EXPECT_EQ(m.branch, "main");
    EXPECT_EQ(m.baseSHA, std::string(40, 'b'));
    EXPECT_EQ(m.ownerDeviceID, "device-1");
    EXPECT_EQ(m.ownerGeneration, 1u);
    EXPECT_EQ(m.snapshotSeq, 1u);
    EXPECT_FALSE(m.parentManifest);
    EXPECT_EQ(m.branchTipSHA, tip);
    // An ASSERT, because the optionals are dereferenced below.
    ASSERT_TRUE(m.wtCommitSHA && m.idxCommitSHA && m.worktreeTreeSHA && m.indexTreeSHA);
    EXPECT_FALSE(m.indexUnavailable);
    EXPECT_EQ(m.payloadKind, DavevaPayloadKind::gitPack);
    EXPECT_FALSE(m.segmentOffset);
    EXPECT_FALSE(m.backendSessionID);
    // Guards the unit: a time in seconds would be a thousand times smaller and fail.
    EXPECT_GT(m.createdAtMs, 1'700'000'000'000u);

    const std::optional<DavevaHead> current = head(DavevaStreamKind::worktreeSnapshot);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->manifestID, id);
    // The refs keep the snapshot's commits reachable, so a `git gc` in the chat's repository does
    // not remove what the next snapshot builds on.
    EXPECT_EQ(anchorRefs(), "refs/morvane/daveva/S-1/idx " + *m.idxCommitSHA +
                                "\nrefs/morvane/daveva/S-1/wt " + *m.wtCommitSHA);

    // The commits: worktree tree over the tip, index tree as a root, fixed identity, unsigned.
    const std::string wt = *m.wtCommitSHA, idx = *m.idxCommitSHA;
    EXPECT_EQ(git({"rev-parse", wt + "^{tree}"}), *m.worktreeTreeSHA);
    EXPECT_EQ(git({"rev-parse", idx + "^{tree}"}), *m.indexTreeSHA);
    EXPECT_EQ(
        git({"log", "-1", "--format=%P|%an <%ae>|%cn <%ce>|%s", wt}),
        tip + "|Morvane Daveva <daveva@morvane.invalid>|Morvane Daveva <daveva@morvane.invalid>|daveva wt "
              "snapshot seq=1");
    // Nothing stands before the bar, because `%P` prints no hash for a commit without parents.
    EXPECT_EQ(git({"log", "-1", "--format=%P|%s", idx}), "|daveva idx snapshot seq=1");
    EXPECT_EQ(git({"cat-file", "commit", wt}).find("gpgsig"), std::string::npos);

    // What each tree holds: untracked files yes, ignored no; the index as staged.
    EXPECT_EQ(git({"ls-tree", "-r", "--name-only", wt}), ".gitignore\na.txt\nb.txt\nnew.txt\nsrc/c.txt");
    EXPECT_EQ(git({"show", wt + ":a.txt"}), "alpha 2 on disk");
    EXPECT_EQ(git({"show", wt + ":b.txt"}), "beta 3 on disk");
    EXPECT_EQ(git({"ls-tree", "-r", "--name-only", idx}), ".gitignore\na.txt\nb.txt\nsrc/c.txt");
    // a.txt was edited but not staged, so the index still has the tip's version.
    EXPECT_EQ(git({"show", idx + ":a.txt"}), "alpha 1");
    EXPECT_EQ(git({"show", idx + ":b.txt"}), "beta 2 staged");

    // The pack holds the two commits, their two root trees and the four new blobs, nothing of
    // the branch (src/ is unchanged, so its tree is shared), and indexes where the branch is.
    const fs::path clone = cloneOfBranches("clone");
    const DavevaSnapTestBytes pack = importPack(clone, m);
    // 2 commits + 2 trees + 4 blobs = 8. The blobs are one for a.txt, one for new.txt and two for
    // b.txt, staged and on disk; "alpha 1" is in the index tree too, but the clone already has it
    // from the branch.
    EXPECT_EQ(davevaSnapPackCount(pack), 8u);
    EXPECT_EQ(git({"show", wt + ":new.txt"}, clone), "untracked");
    EXPECT_EQ(git({"show", idx + ":b.txt"}, clone), "beta 2 staged");
    expectFsckClean(clone, wt);
    expectFsckClean(repo, wt);
}

TEST_F(DavevaSnapshotterTest, UnchangedWorktreeIsIdenticalAndAnEditChainsOntoThePreviousSnapshot) {
    davevaSnapWrite(repo / "a.txt", "alpha 2\n");
    const std::string first = snapshotted(context());
    const DavevaManifest m1 = manifest(first);
    const std::string refsAfterFirst = anchorRefs();
    const std::size_t manifestsAfterFirst = storedManifests();

    // The worktree is still dirty, so this is not "clean": both trees equal those of the last
    // snapshot. Head, refs and manifests must then stay as they were.
    EXPECT_STREQ(snapshot(context()).name(), "identical");
    EXPECT_EQ(head(DavevaStreamKind::worktreeSnapshot)->manifestID, first);
    EXPECT_EQ(anchorRefs(), refsAfterFirst);
    EXPECT_EQ(storedManifests(), manifestsAfterFirst);

    const std::string tip = git({"rev-parse", "HEAD"});
    davevaSnapWrite(repo / "a.txt", "alpha 3\n");
    const std::string second = snapshotted(context());
    const DavevaManifest m2 = manifest(second);
    EXPECT_EQ(m2.snapshotSeq, 2u);
    EXPECT_EQ(m2.parentManifest, first);
    // The previous snapshot's commit comes first and the branch tip second. The index commit has
    // the previous index commit as its one parent, and the tip does not appear in it.
    EXPECT_EQ(git({"log", "-1", "--format=%P|%s", *m2.wtCommitSHA}),
              *m1.wtCommitSHA + " " + tip + "|daveva wt snapshot seq=2");
    EXPECT_EQ(git({"log", "-1", "--format=%P|%s", *m2.idxCommitSHA}),
              *m1.idxCommitSHA + "|daveva idx snapshot seq=2");
    // Nothing staged changed, so the index tree is the first one's and only the worktree side
    // is new: its commit, its tree and one blob, next to the new index commit.
    EXPECT_EQ(m2.indexTreeSHA, m1.indexTreeSHA);

    // The second pack only indexes together with the first one.
    const fs::path clone = cloneOfBranches("clone");
    // The order counts: the second snapshot's commits name the first one's as parents, so the
    // first pack has to be in the clone before fsck can follow them.
    importPack(clone, m1);
    const DavevaSnapTestBytes pack = importPack(clone, m2);
    EXPECT_EQ(davevaSnapPackCount(pack), 4u);
    expectFsckClean(clone, *m2.wtCommitSHA);
}

TEST_F(DavevaSnapshotterTest, CleanWorktreeCostsOneStatusAndStoresNothing) {
    EXPECT_STREQ(snapshot(context()).name(), "clean");
    // Comparing the whole log shows more than a count: neither the ref names nor the tip are
    // looked up for a clean worktree.
    EXPECT_EQ(gitCommands(), std::vector<std::string>{"status --porcelain --no-renames"});
    EXPECT_TRUE(heads().empty());
    EXPECT_EQ(anchorRefs(), "");
    EXPECT_FALSE(fs::exists(tmp.path / "daveva" / davevaSnapTestProject));
}

TEST_F(DavevaSnapshotterTest, OnlyStagedChangeIsSnapshottedWithAnIndexTreeOtherThanTheTips) {
    davevaSnapWrite(repo / "a.txt", "alpha staged\n");
    git({"add", "a.txt"});
    const DavevaManifest m = manifest(snapshotted(context()));
    EXPECT_NE(m.indexTreeSHA, git({"rev-parse", "HEAD^{tree}"}));
    // The file on disk is what was staged, so both sides have the same tree. The line above shows
    // that this tree is not the tip's; comparing files with the index alone would find no change
    // here.
    EXPECT_EQ(m.indexTreeSHA, m.worktreeTreeSHA);
}

TEST_F(DavevaSnapshotterTest, MissingKeyRefusesEveryStreamBeforeAnyGitCommand) {
    haveKey = false;
    // Takes `auto` because the three operations have different result types. The ASSERT inside
    // leaves just this lambda, so the remaining streams are still tried after a failure.
    const auto expectKeyMissing = [&](auto operation, const char* which) {
        try {
            davevaSnapRun(std::move(operation));
            ADD_FAILURE() << which << ": no error";
        } catch (...) {
            const auto missing = davevaSnapStoreCase<DavevaStoreError::KeyMissing>(std::current_exception());
            ASSERT_TRUE(missing) << which;
            EXPECT_EQ(missing->projectUUID, davevaSnapTestProject);
        }
    };
    // Without the key check this call would answer "clean", so it shows that the key is asked for
    // first.
    expectKeyMissing(snapshotter->snapshotWorktree(context()), "clean worktree");
    davevaSnapWrite(repo / "a.txt", "changed\n");
    expectKeyMissing(snapshotter->snapshotWorktree(context()), "changed worktree");
    expectKeyMissing(snapshotter->snapshotHistory(project(), "S-1", repo.string(), "refs/heads/main", {}, {},
                                                  "device-1", 1),
                     "history");
    // A transcript with content, because for a missing or empty file the answer would be "nothing
    // made", which hides whether the key was asked for.
    davevaSnapWrite(tmp.path / "t.jsonl", "{}\n");
    expectKeyMissing(snapshotter->snapshotNativeTranscript(context(), tmp.path / "t.jsonl", "backend-1"),
                     "transcript");
    EXPECT_TRUE(gitCommands().empty());
    EXPECT_EQ(anchorRefs(), "");
}

TEST_F(DavevaSnapshotterTest, UnmergedIndexIsRecordedUnavailableAndItsReturnIsANewSnapshot) {
    // A first snapshot with a usable index, so that there is an `idx` ref whose fate can be
    // checked once the index is unmerged. The hard reset then clears the staged change, and both
    // branches start from the same commit.
    davevaSnapWrite(repo / "a.txt", "alpha staged\n");
    git({"add", "a.txt"});
    const DavevaManifest m1 = manifest(snapshotted(context()));
    git({"reset", "-q", "--hard"});

    git({"checkout", "-q", "-b", "other"});
    davevaSnapWrite(repo / "a.txt", "alpha other\n");
    commitAll("other");
    git({"checkout", "-q", "main"});
    davevaSnapWrite(repo / "a.txt", "alpha main\n");
    const std::string tip = commitAll("main");
    // Both branches changed the same line of a.txt, so the merge stops with a conflict. That
    // leaves several entries for one path in the index, from which git can write no tree. `run` is
    // used because the failure is expected.
    EXPECT_NE(plainGit.run({"merge", "-q", "other"}, repo.string()).status, 0);
    const std::string indexBefore = davevaSnapRead(repo / ".git" / "index");

    const std::string secondID = snapshotted(context());
    const DavevaManifest m2 = manifest(secondID);
    EXPECT_TRUE(m2.indexUnavailable);
    EXPECT_FALSE(m2.indexTreeSHA);
    EXPECT_FALSE(m2.idxCommitSHA);
    EXPECT_EQ(m2.branchTipSHA, tip);
    EXPECT_EQ(git({"rev-parse", "refs/morvane/daveva/S-1/idx"}), *m1.idxCommitSHA); // kept while unavailable
    EXPECT_EQ(git({"rev-parse", "refs/morvane/daveva/S-1/wt"}), *m2.wtCommitSHA);
    EXPECT_EQ(davevaSnapRead(repo / ".git" / "index"), indexBefore);
    // The worktree side is still captured, with the conflict markers as they are on disk.
    EXPECT_NE(git({"show", *m2.wtCommitSHA + ":a.txt"}).find("<<<<<<<"), std::string::npos);

    // Resolving changes no file, only the index: a new snapshot, its index commit a root.
    git({"add", "a.txt"});
    const DavevaManifest m3 = manifest(snapshotted(context()));
    // Equal worktree trees alone must not count as "identical", or the resolved index would be
    // lost.
    EXPECT_EQ(m3.worktreeTreeSHA, m2.worktreeTreeSHA);
    EXPECT_EQ(m3.parentManifest, secondID);
    ASSERT_TRUE(m3.idxCommitSHA);
    // The parent manifest has no index commit, so there is nothing to chain onto, although the
    // `idx` ref still pointed at the first snapshot's.
    EXPECT_EQ(git({"log", "-1", "--format=%P|%s", *m3.idxCommitSHA}), "|daveva idx snapshot seq=3");
}

TEST_F(DavevaSnapshotterTest, TipMovedWhileBuildingCommitsNothing) {
    davevaSnapWrite(repo / "a.txt", "alpha 2\n");
    // Arms the wrapper: the first `git add` of the snapshot moves main by one commit with the same
    // tree, so the tip's hash is the one thing that differs.
    davevaSnapWrite(moveFlag, "");
    EXPECT_STREQ(snapshot(context()).name(), "abortedTipMoved");
    EXPECT_FALSE(fs::exists(moveFlag)); // the branch did move, during the worktree's add
    EXPECT_EQ(anchorRefs(), "");
    EXPECT_TRUE(heads().empty());
    // The wrapper's own `commit-tree` goes to the real git and is not logged, so a match here
    // could come from the snapshotter alone.
    for (const std::string& command : gitCommands())
        EXPECT_EQ(command.find("commit-tree"), std::string::npos) << command;
}

TEST_F(DavevaSnapshotterTest, NamesThatMakeNoRefFailBeforeAnythingIsMade) {
    // Needed, because a clean worktree ends after its `status` and the names would not be looked
    // at.
    davevaSnapWrite(repo / "a.txt", "alpha 2\n");
    struct Case {
        std::string sessionID, branch, command;
    };
    // `nope` is a well-formed name and fails when it is looked up. The other branches break git's
    // rules for ref names and have to be stopped before that, since `~1` and `@{-1}` mean
    // something to `rev-parse`. The last two cases have a good branch and a session id that spoils
    // the name of the anchor ref.
    const std::vector<Case> cases = {
        {"S-1", "nope", "git rev-parse refs/heads/nope"},
        {"S-1", "main~1", "git check-ref-format refs/heads/main~1"},
        {"S-1", "a..b", "git check-ref-format refs/heads/a..b"},
        {"S-1", "@{-1}", "git check-ref-format refs/heads/@{-1}"},
        {"S-1", "x y", "git check-ref-format refs/heads/x y"},
        {"../x", "main", "git check-ref-format refs/morvane/daveva/../x/wt"},
        {"S:1", "main", "git check-ref-format refs/morvane/daveva/S:1/wt"},
    };
    for (const Case& c : cases) {
        DavevaSnapshotter::SessionContext session = context();
        session.sessionID = c.sessionID;
        session.branch = c.branch;
        const std::optional<GitError> error = davevaSnapGitFailure(snapshotter->snapshotWorktree(session));
        ASSERT_TRUE(error) << c.branch;
        const auto* failed = error->as<GitError::CommandFailed>();
        ASSERT_TRUE(failed) << c.branch;
        EXPECT_EQ(failed->command, c.command);
        EXPECT_NE(failed->status, 0);
    }
    EXPECT_EQ(anchorRefs(), "");
    EXPECT_TRUE(heads().empty());
}

TEST_F(DavevaSnapshotterTest, NewOwnerGenerationStartsAChainRelativeToTheTipAlone) {
    davevaSnapWrite(repo / "a.txt", "alpha 2\n");
    snapshotted(context(1));
    davevaSnapWrite(repo / "a.txt", "alpha 3\n");
    // The second generation finds a head of the first one and must not continue it: the sequence
    // is 1 again, and the worktree commit has the tip as its one parent.
    const std::string id = snapshotted(context(2));
    const DavevaManifest m = manifest(id);
    EXPECT_EQ(m.snapshotSeq, 1u);
    EXPECT_EQ(m.ownerGeneration, 2u);
    EXPECT_FALSE(m.parentManifest);
    EXPECT_EQ(git({"log", "-1", "--format=%P", *m.wtCommitSHA}), git({"rev-parse", "HEAD"}));
    EXPECT_EQ(git({"log", "-1", "--format=%P", *m.idxCommitSHA}), "");
    // The head names the new manifest although both carry sequence 1.
    EXPECT_EQ(head(DavevaStreamKind::worktreeSnapshot)->manifestID, id);
    // Its pack needs no earlier snapshot, only the branch.
    const fs::path clone = cloneOfBranches("clone");
    importPack(clone, m);
    expectFsckClean(clone, *m.wtCommitSHA);
}

TEST_F(DavevaSnapshotterTest, DropAnchorRefsRemovesBothAndNeverFails) {
    davevaSnapWrite(repo / "a.txt", "alpha 2\n");
    snapshotted(context());
    davevaSnapRun(snapshotter->dropAnchorRefs("S-1", repo.string()));
    EXPECT_EQ(anchorRefs(), "");
    // The refs are already gone, then the folder does not exist, then the id makes no valid ref
    // name. `davevaSnapRun` rethrows, so returning from each call is the check.
    davevaSnapRun(snapshotter->dropAnchorRefs("S-1", repo.string()));
    davevaSnapRun(snapshotter->dropAnchorRefs("S-1", (tmp.path / "not-a-repo").string()));
    davevaSnapRun(snapshotter->dropAnchorRefs("../x", repo.string()));
    EXPECT_EQ(git({"rev-parse", "HEAD"}).size(), 40u);
}

// History streams.

struct DavevaSnapshotterHistoryTest : DavevaSnapshotterTest {
    // Nothing answered means that no manifest was stored, and `.value()` then throws and ends the
    // test. "base-sha" is no hash: the value is recorded, not looked up.
    std::optional<std::string> history(const std::string& ref, std::optional<std::string> originSafe = {},
                                       std::uint64_t generation = 1) {
        return davevaSnapRun(snapshotter->snapshotHistory(project(), "S-1", repo.string(), ref, "base-sha",
                                                          std::move(originSafe), "device-1", generation));
    }
    // The text has to differ from what the branch holds, or there is nothing to commit. A changed
    // file at the top level adds 3 objects: the commit, the root tree and the blob.
    std::string commitFile(const std::string& name, const std::string& text) {
        davevaSnapWrite(repo / name, text);
        return commitAll(name + " " + text);
    }
    // `rev-list --objects` prints one line per commit, tree and blob, so the lines can be compared
    // with a pack's count. A revision with `^` takes out what it reaches: {c2, "^" + old}, one
    // edit apart, gives 3.
    std::uint32_t objectsBetween(const std::vector<std::string>& revs) {
        std::vector<std::string> arguments{"rev-list", "--objects"};
        arguments.insert(arguments.end(), revs.begin(), revs.end());
        return static_cast<std::uint32_t>(davevaSnapLines(git(arguments)).size());
    }
};

TEST_F(DavevaSnapshotterHistoryTest, FirstSnapshotPacksTheWholeRefOrOnlyWhatLiesAboveTheOriginSafeCommit) {
    const std::string c1 = git({"rev-parse", "HEAD"});
    commitFile("a.txt", "alpha 2\n");
    const std::string c3 = commitFile("b.txt", "beta 2\n");

    const std::string whole = history("refs/heads/main").value();
    const DavevaManifest m = manifest(whole);
    EXPECT_EQ(m.stream, DavevaStreamKind::history);
    EXPECT_EQ(m.sessionID, "S-1");
    EXPECT_EQ(m.branch, "refs/heads/main");
    EXPECT_EQ(m.baseSHA, "base-sha");
    EXPECT_EQ(m.branchTipSHA, c3);
    EXPECT_EQ(m.snapshotSeq, 1u);
    EXPECT_FALSE(m.parentManifest);
    EXPECT_FALSE(m.wtCommitSHA || m.worktreeTreeSHA || m.idxCommitSHA || m.indexTreeSHA || m.segmentOffset);
    EXPECT_EQ(m.payloadKind, DavevaPayloadKind::gitPack);
    // Into an empty repository: the pack alone carries the ref's history.
    const fs::path empty = tmp.path / "empty";
    git({"init", "-q", "--bare", empty.string()}, tmp.path);
    // 7 objects of the first commit and 3 for each of the two edits make 13. The empty repository
    // has nothing to lend, so an object or delta base left out of the pack would show.
    EXPECT_EQ(davevaSnapPackCount(importPack(empty, m)), objectsBetween({c3}));
    expectFsckClean(empty, c3);

    // Another session's stream, with the first commit safe elsewhere: only the two above it.
    const std::string above =
        davevaSnapRun(snapshotter->snapshotHistory(project(), "S-2", repo.string(), "refs/heads/main", {}, c1,
                                                   "device-1", 1))
            .value();
    const fs::path clone = tmp.path / "at-c1";
    git({"clone", "-q", "--bare", "--no-local", repo.string(), clone.string()}, tmp.path);
    git({"update-ref", "refs/heads/main", c1}, clone);
    // Winding main back leaves the two later commits without a ref, and a bare repository keeps no
    // reflog by default, so gc removes them. The import then cannot lean on objects the pack
    // should have brought; it has to carry 2 × 3 = 6.
    git({"gc", "-q", "--prune=now"}, clone);
    EXPECT_EQ(davevaSnapPackCount(importPack(clone, manifest(above))), objectsBetween({c3, "^" + c1}));
    expectFsckClean(clone, c3);
}

TEST_F(DavevaSnapshotterHistoryTest, UnmovedRefStoresNothingAndAMoveChainsOnlyTheNewCommits) {
    const std::string first = history("refs/heads/main").value();
    const std::size_t manifests = storedManifests();
    // The ref's tip is the one in the head's manifest, so nothing is packed, stored or moved.
    EXPECT_EQ(history("refs/heads/main"), std::nullopt);
    EXPECT_EQ(head(DavevaStreamKind::history)->manifestID, first);
    EXPECT_EQ(storedManifests(), manifests);

    const std::string old = git({"rev-parse", "HEAD"});
    const std::string c2 = commitFile("a.txt", "alpha 2\n");
    const std::string second = history("refs/heads/main").value();
    const DavevaManifest m = manifest(second);
    EXPECT_EQ(m.snapshotSeq, 2u);
    EXPECT_EQ(m.parentManifest, first);
    EXPECT_EQ(m.branchTipSHA, c2);
    const fs::path clone = cloneOfBranches("clone");
    git({"update-ref", "refs/heads/main", old}, clone);
    // One edit lies between the two commits, so 3 objects; the first snapshot's are not packed
    // again.
    EXPECT_EQ(davevaSnapPackCount(importPack(clone, m)), objectsBetween({c2, "^" + old}));

    // A new generation starts over: the whole history again, at sequence 1.
    const DavevaManifest restart = manifest(history("refs/heads/main", {}, 2).value());
    EXPECT_EQ(restart.snapshotSeq, 1u);
    EXPECT_FALSE(restart.parentManifest);
    // 7 objects of the first commit and 3 of the second: 10. With the earlier chain still followed
    // there would be nothing to pack, as the ref has not moved.
    EXPECT_EQ(davevaSnapPackCount(payload(restart)), objectsBetween({c2}));
}

TEST_F(DavevaSnapshotterHistoryTest, SnapshotsOfOtherRefsInBetweenAreWalkedBackToTheSameRef) {
    const std::string c1 = git({"rev-parse", "HEAD"});
    const std::string mainTip = commitFile("a.txt", "alpha 2\n");
    const std::string onMain = history("refs/heads/main").value();
    // Starts at the first commit, so the feature branch does not contain main's second one. The
    // last count of this test depends on that.
    git({"checkout", "-q", "-b", "feature", c1});
    commitFile("f.txt", "feature\n");
    git({"checkout", "-q", "main"});
    const std::string onFeature = history("refs/heads/feature").value();

    EXPECT_EQ(history("refs/heads/main"), std::nullopt); // found behind the feature snapshot: unmoved

    const std::string c3 = commitFile("b.txt", "beta 2\n");
    const DavevaManifest m = manifest(history("refs/heads/main").value());
    (void)onMain;
    // The parent is the newest manifest of the stream, whichever ref it is for. The session's refs
    // share one chain and one sequence: main 1, feature 2, main 3.
    EXPECT_EQ(m.parentManifest, onFeature);
    EXPECT_EQ(m.snapshotSeq, 3u);
    // Both earlier tips are excluded: the feature's alone would leave main's second commit in.
    EXPECT_EQ(davevaSnapPackCount(payload(m)), objectsBetween({c3, "^" + mainTip}));
}

TEST_F(DavevaSnapshotterHistoryTest, WalkReadsThirtyTwoEarlierManifestsAndNoMore) {
    // Sequence 1 is main, and the loop adds sequences 2 to 33. From the head at 33 back to 1 there
    // are 32 steps, the most the walk takes.
    ASSERT_TRUE(history("refs/heads/main"));
    for (int i = 1; i <= 32; ++i) {
        // The branches point at main's commit. Each still gets a snapshot, because a ref counts as
        // unmoved against an earlier manifest of the same ref, not of the same commit.
        git({"branch", "f" + std::to_string(i)});
        ASSERT_TRUE(history("refs/heads/f" + std::to_string(i))) << i;
    }
    EXPECT_EQ(history("refs/heads/main"), std::nullopt); // the 32nd read is still compared
    git({"branch", "f33"});
    ASSERT_TRUE(history("refs/heads/f33"));
    const std::optional<std::string> beyond = history("refs/heads/main");
    ASSERT_TRUE(beyond); // main's snapshot is now 33 reads back: no same-ref parent
    // 1 for main, 33 for the branches, then this one: 35. The chain's numbering goes on even when
    // no earlier manifest of the ref is found.
    EXPECT_EQ(manifest(*beyond).snapshotSeq, 35u);
}

// Every 64th history manifest packs the whole ref (less what is safe elsewhere) and names no
// parent: imported alone into a clone that has nothing of the chat's commits it is complete, and
// the next snapshot chains onto it again.
TEST_F(DavevaSnapshotterHistoryTest, EverySixtyFourthSnapshotPacksTheWholeRefWithoutAParent) {
    const std::string c1 = git({"rev-parse", "HEAD"});
    std::string tip;
    std::string before; // the compaction's tip
    std::optional<std::string> compaction;
    // Runs one step past the compaction, so that the snapshot after it can be checked as well. The
    // text differs each time, so each round moves the ref.
    for (std::uint64_t sequence = 1; sequence <= DavevaSnapshotter::compactionPeriod + 1; ++sequence) {
        tip = commitFile("n.txt", "step " + std::to_string(sequence) + "\n");
        const std::string id = history("refs/heads/main", c1).value();
        if (sequence == DavevaSnapshotter::compactionPeriod) {
            compaction = id;
            before = tip;
        }
    }
    const DavevaManifest m = manifest(*compaction);
    EXPECT_EQ(m.snapshotSeq, DavevaSnapshotter::compactionPeriod);
    EXPECT_FALSE(m.parentManifest);
    EXPECT_EQ(m.branchTipSHA, before);
    // As before, a clone wound back to the first commit and pruned, so that it lacks the chat's
    // commits and the pack has to stand on its own.
    const fs::path clone = tmp.path / "at-c1";
    git({"clone", "-q", "--bare", "--no-local", repo.string(), clone.string()}, tmp.path);
    git({"update-ref", "refs/heads/main", c1}, clone);
    git({"gc", "-q", "--prune=now"}, clone);
    // 64 commits of 3 objects each, 192, although the 63 manifests before it already carried most
    // of them.
    EXPECT_EQ(davevaSnapPackCount(importPack(clone, m)), objectsBetween({before, "^" + c1}));
    expectFsckClean(clone, before);

    const DavevaManifest next = manifest(head(DavevaStreamKind::history)->manifestID);
    EXPECT_EQ(next.snapshotSeq, DavevaSnapshotter::compactionPeriod + 1);
    EXPECT_EQ(next.parentManifest, compaction);
    // Back to the ordinary step: one commit, its tree and its blob on top of the compaction.
    EXPECT_EQ(davevaSnapPackCount(payload(next)), objectsBetween({tip, "^" + before}));
}

TEST_F(DavevaSnapshotterHistoryTest, RefsAndCommitsFromOutsideAreCheckedBeforeUse) {
    // The ref has to be a full name below `refs/heads/`, and the safe commit has to be a hash.
    // `--all` would reach git as an option and `HEAD~1` as an expression, so both are refused
    // before they get there.
    EXPECT_THROW(history("main"), std::invalid_argument);
    EXPECT_THROW(history("refs/tags/v1"), std::invalid_argument);
    EXPECT_THROW(history("refs/heads/main", "--all"), std::invalid_argument);
    EXPECT_THROW(history("refs/heads/main", "HEAD~1"), std::invalid_argument);
    // Answers the failed command as text, so that a mismatch prints what ran instead, or "no
    // failure".
    const auto failed = [&](const std::string& ref) {
        const std::optional<GitError> error = davevaSnapGitFailure(
            snapshotter->snapshotHistory(project(), "S-1", repo.string(), ref, {}, {}, "device-1", 1));
        const auto* commandFailed = error ? error->as<GitError::CommandFailed>() : nullptr;
        return commandFailed ? commandFailed->command : std::string("no failure");
    };
    EXPECT_EQ(failed("refs/heads/a..b"), "git check-ref-format refs/heads/a..b");
    EXPECT_EQ(failed("refs/heads/nope"), "git rev-parse refs/heads/nope");
    EXPECT_TRUE(heads().empty());
}

// Native transcript streams.

TEST_F(DavevaSnapshotterTest, TranscriptSegmentsFollowTheFilesGrowthAndResets) {
    const fs::path file = tmp.path / "native.jsonl";
    const auto snap = [&] {
        return davevaSnapRun(snapshotter->snapshotNativeTranscript(context(), file, "backend-7"));
    };

    EXPECT_EQ(snap(), std::nullopt); // missing
    davevaSnapWrite(file, "");
    EXPECT_EQ(snap(), std::nullopt); // empty, nothing before
    EXPECT_TRUE(heads().empty());

    // Two lines of 8 bytes, 16 in all: the length that the next segment has to start from.
    davevaSnapWrite(file, "{\"a\":1}\n{\"b\":2}\n");
    const std::string first = snap().value();
    const DavevaManifest m1 = manifest(first);
    EXPECT_EQ(m1.stream, DavevaStreamKind::nativeTranscript);
    EXPECT_EQ(m1.payloadKind, DavevaPayloadKind::jsonlSegment);
    EXPECT_EQ(m1.snapshotSeq, 1u);
    EXPECT_EQ(m1.segmentOffset, 0u);
    EXPECT_FALSE(m1.parentManifest);
    EXPECT_EQ(m1.backendSessionID, "backend-7");
    EXPECT_FALSE(m1.branch || m1.baseSHA || m1.branchTipSHA);
    EXPECT_EQ(payload(m1), davevaSnapBytes(davevaSnapRead(file)));

    // The length is what decides: 16 bytes are covered and the file has 16, so there is nothing to
    // append. The contents are not compared.
    davevaSnapWrite(file, "{\"a\":9}\n{\"b\":9}\n"); // same length, other content
    EXPECT_EQ(snap(), std::nullopt);

    // 24 bytes with 16 covered: the new segment starts at offset 16 and holds the last 8.
    davevaSnapWrite(file, "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
    const std::string second = snap().value();
    const DavevaManifest m2 = manifest(second);
    EXPECT_EQ(m2.snapshotSeq, 2u);
    EXPECT_EQ(m2.segmentOffset, 16u);
    EXPECT_EQ(m2.parentManifest, first);
    const std::string appended = "{\"c\":3}\n";
    EXPECT_EQ(payload(m2), davevaSnapBytes(appended));

    // 8 bytes are fewer than the 24 covered, so the file was started anew. The segment is the
    // whole file from 0 without a parent, while the sequence goes on to 3.
    davevaSnapWrite(file, "{\"z\":0}\n");
    const DavevaManifest m3 = manifest(snap().value());
    EXPECT_EQ(m3.snapshotSeq, 3u);
    EXPECT_EQ(m3.segmentOffset, 0u);
    EXPECT_FALSE(m3.parentManifest);
    EXPECT_EQ(payload(m3), davevaSnapBytes(davevaSnapRead(file)));

    // Emptied after 8 covered bytes, which is news: a manifest without shards records it. The
    // empty file at the start of the test had nothing before it and made none.
    davevaSnapWrite(file, "");
    const std::string fourth = snap().value();
    const DavevaManifest m4 = manifest(fourth);
    EXPECT_EQ(m4.snapshotSeq, 4u);
    EXPECT_TRUE(m4.shards.empty());
    EXPECT_EQ(m4.segmentOffset, 0u);
    EXPECT_FALSE(m4.parentManifest);

    // A missing file is not taken for an emptied one, and neither is a folder: nothing is stored
    // and the head stays on the fourth manifest.
    fs::remove(file);
    EXPECT_EQ(snap(), std::nullopt);
    fs::create_directories(file); // not a file
    EXPECT_EQ(snap(), std::nullopt);
    EXPECT_EQ(head(DavevaStreamKind::nativeTranscript)->manifestID, fourth);
    EXPECT_TRUE(gitCommands().empty());
}

// Every 64th transcript manifest is the whole file from offset 0 without a parent, so the
// segments before it are needed by nothing; the segment after it follows it as before.
TEST_F(DavevaSnapshotterTest, EverySixtyFourthTranscriptManifestIsTheWholeFileWithoutAParent) {
    const fs::path file = tmp.path / "native.jsonl";
    std::string text;
    std::map<std::uint64_t, std::string> ids;
    std::map<std::uint64_t, std::size_t> sizes;
    // 2 × 64 + 1 = 129 rounds, so that both compactions have a manifest after them. The text grows
    // in each round, since an equal length would store nothing.
    for (std::uint64_t sequence = 1; sequence <= 2 * DavevaSnapshotter::compactionPeriod + 1; ++sequence) {
        text += "{\"turn\":" + std::to_string(sequence) + "}\n";
        davevaSnapWrite(file, text);
        ids[sequence] =
            davevaSnapRun(snapshotter->snapshotNativeTranscript(context(), file, "backend-7")).value();
        // The file's length at this sequence, which is also the offset where the next segment has
        // to begin.
        sizes[sequence] = text.size();
    }
    for (const std::uint64_t sequence :
         {DavevaSnapshotter::compactionPeriod, 2 * DavevaSnapshotter::compactionPeriod}) {
        SCOPED_TRACE(sequence);
        const DavevaManifest whole = manifest(ids[sequence]);
        EXPECT_EQ(whole.snapshotSeq, sequence);
        EXPECT_EQ(whole.segmentOffset, 0u);
        EXPECT_FALSE(whole.parentManifest);
        EXPECT_EQ(payload(whole).size(), sizes[sequence]);
        const DavevaManifest next = manifest(ids[sequence + 1]);
        EXPECT_EQ(next.parentManifest, ids[sequence]);
        // A compaction covers the file from 0 to its end, so the next segment starts at its full
        // size, as after an ordinary one.
        EXPECT_EQ(next.segmentOffset, sizes[sequence]);
    }
    // One before a compaction is an ordinary segment.
    const DavevaManifest ordinary = manifest(ids[DavevaSnapshotter::compactionPeriod - 1]);
    EXPECT_EQ(ordinary.parentManifest, ids[DavevaSnapshotter::compactionPeriod - 2]);

    // The head's chain, the compaction and one segment, gives the whole file back.
    const fs::path restored = tmp.path / "restored.jsonl";
    const DavevaRestore restore(pool.get_executor(), plainGit, store, provider);
    // The head is sequence 129 and its parent is the whole file at 128, so two manifests are
    // enough. The backend's session id comes back from the chain as well.
    EXPECT_EQ(davevaSnapRun(restore.restoreNativeTranscript(davevaSnapTestProject, "S-1", restored)),
              "backend-7");
    EXPECT_EQ(davevaSnapRead(restored), text);
}

TEST_F(DavevaSnapshotterTest, TranscriptChainWithoutACoveredLengthIsAnError) {
    // Built by hand, with the session and generation of `context()`, so that the snapshotter takes
    // it for its own previous manifest and has to work out the covered length from the shard
    // sizes.
    DavevaManifest damaged;
    damaged.project = project();
    damaged.stream = DavevaStreamKind::nativeTranscript;
    damaged.sessionID = "S-1";
    damaged.ownerDeviceID = "device-1";
    damaged.ownerGeneration = 1;
    damaged.snapshotSeq = 1;
    damaged.payloadKind = DavevaPayloadKind::jsonlSegment;
    damaged.segmentOffset = 0;
    damaged.shards = {{std::string(64, 'a'), 10}}; // shorter than any sealed blob
    // Sealed with the fixture's key, so the manifest itself opens and the failure comes from its
    // contents. It is stored before the head is moved, so that the head does not name a manifest
    // that is not there yet.
    const DavevaCrypto::Sealed sealed = damaged.sealed(DavevaCrypto(key));
    davevaSnapRun(store->putManifest(davevaSnapTestProject, sealed.ciphertext, sealed.id));
    davevaSnapRun(store->advanceHead(damaged.head(sealed.id)));

    const fs::path file = tmp.path / "native.jsonl";
    davevaSnapWrite(file, "{}\n");
    // Starting over at 0 would hide the damage, so the error has to reach the caller.
    EXPECT_THROW(davevaSnapRun(snapshotter->snapshotNativeTranscript(context(), file, "backend-7")),
                 std::invalid_argument);
}

} // namespace
} // namespace morvane
