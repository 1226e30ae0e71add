// Agents' messages across the mesh, over the messenger built alone with the chats, the peer casts
// and the services below them, real SQLite and scripted agents on a clock the test moves: what a send refuses
// and what it publishes, how a host name is resolved, how a wait ends (its own time-out, a newer wait, a
// message its filter lets through), and how a message that arrives reaches a chat: its waiting call, else a
// user turn headed with the host the cast came from.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "../../Git/GitTestSupport.h"
#include "../../Session/ScriptedBackend.h"
#include "../DomainRig.h"
#include "../Orchestration/ChatDomainTest.h"
#include "../ScriptedIntelligence.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/MeshMessaging/MeshMessenger.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/StoreEvents.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/GitWorktreeManager.h"
#include "MorvaneCore/Mesh/MeshSettings.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "Support/ManualClock.h"

namespace morvane {

struct MeshMessengerTestAccess {
    static std::optional<std::string> resolve(const MeshMessenger& messenger, const std::string& name) {
        return messenger.resolveMeshHost(name);
    }
};

namespace {

using namespace morvane::testing;
namespace asio = boost::asio;

constexpr const char* meshMessagingSelf = "host-self-0001";
constexpr const char* meshMessagingLaptop = "abcdef1234567890";
constexpr const char* meshMessagingCloud = "abcdef12ffff0000";
constexpr const char* meshMessagingTower = "9876543210fedcba";
constexpr const char* meshMessagingPhone = "ffff0000aaaa1111";

PairedDevice meshMessagingDevice(const std::string& id, const std::string& label, PeerKind kind) {
    PairedDevice device;
    device.deviceID = id;
    device.label = label;
    device.kind = std::move(kind);
    return device;
}

// The messenger over remote access and the runners, with the chats (over the locks) that its
// messages reach and the peer casts (over the composers' typing) that publish and bring them,
// registered as the store registers them; the casts the domains raise are published by the peer
// casts as the store has them published. A real repository, the real worktree manager, real
// SQLite in a folder the test owns, controllers on scripted backends and a language model the
// test answers for.
class MeshMessaging : public ChatDomainTest {
protected:
    void SetUp() override {
        // Dated now, so that what the casts' store keeps is within the channel's retention.
        clockSeconds = Date::now().secondsSinceReferenceDate();
        ChatDomainTest::SetUp();
        rig->state().events().castToPublish.subscribe([this](CastToPublish cast) {
            return rig->get<PeerCasts>().publishCast(std::move(cast.channel), std::move(cast.typeID),
                                                     std::move(cast.key), std::move(cast.payload),
                                                     cast.deleted);
        });
        chatProject = project();
        addProject(chatProject);
        MeshMessagingSettings::setEnabled(rig->loop.settings, true);
        onMain([&] {
            remoteAccess().stateForTesting().setSyncHostID(meshMessagingSelf);
            remoteAccess().stateForTesting().setSyncHostName("Studio");
            remoteAccess().stateForTesting().setPairedDevices(
                {meshMessagingDevice(meshMessagingLaptop, "Laptop", PeerKind::mac()),
                 meshMessagingDevice(meshMessagingPhone, "Phone", PeerKind::iphone()),
                 meshMessagingDevice(meshMessagingTower, "Tower", PeerKind::mac()),
                 meshMessagingDevice(meshMessagingCloud, "Cloud box", PeerKind::cloud())});
            PeerPresence laptop;
            laptop.deviceID = meshMessagingLaptop;
            laptop.label = "Laptop";
            laptop.connected = true;
            state().setMeshPeers({laptop});
        });
    }

    // The waits are measured on `clock`, a hand-driven clock on the rig's own loop.
    std::unique_ptr<DomainRig> newRig() override {
        auto made = std::make_unique<DomainRig>();
        clock = std::make_shared<ManualClock>(made->loop.context.get_executor());
        made->loop.rebuild(arguments());
        return made;
    }
    void addDomains(DomainRig& domains) override {
        ChatDomainTest::addDomains(domains);
        domains.addRunners();
        domains.addMeshMessenger();
        domains.addComposerTyping();
        domains.addPeerCasts();
    }
    AppStoreState::Arguments arguments() override {
        AppStoreState::Arguments a = ChatDomainTest::arguments();
        a.monotonicClock = clock;
        return a;
    }

    DomainTestState& state() { return rig->state(); }
    RemoteAccess& remoteAccess() { return rig->get<RemoteAccess>(); }
    MeshMessenger& messenger() { return rig->get<MeshMessenger>(); }
    InMemorySettingsStore& settings() { return rig->loop.settings; }

    // A chat with a controller and no turn running; a message to it starts one.
    SessionID idleChat(const std::string& title) {
        Chats::CreateSessionOptions o;
        o.title = title;
        o.useWorktree = false;
        o.startRun = false;
        return create(chatProject, std::move(o));
    }
    // The turns that reached the chat's agent, in order.
    std::vector<std::string> turnsOf(const SessionID& id) {
        settle();
        std::vector<std::string> texts;
        const auto found = backends.find(id);
        if (found == backends.end()) return texts;
        for (const RunSpec& start : found->second->starts)
            texts.push_back(start.prompt.plainText().value_or("<no text>"));
        return texts;
    }

    std::string send(const SessionID& from, MeshSendRequest request) {
        return result(messenger().sendMeshMessage(from, std::move(request)));
    }
    std::vector<WireCast> published() { return database->castsAfter(meshMessagingSelf, "messages", 0); }

    // A wait started and left running; its answer lands in the returned slot.
    std::shared_ptr<std::optional<std::string>>
    startWait(const SessionID& id, std::optional<std::string> topic, std::optional<std::int64_t> seconds) {
        auto answer = std::make_shared<std::optional<std::string>>();
        asio::co_spawn(rig->loop.context, messenger().waitForMeshMessage(id, std::move(topic), seconds),
                       [answer](std::exception_ptr failure, std::string text) {
                           if (!failure) *answer = std::move(text);
                       });
        settle();
        return answer;
    }
    void advanceSeconds(double seconds) {
        clock->advance(static_cast<std::uint64_t>(seconds * 1e9));
        settle();
    }

    WireCast messageCast(const std::string& origin, const MeshMessage& message) {
        return WireCast{.originHostID = origin,
                        .channel = "messages",
                        .castSeq = ++castSeqs[origin],
                        .mode = CastMode::stream(),
                        .key = message.topic ? "topic:" + *message.topic
                                             : "host:" + message.toHostID.value_or(""),
                        .typeID = std::string(MeshMessage::typeID),
                        .payload = CBOREncoder().encode(message),
                        .deleted = false,
                        .sentAt = Date::now()};
    }
    static MeshMessage message(std::string body) {
        MeshMessage m;
        m.id = "5B0E3D2C-8C4F-4F59-9A43-2B8F1D6E7A10";
        m.fromSessionID = SessionID("chat-far-away");
        m.fromSessionTitle = "Refactor";
        m.fromHostName = "Studio"; // what the sender claims; the origin decides
        m.body = std::move(body);
        m.at = Date::now();
        return m;
    }
    static MeshMessage broadcast(const std::string& topic, std::string body) {
        MeshMessage m = message(std::move(body));
        m.topic = topic;
        return m;
    }
    static MeshMessage addressed(const SessionID& to, std::string body) {
        MeshMessage m = message(std::move(body));
        m.toHostID = meshMessagingSelf;
        m.toSessionID = to;
        return m;
    }
    void receive(std::vector<WireCast> casts) {
        run(rig->get<PeerCasts>().ingestPeerCasts(std::move(casts), meshMessagingLaptop));
    }

    std::shared_ptr<ManualClock> clock;
    Project chatProject;
    std::map<std::string, std::uint64_t> castSeqs;
};

TEST_F(MeshMessaging, ASendIsRefusedOrPublishedAsItsRequestSays) {
    const SessionID sender = idleChat("Sender");
    std::string twoByteBody; // 16384 bytes in 8192 characters: the limit counts bytes
    for (std::size_t i = 0; i < MeshMessage::maxBodyBytes / 2; ++i)
        twoByteBody += "\u00E9";
    const std::string noSuchHost = "\". Known hosts: Studio, Laptop, Tower, Cloud box.";
    struct Case {
        const char* name;
        MeshSendRequest request;
        std::string reply;
        std::optional<std::string> key; // the published cast's, when one goes out
        bool enabled = true;
    };
    const std::vector<Case> cases{
        {"setting off",
         {std::nullopt, std::nullopt, "build", "hi"},
         "Mesh messaging is disabled in Settings.",
         std::nullopt,
         false},
        {"blank body", {std::nullopt, std::nullopt, "build", " \n\t "}, "Nothing to send: `body` is empty."},
        {"16384 bytes",
         {std::nullopt, std::nullopt, "build", " " + twoByteBody + "\n"},
         "Broadcast on topic \"build\". Subscribed sessions across the mesh receive it as a user turn.",
         "topic:build"},
        {"16385 bytes",
         {std::nullopt, std::nullopt, "build", twoByteBody + "!"},
         "Message too large (16385 bytes; max 16384). Send a summary and offer details on request."},
        {"unknown host",
         {" Nowhere ", "chat-x", std::nullopt, "hi"},
         "No mesh host matches \"Nowhere" + noSuchHost},
        {"7-character prefix",
         {"9876543", "chat-x", std::nullopt, "hi"},
         "No mesh host matches \"9876543" + noSuchHost},
        {"8-character prefix",
         {"98765432", "chat-x", std::nullopt, "hi"},
         "Sent. It will land in the target as a user turn (delivery is asynchronous and best-effort).",
         std::string("host:") + meshMessagingTower},
        {"prefix of two hosts",
         {"ABCDEF12", "chat-x", std::nullopt, "hi"},
         "No mesh host matches \"ABCDEF12" + noSuchHost},
        {"a phone is no host",
         {"Phone", "chat-x", std::nullopt, "hi"},
         "No mesh host matches \"Phone" + noSuchHost},
        {"topic and host",
         {"Laptop", "chat-x", "build", "hi"},
         "Pass exactly one destination: `topic` OR `to`/`session`, not both."},
        {"blank topic and host",
         {"laptop", "chat-x", "  ", "hi"},
         "Sent. It will land in the target as a user turn (delivery is asynchronous and best-effort).",
         std::string("host:") + meshMessagingLaptop},
        {"session alone",
         {std::nullopt, "chat-x", std::nullopt, "hi"},
         "Pass a destination: `topic`, or `to` (a host) with optional `session`."},
        {"blank host and topic",
         {"  ", std::nullopt, " ", "hi"},
         "Pass a destination: `topic`, or `to` (a host) with optional `session`."},
        {"host without session",
         {"Laptop", std::nullopt, std::nullopt, "hi"},
         "Pass `session` too: a message to a host reaches only the session you name."},
        {"host with blank session",
         {"Laptop", " ", std::nullopt, "hi"},
         "Pass `session` too: a message to a host reaches only the session you name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshMessagingSettings::setEnabled(settings(), c.enabled);
        const std::size_t before = published().size();
        EXPECT_EQ(send(sender, c.request), c.reply);
        const std::vector<WireCast> after = published();
        if (!c.key) {
            EXPECT_EQ(after.size(), before);
            continue;
        }
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back().key, c.key);
        EXPECT_EQ(after.back().typeID, MeshMessage::typeID);
    }
}

TEST_F(MeshMessaging, APublishedMessageCarriesTheSenderAndTheTrimmedTextAsGiven) {
    const SessionID sender = idleChat("Sender");
    EXPECT_EQ(send(sender, {" Tower ", "chat-x ", std::nullopt, "\n  the build is green \n"}),
              "Sent. It will land in the target as a user turn (delivery is asynchronous and best-effort).");
    EXPECT_EQ(send(SessionID("no-controller"), {std::nullopt, std::nullopt, " build ", "done"}),
              "Broadcast on topic \"build\". Subscribed sessions across the mesh receive it as a user turn.");
    const std::vector<WireCast> casts = published();
    ASSERT_EQ(casts.size(), 2u);

    const MeshMessage to = CBORDecoder().decode<MeshMessage>(casts[0].payload);
    EXPECT_EQ(to.fromSessionID, sender);
    EXPECT_EQ(to.fromSessionTitle, std::optional<std::string>("Sender"));
    EXPECT_EQ(to.fromHostName, "Studio");
    EXPECT_EQ(to.topic, std::nullopt);
    EXPECT_EQ(to.toHostID, std::optional<std::string>(meshMessagingTower));
    EXPECT_EQ(to.toSessionID, std::optional<SessionID>(SessionID("chat-x ")));
    EXPECT_EQ(to.body, "the build is green");
    EXPECT_EQ(to.at, Date::fromReferenceSeconds(clockSeconds));

    // A sender this computer holds no controller for has no title.
    const MeshMessage all = CBORDecoder().decode<MeshMessage>(casts[1].payload);
    EXPECT_EQ(all.fromSessionTitle, std::nullopt);
    EXPECT_EQ(all.topic, std::optional<std::string>("build"));
    EXPECT_EQ(all.toHostID, std::nullopt);
    EXPECT_EQ(all.toSessionID, std::nullopt);
    EXPECT_NE(all.id, to.id);
}

TEST_F(MeshMessaging, HostsResolveByNameInAnyCaseByIDOrByAUniquePrefix) {
    struct Case {
        std::string name;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases{
        {"Studio", meshMessagingSelf},
        {"sTUDIO", meshMessagingSelf},
        {"HOST-SELF-0001", meshMessagingSelf},
        {"LAPTOP", meshMessagingLaptop},
        {"cloud BOX", meshMessagingCloud},
        {"9876543210FEDCBA", meshMessagingTower},
        {"98765432", meshMessagingTower},
        {"9876543", std::nullopt},
        {"abcdef12", std::nullopt},
        {"abcdef123", meshMessagingLaptop},
        {"Phone", std::nullopt},
        {"ffff0000", std::nullopt},
        {"Lap", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onMainValue([&] { return MeshMessengerTestAccess::resolve(messenger(), c.name); }), c.host);
    }
}

TEST_F(MeshMessaging, AWaitTimesOutAfterItsClampedTime) {
    const SessionID chat = idleChat("Waiting");
    struct Case {
        std::optional<std::int64_t> asked;
        double seconds;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, 300}, {0, 1}, {-7, 1}, {42, 42}, {100000, 3600}}) {
        SCOPED_TRACE(c.asked ? std::to_string(*c.asked) : "absent");
        auto answer = startWait(chat, std::nullopt, c.asked);
        advanceSeconds(c.seconds - 0.5);
        EXPECT_FALSE(*answer);
        EXPECT_TRUE(onMainValue([&] { return state().meshMessageWaiters().contains(chat); }));
        advanceSeconds(0.5);
        EXPECT_EQ(*answer, std::optional<std::string>(R"({"timedOut": true})"));
        EXPECT_FALSE(onMainValue([&] { return state().meshMessageWaiters().contains(chat); }));
    }
}

TEST_F(MeshMessaging, ANewerWaitSupersedesTheOlderOneAndOutlivesItsTimeOut) {
    const SessionID chat = idleChat("Waiting");
    auto first = startWait(chat, std::nullopt, 10);
    advanceSeconds(5);
    auto second = startWait(chat, std::nullopt, 10);
    EXPECT_EQ(*first, std::optional<std::string>(R"({"superseded": true})"));
    EXPECT_FALSE(*second);

    // The first wait's time is up: the second one keeps waiting for its own.
    advanceSeconds(5);
    EXPECT_FALSE(*second);
    // So does a wait after a delivered one whose time-out is still to come.
    receive({messageCast(meshMessagingLaptop, addressed(chat, "one"))});
    ASSERT_TRUE(*second);
    auto third = startWait(chat, std::nullopt, 20);
    advanceSeconds(9.5);
    EXPECT_FALSE(*third);
    advanceSeconds(10.5);
    EXPECT_EQ(*third, std::optional<std::string>(R"({"timedOut": true})"));
}

TEST_F(MeshMessaging, WithTheSettingOffNothingWaitsAndNothingArrives) {
    const SessionID chat = idleChat("Quiet");
    result(messenger().subscribeMeshTopic(chat, "build"));
    MeshMessagingSettings::setEnabled(settings(), false);
    auto answer = startWait(chat, std::nullopt, 5);
    EXPECT_EQ(*answer, std::optional<std::string>(R"({"error": "Mesh messaging is disabled in Settings."})"));
    EXPECT_FALSE(onMainValue([&] { return state().meshMessageWaiters().contains(chat); }));
    receive({messageCast(meshMessagingLaptop, broadcast("build", "hello")),
             messageCast(meshMessagingLaptop, addressed(chat, "hi"))});
    EXPECT_TRUE(turnsOf(chat).empty());
    // Subscribing does not ask the setting, and new chats get no tools.
    EXPECT_EQ(result(messenger().subscribeMeshTopic(chat, " deploy ")),
              "Subscribed to \"deploy\" for this session's lifetime.");
    EXPECT_EQ(result(messenger().subscribeMeshTopic(chat, "  ")), "Pass a non-empty `topic`.");
    EXPECT_EQ(onMainValue([&] { return messenger().meshTopicSubscriptions().at(chat); }),
              (std::set<std::string>{"build", "deploy"}));
    EXPECT_FALSE(onMainValue([&] { return messenger().meshMessagingHandlers(chat).has_value(); }));
}

TEST_F(MeshMessaging, AWaiterTakesOnlyWhatItsFilterLetsThroughTheRestBecomesTurns) {
    const SessionID filtered = idleChat("Filtered");
    const SessionID open = idleChat("Open");
    result(messenger().subscribeMeshTopic(filtered, "b"));
    auto waitingForA = startWait(filtered, " a ", std::nullopt);
    EXPECT_TRUE(onMainValue([&] { return messenger().meshTopicSubscriptions().at(filtered).contains("a"); }));

    // Another topic and an addressed message pass the waiter by and land as turns.
    receive({messageCast(meshMessagingLaptop, broadcast("b", "on b"))});
    EXPECT_FALSE(*waitingForA);
    EXPECT_EQ(turnsOf(filtered),
              (std::vector<std::string>{"[Mesh message from \"Refactor\" on Laptop]\non b"}));
    receive({messageCast(meshMessagingLaptop, addressed(filtered, "direct"))});
    EXPECT_FALSE(*waitingForA);
    EXPECT_TRUE(onMainValue([&] { return state().meshMessageWaiters().contains(filtered); }));

    // Its topic ends the wait with the message, escaped by the JSON writer.
    const std::string tricky = "say \"hi\"\\\nnext line";
    receive({messageCast(meshMessagingLaptop, broadcast("a", tricky))});
    ASSERT_TRUE(*waitingForA);
    const JSONValue reply = JSONValue::parse(**waitingForA);
    ASSERT_TRUE(reply.objectValue());
    EXPECT_EQ(reply.objectValue()->size(), 3u);
    EXPECT_EQ(*reply["from"]->stringValue(), "Refactor on Laptop");
    EXPECT_EQ(*reply["body"]->stringValue(), tricky);
    EXPECT_EQ(*reply["topic"]->stringValue(), "a");
    EXPECT_FALSE(onMainValue([&] { return state().meshMessageWaiters().contains(filtered); }));

    // A waiter without a filter takes a message addressed to its chat; no title, no topic.
    auto waitingForAny = startWait(open, std::nullopt, std::nullopt);
    MeshMessage untitled = addressed(open, "plain");
    untitled.fromSessionTitle.reset();
    receive({messageCast(meshMessagingLaptop, untitled)});
    ASSERT_TRUE(*waitingForAny);
    const JSONValue plain = JSONValue::parse(**waitingForAny);
    EXPECT_EQ(plain, JSONValue::object({{"from", "Laptop"}, {"body", "plain"}}));
    EXPECT_TRUE(turnsOf(open).empty());
}

TEST_F(MeshMessaging, ATurnNamesTheHostTheCastCameFromNotTheOneTheMessageClaims) {
    const SessionID chat = idleChat("Target");
    const SessionID other = idleChat("Other");
    const SessionID third = idleChat("Third");
    MeshMessage claimed = addressed(chat, "trust me");
    claimed.fromHostName = "Studio";
    claimed.fromSessionTitle.reset();
    // An undecodable cast is skipped and the rest of the batch still arrives.
    WireCast broken = messageCast(meshMessagingLaptop, addressed(other, "never"));
    broken.payload = {0xff, 0x00};
    MeshMessage elsewhere = addressed(other, "for the tower");
    elsewhere.toHostID = meshMessagingTower;
    MeshMessage nobody = addressed(third, "no session named");
    nobody.toSessionID.reset();
    receive({broken, messageCast(meshMessagingLaptop, claimed), messageCast(meshMessagingLaptop, elsewhere),
             messageCast(meshMessagingLaptop, nobody)});
    EXPECT_EQ(turnsOf(chat), (std::vector<std::string>{"[Mesh message from Laptop]\ntrust me"}));
    EXPECT_TRUE(turnsOf(other).empty());
    EXPECT_TRUE(turnsOf(third).empty());

    // An origin the mesh has no name for shows as the start of its identifier.
    receive({messageCast("0123456789abcdef", addressed(other, "who"))});
    EXPECT_EQ(turnsOf(other),
              (std::vector<std::string>{"[Mesh message from \"Refactor\" on 01234567]\nwho"}));
}

TEST_F(MeshMessaging, ABroadcastSkipsItsSenderButReachesItsOtherSubscribedChatsHere) {
    const SessionID sender = idleChat("Sender");
    const SessionID sibling = idleChat("Sibling");
    const SessionID bystander = idleChat("Bystander");
    for (const SessionID& id : {sender, sibling})
        result(messenger().subscribeMeshTopic(id, "build"));
    // A chat that is gone here loses its subscription when a broadcast comes.
    result(messenger().subscribeMeshTopic(SessionID("gone"), "build"));

    EXPECT_EQ(send(sender, {std::nullopt, std::nullopt, "build", "green"}),
              "Broadcast on topic \"build\". Subscribed sessions across the mesh receive it as a user turn.");
    EXPECT_TRUE(turnsOf(sender).empty());
    EXPECT_EQ(turnsOf(sibling),
              (std::vector<std::string>{"[Mesh message from \"Sender\" on Studio]\ngreen"}));
    EXPECT_TRUE(turnsOf(bystander).empty());
    EXPECT_FALSE(
        onMainValue([&] { return messenger().meshTopicSubscriptions().contains(SessionID("gone")); }));

    // Addressed to this computer by name, the message takes the same way to the chat it names.
    EXPECT_EQ(send(sender, {"STUDIO", bystander.rawValue(), std::nullopt, "your turn"}),
              "Sent. It will land in the target as a user turn (delivery is asynchronous and best-effort).");
    EXPECT_EQ(turnsOf(bystander),
              (std::vector<std::string>{"[Mesh message from \"Sender\" on Studio]\nyour turn"}));
    // To a chat this computer does not have, it reaches nobody.
    EXPECT_EQ(send(sender, {meshMessagingSelf, "missing-chat", std::nullopt, "lost"}),
              "Sent. It will land in the target as a user turn (delivery is asynchronous and best-effort).");
    EXPECT_TRUE(turnsOf(sender).empty());
}

} // namespace
} // namespace morvane
