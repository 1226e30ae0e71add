// A move of a chat between two real stores with one side's store, a process of its own, killed
// with SIGKILL at each step of the exchange, launched again on the same files and left to its
// recovery: the chat must end on one computer, byte for byte and tree for tree as it left (on
// the computer it stayed on, its head and index too), with nothing of the move left on either
// side, and a move made again goes through. Also a receiver that refuses the move and one that
// goes silent during it, and the sender's clean-up after the answer cut by a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "MeshStoreSupport/StoreCrashChildPath.h"
#include "MeshStoreSupport/TwoStoresTransferRig.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneCore/Transfer/SessionDavevaCopy.h"
#include "MorvaneCore/Transfer/SessionTransferCoordinator.h"
#include "MorvaneCore/Transport/LANListener.h"

namespace morvane::testing {
namespace {

// How far the sender has got when one side ends. The bundle of a row at `midChunk` or
// `midBundle` spans several chunks.
enum class CrashStep {
    accepted,       // the receiver accepted the offer; no chunk has left
    midChunk,       // the bundle's second chunk is half written on the receiver, or on its way
                    // from a sender whose send of it never returned
    midBundle,      // the bundle's first chunk went over and was acknowledged; its second has not left
    firstChunk,     // the first chunk went over and was acknowledged; the next has not left
    lastChunk,      // every chunk went over; the receiver's ready has not reached the sender
    ready,          // the sender took the ready and marked the chat moved; the commit has not left
    commitSent,     // the receiver took the commit and answered; the answer has not reached the sender
    commitAnswered, // the answer reached the sender; its clean-up has not finished
};

enum class CrashingSide { sender, receiver };

struct MoveCrash {
    CrashingSide side;
    CrashStep step;
    const char* name;
    // The transfer state whose write to SQLite the crashing store is in the middle of, its
    // transaction open, when it dies; the step is then the one that write ends. None: the store
    // dies between two messages of the move, at the step.
    const char* midWrite = nullptr;

    // Once the sender has taken the receiver's ready, the chat is marked moved on it and its
    // recovery repeats the commit: the chat ends on the receiver. Before that it never left. A
    // write cut short leaves the move at the step before the one it ends.
    bool endsOnReceiver() const {
        if (midWrite) return step == CrashStep::commitSent || step == CrashStep::commitAnswered;
        return step == CrashStep::ready || step == CrashStep::commitSent || step == CrashStep::commitAnswered;
    }
    bool manyChunks() const { return step == CrashStep::midChunk || step == CrashStep::midBundle; }
};

void PrintTo(const MoveCrash& row, std::ostream* out) {
    *out << row.name;
}

// The file's SHA-256 as coreutils' sha256sum gives it.
std::string crashSha256(const fs::path& file) {
    const GitCommandResult summed = GitRunner("sha256sum").run({file.string()}, file.parent_path().string());
    if (!summed.ok()) return "sha256sum failed (" + std::to_string(summed.status) + "): " + summed.stderr;
    return summed.stdout.substr(0, summed.stdout.find(' '));
}

// The tree a commit of everything in the worktree would have, made in an index of its own.
std::string crashContentTree(const fs::path& worktree) {
    const GitCommandResult tree = GitRunner("sh").run(
        {"-c", "index=$(mktemp) && cp \"$(git rev-parse --git-path index)\" \"$index\" && "
               "GIT_INDEX_FILE=\"$index\" git add -A && GIT_INDEX_FILE=\"$index\" git write-tree; "
               "status=$?; rm -f \"$index\"; exit $status"},
        worktree.string());
    if (!tree.ok()) return "write-tree failed (" + std::to_string(tree.status) + "): " + tree.stderr;
    return tree.stdout.substr(0, tree.stdout.find('\n'));
}

// The same of the file's lines after its first, read by tail.
std::string crashSha256AfterHeader(const fs::path& file) {
    const GitCommandResult summed = GitRunner("sh").run(
        {"-c", "tail -n +2 -- \"$0\" | sha256sum", file.string()}, file.parent_path().string());
    if (!summed.ok()) return "sha256sum failed (" + std::to_string(summed.status) + "): " + summed.stderr;
    return summed.stdout.substr(0, summed.stdout.find(' '));
}

// The store program the table runs and kills.
const char* const crashChildProgram = storeCrashChildPath();

// How long after the two are linked again a move whose commit is durable on the sender is live
// on the receiver: the sender's resent commit waits for the answer (10 s in these suites) and is
// sent twice more while the receiver stays linked.
constexpr auto resentCommitBound = 3 * 10s;

class TwoStoresTransferCrashes : public TwoStoresTransfers {
protected:
    // The chat of A with work of every kind not committed: an edited file, an untracked one,
    // and a staged one; with `manyChunks` also a new file that does not compress, so that the
    // bundle spans three chunks.
    Started startWithUncommittedWork(bool manyChunks = false) {
        return startWithChat([manyChunks](const Started& started) {
            const fs::path worktree = *started.chat.session.worktreePath;
            transfer_rig::writeFile(worktree / "staged.txt", "staged\n");
            moveGit(worktree, {"add", "staged.txt"});
            if (!manyChunks) return;
            std::mt19937_64 noise(7);
            std::string bytes(static_cast<std::size_t>(TransferItemDescriptor::chunkBytes) * 5 / 2, '\0');
            for (char& byte : bytes)
                byte = static_cast<char>(noise());
            transfer_rig::writeFile(worktree / "recording.raw", bytes);
        });
    }

    // What the chat was before the move, by the real tools.
    struct Before {
        MoveWorktreeState worktree;
        std::string contentTree; // of the worktree's files, whatever is committed or staged
        std::string transcriptSum;
        std::string transcriptBodySum;
        std::string nativeSum;
        std::string transcriptText; // to show what changed
    };
    Before measure(const MovedChat& chat) {
        const fs::path worktree = *chat.session.worktreePath;
        return Before{
            moveWorktreeState(worktree),
            crashContentTree(worktree),
            crashSha256(chat.session.transcriptPath),
            crashSha256AfterHeader(chat.session.transcriptPath),
            crashSha256(nativeLocation(home.path(), worktree.string(), *chat.session.backendSessionID)),
            transfer_rig::readFile(chat.session.transcriptPath)};
    }

    // The chat where it ended: its transcripts byte for byte and its worktree as before the
    // move. On the computer it left and stayed on, that is its head, index and status as they
    // were; on the one it arrived at, every file is as it was and committed. There the
    // transcript's header names that computer's worktree and agent transcript; every line after
    // it is as it left.
    void expectUnchanged(StoreMachine& holder, const Before& before) {
        SCOPED_TRACE(holder.label() + " holds the chat as it was");
        const std::optional<Session> row = holder.database()->loadSession(SessionID("chat-1"));
        ASSERT_TRUE(row && row->worktreePath && row->backendSessionID);
        if (&holder == a.get()) {
            EXPECT_EQ(crashSha256(row->transcriptPath), before.transcriptSum)
                << "before:\n"
                << before.transcriptText << "after:\n"
                << transfer_rig::readFile(row->transcriptPath);
        } else {
            EXPECT_EQ(crashSha256AfterHeader(row->transcriptPath), before.transcriptBodySum)
                << "before:\n"
                << before.transcriptText << "after:\n"
                << transfer_rig::readFile(row->transcriptPath);
            const std::string text = transfer_rig::readFile(row->transcriptPath);
            EXPECT_NE(text.substr(0, text.find('\n')).find(*row->worktreePath), std::string::npos) << text;
        }
        EXPECT_EQ(crashSha256(nativeLocation(home.path(), *row->worktreePath, *row->backendSessionID)),
                  before.nativeSum);
        if (&holder == a.get()) {
            EXPECT_EQ(moveWorktreeState(*row->worktreePath), before.worktree);
        } else {
            EXPECT_EQ(moveGit(*row->worktreePath, {"rev-parse", "HEAD^{tree}"}), before.contentTree);
            EXPECT_EQ(moveGit(*row->worktreePath, {"status", "--porcelain", "--untracked-files=all"}), "");
        }
    }

    // Nothing of a move left on a side: no staging folder and no transfer recorded.
    void expectNothingLeft(StoreMachine& machine, const SessionID& id, const std::string& transferID) {
        SCOPED_TRACE(machine.label() + " keeps nothing of the move");
        EXPECT_TRUE(noStaging(machine)) << ::testing::PrintToString(stagingLeft(machine));
        // Nor what the sender kept to give the chat's work back.
        const auto noRecords = [&] {
            std::error_code ec;
            return fs::directory_iterator(machine.folder() / "transfer-rollbacks", ec) ==
                   fs::directory_iterator();
        };
        EXPECT_TRUE(machine.waitFor(noRecords, 20s));
        EXPECT_TRUE(noLock(machine, id));
        EXPECT_TRUE(machine.database()->allActiveTransfers().empty());
        EXPECT_TRUE(
            machine.onMain([&] { return machine.store().transfers().pendingArrivedTransfers().empty(); }));
        if (&machine == a.get()) {
            // The sender's own record of the move goes once the move is over, whichever way.
            EXPECT_TRUE(a->waitFor([&] { return !a->database()->transfer(transferID).has_value(); }, 20s))
                << "A still records the move";
        }
    }

    // The store that crashes runs as a process of its own, so its settings are on disk.
    void SetUp() override {
        TwoStoresTransfers::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const auto port = a->settings().integerValue(LANListener::lanPortKey);
        ASSERT_TRUE(port);
        auto options = [&](const char* label, TwoStoresAgents& agents) {
            StoreMachine::Options made{label, static_cast<std::uint16_t>(*port), agents.factory()};
            made.settingsOnDisk = true;
            return made;
        };
        b.reset();
        a.reset();
        a = std::make_unique<StoreMachine>(network_->a, folder.path / "a", options("Studio", agentsA));
        b = std::make_unique<StoreMachine>(network_->b, folder.path / "b", options("Laptop", agentsB));
    }

    // Waits for the store process to print a line that starts with `line`; false once it has
    // ended without. A process that hangs is left to the test's own time limit: on a loaded machine
    // a store's start and a move's steps take far longer than on an idle one.
    static bool printed(NetnsProcess& process, const std::string& line) {
        for (;;) {
            const bool running = process.isRunning();
            if (("\n" + process.log()).find("\n" + line) != std::string::npos) return true;
            if (!running) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    // The arguments that have the sending store process stop at the row's step for good.
    std::vector<std::string> senderHold(const MoveCrash& row, const SessionID& id) {
        std::vector<std::string> out{"move", id.rawValue(), hostB};
        switch (row.step) {
        case CrashStep::accepted:
            out.insert(out.end(), {"hold", "chunk", "0"});
            break;
        case CrashStep::midChunk:
            out.insert(out.end(), {"hold-sent", "chunk", "1"});
            break;
        case CrashStep::midBundle:
        case CrashStep::firstChunk:
            out.insert(out.end(), {"hold", "chunk", "1", "after-acks", "1"});
            break;
        case CrashStep::lastChunk:
            out.insert(out.end(), {"hold-reply", "ready", "0"});
            break;
        case CrashStep::ready:
            out.insert(out.end(), {"hold", "commit", "0"});
            break;
        case CrashStep::commitSent:
        case CrashStep::commitAnswered:
            out.insert(out.end(), {"hold-reply", "committed", "0"});
            break;
        }
        return out;
    }

    // Holds the move of A, which runs here, at the row's step until released.
    void holdAt(const MoveCrash& row) {
        using Hold = MoveLinkHooks::ReplyHold;
        switch (row.step) {
        case CrashStep::accepted:
            hooksA->hold("chunk", 0);
            break;
        case CrashStep::midChunk: // the receiver stops by itself
            break;
        case CrashStep::midBundle:
        case CrashStep::firstChunk:
            hooksA->hold("chunk", 1);
            break;
        case CrashStep::lastChunk:
            hooksA->holdReply("ready", 0, Hold::drop);
            break;
        case CrashStep::ready:
            hooksA->hold("commit", 0);
            break;
        case CrashStep::commitSent:
            hooksA->holdReply("committed", 0, Hold::drop);
            break;
        case CrashStep::commitAnswered:
            hooksA->holdReply("committed", 0, Hold::pause);
            break;
        }
    }
    bool heldHere(const MoveCrash& row) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        const bool replyHeld = row.step == CrashStep::lastChunk || row.step == CrashStep::commitSent ||
                               row.step == CrashStep::commitAnswered;
        while (!(replyHeld ? hooksA->replyReached.load() : hooksA->reached.load())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return (row.step != CrashStep::firstChunk && row.step != CrashStep::midBundle) ||
               a->waitFor([&] { return hooksA->repliesSeen("ack") >= 1; });
    }
    // What the receiver has done by the row's step, read from its files.
    bool receiverAt(const MoveCrash& row, const SessionID& id, const std::string& transferID) {
        const auto done = [&] {
            switch (row.step) {
            case CrashStep::lastChunk: {
                const auto lock = b->database()->transfer(transferID);
                return lock && lock->state == SessionTransferState::ready;
            }
            case CrashStep::commitSent:
            case CrashStep::commitAnswered:
                return b->database()->loadSession(id).has_value();
            default:
                return true;
            }
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    void crashAt(const MoveCrash& row) {
        Started started = startWithUncommittedWork(row.manyChunks());
        ASSERT_FALSE(HasFatalFailure());
        const MovedChat& chat = started.chat;
        const SessionID id = chat.session.id;
        const std::string worktreeOnA = *chat.session.worktreePath;
        const Before before = measure(chat);
        const auto recordedMove = [&](std::string& transferID) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < deadline) {
                if (auto lock = a->database()->activeTransfer(id)) {
                    transferID = lock->transferID;
                    return true;
                }
                std::this_thread::sleep_for(20ms);
            }
            return false;
        };

        std::string transferID;
        if (row.side == CrashingSide::sender) {
            // A runs on as a process of its own, makes the move and stops at the step for good.
            a->stop();
            const std::vector<std::string> plan =
                row.midWrite
                    ? std::vector<std::string>{"move", id.rawValue(), hostB, "stall-state", row.midWrite}
                    : senderHold(row, id);
            std::shared_ptr<NetnsProcess> sender =
                a->launchProcess(crashChildProgram, plan, network_->avahiA.options());
            ASSERT_TRUE(printed(*sender, "held")) << sender->log();
            ASSERT_TRUE(recordedMove(transferID)) << "A recorded no move";
            if (!row.midWrite) {
                ASSERT_TRUE(receiverAt(row, id, transferID)) << sender->log();
            }
            sender->stop();
            if (row.step == CrashStep::commitAnswered && !row.midWrite) {
                // The answer arrived and the clean-up had begun: the worktree and its branch
                // were gone when the crash came, the package and the record of the move not.
                moveGit(started.projectA.rootPath, {"worktree", "remove", "--force", worktreeOnA});
                moveGit(started.projectA.rootPath, {"branch", "-D", *chat.session.branch});
            }
            hooksA = std::make_shared<MoveLinkHooks>();
            relaunch(*a, hooksA);
        } else {
            // B runs on as a process of its own; A's move, here, is held at the step meanwhile.
            b->stop();
            const bool stallsItself = row.midWrite || row.step == CrashStep::midChunk;
            std::vector<std::string> plan;
            if (row.midWrite) plan = {"stall-state", row.midWrite};
            if (row.step == CrashStep::midChunk) plan = {"stall-chunk", "bundle", "1"};
            std::shared_ptr<NetnsProcess> receiver =
                b->launchProcess(crashChildProgram, plan, network_->avahiB.options());
            ASSERT_TRUE(printed(*receiver, "up ")) << receiver->log();
            ASSERT_TRUE(linked(*a, hostB)) << "A never linked to B's process";
            if (!stallsItself) holdAt(row);
            std::future<void> moving = startMove(*a, id, hostB);
            ASSERT_TRUE(recordedMove(transferID)) << "A recorded no move";
            if (stallsItself) {
                ASSERT_TRUE(printed(*receiver, "held")) << receiver->log();
            } else {
                ASSERT_TRUE(heldHere(row)) << ::testing::PrintToString(hooksA->steps());
                ASSERT_TRUE(receiverAt(row, id, transferID)) << receiver->log();
            }
            receiver->stop();
            if (row.step == CrashStep::midChunk) {
                // The crash left a whole chunk and half of the next in the staged bundle.
                std::error_code ec;
                const auto size = fs::file_size(
                    b->folder() / "transfers" / transferID / SessionDavevaCopy::bundleFileName, ec);
                EXPECT_FALSE(ec) << ec.message();
                EXPECT_GT(size, static_cast<std::uintmax_t>(TransferItemDescriptor::chunkBytes));
                EXPECT_LT(size, static_cast<std::uintmax_t>(2 * TransferItemDescriptor::chunkBytes));
            }
            hooksA->released = true;
            const std::optional<std::string> ended = outcome(moving);
            switch (row.step) {
            case CrashStep::accepted:
            case CrashStep::midChunk:
            case CrashStep::midBundle:
            case CrashStep::firstChunk:
            case CrashStep::lastChunk:
                EXPECT_NE(ended, std::nullopt);
                EXPECT_NE(ended, "the move never ended");
                break;
            case CrashStep::ready:
            case CrashStep::commitSent:
                EXPECT_EQ(ended, "The session moved to the other computer, but it hasn't confirmed yet.");
                break;
            case CrashStep::commitAnswered:
                EXPECT_EQ(ended, std::nullopt);
                break;
            }
            relaunch(*b, hooksB);
        }
        ASSERT_FALSE(HasFatalFailure());

        if (row.endsOnReceiver()) {
            // A sends the commit again at its launch and as its link to B comes back, with
            // nobody asking: the chat is live on B within the resent commit's waits.
            const auto arrived = [&] { return live(*b, id) && !a->database()->activeTransfer(id); };
            ASSERT_TRUE(b->waitFor(arrived, resentCommitBound)) << "the chat never settled on B";
            expectHolds(*b, chat);
            EXPECT_TRUE(a->waitFor([&] { return !fs::exists(worktreeOnA); })) << "A kept the worktree";
            expectGaveAway(*a, chat, hostB, worktreeOnA, started.projectA.rootPath);
            expectUnchanged(*b, before);
        } else {
            expectHolds(*a, chat);
            EXPECT_FALSE(live(*b, id));
            EXPECT_FALSE(b->database()->loadSession(id).has_value());
            // A receiver that staged the chat whole hears A's cancel once the two are linked
            // again, and only then drops what it made.
            const auto dropped = [&] {
                return moveGit(started.projectB.rootPath, {"branch", "--list", *chat.session.branch})
                           .empty() &&
                       stagingLeft(*b).empty() && !b->database()->transfer(transferID);
            };
            EXPECT_TRUE(b->waitFor(dropped, 20s)) << "B kept what it staged";
            EXPECT_EQ(moveGit(started.projectB.rootPath, {"branch", "--list", *chat.session.branch}), "");
            expectUnchanged(*a, before);
        }
        expectNothingLeft(*a, id, transferID);
        expectNothingLeft(*b, id, transferID);

        if (!row.endsOnReceiver()) {
            // Made again, the move goes through.
            ASSERT_EQ(move(*a, id, hostB), std::nullopt);
            expectHolds(*b, chat);
            expectUnchanged(*b, before);
            EXPECT_EQ(stagingLeft(*a), std::vector<std::string>{});
            EXPECT_EQ(stagingLeft(*b), std::vector<std::string>{});
        }
    }
};

class TwoStoresTransferCrashTable : public TwoStoresTransferCrashes,
                                    public ::testing::WithParamInterface<MoveCrash> {};

TEST_P(TwoStoresTransferCrashTable, TheChatEndsOnOneComputerAsItLeftAndNothingOfTheMoveStays) {
    crashAt(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, TwoStoresTransferCrashTable,
    ::testing::Values(
        MoveCrash{CrashingSide::sender, CrashStep::accepted, "SenderAfterAccept"},
        MoveCrash{CrashingSide::sender, CrashStep::midChunk, "SenderSendingABundleChunk"},
        MoveCrash{CrashingSide::sender, CrashStep::midBundle, "SenderBetweenBundleChunks"},
        MoveCrash{CrashingSide::sender, CrashStep::firstChunk, "SenderAfterFirstChunk"},
        MoveCrash{CrashingSide::sender, CrashStep::lastChunk, "SenderAfterLastChunk"},
        MoveCrash{CrashingSide::sender, CrashStep::ready, "SenderAfterReady"},
        MoveCrash{CrashingSide::sender, CrashStep::commitSent, "SenderAfterCommitSent"},
        MoveCrash{CrashingSide::sender, CrashStep::commitAnswered, "SenderAfterCommitAnswer"},
        MoveCrash{CrashingSide::receiver, CrashStep::accepted, "ReceiverAfterAccept"},
        MoveCrash{CrashingSide::receiver, CrashStep::midChunk, "ReceiverWritingABundleChunk"},
        MoveCrash{CrashingSide::receiver, CrashStep::midBundle, "ReceiverBetweenBundleChunks"},
        MoveCrash{CrashingSide::receiver, CrashStep::firstChunk, "ReceiverAfterFirstChunk"},
        MoveCrash{CrashingSide::receiver, CrashStep::lastChunk, "ReceiverAfterLastChunk"},
        MoveCrash{CrashingSide::receiver, CrashStep::ready, "ReceiverAfterReady"},
        MoveCrash{CrashingSide::receiver, CrashStep::commitSent, "ReceiverAfterCommitSent"},
        MoveCrash{CrashingSide::receiver, CrashStep::commitAnswered, "ReceiverAfterCommitAnswer"},
        MoveCrash{CrashingSide::sender, CrashStep::lastChunk, "SenderWritingAwaitingReady", "awaitingReady"},
        MoveCrash{CrashingSide::sender, CrashStep::ready, "SenderWritingTombstone", "tombstoned"},
        MoveCrash{CrashingSide::sender, CrashStep::commitAnswered, "SenderWritingCommitted", "committed"},
        MoveCrash{CrashingSide::receiver, CrashStep::lastChunk, "ReceiverWritingReady", "ready"}),
    [](const ::testing::TestParamInfo<MoveCrash>& info) { return std::string(info.param.name); });

// One side's store process killed at each point of the move in turn: the receiver's or the
// sender's, the how-many-th point of its part (each transfer state it wrote, each message it
// sent and reply it took, each half of an arriving chunk, the arrived commit before the chat is
// the receiver's), and once past its part's end, after the move. Launched again, the store is
// left to its launch recovery and its links, nobody opening anything: the chat must be live on
// exactly one computer (never on both meanwhile), on the receiver exactly when the sender had
// written the commit, byte for byte as it left, within the bound of the two being linked again,
// with nothing of the move left on either side.
struct MoveKill {
    bool receiverDies;
    unsigned point;
};

// How many points each side's part has in the move of `startWithUncommittedWork(true)`, and one
// past: the receiver's lock, five chunks' halves, ready, the arrived commit and activated; the
// sender's six states, seven messages and eight replies.
constexpr unsigned receiverPoints = 10;
constexpr unsigned senderPoints = 22;

void PrintTo(const MoveKill& kill, std::ostream* out) {
    *out << (kill.receiverDies ? "receiver" : "sender") << " at point " << kill.point;
}

std::vector<MoveKill> everyMoveKill() {
    std::vector<MoveKill> kills;
    for (unsigned point = 0; point < receiverPoints; ++point)
        kills.push_back({true, point});
    for (unsigned point = 0; point < senderPoints; ++point)
        kills.push_back({false, point});
    return kills;
}

class TwoStoresTransferKillAnywhere : public TwoStoresTransferCrashes,
                                      public ::testing::WithParamInterface<MoveKill> {
protected:
    // Waits until the process stops at its point or `over` holds; false once it ends without.
    static bool heldOr(NetnsProcess& process, const std::function<bool()>& over) {
        for (;;) {
            const bool running = process.isRunning();
            if (("\n" + process.log()).find("\nheld") != std::string::npos || over()) return true;
            if (!running) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    // What the process said of point `n`, or that it got past its part without reaching it.
    static std::string pointName(NetnsProcess& process, unsigned n) {
        const std::string log = "\n" + process.log();
        const std::string mark = "\npoint " + std::to_string(n) + " ";
        const auto at = log.find(mark);
        if (at == std::string::npos) return "after the move";
        const auto start = at + mark.size();
        return log.substr(start, log.find('\n', start) - start);
    }
    // Launched again as the application launches: loaded, its recovery run before the links are up.
    void launchAgain(StoreMachine& machine, const std::shared_ptr<MoveLinkHooks>& hooks) {
        machine.start();
        prepare(machine, hooks);
        machine.run(machine.store().transfers().recoverInterruptedTransfers());
    }
};

TEST_P(TwoStoresTransferKillAnywhere, TheChatIsLiveOnExactlyOneComputerOnceTheyAreLinkedAgain) {
    const bool receiverDies = GetParam().receiverDies;
    const unsigned point = GetParam().point;
    Started started = startWithUncommittedWork(true);
    ASSERT_FALSE(HasFatalFailure());
    const MovedChat& chat = started.chat;
    const SessionID id = chat.session.id;
    const Before before = measure(chat);

    std::shared_ptr<NetnsProcess> dying;
    if (receiverDies) {
        b->stop();
        dying = b->launchProcess(crashChildProgram, {"stop-at", std::to_string(point)},
                                 network_->avahiB.options());
        ASSERT_TRUE(printed(*dying, "up ")) << dying->log();
        ASSERT_TRUE(linked(*a, hostB)) << "A never linked to B's process";
        std::future<void> moving = startMove(*a, id, hostB);
        const auto over = [&] { return moving.wait_for(0s) == std::future_status::ready; };
        ASSERT_TRUE(heldOr(*dying, over)) << dying->log();
        dying->stop();
        EXPECT_NE(outcome(moving), "the move never ended");
    } else {
        a->stop();
        dying = a->launchProcess(crashChildProgram,
                                 {"move", id.rawValue(), hostB, "stop-at", std::to_string(point)},
                                 network_->avahiA.options());
        const auto over = [&] {
            const std::string log = "\n" + dying->log();
            return log.find("\nmoved") != std::string::npos || log.find("\nfailed ") != std::string::npos;
        };
        ASSERT_TRUE(heldOr(*dying, over)) << dying->log();
        dying->stop();
    }
    const std::string where = pointName(*dying, point);
    SCOPED_TRACE(std::string("the ") + (receiverDies ? "receiver" : "sender") + " killed at point " +
                 std::to_string(point) + " (" + where + ")");
    // Where the chat must end: on B exactly when A's own files say it moved there.
    const std::optional<Session> rowOnA = a->database()->loadSession(id);
    ASSERT_TRUE(rowOnA);
    const bool movedToB = rowOnA->movedToDeviceID == hostB;
    std::string transferID;
    for (const SessionTransferLock& lock : b->database()->allActiveTransfers())
        if (lock.sessionID == id) transferID = lock.transferID;
    if (const auto lock = a->database()->activeTransfer(id)) transferID = lock->transferID;

    const auto launched = std::chrono::steady_clock::now();
    if (receiverDies) {
        launchAgain(*b, hooksB);
    } else {
        hooksA = std::make_shared<MoveLinkHooks>();
        launchAgain(*a, hooksA);
    }
    ASSERT_TRUE(linked(*a, hostB)) << "A never linked to B again";
    ASSERT_TRUE(linked(*b, hostA)) << "B never linked to A again";
    const auto linkedAgain = std::chrono::steady_clock::now();

    bool bothSeen = false;
    const auto settled = [&] {
        const bool onA = live(*a, id);
        const bool onB = live(*b, id);
        bothSeen = bothSeen || (onA && onB);
        return onA != onB && onB == movedToB && !a->database()->activeTransfer(id) &&
               b->database()->allActiveTransfers().empty();
    };
    ASSERT_TRUE(b->waitFor(settled, resentCommitBound))
        << "live on A " << live(*a, id) << ", live on B " << live(*b, id) << ", moved to B " << movedToB;
    const auto settledAt = std::chrono::steady_clock::now();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(settledAt - linkedAgain);
    const auto sinceLaunch = std::chrono::duration_cast<std::chrono::milliseconds>(settledAt - launched);
    EXPECT_FALSE(bothSeen) << "the chat was live on both computers";
    std::printf("[   kill   ] %s at point %u (%s): live on %s %lld ms after the link was back, %lld ms "
                "after the launch\n",
                receiverDies ? "receiver" : "sender", point, where.c_str(), movedToB ? "B" : "A",
                static_cast<long long>(took.count()), static_cast<long long>(sinceLaunch.count()));

    if (movedToB) {
        expectHolds(*b, chat);
        expectUnchanged(*b, before);
        EXPECT_TRUE(a->waitFor([&] { return !fs::exists(*chat.session.worktreePath); }))
            << "A kept the worktree";
        expectGaveAway(*a, chat, hostB, *chat.session.worktreePath, started.projectA.rootPath);
    } else {
        expectHolds(*a, chat);
        expectUnchanged(*a, before);
        EXPECT_FALSE(b->database()->loadSession(id).has_value());
        EXPECT_TRUE(b->waitFor(
            [&] {
                return moveGit(started.projectB.rootPath, {"branch", "--list", *chat.session.branch}).empty();
            },
            20s))
            << "B kept the branch it staged";
    }
    expectNothingLeft(*a, id, transferID);
    expectNothingLeft(*b, id, transferID);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, TwoStoresTransferKillAnywhere, ::testing::ValuesIn(everyMoveKill()),
                         [](const ::testing::TestParamInfo<MoveKill>& info) {
                             return std::string(info.param.receiverDies ? "Receiver" : "Sender") + "AtPoint" +
                                    std::to_string(info.param.point);
                         });

// B already has a branch of the chat's name: it refuses the offer, and nothing of the move
// stays on either side; without the branch, the move goes through.
TEST_F(TwoStoresTransferCrashes, AReceiverThatRefusesLeavesTheChatWhereItWas) {
    Started started = startWithUncommittedWork();
    ASSERT_FALSE(HasFatalFailure());
    const MovedChat& chat = started.chat;
    const Before before = measure(chat);
    moveGit(started.projectB.rootPath, {"branch", *chat.session.branch});

    const std::optional<std::string> refused = move(*a, chat.session.id, hostB);
    ASSERT_NE(refused, std::nullopt);
    EXPECT_NE(refused, "the move never ended");
    // Nothing of the chat went over; the sender's cancel tells the receiver to forget the offer.
    EXPECT_EQ(hooksA->steps(), (std::vector<std::string>{"offer", "cancel"}));
    expectHolds(*a, chat);
    expectUnchanged(*a, before);
    EXPECT_FALSE(b->database()->loadSession(chat.session.id).has_value());
    EXPECT_TRUE(noLock(*a, chat.session.id));
    EXPECT_TRUE(a->database()->allActiveTransfers().empty());
    EXPECT_TRUE(b->database()->allActiveTransfers().empty());
    EXPECT_EQ(stagingLeft(*a), std::vector<std::string>{});
    EXPECT_EQ(stagingLeft(*b), std::vector<std::string>{});

    moveGit(started.projectB.rootPath, {"branch", "-D", *chat.session.branch});
    ASSERT_EQ(move(*a, chat.session.id, hostB), std::nullopt);
    expectHolds(*b, chat);
    expectUnchanged(*b, before);
}

// B accepts and then nothing of it reaches A any more, though the link stays up: A gives the
// move up once its wait for an acknowledgement runs out, and tells B, which drops what it staged.
TEST_F(TwoStoresTransferCrashes, AReceiverThatFallsSilentLeavesTheChatWhereItWas) {
    Started started = startWithUncommittedWork();
    ASSERT_FALSE(HasFatalFailure());
    const MovedChat& chat = started.chat;
    const Before before = measure(chat);
    a->onMain([&] { AppStoreTransfersTestAccess::setChunkAckWait(a->store(), 3s); });
    hooksA->holdReply("ack", 0, MoveLinkHooks::ReplyHold::silence);

    const std::optional<std::string> given = move(*a, chat.session.id, hostB);
    ASSERT_NE(given, std::nullopt);
    EXPECT_NE(given, "the move never ended");
    EXPECT_TRUE(hooksA->replyReached.load());
    expectHolds(*a, chat);
    expectUnchanged(*a, before);
    EXPECT_FALSE(b->database()->loadSession(chat.session.id).has_value());
    EXPECT_TRUE(noLock(*a, chat.session.id));
    EXPECT_TRUE(noLock(*b, chat.session.id));
    EXPECT_TRUE(noStaging(*a)) << ::testing::PrintToString(stagingLeft(*a));
    EXPECT_TRUE(noStaging(*b)) << ::testing::PrintToString(stagingLeft(*b));
    EXPECT_EQ(moveGit(started.projectB.rootPath, {"branch", "--list", *chat.session.branch}), "");

    hooksA = std::make_shared<MoveLinkHooks>();
    prepare(*a, hooksA);
    ASSERT_EQ(move(*a, chat.session.id, hostB), std::nullopt);
    expectHolds(*b, chat);
    expectUnchanged(*b, before);
}

// B takes the commit and its answer is lost, and so is its answer to the commit sent again:
// with the link up all along, A sends it once more, B answers each time from the chat it
// already holds, and A finishes the move. The chat is never live on both meanwhile.
TEST_F(TwoStoresTransferCrashes, ACommitWhoseAnswersAreLostIsSentAgainWhileTheReceiverIsLinked) {
    Started started = startWithUncommittedWork();
    ASSERT_FALSE(HasFatalFailure());
    const MovedChat& chat = started.chat;
    const SessionID id = chat.session.id;
    const Before before = measure(chat);
    constexpr auto wait = 3s;
    a->onMain([&] { AppStoreTransfersTestAccess::setCommitWaits(a->store(), wait); });
    hooksA->holdReply("committed", 0, MoveLinkHooks::ReplyHold::drop, 2);

    std::future<void> moving = startMove(*a, id, hostB);
    bool bothSeen = false;
    const auto settled = [&] {
        const bool onA = live(*a, id);
        const bool onB = live(*b, id);
        bothSeen = bothSeen || (onA && onB);
        return onB && !onA && !a->database()->activeTransfer(id);
    };
    // The move's wait, then one wait of the first commit sent again.
    ASSERT_TRUE(a->waitFor(settled, 3 * wait + 20s)) << ::testing::PrintToString(hooksA->steps());
    EXPECT_EQ(outcome(moving), "The session moved to the other computer, but it hasn't confirmed yet.");
    EXPECT_FALSE(bothSeen) << "the chat was live on both computers";
    const std::vector<std::string> steps = hooksA->steps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "commit"), 3) << ::testing::PrintToString(steps);
    EXPECT_EQ(hooksA->repliesSeen("committed"), 3);
    expectHolds(*b, chat);
    expectUnchanged(*b, before);
    expectGaveAway(*a, chat, hostB, *chat.session.worktreePath, started.projectA.rootPath);
    EXPECT_TRUE(noLock(*b, id));
    EXPECT_TRUE(noStaging(*a)) << ::testing::PrintToString(stagingLeft(*a));
    EXPECT_TRUE(noStaging(*b)) << ::testing::PrintToString(stagingLeft(*b));
}

// The sender's metadata store, whose process ends the moment the move's commit is recorded:
// the write lands, and the thread that made it never comes back until `resume`.
class CrashTestCommitStore final : public transfer_rig::ForwardingMetadataStore {
public:
    explicit CrashTestCommitStore(std::shared_ptr<SessionMetadataStore> inner)
        : ForwardingMetadataStore(std::move(inner)) {}

    std::future<void> recorded() { return recorded_.get_future(); }
    void resume() { resume_.set_value(); }

    void updateTransferState(const std::string& id, SessionTransferState state, Date at) override {
        inner_->updateTransferState(id, state, at);
        if (state != SessionTransferState::committed) return;
        recorded_.set_value();
        resumed_.wait();
    }

private:
    std::promise<void> recorded_;
    std::promise<void> resume_;
    std::shared_future<void> resumed_ = resume_.get_future().share();
};

// The sender's clean-up after the receiver's answer, cut by a crash once the lock says
// committed: a recovery looks only at unfinished locks, so by then the worktree, its branch and
// the package must be gone already, or nothing would ever remove them.
TEST(TwoStoresTransferCrashCleanUp, ACrashOnceTheCommitIsRecordedLeavesNothingToCleanUp) {
    transfer_rig::Pair pair;
    auto store = std::make_shared<CrashTestCommitStore>(pair.a.store);
    std::future<void> recorded = store->recorded();
    auto channel = pair.channel();
    auto coordinator = SessionTransferCoordinator::create(
        pair.pool.get_executor(), pair.pool.get_executor(),
        SessionTransferCoordinator::Arguments{pair.session,
                                              pair.a.project,
                                              pair.worktree,
                                              pair.destinationDevice,
                                              pair.package("t-crash-clean-up"),
                                              channel,
                                              store,
                                              pair.a.worktrees,
                                              {}});
    std::future<void> moving = asio::co_spawn(pair.pool, coordinator->run(Date::now()), asio::use_future);
    const bool reached = recorded.wait_for(60s) == std::future_status::ready;
    // What the next launch would find, read before the move may go on.
    const bool worktreeLeft = fs::exists(pair.worktree.path);
    const std::string branchLeft = transfer_rig::git({"branch", "--list", pair.worktree.branch}, pair.a.repo);
    const std::vector<std::string> stagingLeft = pair.a.stagingLeft();
    const std::vector<SessionTransferLock> unfinished = pair.a.store->allActiveTransfers();
    store->resume();
    ASSERT_TRUE(reached) << "the commit was never recorded";
    EXPECT_TRUE(pair.onB());
    EXPECT_FALSE(worktreeLeft);
    EXPECT_EQ(branchLeft, "");
    EXPECT_EQ(stagingLeft, std::vector<std::string>{});
    EXPECT_TRUE(unfinished.empty());
    ASSERT_EQ(moving.wait_for(60s), std::future_status::ready);
    moving.get();
    channel->close();
}

} // namespace
} // namespace morvane::testing
