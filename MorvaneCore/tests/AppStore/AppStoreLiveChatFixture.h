#pragma once
// A store whose chats come back from a real SQLite file and real transcript files, each with a
// controller over a backend the test drives by hand; the broadcasts to paired devices are
// collected for reading.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../Git/GitTestSupport.h"
#include "../Process/ProcessTestSupport.h"
#include "../Session/ScriptedBackend.h"
#include "InterruptCountingBackend.h"
#include "LiveControllers.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Session/PeerClient.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "RecordingPeerClient.h"
#include "StoredChats.h"
#include "Support/TempDir.h"

namespace morvane::testing {

// A store over a real SQLite file holding one project, with a transcript folder beside it, a
// main loop the test runs by hand and a blocking pool of its own. Each test builds the store
// from `storeArguments` once it has saved what the store should find.
class StoredChatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        database = SQLiteMetadataStore::open(tmp.path / "metadata.sqlite");
        transcripts = tmp.path / "sessions";
        project = saveStoredChatsProject(*database, tmp.path / "repo");
    }
    void TearDown() override {
        if (!store) return;
        shutDownControllers(io, *store);
        // A background task of the store's on the loop may hold it still; it runs to its end
        // here, while the pools its parts work on are there to see them go.
        const std::weak_ptr<AppStore> gone = store;
        store.reset();
        EXPECT_TRUE(settle([&] { return gone.expired(); })) << "a task of the store's never ended";
    }

    // The store's arguments over the rig's database, folders and loops; the backends are the
    // test's to choose.
    AppStore::Arguments storeArguments() {
        AppStore::Arguments arguments;
        arguments.database = database;
        arguments.transcriptsDir = transcripts;
        arguments.now = [] { return Date::fromUnixSeconds(1'800'000'000); };
        arguments.engineExecutor = io.get_executor();
        arguments.blockingExecutor = blocking.get_executor();
        arguments.blockingWidth = 2;
        return arguments;
    }

    void load(bool deferring = false) {
        runBounded(io, store->loadProjects());
        runBounded(io, store->loadSessions(deferring));
    }

    void onMain(const std::function<void()>& step) { runBounded(io, runStep(step)); }
    static boost::asio::awaitable<void> runStep(std::function<void()> step) {
        step();
        co_return;
    }

    // Runs the loop until `done` holds on the main thread, a bounded number of turns.
    bool settle(const std::function<bool()>& done) {
        for (int i = 0; i < 2000; ++i) {
            bool ok = false;
            onMain([&] { ok = done(); });
            if (ok) return true;
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::shared_ptr<SessionController> controllerOf(const SessionID& id) {
        std::shared_ptr<SessionController> c;
        onMain([&] {
            if (auto it = store->controllers().find(id); it != store->controllers().end()) c = it->second;
        });
        return c;
    }
    // A chat of the project titled `id`, with `status`, whose transcript holds what `write`
    // appends after its header; not stored yet, so that the caller can change it first.
    Session writtenChat(const std::string& id, SessionStatus status,
                        const std::function<void(TranscriptWriter&, const SessionID&)>& write) {
        Session s;
        s.id = SessionID(id);
        s.projectID = project.id;
        s.title = s.id.rawValue();
        s.status = status;
        s.createdAt = s.updatedAt = Date::fromUnixSeconds(1'700'000'000);
        s.transcriptPath = transcriptLocation(transcripts, s.id).string();
        SessionHeader header;
        header.sessionID = s.id;
        header.worktree = project.rootPath;
        header.createdAt = s.createdAt;
        TranscriptWriter writer(s.transcriptPath, header);
        write(writer, s.id);
        s.lastSeq = writer.lastSeq();
        return s;
    }
    std::optional<SessionSummary> rowOf(const SessionID& id) {
        std::optional<SessionSummary> found;
        onMain([&] {
            for (const auto& r : store->summaries())
                if (r.id == id) found = r;
        });
        return found;
    }

    TempDir tmp;
    boost::asio::io_context io;
    boost::asio::thread_pool blocking{2};
    InMemorySettingsStore settings;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::filesystem::path transcripts;
    Project project;
    std::shared_ptr<AppStore> store;
};

class AppStoreLiveChatTest : public StoredChatsTest {
protected:
    void SetUp() override {
        // Reverting looks for the agent tool's own transcript under HOME.
        home = tmp.path / "home";
        std::filesystem::create_directories(home);
        environment.set("HOME", home.string());
        gittest::writeFile(home / ".gitconfig", "");
        environment.set("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
        environment.set("GIT_CONFIG_NOSYSTEM", "1");
        environment.set("GIT_CEILING_DIRECTORIES", tmp.path.string());
        StoredChatsTest::SetUp();
        std::filesystem::create_directories(project.rootPath);
    }

    void makeStore() {
        AppStore::Arguments arguments = storeArguments();
        arguments.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<InterruptCountingBackend>();
            std::lock_guard guard(backendsMutex);
            backends[session.id] = backend;
            return backend;
        };
        AppStore::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        store =
            AppStore::create(makeIOContextMainExecutor(io), settings, std::move(arguments), std::move(lazy));
        onMain([&] {
            stream = store->broadcasts();
            channel = store->syncBroadcastContinuation();
        });
    }

    // A stored chat of the project whose transcript holds, after its header, one user message
    // and one reply per text: user messages are the odd sequence numbers.
    Session saveChat(const std::string& id, const std::vector<std::string>& userTexts,
                     std::optional<std::string> worktreePath = std::nullopt) {
        return testing::saveStoredChatOfTexts(*database, transcripts, project, id, userTexts,
                                              std::move(worktreePath));
    }
    // A stored chat of the project titled after `id`, awaiting input, whose transcript holds
    // what `write` appends after its header.
    Session saveChatWriting(const std::string& id, std::optional<std::string> worktreePath,
                            const std::function<void(TranscriptWriter&, const SessionID&)>& write,
                            std::optional<std::string> summary = std::nullopt) {
        return testing::saveStoredChat(*database, transcripts, project, id, std::move(worktreePath), write,
                                       std::move(summary));
    }
    static AgentEvent event(const SessionID& id, AgentEvent::Kind kind) {
        return testing::storedChatEvent(id, std::move(kind));
    }

    template <class T> T run(boost::asio::awaitable<T> work) { return runBounded(io, std::move(work)); }
    void run(boost::asio::awaitable<void> work) { runBounded(io, std::move(work)); }

    // Opens the chat and waits for its reload from the controller.
    void open(const SessionID& id) {
        onMain([&] { store->setOpenSessionID(id); });
        ASSERT_TRUE(settle([&] { return store->openSession() && store->openSession()->id == id; }));
    }

    std::shared_ptr<InterruptCountingBackend> backendOf(const SessionID& id) {
        std::lock_guard guard(backendsMutex);
        return backends.at(id);
    }
    // A fresh stream: what was broadcast before is dropped.
    void restartBroadcasts() {
        broadcastsSoFar();
        onMain([&] {
            stream = store->broadcasts();
            channel = store->syncBroadcastContinuation();
        });
    }
    // Everything broadcast so far; the stream then ends.
    std::vector<HostBroadcast> broadcastsSoFar() {
        channel->finish();
        std::vector<HostBroadcast> values;
        boost::asio::co_spawn(io, take(stream.get(), &values), boost::asio::detached);
        io.restart();
        io.poll();
        return values;
    }
    static boost::asio::awaitable<void> take(HostBroadcastStream* from, std::vector<HostBroadcast>* into) {
        while (std::optional<HostBroadcast> value = co_await from->next())
            into->push_back(std::move(*value));
    }

    // git in `dir`, which must succeed; its trimmed standard output.
    static std::string git(const std::filesystem::path& dir, const std::vector<std::string>& arguments) {
        return GitRunner().checked(arguments, dir.string());
    }
    static void commitFile(const std::filesystem::path& repo, const std::string& name,
                           const std::string& contents, std::vector<std::string> extra = {}) {
        gittest::writeFile(repo / name, contents);
        git(repo, {"add", "--", name});
        std::vector<std::string> commit{"commit", "-q", "-m", "add " + name};
        commit.insert(commit.end(), extra.begin(), extra.end());
        git(repo, commit);
    }
    static void makeRepo(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        git(dir, {"init", "-q", "-b", "main"});
        git(dir, {"config", "user.name", "Test"});
        git(dir, {"config", "user.email", "test@example.invalid"});
        commitFile(dir, "README", "hello\n");
    }

    // The text each run of the chat's backend started or resumed with, in order.
    static std::vector<std::string> prompts(ScriptedBackend& backend) {
        std::lock_guard guard(backend.mutex);
        std::vector<std::string> texts;
        for (const auto& spec : backend.starts)
            texts.push_back(spec.prompt.plainText().value_or(""));
        for (const auto& spec : backend.resumes)
            texts.push_back(spec.prompt ? spec.prompt->plainText().value_or("") : "");
        return texts;
    }

    std::filesystem::path home;
    gittest::ScopedEnvironment environment;
    std::unique_ptr<HostBroadcastStream> stream;
    std::shared_ptr<HostBroadcastContinuation> channel;
    std::mutex backendsMutex;
    std::map<SessionID, std::shared_ptr<InterruptCountingBackend>> backends;
};

} // namespace morvane::testing
