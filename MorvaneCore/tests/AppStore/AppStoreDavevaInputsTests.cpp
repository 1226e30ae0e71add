// Which chats the snapshots cover, over real controllers: a chat made by the store on its own
// worktree, and chats restored from the SQLite file each on a worktree git made for it, in every
// state that keeps a chat in or out.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AppStoreChatTestSupport.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Daveva/DavevaHub.h"
#include "MorvaneCore/Session/TranscriptFile.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;

class DavevaInputs : public ChatStoreTest {
protected:
    void SetUp() override {
        ChatStoreTest::SetUp();
        legacy = project("project-1");
        byUUID = project("3f2a9c1d-5b6e-4a7f-8c9d-0e1f2a3b4c5d", makeRepo(tmp / "repo-uuid"));
        retired = project("project-retired", makeRepo(tmp / "repo-retired"));
        for (const Project* p : {&legacy, &byUUID, &retired})
            addProject(*p);
    }

    // A chat of `in` on a worktree and branch of its own, waiting for input, stored for the next
    // load after `shape` changed it.
    Session storedChat(const std::string& id, const Project& in,
                       const std::function<void(Session&)>& shape = {}) {
        Session s = chatRecord(id, in.id.rawValue());
        const fs::path tree = tmp / "trees" / id;
        git(in.rootPath, {"worktree", "add", "-q", "-b", "morvane/" + id, tree.string()});
        s.worktreePath = tree.string();
        s.branch = "morvane/" + id;
        s.baseSHA = git(in.rootPath, {"rev-parse", "HEAD"});
        s.transcriptPath = transcriptLocation(data / "sessions", s.id).string();
        SessionHeader header;
        header.sessionID = s.id;
        header.worktree = tree.string();
        header.createdAt = s.createdAt;
        TranscriptWriter(s.transcriptPath, header).close();
        if (shape) shape(s);
        database->saveSession(s);
        return s;
    }

    std::map<std::string, DavevaService::SessionInput> inputs() {
        std::map<std::string, DavevaService::SessionInput> byID;
        for (auto& input : result(store().davevaHub().davevaSessionInputs()))
            byID.emplace(input.sessionID, std::move(input));
        return byID;
    }

    Project legacy, byUUID, retired;
};

TEST_F(DavevaInputs, CoverEveryLiveChatWithAWorktreeBranchAndActiveProjectAndNoOther) {
    EXPECT_TRUE(inputs().empty()) << "no local chats, nothing to cover";

    Chats::CreateSessionOptions fresh;
    fresh.title = "New";
    fresh.startRun = false;
    const SessionID idle = create(legacy, std::move(fresh));

    struct Case {
        const char* id;
        const Project* in;
        std::function<void(Session&)> shape;
        bool covered;
    };
    const std::vector<Case> cases{
        {"waiting", &legacy, {}, true},
        {"finished", &legacy, [](Session& s) { s.status = SessionStatus::finished; }, false},
        {"interrupted", &legacy, [](Session& s) { s.status = SessionStatus::interrupted; }, false},
        {"failed", &legacy, [](Session& s) { s.status = SessionStatus::error; }, false},
        {"archived", &legacy, [](Session& s) { s.archived = true; }, false},
        {"empty-worktree-path", &legacy, [](Session& s) { s.worktreePath = ""; }, false},
        {"no-worktree", &legacy, [](Session& s) { s.worktreePath.reset(); }, false},
        {"no-branch", &legacy, [](Session& s) { s.branch.reset(); }, false},
        {"being-moved", &legacy, {}, false},
        {"retired-project", &retired, {}, false},
        {"uuid-project", &byUUID, [](Session& s) { s.backendSessionID = "native-none"; }, true},
    };
    for (const auto& c : cases)
        storedChat(c.id, *c.in, c.shape);
    run(store().loadSessions(false));
    onMain([&] {
        ASSERT_EQ(store().controllers().size(), cases.size() + 1) << "every chat has a real controller";
        store().modifyTransferringSessions([](auto& moving) { moving.insert(SessionID("being-moved")); });
        // What archiving the project leaves: it is no longer among the active ones.
        store().modifyProjects(
            [&](auto& all) { std::erase_if(all, [&](const Project& p) { return p.id == retired.id; }); });
    });

    const auto covered = inputs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(covered.contains(c.id), c.covered);
    }
    ASSERT_TRUE(covered.contains(idle.rawValue())) << "a new chat that has not run yet is live";
    EXPECT_EQ(covered.size(), 3u);

    // The fields come from the chat's record and its project.
    const Session made = record(idle);
    const DavevaService::SessionInput& input = covered.at(idle.rawValue());
    ASSERT_TRUE(made.worktreePath && made.branch && made.baseSHA) << "made on a worktree of its own";
    EXPECT_EQ(input.worktreePath, *made.worktreePath);
    EXPECT_EQ(input.branch, *made.branch);
    EXPECT_EQ(input.baseSHA, made.baseSHA);
    EXPECT_EQ(input.backendSessionID, std::nullopt);
    EXPECT_EQ(input.nativeTranscriptURL, std::nullopt);
    EXPECT_EQ(input.project.rootPath, legacy.rootPath);
    EXPECT_EQ(input.project.defaultBranch, "main");

    // An old identifier always derives the same project UUID; a UUID identifier is kept.
    EXPECT_EQ(input.project.uuid, DavevaService::derivedUUID("project-1"));
    EXPECT_EQ(covered.at("waiting").project.uuid, input.project.uuid);
    const DavevaService::SessionInput& uuidChat = covered.at("uuid-project");
    EXPECT_EQ(uuidChat.project.uuid, "3F2A9C1D-5B6E-4A7F-8C9D-0E1F2A3B4C5D");
    EXPECT_EQ(uuidChat.project.rootPath, byUUID.rootPath);
    EXPECT_EQ(uuidChat.backendSessionID, "native-none");
    EXPECT_EQ(uuidChat.nativeTranscriptURL, std::nullopt) << "the agent tool has no transcript of it";
}

TEST_F(DavevaInputs, NameTheAgentToolsOwnTranscriptAsAFileURL) {
    // The user's folder has a space in its name, which the URL must encode.
    const fs::path spaced = tmp / "home dir";
    fs::create_directories(spaced);
    env.set("HOME", spaced.string());
    const Session chat = storedChat("native", legacy, [](Session& s) { s.backendSessionID = "native-1"; });
    const fs::path native = spaced / ".claude" / "projects" /
                            SessionController::claudeProjectDirName(*chat.worktreePath) / "native-1.jsonl";
    gittest::writeFile(native, "{}\n");
    run(store().loadSessions(false));

    const auto covered = inputs();
    ASSERT_TRUE(covered.contains("native"));
    std::string expected = "file://" + native.string();
    expected.replace(expected.find(' '), 1, "%20");
    EXPECT_EQ(covered.at("native").nativeTranscriptURL, expected);
    EXPECT_EQ(covered.at("native").backendSessionID, "native-1");
}

} // namespace
} // namespace morvane
