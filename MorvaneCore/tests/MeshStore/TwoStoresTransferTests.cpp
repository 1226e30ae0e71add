// Chats moved between two computers over their real link: each a whole store with its own
// files, the chat's worktree, transcript and the agent's own transcript going with it, and a move
// cut short by either side going away or the link dropping.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "MeshStoreSupport/TransferRig.h"
#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/PeerClient/MeshPeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Transfer/SessionDavevaCopy.h"
#include "MorvaneCore/Transfer/SessionTransferError.h"
#include "Support/ScopedHome.h"

namespace morvane::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where a move's messages can be held up on their way out, and what the receiver had staged
// when the commit left.
struct MoveLinkHooks {
    std::mutex mutex;
    std::map<std::string, int> counts;
    std::vector<std::string> sent;

    // The message (step name and how many of that step came before) held back until
    // `released`, or for good with `freeze` (the sender never gets past it).
    std::optional<std::pair<std::string, int>> holdAt;
    bool freeze = false;
    std::atomic<bool> reached{false};
    std::atomic<bool> released{false};

    // When set: as the commit leaves, the bundle staged under this staging root is checked
    // with git in this repository.
    std::optional<fs::path> receiverStaging;
    std::string receiverRepo;
    std::optional<GitCommandResult> bundleVerified;
    std::string bundleHeads;

    void hold(std::string step, int ordinal, bool forGood = false) {
        std::lock_guard guard(mutex);
        holdAt = std::pair{std::move(step), ordinal};
        freeze = forGood;
        reached = false;
        released = false;
    }
    std::vector<std::string> steps() {
        std::lock_guard guard(mutex);
        return sent;
    }

    static asio::awaitable<void> never() {
        // The handler is kept and never called: whatever waits here is left as it is.
        auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [](auto handler) { new auto(std::move(handler)); }, asio::use_awaitable);
        co_await std::move(waiting);
    }

    static asio::awaitable<void> before(std::shared_ptr<MoveLinkHooks> self, asio::any_io_executor executor,
                                        ClientMsg message) {
        const std::string step = transfer_rig::stepName(message);
        bool holding = false;
        bool forGood = false;
        std::optional<fs::path> staging;
        std::string repo;
        {
            std::lock_guard guard(self->mutex);
            const int ordinal = self->counts[step]++;
            self->sent.push_back(step);
            holding = self->holdAt && self->holdAt->first == step && self->holdAt->second == ordinal;
            forGood = self->freeze;
            staging = self->receiverStaging;
            repo = self->receiverRepo;
        }
        if (const auto* commit = message.payloadIf<ClientMsg::TransferCommit>(); commit && staging) {
            const fs::path bundle = *staging / commit->transferID / SessionDavevaCopy::bundleFileName;
            GitRunner git("git");
            GitCommandResult verified = git.run({"bundle", "verify", bundle.string()}, repo);
            GitCommandResult heads = git.run({"bundle", "list-heads", bundle.string()}, repo);
            std::lock_guard guard(self->mutex);
            self->bundleVerified = std::move(verified);
            self->bundleHeads = heads.stdout;
        }
        if (!holding) co_return;
        self->reached = true;
        if (forGood) {
            auto waiting = never();
            co_await std::move(waiting);
        }
        asio::steady_timer timer(executor);
        while (!self->released) {
            timer.expires_after(10ms);
            auto waiting = timer.async_wait(asio::use_awaitable);
            co_await std::move(waiting);
        }
    }
};

// The peer client's transfer channel with the hooks in front of it.
class HookedMoveChannel final : public TransferChannel {
public:
    HookedMoveChannel(std::shared_ptr<TransferChannel> inner, std::shared_ptr<MoveLinkHooks> hooks,
                      asio::any_io_executor executor)
        : inner_(std::move(inner)), hooks_(std::move(hooks)), executor_(std::move(executor)) {}

    asio::awaitable<void> send(ClientMsg message) override {
        auto waiting = MoveLinkHooks::before(hooks_, executor_, message);
        co_await std::move(waiting);
        auto sending = inner_->send(std::move(message));
        co_await std::move(sending);
    }
    std::shared_ptr<TransferReplyStream> replies() override { return inner_->replies(); }

private:
    std::shared_ptr<TransferChannel> inner_;
    std::shared_ptr<MoveLinkHooks> hooks_;
    asio::any_io_executor executor_;
};

} // namespace morvane::testing

namespace morvane {

struct AppStoreTransfersTestAccess {
    using Weak = std::weak_ptr<AppStore>;

    // Waits short enough for a suite, long enough for git on a loaded machine.
    static void shortenWaits(AppStore& store) {
        AppStore::TransferTiming timing;
        timing.acceptTimeout = std::chrono::seconds(20);
        timing.chunkAckTimeout = std::chrono::seconds(20);
        timing.readyTimeout = std::chrono::seconds(30);
        timing.commitTimeout = std::chrono::seconds(20);
        timing.tombstoneConfirmTimeout = std::chrono::seconds(10);
        timing.stagingIdleTimeout = std::chrono::milliseconds(1500);
        store.transferTiming_ = timing;
    }

    // The store's moves go over the peer client's own channels, through the hooks.
    static void hook(AppStore& store, std::shared_ptr<testing::MoveLinkHooks> hooks) {
        Weak weak = store.weak_from_this();
        boost::asio::any_io_executor executor = store.engineExecutor();
        AppStore::TransferLinks links;
        links.canTransfer = [weak](std::string deviceID) { return canTransfer(weak, std::move(deviceID)); };
        links.open = [weak, hooks, executor](std::string deviceID) {
            return open(weak, hooks, executor, std::move(deviceID));
        };
        links.close = [weak](std::string deviceID) { return close(weak, std::move(deviceID)); };
        store.transferLinks_ = std::move(links);
    }

    static std::shared_ptr<MeshPeerClient> peers(const Weak& weak) {
        auto store = weak.lock();
        return store ? std::dynamic_pointer_cast<MeshPeerClient>(store->peerClient()) : nullptr;
    }
    static boost::asio::awaitable<bool> canTransfer(Weak weak, std::string deviceID) {
        auto client = peers(weak);
        if (!client) co_return false;
        co_return co_await client->canTransfer(std::move(deviceID));
    }
    static boost::asio::awaitable<std::shared_ptr<TransferChannel>>
    open(Weak weak, std::shared_ptr<testing::MoveLinkHooks> hooks, boost::asio::any_io_executor executor,
         std::string deviceID) {
        auto client = peers(weak);
        if (!client) co_return nullptr;
        std::optional<PeerClientTransferChannel> opened = co_await client->openTransferChannel(deviceID);
        if (!opened) co_return nullptr;
        auto inner = std::make_shared<PeerClientTransferChannel>(std::move(*opened));
        co_return std::make_shared<testing::HookedMoveChannel>(std::move(inner), std::move(hooks),
                                                               std::move(executor));
    }
    static boost::asio::awaitable<void> close(Weak weak, std::string deviceID) {
        if (auto client = peers(weak)) co_await client->closeTransferChannel(std::move(deviceID));
    }
};

} // namespace morvane

namespace morvane::testing {
namespace {

using transfer_rig::readFile;
using transfer_rig::writeFile;

constexpr const char* moveSharedRemote = "https://example.invalid/team/app.git";

// git with a fixed identity and no configuration of the machine's.
std::string moveGit(const fs::path& folder, const std::vector<std::string>& arguments) {
    return transfer_rig::git(arguments, folder);
}

// A chat of computer A as the test made it: its row, worktree, transcripts and the work in it.
struct MovedChat {
    Session session;
    std::string committedFile = "parser.c";
    std::string committedText = "int parse(void) { return 1; }\n";
    std::string dirtyFile = "notes.md";
    std::string dirtyText = "look at the lexer next\n";
    std::string editedFile = "README.md";
    std::string editedText = "hello, edited but not committed\n";
    std::string nativeText;
    std::string transcriptBody; // the transcript after its header
};

class TwoStoresTransfers : public TwoStores {
protected:
    void SetUp() override {
        // Commits of the chat's snapshot need a git identity, as on any user's machine.
        writeFile(home.path() / ".gitconfig", "[user]\n\tname = Test\n\temail = test@example.invalid\n");
        TwoStores::SetUp();
        if (IsSkipped()) return;
        makeOrigin();
    }

    // One repository both computers cloned: the same first commit and remote.
    void makeOrigin() {
        const fs::path seed = folder.path / "seed";
        fs::create_directories(seed);
        moveGit(seed, {"init", "-q", "-b", "main"});
        writeFile(seed / "README.md", "hello\n");
        moveGit(seed, {"add", "README.md"});
        moveGit(seed, {"commit", "-q", "-m", "first"});
        moveGit(folder.path, {"clone", "-q", "--bare", seed.string(), origin().string()});
    }
    fs::path origin() const { return folder.path / "origin.git"; }

    // The project of the shared repository on one computer (whose store is running).
    Project cloneProject(StoreMachine& machine) {
        const fs::path root = machine.folder() / "projects" / "app";
        fs::create_directories(root.parent_path());
        moveGit(folder.path, {"clone", "-q", origin().string(), root.string()});
        moveGit(root, {"remote", "set-url", "origin", moveSharedRemote});
        std::optional<Project> added =
            machine.run(machine.store().addProject("app", root.string(), GitRef("main")));
        if (!added) throw std::runtime_error("the project was not added");
        return *added;
    }

    static fs::path nativeLocation(const fs::path& homeDir, const std::string& worktree,
                                   const std::string& agentSession) {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(worktree, ec);
        if (ec) resolved = worktree;
        return homeDir / ".claude" / "projects" / SessionController::claudeProjectDirName(resolved.string()) /
               (agentSession + ".jsonl");
    }

    // A stored chat of A with a worktree holding a commit, an edited file and a new file, its
    // transcript and the agent's own transcript; only while A is stopped.
    MovedChat makeChat(const Project& project, const std::string& id) {
        MovedChat chat;
        chat.session = a->saveChat(project, id, {"Why does the parser stall?", "Try the lexer."});
        GitWorktreeManager worktrees{GitRunner("git")};
        const Worktree worktree = worktrees.create(chat.session.id, project, GitRef("main"), "parser-fix");
        writeFile(fs::path(worktree.path) / chat.committedFile, chat.committedText);
        moveGit(worktree.path, {"add", chat.committedFile});
        moveGit(worktree.path, {"commit", "-q", "-m", "parser fix"});
        writeFile(fs::path(worktree.path) / chat.editedFile, chat.editedText);
        writeFile(fs::path(worktree.path) / chat.dirtyFile, chat.dirtyText);

        chat.session.worktreePath = worktree.path;
        chat.session.branch = worktree.branch;
        chat.session.baseSHA = worktree.baseSHA;
        chat.session.backendSessionID = "agent-" + id;
        chat.nativeText = "{\"type\":\"user\",\"text\":\"Why does the parser stall?\"}\n"
                          "{\"type\":\"assistant\",\"text\":\"Reply\"}\n";
        writeFile(nativeLocation(home.path(), worktree.path, *chat.session.backendSessionID),
                  chat.nativeText);
        a->database()->saveSession(chat.session);
        chat.transcriptBody = transfer_rig::afterHeader(readFile(chat.session.transcriptPath));
        return chat;
    }

    // Both computers paired, each linked to the other and taking transfers from it.
    void pairAndLink() {
        pairBWithA();
        hostA = hostIDOf(*a);
        hostB = hostIDOf(*b);
        ASSERT_TRUE(linked(*a, hostB)) << "A never linked to B";
        ASSERT_TRUE(linked(*b, hostA)) << "B never linked to A";
    }
    bool linked(StoreMachine& from, const std::string& to, std::chrono::milliseconds bound = 40s) {
        return from.waitFor(
            [&] {
                for (const PeerPresence& peer : from.store().meshPeers())
                    if (peer.deviceID == to && peer.connected && peer.canReceiveSessionTransfer) return true;
                return false;
            },
            bound);
    }

    // The store's moves with short waits, over the peer client's channels through `hooks`.
    void prepare(StoreMachine& machine, const std::shared_ptr<MoveLinkHooks>& hooks) {
        machine.onMain([&] {
            AppStoreTransfersTestAccess::shortenWaits(machine.store());
            AppStoreTransfersTestAccess::hook(machine.store(), hooks);
        });
    }
    // Starts a store as the application does after a launch: loaded, linked both ways again,
    // its interrupted transfers recovered.
    void relaunch(StoreMachine& machine, const std::shared_ptr<MoveLinkHooks>& hooks) {
        machine.start();
        prepare(machine, hooks);
        StoreMachine& other = &machine == a.get() ? *b : *a;
        ASSERT_TRUE(linked(machine, hostIDOf(other))) << machine.label() << " never linked again";
        ASSERT_TRUE(linked(other, hostIDOf(machine))) << other.label() << " never linked again";
        // A change of the mesh may have started a recovery already; this one then returns at
        // once, and the one under way is waited for.
        machine.run(machine.store().recoverInterruptedTransfers());
        ASSERT_TRUE(machine.waitFor([&] { return !machine.store().isRecoveringTransfers(); }));
    }

    std::future<void> startMove(StoreMachine& from, const SessionID& id, const std::string& to) {
        return asio::co_spawn(from.machine().context(), from.store().moveSession(id, to), asio::use_future);
    }
    // Moves and waits; what the user would read of a failure, or none.
    std::optional<std::string> move(StoreMachine& from, const SessionID& id, const std::string& to) {
        std::future<void> moving = startMove(from, id, to);
        return outcome(moving);
    }

    static std::vector<std::string> stagingLeft(StoreMachine& machine) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(machine.folder() / "transfers", ec), end; !ec && it != end;
             it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    }

    static bool live(StoreMachine& machine, const SessionID& id) {
        return machine.onMain([&] {
            const auto& rows = machine.store().summaries();
            const bool listed = std::any_of(rows.begin(), rows.end(), [&](const SessionSummary& row) {
                return row.id == id && !row.movedTo && !row.archived;
            });
            return machine.store().controllers().contains(id) && listed &&
                   !machine.store().transferringSessions().contains(id);
        });
    }

    // The chat as a computer that holds it must have it: its row, worktree with every piece of
    // work, its transcript, and the agent's transcript where that computer's agent looks.
    void expectHolds(StoreMachine& machine, const MovedChat& chat) {
        SCOPED_TRACE(machine.label() + " holds the chat");
        EXPECT_TRUE(live(machine, chat.session.id));
        const std::optional<Session> row = machine.database()->loadSession(chat.session.id);
        ASSERT_TRUE(row);
        EXPECT_FALSE(row->movedToDeviceID);
        EXPECT_FALSE(row->archived);
        ASSERT_TRUE(row->worktreePath && row->branch);
        const fs::path worktree = *row->worktreePath;
        EXPECT_EQ(readFile(worktree / chat.committedFile), chat.committedText);
        EXPECT_EQ(readFile(worktree / chat.editedFile), chat.editedText);
        EXPECT_EQ(readFile(worktree / chat.dirtyFile), chat.dirtyText);
        EXPECT_EQ(moveGit(worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), *row->branch);
        EXPECT_NE(moveGit(worktree, {"log", "--format=%s", *row->branch}).find("parser fix"),
                  std::string::npos);
        EXPECT_EQ(transfer_rig::afterHeader(readFile(row->transcriptPath)), chat.transcriptBody);
        ASSERT_TRUE(row->backendSessionID);
        const fs::path native = nativeLocation(home.path(), worktree.string(), *row->backendSessionID);
        EXPECT_EQ(readFile(native), chat.nativeText) << native;
    }

    // What a computer the chat left keeps: a moved, archived row, and neither worktree nor branch.
    void expectGaveAway(StoreMachine& machine, const MovedChat& chat, const std::string& to,
                        const std::string& worktree, const std::string& root) {
        SCOPED_TRACE(machine.label() + " gave the chat away");
        EXPECT_FALSE(machine.onMain([&] { return machine.store().controllers().contains(chat.session.id); }));
        const std::optional<Session> row = machine.database()->loadSession(chat.session.id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->movedToDeviceID, to);
        EXPECT_TRUE(row->archived);
        EXPECT_FALSE(fs::exists(worktree));
        EXPECT_EQ(moveGit(root, {"branch", "--list", *chat.session.branch}), "");
        EXPECT_TRUE(machine.onMain([&] {
            for (const SessionSummary& summary : machine.store().summaries())
                if (summary.id == chat.session.id) return summary.movedTo.has_value();
            return false;
        }));
    }

    // The stores as the move tests start them: A with the chat, both projects, linked.
    struct Started {
        Project projectA;
        Project projectB;
        MovedChat chat;
    };
    Started startWithChat() {
        Started out;
        a->start();
        out.projectA = cloneProject(*a);
        a->stop();
        out.chat = makeChat(out.projectA, "chat-1");
        a->start();
        b->start();
        out.projectB = cloneProject(*b);
        prepare(*a, hooksA);
        prepare(*b, hooksB);
        pairAndLink();
        return out;
    }

    // Waits for the sender to reach the message its hooks hold back.
    static bool reaches(const std::shared_ptr<MoveLinkHooks>& hooks) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!hooks->reached) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    static std::optional<std::string> outcome(std::future<void>& moving) {
        if (moving.wait_for(90s) != std::future_status::ready) return std::string("the move never ended");
        try {
            moving.get();
        } catch (...) {
            return AppStore::transferErrorMessage(std::current_exception(), "the other computer");
        }
        return std::nullopt;
    }
    bool noStaging(StoreMachine& machine) {
        return machine.waitFor([&] { return stagingLeft(machine).empty(); }, 20s);
    }
    // No transfer of the chat recorded, once the side's clean-up has run.
    static bool noLock(StoreMachine& machine, const SessionID& id) {
        return machine.waitFor([&] { return !machine.database()->activeTransfer(id).has_value(); }, 20s);
    }

    ScopedHome home;
    std::string hostA;
    std::string hostB;
    std::shared_ptr<MoveLinkHooks> hooksA = std::make_shared<MoveLinkHooks>();
    std::shared_ptr<MoveLinkHooks> hooksB = std::make_shared<MoveLinkHooks>();
};

TEST_F(TwoStoresTransfers, AChatMovesToTheOtherComputerWithItsWorkAndTranscriptsAndBack) {
    a->start();
    const Project projectA = cloneProject(*a);
    a->stop();
    const MovedChat chat = makeChat(projectA, "chat-1");
    const std::string worktreeOnA = *chat.session.worktreePath;
    a->start();
    b->start();
    const Project projectB = cloneProject(*b);
    prepare(*a, hooksA);
    prepare(*b, hooksB);
    pairAndLink();
    ASSERT_TRUE(live(*a, chat.session.id));

    // The receiver's staged bundle, as the commit leaves A: whole, and carrying the branch.
    hooksA->receiverStaging = b->folder() / "transfers";
    hooksA->receiverRepo = projectB.rootPath;
    ASSERT_EQ(move(*a, chat.session.id, hostB), std::nullopt);
    ASSERT_TRUE(hooksA->bundleVerified) << "no commit was sent";
    EXPECT_TRUE(hooksA->bundleVerified->ok()) << hooksA->bundleVerified->stderr;
    EXPECT_NE(hooksA->bundleHeads.find("refs/heads/" + *chat.session.branch), std::string::npos)
        << hooksA->bundleHeads;

    expectHolds(*b, chat);
    const std::optional<Session> arrived = b->database()->loadSession(chat.session.id);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->arrivedFromDeviceID, hostA);
    EXPECT_EQ(arrived->projectID, projectB.id);
    expectGaveAway(*a, chat, hostB, worktreeOnA, projectA.rootPath);
    EXPECT_EQ(stagingLeft(*a), std::vector<std::string>{});
    EXPECT_EQ(stagingLeft(*b), std::vector<std::string>{});

    // And back to A, the same way.
    hooksB->receiverStaging = a->folder() / "transfers";
    hooksB->receiverRepo = projectA.rootPath;
    ASSERT_EQ(move(*b, chat.session.id, hostA), std::nullopt) << ::testing::PrintToString(hooksB->steps());
    ASSERT_TRUE(hooksB->bundleVerified) << "no commit was sent";
    EXPECT_TRUE(hooksB->bundleVerified->ok()) << hooksB->bundleVerified->stderr;
    expectHolds(*a, chat);
    expectGaveAway(*b, chat, hostA, *arrived->worktreePath, projectB.rootPath);
    EXPECT_EQ(stagingLeft(*a), std::vector<std::string>{});
    EXPECT_EQ(stagingLeft(*b), std::vector<std::string>{});
}

// How a move is cut short at one of its chunks.
enum class CutShort {
    receiverQuits, // B quits and is launched again
    linkDrops,     // B's remote access goes off and on again; both keep running
    senderCrashes, // A dies on the spot and is launched again
};

class TwoStoresTransferCuts : public TwoStoresTransfers {
protected:
    // Whichever side goes, the chat ends up on A alone with all its work, nothing staged is
    // left on either side, and the move can be made again.
    void cutAtAChunk(CutShort cut) {
        Started started = startWithChat();
        const MovedChat& chat = started.chat;
        const std::string worktreeOnA = *chat.session.worktreePath;

        // The second chunk: the bundle has gone over and the receiver is staging.
        hooksA->hold("chunk", 1, cut == CutShort::senderCrashes);
        std::future<void> moving = startMove(*a, chat.session.id, hostB);
        ASSERT_TRUE(reaches(hooksA)) << ::testing::PrintToString(hooksA->steps());
        ASSERT_TRUE(b->waitFor([&] { return !stagingLeft(*b).empty(); })) << "B staged nothing";

        switch (cut) {
        case CutShort::receiverQuits:
            b->stop();
            hooksA->released = true;
            EXPECT_NE(outcome(moving), std::nullopt);
            relaunch(*b, hooksB);
            break;
        case CutShort::linkDrops:
            b->run(b->store().stopSyncServer());
            hooksA->released = true;
            EXPECT_NE(outcome(moving), std::nullopt);
            b->run(b->store().startSyncServer());
            ASSERT_TRUE(linked(*a, hostB));
            ASSERT_TRUE(linked(*b, hostA));
            break;
        case CutShort::senderCrashes:
            a->crash();
            hooksA = std::make_shared<MoveLinkHooks>();
            relaunch(*a, hooksA);
            break;
        }

        // Rolled back: live on A alone, every piece of work where it was.
        expectHolds(*a, chat);
        EXPECT_FALSE(b->database()->loadSession(chat.session.id).has_value());
        EXPECT_FALSE(live(*b, chat.session.id));
        if (cut != CutShort::senderCrashes) {
            // The snapshot commit was given back: the work is uncommitted again.
            const std::string status = moveGit(worktreeOnA, {"status", "--porcelain"});
            EXPECT_NE(status.find(chat.editedFile), std::string::npos) << status;
            EXPECT_NE(status.find(chat.dirtyFile), std::string::npos) << status;
        }
        EXPECT_TRUE(noLock(*a, chat.session.id));
        EXPECT_TRUE(noStaging(*a)) << ::testing::PrintToString(stagingLeft(*a));
        EXPECT_TRUE(noStaging(*b)) << ::testing::PrintToString(stagingLeft(*b));
        EXPECT_TRUE(noLock(*b, chat.session.id));
        EXPECT_EQ(moveGit(started.projectB.rootPath, {"branch", "--list", *chat.session.branch}), "");

        // Made again, the move goes through: no branch of the first try is in its way.
        ASSERT_EQ(move(*a, chat.session.id, hostB), std::nullopt);
        expectHolds(*b, chat);
        expectGaveAway(*a, chat, hostB, worktreeOnA, started.projectA.rootPath);
        EXPECT_EQ(stagingLeft(*a), std::vector<std::string>{});
        EXPECT_EQ(stagingLeft(*b), std::vector<std::string>{});
    }

    // The commit leaves A and A never hears back, the link dropping as it goes or A crashing
    // with it: the chat is B's, and A's recovery finishes the exchange once the two meet again.
    // With `receiverRestarts`, B is launched again too before the two meet, and has only its
    // disk to take the chat from.
    void commitAnswerLost(bool crash, bool receiverRestarts = false) {
        Started started = startWithChat();
        const MovedChat& chat = started.chat;
        const std::string worktreeOnA = *chat.session.worktreePath;

        hooksA->hold("commit", 0, crash);
        std::future<void> moving = startMove(*a, chat.session.id, hostB);
        ASSERT_TRUE(reaches(hooksA)) << ::testing::PrintToString(hooksA->steps());
        if (crash) {
            a->crash();
            if (receiverRestarts) {
                b->stop();
                b->start();
                prepare(*b, hooksB);
                b->run(b->store().recoverInterruptedTransfers());
                // Staged completely, so offered to B's user as an arrived chat meanwhile.
                EXPECT_EQ(b->onMain([&] { return b->store().pendingArrivedTransfers().size(); }), 1u);
            }
            hooksA = std::make_shared<MoveLinkHooks>();
            relaunch(*a, hooksA);
        } else {
            b->run(b->store().stopSyncServer());
            hooksA->released = true;
            EXPECT_EQ(outcome(moving),
                      "The session moved to the other computer, but it hasn't confirmed yet.");
            // Already gone from A's lists, while B holds it staged and waits for the commit.
            EXPECT_FALSE(live(*a, chat.session.id));
            b->run(b->store().startSyncServer());
            ASSERT_TRUE(linked(*a, hostB));
            ASSERT_TRUE(linked(*b, hostA));
            a->run(a->store().recoverInterruptedTransfers());
        }

        // The recovery runs at the launch and at every change of the mesh; one that started
        // before the link was whole tries again at the next.
        const auto arrived = [&] { return b->store().controllers().contains(chat.session.id); };
        for (int attempt = 0; attempt < 5 && !b->waitFor(arrived, 5s); ++attempt)
            a->run(a->store().recoverInterruptedTransfers());
        ASSERT_TRUE(b->waitFor(arrived, 1s)) << "the chat never came alive on B";
        expectHolds(*b, chat);
        EXPECT_FALSE(live(*a, chat.session.id));
        const std::optional<Session> left = a->database()->loadSession(chat.session.id);
        ASSERT_TRUE(left);
        EXPECT_EQ(left->movedToDeviceID, hostB);
        EXPECT_TRUE(a->waitFor([&] { return !fs::exists(worktreeOnA); }));
        EXPECT_TRUE(noLock(*a, chat.session.id));
        EXPECT_TRUE(noStaging(*a)) << ::testing::PrintToString(stagingLeft(*a));
        EXPECT_TRUE(noStaging(*b)) << ::testing::PrintToString(stagingLeft(*b));
        EXPECT_TRUE(b->onMain([&] { return b->store().pendingArrivedTransfers().empty(); }));
    }
};

TEST_F(TwoStoresTransferCuts, TheReceiverQuittingMidwayLeavesTheChatWhereItWas) {
    cutAtAChunk(CutShort::receiverQuits);
}

TEST_F(TwoStoresTransferCuts, TheLinkDroppingMidwayLeavesTheChatWhereItWas) {
    cutAtAChunk(CutShort::linkDrops);
}

TEST_F(TwoStoresTransferCuts, TheSenderCrashingMidwayLeavesTheChatWhereItWas) {
    cutAtAChunk(CutShort::senderCrashes);
}

TEST_F(TwoStoresTransferCuts, ACommitWhoseAnswerIsLostIsFinishedByTheSendersRecovery) {
    commitAnswerLost(false);
}

TEST_F(TwoStoresTransferCuts, ACommitLeftByACrashIsFinishedByTheSendersRecovery) {
    commitAnswerLost(true);
}

TEST_F(TwoStoresTransferCuts, ACommitLeftByACrashIsTakenByAReceiverLaunchedAgainMeanwhile) {
    commitAnswerLost(true, true);
}

// A change of the mesh (a device coming or going) recovers interrupted transfers; a move
// under way at that moment is none of them and goes on.
TEST_F(TwoStoresTransfers, AMeshChangeInTheMiddleOfAMoveLeavesItAlone) {
    Started started = startWithChat();
    const MovedChat& chat = started.chat;
    hooksA->hold("chunk", 1);
    std::future<void> moving = startMove(*a, chat.session.id, hostB);
    ASSERT_TRUE(reaches(hooksA));
    a->run(a->store().recoverInterruptedTransfers());
    b->run(b->store().recoverInterruptedTransfers());
    EXPECT_TRUE(a->database()->activeTransfer(chat.session.id).has_value())
        << "the move's own lock was cleared under it";
    EXPECT_FALSE(stagingLeft(*a).empty());
    hooksA->released = true;
    ASSERT_EQ(outcome(moving), std::nullopt);
    expectHolds(*b, chat);
    EXPECT_TRUE(b->onMain([&] { return b->store().pendingArrivedTransfers().empty(); }));
    EXPECT_EQ(stagingLeft(*a), std::vector<std::string>{});
    EXPECT_EQ(stagingLeft(*b), std::vector<std::string>{});
}

} // namespace
} // namespace morvane::testing
