// The composer's draft as the user's other devices see it, on a clock the test moves: this
// computer's keystrokes coalesced into at most one cast every quarter second, ended when the
// draft empties, the chat is left or nothing changed for 5 s; a connected device's reports
// published on its behalf; and other devices' drafts shown until they end or go stale.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "../DomainRig.h"
#include "MorvaneCore/AppStore/ComposerTyping/ComposerTyping.h"
#include "MorvaneCore/AppStore/PeerCasts/PeerCasts.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/State/StoreEvents.h"
#include "MorvaneCore/Mesh/PairedDevice.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/HostBroadcast.h"
#include "MorvaneProtocol/MeshMessage.h"
#include "MorvaneProtocol/Text.h"
#include "Support/ManualClock.h"

namespace morvane::testing {
namespace {

const SessionID typingChat("chat-1");

struct SentTyping {
    std::string key;
    std::string deviceID;
    std::string deviceName;
    std::string text;
    bool deleted = false;
};

WireCast typingCast(const std::string& origin, std::uint64_t seq, const ComposerTypingState& state,
                    bool deleted = false) {
    return WireCast{.originHostID = origin,
                    .channel = "composer.typing",
                    .castSeq = seq,
                    .mode = CastMode::state(),
                    .key = state.sessionID.rawValue(),
                    .typeID = std::string(ComposerTypingState::typeID),
                    .payload = CBOREncoder().encode(state),
                    .deleted = deleted,
                    .sentAt = state.at};
}

// The composer's typing built alone over the state, remote access, the runners, the messenger
// and the peer casts, on a clock the test moves; the casts it raises are published by the peer
// casts as the store has them published, and what goes to the connected devices is kept.
class TypingRig {
public:
    TypingRig() : clock(std::make_shared<ManualClock>(loop().context.get_executor())) {
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.database = SQLiteMetadataStore::openInMemory();
        arguments.monotonicClock = clock;
        arguments.now = [this] { return Date::fromReferenceSeconds(seconds); };
        loop().rebuild(std::move(arguments));
        domains.addRemoteAccess();
        domains.addRunners();
        domains.addMeshMessenger();
        domains.addComposerTyping();
        domains.addPeerCasts();
        domains.build();
        StoreEvents& raised = domains.state().events();
        raised.broadcast.subscribe([this](HostBroadcast value) { broadcasts.push_back(std::move(value)); });
        raised.castToPublish.subscribe([this](CastToPublish cast) {
            return peerCasts().publishCast(std::move(cast.channel), std::move(cast.typeID),
                                           std::move(cast.key), std::move(cast.payload), cast.deleted);
        });
        onMainSettled([&] {
            remoteAccess().stateForTesting().setSyncHostID("host-a");
            remoteAccess().stateForTesting().setSyncHostName("Studio");
        });
    }
    ~TypingRig() { domains.destroy(); }
    DomainTestLoop& loop() { return domains.loop; }
    DomainTestState& state() { return domains.state(); }
    ComposerTyping& composerTyping() { return domains.get<ComposerTyping>(); }
    PeerCasts& peerCasts() { return domains.get<PeerCasts>(); }
    RemoteAccess& remoteAccess() { return domains.get<RemoteAccess>(); }
    Date at() const { return Date::fromReferenceSeconds(seconds); }

    void onMainSettled(const std::function<void()>& step) {
        boost::asio::post(loop().context, step);
        loop().settle();
    }
    template <class F> auto onMainValue(F read) { return loop().onMainValue(std::move(read)); }

    // Moves both clocks on and lets what woke run. Steps are binary fractions, so that the
    // deadlines computed from the wall clock land exactly.
    void advance(double step) {
        seconds += step;
        clock->advance(static_cast<std::uint64_t>(step * 1e9));
        loop().settle();
    }
    void type(const std::string& text, const SessionID& chat = typingChat) {
        onMainSettled([&] { composerTyping().composerDraftChanged(chat, text); });
    }
    void leave(const SessionID& chat = typingChat) {
        onMainSettled([&] { composerTyping().composerDraftEnded(chat); });
    }
    void report(const std::string& device, const std::string& text, bool active = true) {
        loop().run(
            composerTyping().receiveComposerTyping(WireComposerTyping{typingChat, text, active}, device));
    }
    void receive(std::vector<WireCast> casts, const std::string& from = "mac-b") {
        loop().run(peerCasts().ingestPeerCasts(std::move(casts), from));
    }
    std::optional<ComposerTypingState> shown(const SessionID& chat = typingChat) {
        return onMainValue([&]() -> std::optional<ComposerTypingState> {
            const auto& all = state().composerTypingBySession();
            const auto found = all.find(chat);
            if (found == all.end()) return std::nullopt;
            return found->second;
        });
    }
    // The typing casts this computer published since the last call.
    std::vector<SentTyping> sent() {
        std::vector<SentTyping> out;
        for (; taken < broadcasts.size(); ++taken) {
            const auto* casts = broadcasts[taken].payloadIf<HostBroadcast::Casts>();
            if (!casts) continue;
            for (const WireCast& cast : casts->casts) {
                if (cast.originHostID != "host-a" || cast.channel != "composer.typing") continue;
                const auto state = CBORDecoder().decode<ComposerTypingState>(cast.payload);
                out.push_back(
                    {cast.key.value_or(""), state.deviceID, state.deviceName, state.text, cast.deleted});
            }
        }
        return out;
    }
    std::vector<std::string> sentTexts() {
        std::vector<std::string> texts;
        for (const SentTyping& one : sent())
            texts.push_back(one.deleted ? "<end>" : one.text);
        return texts;
    }
    bool idle(const SessionID& chat = typingChat) {
        return onMainValue([&] {
            return !composerTyping().composerPublishedDevice().contains(chat) &&
                   !composerTyping().composerPendingText().contains(chat) &&
                   !composerTyping().composerPublishTasks().contains(chat) &&
                   !composerTyping().composerIdleTasks().contains(chat) &&
                   !composerTyping().composerLastPublishAt().contains(chat);
        });
    }

    double seconds = 1000;
    DomainRig domains;
    std::shared_ptr<ManualClock> clock;
    std::vector<HostBroadcast> broadcasts;
    std::size_t taken = 0;
};

TEST(ComposerTyping, KeystrokesCoalesceAndTypingEndsFiveSecondsAfterTheLastChange) {
    TypingRig rig;
    // The first change after a quiet spell goes out at once.
    rig.type("a");
    const std::vector<SentTyping> first = rig.sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].key, "chat-1");
    EXPECT_EQ(first[0].deviceID, "host-a");
    EXPECT_EQ(first[0].deviceName, "Studio");
    EXPECT_EQ(first[0].text, "a");
    EXPECT_FALSE(first[0].deleted);

    // Within the quarter second only the newest text goes out, when it is over.
    rig.advance(0.125);
    rig.type("ab");
    rig.advance(0.0625);
    rig.type("abc");
    EXPECT_TRUE(rig.sentTexts().empty());
    rig.advance(0.0625);
    EXPECT_EQ(rig.sentTexts(), (std::vector<std::string>{"abc"}));
    // This computer's own draft is never shown here as somebody else's.
    EXPECT_FALSE(rig.shown());

    // 5 s after the last change (at 0.1875) the end goes out and the run is over.
    rig.advance(4.875);
    EXPECT_TRUE(rig.sentTexts().empty());
    rig.advance(0.0625);
    const std::vector<SentTyping> end = rig.sent();
    ASSERT_EQ(end.size(), 1u);
    EXPECT_TRUE(end[0].deleted);
    EXPECT_EQ(end[0].text, "");
    EXPECT_EQ(end[0].deviceID, "host-a");
    EXPECT_TRUE(rig.idle());
    rig.advance(10);
    EXPECT_TRUE(rig.sentTexts().empty());
}

TEST(ComposerTyping, EndsByAnEmptyDraftOrLeavingAndNotWhenNothingWentOut) {
    TypingRig rig;
    // Ended in the same turn as the first change: the publication never runs, nothing ends.
    rig.onMainSettled([&] {
        rig.composerTyping().composerDraftChanged(typingChat, "x");
        rig.composerTyping().composerDraftEnded(typingChat);
    });
    rig.advance(6);
    EXPECT_TRUE(rig.sentTexts().empty());
    EXPECT_TRUE(rig.idle());

    rig.type("draft");
    rig.type("");
    EXPECT_EQ(rig.sentTexts(), (std::vector<std::string>{"draft", "<end>"}));

    // Another chat opened: the one left ends, only for that chat.
    const SessionID other("chat-2");
    rig.advance(1);
    rig.type("one");
    rig.type("two", other);
    rig.leave();
    const std::vector<SentTyping> sent = rig.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].key, "chat-1");
    EXPECT_TRUE(sent[2].deleted);
    EXPECT_TRUE(rig.idle());
    EXPECT_FALSE(rig.idle(other));
}

TEST(ComposerTyping, ADraftGoesOutCutTo2000Characters) {
    TypingRig rig;
    std::string draft;
    for (int i = 0; i < 2500; ++i)
        draft += i % 2 ? "e\u0301" : "\u00E9"; // decomposed and composed, one character each
    rig.type(draft);
    const std::vector<SentTyping> sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text::graphemeCount(sent[0].text), 2000u);
    EXPECT_EQ(sent[0].text, text::prefixCharacters(draft, 2000));
}

TEST(ComposerTyping, AConnectedDevicesDraftGoesOutUnderItsPairedName) {
    TypingRig rig;
    rig.onMainSettled([&] {
        PairedDevice ana;
        ana.deviceID = "phone-1";
        ana.label = "Ana's phone";
        PairedDevice blank;
        blank.deviceID = "phone-2";
        rig.remoteAccess().stateForTesting().setPairedDevices({ana, blank});
    });
    struct Case {
        std::string device;
        std::string name;
    };
    for (const Case& c : std::vector<Case>{
             {"phone-1", "Ana's phone"}, {"phone-2", "another device"}, {"phone-9", "another device"}}) {
        SCOPED_TRACE(c.device);
        rig.advance(1);
        rig.report(c.device, "hi");
        const std::vector<SentTyping> sent = rig.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].deviceID, c.device);
        EXPECT_EQ(sent[0].deviceName, c.name);
        // Published here for another device, so shown here too.
        ASSERT_TRUE(rig.shown());
        EXPECT_EQ(rig.shown()->deviceID, c.device);
        // Active with an empty text is an end.
        rig.report(c.device, "", true);
        const std::vector<SentTyping> end = rig.sent();
        ASSERT_EQ(end.size(), 1u);
        EXPECT_TRUE(end[0].deleted);
        EXPECT_FALSE(rig.shown());
    }

    // A device ends only its own run; another device takes a run over without ending it, and
    // what the first had not sent yet never goes out.
    rig.advance(1);
    rig.report("phone-1", "a");
    rig.report("phone-2", "stop", false);
    rig.advance(0.0625);
    rig.report("phone-1", "ab");
    rig.report("phone-2", "zz");
    rig.advance(0.1875);
    const std::vector<SentTyping> sent = rig.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].deviceID, "phone-1");
    EXPECT_EQ(sent[0].text, "a");
    EXPECT_EQ(sent[1].deviceID, "phone-2");
    EXPECT_EQ(sent[1].text, "zz");
    EXPECT_FALSE(sent[1].deleted);
}

TEST(ComposerTyping, AnotherDevicesDraftIsShownUntilItEndsOrGoesStale) {
    TypingRig rig;
    std::uint64_t seq = 0;
    auto update = [&](const std::string& device, const std::string& text, Date at, bool deleted = false) {
        rig.receive(
            {typingCast("mac-b", ++seq, ComposerTypingState(typingChat, device, device, text, at), deleted)});
    };

    // Stale on arrival, and this computer's own, are not shown.
    update("mac-b", "old", rig.at().addingSeconds(-8));
    update("host-a", "mine", rig.at());
    EXPECT_FALSE(rig.shown());

    update("mac-b", "hello", rig.at());
    ASSERT_TRUE(rig.shown());
    EXPECT_EQ(rig.shown()->text, "hello");
    EXPECT_EQ(rig.shown()->deviceID, "mac-b");

    // Refreshed within 8 s it stays past the first update's 8 s, and goes 8 s after the refresh.
    rig.advance(4);
    update("mac-b", "hello there", rig.at());
    rig.advance(4.5);
    ASSERT_TRUE(rig.shown());
    EXPECT_EQ(rig.shown()->text, "hello there");
    rig.advance(3.25);
    EXPECT_TRUE(rig.shown());
    rig.advance(0.25);
    EXPECT_FALSE(rig.shown());
    EXPECT_TRUE(rig.onMainValue([&] { return rig.composerTyping().composerRemoteExpiryTasks().empty(); }));

    // An end from another device leaves the one shown; its own end takes it away.
    update("mac-b", "again", rig.at());
    update("mac-c", "", rig.at(), true);
    EXPECT_TRUE(rig.shown());
    update("mac-b", "", rig.at(), true);
    EXPECT_FALSE(rig.shown());

    // A newer update from any device replaces the one shown; one dated ahead counts as fresh.
    update("mac-b", "b", rig.at());
    update("mac-c", "c", rig.at().addingSeconds(60));
    ASSERT_TRUE(rig.shown());
    EXPECT_EQ(rig.shown()->deviceID, "mac-c");
    rig.advance(60);
    EXPECT_TRUE(rig.shown());
    rig.advance(8);
    EXPECT_FALSE(rig.shown());

    // A payload that does not read is skipped.
    WireCast broken = typingCast("mac-b", ++seq, ComposerTypingState(typingChat, "mac-b", "", "x", rig.at()));
    broken.payload = {0xFF};
    rig.receive({broken});
    EXPECT_FALSE(rig.shown());
}

} // namespace
} // namespace morvane::testing
