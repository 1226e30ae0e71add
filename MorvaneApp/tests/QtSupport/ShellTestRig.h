#pragma once

// The real engine graph over a temporary support folder, on the test's Qt loop: what the
// view and start-up tests build their windows on. Projects and chats are stored before the
// graph is built, as an earlier run of the application would have left them.

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Intelligence/LocalModelSettings.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Shell/EngineGraph.h"
#include "Support/TempDir.h"

namespace morvane::testing {

// An event of `id` at a fixed time, for tests that build transcripts event by event.
inline AgentEvent agentEvent(const SessionID& id, AgentEvent::Kind kind) {
    AgentEvent event;
    event.sessionID = id;
    event.at = Date::fromReferenceSeconds(700000100);
    event.kind = std::move(kind);
    return event;
}

// The events of a short finished turn: a request, a reply, one shell command and the answer.
inline std::vector<AgentEvent> finishedTurn(const SessionID& id) {
    auto make = [&](AgentEvent::Kind kind) {
        AgentEvent event;
        event.sessionID = id;
        event.at = Date::fromReferenceSeconds(700000000);
        event.kind = std::move(kind);
        return event;
    };
    ToolCall call{"toolu_1", "Bash",
                  JSONValue::parse(R"({"command":"ls src","description":"List the sources"})")};
    return {
        make(kind::UserText{TextChunk{"u1", "Why does the parser test fail?"}}),
        make(kind::AssistantText{TextChunk{"a1", "I'll look at the sources first."}}),
        make(kind::ToolCallStarted{call}),
        make(kind::ToolCallCompleted{call}),
        make(kind::ToolResult{
            morvane::ToolResult{"toolu_1", JSONValue(std::string("parser.c\nlexer.c")), false}}),
        make(kind::AssistantText{TextChunk{"a2", "The lexer drops the last token; the test is right."}}),
        make(kind::RunFinished{RunFinished{}}),
    };
}

class ShellTestRig {
public:
    ShellTestRig() {
        ensureQtApplication();
        // A model server running on this machine's default port must not answer these tests: the
        // discard port has no listener. A test of model answers names its own server.
        settings.set(LocalModelSettings::urlKey, std::string("http://127.0.0.1:9/v1"));
    }
    ~ShellTestRig() { tearDown(); }

    std::filesystem::path support() const { return folder.path / "support"; }
    std::filesystem::path transcripts() const { return support() / "sessions"; }

    Project storeProject(const std::string& id, const std::string& name) {
        Project project;
        project.id = ProjectID(id);
        project.name = name;
        project.rootPath = (folder.path / name).string();
        std::filesystem::create_directories(project.rootPath);
        project.defaultBranch = "main";
        project.createdAt = Date::fromReferenceSeconds(690000000);
        database().saveProject(project);
        return project;
    }

    // Stores `project` again as it is now (its sandbox settings, say).
    void saveProject(const Project& project) { database().saveProject(project); }
    // Stores `session` again as it is now (its status, say).
    void saveChat(const Session& session) { database().saveSession(session); }

    Session storeChat(const std::string& id, const Project& project, const std::string& title,
                      const std::vector<AgentEvent>& events) {
        Session session;
        session.id = SessionID(id);
        session.projectID = project.id;
        session.title = title;
        session.status = SessionStatus::awaitingInput;
        session.worktreePath = project.rootPath;
        session.model = "claude-opus-5";
        session.createdAt = session.updatedAt = Date::fromReferenceSeconds(700000000);
        session.transcriptPath = transcriptLocation(transcripts(), session.id).string();
        SessionHeader header;
        header.sessionID = session.id;
        header.worktree = project.rootPath;
        header.createdAt = session.createdAt;
        TranscriptWriter writer(session.transcriptPath, header);
        for (const AgentEvent& event : events)
            session.lastSeq = writer.append(event).seq;
        writer.close();
        database().saveSession(session);
        return session;
    }

    // The two chats of project "parser" the chat views are tried on: "chat-1" holding `first`,
    // and "chat-2" with one finished turn.
    std::pair<Session, Session> storeParserChats(const std::vector<AgentEvent>& first) {
        const Project project = storeProject("project-1", "parser");
        Session chat = storeChat("chat-1", project, "Why the parser test fails", first);
        Session other = storeChat("chat-2", project, "Tidy the lexer", finishedTurn(SessionID("chat-2")));
        return {std::move(chat), std::move(other)};
    }

    // The application's graph over the support folder and `settings`.
    void build() {
        database_.reset();
        graph = EngineGraph::build(qtMainExecutor(), {support(), &settings});
    }
    AppStore& store() const { return *graph->store(); }
    const std::shared_ptr<AppStore>& sharedStore() const { return graph->store(); }

    // Runs `work` on the store's main thread to its end, driving the Qt loop.
    void run(boost::asio::awaitable<void> work, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        bool done = false;
        std::exception_ptr failure;
        boost::asio::co_spawn(store().mainExecutor()->asioExecutor(), std::move(work),
                              [&](std::exception_ptr error) {
                                  failure = error;
                                  done = true;
                              });
        ASSERT_TRUE(processEventsUntil([&] { return done; }, bound)) << "the store's work did not end";
        if (failure) std::rethrow_exception(failure);
    }

    // Projects and chats, as the start-up task loads them.
    void load() { run(loadAll(sharedStore())); }
    // Opens the listed chat `id`, as a click on its row does; nothing when it is not listed.
    void openStoredChat(const SessionID& id) {
        for (const SessionSummary& summary : store().summaries())
            if (summary.id == id) store().openChat().openSession(summary);
    }

    // Stops the chats and lets the store's own tasks end (they hold it, and the engine's
    // threads they use go with the graph) before the graph goes.
    void tearDown() {
        if (!graph) return;
        run(stopChats(graph.get()));
        // Whatever the test still holds of the store keeps it: said, since the wait that ends
        // then costs a minute and passes unseen.
        if (!processEventsUntil([&] { return graph->store().use_count() == 1; }))
            std::fprintf(stderr, "ShellTestRig: the store was still held %ld times when the rig went\n",
                         graph->store().use_count() - 1);
        graph.reset();
    }

    TempDir folder{"morvane-shell"};
    InMemorySettingsStore settings;
    std::unique_ptr<EngineGraph> graph;

private:
    SQLiteMetadataStore& database() {
        if (!database_) {
            std::filesystem::create_directories(support());
            database_ = SQLiteMetadataStore::open(support() / "morvane.sqlite");
        }
        return *database_;
    }
    static boost::asio::awaitable<void> loadAll(std::shared_ptr<AppStore> store) {
        co_await store->loadProjects();
        co_await store->loadSessions(true);
    }
    static boost::asio::awaitable<void> stopChats(EngineGraph* graph) { co_await graph->shutDownChats(); }

    std::shared_ptr<SQLiteMetadataStore> database_;
};

} // namespace morvane::testing
