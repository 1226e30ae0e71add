// The store's own casts: the channel rules decided before anything is stored, numbers from a real
// SQLite cast store that run on across restarts, the origin taken from this computer's identity
// before remote access ever ran, and what a publication hands to devices, the feed and the
// mesh diagnostics.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "AppStoreTestSupport.h"
#include "MeshStoreSupport/RemoteReadsTestAccess.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/HostBroadcastContinuation.h"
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

namespace asio = boost::asio;

asio::awaitable<void> castPublishTake(HostBroadcastStream* stream, std::vector<HostBroadcast>* into) {
    while (std::optional<HostBroadcast> value = co_await stream->next())
        into->push_back(std::move(*value));
}

std::vector<std::uint8_t> castPublishPayload(std::size_t size) {
    return std::vector<std::uint8_t>(size, 0x61);
}

// A store over a SQLite file in a temporary folder, with a keychain there when asked for.
class CastPublishRig {
public:
    explicit CastPublishRig(bool keychain = false) {
        if (keychain) secrets = std::make_shared<FileKeychain>(dir.path / "keychain");
        open();
    }

    void open() {
        database = SQLiteMetadataStore::open(dir.path / "metadata.sqlite");
        AppStore::Arguments arguments = AppStoreHarness::defaultArguments();
        arguments.database = database;
        arguments.secrets = secrets;
        arguments.now = [] { return Date::fromReferenceSeconds(800000000); };
        harness.rebuild(std::move(arguments));
    }
    AppStore& store() { return *harness.store; }

    void publish(const std::string& channel, std::optional<std::string> key,
                 std::vector<std::uint8_t> payload, const std::string& typeID = "test.value.v1") {
        harness.run(AppStoreRemoteReadsTestAccess::publishCast(store(), channel, typeID, std::move(key),
                                                               std::move(payload)));
    }
    void openStream() {
        harness.onMain([&] {
            stream = store().broadcasts();
            channel = store().syncBroadcastContinuation();
        });
    }
    // What was broadcast since the stream opened; the stream then ends.
    std::vector<HostBroadcast> broadcasts() {
        std::vector<HostBroadcast> values;
        if (!channel) return values;
        channel->finish();
        asio::co_spawn(harness.context, castPublishTake(stream.get(), &values), asio::detached);
        harness.settle();
        return values;
    }
    std::vector<WireCast> stored(const std::string& origin, const std::string& castChannel) {
        return database->castsAfter(origin, castChannel, 0);
    }
    std::vector<MeshDiagnosticsEvent> diagnostics() {
        return harness.onMainValue([&] {
            const auto& events = store().meshDiagnostics()->events();
            return std::vector<MeshDiagnosticsEvent>(events.begin(), events.end());
        });
    }

    TempDir dir;
    std::shared_ptr<Keychain> secrets;
    std::shared_ptr<SQLiteMetadataStore> database;
    AppStoreHarness harness;
    std::unique_ptr<HostBroadcastStream> stream;
    std::shared_ptr<HostBroadcastContinuation> channel;
};

TEST(CastPublish, TheChannelsPayloadCapAndKeyRuleDecideBeforeAnythingIsStored) {
    struct Case {
        const char* name;
        std::string channel;
        std::optional<std::string> key;
        std::size_t size;
        bool stored;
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
        rig.harness.onMain([&] { rig.store().remoteAccess().stateForTesting().setSyncHostID("host-a"); });
        rig.openStream();
        rig.publish(c.channel, c.key, castPublishPayload(c.size));
        const std::vector<WireCast> kept = rig.stored("host-a", c.channel);
        ASSERT_EQ(kept.size(), c.stored ? 1u : 0u);
        EXPECT_EQ(rig.broadcasts().size(), c.stored ? 1u : 0u);
        if (!c.stored) {
            EXPECT_TRUE(rig.diagnostics().empty());
            continue;
        }
        EXPECT_EQ(kept[0].mode, c.mode);
        EXPECT_EQ(kept[0].key, c.key);
        EXPECT_EQ(kept[0].payload.size(), c.size);
    }
}

TEST(CastPublish, APublishedCastReachesDevicesTheFeedAndTheDiagnostics) {
    CastPublishRig rig;
    rig.harness.onMain([&] { rig.store().remoteAccess().stateForTesting().setSyncHostID("host-a"); });
    rig.openStream();
    FeedEvent event{.id = makeUUIDString(),
                    .kind = FeedEvent::Kind::finished(),
                    .sessionID = SessionID("chat"),
                    .sessionTitle = "Chat",
                    .projectName = "Parser",
                    .hostName = "Studio",
                    .at = Date::fromReferenceSeconds(800000000)};
    rig.publish("activity", std::nullopt, CBOREncoder().encode(event), std::string(FeedEvent::typeID));
    event.id = makeUUIDString();
    event.at = Date::fromReferenceSeconds(800000001);
    rig.publish("activity", std::nullopt, CBOREncoder().encode(event), std::string(FeedEvent::typeID));
    rig.publish("composer.typing", "chat", castPublishPayload(8));

    const std::vector<HostBroadcast> sent = rig.broadcasts();
    ASSERT_EQ(sent.size(), 3u);
    std::vector<std::uint64_t> numbers;
    for (const HostBroadcast& value : sent) {
        const auto* casts = value.payloadIf<HostBroadcast::Casts>();
        ASSERT_TRUE(casts);
        ASSERT_EQ(casts->casts.size(), 1u);
        EXPECT_EQ(casts->casts[0].originHostID, "host-a");
        numbers.push_back(casts->casts[0].castSeq);
    }
    // Numbered per channel.
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 1}));

    const auto feed = rig.harness.onMainValue([&] { return rig.store().activityFeed(); });
    ASSERT_EQ(feed.size(), 2u);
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
    rig.harness.onMain([&] { rig.store().remoteAccess().stateForTesting().setSyncHostID("host-a"); });
    rig.publish("team.notes", std::nullopt, castPublishPayload(4));
    rig.publish("team.notes", std::nullopt, castPublishPayload(4));
    rig.open();
    rig.harness.onMain([&] { rig.store().remoteAccess().stateForTesting().setSyncHostID("host-a"); });
    rig.publish("team.notes", std::nullopt, castPublishPayload(4));
    const std::vector<WireCast> kept = rig.stored("host-a", "team.notes");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[2].castSeq, 3u);
}

TEST(CastPublish, BeforeRemoteAccessEverRanTheOriginIsThisComputersIdentity) {
    CastPublishRig rig(true);
    // No stream: remote access is off, the cast is stored all the same.
    rig.publish("team.notes", std::nullopt, castPublishPayload(4));
    const std::string hostID = HostIdentityStore(rig.secrets).loadOrCreate().hostID();
    ASSERT_EQ(rig.stored(hostID, "team.notes").size(), 1u);
    // Once remote access has given this computer its host identifier, that is the origin.
    rig.harness.onMain([&] { rig.store().remoteAccess().stateForTesting().setSyncHostID("host-z"); });
    rig.publish("team.notes", std::nullopt, castPublishPayload(4));
    EXPECT_EQ(rig.stored("host-z", "team.notes").size(), 1u);
    EXPECT_EQ(rig.stored(hostID, "team.notes").size(), 1u);
}

TEST(CastPublish, AFailedWriteIsLoggedAsAnErrorAndNothingIsSent) {
    CastPublishRig rig;
    rig.harness.onMain([&] { rig.store().remoteAccess().stateForTesting().setSyncHostID("host-a"); });
    // Another writer breaks the cast table under the store.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((rig.dir.path / "metadata.sqlite").string().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE cast_event", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    rig.openStream();
    rig.publish("activity", std::nullopt, castPublishPayload(4), std::string(FeedEvent::typeID));

    EXPECT_TRUE(rig.broadcasts().empty());
    EXPECT_TRUE(rig.harness.onMainValue([&] { return rig.store().activityFeed(); }).empty());
    const std::vector<MeshDiagnosticsEvent> logged = rig.diagnostics();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].category, MeshDiagnosticsCategory::cast);
    EXPECT_EQ(logged[0].level, MeshDiagnosticsLevel::error);
    EXPECT_EQ(logged[0].message, "cast publish failed on activity");
    ASSERT_TRUE(logged[0].detail);
    EXPECT_FALSE(logged[0].detail->empty());
}

} // namespace
} // namespace morvane::testing
