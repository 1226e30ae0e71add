// The store's side of file locks, built alone over remote access: lock domains and ledger inputs,
// wait records and lock texts, the lock manager's callbacks, the reconciliation loop on a hand
// clock, and the releases at the end of a turn and by hand, with real git where unmerged files
// matter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../Git/GitTestSupport.h"
#include "LocksRig.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/Daveva/DavevaShardStore.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Locks/DavevaLockEvent.h"
#include "MorvaneCore/Locks/DavevaLockLedger.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Locks/DavevaService.h"
#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/Platform/Log.h"

namespace morvane {

// Drives the store's file-lock logic from outside and compares the results with the lock manager,
// chat transcripts, captured log and shared ledger. The struct forwards to members of FileLocks,
// and StoreLocks gives each test a fresh rig with one project inside the Control folder and one
// outside it. A typical test puts chats in the state, takes locks through the manager, runs one
// pass or callback to its end, and then reads what is still held. StoreLockAuthority swaps in a
// rig with a real Daveva service, so the same steps can also be checked against ledger entries
// written in other computers' names. State is touched on the main loop, while coroutines are run
// by the rig until nothing is ready.
struct AppStoreLockTestAccess {
    using Holder = FileLocks::LockWaitInfo::Holder;
    // The calls that return a plain value, such as this one, read the store's state directly, so
    // the tests wrap them in rig->read to be on the main thread. The text builders further down
    // take no FileLocks and can be called from anywhere.
    static std::optional<LockDomain> lockDomain(FileLocks& locks, const Session& session) {
        return locks.lockDomain(session);
    }
    static std::optional<DavevaService::ProjectInput> projectInput(FileLocks& locks,
                                                                   const std::string& uuid) {
        return locks.projectInput(uuid);
    }
    // A forwarder that returns an awaitable is not a coroutine itself: it hands back the one
    // FileLocks made. Such a coroutine does not start until it is awaited or spawned, so calling
    // the forwarder without giving the result to rig->run, rig->result or rig->start does nothing.
    static boost::asio::awaitable<std::optional<DavevaService::ProjectInput>>
    lockLedgerProject(FileLocks& locks, DavevaLockLedgerRecord record) {
        return locks.lockLedgerProject(std::move(record));
    }
    static std::optional<std::string> sessionDevice(FileLocks& locks, std::optional<SessionID> id) {
        return locks.lockLedgerSessionDevice(id);
    }
    static boost::asio::awaitable<std::optional<DavevaService::SessionInput>>
    liveWorktreeSessionInput(FileLocks& locks, std::string branch, DavevaService::ProjectInput project,
                             SessionID excluding) {
        return locks.liveWorktreeSessionInput(std::move(branch), std::move(project), std::move(excluding));
    }
    // Takes the controller directly and not by looking it up, so a test can pass one with or
    // without a worktree and see what is recorded for the given id.
    static boost::asio::awaitable<void> seed(FileLocks& locks, SessionID id,
                                             std::shared_ptr<SessionController> controller,
                                             std::vector<std::string> candidates) {
        return locks.seedMaterializedLockWork(std::move(id), std::move(controller), std::move(candidates));
    }
    static boost::asio::awaitable<std::vector<Holder>> contendedHolders(FileLocks& locks, LockDomain domain,
                                                                        std::vector<std::string> files,
                                                                        SessionID excluding) {
        return locks.contendedHolders(std::move(domain), std::move(files), std::move(excluding));
    }
    static boost::asio::awaitable<bool> takeLockAuthority(FileLocks& locks, std::string projectUUID) {
        return locks.takeLockAuthority(std::move(projectUUID));
    }
    static bool lockAuthorityUnpaired(FileLocks& locks, const std::string& authority) {
        return locks.lockAuthorityUnpaired(authority);
    }
    static std::string lockPathList(const std::vector<std::string>& paths) {
        return FileLocks::lockPathList(paths);
    }
    static std::string holderList(const std::vector<Holder>& holders) {
        return FileLocks::holderList(holders);
    }
    static std::string regroundNotice(const std::vector<std::string>& files, const std::string& diff) {
        return FileLocks::regroundNotice(files, diff);
    }
    // Called directly, this skips the lock manager: a test sees the answer a grant would get
    // without having to queue a request first.
    static boost::asio::awaitable<LockUpdateResult> runUpdateOnGrant(FileLocks& locks, SessionID id,
                                                                     std::vector<std::string> files) {
        return locks.runUpdateOnGrant(std::move(id), std::move(files));
    }
    static boost::asio::awaitable<void> recordLockEvent(FileLocks& locks, SessionID id, LockEvent event) {
        return locks.recordLockEvent(std::move(id), std::move(event));
    }
    static boost::asio::awaitable<bool> lockWaiterIsDead(FileLocks& locks, SessionID id) {
        return locks.lockWaiterIsDead(std::move(id));
    }
    static boost::asio::awaitable<bool> fenceSatisfied(FileLocks& locks, std::vector<DavevaHead> heads) {
        return locks.davevaLockFenceSatisfied(std::move(heads));
    }
    static boost::asio::awaitable<void> appendLedger(FileLocks& locks, DavevaLockLedgerRecord record) {
        return locks.appendLockLedgerRecord(std::move(record));
    }
    static boost::asio::awaitable<void> installCallbacks(FileLocks& locks) {
        return locks.installLockManagerCallbacks();
    }
    // One pass, run at once. The loop that repeats it on the clock is started separately with
    // startLockReconcileIfNeeded, so a test that calls this needs no clock steps.
    static boost::asio::awaitable<void> reconcileLocks(FileLocks& locks) { return locks.reconcileLocks(); }
    static boost::asio::awaitable<void> releaseCompleted(FileLocks& locks, SessionID id) {
        return locks.releaseCompletedSessionLocks(std::move(id));
    }
};

namespace {

using namespace gittest;
using testing::LocksRig;
using LockAccess = AppStoreLockTestAccess;
using Holder = FileLocks::LockWaitInfo::Holder;

class StoreLocks : public GitTest {
protected:
    // The order matters: the base fixture supplies `home` and `tmp`, the repository must exist
    // before a worktree is cut from it, and the rig must exist before the projects can be put in
    // its state.
    void SetUp() override {
        GitTest::SetUp();
        // The Control folder is the one under HOME, which the git fixture points into its folder.
        appRoot = home / ".morvane" / "control" / "App";
        makeRepo(appRoot);
        fs::create_directories(tmp / "outside");
        rig = std::make_unique<LocksRig>();
        app = LocksRig::project("app", "App", appRoot.string());
        outside = LocksRig::project("outside", "Outside", (tmp / "outside").string());
        // Both the map by id and the ordered list are filled, so code that looks a project up and
        // code that walks the projects see the same two.
        rig->onMain([&] {
            state().setProjectsByID({{app.id, app}, {outside.id, outside}});
            state().setProjects({app, outside});
        });
    }
    // Undoes SetUp in reverse: the rig with its controllers goes while the base fixture's folders,
    // which the chats' worktrees lie in, are still set up.
    void TearDown() override {
        rig.reset();
        GitTest::TearDown();
    }

    AppStoreState& state() { return rig->state(); }
    FileLocks& fileLocks() { return rig->fileLocks(); }
    // Returns a shared pointer, so a test can keep the manager alive after the state that handed
    // it out is gone. The pointer is fetched on the main thread, but the manager's own coroutines
    // are started from the test.
    std::shared_ptr<DavevaLockManager> locks() {
        return rig->read([&] { return state().lockManager(); });
    }

    // A chat of `app` unless told otherwise, with a controller in the state.
    std::shared_ptr<SessionController> addChat(const Session& session,
                                               std::optional<Worktree> tree = std::nullopt,
                                               std::shared_ptr<WorktreeManaging> manager = nullptr) {
        // The controller is given `app` even when the session names another project. Tests with a
        // chat of "outside" therefore depend on the lock code going by the session's projectID.
        // The transcript is left out because the rig fills it in, and the fixed time is the same
        // one the rig's state uses.
        return rig->addController({.session = session,
                                   .backend = std::make_shared<testing::IdleBackend>(),
                                   .worktreeManager = std::move(manager),
                                   .project = app,
                                   .worktree = std::move(tree),
                                   .metadataStore = nullptr,
                                   .now = [] { return Date::fromReferenceSeconds(800000000); }});
    }
    static Session chat(const std::string& id, const std::string& project = "app") {
        return testing::chatRecord(id, project);
    }

    // For locks that must be free. ASSERT_EQ in a helper leaves the helper and not the test, so
    // after a refused lock the test runs on with a failure already recorded under this chat's id.
    void hold(const std::string& id, std::vector<std::string> paths, const std::string& domain = "main") {
        const AcquireOutcome outcome =
            rig->result(locks()->acquire(SessionID(id), LockDomain{domain}, paths));
        ASSERT_EQ(outcome.kind, AcquireOutcome::Kind::granted) << id;
    }
    // A request that has to wait; its outcome arrives in the returned slot.
    std::shared_ptr<std::optional<AcquireOutcome>>
    request(const std::string& id, std::vector<std::string> paths, const std::string& domain = "main") {
        // Started but not waited for, since waiting for a blocked request would never end.
        // Draining lets it get as far as the queue. The slot is a shared pointer to an optional:
        // `*outcome` is empty while the request waits, and is filled when a later step grants or
        // cancels it.
        auto outcome = rig->start(locks()->acquire(SessionID(id), LockDomain{domain}, std::move(paths)));
        rig->drain();
        return outcome;
    }
    // Asks by chat and not by domain. An empty list is how the tests recognise a chat that lost
    // everything, as well as one that never held a lock.
    std::vector<std::string> held(const std::string& id) {
        return rig->result(locks()->heldPaths(SessionID(id)));
    }
    void reconcile() { rig->run(LockAccess::reconcileLocks(fileLocks())); }

    // The lock lines of a chat's transcript, as text.
    std::vector<std::string> lockLines(const std::shared_ptr<SessionController>& controller) {
        // Picks out the notes flagged as lock events, so ordinary notes in the same transcript do
        // not disturb a comparison of the whole list.
        std::vector<std::string> lines;
        for (const auto& event : rig->result(controller->transcriptSoFar())) {
            const auto* note = event.kind.payloadIf<kind::Note>();
            if (note && note->lockEvent) lines.push_back(note->text);
        }
        return lines;
    }

    // A worktree of `app` for the chat, cut from main, with `changed` committed in it.
    std::pair<Worktree, std::shared_ptr<GitWorktreeManager>>
    worktreeWith(const std::string& id, const std::vector<std::string>& changed) {
        // The manager is returned with the tree because the chat's controller needs both to answer
        // which files changed. Each path is committed on the chat's own branch, with the chat's id
        // in the text so that it differs from main, and so counts as unmerged until that branch is
        // merged.
        auto manager = std::make_shared<GitWorktreeManager>(GitRunner());
        Worktree tree = manager->create(SessionID(id), app, GitRef("main"), id);
        for (const auto& path : changed)
            commitFile(tree.path, path, id + " changed " + path + "\n", "change " + path);
        return {tree, manager};
    }

    fs::path appRoot;
    Project app;
    Project outside;
    std::unique_ptr<LocksRig> rig;
};

// --- Lock texts and wait records -----------------------------------------------------------

TEST_F(StoreLocks, LockTextsListPathsAndHoldersAndNameWhatARegroundingChanged) {
    struct PathCase {
        std::vector<std::string> paths;
        std::string text;
    };
    // At most three paths are spelled out and the rest are counted: four paths give three names
    // and "+1 more", five give "+2 more". Exactly three must not get a counter.
    const std::vector<PathCase> paths{
        {{}, "no files"},
        {{"a"}, "a"},
        {{"a", "b", "c"}, "a, b, c"},
        {{"a", "b", "c", "d"}, "a, b, c +1 more"},
        {{"a", "b", "c", "d", "e"}, "a, b, c +2 more"},
    };
    for (const auto& c : paths)
        EXPECT_EQ(LockAccess::lockPathList(c.paths), c.text);

    EXPECT_EQ(LockAccess::holderList({}), "another active chat");
    EXPECT_EQ(LockAccess::holderList({{SessionID("a"), "A"}, {SessionID("b"), "another chat"}}),
              "\u201cA\u201d, \u201canother chat\u201d");

    // Both forms of the notice share this opening word for word, so it is kept once here and the
    // two checks below differ in their endings alone.
    const std::string opening =
        "Your edit was not applied. Before granting the lock, Morvane merged upstream changes into your "
        "worktree and a file you're editing changed on disk. This is expected and recoverable \u2014 do not "
        "stop or report a failure. Re-read the affected region (the up-to-date file is already on disk) and "
        "re-issue your edit against the new content. The lock is held, so the retry proceeds "
        "immediately.\n\n";
    // When there is a diff it is shown in a fenced block and the file list is not used: "a.txt" is
    // passed here but does not appear in the expected text.
    EXPECT_EQ(LockAccess::regroundNotice({"a.txt"}, "-1\n+2"),
              opening + "What changed:\n```diff\n-1\n+2\n```");
    // Without a diff the chat has nothing to compare, so the notice names the files it has to read
    // again.
    EXPECT_EQ(LockAccess::regroundNotice({"a.txt", "b/c.txt"}, ""),
              opening + "Changed file(s) to re-read before editing: a.txt, b/c.txt");
}

// These holders have no controllers: the lock manager supplies who holds what, and the state's
// summaries supply the titles. That is why a holder missing from the summaries can still be
// reported, under the general name.
TEST_F(StoreLocks, ContendedHoldersAreTheOtherChatsHoldingOverlappingPathsWithTheirTitles) {
    hold("titled", {"lib"});
    hold("untitled", {"src/a"});
    hold("unlisted", {"docs/readme.md"});
    hold("elsewhere", {"lib/a.txt", "src/ab"}, "feature"); // another domain never contends
    rig->onMain([&] {
        Session titled = chat("titled");
        titled.title = "Refactor";
        Session untitled = chat("untitled");
        untitled.title = "";
        state().setSummaries({SessionSummary(titled, 0, std::nullopt, std::nullopt),
                              SessionSummary(untitled, 0, std::nullopt, std::nullopt)});
    });

    const Holder refactor{SessionID("titled"), "Refactor"};
    const Holder untitled{SessionID("untitled"), "another chat"}; // its row has no title
    const Holder unlisted{SessionID("unlisted"), "another chat"}; // it has no row
    struct Case {
        std::vector<std::string> files;
        std::vector<Holder> holders;
    };
    // The "elsewhere" chat holds lib/a.txt and src/ab in the "feature" domain, so the first and
    // fourth rows would each gain a holder if domains were mixed up.
    const std::vector<Case> cases{
        // A held folder contends with what lies beneath it, and a file with its folders.
        {{"lib/a.txt"}, {refactor}},
        {{"src"}, {untitled}},
        {{"src/a/x.txt"}, {untitled}},
        // src/a does not contend with src/ab.
        {{"src/ab"}, {}},
        {{"docs/readme.md", "lib", "src/a"}, {refactor, unlisted, untitled}},
        {{"other.txt"}, {}},
    };
    for (const auto& c : cases) {
        auto holders = rig->result(
            LockAccess::contendedHolders(fileLocks(), LockDomain{"main"}, c.files, SessionID("x")));
        // The order of the holders is not part of the promise, so they are sorted by chat id
        // before comparing. In the fifth row that gives titled, unlisted, untitled, as "unl" sorts
        // before "unt".
        std::sort(holders.begin(), holders.end(),
                  [](const Holder& a, const Holder& b) { return a.sessionID < b.sessionID; });
        EXPECT_EQ(holders, c.holders) << ::testing::PrintToString(c.files);
    }
    // The asking chat is never its own holder.
    EXPECT_TRUE(rig->result(LockAccess::contendedHolders(fileLocks(), LockDomain{"main"}, {"lib"},
                                                         SessionID("titled")))
                    .empty());
}

// --- Lock domains and ledger inputs -------------------------------------------------------

TEST_F(StoreLocks, ChatsLockInTheirRootRefElseParentElseTheDefaultBranchOfAControlProject) {
    // A root that reaches the Control folder through a symbolic link counts; a sibling whose name
    // merely starts like the Control folder does not.
    fs::create_symlink(appRoot, tmp / "linked");
    fs::create_directories(home / ".morvane" / "controlled");
    const Project linked = LocksRig::project("linked", "Linked", (tmp / "linked").string());
    const Project lookalike =
        LocksRig::project("lookalike", "Lookalike", (home / ".morvane" / "controlled").string());
    rig->onMain([&] {
        // The two extra projects go into the map by id and not into the ordered list, which is
        // enough for the lookup that starts from a session's project id.
        state().modifyProjectsByID([&](auto& all) {
            all[linked.id] = linked;
            all[lookalike.id] = lookalike;
        });
    });

    struct Case {
        std::string project;
        std::optional<std::string> rootRef;
        std::optional<std::string> parentRef;
        std::optional<std::string> domain;
    };
    // The first row sets both refs and expects the root's, the second falls to the parent and the
    // third to the project's default branch. The last three rows set refs as well and still expect
    // no domain, which shows that the project is judged before the refs are looked at.
    const std::vector<Case> cases{
        {"app", "feature/x", "main", "feature/x"},
        {"app", std::nullopt, "develop", "develop"},
        {"app", std::nullopt, std::nullopt, "main"},
        {"linked", std::nullopt, std::nullopt, "main"},
        {"lookalike", "x", "y", std::nullopt},
        {"outside", "x", "y", std::nullopt},
        {"gone", "x", "y", std::nullopt},
    };
    for (const auto& c : cases) {
        Session s = chat("c", c.project);
        s.rootRef = c.rootRef;
        s.parentRef = c.parentRef;
        const auto domain = rig->read([&] { return LockAccess::lockDomain(fileLocks(), s); });
        // Compared as optional text, so that "no domain" and a domain with an empty name stay
        // different results.
        EXPECT_EQ(domain ? std::optional<std::string>(domain->ref) : std::nullopt, c.domain) << c.project;
    }

    // A project identifier that is no UUID is named by the UUID every Mac derives from it;
    // projects outside the Control folder are never named.
    const std::string derived = DavevaService::derivedUUID("app");
    const auto input = rig->read([&] { return LockAccess::projectInput(fileLocks(), derived); });
    ASSERT_TRUE(input);
    EXPECT_EQ(input->rootPath, appRoot.string());
    EXPECT_EQ(input->defaultBranch, "main");
    EXPECT_FALSE(rig->read(
        [&] { return LockAccess::projectInput(fileLocks(), DavevaService::derivedUUID("outside")); }));
}

// A ledger record names a domain and perhaps a chat, but no project, so the project has to be
// found. The rows follow the order of the search: the local chat, the chat known from another
// computer, then whichever live chat locks in the record's domain.
TEST_F(StoreLocks, LedgerRecordsBelongToTheirChatsProjectOrToTheLiveChatLockingInTheirDomain) {
    Session local = chat("local");
    // This makes "develop" the local chat's lock domain. The rows for an unknown chat and for no
    // chat find the project through it, while "nobody-uses" matches no live chat and finds none.
    local.parentRef = "develop";
    addChat(local);
    Session away = chat("away", "outside");
    addChat(away);
    rig->onMain([&] {
        state().setRemoteLockSessions({{SessionID("remote"), {"mac-2", DavevaService::derivedUUID("app")}}});
    });

    const std::string appUUID = DavevaService::derivedUUID("app");
    struct Case {
        std::optional<std::string> session;
        std::string domain;
        std::optional<std::string> uuid;
    };
    // The second row matters most: "away" is a known chat, so the search stops at its project
    // outside the Control folder and does not go on to "local", although that chat does lock in
    // "develop".
    const std::vector<Case> cases{
        {"local", "anything", appUUID},    // the chat's own project; the domain is not compared
        {"away", "develop", std::nullopt}, // a chat outside the Control folder writes nothing
        {"remote", "whatever", appUUID},   // another computer's chat: the project it named
        {"stranger", "develop", appUUID},  // unknown chat: the live chat locking in that domain
        {std::nullopt, "develop", appUUID}, {std::nullopt, "nobody-uses", std::nullopt},
    };
    for (const auto& c : cases) {
        DavevaLockLedgerRecord record;
        record.domain = LockDomain{c.domain};
        // The session stays unset for the rows without one, which is a different case from a
        // session id that nobody knows.
        if (c.session) record.session = SessionID(*c.session);
        const auto project = rig->result(LockAccess::lockLedgerProject(fileLocks(), record));
        EXPECT_EQ(project ? std::optional<std::string>(project->uuid) : std::nullopt, c.uuid)
            << c.session.value_or("none") << " " << c.domain;
    }

    // A device is reported just for a chat listed among the remote lock sessions. A local chat and
    // a missing id both give none.
    EXPECT_EQ(rig->read([&] { return LockAccess::sessionDevice(fileLocks(), SessionID("remote")); }),
              "mac-2");
    EXPECT_EQ(rig->read([&] { return LockAccess::sessionDevice(fileLocks(), SessionID("local")); }),
              std::nullopt);
    EXPECT_EQ(rig->read([&] { return LockAccess::sessionDevice(fileLocks(), std::nullopt); }), std::nullopt);
}

TEST_F(StoreLocks, TheLiveChatOfABranchIsTheFirstRunningUnarchivedOneWithAWorktree) {
    // Starts as a chat that would be chosen. Each variant below then breaks a single condition, so
    // a wrong choice points straight at the check that failed.
    auto onBranch = [](const std::string& id) {
        Session s = chat(id);
        s.branch = "morvane/shared";
        s.worktreePath = "/w/" + id;
        s.baseSHA = "abc";
        s.status = SessionStatus::running;
        return s;
    };
    Session finished = onBranch("a-finished");
    finished.status = SessionStatus::finished;
    Session archived = onBranch("b-archived");
    archived.archived = true;
    Session moving = onBranch("c-moving");
    Session noTree = onBranch("d-no-tree");
    noTree.worktreePath = "";
    Session other = onBranch("e-other-project");
    // The controller still carries `app`, so this chat is passed over because of the session's own
    // project id.
    other.projectID = ProjectID("outside");
    Session excluded = onBranch("f-excluded");
    // The ids are in alphabetical order and are added in that order, so "g-live" comes before
    // "h-live" whether controllers are walked by id or by insertion. The second live chat is there
    // to show that the first match wins.
    for (const auto& s :
         {finished, archived, moving, noTree, other, excluded, onBranch("g-live"), onBranch("h-live")})
        addChat(s);
    // Being in transfer is kept in the store's state and not in the session record, so it cannot
    // be set in the chat itself.
    rig->onMain([&] { state().setTransferringSessions({SessionID("c-moving")}); });

    const auto project =
        *rig->read([&] { return LockAccess::projectInput(fileLocks(), DavevaService::derivedUUID("app")); });
    // The excluded chat meets the other conditions and comes before "g-live", so it would be the
    // answer if the exclusion were ignored.
    const auto found = rig->result(LockAccess::liveWorktreeSessionInput(fileLocks(), "morvane/shared",
                                                                        project, SessionID("f-excluded")));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sessionID, "g-live");
    EXPECT_EQ(found->worktreePath, "/w/g-live");
    EXPECT_EQ(found->baseSHA, "abc");
    EXPECT_EQ(found->project.uuid, project.uuid);
    EXPECT_FALSE(rig->result(
        LockAccess::liveWorktreeSessionInput(fileLocks(), "morvane/none", project, SessionID("x"))));
}

TEST_F(StoreLocks, AGrantRemembersTheGrantedPathsTheChatAlreadyChangedOnRealGit) {
    // The worktree changed b and c while the grant covers a and b, so the overlap, b, is what must
    // be remembered. c is changed but not granted, and a is granted but not changed.
    auto [tree, manager] = worktreeWith("seeded", {"b", "c"});
    auto controller = addChat(chat("seeded"), tree, manager);
    rig->run(LockAccess::seed(fileLocks(), SessionID("seeded"), controller, {"a", "b"}));
    EXPECT_EQ(rig->read([&] { return fileLocks().materializedLockWork(); }),
              (std::map<SessionID, std::set<std::string>>{{SessionID("seeded"), {"b"}}}));

    // Nothing changed among the candidates, or no worktree: nothing is recorded.
    auto bare = addChat(chat("bare"));
    rig->run(LockAccess::seed(fileLocks(), SessionID("bare"), bare, {"b"}));
    rig->run(LockAccess::seed(fileLocks(), SessionID("seeded"), controller, {"a"}));
    // One entry means that "bare" did not get an empty set of its own, and that the second call
    // for "seeded", which found nothing, did not remove what was recorded before.
    EXPECT_EQ(rig->read([&] { return fileLocks().materializedLockWork().size(); }), 1u);
}

// --- Lock manager callbacks ---------------------------------------------------------------

TEST_F(StoreLocks, LockLinesNameThePathsAndTheEditThatAskedAndReleasesTrimTheChangedPaths) {
    auto controller = addChat(chat("writer"));
    // Both tables are filled by hand: the edits normally come from tool calls and the changed
    // paths from grants, and neither happens here. The events are also passed straight to the
    // recorder, so no lock is really taken.
    rig->onMain([&] {
        fileLocks().stateForTesting().setEditToolUseByPath(
            {{SessionID("writer"), {{"c", "tool-c"}, {"d", "tool-d"}}}});
        fileLocks().stateForTesting().setMaterializedLockWork(
            {{SessionID("writer"), {"a", "b"}}, {SessionID("gone"), {"x"}}});
    });
    const std::vector<std::string> five{"a", "b", "c", "d", "e"};
    // Of the five paths a and b have no edit, so the line is tied to c's tool call. The text
    // shortens the list to three names and a counter, while the structured lock data in the note
    // keeps all five.
    rig->run(LockAccess::recordLockEvent(fileLocks(), SessionID("writer"), {LockEvent::Kind::waiting, five}));
    rig->run(LockAccess::recordLockEvent(fileLocks(), SessionID("writer"), {LockEvent::Kind::acquired, {}}));
    // Takes a and c away from the recorded {a, b}, leaving {b}. c was never recorded and is simply
    // passed over, although it does have an edit, which shows that a release line is not tied to
    // one.
    rig->run(LockAccess::recordLockEvent(fileLocks(), SessionID("writer"),
                                         {LockEvent::Kind::released, {"a", "c"}}));
    // A chat without a controller gets no line, but its record is trimmed all the same.
    rig->run(LockAccess::recordLockEvent(fileLocks(), SessionID("gone"), {LockEvent::Kind::released, {"x"}}));

    std::vector<NoteEvent> notes;
    for (const auto& event : rig->result(controller->transcriptSoFar()))
        if (const auto* note = event.kind.payloadIf<kind::Note>(); note && note->lockEvent)
            notes.push_back(*note);
    // One note for each of the writer's three events, in the order they were recorded.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].text, "Waiting for a lock on a, b, c +2 more\u2026");
    EXPECT_EQ(notes[0].icon, "hourglass");
    EXPECT_EQ(notes[0].toolCallID, "tool-c"); // the first path, in event order, with an edit
    ASSERT_TRUE(notes[0].lock);
    EXPECT_EQ(notes[0].lock->state, NoteLock::State::waiting);
    EXPECT_EQ(notes[0].lock->paths, five);
    EXPECT_EQ(notes[1].text, "Lock acquired on no files.");
    EXPECT_EQ(notes[1].icon, "lock.fill");
    EXPECT_EQ(notes[1].toolCallID, std::nullopt);
    EXPECT_EQ(notes[2].text, "Lock released on a, c.");
    EXPECT_EQ(notes[2].icon, "lock.open");
    EXPECT_EQ(notes[2].toolCallID, std::nullopt); // never on a release
    // The entry for "gone" had x as its single path and has disappeared from the map, so an
    // emptied set is removed and not kept as an empty entry.
    EXPECT_EQ(rig->read([&] { return fileLocks().materializedLockWork(); }),
              (std::map<SessionID, std::set<std::string>>{{SessionID("writer"), {"b"}}}));
}

TEST_F(StoreLocks, AWaiterIsDeadOnceItsChatIsGoneEndedOrArchivedUnlessAnotherMacKeepsIt) {
    struct Case {
        std::string id;
        SessionStatus status;
        bool archived;
        bool controller;
        bool dead;
    };
    // A chat that waits for input is alive, an ended or archived one is not, and a missing
    // controller counts as gone. The last row is finished, archived and has a controller, yet
    // stays alive, because being listed as another computer's chat is decided before any of that.
    const std::vector<Case> cases{
        {"waiting", SessionStatus::awaitingInput, false, true, false},
        {"running-archived", SessionStatus::running, true, true, true},
        {"finished", SessionStatus::finished, false, true, true},
        {"interrupted", SessionStatus::interrupted, false, true, true},
        {"error", SessionStatus::error, false, true, true},
        {"no-controller", SessionStatus::running, false, false, true},
        {"remote", SessionStatus::finished, true, true, false},
    };
    for (const auto& c : cases) {
        Session s = chat(c.id);
        s.status = c.status;
        s.archived = c.archived;
        if (c.controller) addChat(s);
    }
    // The entry's project text is arbitrary here: for this question it is enough that the chat is
    // listed at all.
    rig->onMain([&] { state().setRemoteLockSessions({{SessionID("remote"), {"mac-2", "U"}}}); });
    for (const auto& c : cases)
        EXPECT_EQ(rig->result(LockAccess::lockWaiterIsDead(fileLocks(), SessionID(c.id))), c.dead) << c.id;

    // A grant without a controller goes ahead unchanged; a trunk chat's grant asks the trunk,
    // which cannot read a trunk that was never made and so reports nothing new; the fence
    // confirms only a release without heads.
    EXPECT_EQ(rig->result(LockAccess::runUpdateOnGrant(fileLocks(), SessionID("nobody"), {"a"})),
              LockUpdateResult{});
    Session trunk = chat("trunk");
    // Working in the trunk's own path is what makes this a trunk chat; its session has no other
    // mark. The path is computed from the project and nothing is created there.
    trunk.worktreePath = app.resolvedTrunkPath();
    addChat(trunk);
    EXPECT_EQ(rig->result(LockAccess::runUpdateOnGrant(fileLocks(), SessionID("trunk"), {"a"})),
              LockUpdateResult{});
    EXPECT_TRUE(rig->result(LockAccess::fenceSatisfied(fileLocks(), {})));
    // A default head names no snapshot that could have arrived, so the fence has to stay up. The
    // empty list above has nothing to wait for.
    EXPECT_FALSE(rig->result(LockAccess::fenceSatisfied(fileLocks(), {DavevaHead{}})));
    // With the snapshot producer stopped a ledger record is dropped without a word.
    rig->run(LockAccess::appendLedger(fileLocks(), DavevaLockLedgerRecord{}));
}

TEST_F(StoreLocks, AnArchivedWaiterIsReapedAndTheWaitIsNotedInItsTranscript) {
    // Installed before any lock is asked for: the manager knows nothing of chats, so both the line
    // in the transcript and the question whether a waiter is dead go through these callbacks.
    rig->run(LockAccess::installCallbacks(fileLocks()));
    addChat(chat("holder"));
    Session archived = chat("archived");
    auto waiterController = addChat(archived);
    hold("holder", {"shared.txt"});
    auto outcome = request("archived", {"shared.txt"});
    // The slot is empty, so the request is queued behind the holder. Had it been settled already,
    // archiving the chat would prove nothing.
    EXPECT_FALSE(*outcome);
    EXPECT_THAT(lockLines(waiterController),
                ::testing::ElementsAre("Waiting for a lock on shared.txt\u2026"));

    // The chat is put away while it waits: the next grant pass drops it.
    rig->run(waiterController->setArchived(true));
    // The holder has let go of nothing, so the pass cannot grant the request. It can end only
    // because the waiter is now found dead.
    rig->run(locks()->poll(LockDomain{"main"}));
    ASSERT_TRUE(*outcome);
    EXPECT_EQ((*outcome)->kind, AcquireOutcome::Kind::cancelled);
    EXPECT_EQ(held("holder"), std::vector<std::string>{"shared.txt"});
}

TEST_F(StoreLocks, CallbacksOfAStoreThatIsGoneGiveTheNeutralAnswers) {
    rig->run(LockAccess::installCallbacks(fileLocks()));
    // The manager is fetched before the state is dropped, since afterwards there is no state to
    // ask. It lives on with callbacks whose store no longer exists, so each of them has to answer
    // without it.
    auto manager = locks();
    rig->dropState();

    // The grant is clean, the dead-waiter check drops the waiter, the fence lets go.
    const AcquireOutcome first = rig->result(manager->acquire(SessionID("a"), LockDomain{"main"}, {"x"}));
    EXPECT_EQ(first.kind, AcquireOutcome::Kind::granted);
    // x is held by "a", so this request queues. The pass then asks whether "b" is dead, and with
    // no store left the answer is yes, which keeps a waiter from hanging forever.
    auto waiting = rig->start(manager->acquire(SessionID("b"), LockDomain{"main"}, {"x"}));
    rig->drain();
    rig->run(manager->poll(LockDomain{"main"}));
    ASSERT_TRUE(*waiting);
    EXPECT_EQ((*waiting)->kind, AcquireOutcome::Kind::cancelled);

    // A release behind a head keeps its path closed until that head has arrived. A live store
    // would refuse to confirm an unknown head, but with the store gone nobody could ever confirm
    // it, so the fence must open.
    DavevaHead head;
    head.snapshotSeq = 7;
    rig->run(manager->release(SessionID("a"), {"x"}, {head}));
    // Lets the manager finish the ledger work it still has queued before its state is read;
    // otherwise the two checks below could look too early.
    rig->run(manager->ledgerQuiesce());
    EXPECT_TRUE(rig->result(manager->allReleasingPaths()).empty());
    EXPECT_TRUE(rig->result(manager->isIdle()));
}

// --- Reconciliation -----------------------------------------------------------------------

TEST_F(StoreLocks, TheLoopSleepsWhileNothingIsLockedAndPassesEveryThreeSecondsOtherwise) {
    // This record works as a pass detector: no request in the manager stands behind it, so the
    // first pass drops it. A count of 1 therefore means that no pass has run yet, and 0 that one
    // has.
    const SessionID stale("stale-waiter");
    rig->onMain([&] {
        fileLocks().stateForTesting().setLockWaits(
            {{stale, FileLocks::LockWaitInfo{{"a"}, {}, Date::fromReferenceSeconds(1)}}});
        fileLocks().startLockReconcileIfNeeded();
        fileLocks().startLockReconcileIfNeeded(); // a second start changes nothing
    });
    auto waits = [&] { return rig->read([&] { return fileLocks().lockWaits().size(); }); };

    // Parked: no pass however long nothing is locked.
    rig->advance(30);
    EXPECT_EQ(waits(), 1u);
    // No sleeper on the clock means that the loop is parked waiting for a lock and does not wake
    // up at intervals to look.
    EXPECT_EQ(rig->clock->sleeperCount(), 0u);

    // A lock wakes it; the first pass comes 3 seconds later.
    hold("no-controller", {"a"});
    rig->advance(2);
    EXPECT_EQ(waits(), 1u);
    EXPECT_EQ(held("no-controller"), std::vector<std::string>{"a"});
    rig->advance(1);
    EXPECT_EQ(waits(), 0u);
    EXPECT_TRUE(held("no-controller").empty());
    // Idle again, it parks.
    rig->advance(30);
    EXPECT_EQ(rig->clock->sleeperCount(), 0u);
}

// a holds x and wants y, b holds y and wants x, so neither request can be granted until somebody
// gives way.
TEST_F(StoreLocks, ADeadlockedPairIsMirroredUntilOneIsReleasedByHand) {
    addChat(chat("a"));
    addChat(chat("b"));
    hold("a", {"x"});
    hold("b", {"y"});
    auto aWaits = request("a", {"y"});
    auto bWaits = request("b", {"x"});
    // The manager's callbacks are not installed in this test, so the store's wait records are
    // written by hand to match the two requests. The third, for "c", has no request behind it, and
    // the pass has to drop it: three records become two.
    rig->onMain([&] {
        fileLocks().stateForTesting().setLockWaits(
            {{SessionID("a"), {{"y"}, {}, Date::fromReferenceSeconds(1)}},
             {SessionID("b"), {{"x"}, {}, Date::fromReferenceSeconds(1)}},
             {SessionID("c"), {{"z"}, {}, Date::fromReferenceSeconds(1)}}});
    });
    // Set up just before the pass whose messages are checked, so that those messages are captured.
    CapturedLog log;
    reconcile();
    // Chats without their own worktree keep their locks; the pass only mirrors the cycle.
    const std::set<SessionID> both{SessionID("a"), SessionID("b")};
    EXPECT_EQ(rig->read([&] { return fileLocks().deadlockedSessions(); }), both);
    EXPECT_EQ(rig->read([&] { return fileLocks().sessionsWaitingForAccess(); }), both);
    EXPECT_EQ(rig->read([&] { return fileLocks().lockWaits().size(); }), 2u);
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const LogRecord& r) {
        return r.message == "LOCKTRACE reconcile skip(worktree-less) session=a held=x";
    }));

    // Releasing a does two things at once: its own request for y is cancelled, and x becomes free,
    // so b's waiting request is granted without another pass.
    rig->run(fileLocks().forceReleaseLocks(SessionID("a")));
    ASSERT_TRUE(*aWaits);
    EXPECT_EQ((*aWaits)->kind, AcquireOutcome::Kind::cancelled);
    ASSERT_TRUE(*bWaits);
    EXPECT_EQ((*bWaits)->kind, AcquireOutcome::Kind::granted);
    // b took y first and x second, so the expected order is by path and not by the time of the
    // grant.
    EXPECT_EQ(held("b"), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(held("a").empty());

    // The deadlock sets are copies made by a pass and do not follow the manager on their own, so
    // another pass is needed before they can be seen to empty.
    reconcile();
    EXPECT_TRUE(rig->read([&] { return fileLocks().deadlockedSessions(); }).empty());
    EXPECT_TRUE(rig->read([&] { return fileLocks().sessionsWaitingForAccess(); }).empty());
    EXPECT_TRUE(rig->read([&] { return fileLocks().lockWaits(); }).empty());
    EXPECT_FALSE(fileLocks().locksForceReleased(SessionID("a")));
}

TEST_F(StoreLocks, EndedArchivedGoneAndStaleFavouriteChatsLoseTheirLocks) {
    // The same moment the rig's state reports as now, so that updatedAgo is the true age of a chat
    // when the pass measures it.
    const double now = 800000000;
    struct Case {
        std::string id;
        SessionStatus status;
        bool archived;
        bool favorite;
        double updatedAgo; // seconds
        bool released;
    };
    // With the idle limit of 3600 seconds set below, a favourite last touched 7200 seconds ago is
    // stale and one touched 600 seconds ago is not. Two rows are as old and keep their locks: one
    // is no favourite, the other is still running.
    const std::vector<Case> cases{
        {"finished", SessionStatus::finished, false, false, 0, true},
        {"interrupted", SessionStatus::interrupted, false, false, 0, true},
        {"error", SessionStatus::error, false, false, 0, true},
        {"archived", SessionStatus::running, true, false, 0, true},
        {"stale-favorite", SessionStatus::awaitingInput, false, true, 7200, true},
        {"fresh-favorite", SessionStatus::awaitingInput, false, true, 600, false},
        {"stale-plain", SessionStatus::awaitingInput, false, false, 7200, false},
        {"stale-favorite-working", SessionStatus::running, false, true, 7200, false},
    };
    for (const auto& c : cases) {
        Session s = chat(c.id);
        s.status = c.status;
        s.archived = c.archived;
        s.favorite = c.favorite;
        s.lastTurnDisposition = TurnDisposition::completed;
        s.updatedAt = Date::fromReferenceSeconds(now - c.updatedAgo);
        addChat(s);
        // Each chat locks a file of its own, so no hold has to wait for another and every row is
        // judged alone.
        hold(c.id, {c.id + ".txt"});
    }
    // Locked without adding a chat, so the pass finds a holder that has no controller.
    hold("vanished", {"v.txt"});
    rig->onMain([&] {
        state().setAutoArchiveIdleInterval(3600.0);
        // The recorded changed path would normally keep a lock until it is merged. An ended chat
        // loses its locks regardless, and the record has to go with them.
        fileLocks().stateForTesting().setMaterializedLockWork({{SessionID("finished"), {"finished.txt"}}});
    });
    CapturedLog log;
    reconcile();
    for (const auto& c : cases)
        EXPECT_EQ(held(c.id).empty(), c.released) << c.id;
    EXPECT_TRUE(held("vanished").empty());
    EXPECT_TRUE(rig->read([&] { return fileLocks().materializedLockWork(); }).empty());
    std::vector<std::string> lines;
    for (const auto& r : log.records())
        if (r.category == LogCategory::locks) lines.push_back(r.message);
    // The message gives the reason for the release: neither ended nor archived, just stale. The
    // row was released for its age and not by one of the other rules.
    EXPECT_THAT(lines,
                ::testing::Contains("LOCKTRACE reconcile releaseAll(lifecycle terminal=false archived=false "
                                    "staleFavorite=true) session=stale-favorite"));
    EXPECT_THAT(lines, ::testing::Contains(
                           "LOCKTRACE reconcile releaseAll(no-controller) session=vanished held=v.txt"));

    // Without an idle interval no favourite is stale.
    hold("stale-favorite", {"again.txt"});
    // No interval means that idle chats are never put away, so age alone must not cost a chat its
    // locks. The favourite is as old as before, and the new lock survives the pass.
    rig->onMain([&] { state().setAutoArchiveIdleInterval(std::nullopt); });
    reconcile();
    EXPECT_EQ(held("stale-favorite"), std::vector<std::string>{"again.txt"});
}

// The chat holds one path it has changed and one it has not touched yet. A pass must tell "merged"
// from "not started", though neither path differs from the parent in the end; the record of
// changed paths is what tells them apart.
TEST_F(StoreLocks, ChangedPathsAreReleasedOnceMergedIntoTheParentAndOthersStayOnRealGit) {
    auto [tree, manager] = worktreeWith("worker", {"a"});
    Session s = chat("worker");
    s.status = SessionStatus::running;
    addChat(s, tree, manager);
    hold("worker", {"a", "b"});

    CapturedLog log;
    reconcile();
    EXPECT_EQ(held("worker"), (std::vector<std::string>{"a", "b"}));
    // The first pass finds a unmerged and records it. Without that record the later pass could not
    // know that a was ever changed, and would treat it like b.
    EXPECT_EQ(rig->read([&] { return fileLocks().materializedLockWork(); }),
              (std::map<SessionID, std::set<std::string>>{{SessionID("worker"), {"a"}}}));
    std::vector<std::string> lines;
    for (const auto& r : log.records())
        lines.push_back(r.message);
    // The parent ref is logged as nil because the chat has none of its own; the work is still
    // measured, against the project's default branch.
    EXPECT_THAT(lines,
                ::testing::Contains("LOCKTRACE reconcile still-held session=worker parentRef=nil held=a,b "
                                    "unmerged=a materialized=a"));

    // Still unmerged: kept however often the pass runs.
    reconcile();
    EXPECT_EQ(held("worker"), (std::vector<std::string>{"a", "b"}));

    // Merges in the main repository, not in the worktree, so the chat's commit reaches the branch
    // it is compared with.
    git(appRoot, {"merge", "-q", "--no-ff", "-m", "merge worker", tree.branch});
    reconcile();
    // a was recorded and is no longer unmerged, so it is done and released. b was never recorded,
    // so the running chat keeps it for an edit that may still come.
    EXPECT_EQ(held("worker"), std::vector<std::string>{"b"});
    EXPECT_TRUE(rig->read([&] { return fileLocks().materializedLockWork(); }).empty());

    // A worktree whose files cannot be listed keeps everything.
    fs::remove_all(tree.path);
    hold("worker", {"a"});
    reconcile();
    EXPECT_EQ(held("worker"), (std::vector<std::string>{"a", "b"}));
}

// A finished turn is stricter than the pass: a held path without unmerged work is given back even
// if the chat never changed it, since no edit is under way that could still need it.
TEST_F(StoreLocks, ATurnEndKeepsThePathsWithUnmergedWorkOnRealGit) {
    auto [tree, manager] = worktreeWith("turn", {"b"});
    addChat(chat("turn"), tree, manager);
    // b has an unmerged commit, a and c are untouched, so the turn's end gives back a and c and
    // logs both as landed.
    hold("turn", {"a", "b", "c"});
    CapturedLog log;
    rig->run(LockAccess::releaseCompleted(fileLocks(), SessionID("turn")));
    EXPECT_EQ(held("turn"), std::vector<std::string>{"b"});
    std::vector<std::string> lines;
    for (const auto& r : log.records())
        lines.push_back(r.message);
    EXPECT_THAT(lines, ::testing::Contains("LOCKTRACE completion release-landed session=turn landed=a,c"));

    // A second end of turn finds b alone, still unmerged, and changes nothing. The last log record
    // shows that this was decided and not skipped.
    rig->run(LockAccess::releaseCompleted(fileLocks(), SessionID("turn")));
    EXPECT_EQ(held("turn"), std::vector<std::string>{"b"});
    EXPECT_THAT(log.records().back().message,
                "LOCKTRACE completion still-unmerged session=turn held=b unmerged=b");

    // A chat without a worktree gives everything back; one without a controller too.
    addChat(chat("plain"));
    hold("plain", {"p"});
    rig->run(LockAccess::releaseCompleted(fileLocks(), SessionID("plain")));
    EXPECT_TRUE(held("plain").empty());
    hold("gone", {"g"});
    rig->run(LockAccess::releaseCompleted(fileLocks(), SessionID("gone")));
    EXPECT_TRUE(held("gone").empty());
    // The user's release of the open chat, and none without one.
    rig->run(fileLocks().releaseOpenSessionLocks());
    EXPECT_EQ(held("turn"), std::vector<std::string>{"b"});
    rig->onMain([&] { state().setOpenSessionID(SessionID("turn")); });
    // Releasing by hand overrides the protection of unmerged work: b was kept by both turn ends
    // and goes here.
    rig->run(fileLocks().releaseOpenSessionLocks());
    EXPECT_TRUE(held("turn").empty());
}

// --- The lock authority ------------------------------------------------------------------

// The locks over a real content store, where the project's lock ledger is written as the
// computers that share it would write it.
class StoreLockAuthority : public StoreLocks {
protected:
    void SetUp() override {
        StoreLocks::SetUp();
        // The base SetUp has built a rig without a Daveva service, and the service can be supplied
        // only when a rig is built, so the rig is replaced. The first one is dropped before the
        // second is made.
        rig.reset();
        rig = std::make_unique<LocksRig>([root = tmp / "daveva"](boost::asio::any_io_executor blocking) {
            DavevaService::Configuration configuration;
            configuration.root = root;
            configuration.blocking = std::move(blocking);
            // A plain repository: the project takes part, and its ledger can be taken over.
            configuration.probe.shape = [](const std::string&) { return DavevaService::RepoShape{}; };
            return std::make_shared<DavevaService>(std::move(configuration));
        });
        // The new rig has a new, empty state, so the projects set by the base SetUp have to be put
        // in again.
        rig->onMain([&] {
            state().setProjectsByID({{app.id, app}, {outside.id, outside}});
            state().setProjects({app, outside});
        });
        uuid = DavevaService::projectUUID(app.id.rawValue());
        // This first read builds the service. It must come after the rig is complete, because the
        // service runs its work on the rig's blocking loop.
        service = rig->read([&] { return state().davevaService(); });
        // A fatal failure in SetUp keeps the test body from running, so no test starts with a
        // project whose key could not be made ready.
        ASSERT_TRUE(rig->result(service->custodyKeyEnsured({uuid, app.rootPath, "main"})));
    }
    // The service holds an executor of the rig's blocking loop, so the fixture gives up its
    // reference before the base TearDown destroys the rig.
    void TearDown() override {
        service.reset();
        StoreLocks::TearDown();
    }

    // The ledger's next entry, as `owner` writes it.
    DavevaHead writeLedgerAs(const std::string& owner) {
        DavevaLockEvent event;
        event.kind = DavevaLockEvent::Kind::acquired;
        event.domainRef = "main";
        event.sessionID = "chat-1";
        event.deviceID = owner;
        event.paths = {"a.txt"};
        std::shared_ptr<DavevaLockLedger> ledger = service->lockLedger();
        return rig->result(ledger->append(std::move(event), DavevaProjectRef{.uuid = uuid}, owner,
                                          DavevaService::ownerGeneration));
    }
    std::optional<std::string> authority() { return rig->result(fileLocks().remoteLockAuthority(uuid)); }
    // The ledger's next entry as `owner` writes it: `session` of `device` takes `paths`, or,
    // without a session, `owner` takes over the authority.
    DavevaHead writeLedger(const std::string& owner, DavevaLockEvent::Kind kind,
                           std::optional<std::string> session = std::nullopt,
                           std::string device = std::string(), std::vector<std::string> paths = {},
                           std::vector<DavevaHead> requiredHeads = {}) {
        DavevaLockEvent event;
        event.kind = kind;
        // A change of authority concerns the whole project, so such an event carries no domain.
        if (kind != DavevaLockEvent::Kind::authorityChanged) event.domainRef = "main";
        event.sessionID = std::move(session);
        event.deviceID = device.empty() ? owner : std::move(device);
        event.paths = std::move(paths);
        // Left unset when there are none, so an ordinary event has no required heads at all and
        // not an empty list of them.
        if (!requiredHeads.empty()) event.requiredHeads = std::move(requiredHeads);
        std::shared_ptr<DavevaLockLedger> ledger = service->lockLedger();
        return rig->result(ledger->append(std::move(event), DavevaProjectRef{.uuid = uuid}, owner,
                                          DavevaService::ownerGeneration));
    }
    // The table that results from the ledger's entries taken together. The tests compare it with
    // the local lock manager, because a hand-over has to bring both to the same state.
    DavevaLockFold fold() { return rig->result(service->lockLedger()->fold(uuid)); }
    // None until the project's lock stream has its first entry. Comparing two of these heads shows
    // whether anything was written in between.
    std::optional<DavevaHead> ledgerHead() {
        const DavevaShardStore::HeadsTable heads = rig->result(service->store()->heads(uuid));
        const auto head = heads.find(DavevaLockLedger::streamKey(uuid));
        if (head == heads.end()) return std::nullopt;
        return head->second;
    }
    // The paths each chat holds in the ledger's table, in its "main" domain.
    std::map<std::string, std::vector<std::string>> ledgerHolders() {
        std::map<std::string, std::vector<std::string>> holders;
        // Kept in a variable because the iterator below points into it; a temporary would be gone
        // before the loop. The table maps a path to its holder, and the loop turns that round into
        // a list of paths for each chat.
        const DavevaLockFold table = fold();
        if (const auto main = table.domains.find("main"); main != table.domains.end())
            for (const auto& [path, holder] : main->second.held)
                holders[holder.sessionID].push_back(path);
        return holders;
    }
    // Sets who this computer is together with the devices it knows, since the authority rules use
    // both: the identity to recognise its own entries, and the removals to tell a lost computer
    // from an absent one.
    void pairedAs(const std::string& self, std::vector<PairedDevice> paired,
                  std::vector<MeshTombstone> removed) {
        auto devices = std::make_shared<InMemoryPairedDeviceStore>(std::move(paired), std::move(removed));
        rig->onMain([&] {
            rig->remoteAccess().stateForTesting().setSyncHostID(self);
            rig->remoteAccess().stateForTesting().setSyncPairedStore(devices);
        });
    }
    // The counterpart of lockLines: lock events are left out, so what remains are notes addressed
    // to the chat, such as the one about lost locks.
    std::vector<std::string> notes(const std::shared_ptr<SessionController>& controller) {
        std::vector<std::string> texts;
        for (const auto& event : rig->result(controller->transcriptSoFar()))
            if (const auto* note = event.kind.payloadIf<kind::Note>(); note && !note->lockEvent)
                texts.push_back(note->text);
        return texts;
    }

    std::string uuid;
    std::shared_ptr<DavevaService> service;
};

// The rows run in order over one ledger: each writes its newest entry (or none, or damages it).
TEST_F(StoreLockAuthority, TheAuthorityIsTheWriterOfTheNewestLedgerEntryWhenThatIsAnotherComputer) {
    struct Case {
        const char* what;
        std::optional<std::string> self;   // this computer's mesh identity
        std::optional<std::string> writer; // who writes the next entry; none: nobody
        bool loseManifest;
        std::optional<std::string> authority;
    };
    // The same ledger can give different answers as the identity changes: an entry by mac-a is
    // this computer's own in the third row, and another computer's in the fifth, where this one
    // has no identity. A row without an authority means that the locks are decided here.
    const std::vector<Case> cases = {
        {"no ledger yet: decided here", "mac-a", std::nullopt, false, std::nullopt},
        {"another computer wrote the newest entry", "mac-a", "mac-b", false, "mac-b"},
        {"this computer wrote it", "mac-a", "mac-a", false, std::nullopt},
        {"a third computer wrote after this one", "mac-a", "mac-c", false, "mac-c"},
        {"without a mesh identity every writer is another computer", std::nullopt, "mac-a", false, "mac-a"},
        {"written before its writer had a mesh identity: nobody to ask", std::nullopt, "local", false,
         std::nullopt},
        {"the newest entry's manifest is gone", "mac-a", "mac-b", true, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        rig->onMain([&] { rig->remoteAccess().stateForTesting().setSyncHostID(row.self); });
        if (row.writer) {
            const DavevaHead head = writeLedgerAs(*row.writer);
            // The entry is written first and its manifest deleted afterwards, so the head still
            // points to something that cannot be read. The writer is then unknown, and no other
            // computer is named. The other rows leave the store whole, so this one comes last.
            if (row.loseManifest)
                fs::remove(
                    service->store()->blobPath(DavevaShardStore::BlobKind::manifest, uuid, head.manifestID));
        }
        EXPECT_EQ(authority(), row.authority);
    }
    // Only the project's own ledger counts.
    EXPECT_EQ(rig->result(fileLocks().remoteLockAuthority(DavevaService::derivedUUID("outside"))),
              std::nullopt);
}

// Laptop (mac-b) takes over from Studio (mac-a), which the user removed while it was out of reach:
// Studio's chats give up what they held and their fences, in the ledger as well, so that Laptop's
// chats can have those paths; Workshop's (mac-c, still paired) keep theirs, now held and fenced here.
TEST_F(StoreLockAuthority, AHandOverLetsGoOfThePathsOfARemovedComputersChatsAndCarriesTheRest) {
    const Date pairedAt = Date::fromReferenceSeconds(700000000);
    // The removal is later than the pairing time used in these tests and names mac-a alone. mac-c
    // is paired and has no removal, so its chats are the ones to carry over.
    pairedAs("mac-b", {PairedDevice{.deviceID = "mac-c", .label = "Workshop", .pairedAt = pairedAt}},
             {MeshTombstone{"mac-a", Date::fromReferenceSeconds(710000000)}});
    // The entries are written by mac-a, the authority so far, including those for mac-c's chats.
    // What must be dropped is decided by the chat's device and not by the writer, or mac-c's locks
    // would be lost too.
    writeLedger("mac-a", DavevaLockEvent::Kind::acquired, "chat-a1", "mac-a", {"README.md", "src/a.c"});
    writeLedger("mac-a", DavevaLockEvent::Kind::acquired, "chat-c1", "mac-c", {"other.txt"});
    // Two paths released behind a head nobody here has: one by Workshop's chat, one by Studio's.
    DavevaHead unseen;
    // A well-formed head of the project's history whose manifest is not in the store. The fences
    // built on it cannot be confirmed during the test, so a path that becomes free did so by the
    // hand-over.
    unseen.key = DavevaStreamKey{uuid, DavevaStreamKind::history, std::nullopt};
    unseen.manifestID = std::string(64, 'e');
    unseen.ownerGeneration = 1;
    unseen.snapshotSeq = 7;
    // Each fenced path is taken first and then released with the head, which moves it in the table
    // from held to releasing.
    writeLedger("mac-a", DavevaLockEvent::Kind::acquired, "chat-c2", "mac-c", {"fenced.txt"});
    writeLedger("mac-a", DavevaLockEvent::Kind::released, "chat-c2", "mac-c", {"fenced.txt"}, {unseen});
    writeLedger("mac-a", DavevaLockEvent::Kind::acquired, "chat-a2", "mac-a", {"gone.txt"});
    writeLedger("mac-a", DavevaLockEvent::Kind::released, "chat-a2", "mac-a", {"gone.txt"}, {unseen});
    // Read before the take-over for comparison: the new authority has to write under the next
    // generation, exactly one higher, so that its entries can be told from those of the old one.
    const std::uint64_t before = ledgerHead()->ownerGeneration;
    ASSERT_EQ(authority(), std::optional<std::string>("mac-a"));
    rig->run(LockAccess::installCallbacks(fileLocks()));

    ASSERT_TRUE(rig->result(LockAccess::takeLockAuthority(fileLocks(), uuid)));
    EXPECT_EQ(authority(), std::nullopt) << "decided here now";
    EXPECT_EQ(ledgerHead()->ownerGeneration, before + 1);
    // The paths of chat-a1 are gone from the ledger as well as from the manager. fenced.txt is
    // missing here because it is being released and not held; it is checked separately below.
    EXPECT_EQ(ledgerHolders(), (std::map<std::string, std::vector<std::string>>{{"chat-c1", {"other.txt"}}}));
    EXPECT_TRUE(held("chat-a1").empty());
    EXPECT_EQ(held("chat-c1"), std::vector<std::string>{"other.txt"});
    const auto remote = rig->read([&] { return state().remoteLockSessions(); });
    // A carried chat has to be listed as remote. It has no controller here, so without that entry
    // a later pass would take it for a vanished chat and release its lock.
    EXPECT_TRUE(remote.contains(SessionID("chat-c1")));
    EXPECT_FALSE(remote.contains(SessionID("chat-a1")));
    // Workshop's fence moved here and keeps its path closed; Studio's went with its chat.
    EXPECT_EQ(rig->result(locks()->releasingPaths(LockDomain{"main"})),
              std::vector<std::string>{"fenced.txt"});
    // A path that is being released has no holder, yet it must still block a newcomer, because the
    // work behind it has not arrived here.
    EXPECT_TRUE(rig->result(locks()->wouldBlock(SessionID("chat-b2"), LockDomain{"main"}, {"fenced.txt"})));
    const DavevaLockFold table = fold();
    ASSERT_TRUE(table.domains.contains("main"));
    const auto& releasing = table.domains.at("main").releasing;
    EXPECT_TRUE(releasing.contains("fenced.txt"));
    EXPECT_FALSE(releasing.contains("gone.txt"));
    // Laptop's own chat is granted README.md at once.
    hold("chat-b1", {"README.md"});
}

// Studio (mac-a) comes back after Laptop (mac-b) took over and let go of README.md: the copy of
// Studio's lock manager goes, the chat is told what it lost (and not what the new authority kept
// for it), and Studio writes nothing into the ledger while it lets go.
TEST_F(StoreLockAuthority, AComputerThatComesBackLearnsWhichOfItsChatsLostWhichPaths) {
    pairedAs("mac-a", {}, {});
    const auto controller = addChat(chat("chat-a1"));
    // The ledger and the local manager are given the same holds, as they would be on a computer
    // that decided the locks before it went away.
    writeLedger("mac-a", DavevaLockEvent::Kind::acquired, "chat-a1", "mac-a", {"README.md", "keep.txt"});
    writeLedger("mac-a", DavevaLockEvent::Kind::acquired, "chat-c1", "mac-c", {"c.txt"});
    hold("chat-a1", {"README.md", "keep.txt"});
    hold("chat-c1", {"c.txt"});
    rig->onMain([&] {
        // Lists chat-c1 as another computer's chat. It has no controller here, so otherwise the
        // first pass would release it as vanished, and the check that everything is kept would
        // fail.
        state().modifyRemoteLockSessions([&](auto& all) {
            all[SessionID("chat-c1")] =
                AppStoreState::RemoteLockSession{.deviceID = "mac-c", .projectUUID = uuid};
        });
    });
    // Ledger records are written from here on, the holds' own having been dropped.
    rig->run(locks()->ledgerQuiesce());
    rig->onMain([&] { state().setDavevaTicker(TaskHandle{}); });
    // While this computer still decides, a pass keeps everything.
    reconcile();
    EXPECT_EQ(held("chat-a1"), (std::vector<std::string>{"README.md", "keep.txt"}));
    EXPECT_EQ(held("chat-c1"), std::vector<std::string>{"c.txt"});

    // mac-b takes over and releases one of chat-a1's two paths. In the ledger chat-a1 still holds
    // keep.txt, and chat-c1 still holds c.txt.
    writeLedger("mac-b", DavevaLockEvent::Kind::authorityChanged);
    writeLedger("mac-b", DavevaLockEvent::Kind::released, "chat-a1", "mac-a", {"README.md"});
    // Remembered after the last entry by mac-b, so anything this computer writes while it lets go
    // would show as a different head.
    const std::optional<DavevaHead> taken = ledgerHead();
    ASSERT_EQ(authority(), std::optional<std::string>("mac-b"));
    reconcile();
    rig->run(locks()->ledgerQuiesce());
    // All local locks go, keep.txt included, although the ledger still grants it to this chat.
    // From now on the locks are kept by mac-b, and a second copy here could disagree with it.
    EXPECT_TRUE(held("chat-a1").empty());
    EXPECT_TRUE(held("chat-c1").empty());
    EXPECT_FALSE(rig->read([&] { return state().remoteLockSessions(); }).contains(SessionID("chat-c1")));
    EXPECT_EQ(ledgerHead(), taken) << "a computer that does not decide writes no entry";
    EXPECT_EQ(authority(), std::optional<std::string>("mac-b"));
    // The loss is the difference between what was held here and what the ledger still grants:
    // README.md and keep.txt less keep.txt leaves README.md, so that is the one file named.
    const std::vector<std::string> told = notes(controller);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told.front(),
              "Lost the lock on README.md \u2014 mac-b now holds the lock authority, and it does "
              "not hold these files for this chat. The next edit asks mac-b for them again.");
    // Told once: a later pass finds nothing left to tell.
    reconcile();
    EXPECT_EQ(notes(controller).size(), 1u);
}

// Taking the authority away from a computer is allowed only when the user removed it. Being out of
// reach proves nothing, since that computer may still be handing out locks.
TEST_F(StoreLocks, OnlyAnAuthorityTheUserUnpairedCountsAsGoneNotOneThatIsOutOfReach) {
    const Date pairedAt = Date::fromReferenceSeconds(700000000);
    const Date later = Date::fromReferenceSeconds(710000000);
    const PairedDevice macB{.deviceID = "mac-b", .label = "Laptop", .pairedAt = pairedAt};
    PairedDevice pairedAgain = macB;
    // Later than the removal at 710000000, so in the row that uses it the pairing is the more
    // recent of the two and wins.
    pairedAgain.pairedAt = Date::fromReferenceSeconds(720000000);
    struct Case {
        const char* what;
        std::shared_ptr<PairedDeviceStore> paired; // none: remote access never started
        bool gone;
    };
    // Only the third row has a removal with no later pairing. The last row shows that a device
    // missing from both lists is not treated as removed.
    const std::vector<Case> cases = {
        {"no paired devices are known", nullptr, false},
        {"paired, merely out of reach",
         std::make_shared<InMemoryPairedDeviceStore>(std::vector{macB}, std::vector<MeshTombstone>{}), false},
        {"unpaired by the user",
         std::make_shared<InMemoryPairedDeviceStore>(std::vector<PairedDevice>{},
                                                     std::vector{MeshTombstone{"mac-b", later}}),
         true},
        {"paired again after it was unpaired",
         std::make_shared<InMemoryPairedDeviceStore>(std::vector{pairedAgain},
                                                     std::vector{MeshTombstone{"mac-b", later}}),
         false},
        {"never paired here, never unpaired",
         std::make_shared<InMemoryPairedDeviceStore>(std::vector<PairedDevice>{},
                                                     std::vector<MeshTombstone>{}),
         false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // The store is swapped for each row on one rig, so the answer has to come from the current
        // store and not from an earlier one.
        rig->onMain([&] { rig->remoteAccess().stateForTesting().setSyncPairedStore(row.paired); });
        EXPECT_EQ(rig->read([&] { return LockAccess::lockAuthorityUnpaired(fileLocks(), "mac-b"); }),
                  row.gone);
    }
}

} // namespace
} // namespace morvane
