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

#include "../DomainRig.h"
#include "../Orchestration/ChatDomainTest.h"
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

// Drives scratch chats through a rig that adds their domain on top of the one the chat tests use.
// Starting a chat yields a session id, by which the tests find its record, backend, controller and
// row. What closing its window does depends on the persistence flag at that moment: set, the chat
// stays; cleared, its row, controller and folders go. A failed start answers with no id and leaves
// its message in the state's last error.
class ScratchChatsAlone : public ChatDomainTest {
protected:
    // The base registers its domains first. `Chats` is named as a dependency so that the factory
    // can fetch it from `deps`, and the rig's state is looked up when the factory runs, not when
    // it is registered.
    void addDomains(DomainRig& domains) override {
        ChatDomainTest::addDomains(domains);
        domains.add<ScratchChats, Chats>("ScratchChats", [this](const DomainRegistry::Dependencies& deps) {
            return std::make_unique<ScratchChats>(rig->state(), deps.get<Chats>());
        });
    }

    ScratchChats& scratchChats() { return rig->get<ScratchChats>(); }
};

TEST_F(ScratchChatsAlone, AScratchChatStartsInItsRepositoryWithoutOpeningAndIsDiscardedWithItsFolders) {
    // The spaces and newline around the text are there to be trimmed: the backend must receive
    // just "hello there". The final `true` is what the record's `auto_` is checked against.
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
    // Taken from the copy of the record made earlier, since the row is gone once the chat is
    // discarded. Checking that the folder exists now gives its later absence a meaning.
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
    // The temporary stream closes at the end of the statement, leaving a plain file. The folder
    // had to be removed first, as a directory cannot be opened for writing.
    std::ofstream(data / "scratch") << "in the way";
    const auto started =
        result(scratchChats().startEphemeralChat("hi", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(started);
    const auto error = onMainValue([&] { return state().lastError(); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("New scratch chat failed: ")) << *error;
}

// Row b has the newest time, 50, but belongs to another project, so it is filtered out. Of the
// rest, c (30) leads, and a and d, tied at 10, keep the order in which they were added.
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
