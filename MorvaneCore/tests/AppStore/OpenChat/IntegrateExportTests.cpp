// The open chat's integrate, export and discard, the open chat built alone over the domains below
// it, on real git repositories and real SQLite:
// clean and conflicting integrations with the chat's locks, each failure's sentence, the
// exported document's name and contents, and a discard that takes exactly the chat's worktree
// and branch, here or on the Mac that owns the chat.

#include <gtest/gtest.h>

#include <cmark-gfm.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../../Git/GitTestSupport.h"
#include "../RecordingPeerClient.h"
#include "MorvaneCore/AppStore/OpenChat/OpenChat.h"
#include "MorvaneCore/Git/GitError.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/PersistedLock.h"
#include "OpenChatOpsRig.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::chatRecord;
using testing::OpenChatOpsRig;
using testing::OpenChatOpsRigOptions;
using testing::projectRecord;
using testing::RecordingPeerClient;

// The level and text of each heading of a Markdown document.
std::vector<std::string> headingsOf(const std::string& markdown) {
    // Parsing, rather than searching for "#", keeps lines inside code blocks from passing as
    // headings. The loop visits the document's direct children, so a heading nested in a quote or
    // a list is not reported.
    cmark_node* root = cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT);
    std::vector<std::string> headings;
    for (cmark_node* node = cmark_node_first_child(root); node; node = cmark_node_next(node)) {
        if (cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
        std::string text;
        // Nodes without text of their own give null and are skipped. Text inside emphasis or a
        // link lies one level deeper and is not collected, so expected headings should be plain
        // text.
        for (cmark_node* part = cmark_node_first_child(node); part; part = cmark_node_next(part))
            if (const char* literal = cmark_node_get_literal(part)) text += literal;
        // The level is turned back into number signs: level 2 with the text "Session" becomes "##
        // Session".
        headings.push_back(std::string(cmark_node_get_heading_level(node), '#') + " " + text);
    }
    // Freeing the root frees the whole tree, including the literals; they were copied into strings
    // by then.
    cmark_node_free(root);
    return headings;
}

// Each test starts with a new repository registered as project-1 and no chats. Tests add chats,
// open one and call the open chat's operation; its outcome is then read from git, the locks, the
// database and the state.
class AppStoreIntegrateExport : public gittest::GitTest {
protected:
    void SetUp() override {
        GitTest::SetUp();
        project = projectRecord("project-1", makeRepo(tmp / "repo"));
        rig.addProject(project);
    }

    // `session` and `worktree` are copies made at creation, so a test can still ask for the path
    // and the branch after a discard has removed them.
    struct WorktreeChat {
        Session session;
        Worktree worktree;
        std::shared_ptr<SessionController> controller;
    };
    // A chat with a worktree of its own, cut by the real manager from main, whose controller
    // holds `controllerProject` and `history`.
    WorktreeChat addWorktreeChat(const std::string& id, std::string title,
                                 std::optional<Project> controllerProject,
                                 std::vector<AgentEvent> history = {}) {
        // The worktree always comes from the fixture's project, even when `controllerProject` is
        // none. That is how a chat can have a git context while its controller knows no project.
        const Worktree worktree = manager->create(SessionID(id), project, GitRef("main"), id);
        // Path, branch and base commit are taken from the worktree just cut, so the stored record,
        // the controller and git agree about the chat.
        Session s = chatRecord(id);
        s.title = std::move(title);
        s.worktreePath = worktree.path;
        s.branch = worktree.branch;
        s.baseSHA = worktree.baseSHA;
        rig.database->saveSession(s);
        auto controller =
            rig.makeController(rig.transcriptsDir(), {.session = s,
                                                      .backend = std::make_shared<testing::ScriptedBackend>(),
                                                      .worktreeManager = manager,
                                                      .project = std::move(controllerProject),
                                                      .worktree = worktree,
                                                      .metadataStore = rig.database,
                                                      .initialHistory = std::move(history),
                                                      .now = [this] { return rig.clock(); }});
        // The controller and the row go in within one step on the main loop, so nothing running
        // there sees the one without the other.
        rig.onMain([&] {
            rig.state().modifyControllers([&](auto& all) { all[s.id] = controller; });
            rig.state().modifySummaries([&](auto& rows) { rows.push_back(testing::rowOf(s)); });
        });
        return {s, worktree, controller};
    }
    WorktreeChat addWorktreeChat(const std::string& id) { return addWorktreeChat(id, "Chat " + id, project); }

    std::shared_ptr<DavevaLockManager> locks() {
        return rig.onMainValue([&] { return rig.state().lockManager(); });
    }
    // The locks come in through restore(), as persisted ones, so no agent has to run. They are
    // exclusive: two chats in one test need different files.
    void holdLocks(const std::string& id, const std::vector<std::string>& paths) {
        std::vector<PersistedLock> held;
        for (const auto& path : paths)
            held.push_back({"main", path, SessionID(id)});
        rig.run(locks()->restore(std::move(held)));
    }
    std::vector<std::string> held(const std::string& id) {
        return rig.result(locks()->heldPaths(SessionID(id)));
    }

    std::optional<std::string> lastError() {
        return rig.onMainValue([&] { return rig.state().lastError(); });
    }
    // None means the integration did not take place; the reason, if there is one, is in
    // lastError(). A conflict is not a failure and comes back as a result.
    std::optional<IntegrationResult> integrate(IntegrationStrategy strategy = IntegrationStrategy::merge) {
        return rig.result(rig.openChat().integrateOpenSession(strategy));
    }
    std::optional<OpenChat::SessionExport> exportOpen() {
        return rig.result(rig.openChat().exportOpenSession());
    }

    std::vector<std::string> worktreeList() {
        std::vector<std::string> paths;
        // In the porcelain form each entry opens with a line "worktree <path>", followed by lines
        // about its commit and branch.
        std::string listing = git(project.rootPath, {"worktree", "list", "--porcelain"});
        std::size_t start = 0;
        while ((start = listing.find("worktree ", start)) != std::string::npos) {
            const std::size_t end = listing.find('\n', start);
            // "worktree " is 9 characters long, so the path starts at start + 9 and runs to the
            // end of the line. If the last line has no newline, `end` is npos: the rest of the
            // text is taken, and `start` moves to the end so that the loop stops.
            paths.push_back(listing.substr(start + 9, end == std::string::npos ? end : end - start - 9));
            start = end == std::string::npos ? listing.size() : end;
        }
        return paths;
    }
    std::string branches() {
        return git(project.rootPath, {"branch", "--list", "--format=%(refname:short)"});
    }

    // Declared before `rig`, whose initialiser takes it. The chats' worktrees are cut by this same
    // manager, so the rig and the controllers work with one object.
    std::shared_ptr<GitWorktreeManager> manager = std::make_shared<GitWorktreeManager>(GitRunner());
    OpenChatOpsRig rig{OpenChatOpsRigOptions{.worktrees = manager}};
    Project project;
};

TEST_F(AppStoreIntegrateExport, ACleanIntegrationCommitsPendingWorkLandsItAndGivesTheLocksBack) {
    const WorktreeChat chat = addWorktreeChat("a", "Parser fix", project);
    const WorktreeChat other = addWorktreeChat("b");
    // Written but not committed: the integration itself has to commit it before it can merge.
    gittest::writeFile(fs::path(chat.worktree.path) / "work.txt", "the chat's work\n");
    // The chat changed work.txt but not README. Both locks must be released, so the release goes
    // by holder and not by what was merged.
    holdLocks("a", {"work.txt", "README"});
    holdLocks("b", {"other.txt"});
    // integrateOpenSession takes no chat; it acts on the one that is open, so each test opens its
    // chat first.
    rig.open(chat.session);

    const std::optional<IntegrationResult> result = integrate();

    ASSERT_TRUE(result);
    const auto* clean = std::get_if<IntegrationResult::Clean>(&result->outcome);
    ASSERT_NE(clean, nullptr);
    EXPECT_EQ(clean->mergedInto.value, "main");
    // The reported commit has to be main's new tip, not the commit made on the chat's branch.
    EXPECT_EQ(clean->commit, git(project.rootPath, {"rev-parse", "main"}));
    // The pending file was committed on the chat's branch under the chat's title.
    const std::string subjects = git(project.rootPath, {"log", "--format=%s", "main"});
    EXPECT_NE(subjects.find("Morvane: Parser fix"), std::string::npos) << subjects;
    EXPECT_EQ(git(project.rootPath, {"show", "main:work.txt"}), "the chat's work");
    EXPECT_TRUE(held("a").empty());
    EXPECT_EQ(held("b"), (std::vector<std::string>{"other.txt"}));
    EXPECT_EQ(lastError(), std::nullopt);
    // The chat is shipped with that commit, as a ship of the merge queue leaves it; the other is not.
    const auto statuses = rig.onMainValue([&] { return rig.state().shipStatuses(); });
    // Fatal, because at() below throws when the chat has no status.
    ASSERT_TRUE(statuses.contains(chat.session.id));
    EXPECT_EQ(statuses.at(chat.session.id), ShipStatus::merged(clean->commit));
    EXPECT_FALSE(statuses.contains(other.session.id));
}

TEST_F(AppStoreIntegrateExport, AConflictComesBackWithItsPathsAndKeepsTheLocksAndTheTarget) {
    const WorktreeChat chat = addWorktreeChat("a");
    // The chat's edit stays uncommitted while main commits another text for the same file. Both
    // start from the same base, so merging them must conflict on README.
    gittest::writeFile(fs::path(chat.worktree.path) / "README", "the chat's readme\n");
    commitFile(project.rootPath, "README", "main's readme\n", "main moves on");
    // Read after main has moved on; taken earlier, it would differ from the tip below even when
    // the integration left main alone.
    const std::string mainBefore = git(project.rootPath, {"rev-parse", "main"});
    holdLocks("a", {"README"});
    rig.open(chat.session);

    const std::optional<IntegrationResult> result = integrate();

    ASSERT_TRUE(result);
    const auto* conflicted = std::get_if<IntegrationResult::Conflicted>(&result->outcome);
    ASSERT_NE(conflicted, nullptr);
    std::vector<std::string> paths;
    for (const auto& p : conflicted->paths)
        paths.push_back(p.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"README"}));
    EXPECT_EQ(git(project.rootPath, {"rev-parse", "main"}), mainBefore);
    EXPECT_EQ(held("a"), (std::vector<std::string>{"README"}));
    // A conflict is an answer for the caller to act on, so it raises no error message.
    EXPECT_EQ(lastError(), std::nullopt);
}

TEST_F(AppStoreIntegrateExport, EachFailureIsOneSentenceAndLeavesTheLocks) {
    struct Case {
        std::string name;
        std::function<Session()> make;
        std::string expected; // the whole sentence, or its start when `prefixOnly`
        bool prefixOnly = false;
    };
    // The order matters: the last case takes the author out of the repository the cases share, so
    // a case after it could no longer commit.
    const std::vector<Case> cases{
        {"no worktree",
         [&] {
             const Session s = chatRecord("plain");
             rig.addChat(s, project);
             return s;
         },
         "Integrate failed: SessionController has no git context"},
        {"no project", [&] { return addWorktreeChat("orphan", "Chat orphan", std::nullopt).session; },
         "Integrate failed: no project configured"},
        {"git fails",
         [&] {
             // The directory is deleted behind git's back. The wording of the resulting error is
             // git's, so the case checks the opening and that some text follows it.
             const WorktreeChat chat = addWorktreeChat("broken");
             fs::remove_all(chat.worktree.path);
             return chat.session;
         },
         "Integrate failed: ", true},
        // A computer where git knows no author: what to set, not git's own refusal.
        {"no git identity",
         [&] {
             const WorktreeChat chat = addWorktreeChat("anonymous");
             // Without a pending file there would be nothing to commit, and the missing author
             // would not come up at that step.
             gittest::writeFile(fs::path(chat.worktree.path) / "work.txt", "the chat's work\n");
             git(project.rootPath, {"config", "--unset", "user.name"});
             git(project.rootPath, {"config", "--unset", "user.email"});
             // Otherwise git may make up an author from the login and host names, and the commit
             // could succeed. Linked worktrees read the repository's configuration, so setting it
             // here reaches the chat.
             git(project.rootPath, {"config", "user.useConfigOnly", "true"});
             return chat.session;
         },
         "Integrate failed: " + std::string(GitError::identityMissingMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session chat = c.make();
        // Locks are exclusive: each chat holds a file of its own.
        const std::string file = chat.id.rawValue() + ".txt";
        holdLocks(chat.id.rawValue(), {file});
        // Clears the sentence of the case before, so the one read below belongs to this case.
        rig.onMain([&] { rig.state().setLastError(std::nullopt); });
        rig.open(chat);

        EXPECT_EQ(integrate(), std::nullopt);

        const std::optional<std::string> error = lastError();
        ASSERT_TRUE(error);
        if (c.prefixOnly) {
            EXPECT_TRUE(error->starts_with(c.expected)) << *error;
            EXPECT_GT(error->size(), c.expected.size());
        } else {
            EXPECT_EQ(*error, c.expected);
        }
        EXPECT_EQ(held(chat.id.rawValue()), (std::vector<std::string>{file}));
        EXPECT_FALSE(rig.onMainValue([&] { return rig.state().shipStatuses().contains(chat.id); }));
    }
}

TEST_F(AppStoreIntegrateExport, NoOpenChatOrAnotherMacsChatGetsNothingAndNoMessage) {
    const WorktreeChat chat = addWorktreeChat("a");
    // Pending work makes a mistaken integration visible: it would be committed and main would
    // move.
    gittest::writeFile(fs::path(chat.worktree.path) / "work.txt", "work\n");
    const std::string mainBefore = git(project.rootPath, {"rev-parse", "main"});

    // The chat exists but has not been opened, so neither operation has a chat to act on.
    EXPECT_EQ(integrate(), std::nullopt);
    EXPECT_EQ(exportOpen(), std::nullopt);
    // The same identifier open as another computer's chat is not this controller's chat.
    rig.open(chatRecord("r"), "mac-2");
    EXPECT_EQ(integrate(), std::nullopt);
    EXPECT_EQ(exportOpen(), std::nullopt);

    EXPECT_EQ(git(project.rootPath, {"rev-parse", "main"}), mainBefore);
    EXPECT_EQ(lastError(), std::nullopt);
}

TEST_F(AppStoreIntegrateExport, TheExportIsNamedAfterTheTitleAndHoldsTheChat) {
    AgentEvent asked;
    asked.sessionID = SessionID("a1b2c3d4e5f6");
    asked.seq = 1;
    asked.at = Date::fromUnixSeconds(1'700'000'000);
    asked.kind = kind::UserText{{"user-1", "Log in with SSO"}};
    const WorktreeChat chat = addWorktreeChat("a1b2c3d4e5f6", "Fix: login / SSO (beta)!", project, {asked});
    rig.open(chat.session);

    const std::optional<OpenChat::SessionExport> exported = exportOpen();

    ASSERT_TRUE(exported);
    // The title is lowercased, each run of other characters becomes one hyphen and none is left at
    // the end: "Fix: login / SSO (beta)!" gives "fix-login-sso-beta". The first 8 characters of
    // the identifier follow.
    EXPECT_EQ(exported->filename, "morvane-fix-login-sso-beta-a1b2c3d4.md");
    const std::vector<std::string> headings = headingsOf(exported->contents);
    EXPECT_EQ(headings, (std::vector<std::string>{"# Morvane session export", "## Session", "## Project",
                                                  "## Conversation", "## Raw events (JSONL)"}));
    // A message is written as its sequence number in backticks, the speaker in bold and the text,
    // with a blank line after it.
    EXPECT_NE(exported->contents.find("\n`#1` **User:** Log in with SSO\n\n"), std::string::npos);
    EXPECT_NE(exported->contents.find(project.rootPath), std::string::npos);
}

TEST_F(AppStoreIntegrateExport, AScratchChatWithAPunctuationTitleExportsWithoutProjectDetails) {
    // No project with this identifier is registered, and the chat is added below without one.
    Session scratch = chatRecord("5c4a7c4e-aaaa", "morvane.ephemeral");
    scratch.title = "?!: / ()";
    rig.addChat(scratch);
    rig.open(scratch);

    const std::optional<OpenChat::SessionExport> exported = exportOpen();

    ASSERT_TRUE(exported);
    // Nothing of the title is left once punctuation is removed, so "session" takes its place. The
    // 8 characters of the identifier end just before its hyphen.
    EXPECT_EQ(exported->filename, "morvane-session-5c4a7c4e.md");
    const std::vector<std::string> headings = headingsOf(exported->contents);
    EXPECT_EQ(headings, (std::vector<std::string>{"# Morvane session export", "## Session", "## Conversation",
                                                  "## Raw events (JSONL)"}));
}

TEST_F(AppStoreIntegrateExport, DiscardingALocalChatRemovesItsWorktreeAndBranchAlone) {
    const WorktreeChat chat = addWorktreeChat("a");
    const WorktreeChat kept = addWorktreeChat("b");
    // The commit is not in main, a state in which git's ordinary branch deletion refuses. A
    // discard has to remove the branch regardless.
    commitFile(chat.worktree.path, "work.txt", "unmerged work\n", "the chat's work");
    const std::string mainBefore = git(project.rootPath, {"rev-parse", "main"});
    rig.open(chat.session);

    rig.run(rig.openChat().discardOpenSession());

    // Git lists the main worktree first. Comparing the whole list shows both that the chat's entry
    // is gone and that the other chat's remains.
    EXPECT_EQ(worktreeList(), (std::vector<std::string>{project.rootPath, kept.worktree.path}));
    EXPECT_FALSE(fs::exists(chat.worktree.path));
    EXPECT_EQ(branches().find(chat.worktree.branch), std::string::npos) << branches();
    EXPECT_NE(branches().find(kept.worktree.branch), std::string::npos);
    EXPECT_EQ(git(project.rootPath, {"rev-parse", "main"}), mainBefore);
    EXPECT_TRUE(fs::exists(fs::path(project.rootPath) / "README"));
    // The chat has to go from the list, from the database and from being open; the other chat
    // keeps its row.
    EXPECT_FALSE(rig.row(chat.session.id));
    EXPECT_TRUE(rig.row(kept.session.id));
    EXPECT_FALSE(rig.database->loadSession(chat.session.id));
    rig.onMain([&] { EXPECT_EQ(rig.state().openSessionID(), std::nullopt); });
    EXPECT_EQ(lastError(), std::nullopt);
}

TEST_F(AppStoreIntegrateExport, DiscardingAnotherMacsChatClosesItFirstAndNamesItWhenTheOwnerIsAway) {
    const WorktreeChat local = addWorktreeChat("a");
    auto peer = std::make_shared<RecordingPeerClient>();
    rig.onMain([&] { rig.state().setPeerClient(peer); });
    struct Case {
        std::string name;
        bool live;
        bool withRecord;
        std::optional<std::string> expectedError;
    };
    const std::vector<Case> cases{
        {"reachable", true, true, std::nullopt},
        {"unreachable", false, true,
         "\u201CChat r\u201D\u2019s computer isn\u2019t reachable right now \u2014 nothing was changed."},
        {"unreachable, no record", false, false,
         "\u201CThat chat\u201D\u2019s computer isn\u2019t reachable right now \u2014 nothing was changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->sent.clear();
        peer->live = c.live;
        rig.onMain([&] { rig.state().setLastError(std::nullopt); });
        rig.open(chatRecord("r"), "mac-2");
        // Drops the open chat's record but leaves its identifier open. The request can still be
        // sent, but there is no title to name, so the sentence says "That chat".
        if (!c.withRecord) rig.onMain([&] { rig.state().setOpenSession(std::nullopt); });
        // Two levels tell two outcomes apart: the outer one is none if nothing was sent, the inner
        // one is none if no chat was open at that moment.
        std::optional<std::optional<SessionID>> openWhenSent;
        // Reads the open chat at the moment of sending. Checking after the discard could not show
        // whether the chat was closed before the request or after it.
        peer->onSend = [&] { openWhenSent = rig.state().openSessionID(); };

        rig.run(rig.openChat().discardOpenSession());

        // The request goes to the peer client even when the owner is away; the error sentence is
        // what sets those cases apart.
        ASSERT_FALSE(peer->sent.empty());
        EXPECT_EQ(peer->sent.front().first, ClientMsg::deleteSession(SessionID("r")));
        EXPECT_EQ(peer->sent.front().second, "mac-2");
        ASSERT_TRUE(openWhenSent);
        EXPECT_EQ(*openWhenSent, std::nullopt);
        EXPECT_EQ(lastError(), c.expectedError);
    }
    // Nothing of this computer's went.
    EXPECT_TRUE(fs::exists(local.worktree.path));
    EXPECT_TRUE(rig.row(local.session.id));
    EXPECT_TRUE(rig.calls.empty());
}

} // namespace
} // namespace morvane
