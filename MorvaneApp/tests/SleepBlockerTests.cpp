#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvanePowerProtocol/PowerHelperConstants.h"
#include "Power/PowerHelperClient.h"
#include "Power/PowerHelperError.h"
#include "Power/SleepBlocker.h"
#include "PowerTestSupport.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::FakePowerHelper;
using testing::LogindMock;
using testing::ManualTimers;
using testing::processEventsUntil;
using testing::TempDir;
using Inhibitor = LogindMock::Inhibitor;

// The four strings are logind's what, who, why and mode. They are compared with what the blocker
// registers, so rewording a reason there means changing it here too. Mode "block" holds sleep off
// for as long as the lock is held, where "delay" would only postpone it.
const Inhibitor sleepLock{"sleep", "Morvane", "Smart Sleep is on in Morvane Settings", "block"};
const Inhibitor idleLock{"idle", "Morvane", "A local Morvane agent is running", "block"};
const std::string activeReply = "{\"active\":true}";
const std::string inactiveReply = "{\"active\":false}";
const std::string okReply = "{\"error\":null}\n";
// Of this error object only the description is expected in lastError: the tests wait for exactly
// "pmset failed", without domain or code.
const std::string pmsetFailed =
    "{\"error\":{\"domain\":\"d\",\"code\":1,\"description\":\"pmset failed\"}}\n";

// Used before checking that something did not happen, where there is no condition to wait for. The
// second pass gives a turn to work that the handlers of the first one queued.
void drainPosted() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Answers the requests in turn as listed, then every further one as the last.
std::function<FakePowerHelper::Answer(const std::string&)>
answers(std::vector<std::optional<std::string>> list) {
    // The counter is shared because std::function may copy the lambda, and every copy has to go on
    // from the same place in the list.
    auto next = std::make_shared<std::size_t>(0);
    return [list = std::move(list), next](const std::string&) {
        // The index stops at the last entry: with {pmsetFailed, okReply}, requests one, two and
        // three take entries 0, 1 and 1. The list needs at least one entry, since size() - 1 wraps
        // around for an empty one.
        const std::optional<std::string>& answer = list[std::min(*next, list.size() - 1)];
        ++*next;
        // A nullopt entry leaves the request unanswered, until the test calls answerHeld or lets
        // the reply bound pass.
        return FakePowerHelper::Answer{answer};
    };
}

// The blocker over logind on a private bus and a power helper in a temporary folder, with the
// retry and reply waits on a hand-driven clock.
struct SleepBlockerTest : ::testing::Test {
    // A member initializer rather than a line in SetUp: members are built in the order declared,
    // so the Qt application exists before the timers and the helper below.
    bool application = (testing::ensureQtApplication(), true);
    TempDir dir{"morvane-sleep"};
    std::filesystem::path socketPath = dir.path / "helper.sock";
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    InMemorySettingsStore settings;
    std::unique_ptr<FakePowerHelper> helper = std::make_unique<FakePowerHelper>(socketPath);
    std::unique_ptr<LogindMock> logind;
    // Declared last and so destroyed first, while the bus, helper, settings and timers it works
    // with still exist.
    std::unique_ptr<SleepBlocker> blocker;

    void SetUp() override {
        logind = std::make_unique<LogindMock>();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // null blocker.
        ASSERT_TRUE(logind->ready()) << logind->failure();
        blocker = makeBlocker(logind->connection());
    }

    std::unique_ptr<SleepBlocker> makeBlocker(const QDBusConnection& bus) {
        return std::make_unique<SleepBlocker>(bus, socketPath.string(), ::getuid(), timers, settings);
    }

    // The setting is stored before the blocker is told, so that a blocker reading the store during
    // setEnabled finds the new value.
    void smartSleep(bool on) {
        settings.set("morvane.power.blockSleep", on);
        blocker->setEnabled(on);
    }

    // Asks both sides, as the blocker's own view could differ from the helper's. The loop must
    // also have ended, so that the next step of a test starts from rest and not in the middle of a
    // request.
    bool leaseHeld() {
        return processEventsUntil([&] {
            return blocker->appliedFullWake() && helper->leasesHeld() == 1 && !blocker->leaseLoopRunning();
        });
    }
    // Also true before a lease was ever taken, so it shows a release only after leaseHeld or
    // together with a check of the request list.
    bool leaseGone() {
        return processEventsUntil([&] {
            return !blocker->appliedFullWake() && helper->leasesHeld() == 0 && !blocker->leaseLoopRunning();
        });
    }
    // An empty lastError is unequal to any text, so it needs no check of its own here.
    bool errorIs(const std::string& text) {
        return processEventsUntil([&] { return blocker->lastError() == text; });
    }
};

TEST_F(SleepBlockerTest, SmartSleepHoldsOneSleepLockAndNoLeaseWithoutLocalTurns) {
    smartSleep(true);
    // Enabling twice must not take a second lock: the list expected below has just one.
    blocker->setEnabled(true);
    EXPECT_TRUE(logind->waitForInhibitors({sleepLock})) << testing::describe(logind->inhibitors());
    EXPECT_NE(blocker->darkWakeAssertionID(), 0u);
    // The helper's state shows in the settings before any turn needs it.
    EXPECT_TRUE(processEventsUntil([&] { return blocker->helperState() == PowerHelperState::enabled(); }));
    drainPosted();
    // The helper's state became known without a request, so looking for the helper takes no lease.
    EXPECT_TRUE(helper->requests().empty());
    EXPECT_FALSE(blocker->desiredFullWake());
    EXPECT_EQ(blocker->lastError(), std::nullopt);

    smartSleep(false);
    // The id is zero as soon as the call returns, while logind hears of the release over the bus
    // and has to be waited for.
    EXPECT_EQ(blocker->darkWakeAssertionID(), 0u);
    EXPECT_TRUE(logind->waitForInhibitors({})) << testing::describe(logind->inhibitors());
}

TEST_F(SleepBlockerTest, SmartSleepShowsAHelperThatCannotBeUsed) {
    // The fake helper goes first to free the path, as create_symlink throws if something is
    // already there. The link's target does not exist, so the message has to come from looking at
    // the link itself.
    helper.reset();
    std::filesystem::create_symlink(dir.path / "elsewhere.sock", socketPath);
    smartSleep(true);
    EXPECT_TRUE(
        processEventsUntil([&] { return blocker->helperState().kind == PowerHelperState::Kind::failed; }));
    ASSERT_TRUE(blocker->lastError());
    EXPECT_EQ(*blocker->lastError(),
              "Could not register Morvane's background helper: " + blocker->helperState().failure);
    EXPECT_NE(blocker->lastError()->find("is a symbolic link"), std::string::npos);
}

TEST_F(SleepBlockerTest, LocalTurnsAddTheIdleLockAndTheLeaseAndTheirEndDropsBoth) {
    smartSleep(true);
    blocker->updateLocalTurnCount(1);
    EXPECT_TRUE(blocker->desiredFullWake());
    EXPECT_TRUE(logind->waitForInhibitors({sleepLock, idleLock})) << testing::describe(logind->inhibitors());
    ASSERT_TRUE(leaseHeld());
    EXPECT_EQ(blocker->lastError(), std::nullopt);

    // More turns want nothing more.
    blocker->updateLocalTurnCount(3);
    drainPosted();
    // Going from 1 turn to 3 leaves the wanted state as it was, so the first request stays the
    // only one.
    EXPECT_EQ(helper->requests(), std::vector<std::string>{activeReply});

    blocker->updateLocalTurnCount(0);
    EXPECT_EQ(blocker->idleSleepActivity(), 0u);
    EXPECT_TRUE(logind->waitForInhibitors({sleepLock})) << testing::describe(logind->inhibitors());
    ASSERT_TRUE(leaseGone());
    EXPECT_EQ(helper->requests(), (std::vector<std::string>{activeReply, inactiveReply}));
    // The lease and its release went over the same connection.
    EXPECT_EQ(helper->requestingConnections(), 1);
}

TEST_F(SleepBlockerTest, TurningSmartSleepOffGivesBackEverythingItHeld) {
    smartSleep(true);
    blocker->updateLocalTurnCount(2);
    ASSERT_TRUE(leaseHeld());
    smartSleep(false);
    EXPECT_TRUE(logind->waitForInhibitors({})) << testing::describe(logind->inhibitors());
    EXPECT_TRUE(leaseGone());
    EXPECT_EQ(helper->requests(), (std::vector<std::string>{activeReply, inactiveReply}));
}

TEST_F(SleepBlockerTest, WithSmartSleepOffTurnsHoldNothing) {
    settings.set("morvane.power.blockSleep", false);
    blocker->updateLocalTurnCount(2);
    // The argument is the new total, not a change: 2 followed by -1 gives 0, as negative totals
    // are cut to zero.
    blocker->updateLocalTurnCount(-1);
    EXPECT_EQ(blocker->localTurnCount(), 0);
    blocker->updateLocalTurnCount(1);
    drainPosted();
    EXPECT_FALSE(blocker->desiredFullWake());
    EXPECT_FALSE(blocker->leaseLoopRunning());
    EXPECT_TRUE(logind->inhibitors().empty()) << testing::describe(logind->inhibitors());
    EXPECT_TRUE(helper->requests().empty());

    // A setting that is no Boolean reads as off.
    settings.set("morvane.power.blockSleep", std::string("yes"));
    blocker->updateLocalTurnCount(1);
    EXPECT_FALSE(blocker->desiredFullWake());
}

TEST_F(SleepBlockerTest, AHelperNotRunningShowsHowToStartItAndActivationTakesTheLease) {
    helper.reset();
    smartSleep(true);
    blocker->updateLocalTurnCount(1);
    ASSERT_TRUE(errorIs(powerHelperSetupInstruction()));
    EXPECT_EQ(blocker->helperState(), PowerHelperState::notFound());
    EXPECT_FALSE(blocker->leaseLoopRunning());
    // A missing helper differs from one that answers with an error: the loop ends instead of
    // waiting to retry, so the reconcileHelperLease call below is needed to get the lease.
    EXPECT_EQ(timers->pending(), 0u) << "no retry until something changes";
    // The idle lock stays while the turn runs.
    EXPECT_TRUE(logind->waitForInhibitors({sleepLock, idleLock})) << testing::describe(logind->inhibitors());
    // Spelled out in full, since the check above compares the error only with the function that
    // builds the text.
    EXPECT_EQ(*blocker->lastError(), "In a terminal, run \"systemctl --user enable --now " +
                                         MorvanePowerHelperConstants::serviceName() +
                                         ".socket\", then switch back to Morvane.");

    helper = std::make_unique<FakePowerHelper>(socketPath);
    blocker->reconcileHelperLease();
    ASSERT_TRUE(leaseHeld());
    EXPECT_EQ(blocker->helperState(), PowerHelperState::enabled());
    EXPECT_EQ(blocker->lastError(), std::nullopt);
}

TEST_F(SleepBlockerTest, ALostConnectionIsFollowedByANewLease) {
    smartSleep(true);
    blocker->updateLocalTurnCount(1);
    ASSERT_TRUE(leaseHeld());
    helper->closeConnections();
    EXPECT_TRUE(processEventsUntil([&] {
        // The second connection is what tells the new lease from the old one, because the other
        // two conditions may still hold just after the close. The clock is not advanced, so this
        // request does not wait for the retry delay.
        return helper->requestingConnections() == 2 && helper->leasesHeld() == 1 &&
               blocker->appliedFullWake();
    }));
    EXPECT_EQ(helper->requests(), (std::vector<std::string>{activeReply, activeReply}));
}

TEST_F(SleepBlockerTest, AConnectionLostWithoutALeaseTakesNone) {
    smartSleep(true);
    blocker->updateLocalTurnCount(1);
    ASSERT_TRUE(leaseHeld());
    blocker->updateLocalTurnCount(0);
    ASSERT_TRUE(leaseGone());
    helper->closeConnections();
    drainPosted();
    // Drained twice to leave room for the blocker to notice the close and for any reconnect that
    // might follow.
    drainPosted();
    EXPECT_FALSE(blocker->leaseLoopRunning());
    EXPECT_EQ(helper->requestingConnections(), 1);
}

TEST_F(SleepBlockerTest, AFailedLeaseIsTriedAgainAfterFiveSeconds) {
    helper->respond = answers({pmsetFailed, okReply});
    smartSleep(true);
    blocker->updateLocalTurnCount(1);
    ASSERT_TRUE(errorIs("pmset failed"));
    EXPECT_TRUE(blocker->leaseLoopRunning());

    // Stops one millisecond short of the delay, where there must still be one request; the last
    // millisecond then brings the second.
    timers->advance(SleepBlocker::retryDelay - 1ms);
    drainPosted();
    EXPECT_EQ(helper->requests().size(), 1u);

    timers->advance(1ms);
    ASSERT_TRUE(leaseHeld());
    EXPECT_EQ(blocker->lastError(), std::nullopt);
    EXPECT_EQ(helper->requests(), (std::vector<std::string>{activeReply, activeReply}));
}

TEST_F(SleepBlockerTest, SmartSleepTurnedOffDuringTheRetryWaitEndsTheLoopWithoutALease) {
    helper->respond = answers({pmsetFailed});
    smartSleep(true);
    blocker->updateLocalTurnCount(1);
    ASSERT_TRUE(errorIs("pmset failed"));
    smartSleep(false);
    // Ends the wait the loop is in. By then nothing is wanted and nothing was granted, so the loop
    // finishes without sending even a release.
    timers->advance(SleepBlocker::retryDelay);
    EXPECT_TRUE(processEventsUntil([&] { return !blocker->leaseLoopRunning(); }));
    drainPosted();
    EXPECT_FALSE(blocker->appliedFullWake());
    EXPECT_EQ(helper->requests(), std::vector<std::string>{activeReply});
    EXPECT_EQ(helper->leasesHeld(), 0);
    EXPECT_TRUE(logind->waitForInhibitors({})) << testing::describe(logind->inhibitors());
}

TEST_F(SleepBlockerTest, AWantedStateThatChangesDuringTheAnswerIsFollowed) {
    helper->respond = answers({std::nullopt, okReply});
    smartSleep(true);
    blocker->updateLocalTurnCount(1);
    ASSERT_TRUE(processEventsUntil([&] { return helper->requests().size() == 1; }));
    blocker->updateLocalTurnCount(0);
    // This grants a lease nobody wants any more. The loop must compare again after the answer and
    // send the release, which takes the second entry, okReply.
    helper->answerHeld(okReply);
    ASSERT_TRUE(leaseGone());
    EXPECT_EQ(helper->requests(), (std::vector<std::string>{activeReply, inactiveReply}));
}

TEST_F(SleepBlockerTest, ALoopThatEndsOnAStaleRequestIsFollowedByAFreshOne) {
    smartSleep(true);
    blocker->updateLocalTurnCount(1);
    ASSERT_TRUE(leaseHeld());
    // The release waits for its answer while the turns come back; then it fails.
    helper->respond = answers({std::nullopt, okReply});
    blocker->updateLocalTurnCount(0);
    ASSERT_TRUE(processEventsUntil([&] { return helper->requests().size() == 2; }));
    blocker->updateLocalTurnCount(1);
    // The release fails when the lease is wanted again, so the blocker's applied state already
    // matches the wanted one, yet the failed answer does not settle what the helper holds. A third
    // request is expected, without advancing the clock.
    helper->answerHeld(pmsetFailed);
    EXPECT_TRUE(processEventsUntil([&] { return helper->requests().size() == 3; }));
    ASSERT_TRUE(leaseHeld());
    EXPECT_EQ(helper->requests(), (std::vector<std::string>{activeReply, inactiveReply, activeReply}));
    EXPECT_EQ(blocker->lastError(), std::nullopt);
}

TEST_F(SleepBlockerTest, AnAnswerItCannotReadClosesTheConnectionAndTheLoopRetries) {
    // The first answer is not JSON. The second is valid JSON padded to 5015 bytes with its line
    // end, so only its length can be the reason to refuse it.
    for (const std::string& bad : {std::string("ok\n"), "{\"error\":null}" + std::string(5000, ' ') + "\n"}) {
        SCOPED_TRACE(bad.substr(0, 20));
        // Each case from the start: a blocker without a connection and a helper of its own
        // (the old one goes first, since closing removes the socket file).
        blocker.reset();
        helper.reset();
        helper = std::make_unique<FakePowerHelper>(socketPath);
        blocker = makeBlocker(logind->connection());
        helper->respond = answers({bad, okReply});
        smartSleep(true);
        blocker->updateLocalTurnCount(1);
        ASSERT_TRUE(errorIs("Could not connect to Morvane's power helper: invalid answer"));
        EXPECT_TRUE(processEventsUntil([&] { return helper->allRequestingClosed(); }));
        timers->advance(SleepBlocker::retryDelay);
        ASSERT_TRUE(leaseHeld());
        // Counted by this round's own helper: the connection closed after the bad answer and the
        // one the retry opened.
        EXPECT_EQ(helper->requestingConnections(), 2);
        blocker->updateLocalTurnCount(0);
        ASSERT_TRUE(leaseGone());
    }
}

TEST_F(SleepBlockerTest, AHelperThatDoesNotAnswerIsGivenUpAfterTenSecondsAndTriedAgain) {
    helper->respond = answers({std::nullopt, okReply});
    smartSleep(true);
    blocker->updateLocalTurnCount(1);
    ASSERT_TRUE(processEventsUntil([&] { return helper->requests().size() == 1; }));
    timers->advance(PowerHelperClient::replyBound);
    ASSERT_TRUE(errorIs("Could not connect to Morvane's power helper: no answer within 10 seconds"));
    EXPECT_TRUE(processEventsUntil([&] { return helper->allRequestingClosed(); }));
    // A separate step after the error has shown, because the retry wait begins only once the
    // request has been given up.
    timers->advance(SleepBlocker::retryDelay);
    ASSERT_TRUE(leaseHeld());
    EXPECT_EQ(helper->requestingConnections(), 2);
}

TEST_F(SleepBlockerTest, LogindsWakeIsAnnounced) {
    int woke = 0;
    QObject::connect(blocker.get(), &SleepBlocker::woke, [&] { ++woke; });
    // logind sends true before the computer sleeps and false after it wakes, so the pair must
    // count as one wake.
    logind->emitPrepareForSleep(true);
    logind->emitPrepareForSleep(false);
    ASSERT_TRUE(processEventsUntil([&] { return woke > 0; }));
    drainPosted();
    EXPECT_EQ(woke, 1) << "going to sleep is no wake";
}

TEST(SleepBlockerWithoutABus, SaysSoAndStillTakesTheLease) {
    // There is no fixture here to create the application, so it comes before the timers, sockets
    // and bus.
    testing::ensureQtApplication();
    TempDir dir("morvane-sleep");
    const std::filesystem::path socketPath = dir.path / "helper.sock";
    FakePowerHelper helper(socketPath);
    InMemorySettingsStore settings;
    auto timers = std::make_shared<ManualTimers>();
    const QString name = QStringLiteral("no-bus");
    // The address names a socket in the fresh temporary folder that nobody listens on, so the
    // connection fails without touching a real bus.
    const QDBusConnection bus = QDBusConnection::connectToBus(
        QString::fromStdString("unix:path=" + (dir.path / "no-bus").string()), name);
    ASSERT_FALSE(bus.isConnected());
    {
        SleepBlocker blocker(bus, socketPath.string(), ::getuid(), timers, settings);
        settings.set("morvane.power.blockSleep", true);
        blocker.setEnabled(true);
        ASSERT_TRUE(processEventsUntil([&] { return blocker.lastError().has_value(); }));
        const std::string error = *blocker.lastError();
        // rfind from position 0 tests for a prefix. Only the start, the end and the bus path are
        // checked, as the wording between them comes from the D-Bus library.
        EXPECT_EQ(error.rfind("Could not create the sleep inhibitor (logind: ", 0), 0u) << error;
        EXPECT_NE(error.find("no-bus"), std::string::npos) << "names the bus it could not reach: " << error;
        EXPECT_EQ(error.substr(error.size() - 2), ").");
        EXPECT_EQ(blocker.darkWakeAssertionID(), 0u);

        blocker.updateLocalTurnCount(1);
        EXPECT_TRUE(
            processEventsUntil([&] { return blocker.appliedFullWake() && helper.leasesHeld() == 1; }));
        // lastError is one slot for logind and the helper alike: the granted lease clears the
        // inhibitor's error, though there is still no bus.
        EXPECT_TRUE(processEventsUntil([&] { return blocker.lastError() == std::nullopt; }));
    }
    // Qt keeps a named connection until it is disconnected by name. The block above ends first, so
    // the blocker is gone by then.
    QDBusConnection::disconnectFromBus(name);
}

} // namespace
} // namespace morvane
