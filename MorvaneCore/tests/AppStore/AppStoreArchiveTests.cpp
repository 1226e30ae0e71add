// The children of a removed chat and the list this computer offers its peers, over the whole
// store. Archiving, renaming and marking done are the chats' (`Chats/ArchiveTests.cpp`).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../Git/GitTestSupport.h"
#include "AppStoreChatOpsTestSupport.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using ArchiveAccess = AppStoreOperationsTestAccess;
using testing::ChatOpsRig;
using testing::ChatOpsRigOptions;
using testing::chatRecord;
using testing::projectRecord;
using testing::RecordingPeerClient;

// Checks that removing a chat hands its own base down to its direct children. Traced: p is based
// on morvane/base with parent g, and c1 and c2 point at p; after the cascade both children carry
// morvane/base and g, as if p had never stood between them. When p has neither value, the children
// end with neither.
TEST(AppStoreCascadeChildren, BasesTheChildrenOnWhatTheRemovedChatWasBasedOn) {
    struct Case {
        const char* what;
        std::optional<std::string> parentRef;
        std::optional<SessionID> parentSessionID;
        // Compared whole with the note's text, so the curly quotes and the dash written as escapes
        // have to match exactly.
        std::string note;
    };
    const std::vector<Case> cases{
        {"a chat with a parent", "morvane/base", SessionID("g"),
         "Parent \u201CChat p\u201D was removed \u2014 now based on morvane/base."},
        {"a chat based on the project", std::nullopt, std::nullopt,
         "Parent \u201CChat p\u201D was removed \u2014 now based on the project default."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig for each case lets the same chat ids be used again and starts the broadcast
        // count from nothing.
        ChatOpsRig rig;
        Session parent = chatRecord("p");
        parent.parentRef = c.parentRef;
        parent.parentSessionID = c.parentSessionID;
        rig.addChat(parent);
        std::vector<std::shared_ptr<SessionController>> children;
        for (const char* id : {"c1", "c2"}) {
            Session child = chatRecord(id);
            child.parentRef = "morvane/p";
            child.parentSessionID = parent.id;
            children.push_back(rig.addChat(child));
        }
        // One level further down: this chat hangs on c1, not on p. c1 still exists after the
        // cascade, so the link to it stays right and must not be touched.
        Session grandchild = chatRecord("gc");
        grandchild.parentRef = "morvane/c1";
        grandchild.parentSessionID = SessionID("c1");
        auto grandchildController = rig.addChat(grandchild);
        // Comes after the chats are added and before the cascade, whose updates are counted at the
        // end.
        rig.listen();

        rig.run(ArchiveAccess::cascadeChildren(rig.store(), parent.id));

        for (const auto& child : children) {
            const Session record = rig.record(child);
            SCOPED_TRACE(record.id.rawValue());
            EXPECT_EQ(record.parentRef, c.parentRef);
            EXPECT_EQ(record.parentSessionID, c.parentSessionID);
            std::vector<NoteEvent> notes;
            for (const AgentEvent& event : rig.result(child->transcriptSoFar())) {
                if (const auto* note = event.kind.payloadIf<kind::Note>()) {
                    notes.push_back(*note);
                    // The note has to carry the rig's clock, not the time at which the test
                    // happens to run.
                    EXPECT_EQ(event.at, rig.clock());
                }
            }
            // An assertion and not an expectation, because the lines below read the first note; it
            // also proves that a child is told once and not twice.
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].text, c.note);
            EXPECT_EQ(notes[0].icon, "arrow.triangle.branch");
            EXPECT_FALSE(notes[0].autoshipShipped);
            EXPECT_FALSE(notes[0].lockEvent);
        }
        const Session kept = rig.record(grandchildController);
        EXPECT_EQ(kept.parentSessionID, SessionID("c1"));
        EXPECT_EQ(kept.parentRef, "morvane/c1");
        // Nothing at all may be written to the grandchild's transcript, not even another kind of
        // event.
        EXPECT_TRUE(rig.result(grandchildController->transcriptSoFar()).empty());
        // Two children give two updates; a third would mean that the grandchild was announced too.
        EXPECT_EQ(testing::updatedRows(rig.broadcasts).size(), 2u) << "one update per child";
    }
}

// The chats that must be left out have the time 900, later than the others, so one that slipped
// through would show up at the top of the list. The six that remain run 400, 300, 200, 200, 100,
// 50.
TEST(AppStoreSessionSummaries, OffersLiveAndMovedChatsNewestFirst) {
    ChatOpsRig rig;
    rig.addProject(projectRecord("project-1", rig.dir.path / "repo"));
    auto at = [](double seconds) { return Date::fromReferenceSeconds(seconds); };
    auto live = [&](const std::string& id, double updated, const std::string& project = "project-1") {
        Session s = chatRecord(id, project);
        s.updatedAt = at(updated);
        rig.addChat(s);
    };
    // Writes the record to the database only, without adding a chat to the rig, so it stands for
    // one that is no longer live here.
    auto stored = [&](const std::string& id, double updated, std::optional<std::string> movedTo,
                      const std::string& project = "project-1") {
        Session s = chatRecord(id, project);
        s.updatedAt = at(updated);
        s.movedToDeviceID = std::move(movedTo);
        rig.database->saveSession(s);
    };
    live("live-old", 100);
    live("live-new", 300);
    live("live-tie", 200);
    live("scratch", 900, "morvane.ephemeral");
    live("moving", 900);
    stored("moved-tie", 200, "mac-2");
    stored("moved-new", 400, "mac-2");
    // Its project was never added to the rig, so the move mark alone does not get it listed.
    stored("moved-gone-project", 900, "mac-2", "project-gone");
    // Stored, neither live nor moved: there is no ground for offering it.
    stored("never-moved", 900, std::nullopt);
    // Takes the chat "moving" off the list although it is live and its project exists; being in
    // this set is all that sets it apart from "live-new".
    rig.onMain(
        [&] { rig.store().modifyTransferringSessions([](auto& ids) { ids.insert(SessionID("moving")); }); });
    // A live chat that still carries a move mark is listed once, as the live chat it is.
    Session back = chatRecord("back");
    back.updatedAt = at(50);
    back.movedToDeviceID = "mac-2";
    rig.addChat(back);

    const auto rows = rig.result(rig.store().chats().sessionSummaries());

    std::vector<std::string> ids;
    for (const auto& row : rows)
        ids.push_back(row.sessionID.rawValue());
    // Equal times keep the order of the walk: live chats before stored ones.
    EXPECT_EQ(ids, (std::vector<std::string>{"moved-new", "live-new", "live-tie", "moved-tie", "live-old",
                                             "back"}));
    // The row of a moved chat must equal the summary built from its stored record, field for
    // field, not just have the right id.
    EXPECT_EQ(rows[0], rig.onMainValue([&] {
        return rig.store().openChat().wireSummary(*rig.database->loadSession(SessionID("moved-new")), {});
    }));
}

} // namespace
} // namespace morvane
