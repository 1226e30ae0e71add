// The scratch chats built alone over the state and the domains they declare, the chats and, below
// them, the locks: a scratch chat from start to discard with its folders, its failure, and its rows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../Git/GitTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../DomainRig.h"
#include "../ScriptedIntelligence.h"
#include "../StateLookups.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/ScratchChats/ScratchChats.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/Store/Session.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace fs = std::filesystem;

class ScratchChatsAlone : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        data = tmp / "data";
        fs::create_directories(data / "sessions");
        database = SQLiteMetadataStore::open((data / "metadata.sqlite").string());
        worktrees = std::make_shared<GitWorktreeManager>(GitRunner("git"));
        rig = std::make_unique<DomainRig>(arguments());
        rig->addRemoteAccess();
        rig->addFileLocks();
        rig->addChats(DomainRig::plainChatHooks(rig->state()));
        rig->add<ScratchChats, Chats>("ScratchChats", [this](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<ScratchChats>(rig->state(), deps.get<Chats>());
        });
        rig->build();
        intelligence = std::make_shared<ScriptedIntelligence>();
        onMain([&] { rig->state().setIntelligence(intelligence); });
    }

    void TearDown() override {
        if (rig) {
            std::vector<std::shared_ptr<SessionController>> running;
            onMain([&] {
                for (const auto& [id, controller] : rig->state().controllers())
                    running.push_back(controller);
            });
            for (const auto& controller : running)
                rig->loop.run(controller->shutdown());
            // A controller's strand must go before the loop it was made on.
            running.clear();
            rig.reset();
        }
        GitTest::TearDown();
    }

    AppStoreState::Arguments arguments() {
        AppStoreState::Arguments a;
        a.database = database;
        a.worktrees = worktrees;
        a.transcriptsDir = data / "sessions";
        a.now = [this] { return Date::fromReferenceSeconds(clockSeconds); };
        a.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<ScriptedBackend>();
            backends[session.id] = backend;
            return backend;
        };
        return a;
    }

    ScratchChats& scratchChats() { return rig->get<ScratchChats>(); }
    AppStoreState& state() { return rig->state(); }
    void onMain(const std::function<void()>& step) {
        boost::asio::post(rig->loop.context, step);
        rig->loop.settle();
    }
    template <class F> auto onMainValue(F read) { return rig->loop.onMainValue(std::move(read)); }
    void run(boost::asio::awaitable<void> work) { rig->loop.run(std::move(work)); }
    template <class T> T result(boost::asio::awaitable<T> work) { return rig->loop.result(std::move(work)); }

    std::shared_ptr<SessionController> controller(const SessionID& id) {
        return onMainValue([&] { return controllerIn(state(), id); });
    }
    Session record(const SessionID& id) { return result(controller(id)->snapshot()).session; }
    std::optional<SessionSummary> row(const SessionID& id) {
        return onMainValue([&] { return rowIn(state(), id); });
    }

    double clockSeconds = 800000000;
    fs::path data;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<GitWorktreeManager> worktrees;
    std::map<SessionID, std::shared_ptr<ScriptedBackend>> backends;
    std::shared_ptr<ScriptedIntelligence> intelligence;
    std::unique_ptr<DomainRig> rig;
};

TEST_F(ScratchChatsAlone, AScratchChatStartsInItsRepositoryWithoutOpeningAndIsDiscardedWithItsFolders) {
    const auto started =
        result(scratchChats().startEphemeralChat("  hello there \n", std::nullopt, std::nullopt, true));
    ASSERT_TRUE(started);
    const SessionID id = *started;
    const Session s = record(id);
    EXPECT_EQ(s.projectID, ProjectID("morvane.ephemeral"));
    EXPECT_EQ(s.worktreePath, (data / "scratch" / id.rawValue()).string());
    EXPECT_TRUE(s.auto_);
    EXPECT_FALSE(s.autoShip);
    EXPECT_FALSE(onMainValue([&] { return state().openSessionID(); }));
    ASSERT_EQ(backends[id]->starts.size(), 1u);
    EXPECT_EQ(backends[id]->starts.front().prompt, AgentInput::ofText("hello there"));

    // Closing the window of a saved chat keeps it; an unsaved one goes with its folders.
    onMain([&] { scratchChats().setEphemeralPersistence(id, true); });
    run(scratchChats().handleEphemeralWindowClosed(id));
    EXPECT_TRUE(row(id));
    onMain([&] { scratchChats().setEphemeralPersistence(id, false); });
    const fs::path transcriptFolder = fs::path(s.transcriptPath).parent_path();
    ASSERT_TRUE(fs::exists(transcriptFolder));
    run(scratchChats().handleEphemeralWindowClosed(id));
    EXPECT_FALSE(row(id));
    EXPECT_FALSE(onMainValue([&] { return state().controllers().contains(id); }));
    EXPECT_FALSE(fs::exists(data / "scratch" / id.rawValue()));
    EXPECT_FALSE(fs::exists(transcriptFolder));

    // Discarding a chat whose folders are already gone still completes.
    run(scratchChats().deleteEphemeralSession(id));
}

TEST_F(ScratchChatsAlone, AFailedScratchChatSaysSoAndAnswersNone) {
    // The scratch folder cannot be made where a plain file stands.
    fs::remove_all(data / "scratch");
    std::ofstream(data / "scratch") << "in the way";
    const auto started =
        result(scratchChats().startEphemeralChat("hi", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(started);
    const auto error = onMainValue([&] { return state().lastError(); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("New scratch chat failed: ")) << *error;
}

TEST_F(ScratchChatsAlone, ScratchRowsAreListedNewestFirstKeepingTiesInOrder) {
    auto rowOf = [](const char* id, const char* project, double updated) {
        SessionSummary r;
        r.id = SessionID(id);
        r.projectID = ProjectID(project);
        r.updatedAt = Date::fromReferenceSeconds(updated);
        return r;
    };
    onMain([&] {
        for (const SessionSummary& r :
             {rowOf("a", "morvane.ephemeral", 10), rowOf("b", "project-1", 50),
              rowOf("c", "morvane.ephemeral", 30), rowOf("d", "morvane.ephemeral", 10)})
            state().modifySummaries([&](auto& all) { all.push_back(r); });
    });
    std::vector<std::string> ids;
    for (const SessionSummary& r : onMainValue([&] { return scratchChats().ephemeralSummaries(); }))
        ids.push_back(r.id.rawValue());
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "d"}));
}

} // namespace
} // namespace morvane
