// The host's pushes to paired phones through the push relay: token forwarding, the reconnect
// nudge after a local-network drop, and the Live Activity scheduler (spacing, alerts, the held
// done glance, push-to-start), against a real host, real client links and a recording relay.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SyncSupport/HostEdgesRig.h"

namespace morvane::testing {
namespace {

using namespace std::chrono_literals;
using PushesAlert = PushRelayClient::LiveActivityAlert;
using PushesMode = SyncClientConnection::Mode;

wire::SessionSummary pushesSession(std::string id, SessionStatus status, std::int64_t approvals = 0) {
    wire::SessionSummary s;
    s.sessionID = SessionID(std::move(id));
    s.projectName = "App";
    s.title = "Chat";
    s.status = status;
    s.pendingApprovalCount = approvals;
    s.updatedAt = Date::fromReferenceSeconds(760000000);
    return s;
}

wire::SessionSummary pushesRunningWithDiff(std::int64_t files, std::int64_t added) {
    wire::SessionSummary s = pushesSession("s-run", SessionStatus::running);
    s.diffStat = DiffStat{files, added, 0};
    return s;
}

HostEdgesRig::Options pushesOptions(std::chrono::milliseconds spacing = 10s) {
    HostEdgesRig::Options options;
    options.durations.reconnectNudgeGrace = 1s;
    options.durations.liveActivitySpacing = spacing;
    return options;
}

struct PushesRig : HostEdgesRig {
    explicit PushesRig(HostEdgesRig::Options options = pushesOptions()) : HostEdgesRig(std::move(options)) {}

    void summaries(std::vector<wire::SessionSummary> list) {
        bridge->update([&list](RecordingBridge& b) { b.summaries = std::move(list); });
    }
    // Requests a push run without touching any table a test looks at.
    void trigger() { run(host->setDeviceForeground("bystander", false)); }
    // The relay calls made once the host is idle again.
    std::vector<std::string> settledNames() {
        for (int i = 0; i < 5; ++i) {
            settle();
            std::this_thread::sleep_for(5ms);
        }
        return relay->names();
    }
};

TEST(SyncHostLiveActivity, RunsNothingWithoutTokensOrWithoutRelay) {
    {
        PushesRig rig;
        rig.summaries({pushesSession("a", SessionStatus::running)});
        rig.trigger();
        // Registrations without a device or a token are ignored.
        rig.run(rig.host->registerLiveActivity("", "token"));
        rig.run(rig.host->registerLiveActivity("phone", ""));
        rig.run(rig.host->registerPushToStartToken("phone", ""));
        EXPECT_TRUE(rig.settledNames().empty());
        EXPECT_EQ(rig.bridge->count("sessionSummaries"), 0u);
    }
    {
        HostEdgesRig::Options options = pushesOptions();
        options.withPushRelay = false;
        PushesRig rig(options);
        rig.summaries({pushesSession("a", SessionStatus::running)});
        rig.run(rig.host->registerLiveActivity("phone", "activity"));
        rig.run(rig.host->registerPushToStartToken("phone", "start"));
        rig.run(rig.host->setDeviceForeground("phone", false));
        rig.settledNames();
        EXPECT_EQ(rig.bridge->count("sessionSummaries"), 0u);
    }
}

TEST(SyncHostLiveActivity, QuietChangesWaitForTheSpacingAndNewActivitiesDoNot) {
    PushesRig rig(pushesOptions(1500ms));
    rig.summaries({pushesRunningWithDiff(1, 2)});
    rig.run(rig.host->registerLiveActivity("phone", "activity-1"));
    ASSERT_TRUE(rig.relay->waitForCount(1));
    EXPECT_EQ(rig.relay->calls()[0].name, "updateLiveActivity");
    EXPECT_EQ(rig.relay->calls()[0].token, "activity-1");

    // Only the diff totals differ: the attention signature is the same, so it waits.
    rig.summaries({pushesRunningWithDiff(3, 40)});
    rig.trigger();
    EXPECT_EQ(rig.settledNames().size(), 1u);

    // A newly registered activity gets the current state at once, spacing or not.
    rig.run(rig.host->registerLiveActivity("phone", "activity-2"));
    ASSERT_TRUE(rig.relay->waitForCount(2));
    EXPECT_EQ(rig.relay->calls()[1].token, "activity-2");
    EXPECT_EQ(rig.relay->calls()[1].snapshot->filesChanged, 3);

    // Once the spacing has passed, the next request carries a quiet change.
    rig.summaries({pushesRunningWithDiff(4, 41)});
    rig.trigger();
    EXPECT_EQ(rig.settledNames().size(), 2u);
    std::this_thread::sleep_for(1600ms);
    rig.trigger();
    ASSERT_TRUE(rig.relay->waitForCount(3));
    EXPECT_EQ(rig.relay->calls()[2].snapshot->filesChanged, 4);

    // An identical snapshot is never pushed again, however long ago the last push was.
    std::this_thread::sleep_for(1600ms);
    rig.trigger();
    EXPECT_EQ(rig.settledNames().size(), 3u);

    // A change of attention goes out at once.
    rig.summaries({pushesRunningWithDiff(4, 41), pushesSession("s-2", SessionStatus::running)});
    rig.trigger();
    ASSERT_TRUE(rig.relay->waitForCount(4));
    EXPECT_EQ(rig.relay->calls()[3].snapshot->runningCount, 2);
}

TEST(SyncHostLiveActivity, AlertsOnlyAPhoneThatIsAway) {
    struct Row {
        const char* name;
        std::vector<wire::SessionSummary> before; // empty: no earlier push
        std::vector<wire::SessionSummary> after;
        std::optional<PushesAlert> alert;
    };
    const std::vector<Row> rows{
        {"first push with an approval",
         {},
         {pushesSession("a", SessionStatus::awaitingApproval, 1)},
         PushesAlert::approval},
        {"first push with a chat waiting",
         {},
         {pushesSession("w", SessionStatus::awaitingInput)},
         PushesAlert::input},
        {"first push, only running", {}, {pushesSession("r", SessionStatus::running)}, std::nullopt},
        {"a new approval",
         {pushesSession("a", SessionStatus::awaitingApproval, 1)},
         {pushesSession("a", SessionStatus::awaitingApproval, 2)},
         PushesAlert::approval},
        {"a new wait beside the same approvals",
         {pushesSession("a", SessionStatus::running, 1)},
         {pushesSession("a", SessionStatus::running, 1), pushesSession("w", SessionStatus::awaitingInput)},
         PushesAlert::input},
        {"an approval answered",
         {pushesSession("a", SessionStatus::awaitingApproval, 1)},
         {pushesSession("a", SessionStatus::running, 0)},
         std::nullopt},
    };
    for (const Row& row : rows) {
        PushesRig rig;
        std::size_t expected = 1;
        if (!row.before.empty()) {
            rig.summaries(row.before);
            rig.run(rig.host->registerLiveActivity("phone", "activity"));
            ASSERT_TRUE(rig.relay->waitForCount(1)) << row.name;
            expected = 2;
            rig.summaries(row.after);
            rig.trigger();
        } else {
            rig.summaries(row.after);
            rig.run(rig.host->registerLiveActivity("phone", "activity"));
        }
        ASSERT_TRUE(rig.relay->waitForCount(expected)) << row.name;
        EXPECT_EQ(rig.relay->calls().back().alert, row.alert) << row.name;
    }

    // The same new approval while the phone is linked to the host carries no alert.
    PushesRig rig;
    const DeviceIdentity phone = rig.seedPhone();
    auto link = rig.connect(phone, PushesMode::reconnect(), SyncTransportHint::lan);
    ASSERT_EQ(link->outcome, "ready");
    rig.summaries({pushesSession("a", SessionStatus::awaitingApproval, 1)});
    rig.run(rig.host->registerLiveActivity(phone.hostID(), "activity"));
    ASSERT_TRUE(rig.relay->waitForCount(1));
    EXPECT_EQ(rig.relay->calls()[0].alert, std::nullopt);
}

TEST(SyncHostLiveActivity, DoneGlanceIsHeldUntilThePhoneIsUsed) {
    PushesRig rig;
    rig.run(rig.host->setPushTopic("phone", "com.example.phone"));
    rig.summaries({pushesSession("s", SessionStatus::running)});
    rig.run(rig.host->registerLiveActivity("phone", "activity"));
    ASSERT_TRUE(rig.relay->waitForCount(1));

    // Everything finished while the phone is away: one done glance, no alert, every count zero.
    rig.summaries({pushesSession("s", SessionStatus::finished)});
    rig.trigger();
    ASSERT_TRUE(rig.relay->waitForCount(2));
    const PushRelayCall glance = rig.relay->calls()[1];
    EXPECT_EQ(glance.name, "updateLiveActivity");
    EXPECT_EQ(glance.alert, std::nullopt);
    EXPECT_EQ(glance.topic, "com.example.phone");
    ASSERT_TRUE(glance.snapshot.has_value());
    EXPECT_EQ(glance.snapshot->runningCount + glance.snapshot->needsYouCount + glance.snapshot->approvalCount,
              0);
    ASSERT_EQ(glance.snapshot->lines.size(), 1u);
    EXPECT_EQ(glance.snapshot->lines[0].kind, "done");

    // Held: later runs push nothing.
    rig.trigger();
    EXPECT_EQ(rig.settledNames().size(), 2u);

    // The user looks at the phone app: the activity ends, without a final snapshot.
    rig.run(rig.host->setDeviceForeground("phone", true));
    ASSERT_TRUE(rig.relay->waitForCount(3));
    const PushRelayCall end = rig.relay->calls()[2];
    EXPECT_EQ(end.name, "endLiveActivity");
    EXPECT_EQ(end.token, "activity");
    EXPECT_EQ(end.topic, "com.example.phone");
    EXPECT_FALSE(end.snapshot.has_value());

    // Ended: nothing more goes to that activity.
    rig.summaries({pushesSession("s", SessionStatus::running)});
    rig.trigger();
    EXPECT_EQ(rig.settledNames().size(), 3u);
}

TEST(SyncHostLiveActivity, FinishingWhileTheLinkedPhoneIsInUseEndsTheActivity) {
    PushesRig rig;
    const DeviceIdentity phone = rig.seedPhone();
    auto link = rig.connect(phone, PushesMode::reconnect(), SyncTransportHint::lan);
    ASSERT_EQ(link->outcome, "ready");
    rig.summaries({pushesSession("s", SessionStatus::running)});
    rig.run(rig.host->registerLiveActivity(phone.hostID(), "activity"));
    ASSERT_TRUE(rig.relay->waitForCount(1));

    // Never reported its foreground state: a linked phone counts as in use.
    rig.summaries({pushesSession("s", SessionStatus::finished)});
    rig.trigger();
    ASSERT_TRUE(rig.relay->waitForCount(2));
    EXPECT_EQ(rig.relay->calls()[1].name, "endLiveActivity");
    EXPECT_EQ(rig.settledNames().size(), 2u);
}

TEST(SyncHostLiveActivity, EndedByThePhone) {
    PushesRig rig;
    rig.summaries({pushesSession("s", SessionStatus::running)});
    rig.run(rig.host->registerLiveActivity("phone", "activity"));
    ASSERT_TRUE(rig.relay->waitForCount(1));
    rig.run(rig.host->endLiveActivity("phone"));
    ASSERT_TRUE(rig.relay->waitForCount(2));
    EXPECT_EQ(rig.relay->calls()[1].name, "endLiveActivity");
    EXPECT_EQ(rig.relay->calls()[1].token, "activity");
    // A second end has no activity left to end.
    rig.run(rig.host->endLiveActivity("phone"));
    rig.trigger();
    EXPECT_EQ(rig.settledNames().size(), 2u);
}

TEST(SyncHostLiveActivity, PushToStartOncePerTokenAndOnlyToPhonesWithoutAnActivity) {
    PushesRig rig;
    rig.summaries({pushesSession("s", SessionStatus::running)});
    rig.run(rig.host->registerPushToStartToken("phone", "start-1"));
    ASSERT_TRUE(rig.relay->waitForCount(2));
    auto calls = rig.relay->calls();
    EXPECT_EQ(calls[0].name, "startLiveActivity");
    EXPECT_EQ(calls[0].token, "start-1");
    EXPECT_EQ(calls[0].hostName, "Test Host");
    EXPECT_EQ(calls[0].snapshot->runningCount, 1);
    // Not linked: woken so that it connects and registers the started activity.
    EXPECT_EQ(calls[1].name, "wakeForLiveActivityAdopt");

    // The same token again starts nothing new.
    rig.relay->clearCalls();
    rig.run(rig.host->registerPushToStartToken("phone", "start-1"));
    for (const std::string& name : rig.settledNames())
        EXPECT_NE(name, "startLiveActivity");

    // A different token may start again.
    rig.relay->clearCalls();
    rig.run(rig.host->registerPushToStartToken("phone", "start-2"));
    ASSERT_TRUE(rig.relay->waitForCount(1));
    EXPECT_EQ(rig.relay->calls()[0].name, "startLiveActivity");
    EXPECT_EQ(rig.relay->calls()[0].token, "start-2");

    // Once the phone registers the activity, updates go to it and it is not started again.
    rig.run(rig.host->registerLiveActivity("phone", "activity"));
    rig.relay->clearCalls();
    rig.run(rig.host->registerPushToStartToken("phone", "start-3"));
    for (const std::string& name : rig.settledNames())
        EXPECT_NE(name, "startLiveActivity");

    // Nothing is started on a phone that is linked and in use.
    const DeviceIdentity linked = rig.seedPhone();
    auto link = rig.connect(linked, PushesMode::reconnect(), SyncTransportHint::lan);
    ASSERT_EQ(link->outcome, "ready");
    rig.relay->clearCalls();
    rig.run(rig.host->registerPushToStartToken(linked.hostID(), "start-linked"));
    rig.settledNames();
    for (const PushRelayCall& call : rig.relay->calls())
        EXPECT_NE(call.deviceID, linked.hostID()) << call.name;
}

TEST(SyncHostPushTokens, HelloTokenIsRegisteredWithItsTopic) {
    PushesRig rig;
    const DeviceIdentity phone = rig.seedPhone();
    SyncClientConnection::Settings settings = HostEdgesRig::phoneSettings(phone);
    settings.pushToken = "apns-token";
    settings.pushTopic = "com.example.phone";
    auto link = rig.connect(phone, PushesMode::reconnect(), SyncTransportHint::lan, settings);
    ASSERT_EQ(link->outcome, "ready");
    ASSERT_TRUE(rig.relay->waitForCount(1));
    const PushRelayCall call = rig.relay->calls()[0];
    EXPECT_EQ(call.name, "registerToken");
    EXPECT_EQ(call.deviceID, phone.hostID());
    EXPECT_EQ(call.token, "apns-token");
    EXPECT_EQ(call.topic, "com.example.phone");

    // An empty topic leaves the stored one in place.
    rig.run(rig.host->setPushTopic(phone.hostID(), std::string()));
    rig.run(rig.host->didReceivePushToken(phone.hostID(), "apns-token-2"));
    ASSERT_TRUE(rig.relay->waitForCount(2));
    EXPECT_EQ(rig.relay->calls()[1].topic, "com.example.phone");
}

TEST(SyncHostReconnectNudge, OnlyForAPhoneThatLeftTheLocalNetworkAndStayedAway) {
    struct Row {
        const char* name;
        std::optional<std::string> pushToken;
        SyncTransportHint transport;
        bool comesBackOverTailnet;
        bool nudged;
    };
    const std::vector<Row> rows{
        {"gone from the local network", "apns", SyncTransportHint::lan, false, true},
        {"back over another transport within the grace", "apns", SyncTransportHint::lan, true, false},
        {"no push token stored", std::nullopt, SyncTransportHint::lan, false, false},
        {"an empty push token stored", "", SyncTransportHint::lan, false, false},
        {"gone from the tailnet", "apns", SyncTransportHint::tailnet, false, false},
    };
    for (const Row& row : rows) {
        PushesRig rig;
        const DeviceIdentity phone = rig.seedPhone(row.pushToken);
        auto link = rig.connect(phone, PushesMode::reconnect(), row.transport);
        ASSERT_EQ(link->outcome, "ready") << row.name;
        rig.relay->clearCalls();
        rig.disconnect(link, phone.hostID());
        std::shared_ptr<HostEdgesLink> back;
        if (row.comesBackOverTailnet) {
            back = rig.connect(phone, PushesMode::reconnect(), SyncTransportHint::tailnet);
            ASSERT_EQ(back->outcome, "ready") << row.name;
        }
        // Past the grace, and past the check that follows it.
        std::this_thread::sleep_for(1300ms);
        std::vector<std::string> reconnects;
        for (const PushRelayCall& call : rig.relay->calls())
            if (call.name == "reconnect") reconnects.push_back(call.deviceID);
        EXPECT_EQ(reconnects.size(), row.nudged ? 1u : 0u) << row.name;
        if (row.nudged && !reconnects.empty()) {
            EXPECT_EQ(reconnects[0], phone.hostID()) << row.name;
        }
    }
}

TEST(SyncHostLiveActivity, StateOutlivesAStopAndStart) {
    PushesRig rig;
    rig.summaries({pushesSession("s", SessionStatus::running)});
    rig.run(rig.host->registerLiveActivity("phone", "activity"));
    ASSERT_TRUE(rig.relay->waitForCount(1));

    rig.run(rig.host->stop());
    rig.run(rig.host->start(rig.listener));
    // The last snapshot is remembered: the same state is not pushed again…
    rig.trigger();
    EXPECT_EQ(rig.settledNames().size(), 1u);
    // …and a change still goes to the activity registered before the stop.
    rig.summaries({pushesSession("s", SessionStatus::awaitingApproval, 1)});
    rig.trigger();
    ASSERT_TRUE(rig.relay->waitForCount(2));
    EXPECT_EQ(rig.relay->calls()[1].token, "activity");
    EXPECT_EQ(rig.relay->calls()[1].alert, PushesAlert::approval);
}

} // namespace
} // namespace morvane::testing
