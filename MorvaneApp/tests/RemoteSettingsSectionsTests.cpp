// The connection methods, push and cloud runner sections of the remote-access settings over a
// real store on the Qt loop and settings kept in memory: what each switch stores, when remote
// access restarts (a restart of this test store stops it and then fails to start it again for
// want of a keychain, which shows in `lastError`), the tailnet this build does not offer, and
// the runner pool driven through the store's own client against a loopback control plane.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/RemoteAccess/RemoteAccess.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Cloud/HTTPPushRelayClient.h"
#include "MorvaneCore/Cloud/RunnerPoolClient.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/GitHubCredentialStore.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/RunnerSettings.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "MorvaneCore/SyncHost/SyncTransportSetting.h"
#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/SyncedSettings.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/RecordingUrlOpener.h"
#include "QtSupport/ScriptedHTTPServer.h"
#include "Remote/ConnectionTransportSection.h"
#include "Remote/RunnerSection.h"
#include "Remote/SpanboundEdgeSection.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using Hint = SyncTransportHint;
using namespace std::chrono_literals;

// Start of the message that a failed start leaves in `lastError`. `restarted()` compares just this
// prefix, so the reason that follows it may vary.
constexpr std::string_view remoteSectionsRestartFailure = "Couldn't start remote access: ";

// One entry of the scripted pool answer. The defaults let a test name just an id and a state, as
// in `{"i-stopped", "stopped"}`, which gives a runner that is not stale, has no sessions and has
// no room.
struct RemoteSectionsInstance {
    std::string id;
    std::string state;
    bool stale = false;
    std::optional<std::string> room;
    int sessions = 0;
};

// A pool status answer as the control plane sends it.
std::string remoteSectionsStatusJSON(const std::vector<RemoteSectionsInstance>& instances) {
    // The texts are joined without any JSON escaping, so ids, states and rooms must not contain
    // quotes or backslashes.
    std::string list;
    for (const RemoteSectionsInstance& i : instances) {
        // The comma goes before each entry except the first, so an empty vector gives
        // `"instances":[]`, the answer of a pool with no runners.
        if (!list.empty()) list += ",";
        // `lastSeenAt` is the same number as the fixture's fixed clock, and staleness is stated by
        // the separate flag. A runner without a room has no `roomId` key at all rather than a null
        // one.
        list += "{\"instanceId\":\"" + i.id + "\",\"state\":\"" + i.state +
                "\",\"sessions\":" + std::to_string(i.sessions) + ",\"epoch\":1,\"lastSeenAt\":800000000" +
                ",\"stale\":" + (i.stale ? "true" : "false") +
                (i.room ? ",\"roomId\":\"" + *i.room + "\"" : "") + "}";
    }
    return "{\"poolId\":\"pool-1\",\"settings\":{\"maxRunners\":4,\"idleTimeoutSeconds\":900},\"epoch\":1,"
           "\"instances\":[" +
           list + "]}";
}

// A real store on the Qt loop over settings in memory that announce every write, as the
// application's are; with a keychain of files when the runner pool is wanted.
class RemoteSectionsTest : public ::testing::Test {
protected:
    // Each test or derived SetUp calls this before anything else, because `show()` dereferences
    // the context built here. It is not the fixture's own SetUp, since the caller chooses whether
    // the store has a keychain.
    void makeStore(bool keychain = false) {
        testing::ensureQtApplication();
        // Creates `store` and `store/sessions` together. This must come before the database is
        // opened, as SQLite creates a missing file but not a missing folder.
        std::filesystem::create_directories(folder.path / "store" / "sessions");
        // Copied before the variable is overwritten, because the pointer from `getenv` may not
        // survive `setenv`. An empty optional records that the variable was not set.
        if (const char* data = std::getenv("XDG_DATA_HOME")) savedDataHome = data;
        ::setenv("XDG_DATA_HOME", (folder.path / "data").c_str(), 1);
        database = SQLiteMetadataStore::open(folder.path / "store" / "metadata.sqlite");
        AppStore::Arguments a;
        a.database = database;
        a.transcriptsDir = folder.path / "store" / "sessions";
        // A fixed clock, so times derived from it are the same in each run.
        a.now = [] { return Date::fromReferenceSeconds(800000000); };
        a.engineExecutor = testing::storeEnginePool().get_executor();
        a.blockingExecutor = testing::storeBlockingPool().get_executor();
        // Without this the store has no secrets to start remote access with, which is what makes a
        // restart fail in a way the tests can see. With it, secrets are kept in files under the
        // temporary folder.
        if (keychain)
            a.secrets = std::make_shared<KeychainOwnedAccess>(
                nullptr, std::make_shared<FileKeychain>(folder.path / "secrets"));
        store = AppStore::create(testing::qtMainExecutor(), settings, std::move(a));
        context = std::make_unique<SettingsContext>(SettingsContext{.store = store, .defaults = defaults});
    }
    // The order matters: the sections go first, while the context and store they were built on
    // still exist. Then the running flag that a test may have set by hand is cleared, and queued
    // events are delivered before the environment is put back.
    void TearDown() override {
        sections.clear();
        if (store) store->remoteAccess().stateForTesting().setSyncRunning(false);
        testing::drainEvents();
        if (savedDataHome)
            ::setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // Builds a section on the shared context, passing on further arguments such as the build
    // channel. The widget has no parent and belongs to `sections`, so the returned pointer is
    // valid until that vector is cleared. It has to be really shown, since `isVisible()` is false
    // for every child of a hidden window.
    template <class Section, class... Extra> Section* show(Extra... extra) {
        auto* section = new Section(*context, extra...);
        sections.emplace_back(section);
        section->resize(620, section->sizeHint().height());
        section->show();
        // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be
        // used in a function that returns a pointer.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(section));
        testing::drainEvents();
        return section;
    }
    // Saves the section at a width of 620. Events are drained before measuring, so that pending
    // changes count towards the height, and again after resizing, so that the layout has settled
    // when the image is taken.
    void picture(QWidget& section, const std::string& name) {
        testing::drainEvents();
        // Wrapped text needs more lines at a narrower width, so the height is asked for at 620
        // where the layout supports that. The plain size hint does not take this width into
        // account.
        const int height =
            section.hasHeightForWidth() ? section.heightForWidth(620) : section.sizeHint().height();
        section.resize(620, height);
        testing::drainEvents();
        testing::saveViewPNG(section, "RemoteSettingsSections/" + name);
    }

    // Reads the memory store directly, so a test sees what was really written and can tell a
    // missing key (nullopt) from a default shown on screen.
    std::optional<std::string> storedText(std::string_view key) const { return memory.stringValue(key); }
    // Detects a restart by its failed start, so it is true just after the whole stop and start
    // attempt has run. Tests that expect a restart wait for this; tests that expect none call
    // `settle()` first.
    bool restarted() const {
        return store->lastError() && store->lastError()->starts_with(remoteSectionsRestartFailure);
    }
    // Lets queued tasks run, long enough for a restart to have reached its failed start.
    void settle() { testing::processEventsFor(300ms); }

    // For children that must exist: a missing one is recorded as a failure with its name. Tests
    // that expect a widget to be absent call `findChild` themselves.
    template <class W> static W* child(QWidget* section, const QString& name) {
        W* found = section->findChild<W*>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    // Finds a button by its exact text and returns the first match, so changing a label in a
    // section also means changing it here.
    static QPushButton* button(QWidget* section, const QString& text) {
        for (QPushButton* b : section->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    // Clicks 8 pixels from the left edge at half height. A check box stretched by its layout
    // reacts just over its indicator and text, so a click in the middle could land on empty space
    // and toggle nothing.
    static void click(QAbstractButton* b) {
        QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(8, b->height() / 2));
    }
    static QString textOf(QWidget* section, const QString& name) {
        return child<QLabel>(section, name)->text();
    }

    // Declared first and therefore destroyed last, after the store and the database whose files
    // lie in it.
    testing::TempDir folder{"morvane-remote-sections"};
    // These three are declared in order of dependence: `settings` wraps `memory`, and `defaults`
    // wraps `settings`. Tests prepare and check values in `memory`, beneath the layer that the
    // store and sections are given.
    InMemorySettingsStore memory;
    ObservedSettingsStore settings{memory};
    UserDefaults defaults{settings};
    std::optional<std::string> savedDataHome;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
    std::unique_ptr<SettingsContext> context;
    // Owns the widgets that `show()` hands out. As the last member it is destroyed before the
    // context, even if TearDown has not emptied it.
    std::vector<std::unique_ptr<QWidget>> sections;
};

// Finds the switch of a method by the hint's raw value. It returns null without recording a
// failure, which the tailnet test relies on to prove that there is no such switch.
QCheckBox* remoteSectionsSwitch(QWidget* section, Hint hint) {
    return section->findChild<QCheckBox*>(QStringLiteral("transportSwitch:") +
                                          QString::fromStdString(std::string(rawValue(hint))));
}

// --- Connection methods

TEST_F(RemoteSectionsTest, NothingStoredIsTheLocalNetworkAloneAndTheRelayOnWhileStoppedRestartsNothing) {
    makeStore();
    auto* section = show<ConnectionTransportSection>();
    QCheckBox* lan = remoteSectionsSwitch(section, Hint::lan);
    QCheckBox* relay = remoteSectionsSwitch(section, Hint::relay);
    EXPECT_TRUE(lan->isChecked());
    EXPECT_FALSE(lan->isEnabled()) << "the last method cannot be switched off";
    EXPECT_FALSE(relay->isChecked());
    EXPECT_TRUE(child<QWidget>(section, "lanOnlyWarning")->isVisible());
    // The local network shown as on is a computed default. The key has to stay absent until the
    // user changes something.
    EXPECT_EQ(storedText(SyncTransportSetting::setDefaultsKey), std::nullopt) << "showing stores nothing";

    // The first change writes the full set, so the local network that was merely implied before is
    // now stored next to the relay.
    click(relay);
    EXPECT_EQ(storedText(SyncTransportSetting::setDefaultsKey), "lan,relay");
    // A restart would run as a queued task, so checking at once would pass even if one had been
    // asked for.
    settle();
    EXPECT_FALSE(restarted());
    EXPECT_FALSE(store->remoteAccess().syncStartInFlight());
    // With two methods on, the local network is no longer the last one and may be switched off.
    EXPECT_TRUE(lan->isEnabled());
    EXPECT_FALSE(child<QWidget>(section, "lanOnlyWarning")->isVisible());
    EXPECT_FALSE(child<QLabel>(section, "transportStatus:relay")->isVisible()) << "no status while stopped";
}

// This build has no tailnet library: the section offers no tailnet anywhere, and a tailnet that
// the settings name (written by a build that has one) counts for nothing here but is kept.
TEST_F(RemoteSectionsTest, ThisBuildOffersNoTailnetAndKeepsAStoredOne) {
    makeStore();
    // Stored before the section is shown, so the section is built from it.
    memory.set(SyncTransportSetting::setDefaultsKey, std::string("lan,tailnet"));
    auto* section = show<ConnectionTransportSection>();
    EXPECT_EQ(remoteSectionsSwitch(section, Hint::tailnet), nullptr);
    EXPECT_EQ(section->findChild<QWidget*>(QStringLiteral("transportMethod:tailnet")), nullptr);
    EXPECT_EQ(section->findChild<QWidget*>(QStringLiteral("tailnetDetails")), nullptr);
    // Looks through all labels, and the buttons below, ignoring case, so a mention is caught even
    // in a widget that has no object name.
    for (const QLabel* label : section->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QStringLiteral("Tailnet"), Qt::CaseInsensitive) ||
                     label->text().contains(QStringLiteral("Tailscale"), Qt::CaseInsensitive))
            << label->text().toStdString();
    for (const QAbstractButton* b : section->findChildren<QAbstractButton*>())
        EXPECT_FALSE(b->text().contains(QStringLiteral("Tailnet"), Qt::CaseInsensitive))
            << b->text().toStdString();
    // Two methods are stored, but one of them is not available here. The rule that the last method
    // stays on counts the available ones, so the local network is locked.
    QCheckBox* lan = remoteSectionsSwitch(section, Hint::lan);
    EXPECT_TRUE(lan->isChecked());
    EXPECT_FALSE(lan->isEnabled()) << "the local network is the only method this build has on";
    EXPECT_TRUE(child<QWidget>(section, "lanOnlyWarning")->isVisible());
    picture(*section, "connection-no-tailnet-light");

    // The new value has to build on the stored set, not on the visible switches. Writing just what
    // the switches show would give `lan,relay` and lose the tailnet.
    click(remoteSectionsSwitch(section, Hint::relay));
    EXPECT_EQ(storedText(SyncTransportSetting::setDefaultsKey), "lan,tailnet,relay");
    EXPECT_FALSE(restarted());
    EXPECT_FALSE(store->remoteAccess().tailnetStatus()) << "no node is started for it";
}

TEST_F(RemoteSectionsTest, CapitalisedNamesFallBackToTheOlderSetting) {
    makeStore();
    // Names are matched with their case, so this set yields no known method and the older single
    // setting is read instead. That one names the tailnet, which this build lacks, leaving the
    // local network. Were case ignored, the relay would be checked below.
    memory.set(SyncTransportSetting::setDefaultsKey, std::string("LAN,RELAY"));
    memory.set(SyncTransportSetting::defaultsKey, std::string("tailnet"));
    auto* section = show<ConnectionTransportSection>();
    EXPECT_TRUE(remoteSectionsSwitch(section, Hint::lan)->isChecked());
    EXPECT_FALSE(remoteSectionsSwitch(section, Hint::relay)->isChecked());
    EXPECT_TRUE(child<QWidget>(section, "lanOnlyWarning")->isVisible())
        << "the older tailnet counts for nothing";
}

TEST_F(RemoteSectionsTest, UseSpanfieldWhileRunningStoresTheRelayAndRestartsRemoteAccess) {
    makeStore();
    // Sets just the state that the section and store look at; no service is running behind it.
    // This flag is what separates this case from the first test, where the same change restarts
    // nothing.
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    auto* section = show<ConnectionTransportSection>();
    // The button has the same effect as the relay switch: nothing was stored before, and the
    // result is the default local network plus the relay.
    click(button(section, "Use Spanfield"));
    EXPECT_EQ(storedText(SyncTransportSetting::setDefaultsKey), "lan,relay");
    ASSERT_TRUE(testing::processEventsUntil([&] { return restarted(); }));
    // The restart has stopped remote access and its start has failed, so the flag set by hand
    // above is gone.
    EXPECT_FALSE(store->remoteAccess().syncRunning());
}

TEST_F(RemoteSectionsTest, EachEnabledMethodShowsWhetherTheRunningServiceReachesIt) {
    makeStore();
    memory.set(SyncTransportSetting::setDefaultsKey, std::string("lan,relay"));
    // While a start is in flight, neither method has a result yet, so both are expected to show
    // the same waiting text.
    store->remoteAccess().stateForTesting().setSyncStartInFlight(true);
    auto* section = show<ConnectionTransportSection>();
    EXPECT_EQ(textOf(section, "transportStatus:lan"), "Connecting\u2026");
    EXPECT_EQ(textOf(section, "transportStatus:relay"), "Connecting\u2026");

    // The state changes under a section already on screen, which has to follow it without being
    // built again. The local network is active; the relay is enabled but not active and has a
    // failure message, so it counts as not reachable. The tailnet message belongs to a method that
    // is off.
    store->remoteAccess().stateForTesting().setSyncStartInFlight(false);
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    store->remoteAccess().stateForTesting().setSyncActiveTransports({Hint::lan});
    store->remoteAccess().stateForTesting().setSyncTransportHealth(
        {{Hint::relay, "Relay: the room refused this computer."},
         {Hint::tailnet, "Tailscale: not for a method that is off"}});
    testing::drainEvents();
    EXPECT_EQ(textOf(section, "transportStatus:lan"), "Connected");
    EXPECT_EQ(textOf(section, "transportStatus:relay"), "Not reachable");
    EXPECT_TRUE(child<QLabel>(section, "transportFailure:relay")->isVisible());
    picture(*section, "connection-lan-relay-light");
    {
        // The appearance lasts until the end of the block, so a new section is built and pictured
        // inside it.
        testing::ScopedAppearance dark(true);
        picture(*show<ConnectionTransportSection>(), "connection-lan-relay-dark");
    }
}

TEST_F(RemoteSectionsTest, CloudApprovalsLockTheRelayOnWithoutStatusOfAMethodNotStored) {
    makeStore();
    // The stored set has the local network alone, while cloud approvals need the relay. The switch
    // therefore shows on and locked although the relay is not in the stored set.
    memory.set(SyncTransportSetting::setDefaultsKey, std::string("lan"));
    memory.set(SyncedSettings::resolveApprovalsViaCloudKey, true);
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    store->remoteAccess().stateForTesting().setSyncActiveTransports({Hint::lan});
    store->remoteAccess().stateForTesting().setSyncTransportHealth({{Hint::relay, "Relay: down"}});
    auto* section = show<ConnectionTransportSection>();
    QCheckBox* relay = remoteSectionsSwitch(section, Hint::relay);
    EXPECT_TRUE(relay->isChecked());
    EXPECT_FALSE(relay->isEnabled());
    EXPECT_TRUE(child<QLabel>(section, "transportLockedNote")->isVisible());
    // Status and failure follow the stored set, not the position of the switch, so the relay's
    // health message given above must not appear.
    EXPECT_FALSE(child<QLabel>(section, "transportStatus:relay")->isVisible());
    EXPECT_FALSE(child<QLabel>(section, "transportFailure:relay")->isVisible());
    EXPECT_EQ(textOf(section, "transportStatus:lan"), "Connected");
    EXPECT_FALSE(child<QWidget>(section, "lanOnlyWarning")->isVisible())
        << "remote access listens on the relay";
    picture(*section, "connection-relay-locked-light");
    {
        testing::ScopedAppearance dark(true);
        picture(*show<ConnectionTransportSection>(), "connection-relay-locked-dark");
    }
}

TEST_F(RemoteSectionsTest, ASignInPageOpensNothingOnABuildWithoutATailnet) {
    makeStore();
    // Created before the section and the address, so that any page opened from here on would be
    // recorded.
    testing::RecordingUrlOpener opener;
    memory.set(SyncTransportSetting::setDefaultsKey, std::string("lan,tailnet"));
    auto* section = show<ConnectionTransportSection>();
    // Set after the section is shown, so it arrives as a change, the moment at which a page might
    // be opened.
    store->remoteAccess().stateForTesting().setTailnetLoginURL(std::string("https://login.example/second"));
    testing::drainEvents();
    EXPECT_TRUE(opener.opened.empty());
    EXPECT_EQ(section->findChild<QWidget*>(QStringLiteral("tailnetLogin")), nullptr);
}

TEST_F(RemoteSectionsTest, TheLocalNetworkAlonePictures) {
    makeStore();
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        picture(*show<ConnectionTransportSection>(),
                dark ? "connection-lan-only-dark" : "connection-lan-only-light");
    }
}

// --- Push and lock-screen approvals

TEST_F(RemoteSectionsTest, PushNotificationsRestartRemoteAccessOnlyWhileItRuns) {
    makeStore();
    auto* section = show<SpanboundEdgeSection>(BuildChannel::release);
    auto* push = child<QCheckBox>(section, "pushNotifications");
    // First half: remote access is stopped, so the switch just stores its value. The waiting
    // before the check gives a wrongly queued restart time to show.
    click(push);
    EXPECT_EQ(memory.boolValue(PushRelayConfig::enabledDefaultsKey), true);
    settle();
    EXPECT_FALSE(restarted());
    EXPECT_EQ(section->findChild<QLineEdit*>("relayURL"), nullptr) << "no developer fields in a release";
    EXPECT_EQ(section->findChild<QComboBox*>("apnsEnvironment"), nullptr);

    // Second half: the same switch is turned back off with the running flag set, and now the
    // change has to restart remote access to take effect.
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    click(push);
    EXPECT_EQ(memory.boolValue(PushRelayConfig::enabledDefaultsKey), false);
    ASSERT_TRUE(testing::processEventsUntil([&] { return restarted(); }));
    EXPECT_FALSE(store->remoteAccess().syncRunning());
}

TEST_F(RemoteSectionsTest, TheRelayAddressIsStoredAsTypedAndAppliedOnReturn) {
    makeStore();
    store->remoteAccess().stateForTesting().setSyncRunning(true);
    // The address field exists in the local channel; the push test above checks that a release has
    // none.
    auto* section = show<SpanboundEdgeSection>(BuildChannel::local);
    auto* url = child<QLineEdit>(section, "relayURL");
    EXPECT_EQ(url->placeholderText().toStdString(), PushRelayConfig::defaultBaseURL());
    // Types one character at a time, and the setting is written as the text grows. Restarting on
    // each write would mean one restart for every partial address, so the restart waits for
    // Return.
    QTest::keyClicks(url, "https://relay.test");
    EXPECT_EQ(storedText(PushRelayConfig::urlSetting), "https://relay.test");
    settle();
    EXPECT_FALSE(restarted());
    // Still running after the wait, so typing has not even begun a restart.
    EXPECT_TRUE(store->remoteAccess().syncRunning());
    QTest::keyClick(url, Qt::Key_Return);
    ASSERT_TRUE(testing::processEventsUntil([&] { return restarted(); }));
}

TEST_F(RemoteSectionsTest, LockScreenApprovalsGoThroughTheStoreWhichKeepsTheRelayOn) {
    makeStore();
    memory.set(SyncTransportSetting::setDefaultsKey, std::string("lan"));
    // Both sections share one context, so a change made through the first has to reach the second
    // by way of the settings and the store.
    auto* edge = show<SpanboundEdgeSection>(BuildChannel::release);
    auto* transports = show<ConnectionTransportSection>();
    auto* approvals = child<QCheckBox>(edge, "lockScreenApprovals");
    // The click asks the store for the change instead of writing the setting itself, so the box
    // keeps showing the old value until the store has written the new one.
    click(approvals);
    EXPECT_FALSE(approvals->isChecked()) << "the switch shows what is stored until the store writes it";
    ASSERT_TRUE(testing::processEventsUntil([&] { return approvals->isChecked(); }));
    EXPECT_EQ(memory.boolValue(SyncedSettings::resolveApprovalsViaCloudKey), true);
    // The store has added the relay to the stored `lan`, because approvals through the cloud
    // depend on it.
    EXPECT_EQ(storedText(SyncTransportSetting::setDefaultsKey), "lan,relay");
    QCheckBox* relay = remoteSectionsSwitch(transports, Hint::relay);
    // The other section updates when the change reaches it, so its lock is waited for, not checked
    // at once.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !relay->isEnabled(); }));
    EXPECT_TRUE(relay->isChecked());

    click(approvals);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !approvals->isChecked(); }));
    EXPECT_EQ(storedText(SyncTransportSetting::setDefaultsKey), "lan,relay")
        << "turning off keeps the methods";
    // Turning approvals off removes the lock but not the relay: it stays in the stored set, and
    // the user may now switch it off.
    ASSERT_TRUE(testing::processEventsUntil([&] { return relay->isEnabled(); }));
}

TEST_F(RemoteSectionsTest, ThePushSectionPictures) {
    makeStore();
    memory.set(PushRelayConfig::enabledDefaultsKey, true);
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        picture(*show<SpanboundEdgeSection>(BuildChannel::local), dark ? "push-dark" : "push-light");
    }
}

// --- Cloud runners

class RemoteRunnerSectionTest : public RemoteSectionsTest {
protected:
    // The control address and the credential both use the loopback server's own address, known
    // once it is running. The credential is saved through the store's secrets, hence the keychain,
    // and its pool id matches the one in the scripted status.
    void SetUp() override {
        makeStore(true);
        memory.set(RunnerSettings::controlURLKey, pool.baseURL());
        RunnerPoolCredential credential;
        credential.poolID = "pool-1";
        credential.secret = "secret-1";
        credential.url = pool.baseURL();
        credential.updatedAt = Date::fromReferenceSeconds(800000000);
        RunnerPoolCredentialStore(store->secrets()).save(credential);
        // Answers for an empty pool that accepts every request sent to these paths. A test
        // replaces one by answering the same path again.
        pool.answer("/v1/pool/status", 200, remoteSectionsStatusJSON({}));
        pool.answer("/v1/pool/settings", 200, "{}");
        pool.answer("/v1/pool/stop", 200, "{}");
        pool.answer("/v1/pool/prune", 200, "{}");
    }
    // Shows a section and waits for the pool's state and the shared credentials to arrive.
    RunnerSection* showLoaded(BuildChannel channel, const QString& lastInstance) {
        // Waits for the row of `lastInstance`, which should be the last id of the scripted answer.
        // If it does not appear, the pool error shown by the section is printed with the failure.
        auto* section = show<RunnerSection>(channel);
        EXPECT_TRUE(testing::processEventsUntil([&] {
            return section->findChild<QWidget*>(QStringLiteral("runnerInstance:") + lastInstance);
        })) << section->findChild<QLabel*>("runnerPoolError")->text().toStdString();
        // The result is deliberately left unchecked: without a stored GitHub token this row may
        // never come, and the wait then simply runs out.
        testing::processEventsUntil(
            [&] { return section->findChild<QWidget*>("runnerCredential:github-token"); });
        return section;
    }

    // The loopback control plane. As a member it is constructed before SetUp asks for its address.
    testing::ScriptedHTTPServer pool;
};

TEST_F(RemoteRunnerSectionTest, SwitchedOffItShowsOnlyTheToggleAndFetchesNothing) {
    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        picture(*show<RunnerSection>(BuildChannel::release), dark ? "runner-off-dark" : "runner-off-light");
    }
    // Each section on screen fetches for itself once the service is on: only one stays.
    sections.clear();
    auto* section = show<RunnerSection>(BuildChannel::release);
    EXPECT_FALSE(child<QWidget>(section, "runnerControls")->isVisible());
    // A fetch would be queued, so the request list is checked after a pause; right after showing
    // it would be empty in any case.
    settle();
    EXPECT_TRUE(pool.requests().empty());

    click(child<QCheckBox>(section, "runnerServiceEnabled"));
    EXPECT_EQ(memory.boolValue(RunnerSettings::serviceEnabledKey), true);
    EXPECT_TRUE(child<QWidget>(section, "runnerControls")->isVisible());
    // The controls are visible before the first answer. Provisioning and refreshing need no known
    // runners, while stopping and deleting do, so those two stay disabled.
    EXPECT_FALSE(button(section, "Stop runners")->isEnabled()) << "no status yet";
    EXPECT_FALSE(button(section, "Delete stopped")->isEnabled());
    EXPECT_TRUE(button(section, "Provision runner")->isEnabled());
    EXPECT_TRUE(button(section, "Refresh")->isEnabled());
    QWidget* instances = child<QWidget>(section, "runnerInstances");
    ASSERT_TRUE(testing::processEventsUntil([&] { return instances->isVisible(); }));
    // Switching the service on causes exactly one fetch. This count is why the pictured sections
    // were removed first.
    EXPECT_EQ(pool.requests("/v1/pool/status").size(), 1u);
    EXPECT_NE(instances->findChild<QLabel*>(), nullptr);
    EXPECT_EQ(instances->findChild<QLabel*>()->text(),
              "No runners yet \u2014 Provision boots the first one.");
    EXPECT_FALSE(button(section, "Stop runners")->isEnabled()) << "no instances";
    EXPECT_FALSE(button(section, "Delete stopped")->isEnabled());
}

TEST_F(RemoteRunnerSectionTest, InstanceRowsButtonsAndAFailedFetchThatKeepsTheList) {
    memory.set(RunnerSettings::serviceEnabledKey, true);
    // Gives `showLoaded` the credential row that it waits for.
    GitHubCredentialStore(store->secrets()).saveToken("ghp_stand_in_token");
    // The device id equals the room of `i-ready-linked`, which is how a runner is recognised as
    // linked.
    PairedDevice paired;
    paired.deviceID = "room-in-mesh";
    paired.label = "runner-in-mesh";
    paired.kind = PeerKind::cloud();
    store->remoteAccess().stateForTesting().setPairedDevices({paired});
    // The note about the mesh needs a runner that is ready, not stale and in a room that is not
    // paired. That holds for `i-ready-outside` alone: `i-ready-linked` is paired, `i-stale` is in
    // an unpaired room but stale, and `i-stopped` has no room.
    pool.answer("/v1/pool/status", 200,
                remoteSectionsStatusJSON({{"i-ready-outside", "ready", false, "room-outside", 1},
                                          {"i-ready-linked", "ready", false, "room-in-mesh", 2},
                                          {"i-stale", "ready", true, "room-stale", 0},
                                          {"i-stopped", "stopped", false, std::nullopt, 0}}));
    auto* section = showLoaded(BuildChannel::local, "i-stopped");
    QWidget* outside = child<QWidget>(section, "runnerInstance:i-ready-outside");
    ASSERT_NE(outside->findChild<QLabel*>("runnerNotInMesh"), nullptr);
    EXPECT_EQ(outside->findChild<QLabel*>("runnerNotInMesh")->text(), "not in mesh \u2014 Provision to link");
    EXPECT_EQ(child<QWidget>(section, "runnerInstance:i-ready-linked")->findChild<QLabel*>("runnerNotInMesh"),
              nullptr);
    EXPECT_EQ(child<QWidget>(section, "runnerInstance:i-stale")->findChild<QLabel*>("runnerNotInMesh"),
              nullptr);
    // Both buttons are enabled because the list holds runners that are not stopped as well as one
    // that is.
    EXPECT_TRUE(button(section, "Stop runners")->isEnabled());
    EXPECT_TRUE(button(section, "Delete stopped")->isEnabled());
    EXPECT_EQ(child<QLineEdit>(section, "runnerControlURL")->placeholderText().toStdString(),
              RunnerPoolClient::defaultBaseURL());
    picture(*section, "runner-instances-light");
    {
        testing::ScopedAppearance dark(true);
        picture(*showLoaded(BuildChannel::local, "i-stopped"), "runner-instances-dark");
    }

    // A failing control plane: the red error over the list fetched before.
    {
        testing::ScopedAppearance dark(true);
        // Loaded while the pool still answers with the list, and refreshed after the answer turns
        // into a 500, so the picture has the error together with the rows.
        auto* darkSection = showLoaded(BuildChannel::release, "i-stopped");
        pool.answer("/v1/pool/status", 500, "{}");
        click(button(darkSection, "Refresh"));
        QLabel* darkError = child<QLabel>(darkSection, "runnerPoolError");
        ASSERT_TRUE(testing::processEventsUntil([&] { return darkError->isVisible(); }));
        picture(*darkSection, "runner-error-dark");
    }
    click(button(section, "Refresh"));
    QLabel* error = child<QLabel>(section, "runnerPoolError");
    ASSERT_TRUE(testing::processEventsUntil([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text(), "Runner pool request failed: status 500");
    // A failed fetch sets the error but must not clear the rows from the last good answer.
    EXPECT_NE(section->findChild<QWidget*>("runnerInstance:i-stopped"), nullptr);
    picture(*section, "runner-error-light");

    // Stopping asks the pool once, then fetches the state again.
    pool.answer("/v1/pool/status", 200, remoteSectionsStatusJSON({{"i-stopped", "stopped"}}));
    // Several sections have fetched by now, so the later check compares with this count instead of
    // an absolute number.
    const std::size_t fetches = pool.requests("/v1/pool/status").size();
    // The button can still be pressed after the failed fetch, because the rows that were kept
    // include runners to stop.
    click(button(section, "Stop runners"));
    EXPECT_FALSE(button(section, "Provision runner")->isEnabled()) << "busy while the pool works";
    EXPECT_FALSE(button(section, "Refresh")->isEnabled());
    // The provision button is disabled for the whole operation, so its return marks the end of
    // both the stop request and the fetch that follows.
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return button(section, "Provision runner")->isEnabled(); }));
    // ASSERT, since the next line reads the first element.
    ASSERT_EQ(pool.requests("/v1/pool/stop").size(), 1u);
    EXPECT_EQ(pool.requests("/v1/pool/stop")[0].method, "POST");
    EXPECT_GT(pool.requests("/v1/pool/status").size(), fetches);
    // The successful fetch after stopping also clears the earlier error.
    EXPECT_FALSE(error->isVisible());
    EXPECT_FALSE(button(section, "Stop runners")->isEnabled()) << "only stopped runners are left";
    EXPECT_TRUE(button(section, "Delete stopped")->isEnabled());
}

TEST_F(RemoteRunnerSectionTest, AProvisioningTheFleetRefusesEndsAsTheStoresNoteAndRefreshes) {
    memory.set(RunnerSettings::serviceEnabledKey, true);
    // The refusal comes as a decision inside a successful answer, so the section has to treat it
    // differently from a failed request.
    pool.answer("/v1/pool/provision", 200, R"({"decision":"at_capacity"})");
    auto* section = show<RunnerSection>(BuildChannel::release);
    QWidget* instances = child<QWidget>(section, "runnerInstances");
    ASSERT_TRUE(testing::processEventsUntil([&] { return instances->isVisible(); }));
    const std::size_t fetches = pool.requests("/v1/pool/status").size();
    click(button(section, "Provision runner"));
    EXPECT_FALSE(button(section, "Refresh")->isEnabled());
    EXPECT_FALSE(child<QLabel>(section, "runnerPairingNote")->isVisible()) << "cleared at the press";
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return button(section, "Provision runner")->isEnabled(); }));
    EXPECT_EQ(pool.requests("/v1/pool/provision").size(), 1u);
    const auto& phase = store->runners().runnerProvisionPhase();
    // ASSERT, because the payload of the failed phase is dereferenced below and exists just in
    // that phase.
    ASSERT_EQ(phase.tag(), "failed");
    QLabel* note = child<QLabel>(section, "runnerPairingNote");
    EXPECT_TRUE(note->isVisible());
    using RemoteSectionsFailedPhase = Case<"failed", app_store::ProvisionFailed>;
    // The section shows the store's message word for word and does not make up a text of its own.
    EXPECT_EQ(note->text().toStdString(), phase.payloadIf<RemoteSectionsFailedPhase>()->message);
    EXPECT_FALSE(child<QLabel>(section, "runnerPoolError")->isVisible())
        << "a refused provisioning is no pool error";
    EXPECT_GT(pool.requests("/v1/pool/status").size(), fetches);
}

TEST_F(RemoteRunnerSectionTest, ABurstOfFleetChangesSendsOneUpdateWithTheFinalValues) {
    // With no stored mode the default `mesh` is sent. An unknown mode such as `bogus` is left out
    // of the update, so the pool is not given a value it may not know.
    struct Case {
        std::optional<std::string> storedMode;
        std::string expectedBody;
    };
    const std::vector<Case> cases = {
        {std::nullopt, R"({"maxRunners":9,"intelligenceMode":"mesh"})"},
        {"bogus", R"({"maxRunners":9})"},
    };
    memory.set(RunnerSettings::serviceEnabledKey, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storedMode.value_or("(none)"));
        // Set anew in each pass, because the pass before left 9 behind. Five steps up from 4 give
        // the 9 expected in both bodies.
        memory.set(RunnerSettings::maxRunnersKey, std::int64_t{4});
        if (c.storedMode)
            memory.set(RunnerSettings::intelligenceModeKey, *c.storedMode);
        else
            memory.remove(RunnerSettings::intelligenceModeKey);
        // The server keeps requests from earlier passes, so each pass counts from here.
        const std::size_t before = pool.requests("/v1/pool/settings").size();
        auto* section = show<RunnerSection>(BuildChannel::release);
        auto* stepper = child<QSpinBox>(section, "maxRunners");
        EXPECT_EQ(stepper->minimum(), 1);
        EXPECT_EQ(stepper->maximum(), 16);
        // An unknown stored mode selects nothing in the list (index -1), rather than showing a
        // choice that was never made.
        if (c.storedMode) {
            EXPECT_EQ(child<QComboBox>(section, "runnerIntelligence")->currentIndex(), -1);
        }
        // The five steps run without returning to the event loop, so they form one burst. Each is
        // stored at once, which the next check confirms, while the update to the pool waits for
        // the burst to end.
        for (int i = 0; i < 5; ++i)
            stepper->stepUp();
        EXPECT_EQ(memory.integerValue(RunnerSettings::maxRunnersKey), 9);
        ASSERT_TRUE(
            testing::processEventsUntil([&] { return pool.requests("/v1/pool/settings").size() > before; }));
        // Nothing more follows the one update.
        testing::processEventsFor(900ms);
        // Read again after the pause, so an update sent late, such as one for a value between 4
        // and 9, would raise the count and fail the test.
        const auto pushes = pool.requests("/v1/pool/settings");
        ASSERT_EQ(pushes.size(), before + 1);
        EXPECT_EQ(pushes.back().method, "PATCH");
        // Compares parsed values, so key order and spacing do not matter, while an extra or
        // missing key does.
        EXPECT_EQ(JSONValue::parse(pushes.back().body), JSONValue::parse(c.expectedBody));
        // Removes this pass's section so that it cannot react when the next pass changes the
        // settings.
        sections.clear();
    }
}

} // namespace
} // namespace morvane
