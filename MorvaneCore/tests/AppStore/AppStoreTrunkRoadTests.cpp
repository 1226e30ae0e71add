// The trunk road through the store, on a real repository in a Control folder under a throwaway
// HOME: a trunk chat's reported file change lands on the trunk as its own commit, with a note
// in the chat, and keeps its lock until it idles; the run's end folds the turn into the trunk
// summary and gives back every lock; the trunk, or one chat's share of it, is then promoted
// into main, by hand or once no chat works.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "../Git/GitTestSupport.h"
#include "AppStoreIngestionTestSupport.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/Backends/ConflictCoordinator.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Trunk/SkerrowPromotion.h"
#include "MorvaneCore/Trunk/SkerrowReleaseGovernor.h"

namespace morvane {
namespace {

using namespace gittest;
using testing::eventOf;
using testing::IngestionRig;
using testing::runEndOf;

// The parts of a transcript note the tests care about. Equality covers all three, so one
// comparison of lists checks text, icon, tool call, order and number together.
struct TrunkNote {
    std::string text;
    std::optional<std::string> icon;
    std::optional<std::string> toolCallID;
    friend bool operator==(const TrunkNote&, const TrunkNote&) = default;
};

// Keeps every digest it is given, one after another, so the summary shows what was folded.
class DigestKeepingIntelligence final : public IntelligenceProviding {
public:
    using IntelligenceProviding::sessionName;
    boost::asio::awaitable<std::string> summarize(Session, std::vector<AgentEvent>,
                                                  std::optional<AFMSessionRef>) const override {
        // An empty answer suffices here, as these tests look at the trunk summary and not at the
        // chat summaries.
        co_return std::string();
    }
    boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string, std::optional<AFMSessionRef>) const override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<std::string> updateTrunkSummary(std::string previous, std::string digest,
                                                           std::optional<AFMSessionRef>) const override {
        // The first digest stands alone, without a leading line break, so after one folded turn
        // the summary is that digest word for word. A previous "A" and a digest "B" give "A\nB".
        co_return previous.empty() ? digest : previous + "\n" + digest;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in TrunkNote's namespace.
// A missing icon or tool call prints as "-".
void PrintTo(const TrunkNote& note, std::ostream* out) {
    *out << note.text << " [" << note.icon.value_or("-") << ", " << note.toolCallID.value_or("-") << "]";
}

// Joins a real git repository to a store driven by the rig's loop. Tests speak of chats by short
// names, which the helpers turn into the ids the store gave out; store state is read through
// onMain or onMainValue, and coroutines are run to their end through result or ingest.
class AppStoreTrunkRoad : public GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        root = makeRepo(home / ".morvane" / "control" / "App");
        // Made by the first chat the store creates.
        trunk = root / ".morvane" / "trunk";
        // A second checkout on its own branch and outside the root, so that a change made there
        // cannot be taken for one in the trunk.
        own = tmp / "worktrees" / "own";
        git(root, {"worktree", "add", "-q", "-b", "chat/own", own.string()});

        rig = std::make_unique<IngestionRig>(
            testing::IngestionRigOptions{.services = false, .scriptedBackends = true});
        project.id = ProjectID("app");
        project.name = "App";
        project.rootPath = root.string();
        project.defaultBranch = GitRef("main");
        project.skerrow = ProjectSkerrow{};
        project.skerrow->enabled = true;
        // With no idle time, a warm file is due at the first sweep. A test that needs its locks to
        // stay raises this and calls setProject again.
        project.skerrow->keepWarmIdleSeconds = 0;
        setProject(project);
        // Set before a chat exists, so that the folding at a run's end already gets the
        // predictable answers.
        rig->onMain([&] { rig->store().setIntelligence(std::make_shared<DigestKeepingIntelligence>()); });
        ASSERT_TRUE(project.skerrowActive(true));
    }
    void TearDown() override {
        // The store's controllers end, and go, before the loop they were made on.
        rig->harness.shutdownControllers();
        // These shared pointers would otherwise keep the controllers alive after the rig is gone.
        chats.clear();
        rig.reset();
        GitTest::TearDown();
    }

    // Replaces the store's whole project map with a copy of this one project. Editing the
    // fixture's `project` therefore changes nothing in the store until this is called again.
    void setProject(const Project& p) {
        rig->onMain([&] { rig->store().setProjectsByID({{p.id, p}}); });
    }
    // A chat of the project made by the store, which puts it on the trunk: waiting for input,
    // or, given work it has not started yet, counted as working. `name` stands for its id.
    std::shared_ptr<SessionController> addChat(const std::string& name,
                                               SessionStatus status = SessionStatus::awaitingInput,
                                               std::optional<std::string> title = std::nullopt) {
        Chats::CreateSessionOptions options;
        // An empty title is not the same as none: "" is passed on as it is, while no title gives
        // "Chat " and the name.
        options.title = title ? *title : "Chat " + name;
        options.prompt = status == SessionStatus::running ? "Work on it." : "";
        // No run is started; the turn's events come from the test through change and endRun.
        options.startRun = false;
        const SessionID id = rig->result(rig->store().chats().createSession(project, options));
        ids.insert_or_assign(name, id);
        std::shared_ptr<SessionController> controller =
            rig->onMainValue([&] { return rig->store().controllers().at(id); });
        EXPECT_EQ(rig->record(controller).worktreePath, trunk.string());
        // The row's status is what the store counts as working or waiting, so it is checked at
        // once. A chat without a row yields no value, which fails the comparison too.
        EXPECT_EQ(rig->onMainValue([&] {
            for (const auto& row : rig->store().summaries())
                if (row.id == id) return std::optional(row.status);
            return std::optional<SessionStatus>();
        }),
                  status);
        return chats[name] = controller;
    }
    // A chat that works in a worktree of its own, which the store never makes in a trunk
    // project: one the project had before its trunk was turned on.
    void addOwnChat(const std::string& name) {
        // The record is written by hand and added through the rig, bypassing createSession, which
        // would put the chat on the trunk.
        Session s = testing::chatRecord(name, project.id.rawValue());
        s.worktreePath = own.string();
        s.status = SessionStatus::running;
        ids.insert_or_assign(name, s.id);
        chats[name] = rig->addChat(s);
    }
    SessionID id(const std::string& name) const {
        const auto found = ids.find(name);
        // A name that was never added is used as the id itself.
        return found == ids.end() ? SessionID(name) : found->second;
    }
    // The agent's report that it changed `file` (written there first when `contents` is given).
    void change(const std::string& chat, const std::string& reported,
                std::optional<std::string> contents = {},
                std::optional<std::string> toolCall = std::nullopt) {
        // Joining an absolute path to the trunk yields the absolute path, so both "src/a.txt" and
        // the full path of that file write to the same place. Without contents the disk is left
        // alone and the report stands by itself.
        if (contents) writeFile(trunk / reported, *contents);
        FileChange fileChange;
        fileChange.path = reported;
        fileChange.toolCallID = toolCall;
        // One counter serves all chats, so each event gets a higher number than the one before it,
        // whichever chat it belongs to.
        ingest(chat, {eventOf(id(chat), ++seq, kind::FileChange{fileChange})});
    }
    // Ingests the batch and runs the loop until it is done: a pre-land hook is a real process,
    // whose end the loop only sees when it comes.
    void ingest(const std::string& chat, std::vector<AgentEvent> events) {
        bool done = false;
        boost::asio::co_spawn(
            rig->harness.context,
            AppStoreIngestionTestAccess::ingestUI(rig->store(), id(chat), std::move(events)),
            [&](std::exception_ptr) { done = true; });
        // Measured on the real clock, because the hook and git processes take real time, which
        // advancing the rig's time would not give them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Settles before the first look at `done`, then alternates a short sleep with another
        // pass, so a batch that needs no outside process ends without sleeping.
        for (rig->settle(); !done && std::chrono::steady_clock::now() < deadline; rig->settle())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(done);
    }
    void endRun(const std::string& chat) { ingest(chat, {runEndOf(id(chat), ++seq)}); }

    std::vector<TrunkNote> notes(const std::string& chat) {
        std::vector<TrunkNote> out;
        // The transcript also holds the other kinds of event; they are skipped and the notes keep
        // their order.
        for (const auto& event : rig->result(chats.at(chat)->transcriptSoFar()))
            if (const auto* note = event.kind.payloadIf<kind::Note>())
                out.push_back({note->text, note->icon, note->toolCallID});
        return out;
    }
    // The paths come back relative to the trunk, such as "src/a.txt", whatever form they were
    // asked for in.
    std::vector<std::string> held(const std::string& chat) {
        std::shared_ptr<DavevaLockManager> locks =
            rig->onMainValue([&] { return rig->store().lockManager(); });
        return rig->result(locks->heldPaths(id(chat)));
    }
    // The chat takes the trunk's paths as its agent's writes do: through the store's arbitration,
    // which finds the chat's lock domain and holds them for it.
    void hold(const std::string& chat, std::vector<std::string> paths) {
        std::vector<std::string> files;
        // Arbitration is given full paths, while the comparison below uses the relative ones the
        // lock manager reports.
        for (const auto& path : paths)
            files.push_back((trunk / path).string());
        const ArbitrationOutcome outcome =
            rig->result(rig->store().arbitrate(id(chat), "", std::move(files), std::nullopt));
        // A fatal assertion leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_EQ(outcome.resolution, ConflictResolution::proceed);
        std::vector<std::string> taken = held(chat);
        std::sort(taken.begin(), taken.end());
        std::sort(paths.begin(), paths.end());
        // The sets must match exactly, so the chat may hold nothing else beforehand: holding
        // "c.txt" while "a.txt" is still held would fail here. Sorting both sides keeps the order
        // of the locks out of it.
        ASSERT_EQ(taken, paths);
    }
    int commits(const std::string& ref) { return std::stoi(git(root, {"rev-list", "--count", ref})); }
    bool pending() {
        return rig->onMainValue(
            [&] { return rig->store().shipping().skerrowHasPendingIntegration(project.id); });
    }
    std::shared_ptr<SkerrowReleaseGovernor> governor() {
        return rig->onMainValue([&] { return rig->store().skerrowGovernor(); });
    }
    bool integrationScheduled() {
        // Looks at the tasks of the whole store, which here has a single project.
        return rig->onMainValue([&] { return !rig->store().shipping().skerrowAutoIntegrateTasks().empty(); });
    }
    std::optional<std::string> lastError() {
        return rig->onMainValue([&] { return rig->store().lastError(); });
    }

    fs::path root, trunk, own;
    Project project;
    std::unique_ptr<IngestionRig> rig;
    std::map<std::string, std::shared_ptr<SessionController>> chats;
    std::map<std::string, SessionID> ids;
    std::uint64_t seq = 0;
};

TEST_F(AppStoreTrunkRoad, ATrunkChatsFileChangeLandsAsItsOwnCommitWithANoteAndStaysWarm) {
    addChat("trunk-chat", SessionStatus::running, "Fix the parser");
    addOwnChat("own-chat");
    ASSERT_NO_FATAL_FAILURE(hold("trunk-chat", {"src/a.txt"}));
    // The trunk already carries the repository's earlier commits, so the tests compare against a
    // count taken now.
    const int before = commits("morvane/trunk");

    change("trunk-chat", (trunk / "src/a.txt").string(), "a\n", "tool-1");
    ASSERT_EQ(commits("morvane/trunk"), before + 1);
    const std::string sha = git(root, {"rev-parse", "morvane/trunk"});
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s", "morvane/trunk"}), "Fix the parser");
    EXPECT_EQ(git(root, {"log", "-1", "--format=%(trailers:key=Morvane-Session,valueonly)", "morvane/trunk"}),
              id("trunk-chat").rawValue());
    // The note shortens the commit's hash to its first seven characters and carries the tool call
    // of the report, "tool-1".
    const TrunkNote landed{"skerrow: landed src/a.txt \u00B7 " + sha.substr(0, 7), "checkmark.circle",
                           "tool-1"};
    EXPECT_EQ(notes("trunk-chat"), std::vector<TrunkNote>{landed});
    EXPECT_TRUE(pending());
    EXPECT_EQ(rig->onMainValue([&] { return rig->store().shipping().skerrowTurnLanded(); }),
              (std::map<SessionID, std::set<std::string>>{{id("trunk-chat"), {"src/a.txt"}}}));
    // Landing makes the path warm: its lock outlives the landing and is given back later, by the
    // sweep or the run's end.
    EXPECT_EQ(governor()->warmPaths(id("trunk-chat")), std::vector<std::string>{"src/a.txt"});
    EXPECT_FALSE(integrationScheduled()) << "a project with a chat at work is not integrated";

    // Nothing lands for a chat in a worktree of its own, or for a path outside the trunk.
    writeFile(own / "b.txt", "b\n");
    change("own-chat", (own / "b.txt").string());
    // This file is never created; its place outside the trunk is enough for the report to be
    // passed over.
    change("trunk-chat", (tmp / "elsewhere.txt").string());
    EXPECT_EQ(commits("morvane/trunk"), before + 1);
    EXPECT_EQ(notes("own-chat"), std::vector<TrunkNote>{});
    EXPECT_EQ(notes("trunk-chat").size(), 1u);

    // A relative path is the trunk's; reporting it again with nothing new writes no note but
    // keeps it warm.
    change("trunk-chat", "src/a.txt");
    // The count stays at one because the file's content is already committed and there is nothing
    // to land.
    EXPECT_EQ(notes("trunk-chat").size(), 1u);
    EXPECT_EQ(held("trunk-chat"), std::vector<std::string>{"src/a.txt"});

    // Its idle time (none here) runs out at the keep-warm loop's first sweep, a second on.
    rig->advanceMs(1000);
    EXPECT_EQ(held("trunk-chat"), std::vector<std::string>{});
    EXPECT_TRUE(governor()->isEmpty());
    EXPECT_FALSE(rig->onMainValue([&] { return rig->store().shipping().skerrowKeepWarmTask().has_value(); }))
        << "the loop stops once nothing is warm";
}

TEST_F(AppStoreTrunkRoad, ARejectedLandingOnlyWritesItsNoteAndAnUntitledChatLandsAsASkerrowEdit) {
    // The hook fails whatever the file holds, and its blanks at both ends show that they do not
    // keep it from running.
    project.skerrow->prelandHook = "  echo 'tabs are not allowed' >&2; exit 1  ";
    setProject(project);
    addChat("trunk-chat", SessionStatus::running);
    // The store has one chat at this point, so the last row is this chat's.
    rig->onMain([&] { rig->store().modifySummaries([](auto& rows) { rows.back().title.clear(); }); });
    change("trunk-chat", "x.txt", "x\n", "tool-9");
    ASSERT_EQ(notes("trunk-chat").size(), 1u);
    EXPECT_TRUE(notes("trunk-chat")[0].text.starts_with("skerrow: pre-land check rejected x.txt: "))
        << notes("trunk-chat")[0].text;
    EXPECT_EQ(notes("trunk-chat")[0].icon, "exclamationmark.triangle");
    // A rejected file is no commit, so it leaves nothing to promote, and it is not kept warm
    // either.
    EXPECT_FALSE(pending());
    EXPECT_TRUE(governor()->isEmpty());

    project.skerrow->prelandHook = " \t ";
    setProject(project);
    addChat("untitled", SessionStatus::running, "");
    // No contents are given: the x.txt written for the rejected landing still lies uncommitted in
    // the trunk, and that is what lands now.
    change("untitled", "x.txt");
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s", "morvane/trunk"}), "skerrow edit")
        << "a hook of blanks is no hook";
}

TEST_F(AppStoreTrunkRoad, ARunEndFoldsTheTurnIntoTheSummaryAndGivesBackEveryLock) {
    addChat("trunk-chat", SessionStatus::running, "Tidy");
    // "unrelated.txt" is never reported as changed, so its release at the end shows that the run's
    // end frees locks that no landing touched.
    ASSERT_NO_FATAL_FAILURE(hold("trunk-chat", {"b.txt", "a.txt", "unrelated.txt"}));
    // Long enough that idling cannot free the locks first; what is gone after endRun was freed by
    // the run's end.
    project.skerrow->keepWarmIdleSeconds = 60;
    setProject(project);
    change("trunk-chat", "b.txt", "b\n");
    change("trunk-chat", "a.txt", "a\n");
    // The second landing of b.txt makes a third note, but the turn's files are a set, so the
    // summary names b.txt once.
    change("trunk-chat", "b.txt", "b2\n");
    EXPECT_EQ(notes("trunk-chat").size(), 3u);

    endRun("trunk-chat");
    EXPECT_EQ(held("trunk-chat"), std::vector<std::string>{});
    EXPECT_TRUE(governor()->isEmpty());
    EXPECT_TRUE(rig->onMainValue([&] { return rig->store().shipping().skerrowTurnLanded().empty(); }));
    // Trailing line breaks are taken off before comparing, as they are not part of the digest.
    std::string summary = readFile(root / ".morvane" / "trunk-summary");
    while (!summary.empty() && summary.back() == '\n')
        summary.pop_back();
    EXPECT_EQ(summary, "Chat: Tidy\nFiles changed: a.txt, b.txt") << "the turn's files in ascending order";

    // A turn that landed nothing leaves the summary alone and still gives back its locks.
    ASSERT_NO_FATAL_FAILURE(hold("trunk-chat", {"c.txt"}));
    endRun("trunk-chat");
    EXPECT_TRUE(readFile(root / ".morvane" / "trunk-summary").starts_with(summary));
    EXPECT_EQ(held("trunk-chat"), std::vector<std::string>{});
}

TEST_F(AppStoreTrunkRoad, TheWholeTrunkIsPromotedByHandWithItsTexts) {
    addChat("trunk-chat", SessionStatus::running, "Tidy");
    change("trunk-chat", "a.txt", "a\n");
    // Ending the run writes the summary that the promotion uses as its commit message.
    endRun("trunk-chat");
    std::shared_ptr<SkerrowPromotion> promotion =
        rig->onMainValue([&] { return rig->store().shipping().skerrowPromotion(); });

    EXPECT_TRUE(rig->result(promotion->promoteSkerrowTrunk(project.id, true)));
    EXPECT_EQ(git(root, {"show", "main:a.txt"}), "a");
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s", "main"}), "skerrow: Chat: Tidy Files changed: a.txt")
        << "the summary is the message, on one line";
    EXPECT_FALSE(pending());
    EXPECT_EQ(lastError(), std::nullopt);

    // Main already has all of the trunk, so a second try promotes nothing. It answers false with
    // an error marked as benign, unlike the refusal for an inactive project below.
    EXPECT_FALSE(rig->result(promotion->promoteSkerrowTrunk(project.id, true)));
    EXPECT_EQ(lastError(), "Nothing on the skerrow trunk to promote to main.");
    EXPECT_TRUE(rig->onMainValue([&] { return rig->store().lastErrorIsBenign(); }));

    // A copy is switched off and handed to the store; the fixture's own project stays enabled.
    Project off = project;
    off.skerrow->enabled = false;
    setProject(off);
    EXPECT_FALSE(rig->result(promotion->promoteSkerrowTrunk(project.id, true)));
    EXPECT_EQ(lastError(), "skerrow is not active for this project.");
    EXPECT_FALSE(rig->onMainValue([&] { return rig->store().lastErrorIsBenign(); }));
}

TEST_F(AppStoreTrunkRoad, AConflictedPromotionIsKeptAsTheProjectsFailureAndStopsAutomaticIntegration) {
    // Committed before the first chat makes the trunk, so both branches start from the same x.txt.
    // Each then rewrites its one line differently, which is what makes the merge conflict.
    commitFile(root, "x.txt", "x\n", "x");
    addChat("trunk-chat", SessionStatus::awaitingInput);
    ASSERT_EQ(readFile(trunk / "x.txt"), "x\n") << "the trunk starts where main is";
    change("trunk-chat", "x.txt", "x on the trunk\n");
    // The chat is waiting for input, so no chat is at work and the landing schedules an
    // integration at once. The failure below needs it there to cancel.
    ASSERT_TRUE(integrationScheduled());
    commitFile(root, "x.txt", "x on main\n", "main moves x");
    const std::string mainBefore = git(root, {"rev-parse", "main"});

    EXPECT_FALSE(rig->result(rig->store().shipping().promoteSkerrowTrunk(project.id, true)));
    const std::string failure = "Promoting the skerrow trunk conflicted in x.txt. Resolve on main and retry.";
    EXPECT_EQ(lastError(), failure);
    EXPECT_EQ(rig->onMainValue([&] { return rig->store().shipping().skerrowIntegrationFailure(project.id); }),
              failure);
    EXPECT_FALSE(integrationScheduled()) << "the failure cancels the integration still scheduled";

    // Later activity schedules nothing while the failure is kept.
    rig->ingest(id("trunk-chat"), {testing::textOf(id("trunk-chat"), ++seq)});
    // Three seconds is the delay after which an integration would run, so a wrongly scheduled one
    // would have had its chance to move main.
    rig->advanceMs(3000);
    EXPECT_FALSE(integrationScheduled());
    EXPECT_EQ(git(root, {"rev-parse", "main"}), mainBefore);
}

TEST_F(AppStoreTrunkRoad, OnceNoChatWorksTheTrunkIsIntegratedThreeSecondsLater) {
    addChat("trunk-chat", SessionStatus::awaitingInput, "Tidy");
    change("trunk-chat", "a.txt", "a\n");
    ASSERT_TRUE(integrationScheduled());
    const std::string mainBefore = git(root, {"rev-parse", "main"});

    // One millisecond short of the delay nothing may have moved; the next step makes it 3000 and
    // the integration runs. Checking both sides pins the delay exactly.
    rig->advanceMs(2999);
    EXPECT_EQ(git(root, {"rev-parse", "main"}), mainBefore);
    rig->advanceMs(1);
    EXPECT_EQ(git(root, {"show", "main:a.txt"}), "a");
    EXPECT_FALSE(pending());
    EXPECT_EQ(lastError(), std::nullopt);
    EXPECT_FALSE(integrationScheduled());
}

TEST_F(AppStoreTrunkRoad, OneChatsShareIsPromotedAloneAndTheTrunkStaysPending) {
    addChat("chat-a", SessionStatus::running, "Parser");
    addChat("chat-b", SessionStatus::running, "Lexer");
    change("chat-a", "a.txt", "a\n");
    change("chat-b", "b.txt", "b\n");

    // Refused while the chat's row says running, even though its change has landed on the trunk.
    EXPECT_FALSE(rig->result(rig->store().shipping().promoteSkerrowSession(id("chat-a"))));
    EXPECT_EQ(lastError(),
              "This chat is still working \u2014 let its turn finish before integrating its work.");
    EXPECT_FALSE(rig->result(rig->store().shipping().promoteSkerrowSession(SessionID("no-such-chat"))));
    EXPECT_EQ(lastError(), "skerrow is not active for this chat.");

    // Setting the rows' status is enough to lift the refusal; no run end is ingested, so no
    // summary is folded either.
    rig->onMain([&] {
        rig->store().modifySummaries([](auto& rows) {
            for (auto& row : rows)
                row.status = SessionStatus::awaitingInput;
        });
    });
    EXPECT_TRUE(rig->result(rig->store().shipping().promoteSkerrowSession(id("chat-a"))));
    EXPECT_EQ(lastError(), std::nullopt);
    // README came with the repository and a.txt is the chat's share; b.txt, landed later on the
    // same trunk, is left out.
    EXPECT_EQ(git(root, {"ls-tree", "-r", "--name-only", "main"}), "README\na.txt");
    // One chat's promotion is named after its title, whereas the whole trunk's takes the summary.
    EXPECT_EQ(git(root, {"log", "-1", "--format=%s", "main"}), "skerrow: promote chat \"Parser\" to main");
    EXPECT_TRUE(pending()) << "the other chat's work is still on the trunk";

    EXPECT_FALSE(rig->result(rig->store().shipping().promoteSkerrowSession(id("chat-a"))));
    EXPECT_EQ(lastError(), "This chat has nothing on the skerrow trunk to promote to main.");
    // Having nothing to promote counts as a real error for a single chat, while for the whole
    // trunk it is benign.
    EXPECT_FALSE(rig->onMainValue([&] { return rig->store().lastErrorIsBenign(); }));
}

} // namespace
} // namespace morvane
