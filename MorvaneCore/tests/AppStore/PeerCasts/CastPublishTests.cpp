// This computer's own casts, published by the peer casts built alone over the state and the domains
// they declare: the channel rules decided before anything is stored, numbers from a real SQLite cast
// store that run on across restarts, the origin taken from this computer's identity before remote
// access ever ran, and what a publication hands to devices, the feed and the mesh diagnostics.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../DomainRig.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/HostIdentityStore.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/FeedEvent.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "Support/TempDir.h"

namespace morvane::testing {
namespace {

// Filler bytes: the tests that use it depend on its length, not on its content.
std::vector<std::uint8_t> castPublishPayload(std::size_t size) {
    return std::vector<std::uint8_t>(size, 0x61);
}

// The peer casts over a SQLite file in a temporary folder, with a keychain there when asked for;
// opened again, they start over the same file as after a restart.
class CastPublishRig {
public:
    // The keychain is made once, before open() hands it to the state, and open() passes the same
    // one again later. Without it the state gets a null keychain.
    explicit CastPublishRig(bool keychain = false) {
        if (keychain) secrets = std::make_shared<FileKeychain>(dir.path / "keychain");
        open();
    }

    void open() {
        // The old domains go first, so nothing built over the previous state is still running when
        // the file is opened again.
        domains.reset();
        database = SQLiteMetadataStore::open(dir.path / "metadata.sqlite");
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.database = database;
        arguments.secrets = secrets;
        // A fixed clock, so no time in these tests depends on when they run.
        arguments.now = [] { return Date::fromReferenceSeconds(800000000); };
        domains = std::make_unique<DomainRig>(std::move(arguments));
        domains->addRemoteAccess();
        domains->addRunners();
        domains->addMeshMessenger();
        domains->addComposerTyping();
        domains->addPeerCasts();
        domains->build();
        streaming = false;
        sent.clear();
        // Every open() builds a new state, so the subscription has to be made again. The callback
        // writes to this rig and drops whatever is broadcast while the stream is closed.
        domains->state().events().broadcast.subscribe([this](HostBroadcast value) {
            if (streaming) sent.push_back(std::move(value));
        });
    }
    DomainTestLoop& loop() { return domains->loop; }
    AppStoreState& state() { return domains->state(); }
    // Returns once the loop has settled. The tests count on the step having run by then: they
    // capture locals by reference and publish right afterwards with the host identifier set here.
    void onMain(const std::function<void()>& step) {
        boost::asio::post(loop().context, step);
        loop().settle();
    }

    // Runs the publication to its end but hands back no outcome: whether it was refused, failed or
    // went through is read from the store, the broadcasts and the diagnostics.
    void publish(const std::string& channel, std::optional<std::string> key,
                 std::vector<std::uint8_t> payload, const std::string& typeID = "test.value.v1") {
        loop().run(domains->get<PeerCasts>().publishCast(channel, typeID, std::move(key), std::move(payload),
                                                         false));
    }
    // What is broadcast from here on reaches the devices' stream.
    void openStream() { streaming = true; }
    // What was broadcast since the stream opened; the stream then ends.
    std::vector<HostBroadcast> broadcasts() {
        streaming = false;
        std::vector<HostBroadcast> values;
        // The swap leaves the list empty, so a stream opened again starts with nothing from
        // before.
        values.swap(sent);
        return values;
    }
    std::vector<WireCast> stored(const std::string& origin, const std::string& castChannel) {
        // Numbers start at 1, so asking for what comes after 0 gives every cast of the channel. It
        // reads the store directly, without going through the peer casts.
        return database->castsAfter(origin, castChannel, 0);
    }
    std::vector<MeshDiagnosticsEvent> diagnostics() {
        return loop().onMainValue([&] {
            const auto& events = state().meshDiagnostics()->events();
            return std::vector<MeshDiagnosticsEvent>(events.begin(), events.end());
        });
    }

    TempDir dir;
    std::shared_ptr<Keychain> secrets;
    std::shared_ptr<SQLiteMetadataStore> database;
    bool streaming = false;
    std::vector<HostBroadcast> sent;
    // Declared last so that it is destroyed first, while the list and the flag that the broadcast
    // callback uses still exist.
    std::unique_ptr<DomainRig> domains;
};

// The caps are inclusive: typing of 16384 bytes is kept and 16385 refused, and for activity the
// limit lies between 65536 and 65537. A missing key refuses a presence cast, but not one on a
// channel without a rule of its own, which becomes a stream.
TEST(CastPublish, TheChannelsPayloadCapAndKeyRuleDecideBeforeAnythingIsStored) {
    struct Case {
        const char* name;
        std::string channel;
        std::optional<std::string> key;
        std::size_t size;
        bool stored;
        // Compared only for rows that are stored.
        CastMode mode;
    };
    const std::vector<Case> cases{
        {"typing at its cap", "composer.typing", "chat-1", 16384, true, CastMode::state()},
        {"typing one byte over", "composer.typing", "chat-2", 16385, false, CastMode::state()},
        {"activity at its cap", "activity", std::nullopt, 65536, true, CastMode::stream()},
        {"activity one byte over", "activity", std::nullopt, 65537, false, CastMode::stream()},
        {"presence without a key", "runner.presence", std::nullopt, 10, false, CastMode::state()},
        {"presence with a key", "runner.presence", "host-a", 10, true, CastMode::state()},
        {"another channel without a key, as a stream", "team.notes", std::nullopt, 10, true,
         CastMode::stream()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CastPublishRig rig;
        // The origin must be known before publishing, because the stored cast is looked up under
        // it.
        rig.onMain([&] { rig.domains->get<RemoteAccess>().stateForTesting().setSyncHostID("host-a"); });
        rig.openStream();
        rig.publish(c.channel, c.key, castPublishPayload(c.size));
        const std::vector<WireCast> kept = rig.stored("host-a", c.channel);
        // Ends the test on a wrong count, so that kept[0] below is there to read.
        ASSERT_EQ(kept.size(), c.stored ? 1u : 0u);
        EXPECT_EQ(rig.broadcasts().size(), c.stored ? 1u : 0u);
        if (!c.stored) {
            // A refusal leaves no line at all, unlike a failed write, which is logged as an error.
            EXPECT_TRUE(rig.diagnostics().empty());
            continue;
        }
        // publish() is given no mode, so the stored one was worked out by the peer casts.
        EXPECT_EQ(kept[0].mode, c.mode);
        EXPECT_EQ(kept[0].key, c.key);
        EXPECT_EQ(kept[0].payload.size(), c.size);
    }
}

TEST(CastPublish, APublishedCastReachesDevicesTheFeedAndTheDiagnostics) {
    CastPublishRig rig;
    rig.onMain([&] { rig.domains->get<RemoteAccess>().stateForTesting().setSyncHostID("host-a"); });
    rig.openStream();
    // A real feed event, encoded and sent under its own type identifier, because this test also
    // looks at the feed built from it.
    FeedEvent event{.id = makeUUIDString(),
                    .kind = FeedEvent::Kind::finished(),
                    .sessionID = SessionID("chat"),
                    .sessionTitle = "Chat",
                    .projectName = "Parser",
                    .hostName = "Studio",
                    .at = Date::fromReferenceSeconds(800000000)};
    rig.publish("activity", std::nullopt, CBOREncoder().encode(event), std::string(FeedEvent::typeID));
    // A new identifier and a later time make the second publication an event of its own, not a
    // repeat of the first.
    event.id = makeUUIDString();
    event.at = Date::fromReferenceSeconds(800000001);
    rig.publish("activity", std::nullopt, CBOREncoder().encode(event), std::string(FeedEvent::typeID));
    // Typing goes to the devices like the others, which makes three broadcasts, but it must add
    // nothing to the feed or the diagnostics.
    rig.publish("composer.typing", "chat", castPublishPayload(8));

    const std::vector<HostBroadcast> sent = rig.broadcasts();
    ASSERT_EQ(sent.size(), 3u);
    std::vector<std::uint64_t> numbers;
    for (const HostBroadcast& value : sent) {
        const auto* casts = value.payloadIf<HostBroadcast::Casts>();
        // Ends the test if a broadcast carries something other than casts, before the pointer is
        // used.
        ASSERT_TRUE(casts);
        ASSERT_EQ(casts->casts.size(), 1u);
        EXPECT_EQ(casts->casts[0].originHostID, "host-a");
        numbers.push_back(casts->casts[0].castSeq);
    }
    // Numbered per channel.
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 1}));

    const auto feed = rig.loop().onMainValue([&] { return rig.state().activityFeed(); });
    ASSERT_EQ(feed.size(), 2u);
    // A feed item is identified by the origin and the cast's number, not by the identifier inside
    // the event.
    EXPECT_EQ(feed[0].id(), "host-a#1");
    EXPECT_EQ(feed[1].id(), "host-a#2");

    // Typing leaves no event; the others one each.
    std::vector<std::string> messages;
    for (const MeshDiagnosticsEvent& logged : rig.diagnostics()) {
        EXPECT_EQ(logged.category, MeshDiagnosticsCategory::cast);
        EXPECT_EQ(logged.level, MeshDiagnosticsLevel::info);
        messages.push_back(logged.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"cast \u2192 activity #1", "cast \u2192 activity #2"}));
}

TEST(CastPublish, NumbersRunOnAcrossARestart) {
    CastPublishRig rig;
    rig.onMain([&] { rig.domains->get<RemoteAccess>().stateForTesting().setSyncHostID("host-a"); });
    rig.publish("team.notes", std::nullopt, castPublishPayload(4));
    rig.publish("team.notes", std::nullopt, castPublishPayload(4));
    rig.open();
    // open() built a new state, so the host identifier is set on it again; the third cast has to
    // share its origin with the first two to continue their numbers.
    rig.onMain([&] { rig.domains->get<RemoteAccess>().stateForTesting().setSyncHostID("host-a"); });
    rig.publish("team.notes", std::nullopt, castPublishPayload(4));
    const std::vector<WireCast> kept = rig.stored("host-a", "team.notes");
    ASSERT_EQ(kept.size(), 3u);
    // The domains were built anew, so going on with 3 instead of starting at 1 shows that the
    // number comes from the file.
    EXPECT_EQ(kept[2].castSeq, 3u);
}

TEST(CastPublish, BeforeRemoteAccessEverRanTheOriginIsThisComputersIdentity) {
    CastPublishRig rig(true);
    // No stream: remote access is off, the cast is stored all the same.
    rig.publish("team.notes", std::nullopt, castPublishPayload(4));
    // Read from the same keychain after the publication. The lookup below finds the cast only if
    // this yields the identity that the publication used as its origin.
    const std::string hostID = HostIdentityStore(rig.secrets).loadOrCreate().hostID();
    ASSERT_EQ(rig.stored(hostID, "team.notes").size(), 1u);
    // Once remote access has given this computer its host identifier, that is the origin.
    rig.onMain([&] { rig.domains->get<RemoteAccess>().stateForTesting().setSyncHostID("host-z"); });
    rig.publish("team.notes", std::nullopt, castPublishPayload(4));
    EXPECT_EQ(rig.stored("host-z", "team.notes").size(), 1u);
    // The earlier cast stays under the old origin: a change of identifier applies to later casts
    // and does not move stored ones.
    EXPECT_EQ(rig.stored(hostID, "team.notes").size(), 1u);
}

TEST(CastPublish, AFailedWriteIsLoggedAsAnErrorAndNothingIsSent) {
    CastPublishRig rig;
    rig.onMain([&] { rig.domains->get<RemoteAccess>().stateForTesting().setSyncHostID("host-a"); });
    // Another writer breaks the cast table under the store.
    sqlite3* raw = nullptr;
    // A second connection to the same file, while the store keeps its own open. It is closed again
    // before publishing, so the write fails for want of the table and not because of a lock.
    ASSERT_EQ(sqlite3_open((rig.dir.path / "metadata.sqlite").string().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE cast_event", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    rig.openStream();
    rig.publish("activity", std::nullopt, castPublishPayload(4), std::string(FeedEvent::typeID));

    // Sending depends on the write: with nothing stored, neither the devices nor the feed may see
    // the cast.
    EXPECT_TRUE(rig.broadcasts().empty());
    EXPECT_TRUE(rig.loop().onMainValue([&] { return rig.state().activityFeed(); }).empty());
    const std::vector<MeshDiagnosticsEvent> logged = rig.diagnostics();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].category, MeshDiagnosticsCategory::cast);
    EXPECT_EQ(logged[0].level, MeshDiagnosticsLevel::error);
    EXPECT_EQ(logged[0].message, "cast publish failed on activity");
    ASSERT_TRUE(logged[0].detail);
    // Only the presence of a reason is checked, not its wording.
    EXPECT_FALSE(logged[0].detail->empty());
}

} // namespace
} // namespace morvane::testing
