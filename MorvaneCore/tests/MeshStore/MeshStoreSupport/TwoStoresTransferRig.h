#pragma once

// Two whole stores moving a chat between them over their real link, as the two-store transfer
// suites run them: a chat of A with its worktree, transcript and the agent's own transcript, and
// hooks in front of A's transfer channel that hold a message or a reply of the move at a chosen
// step, so that a test can cut the move short there.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "MeshStoreSupport/MoveLinkHooks.h"
#include "MeshStoreSupport/TransferRig.h"
#include "MeshStoreSupport/TwoStoresRig.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Transfers/Transfers.h"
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

inline constexpr const char* moveSharedRemote = "https://example.invalid/team/app.git";

// git with a fixed identity and no configuration of the machine's.
inline std::string moveGit(const fs::path& folder, const std::vector<std::string>& arguments) {
    return transfer_rig::git(arguments, folder);
}

// A worktree as git tells it: its head, the tree its index holds (what is staged), and what is
// changed, staged or untracked in it.
struct MoveWorktreeState {
    std::string head;
    std::string indexTree;
    std::string status;
    friend bool operator==(const MoveWorktreeState&, const MoveWorktreeState&) = default;
    friend std::ostream& operator<<(std::ostream& out, const MoveWorktreeState& state) {
        return out << "head " << state.head << ", index " << state.indexTree << ", status:\n" << state.status;
    }
};
inline MoveWorktreeState moveWorktreeState(const fs::path& worktree) {
    return MoveWorktreeState{moveGit(worktree, {"rev-parse", "HEAD"}), moveGit(worktree, {"write-tree"}),
                             moveGit(worktree, {"status", "--porcelain", "--untracked-files=all"})};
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
        transfer_rig::writeFile(home.path() / ".gitconfig",
                                "[user]\n\tname = Test\n\temail = test@example.invalid\n");
        TwoStores::SetUp();
        if (IsSkipped()) return;
        makeOrigin();
    }

    // One repository both computers cloned: the same first commit and remote.
    void makeOrigin() {
        const fs::path seed = folder.path / "seed";
        fs::create_directories(seed);
        moveGit(seed, {"init", "-q", "-b", "main"});
        transfer_rig::writeFile(seed / "README.md", "hello\n");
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
            machine.run(machine.store().projectRegistry().addProject("app", root.string(), GitRef("main")));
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
        transfer_rig::writeFile(fs::path(worktree.path) / chat.committedFile, chat.committedText);
        moveGit(worktree.path, {"add", chat.committedFile});
        moveGit(worktree.path, {"commit", "-q", "-m", "parser fix"});
        transfer_rig::writeFile(fs::path(worktree.path) / chat.editedFile, chat.editedText);
        transfer_rig::writeFile(fs::path(worktree.path) / chat.dirtyFile, chat.dirtyText);

        chat.session.worktreePath = worktree.path;
        chat.session.branch = worktree.branch;
        chat.session.baseSHA = worktree.baseSHA;
        chat.session.backendSessionID = "agent-" + id;
        chat.nativeText = "{\"type\":\"user\",\"text\":\"Why does the parser stall?\"}\n"
                          "{\"type\":\"assistant\",\"text\":\"Reply\"}\n";
        transfer_rig::writeFile(nativeLocation(home.path(), worktree.path, *chat.session.backendSessionID),
                                chat.nativeText);
        a->database()->saveSession(chat.session);
        chat.transcriptBody = transfer_rig::afterHeader(transfer_rig::readFile(chat.session.transcriptPath));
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
        machine.run(machine.store().transfers().recoverInterruptedTransfers());
        ASSERT_TRUE(machine.waitFor([&] { return !machine.store().transfers().isRecoveringTransfers(); }));
    }

    std::future<void> startMove(StoreMachine& from, const SessionID& id, const std::string& to) {
        return asio::co_spawn(from.machine().context(), from.store().transfers().moveSession(id, to),
                              asio::use_future);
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
        EXPECT_EQ(transfer_rig::readFile(worktree / chat.committedFile), chat.committedText);
        EXPECT_EQ(transfer_rig::readFile(worktree / chat.editedFile), chat.editedText);
        EXPECT_EQ(transfer_rig::readFile(worktree / chat.dirtyFile), chat.dirtyText);
        EXPECT_EQ(moveGit(worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), *row->branch);
        EXPECT_NE(moveGit(worktree, {"log", "--format=%s", *row->branch}).find("parser fix"),
                  std::string::npos);
        EXPECT_EQ(transfer_rig::afterHeader(transfer_rig::readFile(row->transcriptPath)),
                  chat.transcriptBody);
        ASSERT_TRUE(row->backendSessionID);
        const fs::path native = nativeLocation(home.path(), worktree.string(), *row->backendSessionID);
        EXPECT_EQ(transfer_rig::readFile(native), chat.nativeText) << native;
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
    // `beforeLaunch` changes the chat's worktree while A is stopped, before either store runs.
    Started startWithChat(const std::function<void(const Started&)>& beforeLaunch = {}) {
        Started out;
        a->start();
        out.projectA = cloneProject(*a);
        a->stop();
        out.chat = makeChat(out.projectA, "chat-1");
        if (beforeLaunch) beforeLaunch(out);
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
            return Transfers::transferErrorMessage(std::current_exception(), "the other computer");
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

} // namespace morvane::testing
