#pragma once

// The open chat built alone over the state and the domains it declares, the locks, the chats,
// shipping, the runners and remote access, with chats restored from a real SQLite file and real
// transcript files, each with a controller over a backend the test drives by hand. What the store
// would broadcast to paired devices is collected for reading.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Process/ProcessTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../DomainRig.h"
#include "../HookedDomains.h"
#include "../InterruptCountingBackend.h"
#include "../Orchestration/ChatDomainTest.h"
#include "../StateLookups.h"
#include "../StoredChats.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
#include "MorvaneCore/AppStore/State/SharedOperations.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "Support/TempDir.h"

namespace morvane::testing {

// What the open chat asks of the following of other computers' chats, in place of the store's:
// a stream is a task that does nothing until it is cancelled, and closing the one left cancels it
// and forgets it, as the store does before it waits for that stream's end. Each is counted in
// `started` and `closed` when given.
inline OpenChat::Mesh standInFollowing(DomainRig& rig, int* started = nullptr, int* closed = nullptr) {
    return OpenChat::Mesh{
        .startRemoteStream =
            [started](const SessionID&, const std::string&) {
                if (started) ++*started;
                return TaskHandle{};
            },
        .closeLeftRemoteSession =
            [&rig, closed] {
                if (closed) ++*closed;
                if (std::optional<TaskHandle> left = rig.state().remoteSessionTask()) {
                    left->cancel();
                    rig.state().setRemoteSessionTask(std::nullopt);
                }
            },
    };
}

// The open chat and everything below it, with `mesh` as its following of other computers' chats
// (the stand-in when it has none).
inline void addOpenChatWithItsDomains(DomainRig& rig, OpenChat::Mesh mesh = {}) {
    if (!mesh.startRemoteStream && !mesh.closeLeftRemoteSession) mesh = standInFollowing(rig);
    rig.addRemoteAccess();
    rig.addFileLocks();
    rig.addChats(DomainRig::plainChatHooks(rig.state()));
    rig.addRunners();
    rig.addShipping();
    addOpenChat(rig, std::move(mesh));
}

// The open chat and the domains below it, built over a state of the given arguments, on a loop
// the test runs as its main loop.
class OpenChatAlone {
public:
    explicit OpenChatAlone(AppStoreState::Arguments arguments = DomainTestState::defaultArguments(),
                           AppStoreState::LazyBuilders lazy = {}, OpenChat::Mesh mesh = {})
        : rig(std::move(arguments), std::move(lazy)) {
        addOpenChatWithItsDomains(rig, std::move(mesh));
        rig.build();
    }

    OpenChat& openChat() { return rig.get<OpenChat>(); }
    DomainTestState& state() { return rig.state(); }
    boost::asio::io_context& context() { return rig.loop.context; }
    InMemorySettingsStore& settings() { return rig.loop.settings; }
    // `step` on the loop, then everything it made ready, without waiting for anything suspended.
    void onMain(const std::function<void()>& step) {
        boost::asio::post(rig.loop.context, step);
        rig.loop.settle();
    }
    template <class F> auto onMainValue(F read) { return rig.loop.onMainValue(std::move(read)); }
    void run(boost::asio::awaitable<void> work) { rig.loop.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) { return rig.loop.result(std::move(work)); }

    DomainRig rig;
};

// One project in a real SQLite file, with a transcript folder beside it; `makeRig` builds the open
// chat over it once the test saved what it should find, and `load` restores the stored chats as
// the store's start-up does: the projects, a row and a controller per chat of an active project.
class OpenChatOverStoredChats : public ::testing::Test {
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
        database = SQLiteMetadataStore::open(tmp.path / "metadata.sqlite");
        transcripts = tmp.path / "sessions";
        project = saveStoredChatsProject(*database, tmp.path / "repo");
        std::filesystem::create_directories(project.rootPath);
    }
    void TearDown() override { closeRig(); }
    // Shuts down every controller and the domains, as the application's end does.
    void closeRig() {
        if (!rig) return;
        std::vector<std::shared_ptr<SessionController>> all;
        onMain([&] {
            for (const auto& [id, c] : state().controllers())
                all.push_back(c);
        });
        for (auto& c : all)
            run(c->shutdown());
        // A controller's strand must go before the loop it was made on.
        all.clear();
        rig.reset();
    }

    AppStoreState::Arguments arguments() {
        AppStoreState::Arguments a;
        a.database = database;
        a.transcriptsDir = transcripts;
        a.worktrees = worktrees;
        a.now = [] { return Date::fromUnixSeconds(1'800'000'000); };
        a.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<InterruptCountingBackend>();
            std::lock_guard guard(backendsMutex);
            backends[session.id] = backend;
            return backend;
        };
        return a;
    }
    // The open chat and its domains, with `above` registered over them before the rig builds, over
    // the arguments `adjust` changed.
    void makeRig(OpenChat::Mesh mesh = {}, const std::function<void(DomainRig&)>& above = {},
                 const std::function<void(AppStoreState::Arguments&)>& adjust = {}) {
        AppStoreState::LazyBuilders lazy;
        lazy.localDeviceFingerprint = [] { return std::string("abcdef0123456789"); };
        AppStoreState::Arguments made = arguments();
        if (adjust) adjust(made);
        rig = std::make_unique<DomainRig>(std::move(made), std::move(lazy));
        // A sync host's stream is open, as the store's is once remote access serves: the domains
        // broadcast only then.
        onMain([&] { state().setSyncBroadcastContinuation(std::make_shared<HostBroadcastContinuation>()); });
        rig->state().events().broadcast.subscribe(
            [this](HostBroadcast value) { broadcasts.push_back(std::move(value)); });
        addOpenChatWithItsDomains(*rig, std::move(mesh));
        if (above) above(*rig);
        rig->build();
    }

    // A second load, as after a chat was paused, gives the stored chats that have no controller
    // one, and leaves the others as they are.
    void load() {
        onMain([&] {
            std::map<ProjectID, Project> byID;
            std::vector<Project> active;
            for (const Project& p : database->loadProjects()) {
                byID.insert_or_assign(p.id, p);
                if (!p.archivedAt) active.push_back(p);
            }
            state().setProjects(active);
            state().setProjectsByID(byID);
            std::vector<SessionSummary> rows = state().summaries();
            std::map<SessionID, std::shared_ptr<SessionController>> restored;
            for (const Session& session : database->loadAllSessions()) {
                const std::optional<Project> of = resolvedProject(state(), session.projectID);
                if (!of || of->archivedAt || state().controllers().contains(session.id)) continue;
                std::erase_if(rows, [&](const SessionSummary& row) { return row.id == session.id; });
                rows.emplace_back(session, 0, std::nullopt, std::nullopt);
                // A chat whose transcript cannot be read keeps its row and gets no controller.
                if (auto controller = restore(session, *of)) restored[session.id] = std::move(controller);
            }
            state().setSummaries(std::move(rows));
            state().modifyControllers([&](auto& controllers) {
                for (auto& [id, controller] : restored)
                    controllers[id] = controller;
            });
        });
    }

    OpenChat& openChat() { return rig->get<OpenChat>(); }
    DomainTestState& state() { return rig->state(); }
    void onMain(const std::function<void()>& step) { run(runStep(step)); }
    static boost::asio::awaitable<void> runStep(std::function<void()> step) {
        step();
        co_return;
    }
    template <class T> T run(boost::asio::awaitable<T> work) {
        return runBounded(rig->loop.context, std::move(work));
    }
    void run(boost::asio::awaitable<void> work) { runBounded(rig->loop.context, std::move(work)); }
    // Runs the loop until `done` holds on the main thread: each time nothing is ready, it waits for
    // the next event (a child process, a file), with a generous bound for a test that would hang.
    bool settle(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + generousBound;
        while (std::chrono::steady_clock::now() < deadline) {
            rig->loop.settle();
            bool ok = false;
            onMain([&] { ok = done(); });
            if (ok) return true;
            rig->loop.context.restart();
            rig->loop.context.run_one_for(std::chrono::milliseconds(50));
        }
        return false;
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

    // Opens the chat and waits for its reload from the controller.
    void open(const SessionID& id) {
        onMain([&] { state().setOpenSessionID(id); });
        ASSERT_TRUE(settle([&] { return state().openSession() && state().openSession()->id == id; }));
    }
    std::shared_ptr<SessionController> controllerOf(const SessionID& id) {
        std::shared_ptr<SessionController> c;
        onMain([&] { c = controllerIn(state(), id); });
        return c;
    }
    std::optional<SessionSummary> rowOf(const SessionID& id) {
        std::optional<SessionSummary> found;
        onMain([&] { found = rowIn(state(), id); });
        return found;
    }
    std::shared_ptr<InterruptCountingBackend> backendOf(const SessionID& id) {
        std::lock_guard guard(backendsMutex);
        return backends.at(id);
    }
    // What was broadcast since the last call, or since the last restart.
    std::vector<HostBroadcast> broadcastsSoFar() {
        rig->loop.settle();
        return std::exchange(broadcasts, {});
    }
    void restartBroadcasts() { broadcastsSoFar(); }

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

    TempDir tmp;
    std::filesystem::path home;
    gittest::ScopedEnvironment environment;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::filesystem::path transcripts;
    Project project;
    std::mutex backendsMutex;
    std::map<SessionID, std::shared_ptr<InterruptCountingBackend>> backends;
    // The chats' worktree manager; none unless the test sets one before `makeRig`.
    std::shared_ptr<WorktreeManaging> worktrees;
    std::vector<HostBroadcast> broadcasts;
    std::unique_ptr<DomainRig> rig;

private:
    // The chat's controller over its transcript, reopened for appending, and the events it holds.
    std::shared_ptr<SessionController> restore(const Session& session, const Project& of) {
        std::vector<AgentEvent> history;
        try {
            history = TranscriptReader(session.transcriptPath).read().events;
        } catch (const std::exception&) {
            return nullptr;
        }
        const std::uint64_t lastSeq = history.empty() ? session.lastSeq : history.back().seq;
        auto writer = std::make_shared<TranscriptWriter>(
            TranscriptWriter::AppendingTo{.url = session.transcriptPath, .lastSeq = lastSeq});
        std::optional<Worktree> worktree;
        if (session.worktreePath && session.branch && session.baseSHA)
            worktree = Worktree{session.id, *session.worktreePath, *session.branch, *session.baseSHA,
                                session.createdAt};
        return DomainRig::plainChatHooks(state()).makeController(session, of, std::move(writer),
                                                                 std::move(worktree), std::move(history));
    }
};

// The open chat and the domains below it over a real repository, a real SQLite file and a real
// worktree manager, where the chats domain makes the chats; the following of other computers'
// chats is the counted stand-in.
class OpenChatOverNewChats : public ChatsOverRealRepository {
protected:
    void addDomains(DomainRig& domains) override {
        addOpenChatWithItsDomains(domains, standInFollowing(domains, &streamsStarted, &leftClosed));
        addAbove(domains);
    }
    // The domains above the open chat that the test builds too, registered before the rig builds.
    virtual void addAbove(DomainRig&) {}

    OpenChat& openChat() { return rig->get<OpenChat>(); }
    DomainTestState& state() { return rig->state(); }

    int streamsStarted = 0;
    int leftClosed = 0;
};

} // namespace morvane::testing
