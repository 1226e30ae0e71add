// Giving back a chat's locks after its work landed, with the locks built alone over real SQLite,
// the state's own lock manager and a scripted peer client whose links record what they are handed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../RecordingPeerClient.h"
#include "LocksRig.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/SyncClient.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/Identifier.h"
#include "Support/ScopedHome.h"

namespace morvane {

// Forwards to the release steps of FileLocks so that the tests can drive each one separately. It
// stands outside the unnamed namespace below, because a type in there could not be named from any
// other file. The locks are taken by reference and must live until the returned awaitable has
// finished.
struct AppStoreLandedReleaseTestAccess {
    static boost::asio::awaitable<std::vector<DavevaHead>> landedRequiredHeads(FileLocks& locks,
                                                                               SessionID id) {
        return locks.landedRequiredHeads(std::move(id));
    }
    static boost::asio::awaitable<void> publishLockRelease(FileLocks& locks, SessionID id,
                                                           std::optional<std::vector<std::string>> paths,
                                                           std::vector<DavevaHead> heads) {
        return locks.publishLockRelease(std::move(id), std::move(paths), std::move(heads));
    }
    static boost::asio::awaitable<bool> proxyLockRelease(FileLocks& locks, std::string authority,
                                                         DavevaLockRequest request) {
        return locks.proxyLockRelease(std::move(authority), std::move(request));
    }
    // Fixes the project and the domain, so two requests built here can differ only in chat, paths,
    // heads and the request ID that is made during the call.
    static DavevaLockRequest lockReleaseRequest(const SessionID& id,
                                                std::optional<std::vector<std::string>> paths,
                                                const std::vector<DavevaHead>& heads) {
        return FileLocks::lockReleaseRequest(id, "6F9619FF-8B86-D011-B42D-00C04FC964FF", "main",
                                             std::move(paths), heads);
    }
};

namespace {

using namespace morvane::testing;
using ReleaseAccess = AppStoreLandedReleaseTestAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands in for a live link: a message handed to it counts as sent at once and is kept in order
// for the test to inspect.
class RecordingSyncClient final : public SyncClient {
public:
    // The message is taken by value because the coroutine body starts only when awaited, by which
    // time a referenced argument could be gone.
    boost::asio::awaitable<void> send(ClientMsg message) override {
        sent.push_back(std::move(message));
        co_return;
    }
    std::vector<ClientMsg> sent;
};

// Builds the same value on every call, so a test can pass one head in and compare the result with
// a fresh one. Its project is the one lockReleaseRequest uses.
DavevaHead landedHead() {
    return DavevaHead{.key = {.projectUUID = "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                              .stream = DavevaStreamKind::history,
                              .sessionID = std::nullopt},
                      .manifestID = std::string(64, 'c'),
                      .ownerGeneration = 1,
                      .snapshotSeq = 7,
                      .keyMissing = false};
}

class LandedReleaseTest : public ::testing::Test {
protected:
    // Chats a and b share a project inside the Control folder, while o belongs to one outside it.
    // No chat named "gone" is added, so the tests can use that ID for a chat without a controller.
    void SetUp() override {
        log = std::make_unique<CapturedLog>();
        addProject(LocksRig::project("project-1", "Parser",
                                     home.makeRepository(home.control() / "parser").string()));
        addProject(LocksRig::project("project-2", "Outside", (rig.dir.path / "outside").string()));
        addChat(testing::chatRecord("a", "project-1"));
        addChat(testing::chatRecord("b", "project-1"));
        addChat(testing::chatRecord("o", "project-2"));
    }

    // The project list and the index by ID are filled in one step on the main thread, so nothing
    // running there can see one without the other.
    void addProject(const Project& project) {
        rig.onMain([&] {
            rig.state().modifyProjects([&](auto& all) { all.push_back(project); });
            rig.state().modifyProjectsByID([&](auto& all) { all[project.id] = project; });
        });
    }
    void addChat(const Session& session) {
        rig.addController({.session = session, .backend = std::make_shared<ScriptedBackend>()});
    }

    // Only fetching the manager needs the main thread; the restore is awaited afterwards, with the
    // shared pointer keeping the manager alive meanwhile.
    void holdLocks(std::vector<PersistedLock> locks) {
        std::shared_ptr<DavevaLockManager> manager = rig.read([&] { return rig.state().lockManager(); });
        rig.run(manager->restore(std::move(locks)));
    }
    std::vector<std::string> held(const std::string& id) {
        std::shared_ptr<DavevaLockManager> manager = rig.read([&] { return rig.state().lockManager(); });
        return rig.result(manager->heldPaths(SessionID(id)));
    }
    // Keeps only the locks category, so the exact matches in the tests don't depend on what other
    // parts log.
    std::vector<std::string> lockLines() const {
        std::vector<std::string> lines;
        for (const auto& record : log->records())
            if (record.category == LogCategory::locks) lines.push_back(record.message);
        return lines;
    }
    // A peer client linked to `device`, which announces `capabilities` unless none are given.
    std::shared_ptr<RecordingSyncClient> linkPeer(const std::string& device,
                                                  std::optional<WireCapabilities> capabilities) {
        auto link = std::make_shared<RecordingSyncClient>();
        peer->links[device] = link;
        // Without capabilities the device gets no entry at all, which is a different case from an
        // entry that says it can't serve locks.
        if (capabilities) peer->capabilities[device] = *capabilities;
        rig.onMain([&] { rig.state().setPeerClient(peer); });
        return link;
    }

    ScopedHome home; // before the rig: the Control folder lies under it
    LocksRig rig;
    std::unique_ptr<CapturedLog> log;
    std::shared_ptr<RecordingPeerClient> peer = std::make_shared<RecordingPeerClient>();
};

// Asks for a chat with a controller and for one without: both must give an empty list rather than
// fail.
TEST_F(LandedReleaseTest, WithoutHistoryProductionNothingFencesTheRelease) {
    EXPECT_THAT(rig.result(ReleaseAccess::landedRequiredHeads(rig.fileLocks(), SessionID("a"))), IsEmpty());
    EXPECT_THAT(rig.result(ReleaseAccess::landedRequiredHeads(rig.fileLocks(), SessionID("gone"))),
                IsEmpty());
}

TEST_F(LandedReleaseTest, ProjectsArbitratedHereReleaseOnThisMacsLockManager) {
    // Absent paths mean every path the chat holds. In the first case a holds src/a.c and README
    // and gives back src/a.c, so README is kept and the line says remaining=1; b's lock is not
    // counted. One head passed in gives fenced=1, none gives fenced=0.
    const struct {
        const char* what;
        std::string chat;
        std::optional<std::vector<std::string>> paths;
        std::vector<DavevaHead> heads;
        std::vector<std::string> kept;
        std::string line;
    } cases[] = {
        {"named paths",
         "a",
         std::vector<std::string>{"src/a.c"},
         {},
         {"README"},
         "LOCKTRACE release session=a paths=src/a.c remaining=1 fenced=0"},
        {"every path", "a", std::nullopt, {}, {}, "LOCKTRACE releaseAll session=a paths=README,src/a.c"},
        {"a chat without a controller",
         "gone",
         std::nullopt,
         {},
         {},
         "LOCKTRACE releaseAll session=gone paths=src/g.c"},
        {"a chat of a project outside Control",
         "o",
         std::nullopt,
         {},
         {},
         "LOCKTRACE releaseAll session=o paths=lib/o.c"},
        // Last: the fenced path is not held again by the next case's locks.
        {"named paths behind a fence",
         "a",
         std::vector<std::string>{"src/a.c"},
         {landedHead()},
         {"README"},
         "LOCKTRACE release session=a paths=src/a.c remaining=1 fenced=1"},
    };
    // A serving peer changes nothing while no other Mac arbitrates the project.
    std::shared_ptr<RecordingSyncClient> link = linkPeer("mac-2", WireCapabilities{.canServeDaveva = true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh log for each case drops the line written by the clearing release at the end of
        // the case before.
        log = std::make_unique<CapturedLog>();
        // Every chat holds something in each case, so a release that reached beyond its own chat
        // would show in b's lock.
        holdLocks({{"main", "src/a.c", SessionID("a")},
                   {"main", "README", SessionID("a")},
                   {"main", "src/g.c", SessionID("gone")},
                   {"main", "lib/o.c", SessionID("o")},
                   {"main", "docs/x.md", SessionID("b")}});

        rig.run(ReleaseAccess::publishLockRelease(rig.fileLocks(), SessionID(c.chat), c.paths, c.heads));

        EXPECT_EQ(held(c.chat), c.kept);
        EXPECT_THAT(held("b"), ElementsAre("docs/x.md"));
        EXPECT_THAT(lockLines(), ElementsAre(c.line));
        // Clears what the case left, such as README after a release of named paths, so that the
        // next case starts from the locks it restores. It runs after the checks, which expect
        // exactly one line.
        rig.run(ReleaseAccess::publishLockRelease(rig.fileLocks(), SessionID(c.chat), std::nullopt, {}));
    }
    // Checked once after the loop, so it covers the clearing releases as well as the cases
    // themselves.
    EXPECT_THAT(link->sent, IsEmpty());
}

TEST_F(LandedReleaseTest, AReleaseGoesToTheAuthorityOnlyOverALiveLinkThatServesLocks) {
    // Only the first row meets every condition: a peer client, a link to mac-2 itself, and an
    // announcement that it serves locks. Each other row breaks one of them.
    const struct {
        const char* what;
        bool peerClient;
        std::optional<std::string> linked; // the device a live link goes to
        std::optional<WireCapabilities> capabilities;
        bool sent;
    } cases[] = {
        {"a live link that serves locks", true, "mac-2", WireCapabilities{.canServeDaveva = true}, true},
        {"no peer client", false, std::nullopt, std::nullopt, false},
        {"no live link", true, std::nullopt, std::nullopt, false},
        {"a link to another computer", true, "mac-3", WireCapabilities{.canServeDaveva = true}, false},
        {"nothing announced", true, "mac-2", std::nullopt, false},
        {"announced without serving locks", true, "mac-2", WireCapabilities{.canServeDaveva = false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log = std::make_unique<CapturedLog>();
        // A new peer client leaves behind the links, capabilities and call count of the case
        // before.
        peer = std::make_shared<RecordingPeerClient>();
        // Detaches the previous case's client, which the state would otherwise still hold when a
        // row asks for none.
        rig.onMain([&] { rig.state().setPeerClient(nullptr); });
        std::shared_ptr<RecordingSyncClient> link;
        if (c.linked) link = linkPeer(*c.linked, c.capabilities);
        // Needed for the row with a client but no link, where linkPeer, which also sets the
        // client, is not called.
        if (c.peerClient) rig.onMain([&] { rig.state().setPeerClient(peer); });
        const DavevaLockRequest request = ReleaseAccess::lockReleaseRequest(SessionID("a"), std::nullopt, {});

        EXPECT_EQ(rig.result(ReleaseAccess::proxyLockRelease(rig.fileLocks(), "mac-2", request)), c.sent);

        if (c.sent) {
            // Stops the test here if nothing was sent, since the next line reads the first
            // element.
            ASSERT_EQ(link->sent.size(), 1u);
            // Compares the whole message, request ID included, so the request must reach the link
            // unchanged.
            EXPECT_EQ(link->sent[0], ClientMsg::davevaLockRelease(request));
            EXPECT_THAT(lockLines(), IsEmpty());
        } else {
            if (link) {
                EXPECT_THAT(link->sent, IsEmpty());
            }
            // Every way of failing gives the same line, and the false result tells the caller that
            // nothing was sent.
            EXPECT_THAT(lockLines(),
                        ElementsAre("LOCKTRACE proxy-release unreachable authority=mac-2 session=a"));
        }
        EXPECT_EQ(peer->otherCalls, 0) << "a release waits for no decision";
    }
}

TEST_F(LandedReleaseTest, TheReleaseRequestLeavesOutWhatItDoesNotCarry) {
    const DavevaLockRequest all = ReleaseAccess::lockReleaseRequest(SessionID("a"), std::nullopt, {});
    std::set<std::string> keys;
    const CBORValue tree = toCBOR(all);
    for (const auto& [key, value] : *tree.mapValue())
        keys.insert(*key.textValue());
    // Absent paths and an empty list of heads must leave their keys out of the map, not write them
    // as null or empty. The match is exact, so a further key that is written every time fails here
    // too.
    EXPECT_EQ(keys,
              (std::set<std::string>{"requestID", "projectUUID", "domainRef", "sessionID", "formatVersion"}));
    EXPECT_EQ(all.sessionID, "a");
    EXPECT_EQ(all.domainRef, "main");
    EXPECT_EQ(all.formatVersion, 1);
    // Parsing must give back the very same text, so the ID has to be a valid UUID already in the
    // form the parser returns.
    EXPECT_EQ(parseUUIDString(all.requestID), all.requestID);

    const DavevaLockRequest fenced = ReleaseAccess::lockReleaseRequest(
        SessionID("a"), std::vector<std::string>{"src/a.c"}, {landedHead()});
    EXPECT_EQ(fenced.paths, std::vector<std::string>{"src/a.c"});
    EXPECT_EQ(fenced.requiredHeads, std::vector<DavevaHead>{landedHead()});
    EXPECT_NE(fenced.requestID, all.requestID) << "each release is its own request";
}

} // namespace
} // namespace morvane
