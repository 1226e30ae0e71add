// A chat brought back from another computer's Copies by the restore built alone: offered under
// this computer's clone of the project, then made here as it was left (its uncommitted work, its
// agent's transcript where the agent resumes from, its history, its record), or refused with the
// reason and nothing of it left behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ChatRestoreOutcomePrint.h"
#include "ChatRestoreRig.h"
#include "MorvaneCore/AppStore/State/StoreValueTypes.h"
#include "MorvaneProtocol/WireSessionSummary.h"

namespace morvane::testing {
namespace {

namespace fs = std::filesystem;

std::size_t worktreeCount(const std::string& porcelain) {
    std::istringstream lines(porcelain);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("worktree ")) ++count;
    return count;
}

TEST_F(ChatRestoreAlone, AChatOfAnotherComputersCopiesIsOfferedThenRestoredAsItWasLeft) {
    produceCopiesOfA();
    if (HasFatalFailure()) return;

    // Offered under this computer's own project, titled as the computer it ran on lists it while
    // one does, else by its branch.
    PeerPresence computerA{.deviceID = "device-a", .connected = true};
    wire::SessionSummary rowOnA{.sessionID = SessionID(copiedChat)};
    rowOnA.title = "Fix the parser";
    computerA.sessions.push_back(rowOnA);
    struct Listing {
        const char* name;
        std::vector<PeerPresence> peers;
        std::string title;
        std::optional<std::string> hostID;
    };
    const std::vector<Listing> listings{
        {"listed by no computer", {}, "chat-1", std::nullopt},
        {"listed by the computer it ran on", {computerA}, "Fix the parser", "device-a"},
    };
    for (const Listing& listing : listings) {
        SCOPED_TRACE(listing.name);
        onMain([&] { state().setMeshPeers(listing.peers); });
        EXPECT_EQ(restorable(),
                  (std::vector<ChatRestore::Restorable>{{SessionID(copiedChat), projectOnB.id,
                                                         projectOnB.name, listing.title, listing.hostID}}));
        EXPECT_TRUE(chatRestore().offersRestoreOf(SessionID(copiedChat)));
    }

    const ChatRestore::Outcome outcome = restore(copiedChat);
    ASSERT_EQ(outcome, (ChatRestore::Outcome{SessionID(copiedChat), ""}));

    EXPECT_EQ(viewOf(worktreeOnB()), before);
    // The chats' folder inside the repository is no untracked folder of its own checkout.
    EXPECT_EQ(gitResult(clone, {"status", "--porcelain"}).stdout, "");

    // Stored, so the next launch has it, with the agent's transcript where the agent resumes
    // from in the new worktree.
    const std::optional<Session> stored = database->loadSession(SessionID(copiedChat));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->projectID, projectOnB.id);
    EXPECT_EQ(stored->title, "Fix the parser");
    EXPECT_EQ(stored->branch, std::optional<std::string>("morvane/chat-1"));
    EXPECT_EQ(stored->worktreePath, std::optional<std::string>(worktreeOnB().string()));
    EXPECT_EQ(stored->backendSessionID, std::optional<std::string>(agentSessionID));
    EXPECT_EQ(stored->baseSHA, std::optional<std::string>(mainTipOnA));
    const fs::path native = agentTranscriptOnB();
    EXPECT_EQ(stored->nativeTranscriptPath, std::optional<std::string>(native.string()));
    EXPECT_EQ(gittest::readFile(native), agentTranscript);

    // The chat's own history as A wrote it, after a header that names this computer's worktree
    // and agent transcript and keeps A's agent and model; the record follows it.
    const std::string transcriptOfA = gittest::readFile(chatTranscriptOfA);
    const std::string transcriptOnB = gittest::readFile(stored->transcriptPath);
    ASSERT_NE(transcriptOfA.find('\n'), std::string::npos);
    ASSERT_NE(transcriptOnB.find('\n'), std::string::npos);
    EXPECT_EQ(transcriptOnB.substr(transcriptOnB.find('\n')), transcriptOfA.substr(transcriptOfA.find('\n')));
    const SessionHeader header = TranscriptReader(stored->transcriptPath).readHeader();
    EXPECT_EQ(header.worktree, worktreeOnB().string());
    EXPECT_EQ(header.nativeTranscriptPath, std::optional<std::string>(native.string()));
    EXPECT_EQ(header.backendSessionID, std::optional<std::string>(agentSessionID));
    EXPECT_EQ(header.backend, BackendID::codex);
    EXPECT_EQ(header.model, std::optional<std::string>("model-of-a"));
    EXPECT_EQ(stored->backend, BackendID::codex);
    EXPECT_EQ(stored->model, std::optional<std::string>("model-of-a"));
    EXPECT_EQ(stored->lastSeq, 2u);
    EXPECT_EQ(fs::status(fs::path(stored->transcriptPath).parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);

    // Listed as a chat of this computer, and offered no more.
    EXPECT_TRUE(listed(copiedChat));
    EXPECT_TRUE(hasController(copiedChat));
    EXPECT_TRUE(restorable().empty());
    EXPECT_FALSE(chatRestore().offersRestoreOf(SessionID(copiedChat)));
    EXPECT_EQ(restore(copiedChat), (ChatRestore::Outcome{std::nullopt, ChatRestore::alreadyHereSentence()}));
}

// Copies made before a chat's own transcript was kept hold none, and name no transcript stream to
// wait for: the chat comes back with its work but without its history, and its transcript begins
// with the note that says so.
TEST_F(ChatRestoreAlone, AChatFromCopiesThatKeptNoTranscriptOfItIsRestoredAndSaysItsHistoryIsGone) {
    produceCopiesOfA();
    if (HasFatalFailure()) return;
    const std::string earlier = "0B1C2D3E-0000-4000-8000-0000000000E1";
    forgeCopyOfAnEarlierComputer(earlier);
    if (HasFatalFailure()) return;

    const ChatRestore::Outcome outcome = restore(earlier);
    ASSERT_EQ(outcome.chat, SessionID(earlier)) << outcome.refusal;
    EXPECT_EQ(viewOf(worktreeOnB()).status, before.status);
    const std::optional<Session> stored = database->loadSession(SessionID(earlier));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->backendSessionID, std::nullopt);
    std::vector<AgentEvent> events;
    ASSERT_TRUE(settleLoopUntil(rig->loop.context, [&] {
        events = TranscriptReader(stored->transcriptPath).read().events;
        return !events.empty();
    }));
    ASSERT_EQ(events.size(), 1u);
    const NoteEvent* note = events[0].kind.payloadIf<kind::Note>();
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text, ChatRestore::withoutHistorySentence());
}

// Every refusal names what stands in the way and leaves nothing of the chat behind: no record,
// no row, no transcript, no worktree of the restore's own. Each case puts its obstacle in place
// and takes it away again, so that the chat restores once they are all gone.
TEST_F(ChatRestoreAlone, ARestoreThatCannotBeDoneSaysWhyAndLeavesNoChatBehind) {
    produceCopiesOfA();
    if (HasFatalFailure()) return;
    const fs::path objects = contentRoot / projectUUID() / "objects";
    const fs::path aside = objects.string() + ".aside";
    const auto archiveProject = [&](std::optional<Date> at) {
        onMain([&] {
            state().modifyProjects([&](auto& all) {
                for (Project& p : all)
                    if (p.id == projectOnB.id) p.archivedAt = at;
            });
            state().modifyProjectsByID([&](auto& all) { all[projectOnB.id].archivedAt = at; });
        });
    };
    struct Case {
        const char* name;
        std::string chat;
        std::function<void()> obstruct;
        std::function<void()> clear;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"no Copy of the chat here", "0B1C2D3E-0000-4000-8000-00000000FFFF", [] {}, [] {},
         ChatRestore::noCopySentence()},
        {"the chat's branch here at another commit", copiedChat,
         [&] {
             git(clone, {"branch", "morvane/chat-1", "main"});
         },
         [&] {
             git(clone, {"branch", "-D", "morvane/chat-1"});
         },
         ChatRestore::branchCollisionSentence("morvane/chat-1")},
        {"a folder where the worktree goes", copiedChat, [&] { fs::create_directories(worktreeOnB()); },
         [&] { fs::remove(worktreeOnB()); }, ChatRestore::worktreeExistsSentence(worktreeOnB().string())},
        // Found only once the worktree is made: the worktree goes again.
        {"a transcript where the chat's agent keeps it", copiedChat,
         [&] { gittest::writeFile(agentTranscriptOnB(), "someone else's\n"); },
         [&] { fs::remove(agentTranscriptOnB()); },
         ChatRestore::agentTranscriptExistsSentence(agentTranscriptOnB().string())},
        {"the Copies' contents gone", copiedChat, [&] { fs::rename(objects, aside); },
         [&] { fs::rename(aside, objects); }, ChatRestore::incompleteSentence()},
        // The newest worktree Copy names a transcript stream of the chat that this computer does
        // not hold yet; a newer Copy that names only what it holds takes it away.
        {"a transcript Copy the newest worktree Copy names not here yet", copiedChat,
         [&] { advanceWorktreeCopy(copiedChat + "/on-its-way"); }, [&] { advanceWorktreeCopy(std::nullopt); },
         ChatRestore::incompleteSentence()},
        {"no project of the chat here", copiedChat,
         [&] { archiveProject(Date::fromUnixSeconds(1'800'000'000)); }, [&] { archiveProject(std::nullopt); },
         ChatRestore::noProjectSentence()},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        test.obstruct();
        EXPECT_EQ(restore(test.chat), (ChatRestore::Outcome{std::nullopt, test.refusal}));
        EXPECT_FALSE(database->loadSession(SessionID(test.chat)));
        EXPECT_FALSE(listed(test.chat));
        EXPECT_FALSE(hasController(test.chat));
        EXPECT_FALSE(fs::exists(transcriptLocation(data / "sessions", SessionID(test.chat)).parent_path()));
        test.clear();
        EXPECT_FALSE(fs::exists(worktreeOnB()));
        EXPECT_EQ(worktreeCount(git(clone, {"worktree", "list", "--porcelain"})), 1u);
    }
    const ChatRestore::Outcome outcome = restore(copiedChat);
    EXPECT_EQ(outcome.chat, SessionID(copiedChat)) << outcome.refusal;
    EXPECT_EQ(viewOf(worktreeOnB()).status, before.status);
}

} // namespace
} // namespace morvane::testing
