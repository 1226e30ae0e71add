// Daveva between two whole stores: the snapshots of a chat's uncommitted work on one computer
// reach the other as the application replicates them, and once the first computer is gone the
// second brings the work back from what it holds itself; file locks asked from both computers
// queue, deadlock and are granted at the project's lock authority, whose ledger both computers
// then fold alike; the chats of a computer that holds the ledger ask its writer, wait for it
// while it is out of reach, and take the authority over once the user unpairs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ChatRestore/ChatRestoreOutcomePrint.h"
#include "MeshStoreSupport/PeerWiringSupport.h"
#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/AppStore/ChatRestore/ChatRestore.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/RemoteCommands/RemoteCommands.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Daveva/DavevaKeyCustody.h"
#include "MorvaneCore/Daveva/DavevaKeyEscrow.h"
#include "MorvaneCore/Daveva/DavevaManifest.h"
#include "MorvaneCore/Daveva/DavevaPlacement.h"
#include "MorvaneCore/Daveva/DavevaRestore.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Locks/DavevaDataLayer.h"
#include "MorvaneCore/Locks/DavevaLockEvent.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/DavevaSettings.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Transfer/TransferImportEnvironment.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/DavevaLockMessages.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "Support/ScopedHome.h"

namespace morvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void twoStoresDavevaWrite(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string twoStoresDavevaRead(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a user looks at to know a worktree's uncommitted state.
struct TwoStoresDavevaGitState {
    std::string diff;
    std::string staged;
    std::string status;

    static TwoStoresDavevaGitState of(StoreMachine& machine, const fs::path& worktree) {
        const std::string git = "git -C '" + worktree.string() + "' ";
        return {machine.shell(git + "diff"), machine.shell(git + "diff --cached"),
                machine.shell(git + "status --porcelain")};
    }
};

class TwoStoresDaveva : public TwoStores {
protected:
    void SetUp() override {
        TwoStores::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const auto port = a->settings().integerValue(LANListener::lanPortKey);
        ASSERT_TRUE(port);
        auto options = [&](const char* label, const char* machine, TwoStoresAgents& agents) {
            return davevaOptions(label, machine, agents, static_cast<std::uint16_t>(*port));
        };
        b.reset();
        a.reset();
        a = std::make_unique<StoreMachine>(network_->a, folder.path / "a", options("Studio", "a", agentsA));
        b = std::make_unique<StoreMachine>(network_->b, folder.path / "b", options("Laptop", "b", agentsB));
    }

    static std::vector<DavevaHead> headsOf(StoreMachine& machine, const std::string& projectUUID) {
        std::shared_ptr<DavevaService> service =
            machine.onMain([&] { return machine.store().davevaService(); });
        return machine.run(service->headsSnapshot(projectUUID), 20s);
    }

    static std::optional<DavevaLockFold> foldOf(StoreMachine& machine, const std::string& projectUUID) {
        std::shared_ptr<DavevaService> service =
            machine.onMain([&] { return machine.store().davevaService(); });
        return machine.run(service->lockFold(projectUUID), 20s);
    }

    // A repository with one commit in this test's Control folder, where only chats take locks.
    Project addControlProject(StoreMachine& machine, const std::string& name) {
        const fs::path root = home.control() / name;
        fs::create_directories(root);
        machine.shell("cd '" + root.string() +
                      "' && git init -q -b main && printf 'a\\n' > p1.txt && printf 'b\\n' > p2.txt && "
                      "git add -A && git -c user.name=t -c user.email=t@example.invalid commit -q -m start");
        std::optional<Project> added =
            machine.run(machine.store().projectRegistry().addProject(name, root.string(), GitRef("main")));
        if (!added) throw std::runtime_error("the project was not added");
        return *added;
    }

    // A's Control project as B holds it: A's repository cloned into B's Control folder and stored
    // under the project's own identifier, so both computers name it alike in the lock ledger. Only
    // while B is stopped.
    Project shareWithB(const Project& onA) {
        const fs::path clone = home.control() / (onA.name + "-on-b");
        b->shell("git clone -q '" + onA.rootPath + "' '" + clone.string() + "'");
        Project onB = onA;
        onB.rootPath = clone.string();
        b->database()->saveProject(onB);
        return onB;
    }

    // A chat of the machine, taking `path` of its worktree as an agent's edit asks for it.
    static std::future<ArbitrationOutcome> arbitrateOn(StoreMachine& machine, const std::string& chat,
                                                       const fs::path& worktree, const std::string& path) {
        return boost::asio::co_spawn(
            machine.machine().context(),
            machine.store().arbitrate(SessionID(chat), "", {(worktree / path).string()}, std::nullopt),
            boost::asio::use_future);
    }

    static std::optional<DavevaHead> lockHeadOf(StoreMachine& machine, const std::string& projectUUID) {
        return headOf(headsOf(machine, projectUUID), DavevaStreamKind::lock, std::nullopt);
    }

    // Until B's copy of the lock ledger stands where A's does.
    bool bHoldsLedgerOfA(const std::string& projectUUID) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<DavevaHead> own = lockHeadOf(*a, projectUUID);
            const std::optional<DavevaHead> held = lockHeadOf(*b, projectUUID);
            if (own && held && held->manifestID == own->manifestID) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // A lets a computer lock only for chats the mesh says that computer runs.
    bool aListsChatsOfB(const std::vector<std::string>& chats) {
        const std::string hostB = hostIDOf(*b);
        return a->waitFor(
            [&] {
                for (const PeerPresence& peer : a->store().meshPeers()) {
                    if (peer.deviceID != hostB) continue;
                    return std::all_of(chats.begin(), chats.end(), [&](const std::string& chat) {
                        return std::any_of(peer.sessions.begin(), peer.sessions.end(),
                                           [&](const wire::SessionSummary& row) {
                                               return row.sessionID == SessionID(chat);
                                           });
                    });
                }
                return false;
            },
            60s);
    }

    static DomainLockState lockStateOf(StoreMachine& machine, const std::string& domain) {
        std::shared_ptr<DavevaLockManager> locks =
            machine.onMain([&] { return machine.store().lockManager(); });
        return machine.run(locks->state(LockDomain{domain}), 20s);
    }

    static std::vector<SessionID> waitersOf(const DomainLockState& state) {
        std::vector<SessionID> waiting;
        for (const DomainLockState::Waiter& waiter : state.waiters)
            waiting.push_back(waiter.session);
        return waiting;
    }

    static std::optional<SessionID> holderOf(const DomainLockState& state, const std::string& path) {
        for (const DomainLockState::Holder& holder : state.holders)
            if (std::find(holder.paths.begin(), holder.paths.end(), path) != holder.paths.end())
                return holder.session;
        return std::nullopt;
    }

    // Until the machine's lock manager shows `done`; the last state seen.
    static DomainLockState lockStateWhen(StoreMachine& machine, const std::string& domain,
                                         const std::function<bool(const DomainLockState&)>& done) {
        DomainLockState state = lockStateOf(machine, domain);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done(state) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            state = lockStateOf(machine, domain);
        }
        return state;
    }

    // Until the machine's copy of the project's lock ledger folds to a table of `domain` that shows
    // `done`; the last fold seen.
    static std::optional<DavevaLockFold>
    foldWhen(StoreMachine& machine, const std::string& projectUUID, const std::string& domain,
             const std::function<bool(const DavevaLockFold::Domain&)>& done) {
        std::optional<DavevaLockFold> fold = foldOf(machine, projectUUID);
        const auto shows = [&] {
            return fold && fold->domains.contains(domain) && done(fold->domains.at(domain));
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!shows() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            fold = foldOf(machine, projectUUID);
        }
        return fold;
    }

    static std::vector<NoteEvent> notesOf(StoreMachine& machine, const std::string& chat) {
        std::shared_ptr<SessionController> controller =
            machine.onMain([&] { return machine.store().controllers().at(SessionID(chat)); });
        std::vector<NoteEvent> notes;
        for (const AgentEvent& event : machine.run(controller->transcriptSoFar(), 20s))
            if (const NoteEvent* note = event.kind.payloadIf<kind::Note>()) notes.push_back(*note);
        return notes;
    }

    // Chats X and W of A and Y and Z of B, each in a worktree of its own computer's clone of one
    // Control project, all locking in its default branch. X takes p1: A writes the project's
    // lock ledger, and once the ledger has reached B, A decides the locks of both computers.
    void startWithLedgerOnA() {
        a->start();
        const Project project = addControlProject(*a, "app");
        a->stop();
        a->saveWorktreeChat(project, chatX, worktreeX(), "morvane/chat-x");
        a->saveWorktreeChat(project, chatW, worktreeW(), "morvane/chat-w");
        const Project onB = shareWithB(project);
        b->saveWorktreeChat(onB, chatY, worktreeY(), "morvane/chat-y");
        b->saveWorktreeChat(onB, chatZ, worktreeZ(), "morvane/chat-z");
        a->start();
        b->start();
        pairBWithA();
        if (HasFatalFailure()) return;
        projectUUID = DavevaService::projectUUID(project.id.rawValue());
        hostA = hostIDOf(*a);
        hostB = hostIDOf(*b);

        auto first = arbitrateOn(*a, chatX, worktreeX(), "p1.txt");
        ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(first.get().resolution, ConflictResolution::proceed);
        ASSERT_TRUE(bHoldsLedgerOfA(projectUUID)) << "A's lock ledger never reached B";
        ASSERT_EQ(b->run(b->store().fileLocks().remoteLockAuthority(projectUUID)), hostA);
        ASSERT_EQ(a->run(a->store().fileLocks().remoteLockAuthority(projectUUID)), std::nullopt);
        ASSERT_TRUE(aListsChatsOfB({chatY, chatZ})) << "A never heard of B's chats";
    }

    fs::path worktreeX() const { return a->folder() / "worktrees" / "chat-x"; }
    fs::path worktreeW() const { return a->folder() / "worktrees" / "chat-w"; }
    fs::path worktreeY() const { return b->folder() / "worktrees" / "chat-y"; }
    fs::path worktreeZ() const { return b->folder() / "worktrees" / "chat-z"; }
    const std::string chatX = "0B1C2D3E-0000-4000-8000-0000000000A1";
    const std::string chatW = "0B1C2D3E-0000-4000-8000-0000000000A2";
    const std::string chatY = "0B1C2D3E-0000-4000-8000-0000000000B1";
    const std::string chatZ = "0B1C2D3E-0000-4000-8000-0000000000B2";
    std::string projectUUID;
    std::string hostA;
    std::string hostB;

    // A chat of A with every kind of uncommitted work and an agent transcript, its Copies
    // replicated to B, which holds the project in a clone of its own; A then crashes for good.
    void replicateChatOfAThenCrashA() {
        a->start();
        const Project project = a->addProject("app");
        a->shell("cd '" + project.rootPath +
                 "' && printf 'one\\ntwo\\n' > tracked.txt && printf 'first\\n' > staged.txt && "
                 "mkdir -p src && printf 'int main();\\n' > src/main.cpp && git add -A && "
                 "git -c user.name=t -c user.email=t@example.invalid commit -q -m files");
        a->stop();
        worktreeOnA = a->folder() / "worktrees" / "chat-1";
        Session chat = a->saveWorktreeChat(project, copiedChat, worktreeOnA, "morvane/chat-1");
        // The agent's own transcript, where the agent keeps it for this worktree.
        chat.backendSessionID = agentSessionID;
        a->database()->saveSession(chat);
        twoStoresDavevaWrite(nativeTranscriptLocation(a->folder() / "sessions", chat.id, project, false,
                                                      worktreeOnA.string(), agentSessionID, home.path()),
                             agentTranscript);
        // The three kinds of uncommitted work: a modified tracked file, a staged change (itself
        // changed again after staging), an untracked file.
        twoStoresDavevaWrite(worktreeOnA / "tracked.txt", "one\nTWO\nthree\n");
        twoStoresDavevaWrite(worktreeOnA / "staged.txt", "first\nstaged\n");
        a->shell("git -C '" + worktreeOnA.string() + "' add staged.txt");
        twoStoresDavevaWrite(worktreeOnA / "staged.txt", "first\nstaged\nand after\n");
        twoStoresDavevaWrite(worktreeOnA / "src" / "new.cpp", "// not yet added\n");
        before = TwoStoresDavevaGitState::of(*a, worktreeOnA);
        ASSERT_FALSE(before.diff.empty());
        ASSERT_FALSE(before.staged.empty());
        ASSERT_NE(before.status.find("?? src/new.cpp"), std::string::npos) << before.status;

        // B has the project in a clone of its own, added there as its user adds a project, so
        // under an identifier of B's own: B knows A's project by its repository alone.
        clone = b->folder() / "projects" / "app";
        b->shell("mkdir -p projects && git clone -q '" + project.rootPath + "' '" + clone.string() + "'");
        a->start();
        b->start();
        std::optional<Project> added =
            b->run(b->store().projectRegistry().addProject("app", clone.string(), GitRef("main")));
        ASSERT_TRUE(added) << "B could not add its clone of the project";
        ASSERT_NE(added->id, project.id);
        projectOnB = *added;
        pairBWithA();
        if (HasFatalFailure()) return;

        projectUUID = DavevaService::projectUUID(project.id.rawValue());
        const auto producedBoth = [&](const std::vector<DavevaHead>& heads) {
            return headOf(heads, DavevaStreamKind::worktreeSnapshot, copiedChat) &&
                   headOf(heads, DavevaStreamKind::nativeTranscript, copiedChat) &&
                   headOf(heads, DavevaStreamKind::nativeTranscript, davevaChatTranscriptStream(copiedChat));
        };
        std::vector<DavevaHead> own;
        const auto produceDeadline = std::chrono::steady_clock::now() + 60s;
        while (!producedBoth(own) && std::chrono::steady_clock::now() < produceDeadline) {
            own = headsOf(*a, projectUUID);
            if (!producedBoth(own)) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(producedBoth(own)) << "A never snapshotted its chat's worktree and transcripts";

        // B holds every head of A's once its coordinator fetched the chains behind them: the
        // chat's worktree and transcript, and the histories the restore imports with them.
        bool replicated = false;
        const auto replicateDeadline = std::chrono::steady_clock::now() + 60s;
        while (!replicated && std::chrono::steady_clock::now() < replicateDeadline) {
            own = headsOf(*a, projectUUID);
            const std::vector<DavevaHead> held = headsOf(*b, projectUUID);
            replicated =
                producedBoth(own) && std::all_of(own.begin(), own.end(), [&](const DavevaHead& head) {
                    const std::optional<DavevaHead> there = headOf(held, head.key.stream, head.key.sessionID);
                    return there && there->manifestID == head.manifestID;
                });
            if (!replicated) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(replicated) << "B never held A's heads of the project";
        // The project's key is the one A made, and reached B over the mesh into B's own escrow.
        FileKeychain escrowOfB(folder.path / "b" / "escrow");
        const std::optional<DavevaCrypto::ProjectKey> carried =
            DavevaKeyEscrow::recover(escrowOfB, projectUUID);
        ASSERT_TRUE(carried) << "B's escrow holds no key of the project";
        std::shared_ptr<DavevaService> onA = a->onMain([&] { return a->store().davevaService(); });
        EXPECT_EQ(carried, onA->custody()->key(projectUUID));

        a->crash();
        transcriptOnA =
            twoStoresDavevaRead(transcriptLocation(a->folder() / "sessions", SessionID(copiedChat)));
    }

    ChatRestore::Outcome restoreOnB(const std::string& chat) {
        return b->run(b->store().chatRestore().restoreChat(SessionID(chat)), 60s);
    }
    std::vector<ChatRestore::Restorable> restorableOnB() {
        return b->run(b->store().chatRestore().restorableChats(), 20s);
    }
    bool listedOn(StoreMachine& machine, const std::string& chat) {
        return machine.onMain([&] {
            const auto& rows = machine.store().summaries();
            return std::any_of(rows.begin(), rows.end(),
                               [&](const SessionSummary& row) { return row.id == SessionID(chat); });
        });
    }

    // Where B puts the worktree of a chat on the branch morvane/chat-1.
    fs::path worktreeOnB() const { return fs::path(projectOnB.resolvedWorktreeBase()) / "chat-1"; }
    // Where the agent of the chat restored on B resumes its transcript from.
    fs::path agentTranscriptOnB() const {
        return nativeTranscriptLocation(b->folder() / "sessions", SessionID(copiedChat), projectOnB, false,
                                        worktreeOnB().string(), agentSessionID, home.path());
    }

    const std::string copiedChat = "0B1C2D3E-0000-4000-8000-000000000001";
    const std::string agentSessionID = "5F0C1B2A-7E3D-4C9B-A8F1-2D6E4B3C1A09";
    const std::string agentTranscript = "{\"type\":\"user\",\"text\":\"start\"}\n"
                                        "{\"type\":\"assistant\",\"text\":\"on it\"}\n";
    fs::path worktreeOnA;
    fs::path clone;
    Project projectOnB;
    TwoStoresDavevaGitState before;
    std::string transcriptOnA; // the chat's own, as A last wrote it

    ScopedHome home; // before the stores: the Control folder lies under it

    static std::optional<DavevaHead> headOf(const std::vector<DavevaHead>& heads, DavevaStreamKind stream,
                                            const std::optional<std::string>& sessionID) {
        for (const DavevaHead& head : heads)
            if (head.key.stream == stream && head.key.sessionID == sessionID) return head;
        return std::nullopt;
    }
};

TEST_F(TwoStoresDaveva, AChatsUncommittedWorkReplicatedFromACrashedComputerIsRestoredOnTheOther) {
    replicateChatOfAThenCrashA();
    if (HasFatalFailure()) return;
    const std::vector<ChatRestore::Restorable> offered = restorableOnB();
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].sessionID, SessionID(copiedChat));
    EXPECT_EQ(offered[0].projectID, projectOnB.id);

    const ChatRestore::Outcome outcome = restoreOnB(copiedChat);
    ASSERT_EQ(outcome.chat, SessionID(copiedChat)) << outcome.refusal;
    EXPECT_EQ(outcome.refusal, "");

    const TwoStoresDavevaGitState after = TwoStoresDavevaGitState::of(*b, worktreeOnB());
    EXPECT_EQ(after.diff, before.diff);
    EXPECT_EQ(after.staged, before.staged);
    EXPECT_EQ(after.status, before.status);
    // A's own files are untouched by the crash: the comparison is with what the user left.
    EXPECT_EQ(TwoStoresDavevaGitState::of(*a, worktreeOnA).status, before.status);
    // The chats' folder inside the repository is no untracked folder of its own checkout.
    EXPECT_EQ(b->shell("git -C '" + clone.string() + "' status --porcelain"), "");

    // Stored, so the next launch has it, with the agent's transcript where the agent resumes
    // from in the new worktree; listed, and offered no more.
    const std::optional<Session> stored = b->database()->loadSession(SessionID(copiedChat));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->projectID, projectOnB.id);
    EXPECT_EQ(stored->branch, std::optional<std::string>("morvane/chat-1"));
    EXPECT_EQ(stored->worktreePath, std::optional<std::string>(worktreeOnB().string()));
    EXPECT_EQ(stored->backendSessionID, std::optional<std::string>(agentSessionID));
    EXPECT_EQ(stored->baseSHA, std::optional<std::string>(
                                   b->shell("git -C '" + clone.string() + "' rev-parse main | tr -d '\\n'")));
    const fs::path native = agentTranscriptOnB();
    EXPECT_EQ(stored->nativeTranscriptPath, std::optional<std::string>(native.string()));
    EXPECT_EQ(b->shell("cat '" + native.string() + "'"), agentTranscript);
    // The chat's own history as A wrote it, after a header that names B's worktree and agent
    // transcript; the controller starts from it, so the next event follows its last.
    const std::string transcriptOnB = twoStoresDavevaRead(stored->transcriptPath);
    ASSERT_NE(transcriptOnA.find('\n'), std::string::npos);
    EXPECT_EQ(transcriptOnB.substr(transcriptOnB.find('\n')), transcriptOnA.substr(transcriptOnA.find('\n')));
    const TranscriptReader::Contents history = TranscriptReader(stored->transcriptPath).read();
    EXPECT_EQ(history.events.size(), 2u);
    EXPECT_EQ(history.header.worktree, worktreeOnB().string());
    EXPECT_EQ(history.header.nativeTranscriptPath, std::optional<std::string>(native.string()));
    EXPECT_EQ(history.header.backendSessionID, std::optional<std::string>(agentSessionID));
    EXPECT_EQ(stored->backend,
              TranscriptReader(transcriptLocation(a->folder() / "sessions", SessionID(copiedChat)))
                  .readHeader()
                  .backend);
    EXPECT_EQ(stored->lastSeq, 2u);
    EXPECT_EQ(fs::status(fs::path(stored->transcriptPath).parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_TRUE(listedOn(*b, copiedChat));
    EXPECT_TRUE(restorableOnB().empty());
    EXPECT_EQ(restoreOnB(copiedChat),
              (ChatRestore::Outcome{std::nullopt, ChatRestore::alreadyHereSentence()}));

    // The next turn resumes the agent's own session, in the restored worktree.
    b->run(b->store().remoteCommands().sendInput(SessionID(copiedChat), AgentInput::ofText("go on")));
    std::shared_ptr<ScriptedBackend> agent;
    ASSERT_TRUE(b->waitFor([&] {
        agent = agentsB.of(SessionID(copiedChat));
        if (!agent) return false;
        std::lock_guard guard(agent->mutex);
        return !agent->resumes.empty() || !agent->starts.empty();
    }));
    std::lock_guard guard(agent->mutex);
    EXPECT_TRUE(agent->starts.empty()) << "the agent started afresh instead of resuming";
    ASSERT_EQ(agent->resumes.size(), 1u);
    EXPECT_EQ(agent->resumes[0].backendSessionID, agentSessionID);
    EXPECT_EQ(agent->resumes[0].worktree, worktreeOnB().string());
}

// The store's own settings reach the Daveva service it builds, read as they change: the state
// line the settings pane shows follows the capture interval the user sets.
TEST_F(TwoStoresDaveva, TheCaptureIntervalSetInTheStoresSettingsIsTheOneItsCopiesFollow) {
    a->start();
    const Project project = a->addProject("app");
    a->stop();
    const std::string chatID = "0B1C2D3E-0000-4000-8000-000000000002";
    a->saveWorktreeChat(project, chatID, a->folder() / "worktrees" / "chat-2", "morvane/chat-2");
    twoStoresDavevaWrite(a->folder() / "worktrees" / "chat-2" / "draft.txt", "uncommitted\n");
    a->settings().set(DavevaSettings::snapshotSecondsKey, std::int64_t{45});
    a->start();
    std::shared_ptr<DavevaDataLayer> layer =
        a->onMain([&] { return a->store().davevaHub().davevaDataLayer(); });
    const auto says = [&](const std::string& line) {
        return a->waitFor([&] { return layer->stateLine() == line; }, 60s);
    };
    EXPECT_TRUE(says("Running: Copies are taken every 45 to 120 seconds while a chat changes."))
        << layer->stateLine();
    EXPECT_EQ(a->onMain([&] { return a->store().davevaService()->cadence(chatID); }).baseInterval, 45);

    a->settings().set(DavevaSettings::snapshotSecondsKey, std::int64_t{240});
    EXPECT_TRUE(says("Running: Copies are taken every 240 seconds while a chat changes."))
        << layer->stateLine();
}

// The lock authority of a project is the computer whose chat works in it here (A); a chat of the
// other computer asks A through the link for its paths, as the store's remote arbitration does.
TEST_F(TwoStoresDaveva, LocksAskedFromBothComputersQueueDeadlockAndAgreeInEveryLedger) {
    a->start();
    const Project project = addControlProject(*a, "app");
    a->stop();
    const fs::path worktree = a->folder() / "worktrees" / "chat-x";
    const std::string chatX = "0B1C2D3E-0000-4000-8000-00000000000A";
    a->saveWorktreeChat(project, chatX, worktree, "morvane/chat-x");
    a->start();
    b->start();
    pairBWithA();
    if (HasFatalFailure()) return;

    const std::string projectUUID = DavevaService::projectUUID(project.id.rawValue());
    const std::string hostA = hostIDOf(*a);
    const std::string hostB = hostIDOf(*b);
    const std::string chatY = "0B1C2D3E-0000-4000-8000-00000000000B";
    std::shared_ptr<DavevaLockManager> locks = a->onMain([&] { return a->store().lockManager(); });
    std::shared_ptr<PeerClient> peer = b->onMain([&] { return b->store().peerClient(); });
    ASSERT_TRUE(peer);
    // B's link to A may come up after the pairing ends, and until then the request finds nobody.
    auto remoteAcquire = [&](std::string path, std::function<void()> onQueued) {
        return boost::asio::co_spawn(b->machine().context(),
                                     peer->davevaLockAcquire(projectUUID, "main", chatY, {std::move(path)},
                                                             hostA, std::move(onQueued)),
                                     boost::asio::use_future);
    };
    auto localAcquire = [&](const std::string& path) {
        return boost::asio::co_spawn(
            a->machine().context(),
            a->store().arbitrate(SessionID(chatX), "", {(worktree / path).string()}, std::nullopt),
            boost::asio::use_future);
    };

    ASSERT_EQ(
        a->run(a->store().arbitrate(SessionID(chatX), "", {(worktree / "p1.txt").string()}, std::nullopt))
            .resolution,
        ConflictResolution::proceed);
    // A takes lock requests only for a chat the mesh lists as B's; Y stands for one B runs.
    auto listYAsB = [&] {
        a->onMain([&] {
            std::vector<PeerPresence> peers = a->store().meshPeers();
            auto entry = std::find_if(peers.begin(), peers.end(),
                                      [&](const PeerPresence& peer) { return peer.deviceID == hostB; });
            if (entry == peers.end()) entry = peers.insert(peers.end(), PeerPresence{.deviceID = hostB});
            if (std::none_of(
                    entry->sessions.begin(), entry->sessions.end(),
                    [&](const wire::SessionSummary& row) { return row.sessionID == SessionID(chatY); }))
                entry->sessions.push_back(wire::SessionSummary{.sessionID = SessionID(chatY)});
            a->store().setMeshPeers(std::move(peers));
        });
    };
    // B's own presence reaching A replaces the listing, so it is made again while A looks.
    const auto answered = [&](auto& asked) {
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (asked.wait_for(200ms) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            listYAsB();
        }
        return true;
    };
    std::optional<DavevaLockDecisionMsg::Outcome> held;
    const auto linkDeadline = std::chrono::steady_clock::now() + 30s;
    while (held != DavevaLockDecisionMsg::Outcome::granted &&
           std::chrono::steady_clock::now() < linkDeadline) {
        listYAsB();
        auto asked = remoteAcquire("p2.txt", {});
        ASSERT_TRUE(answered(asked));
        held = asked.get();
        if (held != DavevaLockDecisionMsg::Outcome::granted) std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(held, DavevaLockDecisionMsg::Outcome::granted) << "A never granted B's chat its path";

    // Each chat now waits for the other's path: X here, Y at A through the link.
    auto xWaits = localAcquire("p2.txt");
    std::atomic<bool> yQueued{false};
    auto yWaits = remoteAcquire("p1.txt", [&] { yQueued = true; });
    std::set<SessionID> deadlocked;
    ASSERT_TRUE(a->waitFor([&] { return yQueued.load(); }, 20s)) << "A never queued B's request";
    const auto cycleDeadline = std::chrono::steady_clock::now() + 20s;
    while (deadlocked.size() < 2 && std::chrono::steady_clock::now() < cycleDeadline) {
        deadlocked = a->run(locks->deadlockedSessions());
        if (deadlocked.size() < 2) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(deadlocked, (std::set<SessionID>{SessionID(chatX), SessionID(chatY)}));
    EXPECT_EQ(xWaits.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(yWaits.wait_for(0s), std::future_status::timeout);

    // The manager only reports the cycle; the user breaks it by releasing X's locks by hand,
    // which drops X's own wait and grants B's chat the path X held.
    a->run(a->store().fileLocks().forceReleaseLocks(SessionID(chatX)));
    ASSERT_EQ(yWaits.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(yWaits.get(), DavevaLockDecisionMsg::Outcome::granted);
    ASSERT_EQ(xWaits.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(xWaits.get().resolution, ConflictResolution::cancelled);
    EXPECT_TRUE(a->run(locks->deadlockedSessions()).empty());

    // Both ledgers fold to the table A's manager now has: B's chat holds both paths.
    std::optional<DavevaLockFold> foldA;
    std::optional<DavevaLockFold> foldB;
    const auto ledgerDeadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < ledgerDeadline) {
        foldA = foldOf(*a, projectUUID);
        foldB = foldOf(*b, projectUUID);
        const bool settled = foldA && foldA->domains.contains("main") &&
                             foldA->domains.at("main").held.size() == 2 &&
                             foldA->domains.at("main").waiters.empty();
        if (settled && foldB == foldA) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(foldA);
    ASSERT_TRUE(foldA->domains.contains("main"));
    const DavevaLockFold::Domain& domain = foldA->domains.at("main");
    EXPECT_EQ(domain.held.size(), 2u);
    for (const auto& [path, holder] : domain.held) {
        EXPECT_EQ(holder.sessionID, chatY) << path;
        EXPECT_EQ(holder.deviceID, hostB) << path;
    }
    EXPECT_TRUE(domain.waiters.empty());
    EXPECT_EQ(foldB, foldA) << "B's ledger folds to another table than A's";
}

// In optimized storage a computer takes the chains of another only when the project's placement
// names it. B also knows two computers, switched off now, that both score above it for A's
// project: with two replicas wanted B is left out and fetches nothing of A's chat, though it
// holds the project's key and reaches A. Once its user unpairs one of them, B is in the share
// and takes the chat's Copies.
TEST_F(TwoStoresDaveva, OnlyAComputerInTheProjectsShareTakesItsChains) {
    a->start();
    const Project project = a->addProject("app");
    a->stop();
    const fs::path worktree = a->folder() / "worktrees" / "chat-1";
    a->saveWorktreeChat(project, copiedChat, worktree, "morvane/chat-1");
    twoStoresDavevaWrite(worktree / "work.txt", "not committed yet\n");
    projectUUID = DavevaService::projectUUID(project.id.rawValue());
    a->start();
    b->start();
    hostA = hostIDOf(*a);
    hostB = hostIDOf(*b);

    std::vector<PairedDevice> offline;
    while (offline.size() < 2) {
        const DeviceIdentity identity = DeviceIdentity::generate();
        if (DavevaPlacement::score(projectUUID, identity.hostID()) <
            DavevaPlacement::score(projectUUID, hostB))
            continue;
        PairedDevice device;
        device.deviceID = identity.hostID();
        device.label = "Switched off " + std::to_string(offline.size() + 1);
        device.staticPublicKey = identity.staticPublicKey();
        device.scope = DeviceScope::control;
        device.pairedAt = Date::fromUnixSeconds(1'700'000'000);
        device.kind = PeerKind::mac();
        offline.push_back(device);
    }
    std::shared_ptr<PairedDeviceStore> pairedOnB =
        b->onMain([&] { return b->store().remoteAccess().syncPairedStore(); });
    ASSERT_TRUE(pairedOnB);
    for (const PairedDevice& device : offline)
        pairedOnB->upsert(device);

    std::optional<DavevaHead> own;
    const auto produceDeadline = std::chrono::steady_clock::now() + 60s;
    while (!own && std::chrono::steady_clock::now() < produceDeadline) {
        own = headOf(headsOf(*a, projectUUID), DavevaStreamKind::worktreeSnapshot, copiedChat);
        if (!own) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(own) << "A never snapshotted its chat";

    pairBWithA();
    if (HasFatalFailure()) return;
    std::shared_ptr<DavevaService> serviceB = b->onMain([&] { return b->store().davevaService(); });
    ASSERT_TRUE(b->waitFor(
        [&] {
            const auto& peers = b->store().meshPeers();
            return std::any_of(peers.begin(), peers.end(), [&](const PeerPresence& peer) {
                return peer.deviceID == hostA && peer.connected;
            });
        },
        60s))
        << "B never linked to A";
    const auto keyDeadline = std::chrono::steady_clock::now() + 60s;
    while (!serviceB->custody()->key(projectUUID) && std::chrono::steady_clock::now() < keyDeadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(serviceB->custody()->key(projectUUID)) << "the project's key never reached B";

    auto reconcileAloneOnB = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!b->run(AppStorePeerWiringTestAccess::davevaReconcileAlone(b->store()), 60s)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    ASSERT_TRUE(reconcileAloneOnB()) << "B's reconcile never ended";
    for (const DavevaHead& head : headsOf(*a, projectUUID))
        EXPECT_FALSE(headOf(headsOf(*b, projectUUID), head.key.stream, head.key.sessionID))
            << "B took A's " << rawValue(head.key.stream) << " chain, which is not its to hold";
    EXPECT_FALSE(b->run(serviceB->store()->manifestBlob(projectUUID, own->manifestID), 20s))
        << "B kept the newest manifest of a chain it does not hold";

    b->run(b->store().runners().revokeDevice(offline[0].deviceID));
    ASSERT_TRUE(reconcileAloneOnB()) << "B's reconcile never ended";
    bool replicated = false;
    const auto replicateDeadline = std::chrono::steady_clock::now() + 60s;
    while (!replicated && std::chrono::steady_clock::now() < replicateDeadline) {
        const std::optional<DavevaHead> current =
            headOf(headsOf(*a, projectUUID), DavevaStreamKind::worktreeSnapshot, copiedChat);
        const std::optional<DavevaHead> held =
            headOf(headsOf(*b, projectUUID), DavevaStreamKind::worktreeSnapshot, copiedChat);
        replicated = current && held && held->manifestID == current->manifestID;
        if (!replicated) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(replicated) << "B, in the share now, never took A's chat";
}

// Two computers that each snapshotted a chat of one project before they were linked made its
// key apart. Neither gives its own up, since its Copies are sealed under it; each takes the
// other's beside it, so that what either computer wrote still replicates to the other.
TEST_F(TwoStoresDaveva, ComputersThatMadeAProjectsKeyApartStillReplicateEachOthersCopies) {
    a->start();
    const Project project = addControlProject(*a, "app");
    a->stop();
    a->saveWorktreeChat(project, chatX, worktreeX(), "morvane/chat-x");
    const Project onB = shareWithB(project);
    b->saveWorktreeChat(onB, chatY, worktreeY(), "morvane/chat-y");
    twoStoresDavevaWrite(worktreeX() / "p1.txt", "a's work\n");
    twoStoresDavevaWrite(worktreeY() / "p2.txt", "b's work\n");
    projectUUID = DavevaService::projectUUID(project.id.rawValue());

    a->start();
    b->start();
    auto ownHead = [&](StoreMachine& machine, const std::string& chat) {
        std::optional<DavevaHead> head;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!head && std::chrono::steady_clock::now() < deadline) {
            head = headOf(headsOf(machine, projectUUID), DavevaStreamKind::worktreeSnapshot, chat);
            if (!head) std::this_thread::sleep_for(50ms);
        }
        return head;
    };
    const std::optional<DavevaHead> headX = ownHead(*a, chatX);
    const std::optional<DavevaHead> headY = ownHead(*b, chatY);
    ASSERT_TRUE(headX && headY) << "a computer never snapshotted its chat";
    std::shared_ptr<DavevaService> serviceA = a->onMain([&] { return a->store().davevaService(); });
    std::shared_ptr<DavevaService> serviceB = b->onMain([&] { return b->store().davevaService(); });
    const std::optional<DavevaCrypto::ProjectKey> keyA = serviceA->custody()->key(projectUUID);
    const std::optional<DavevaCrypto::ProjectKey> keyB = serviceB->custody()->key(projectUUID);
    ASSERT_TRUE(keyA && keyB);
    ASSERT_NE(*keyA, *keyB);

    // Whatever replication finds before the other key arrives waits for it: no error is told.
    CapturedLog log;
    pairBWithA();
    if (HasFatalFailure()) return;
    auto holds = [&](StoreMachine& machine, const std::string& chat, const DavevaHead& head) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::optional<DavevaHead> there =
                headOf(headsOf(machine, projectUUID), DavevaStreamKind::worktreeSnapshot, chat);
            if (there && there->manifestID == head.manifestID) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    EXPECT_TRUE(holds(*b, chatX, *headX)) << "B never opened A's Copies of its chat";
    EXPECT_TRUE(holds(*a, chatY, *headY)) << "A never opened B's Copies of its chat";
    for (const LogRecord& record : log.records())
        EXPECT_FALSE(record.level >= LogLevel::error &&
                     record.message.find("Daveva manifest") != std::string::npos)
            << record.message;
    // Each still seals with the key it made.
    EXPECT_EQ(serviceA->custody()->key(projectUUID), keyA);
    EXPECT_EQ(serviceB->custody()->key(projectUUID), keyB);
}

// The computer whose chat wrote a project's lock ledger decides the locks of the chats of every
// computer that holds the ledger: B's chats queue there behind A's, in the order they asked, and
// what they give back is given back there.
TEST_F(TwoStoresDaveva, ChatsOfAComputerHoldingTheLedgerQueueAtItsWriterAndAreGrantedInOrder) {
    startWithLedgerOnA();
    if (HasFatalFailure()) return;

    auto yWaits = arbitrateOn(*b, chatY, worktreeY(), "p1.txt");
    DomainLockState atA =
        lockStateWhen(*a, "main", [&](const DomainLockState& state) { return !state.waiters.empty(); });
    ASSERT_EQ(waitersOf(atA), std::vector<SessionID>{SessionID(chatY)}) << "A never queued B's chat";
    // The queued report reaches B after A queued the chat.
    EXPECT_TRUE(b->waitFor(
        [&] { return b->store().fileLocks().sessionsWaitingForAccess().contains(SessionID(chatY)); }));
    auto zWaits = arbitrateOn(*b, chatZ, worktreeZ(), "p1.txt");
    atA = lockStateWhen(*a, "main", [&](const DomainLockState& state) { return state.waiters.size() == 2; });
    EXPECT_EQ(waitersOf(atA), (std::vector<SessionID>{SessionID(chatY), SessionID(chatZ)}));
    // Decided at A alone: B's own lock manager knows nothing of either chat.
    EXPECT_EQ(lockStateOf(*b, "main"), DomainLockState{});
    EXPECT_EQ(yWaits.wait_for(0s), std::future_status::timeout);

    a->run(
        a->store().fileLocks().publishLockRelease(SessionID(chatX), std::vector<std::string>{"p1.txt"}, {}));
    ASSERT_EQ(yWaits.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(yWaits.get().resolution, ConflictResolution::proceed);
    atA = lockStateWhen(*a, "main", [&](const DomainLockState& state) { return state.waiters.size() == 1; });
    EXPECT_EQ(holderOf(atA, "p1.txt"), SessionID(chatY));
    EXPECT_EQ(waitersOf(atA), std::vector<SessionID>{SessionID(chatZ)});
    EXPECT_FALSE(b->onMain(
        [&] { return b->store().fileLocks().sessionsWaitingForAccess().contains(SessionID(chatY)); }));

    // A release by a chat that does not hold the path changes nothing at A: neither the chat
    // that waits for it nor the one that held it before.
    struct Stray {
        const char* who;
        std::string chat;
        std::string from;
    };
    for (const Stray& stray : {Stray{"the waiting chat of B", chatZ, hostB},
                               Stray{"A's chat that held it before", chatX, hostA}}) {
        SCOPED_TRACE(stray.who);
        DavevaLockRequest release{.requestID = "stray-" + stray.chat,
                                  .projectUUID = projectUUID,
                                  .domainRef = "main",
                                  .sessionID = stray.chat,
                                  .paths = std::vector<std::string>{"p1.txt"},
                                  .requiredHeads = std::nullopt,
                                  .formatVersion = DavevaFormat::version};
        if (stray.from == hostA)
            a->run(a->store().fileLocks().publishLockRelease(SessionID(stray.chat),
                                                             std::vector<std::string>{"p1.txt"}, {}));
        else
            a->run(a->store().davevaHub().davevaLockRelease(std::move(release), stray.from));
        atA = lockStateOf(*a, "main");
        EXPECT_EQ(holderOf(atA, "p1.txt"), SessionID(chatY));
        EXPECT_EQ(waitersOf(atA), std::vector<SessionID>{SessionID(chatZ)});
    }
    EXPECT_EQ(zWaits.wait_for(0s), std::future_status::timeout);

    // Y's own release goes from B to A, which grants the path to the next in line.
    b->run(
        b->store().fileLocks().publishLockRelease(SessionID(chatY), std::vector<std::string>{"p1.txt"}, {}));
    ASSERT_EQ(zWaits.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(zWaits.get().resolution, ConflictResolution::proceed);
    atA = lockStateOf(*a, "main");
    EXPECT_EQ(holderOf(atA, "p1.txt"), SessionID(chatZ));
    EXPECT_TRUE(atA.waiters.empty());
    EXPECT_EQ(lockStateOf(*b, "main"), DomainLockState{});
}

// An authority that is only out of reach keeps the authority: B's chat waits, told once, and is
// granted by A when A is back.
TEST_F(TwoStoresDaveva, WhileTheAuthorityIsUnreachableAChatWaitsToldOnceAndIsGrantedWhenItReturns) {
    startWithLedgerOnA();
    if (HasFatalFailure()) return;
    // Y holds a path at A already, so A knows it as B's chat whatever the mesh lists when A is back.
    auto earlier = arbitrateOn(*b, chatY, worktreeY(), "p3.txt");
    ASSERT_EQ(earlier.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(earlier.get().resolution, ConflictResolution::proceed);

    a->run(a->store().remoteAccess().stopSyncServer());
    ASSERT_TRUE(b->waitFor(
        [&] {
            return std::none_of(
                b->store().meshPeers().begin(), b->store().meshPeers().end(),
                [&](const PeerPresence& peer) { return peer.deviceID == hostA && peer.connected; });
        },
        60s))
        << "B still sees A linked";
    const std::size_t notesBefore = notesOf(*b, chatY).size();
    auto waits = arbitrateOn(*b, chatY, worktreeY(), "p2.txt");
    const std::string unreachable = "Waiting for the lock authority (" + hostA +
                                    ") \u2014 it is currently unreachable. Edits to locked files resume "
                                    "when it reconnects.";
    std::vector<NoteEvent> notes;
    const auto noteDeadline = std::chrono::steady_clock::now() + 30s;
    while (notes.size() <= notesBefore && std::chrono::steady_clock::now() < noteDeadline) {
        std::this_thread::sleep_for(20ms);
        notes = notesOf(*b, chatY);
    }
    ASSERT_EQ(notes.size(), notesBefore + 1) << "B's chat was never told it waits";
    EXPECT_EQ(notes.back().text, unreachable);
    EXPECT_EQ(notes.back().icon, "hourglass");
    EXPECT_FALSE(notes.back().lockEvent);
    EXPECT_EQ(waits.wait_for(0s), std::future_status::timeout);

    a->run(a->store().remoteAccess().startSyncServer());
    ASSERT_EQ(waits.wait_for(90s), std::future_status::ready) << "A never granted the path once back";
    EXPECT_EQ(waits.get().resolution, ConflictResolution::proceed);
    EXPECT_EQ(holderOf(lockStateOf(*a, "main"), "p2.txt"), SessionID(chatY));
    // However many times B asked meanwhile, the chat was told once; and A is still the authority.
    EXPECT_EQ(notesOf(*b, chatY).size(), notesBefore + 1);
    EXPECT_EQ(b->run(b->store().fileLocks().remoteLockAuthority(projectUUID)), hostA);
    EXPECT_EQ(lockStateOf(*b, "main"), DomainLockState{});
}

// Once the user unpairs the authority, the computer whose chat waits for it takes the authority
// over: a ledger entry of a newer owner generation names it, the waiters queued at the old
// authority are gone from the table, and so are the paths it granted its own chats, since the
// removed computer would never give them back here; the chat is decided here, at once.
TEST_F(TwoStoresDaveva, UnpairingTheAuthorityHandsItToTheComputerWhoseChatWaitsForIt) {
    startWithLedgerOnA();
    if (HasFatalFailure()) return;
    auto wWaits = arbitrateOn(*a, chatW, worktreeW(), "p1.txt");
    auto yWaits = arbitrateOn(*b, chatY, worktreeY(), "p1.txt");
    const DomainLockState atA =
        lockStateWhen(*a, "main", [&](const DomainLockState& state) { return state.waiters.size() == 2; });
    ASSERT_EQ(atA.waiters.size(), 2u);
    // A writes its ledger after its manager queued the waiters, and B copies it after that.
    const std::optional<DavevaLockFold> queued =
        foldWhen(*b, projectUUID, "main",
                 [](const DavevaLockFold::Domain& table) { return table.waiters.size() == 2; });
    ASSERT_TRUE(queued && queued->domains.contains("main"));
    EXPECT_EQ(queued->domains.at("main").waiters.size(), 2u);
    ASSERT_TRUE(bHoldsLedgerOfA(projectUUID));
    const std::optional<DavevaHead> before = lockHeadOf(*b, projectUUID);
    ASSERT_TRUE(before);

    const auto removedAt = std::chrono::steady_clock::now();
    b->run(b->store().runners().revokeDevice(hostA));
    ASSERT_EQ(yWaits.wait_for(60s), std::future_status::ready) << "B's chat never got the path";
    EXPECT_EQ(yWaits.get().resolution, ConflictResolution::proceed);
    const auto granted = std::chrono::steady_clock::now() - removedAt;
    std::printf(
        "B's chat got the path %lld ms after the removal\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(granted).count()));
    EXPECT_EQ(b->run(b->store().fileLocks().remoteLockAuthority(projectUUID)), std::nullopt);
    EXPECT_EQ(holderOf(lockStateOf(*b, "main"), "p1.txt"), SessionID(chatY));

    // The ledger follows the lock manager: A's chat let go of the path at the hand-over, then B's
    // chat took it.
    const std::optional<DavevaLockFold> handedOver =
        foldWhen(*b, projectUUID, "main", [&](const DavevaLockFold::Domain& table) {
            return table.held.contains("p1.txt") && table.held.at("p1.txt").sessionID == chatY;
        });
    ASSERT_TRUE(handedOver && handedOver->domains.contains("main"));
    const DavevaLockFold::Domain& table = handedOver->domains.at("main");
    EXPECT_EQ(table.held.at("p1.txt").deviceID, hostB);
    EXPECT_TRUE(table.waiters.empty()) << "A's own waiter went with A";
    EXPECT_EQ(handedOver->generation, before->ownerGeneration + 1);

    // The head a third computer would take from B supersedes the one A left behind.
    const std::optional<DavevaHead> after = lockHeadOf(*b, projectUUID);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->ownerGeneration, before->ownerGeneration + 1);
    EXPECT_TRUE(after->isNewer(*before));
}

} // namespace
} // namespace morvane::testing
