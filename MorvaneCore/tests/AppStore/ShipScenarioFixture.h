#pragma once
// Whole chats of Morvane Control projects, from the agent's first edit to their work on the
// target branch, on real parts only: projects cloned by the cloner from bare file:// remotes
// into the Control folder of a throwaway HOME, a store started the way the application starts
// it, chats on worktrees of their own with automatic shipping, turns by the pinned Claude Code
// CLI against the stand-in API (its Write calls go through our permission prompt), real git and
// a real SQLite file (the runs on the host: see `startAsTheApp`). A `gh` first on PATH writes down every
// call, and every remote's refs are read before and after: shipping is local, so neither may change.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../Git/GitTestSupport.h"
#include "AppStoreCLIStoreFixture.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Trunk/MergeQueue.h"

namespace morvane::testing {

class ShipScenarioTest : public AppStoreCLIStoreTest {
protected:
    explicit ShipScenarioTest(std::string prefix) : AppStoreCLIStoreTest(std::move(prefix)) {}

    void SetUp() override {
        AppStoreCLIStoreTest::SetUp();
        if (HasFatalFailure()) return;
        // The user's own git configuration: an identity, nothing from the machine.
        gittest::writeFile(home / ".gitconfig", "[user]\n\tname = Test\n\temail = test@example.invalid\n");
        gitEnvironment.set("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
        gitEnvironment.set("GIT_CONFIG_NOSYSTEM", "1");
        gitEnvironment.set("GIT_CEILING_DIRECTORIES", folder.string());
        ghCalls = folder / "gh-calls.log";
        gittest::writeFile(ghCalls, "");
        gittest::writeScript(folder / "bin" / "gh", "printf '%s\\n' \"$*\" >> '" + ghCalls.string() + "'\n");
        const char* path = std::getenv("PATH");
        gitEnvironment.set("PATH", (folder / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        conflicts = std::make_shared<ConflictCoordinator>(io.get_executor());
    }

    void TearDown() override {
        for (const auto& [remote, refs] : remoteRefs)
            EXPECT_EQ(refsOf(remote), refs) << remote << ": a remote ref moved";
        if (!ghCalls.empty()) {
            EXPECT_EQ(gittest::readFile(ghCalls), "") << "gh was run";
        }
        AppStoreCLIStoreTest::TearDown();
    }

    struct ControlProject {
        Project project;
        std::filesystem::path root;
    };
    // A bare remote whose main holds `files`, with `branches` at the same commit, cloned by the
    // cloner into the Control folder (the branches tracked locally, as a user's clone has
    // them) and stored as a project the store finds at its start.
    ControlProject controlProject(const std::string& name, const std::map<std::string, std::string>& files,
                                  const std::vector<std::string>& branches = {}) {
        namespace fs = std::filesystem;
        GitRunner git;
        const fs::path seed = folder / "seeds" / name;
        fs::create_directories(seed);
        git.checked({"init", "-q", "-b", "main"}, seed.string());
        for (const auto& [file, contents] : files)
            gittest::writeFile(seed / file, contents);
        git.checked({"add", "-A"}, seed.string());
        git.checked({"commit", "-q", "-m", "first"}, seed.string());
        for (const auto& branch : branches)
            git.checked({"branch", branch}, seed.string());
        const fs::path remote = folder / "remotes" / (name + ".git");
        fs::create_directories(remote.parent_path());
        git.checked({"clone", "-q", "--bare", seed.string(), remote.string()}, folder.string());

        const std::string root = (fs::path(ProjectCloner::controlBase()) / name).string();
        ProjectCloner(GitRunner()).clone("file://" + remote.string(), root, GitRef("main"));
        for (const auto& branch : branches)
            git.checked({"branch", "-q", "--track", branch, "origin/" + branch}, root);
        EXPECT_TRUE(ProjectCloner::isControlled(root)) << root;
        remoteRefs[remote] = refsOf(remote);
        return {saveProject("project-" + name, name, root), root};
    }

    static std::string refsOf(const std::filesystem::path& repository) {
        return GitRunner().checked({"for-each-ref", "--format=%(refname) %(objectname)"},
                                   repository.string());
    }
    static std::string git(const std::filesystem::path& dir, const std::vector<std::string>& arguments) {
        return GitRunner().checked(arguments, dir.string());
    }

    // The store over the fixture's files, started as the application's start-up task starts
    // it: arbitration activated before the projects and chats load. Chats made from now on ship
    // automatically. Every ship update from then on is collected in `shipUpdates`.
    void startAsTheApp() {
        store = makeStore(realWorktrees());
        onMain([&] { store->setDefaultAutoShip(true); });
        runBounded(io, store->fileLocks().activateConflictArbitration());
        runBounded(io, store->loadProjects());
        runBounded(io, store->loadSessions(true), std::chrono::seconds(60));
        // Loading a Control project locks the container service on, and this machine runs no
        // containers: the one step away from the application's start lets the chats' runs go
        // on the host, in the same worktrees a container would mount.
        onMain([&] { EXPECT_TRUE(store->guests().containerServiceLockedOn()); });
        settings.set(ContainerServiceSettings::serviceEnabledKey, false);
        std::shared_ptr<MergeQueue> queue;
        onMain([&] { queue = store->mergeQueue(); });
        std::unique_ptr<MergeQueue::UpdateStream> stream = runBounded(io, queue->updates());
        boost::asio::co_spawn(io, collect(std::move(stream), shipUpdates), boost::asio::detached);
    }
    static boost::asio::awaitable<void> collect(std::unique_ptr<MergeQueue::UpdateStream> stream,
                                                std::shared_ptr<std::vector<ShipUpdate>> into) {
        while (std::optional<ShipUpdate> update = co_await stream->next())
            into->push_back(std::move(*update));
    }

    struct ScenarioChat {
        SessionID id;
        std::shared_ptr<SessionController> controller;
        std::filesystem::path worktree;
        std::string branch;
    };
    // A new chat of the project, as the sidebar's new-chat button makes it (its own worktree,
    // no turn yet), renamed to `title` and, when given, shipping to `shipBranch`.
    void newChat(const Project& project, const std::string& title, ScenarioChat& chat,
                 std::optional<std::string> shipBranch = std::nullopt) {
        std::optional<SessionID> id;
        runBounded(io, calling([&]() -> boost::asio::awaitable<void> {
                       id = co_await store->chats().newSession(project);
                   }),
                   std::chrono::seconds(60));
        ASSERT_TRUE(id) << title;
        chat.id = *id;
        std::optional<SessionSummary> made;
        onMain([&] {
            made = row(*store, chat.id);
            chat.controller = store->controllers().at(chat.id);
        });
        ASSERT_TRUE(made && chat.controller);
        runBounded(io, store->chats().renameSession(*made, title));
        if (shipBranch) runBounded(io, store->chats().setOpenSessionShipBranch(shipBranch));
        const Session session = runBounded(io, chat.controller->snapshot()).session;
        ASSERT_TRUE(session.worktreePath && session.branch);
        EXPECT_NE(*session.worktreePath, project.rootPath) << "a worktree of its own";
        EXPECT_TRUE(session.autoShip);
        EXPECT_EQ(session.title, title);
        EXPECT_EQ(session.shipBranch, shipBranch);
        chat.worktree = *session.worktreePath;
        chat.branch = *session.branch;
    }

    // A model turn that writes `contents` to the file through the Write tool.
    static StandInTurn writes(const std::string& toolID, const std::filesystem::path& file,
                              const std::string& contents) {
        return StandInTurn::toolUse(
            "Writing " + file.filename().string() + ".",
            {toolID, "Write", JSONValue::object({{"file_path", file.string()}, {"content", contents}})});
    }

    void send(const ScenarioChat& chat, const std::string& text) {
        runBounded(io, store->openChat().sendToSession(chat.id, text), std::chrono::seconds(30));
    }

    // The notes in the chat's transcript, in order.
    std::vector<NoteEvent> notesOf(const ScenarioChat& chat) {
        std::vector<NoteEvent> notes;
        for (const AgentEvent& e : runBounded(io, chat.controller->transcriptSoFar()))
            if (const auto* note = e.kind.payloadIf<kind::Note>()) notes.push_back(*note);
        return notes;
    }
    static const NoteEvent* noteWithText(const std::vector<NoteEvent>& notes, const std::string& text) {
        for (const auto& note : notes)
            if (note.text == text) return &note;
        return nullptr;
    }

    // Lets everything work until `holds` does, asking it between turns of the loop, so that it
    // may await the chats and services itself; false when the bound passed first.
    bool eventually(const std::function<bool()>& holds,
                    std::chrono::seconds bound = std::chrono::seconds(90)) {
        for (const auto deadline = std::chrono::steady_clock::now() + bound;
             std::chrono::steady_clock::now() < deadline;) {
            if (holds()) return true;
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        return holds();
    }
    // The chat's first note with exactly this text, once it is there; none when it never came.
    std::optional<NoteEvent> awaitNote(const ScenarioChat& chat, const std::string& text) {
        std::optional<NoteEvent> found;
        eventually([&] {
            const std::vector<NoteEvent> notes = notesOf(chat);
            if (const NoteEvent* note = noteWithText(notes, text)) found = *note;
            return found.has_value();
        });
        return found;
    }

    // The latest ship status the store recorded for the chat.
    std::optional<ShipStatus> shipStatus(const ScenarioChat& chat) {
        std::optional<ShipStatus> status;
        onMain([&] {
            if (auto found = store->shipStatuses().find(chat.id); found != store->shipStatuses().end())
                status = found->second;
        });
        return status;
    }
    // Lets everything work until the store has recorded a final ship status for the chat.
    void awaitFinalShip(const ScenarioChat& chat) {
        waitUntil([&] {
            auto found = store->shipStatuses().find(chat.id);
            return found != store->shipStatuses().end() && found->second.isFinal();
        });
    }
    // The updates the queue published for the chat, in order.
    std::vector<ShipStatus> updatesOf(const ScenarioChat& chat) const {
        std::vector<ShipStatus> statuses;
        for (const auto& update : *shipUpdates)
            if (update.sessionID == chat.id) statuses.push_back(update.status);
        return statuses;
    }
    std::vector<std::string> heldPaths(const ScenarioChat& chat) {
        std::shared_ptr<DavevaLockManager> manager;
        onMain([&] { manager = store->lockManager(); });
        return runBounded(io, manager->heldPaths(chat.id));
    }

    // The commit messages of the branch in `root`, oldest first, each trimmed.
    static std::vector<std::string> messagesOf(const std::filesystem::path& root, const std::string& branch) {
        const std::string log = git(root, {"log", "--reverse", "--format=%B%x00", branch, "--"});
        std::vector<std::string> messages;
        for (std::size_t start = 0; start < log.size();) {
            std::size_t end = log.find('\0', start);
            if (end == std::string::npos) end = log.size();
            std::string message = log.substr(start, end - start);
            const auto first = message.find_first_not_of(" \n");
            const auto last = message.find_last_not_of(" \n");
            messages.push_back(first == std::string::npos ? "" : message.substr(first, last - first + 1));
            start = end + 1;
        }
        return messages;
    }

    gittest::ScopedEnvironment gitEnvironment;
    std::filesystem::path ghCalls;
    std::map<std::filesystem::path, std::string> remoteRefs;
    std::shared_ptr<std::vector<ShipUpdate>> shipUpdates = std::make_shared<std::vector<ShipUpdate>>();
};

} // namespace morvane::testing
