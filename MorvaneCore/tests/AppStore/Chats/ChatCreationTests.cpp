// Making chats, with the chats built alone over the locks and remote access: the workspace,
// transcript, record, controller, row, announcement and first turn of a new chat, over a real
// repository, the real worktree manager and real SQLite.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <boost/asio/detached.hpp>

#include "../../Store/MetadataStoreStub.h"
#include "ChatsAlone.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Session/RandomName.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/EphemeralChatPolicy.h"
#include "MorvaneProtocol/HostBroadcast.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Makes chats through startChat, newSession and direct creation, then checks that the record, list
// row, transcript header, git state and recorded backend turns agree. Direct creation throws when
// it fails, whereas startChat and newSession return nothing and leave a message in lastError. The
// later fixtures override arguments(), starting from their parent's result, to swap in a store
// that cannot save, a backend whose first turn can fail, or a blocked transcripts folder. Those
// tests look for leftovers instead: controllers, rows, stored sessions, branches and folders.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

class ChatCreation : public ChatsAloneTest {
protected:
    // A repository of its own in the managed control folder, so chats of it are Control chats.
    Project controlledProject(const std::string& id = "controlled") {
        const fs::path root = fs::path(ProjectCloner::controlBase()) / id;
        makeRepo(root);
        return project(id, root);
    }
    // A plain starting point with neither a worktree nor a run, so a test switches on just what it
    // is about. The generated title lets a test see whether naming replaced it.
    Chats::CreateSessionOptions options(std::string prompt = {}) {
        Chats::CreateSessionOptions o;
        o.title = RandomName::generate();
        o.prompt = std::move(prompt);
        o.useWorktree = false;
        o.startRun = false;
        return o;
    }
    // A repository without a commit has no branch to list, and the result is then empty, not a
    // list with one blank name.
    std::vector<std::string> branches(const fs::path& root) {
        return split(git(root, {"branch", "--list", "--format=%(refname:short)"}));
    }
    // Blank lines are dropped, so "a\n\nb" gives "a" and "b". Counts of git's porcelain output
    // below rely on this, since git puts a blank line after each worktree.
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> lines;
        std::string line;
        // The added newline flushes the last line even when the text does not end in one.
        for (char c : text + "\n") {
            if (c == '\n') {
                if (!line.empty()) lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
};

TEST_F(ChatCreation, AWorktreeChatIsMadeRegisteredStoredAnnouncedStartedAndNamed) {
    const Project p = project();
    addProject(p);
    Chats::StartChatOptions start;
    start.useWorktree = true;
    // The spaces in front and the newline behind are there to be trimmed; the backend check below
    // expects the bare message.
    const auto created = result(chats().startChat(p, "  fix the login crash\n", start));
    ASSERT_TRUE(created);
    const SessionID id = *created;

    EXPECT_EQ(onMainValue([&] { return state().openSessionID(); }), id);
    EXPECT_TRUE(onMainValue([&] { return chats().sessionsCreatedThisRun().contains(id); }));
    const Session s = record(id);
    // Stops here unless all three are set, because the lines below dereference them.
    ASSERT_TRUE(s.worktreePath && s.branch && s.baseSHA);
    EXPECT_TRUE(s.branch->starts_with("morvane/"));
    // The base is stored as the commit that main resolves to, so it keeps its meaning when main
    // moves on.
    EXPECT_EQ(*s.baseSHA, git(repo, {"rev-parse", "main"}));
    EXPECT_EQ(git(*s.worktreePath, {"branch", "--show-current"}), *s.branch);
    const std::string worktrees = git(repo, {"worktree", "list", "--porcelain"});
    // The newline is part of the search so that a longer path beginning with this one does not
    // match.
    EXPECT_NE(worktrees.find("worktree " + *s.worktreePath + "\n"), std::string::npos);
    EXPECT_NE(worktrees.find("branch refs/heads/" + *s.branch), std::string::npos);
    EXPECT_EQ(s.parentRef, "main");
    EXPECT_EQ(s.rootRef, "main");
    // The chat stands on main, which is no chat's branch, so it has a parent ref but no parent
    // chat.
    EXPECT_FALSE(s.parentSessionID);
    EXPECT_EQ(s.projectID, p.id);
    EXPECT_EQ(s.backend, BackendID::claudeCode);
    EXPECT_EQ(s.status, SessionStatus::running);
    EXPECT_FALSE(s.auto_);
    EXPECT_FALSE(s.autoShip);
    EXPECT_EQ(s.transcriptPath, (data / "sessions" / id.rawValue() / "transcript.jsonl").string());

    // The header is the transcript's first line.
    const SessionHeader header = SessionHeader::decodeLine(firstLine(s.transcriptPath));
    EXPECT_EQ(header.sessionID, id);
    EXPECT_EQ(header.worktree, *s.worktreePath);
    EXPECT_EQ(header.backend, BackendID::claudeCode);
    EXPECT_FALSE(header.model);

    // The first turn went to the backend with the trimmed message; naming followed.
    ASSERT_EQ(backends.at(id)->starts.size(), 1u);
    EXPECT_EQ(backends.at(id)->starts[0].prompt, AgentInput::ofText("fix the login crash"));
    EXPECT_EQ(backends.at(id)->starts[0].worktree, *s.worktreePath);
    // Naming has to reach the record, the row and the database alike, so the title is checked in
    // all three.
    EXPECT_EQ(s.title, "Fix The Login Crash");
    EXPECT_EQ(row(id)->title, "Fix The Login Crash");
    EXPECT_EQ(row(id)->keywords, "login, crash");

    // The stored row, read back with the database's own tool.
    std::string command = "sqlite3 '" + (data / "metadata.sqlite").string() +
                          "' \"SELECT title, branch, keywords FROM session WHERE id = '" + id.rawValue() +
                          "'\"";
    // A separate process sees only what has been committed, so this proves that the row is stored
    // and not merely held by the store's own connection. It needs the sqlite3 tool on the path.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // At most 511 bytes are read, so the zeroed buffer always ends in a null. fread keeps reading
    // until the pipe closes, so the tool's short output arrives complete.
    char buffer[512] = {};
    const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    // The bars are the column separator that sqlite3 prints by default; the newline ends its one
    // row.
    EXPECT_EQ(std::string(buffer, read), "Fix The Login Crash|" + *s.branch + "|login, crash\n");

    // Paired devices heard of the chat once, as it was made.
    ASSERT_FALSE(raised.empty());
    const auto* updated = raised[0].payloadIf<HostBroadcast::SessionUpdated>();
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->sessionID, id);
}

TEST_F(ChatCreation, NoChatIsMadeBeforeTheStartupLocksAreReconciled) {
    TaskHandle locks;
    // An unfinished task plays the part of the start-up work, so creation stays blocked until the
    // test finishes it.
    onMain([&] { state().setStartupLockReconciliation(locks); });
    std::optional<SessionID> made;
    // Spawned instead of awaited: waiting for the result here would block on a task that this very
    // test has yet to finish.
    asio::co_spawn(rig->loop.context, chats().createSession(project(), options()),
                   [&](std::exception_ptr error, SessionID id) {
                       // An error leaves the optional empty, so the final assertion fails instead
                       // of reading an id that was never made.
                       if (!error) made = id;
                   });
    settle();
    EXPECT_FALSE(made);
    EXPECT_TRUE(onMainValue([&] { return state().controllers().empty(); }));
    // Not even a transcript folder exists, so the wait comes before the creation touches the disk.
    EXPECT_EQ(listing(data / "sessions"), std::vector<std::string>{});

    locks.finish();
    settle();
    ASSERT_TRUE(made);
    EXPECT_TRUE(controller(*made));
}

// Both prompts count as empty: one has no characters, the other just spaces, a newline and a tab.
// The chat is still made in full, only without a first turn.
TEST_F(ChatCreation, ABlankPromptMakesAWaitingChatWithoutATurnOrAName) {
    const Project p = project();
    for (const std::string prompt : {"", "  \n\t "}) {
        SCOPED_TRACE("prompt '" + prompt + "'");
        auto o = options(prompt);
        // A run is asked for explicitly, so it must be the blank prompt that prevents it.
        o.startRun = true;
        const std::string title = o.title;
        const SessionID id = create(p, o);
        EXPECT_EQ(record(id).status, SessionStatus::awaitingInput);
        EXPECT_EQ(row(id)->status, SessionStatus::awaitingInput);
        // The backend has been built by now, since at would throw otherwise; it just has not been
        // given a turn.
        EXPECT_TRUE(backends.at(id)->starts.empty());
        EXPECT_FALSE(onMainValue([&] { return state().namedSessions().contains(id); }));
        EXPECT_EQ(record(id).title, title);
    }
    EXPECT_FALSE(onMainValue([&] { return state().lastError(); }));
}

// A model that is recognised decides the backend. An unknown or absent one falls back to the
// project's default, and without that to Claude Code.
TEST_F(ChatCreation, TheBackendFollowsTheModelThenTheProjectThenClaudeCode) {
    struct Case {
        std::optional<std::string> model;
        std::optional<BackendID> projectDefault;
        BackendID expected;
    };
    // "gpt-5-codex" beats the project's grok, while "mystery-model" says nothing about a backend,
    // so grok wins there and claudeCode where the project has no default either.
    const std::vector<Case> cases{
        {"gpt-5-codex", BackendID::grok, BackendID::codex},
        {"mystery-model", BackendID::grok, BackendID::grok},
        {"mystery-model", std::nullopt, BackendID::claudeCode},
        {std::nullopt, BackendID::opencode, BackendID::opencode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.value_or("no model"));
        Project p = project();
        p.defaultBackend = c.projectDefault;
        auto o = options();
        o.model = c.model;
        const Session s = record(create(p, o));
        EXPECT_EQ(s.backend, c.expected);
        // An unknown model is still recorded as given, even though it did not help to choose the
        // backend.
        EXPECT_EQ(s.model, c.model);
        // The transcript header must name the same backend as the record, for they are written
        // separately.
        EXPECT_EQ(SessionHeader::decodeLine(firstLine(s.transcriptPath)).backend, c.expected);
    }
}

TEST_F(ChatCreation, OrchestraEffortsInControlChatsRunOnTheSupervisorModel) {
    // The two defaults differ from each other and from "claude-chosen", so the resulting name
    // tells which rule supplied the model.
    onMain([&] {
        state().setDefaultSupervisorModel("claude-supervisor");
        state().setDefaultModel("claude-default");
    });
    const Project controlled = controlledProject();
    const Project plain = project();
    struct Case {
        const Project* project;
        std::optional<std::string> effort;
        std::optional<std::string> model;
        std::optional<std::string> expected;
    };
    // " Orchestra\n" and "ULTRACODE" show that the effort is matched without regard to case or
    // surrounding blanks. In a Control chat such an effort overrides even a chosen model; "high"
    // does not, and in a plain project none of them does.
    const std::vector<Case> cases{
        {&controlled, " Orchestra\n", "claude-chosen", "claude-supervisor"},
        {&controlled, "ULTRACODE", std::nullopt, "claude-supervisor"},
        {&controlled, "high", "claude-chosen", "claude-chosen"},
        {&controlled, std::nullopt, std::nullopt, "claude-default"},
        {&plain, " Orchestra\n", "claude-chosen", "claude-chosen"},
        {&plain, "ultracode", std::nullopt, "claude-default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project->id.rawValue() + " " + c.effort.value_or("no effort"));
        auto o = options();
        o.effort = c.effort;
        o.model = c.model;
        const Session s = record(create(*c.project, o));
        EXPECT_EQ(s.model, c.expected);
        EXPECT_EQ(s.effort, c.effort); // kept as given
    }
}

TEST_F(ChatCreation, ControlChatsAlwaysApproveAndOnlyThemAutoShip) {
    const Project controlled = controlledProject();
    const Project plain = project();
    struct Case {
        const Project* project;
        // An empty optional means that the caller did not choose, which lets the defaults of the
        // same row apply.
        std::optional<bool> autoApprove, autoShip;
        bool defaultAuto, defaultAutoShip;
        bool expectedAuto, expectedAutoShip;
    };
    // In the second row the caller refuses approval and the Control chat approves anyway, yet
    // shipping follows the request. In the fourth both defaults are true, and the plain chat takes
    // approval but never shipping.
    const std::vector<Case> cases{
        {&plain, false, true, false, false, false, false},
        {&controlled, false, true, false, false, true, true},
        {&controlled, false, false, false, false, true, false},
        {&plain, std::nullopt, std::nullopt, true, true, true, false},
        {&controlled, std::nullopt, std::nullopt, false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project->id.rawValue());
        // Both defaults are set again for each row, since values left from the previous one would
        // decide the rows that make no choice.
        onMain([&] {
            state().setDefaultAuto(c.defaultAuto);
            state().setDefaultAutoShip(c.defaultAutoShip);
        });
        auto o = options();
        o.auto_ = c.autoApprove;
        o.autoShip = c.autoShip;
        const Session s = record(create(*c.project, o));
        EXPECT_EQ(s.auto_, c.expectedAuto);
        EXPECT_EQ(s.autoShip, c.expectedAutoShip);
    }
}

TEST_F(ChatCreation, AChatOnALiveChatsBranchIsItsChildAndAScratchChatHasNoParent) {
    const Project p = project();
    auto first = options();
    first.useWorktree = true;
    const SessionID parent = create(p, first);
    const Session parentRecord = record(parent);

    auto second = options();
    second.useWorktree = true;
    // The parent is given by its branch name alone; the creation has to find the chat that owns
    // that branch.
    second.base = GitRef(*parentRecord.branch);
    const Session child = record(create(p, second));
    EXPECT_EQ(child.parentSessionID, parent);
    EXPECT_EQ(child.parentRef, *parentRecord.branch);
    // The root is carried over from the parent, so it stays main although the child was based on
    // the parent's branch.
    EXPECT_EQ(child.rootRef, "main");
    // The parent has made no commit, so its branch still points at the commit it was cut from, and
    // both bases are equal.
    EXPECT_EQ(*child.baseSHA, *parentRecord.baseSHA);

    auto scratch = options();
    scratch.ephemeral = true;
    // The same base as the child above, so being a scratch chat is what leaves it without a
    // parent.
    scratch.base = GitRef(*parentRecord.branch);
    const Session s = record(create(onMainValue([&] { return ephemeralProject(state()); }), scratch));
    EXPECT_FALSE(s.parentSessionID);
}

TEST_F(ChatCreation, ASpawnedChatRecordsItsRootSupervisor) {
    const Project p = project();
    SessionSummary supervisor;
    supervisor.id = SessionID("supervisor");
    supervisor.rootSpawnedBySessionID = SessionID("root");
    SessionSummary plainSupervisor;
    plainSupervisor.id = SessionID("plain-supervisor");
    // The supervisors exist as rows and have no controllers, so their roots must be read from the
    // list.
    onMain([&] { state().setSummaries({supervisor, plainSupervisor}); });
    struct Case {
        const char* spawnedBy;
        const char* root;
    };
    // A supervisor with a root passes that root on, which keeps a deep chain pointing at its top.
    // One without a root is the root itself, and so is one that the list does not know.
    for (const Case c : {Case{"supervisor", "root"}, Case{"plain-supervisor", "plain-supervisor"},
                         Case{"unlisted", "unlisted"}}) {
        SCOPED_TRACE(c.spawnedBy);
        auto o = options();
        o.spawnedBy = SessionID(c.spawnedBy);
        const SessionID id = create(p, o);
        EXPECT_EQ(record(id).spawnedBySessionID, SessionID(c.spawnedBy));
        EXPECT_EQ(record(id).rootSpawnedBySessionID, SessionID(c.root));
        EXPECT_EQ(row(id)->rootSpawnedBySessionID, SessionID(c.root));
    }
}

TEST_F(ChatCreation, AScratchChatGetsItsOwnRepositoryAndIsNotAnnounced) {
    const Project scratchProject = onMainValue([&] { return ephemeralProject(state()); });
    for (const bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "saved by default" : "not saved by default");
        // The setting is changed before the creation, and the expectation further down follows it:
        // the chat is marked as kept only when it is true.
        rig->loop.settings.set(EphemeralChatPolicy::savedByDefaultKey, saved);
        auto o = options("hello");
        o.ephemeral = true;
        // A worktree is asked for on purpose; a scratch chat must get its own repository
        // regardless.
        o.useWorktree = true;
        const SessionID id = create(scratchProject, o);
        const Session s = record(id);
        EXPECT_EQ(s.worktreePath, (data / "scratch" / id.rawValue()).string());
        EXPECT_TRUE(fs::exists(data / "scratch" / id.rawValue() / ".git"));
        EXPECT_EQ(s.branch, "main");
        // The repository is its own and was not cut from another branch, so there is no base
        // commit to record.
        EXPECT_FALSE(s.baseSHA);
        EXPECT_EQ(onMainValue([&] { return state().ephemeralPersistedSessions().contains(id); }), saved);
        EXPECT_TRUE(row(id));
    }
    // Checked after both rounds, so it covers the saved chat as well as the unsaved one.
    EXPECT_TRUE(raised.empty());
}

TEST_F(ChatCreation, TrunkProjectChatsWorkOnTheOneTrunkMadeFromTheDefaultBranch) {
    Project p = controlledProject();
    p.skerrow = ProjectSkerrow{};
    p.skerrow->enabled = true;
    p.skerrow->trunkBranch = "team/trunk";
    // Taken before the feature branch gains its commit. The two heads then differ, and a trunk cut
    // from "feature" would show it.
    const std::string mainHead = git(p.rootPath, {"rev-parse", "main"});
    git(p.rootPath, {"checkout", "-q", "-b", "feature"});
    commitFile(p.rootPath, "feature.txt", "on the feature only\n", "feature work");
    // Back on main, so that the checkout is clean and on its default branch when the first chat is
    // made.
    git(p.rootPath, {"checkout", "-q", "main"});
    const std::string trunk = p.resolvedTrunkPath();

    struct Case {
        const char* label;
        bool useWorktree;
        std::optional<GitRef> base;
    };
    // The second chat is based on the first one's branch: trunk chats still stand on the trunk
    // branch alone, not on one another.
    const std::vector<Case> cases{{"a worktree asked for, on another base", true, GitRef("feature")},
                                  {"no worktree asked for, on the trunk branch", false, GitRef("team/trunk")},
                                  {"a worktree asked for, on the default base", true, std::nullopt}};
    // The project value is the same in all three rounds, so the first makes the trunk and the
    // later ones must find and reuse it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto o = options("hello");
        o.useWorktree = c.useWorktree;
        o.base = c.base;
        const SessionID id = create(p, o);
        const Session s = record(id);
        EXPECT_EQ(s.worktreePath, trunk);
        EXPECT_EQ(s.branch, "team/trunk");
        EXPECT_EQ(s.parentRef, "team/trunk");
        EXPECT_EQ(s.rootRef, "team/trunk");
        EXPECT_FALSE(s.baseSHA);
        // The second round is based on a branch where a chat already works, which elsewhere would
        // make that chat its parent.
        EXPECT_FALSE(s.parentSessionID);
        EXPECT_TRUE(s.auto_);
        EXPECT_EQ(SessionHeader::decodeLine(firstLine(s.transcriptPath)).worktree, trunk);
    }
    // One trunk, on the trunk branch, cut from the default branch and not from a chat's base.
    EXPECT_EQ(git(trunk, {"branch", "--show-current"}), "team/trunk");
    EXPECT_EQ(git(trunk, {"rev-parse", "HEAD"}), mainHead);
    // Git prints three lines for each worktree here (path, head and branch) and split drops the
    // blank ones, so two worktrees give 6.
    EXPECT_EQ(split(git(p.rootPath, {"worktree", "list", "--porcelain"})).size(), 6u)
        << "the checkout and the trunk, no worktree of a chat";
    EXPECT_EQ(listing(fs::path(p.rootPath) / ".morvane" / "worktrees"), std::vector<std::string>{});
    // The trunk under `.morvane/` is no change of the user's checkout.
    EXPECT_EQ(git(p.rootPath, {"status", "--porcelain", "--untracked-files=all"}), "");
}

TEST_F(ChatCreation, AttachmentsOfTheFirstMessageReachTheAgentAsReferences) {
    const Project p = project();
    Chats::StartChatOptions start;
    start.useWorktree = true;
    // The second name climbs out of its folder. Only its last part may survive, which the
    // "-passwd" ending below confirms inside the worktree.
    start.attachments = {{"notes.txt", "remember"}, {"../../etc/passwd", "not really"}};
    // The text is blank, which by itself would start no turn.
    const auto id = result(chats().startChat(p, "   ", start));
    ASSERT_TRUE(id);
    const Session s = record(*id);
    // Attachments alone make a message: the chat runs and the agent gets the reference block.
    EXPECT_EQ(s.status, SessionStatus::running);
    ASSERT_EQ(backends.at(*id)->starts.size(), 1u);
    const std::string sent = backends.at(*id)->starts[0].prompt.plainText().value_or("");
    // Takes the sent message apart again into the user's text and the attachment paths, which are
    // relative to the chat's worktree.
    const auto split = AttachmentMaterializer::split(sent);
    EXPECT_EQ(split.text, "");
    ASSERT_EQ(split.attachmentPaths.size(), 2u);
    EXPECT_EQ(gittest::readFile(fs::path(*s.worktreePath) / split.attachmentPaths[0]), "remember");
    EXPECT_TRUE(split.attachmentPaths[1].ends_with("-passwd"));
    EXPECT_EQ(gittest::readFile(fs::path(*s.worktreePath) / split.attachmentPaths[1]), "not really");
    // The files belong in the chat's worktree, and the user's checkout must not receive them.
    EXPECT_FALSE(fs::exists(repo / ".morvane" / "attachments"));
}

TEST_F(ChatCreation, OpeningFollowsTheEntryPoint) {
    const Project p = project();
    addProject(p);
    // Some other chat is open beforehand, so that staying put can be told from having nothing
    // open.
    onMain([&] { state().setOpenSessionID(SessionID("elsewhere")); });
    Chats::StartChatOptions hidden;
    hidden.reveal = false;
    const auto quiet = result(chats().startChat(p, "", hidden));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(onMainValue([&] { return state().openSessionID(); }), SessionID("elsewhere"));

    const auto empty = result(chats().newSession(p));
    ASSERT_TRUE(empty);
    // Unlike the hidden start above, newSession shows its chat at once.
    EXPECT_EQ(onMainValue([&] { return state().openSessionID(); }), empty);
    EXPECT_EQ(record(*empty).status, SessionStatus::awaitingInput);
    EXPECT_TRUE(record(*empty).branch->starts_with("morvane/"));
    // With no message to name it after, the chat keeps a generated title.
    EXPECT_TRUE(RandomName::isGenerated(record(*empty).title));
}

TEST_F(ChatCreation, TheCurrentProjectIsTheOpenChatsElseTheFirst) {
    EXPECT_FALSE(onMainValue([&] { return chats().currentProject(); }));
    // Without a project there is nothing to make a chat in, and the call returns empty.
    EXPECT_FALSE(result(chats().newSessionInCurrentProject()));

    const Project first = project("first");
    const Project second = project("second");
    addProject(first);
    addProject(second);
    EXPECT_EQ(onMainValue([&] { return chats().currentProject(); })->id, first.id);

    Session open;
    open.projectID = second.id;
    onMain([&] { state().setOpenSession(open); });
    EXPECT_EQ(onMainValue([&] { return chats().currentProject(); })->id, second.id);
    // An open chat whose project is not known must not leave the user without one, so the first
    // project is used again.
    open.projectID = ProjectID("unknown");
    onMain([&] { state().setOpenSession(open); });
    EXPECT_EQ(onMainValue([&] { return chats().currentProject(); })->id, first.id);

    const auto made = result(chats().newSessionInCurrentProject());
    ASSERT_TRUE(made);
    EXPECT_EQ(record(*made).projectID, first.id);

    // Lookup by id finds listed projects and also the scratch project, which was never added; any
    // other id gives nothing.
    EXPECT_EQ(onMainValue([&] { return resolvedProject(state(), ProjectID("second")); })->id, second.id);
    EXPECT_EQ(onMainValue([&] { return resolvedProject(state(), ProjectID("morvane.ephemeral")); })->name,
              "Scratch");
    EXPECT_FALSE(onMainValue([&] { return resolvedProject(state(), ProjectID("unknown")); }));
}

// A metadata store that cannot save chats.
class FailingSaves final : public MetadataStoreStub {
public:
    // The message thrown here reappears at the end of the error that the user sees, which the test
    // below compares in full.
    void saveSession(const Session&) override { throw std::runtime_error("disk full"); }
};

class ChatCreationWithoutSaves : public ChatCreation {
protected:
    // Starts from the parent's arguments and replaces the database alone, so everything before the
    // save still works as usual.
    AppStoreState::Arguments arguments() override {
        auto a = ChatCreation::arguments();
        a.database = std::make_shared<FailingSaves>();
        return a;
    }
};

// The workspace and the transcript come before the save, so a refused save means undoing them:
// worktree, branch and transcript folder all have to go.
TEST_F(ChatCreationWithoutSaves, AChatWhoseRecordCannotBeStoredIsNotMadeAndSaysWhy) {
    const Project p = project();
    Chats::StartChatOptions start;
    start.useWorktree = true;
    EXPECT_FALSE(result(chats().startChat(p, "hello there", start)));
    EXPECT_EQ(onMainValue([&] { return state().lastError(); }),
              "New chat failed: Couldn't store the chat: disk full");
    EXPECT_TRUE(onMainValue([&] { return state().controllers().empty(); }));
    EXPECT_TRUE(onMainValue([&] { return state().summaries().empty(); }));
    EXPECT_EQ(listing(fs::path(p.rootPath) / ".morvane" / "worktrees"), std::vector<std::string>{});
    EXPECT_EQ(branches(p.rootPath), std::vector<std::string>{"main"});
    EXPECT_EQ(listing(data / "sessions"), std::vector<std::string>{});
    // The backend is built before the record is stored and so is in the map, but its first turn
    // has to wait until the save has succeeded.
    ASSERT_EQ(backends.size(), 1u);
    EXPECT_TRUE(backends.begin()->second->starts.empty()) << "no turn runs for a chat that is not kept";
}

// Creations that fail leave nothing: no controller, row or stored chat, and nothing on disk that
// the creation made.
class FailedCreation : public ChatCreation {
protected:
    AppStoreState::Arguments arguments() override {
        auto a = ChatCreation::arguments();
        // The flag is read when a backend is built, not when the factory is installed, so a test
        // can flip it midway. The factory captures this fixture, which must therefore outlive its
        // use.
        a.backendFactory = [this](const Session& session) -> std::shared_ptr<AgentBackend> {
            auto backend = std::make_shared<ScriptedBackend>();
            backend->failStart = failFirstTurn;
            backends[session.id] = backend;
            return backend;
        };
        return a;
    }
    bool failFirstTurn = false;
    // Expects the map of backends to be empty, so a test in which one was built must clear it
    // first. The project's repository should be back to its checkout on main and nothing more.
    void expectNothingLeft(const Project& p) {
        EXPECT_TRUE(onMainValue([&] { return state().controllers().empty(); }));
        EXPECT_TRUE(onMainValue([&] { return state().summaries().empty(); }));
        EXPECT_TRUE(onMainValue([&] { return chats().sessionsCreatedThisRun().empty(); }));
        EXPECT_TRUE(database->loadAllSessions().empty());
        EXPECT_TRUE(backends.empty());
        EXPECT_EQ(split(git(p.rootPath, {"worktree", "list", "--porcelain"}))[0], "worktree " + p.rootPath);
        // Three lines describe one worktree, so 3 means that the checkout is the only one left.
        EXPECT_EQ(split(git(p.rootPath, {"worktree", "list", "--porcelain"})).size(), 3u);
        EXPECT_EQ(listing(fs::path(p.rootPath) / ".morvane" / "worktrees"), std::vector<std::string>{});
        EXPECT_EQ(listing(data / "scratch"), std::vector<std::string>{});
        EXPECT_EQ(branches(p.rootPath), std::vector<std::string>{"main"});
    }
};

TEST_F(FailedCreation, ABadBaseOrARepositoryWithoutCommitsIsReportedAndLeavesNothing) {
    const fs::path empty = tmp / "empty";
    fs::create_directories(empty);
    // Initialised but never committed to: main is named as the current branch, yet there is no
    // commit that a worktree could be cut from.
    git(empty, {"init", "-q", "-b", "main"});
    struct Case {
        const char* label;
        Project project;
        std::string base;
    };
    const std::vector<Case> cases{
        {"missing base branch", project(), "no-such-branch"},
        {"repository without a commit", project("empty", empty), "main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared for each case, or the message of the first could pass for that of the second.
        onMain([&] { state().setLastError(std::nullopt); });
        Chats::StartChatOptions start;
        start.useWorktree = true;
        start.base = GitRef(c.base);
        EXPECT_FALSE(result(chats().startChat(c.project, "hello", start)));
        const auto error = onMainValue([&] { return state().lastError(); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->starts_with("New chat failed: ")) << *error;
        // The message has to name the base, so the user can tell which branch was the trouble.
        EXPECT_NE(error->find(c.base), std::string::npos) << *error;
        EXPECT_TRUE(onMainValue([&] { return state().controllers().empty(); }));
        EXPECT_TRUE(database->loadAllSessions().empty());
        EXPECT_EQ(listing(data / "sessions"), std::vector<std::string>{});
        EXPECT_EQ(listing(fs::path(c.project.rootPath) / ".morvane" / "worktrees"),
                  std::vector<std::string>{});
        // In the repository without commits main does not exist as a branch yet, so no branch is
        // expected at all.
        EXPECT_EQ(branches(c.project.rootPath), c.project.id.rawValue() == "empty"
                                                    ? std::vector<std::string>{}
                                                    : std::vector<std::string>{"main"});
    }
    expectNothingLeft(project());
    EXPECT_FALSE(result(chats().newSession(cases[1].project)));
    // The two entry points word their failures differently, so this prefix is not the one
    // startChat uses.
    EXPECT_TRUE(onMainValue([&] { return state().lastError(); })->starts_with("New session failed: "));
}

TEST_F(FailedCreation, AMissingProjectFolderOrAFailedFirstTurnIsReportedAndLeavesNothing) {
    // The path is never created on disk, which is how a moved or deleted project looks.
    const Project gone = project("gone", tmp / "gone");
    Chats::StartChatOptions start;
    start.useWorktree = true;
    EXPECT_FALSE(result(chats().startChat(gone, "hello", start)));
    EXPECT_EQ(onMainValue([&] { return state().lastError(); }),
              "New chat failed: the project folder \u201c" + gone.rootPath +
                  "\u201d is missing \u2014 it was moved or deleted.");
    expectNothingLeft(project());

    // From here on backends are built with a failing start, so creation gets as far as the first
    // turn and has to be undone from there.
    failFirstTurn = true;
    // In the second round the chat works in the user's own checkout; undoing it must then leave
    // that folder and its branch in place.
    for (const bool useWorktree : {true, false}) {
        SCOPED_TRACE(useWorktree ? "in a worktree" : "in the checkout");
        onMain([&] { state().setLastError(std::nullopt); });
        backends.clear();
        start.useWorktree = useWorktree;
        EXPECT_FALSE(result(chats().startChat(project(), "hello", start)));
        EXPECT_EQ(onMainValue([&] { return state().lastError(); }),
                  "New chat failed: agent: No such file or directory");
        // The chat that failed must not remain as the open one.
        EXPECT_TRUE(onMainValue([&] { return state().openSessionID(); }) == std::nullopt);
        // A backend was built before its turn failed and is still in the map, which
        // expectNothingLeft requires to be empty.
        backends.clear();
        expectNothingLeft(project());
        EXPECT_EQ(listing(data / "sessions"), std::vector<std::string>{});
    }
}

// The transcripts folder is taken by a file, so every creation fails at the transcript, after
// its workspace was made.
class FailedTranscript : public FailedCreation {
protected:
    AppStoreState::Arguments arguments() override {
        auto a = FailedCreation::arguments();
        // The folder goes first so that a plain file can take its name; no transcript folder can
        // then be created beneath it.
        fs::remove_all(data / "sessions");
        gittest::writeFile(data / "sessions", "not a folder");
        return a;
    }
};

TEST_F(FailedTranscript, WhatTheCreationMadeIsRemoved) {
    const Project p = project();
    auto worktree = options("hello");
    worktree.useWorktree = true;
    worktree.startRun = true;
    // Called directly, the creation passes its error on to the caller instead of turning it into
    // lastError.
    EXPECT_THROW(create(p, worktree), std::exception);

    auto scratch = options("hello");
    scratch.ephemeral = true;
    EXPECT_THROW(create(onMainValue([&] { return ephemeralProject(state()); }), scratch), std::exception);
    // The map of backends is not cleared before this, so it also shows that the transcript is
    // written before a backend is built.
    expectNothingLeft(p);

    Project trunk = controlledProject();
    trunk.skerrow = ProjectSkerrow{};
    trunk.skerrow->enabled = true;
    auto inTrunkProject = options("hello");
    inTrunkProject.useWorktree = true;
    EXPECT_THROW(create(trunk, inTrunkProject), std::exception);
    // The trunk was made before the transcript failed, and stays: it is the project's checkout,
    // which the next chat uses.
    EXPECT_TRUE(fs::exists(fs::path(trunk.resolvedTrunkPath()) / ".git"));
    EXPECT_TRUE(onMainValue([&] { return state().summaries().empty(); }));
    EXPECT_TRUE(database->loadAllSessions().empty());
    // The trunk lives elsewhere, so this folder stays empty even though the trunk is kept.
    EXPECT_EQ(listing(fs::path(trunk.rootPath) / ".morvane" / "worktrees"), std::vector<std::string>{});
    EXPECT_TRUE(onMainValue([&] { return state().controllers().empty(); }));
    EXPECT_TRUE(backends.empty());
}

} // namespace
} // namespace morvane
