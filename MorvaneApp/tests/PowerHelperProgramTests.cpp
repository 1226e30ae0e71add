// Smart Sleep against the real power helper program, both over python-dbusmock's logind.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvanePowerProtocol/PowerHelperConstants.h"
#include "Power/SleepBlocker.h"
#include "PowerTestSupport.h"
#include "QtSupport/BuildFolders.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "Settings/GeneralSettingsTab.h"
#include "Settings/SettingsView.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

using testing::LogindMock;
using testing::ManualTimers;
using testing::processEventsUntil;
using testing::TempDir;
using Lock = LogindMock::Inhibitor;

// The four fields are what, who, why and mode. LogindMock compares them all exactly, so a change
// to the reason text in the program that takes a lock makes the waits below time out.
const Lock smartSleepLock{"sleep", "Morvane", "Smart Sleep is on in Morvane Settings", "block"};
const Lock turnIdleLock{"idle", "Morvane", "A local Morvane agent is running", "block"};
// One lock covering both sleep and idle, taken by the helper process. The other two belong to the
// blocker and outlive the helper, which is how the tests tell the two processes apart.
const Lock helperLock{"sleep:idle", "Morvane", "Agents are running", "block"};

// Member order matters. The Qt application must exist before the QProcess members, and the blocker
// is declared last so that it is destroyed before the helper, the bus and the settings it was
// given.
struct SmartSleepWithHelper : ::testing::Test {
    bool application = (testing::ensureQtApplication(), true);
    TempDir dir{"morvane-power"};
    std::filesystem::path socketPath = dir.path / "helper.sock";
    std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
    InMemorySettingsStore settings;
    std::unique_ptr<LogindMock> logind;
    QProcess helper;
    std::unique_ptr<SleepBlocker> blocker;

    // The order is fixed: the helper needs the address of the private bus, and the blocker gets a
    // connection to that bus and a socket that already accepts.
    void SetUp() override {
        logind = std::make_unique<LogindMock>();
        ASSERT_TRUE(logind->ready()) << logind->failure();
        startHelper();
        // Nothing in these tests advances the manual timers, so no delay started through them ever
        // elapses. Progress comes from D-Bus replies, socket events and direct calls.
        blocker = std::make_unique<SleepBlocker>(logind->connection(), socketPath.string(), ::getuid(),
                                                 timers, settings);
    }
    void TearDown() override {
        // The client goes first, while its helper and logind still run. A test may already have
        // reset the blocker, and a second reset does nothing.
        blocker.reset();
        helper.kill();
        helper.waitForFinished(5000);
    }

    // Probes by connecting, since the existence of the socket file proves nothing. The probe
    // closes its connection without sending a request, so it takes no lease.
    bool listening() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return accepted;
    }

    void startHelper() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Points the helper's system bus at the private one, so its inhibitors land in the mock
        // that the test reads and not in the logind of the machine.
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString(logind->address()));
        helper.setProcessEnvironment(environment);
        helper.setProcessChannelMode(QProcess::ForwardedChannels);
        // Socket and state file keep the same paths for the whole test, so a helper started after
        // a kill finds what its predecessor left in the folder.
        helper.start(QString::fromStdString(testing::powerHelperProgram().string()),
                     {"--socket", QString::fromStdString(socketPath.string()), "--state",
                      QString::fromStdString((dir.path / "helper.state").string())});
        ASSERT_TRUE(helper.waitForStarted(5000));
        // Listening, not only there: a killed helper leaves its socket file behind.
        ASSERT_TRUE(processEventsUntil([&] { return listening(); }));
    }
};

TEST_F(SmartSleepWithHelper, LocalTurnsHoldTheHelpersInhibitorAndTheirEndGivesItBack) {
    settings.set("morvane.power.blockSleep", true);
    blocker->setEnabled(true);
    // Two turns still mean one idle lock and one helper lock. The expected list is exact, so a
    // lock per turn would give at least four entries and fail the wait.
    blocker->updateLocalTurnCount(2);
    ASSERT_TRUE(logind->waitForInhibitors({smartSleepLock, turnIdleLock, helperLock}))
        << testing::describe(logind->inhibitors());
    // The lock can show up in logind before the blocker has handled the helper's reply, so the
    // blocker's own view needs a second wait before the plain checks that follow.
    EXPECT_TRUE(
        processEventsUntil([&] { return blocker->appliedFullWake() && !blocker->leaseLoopRunning(); }));
    EXPECT_EQ(blocker->helperState(), PowerHelperState::enabled());
    EXPECT_EQ(blocker->lastError(), std::nullopt);

    // The sleep lock stays because it follows the enabled switch and not the number of turns.
    blocker->updateLocalTurnCount(0);
    EXPECT_TRUE(logind->waitForInhibitors({smartSleepLock})) << testing::describe(logind->inhibitors());

    // The application's end is the connection's end: the helper gives the lease back itself.
    blocker->updateLocalTurnCount(1);
    // All three locks must be seen first. Otherwise the empty list expected after the reset could
    // be met without the helper ever having held a lease.
    ASSERT_TRUE(logind->waitForInhibitors({smartSleepLock, turnIdleLock, helperLock}));
    blocker.reset();
    EXPECT_TRUE(logind->waitForInhibitors({})) << testing::describe(logind->inhibitors());
}

TEST_F(SmartSleepWithHelper, AHelperThatDiesIsShownAndItsSuccessorTakesTheLease) {
    settings.set("morvane.power.blockSleep", true);
    blocker->setEnabled(true);
    blocker->updateLocalTurnCount(1);
    ASSERT_TRUE(logind->waitForInhibitors({smartSleepLock, turnIdleLock, helperLock}));
    // Lets the lease settle, so that the kill hits a helper holding an applied lease and not one
    // in the middle of a request.
    ASSERT_TRUE(
        processEventsUntil([&] { return blocker->appliedFullWake() && !blocker->leaseLoopRunning(); }));

    // kill() sends SIGKILL, so the helper runs no cleanup of its own. Its inhibitor ends because
    // the process that held it is gone.
    helper.kill();
    helper.waitForFinished(5000);
    EXPECT_TRUE(logind->waitForInhibitors({smartSleepLock, turnIdleLock}));
    // A killed helper leaves its socket file behind, and nobody listens on it.
    EXPECT_TRUE(
        processEventsUntil([&] { return blocker->helperState() == PowerHelperState::notRegistered(); }));

    // Started again (as the shell does when the application becomes active), the lease is taken.
    startHelper();
    // The turn count is still 1 from before the kill, so the lease has to come back without a new
    // turn being reported.
    blocker->reconcileHelperLease();
    EXPECT_TRUE(logind->waitForInhibitors({smartSleepLock, turnIdleLock, helperLock}))
        << testing::describe(logind->inhibitors());
}

TEST_F(SmartSleepWithHelper, TheSettingsShowWhatTheHelpersSocketSaysWhenTheyOpen) {
    testing::ShellTestRig rig;
    rig.build();
    UserDefaults defaults(rig.settings);
    // Smart Sleep is off: nothing but the opening of the settings asks the helper.
    const auto open = [&](const std::string& png, const std::string& expected) {
        // Each call builds a new view, because the state is read on opening. A view kept from the
        // previous step would not test that.
        SettingsContext context{.store = rig.sharedStore(), .defaults = defaults};
        context.sleepBlocker = blocker.get();
        context.secretsDescription = "Secrets: Secret Service";
        SettingsView view(std::move(context));
        view.show();
        auto* general = qobject_cast<GeneralSettingsTab*>(view.paneView());
        // A fatal assertion inside the lambda leaves only the lambda, so the test still goes on to
        // the next state.
        ASSERT_NE(general, nullptr);
        EXPECT_TRUE(processEventsUntil([&] {
            return general->helperState()->text().toStdString() == expected;
        })) << general->helperState()->text().toStdString();
        testing::saveViewPNG(view, png);
    };
    open("settings-view-power-helper-running", "Power helper: enabled");
    // After the kill the socket file is still there but refuses connections, which reads as "not
    // registered". Removing the file further down turns the same dead helper into "not installed".
    helper.kill();
    helper.waitForFinished(5000);
    open("settings-view-power-helper-stopped", "Power helper: not registered");
    std::filesystem::remove(socketPath);
    open("settings-view-power-helper-absent", "Power helper: not installed");
}

TEST(SleepBlockerHelperSocket, TheEnvironmentThenTheSettingThenTheUsersRuntimeFolder) {
    // Copies the value, because the pointer from getenv may become invalid once setenv changes the
    // variable. An empty optional records that the variable was not set at all.
    const auto saved = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const std::optional<std::string> variable = saved("MORVANE_POWER_HELPER_SOCKET");
    const std::optional<std::string> runtime = saved("XDG_RUNTIME_DIR");
    InMemorySettingsStore settings;
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    ::unsetenv("MORVANE_POWER_HELPER_SOCKET");
    EXPECT_EQ(SleepBlocker::helperSocketPath(settings),
              "/run/user/1000/" + MorvanePowerHelperConstants::serviceName() + ".sock");
    settings.set(SleepBlocker::helperSocketKey, std::string(""));
    EXPECT_EQ(SleepBlocker::helperSocketPath(settings), MorvanePowerHelperConstants::userSocketPath());
    settings.set(SleepBlocker::helperSocketKey, std::string("/tmp/from-settings.sock"));
    EXPECT_EQ(SleepBlocker::helperSocketPath(settings), "/tmp/from-settings.sock");
    ::setenv("MORVANE_POWER_HELPER_SOCKET", "/tmp/from-env.sock", 1);
    // The setting still holds its own path here, so this shows that the environment wins over it.
    EXPECT_EQ(SleepBlocker::helperSocketPath(settings), "/tmp/from-env.sock");

    // The environment belongs to the whole process, so later tests would see these values. The
    // checks above are EXPECTs, which do not return early, so a failed one still reaches this
    // restore.
    if (variable)
        ::setenv("MORVANE_POWER_HELPER_SOCKET", variable->c_str(), 1);
    else
        ::unsetenv("MORVANE_POWER_HELPER_SOCKET");
    if (runtime)
        ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
} // namespace morvane
