// A new chat from the composer, end to end: a stored project, the real worktree manager and
// SQLite, and the first turn run by the real Claude Code CLI against the stand-in API.

#include <gtest/gtest.h>

#include <date/tz.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "../Backends/ClaudeCode/ClaudeCLIChatFixture.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/Backends/ClaudeCode/ClaudeCodeBackend.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/RandomName.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane::testing;

class ChatCreationOnTheCLI : public ClaudeCLIChatFixture {
protected:
    ChatCreationOnTheCLI() : ClaudeCLIChatFixture("morvane-new-chat") {}

    void SetUp() override {
        ClaudeCLIChatFixture::SetUp();
        main = makeIOContextMainExecutor(io);
        GitRunner git;
        git.checked({"init", "-q", "-b", "main"}, repo.string());
        git.checked({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                     "--allow-empty", "-m", "first"},
                    repo.string());
    }

    void TearDown() override {
        for (auto& s : {second, store})
            if (s) stopChats(*s);
        second.reset();
        store.reset();
        ClaudeCLIChatFixture::TearDown();
    }

    std::shared_ptr<AppStore> makeStore() {
        AppStore::Arguments arguments;
        arguments.database = database;
        arguments.worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
        arguments.transcriptsDir = folder / "sessions";
        arguments.now = [] { return Date::now(); };
        arguments.backendFactory = [this](const Session&) -> std::shared_ptr<AgentBackend> {
            auto configuration = ClaudeCodeConfiguration::application();
            configuration.executable = cli.string();
            return ClaudeCodeBackend::create(io.get_executor(), configuration, host, server, approvals,
                                             nullptr, nullptr, nullptr, nullptr, settings);
        };
        arguments.engineExecutor = io.get_executor();
        arguments.blockingExecutor = blocking.get_executor();
        arguments.calendar = date::locate_zone("Europe/Berlin");
        arguments.blockingWidth = 2;
        return AppStore::create(main, settings, std::move(arguments));
    }

    template <class F> static asio::awaitable<void> onMain(F body) { co_await body(); }
    template <class F> void onMainNow(F read) {
        runBounded(io, onMain([&]() -> asio::awaitable<void> {
                       read();
                       co_return;
                   }));
    }

    void stopChats(AppStore& s) {
        std::vector<std::shared_ptr<SessionController>> running;
        onMainNow([&] {
            for (const auto& [id, controller] : s.controllers())
                running.push_back(controller);
        });
        for (const auto& controller : running)
            runBounded(io, controller->shutdown(), std::chrono::seconds(20));
    }

    template <class Done> void waitUntil(Done done, std::chrono::seconds bound = std::chrono::seconds(90)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            bool ok = false;
            onMainNow([&] { ok = done(); });
            if (ok) return;
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the store did not get there in time";
    }

    static std::optional<SessionSummary> row(const AppStore& s, const SessionID& id) {
        for (const auto& r : s.summaries())
            if (r.id == id) return r;
        return std::nullopt;
    }

    std::shared_ptr<MainExecutor> main;
    std::shared_ptr<AppStore> store;
    std::shared_ptr<AppStore> second;
};

TEST_F(ChatCreationOnTheCLI, TheComposersChatRunsItsFirstTurnAndIsNamedStoredAndReloaded) {
    standIn.script(StandInTurn::text("The notes are written."));
    Project project;
    project.id = ProjectID("project-1");
    project.name = "Notes";
    project.rootPath = repo.string();
    project.defaultBranch = "main";
    project.createdAt = Date::now();
    database->saveProject(project);

    store = makeStore();
    runBounded(io, store->loadProjects());
    std::optional<Project> loaded;
    onMainNow([&] { loaded = store->project(project.id); });
    ASSERT_TRUE(loaded);

    std::optional<SessionID> created;
    runBounded(io, onMain([&]() -> asio::awaitable<void> {
                   AppStore::StartChatOptions options;
                   options.reveal = true;
                   created = co_await store->startChat(*loaded, "write the notes", options);
               }),
               std::chrono::seconds(60));
    ASSERT_TRUE(created);
    const SessionID id = *created;

    std::shared_ptr<SessionController> controller;
    onMainNow([&] {
        EXPECT_EQ(store->openSessionID(), id);
        controller = store->controllers().at(id);
    });
    ASSERT_TRUE(controller);
    const Session made = runBounded(io, controller->snapshot()).session;
    ASSERT_TRUE(made.branch && made.worktreePath);
    EXPECT_TRUE(made.branch->starts_with("morvane/"));
    const std::string worktrees =
        GitRunner().checked({"worktree", "list", "--porcelain"}, repo.string()) + "\n";
    EXPECT_NE(worktrees.find("worktree " + *made.worktreePath + "\n"), std::string::npos) << worktrees;
    EXPECT_NE(worktrees.find("branch refs/heads/" + *made.branch + "\n"), std::string::npos) << worktrees;

    std::ifstream transcript(made.transcriptPath);
    std::string headerLine;
    std::getline(transcript, headerLine);
    const SessionHeader header = SessionHeader::decodeLine(headerLine);
    EXPECT_EQ(header.sessionID, id);
    EXPECT_EQ(header.worktree, *made.worktreePath);

    // The first turn reached the stand-in; the placeholder gives way to the heuristic title and
    // keywords follow, in the row and in the database.
    runBounded(io, controller->join(), std::chrono::seconds(90));
    ASSERT_FALSE(standIn.messageRequests().empty());
    EXPECT_NE(standIn.messageRequests().front().body.find("write the notes"), std::string::npos);
    waitUntil([&] {
        const auto r = row(*store, id);
        return r && r->title == "Write The Notes" && r->keywords && !r->keywords->empty();
    });
    const std::optional<Session> stored = database->loadSession(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, "Write The Notes");
    ASSERT_TRUE(stored->keywords);
    EXPECT_NE(stored->keywords->find("notes"), std::string::npos) << *stored->keywords;

    // A new store over the same files shows the same row.
    std::optional<SessionSummary> before;
    onMainNow([&] { before = row(*store, id); });
    stopChats(*store);
    second = makeStore();
    runBounded(io, second->loadProjects());
    runBounded(io, second->loadSessions(true), std::chrono::seconds(60));
    std::optional<SessionSummary> after;
    onMainNow([&] { after = row(*second, id); });
    ASSERT_TRUE(after && before);
    EXPECT_EQ(after->title, before->title);
    EXPECT_EQ(after->keywords, before->keywords);
    EXPECT_EQ(after->projectID, project.id);
    EXPECT_EQ(after->createdAt, stored->createdAt);
}

} // namespace
} // namespace morvane
