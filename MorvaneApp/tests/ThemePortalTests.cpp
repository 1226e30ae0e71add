/*
 * Runs PortalColorScheme and ThemeController against a real D-Bus daemon that belongs to the test,
 * so the desktop's own settings have no part in the results. The fixture starts the daemon,
 * connects under a fixed name and, when a test calls startPortal, runs python-dbusmock as owner of
 * the portal's name. Answers reach the code in two ways: as the reply to Read, set with
 * answerWith, and as SettingChanged signals, sent by announce from a short Python script. Signals
 * arrive through the event loop, so the tests process events before they look at the outcome.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFont>
#include <QPalette>
#include <QProcess>
#include <QStyle>
#include <memory>
#include <string>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Theme/PortalColorScheme.h"
#include "Theme/ThemePreferences.h"
#include "Theme/ThemeQt.h"

namespace morvane {
namespace {

using testing::ensureQtApplication;
using testing::processEventsUntil;

// The mock claims these names, and answerWith addresses its calls to them. The scripts in announce
// spell the same two strings out again, so a change here has to be made there too.
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");

// A session bus of the test's own, with a mock of the desktop portal's settings on it when asked
// for one.
class PrivateSessionBus : public ::testing::Test {
protected:
    // Starts the daemon, learns its address from its output and connects to it. A failed ASSERT
    // here makes GoogleTest skip the test body but still run TearDown, which therefore copes with
    // a daemon that never started.
    void SetUp() override {
        ensureQtApplication();
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        // Without --nofork the daemon could detach, and daemon_ would then no longer be the
        // process that TearDown has to end. The 1 in --print-address is the file descriptor,
        // standard output, from which QProcess reads.
        daemon_.setArguments(
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        daemon_.start();
        ASSERT_TRUE(daemon_.waitForStarted()) << "dbus-daemon is needed for these tests";
        // Output may arrive in pieces, so this waits for a complete line and not just for some
        // bytes. The ten seconds apply to each wait, not to the whole loop.
        while (!daemon_.canReadLine())
            ASSERT_TRUE(daemon_.waitForReadyRead(10000)) << "dbus-daemon printed no address";
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        // Qt keeps connections by name for the whole process, and a name already in use returns
        // the existing connection. As the name is the same in each test, TearDown must give it up
        // before the next SetUp connects to a new daemon.
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, connectionName_));
        ASSERT_TRUE(bus_->isConnected()) << bus_->lastError().message().toStdString();
    }

    // Ends the mock before the daemon it is connected to. A test that never called startPortal has
    // an idle mock_, which is skipped. Each process gets five seconds to end by itself before it
    // is killed, and the last wait collects it after the kill.
    void TearDown() override {
        for (QProcess* process : {&mock_, &daemon_}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(5000)) process->kill();
            process->waitForFinished(5000);
        }
        // The handle goes first because Qt closes a named connection only when no QDBusConnection
        // object refers to it any more.
        bus_.reset();
        QDBusConnection::disconnectFromBus(connectionName_);
    }

    // The children inherit the test's environment with only the bus address replaced. This is what
    // makes dbusmock's --session and dbus.SessionBus() in the scripts reach the private daemon and
    // not the desktop's bus.
    QProcessEnvironment busEnvironment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
        return environment;
    }

    // Starts the mock portal; its Read answers "color-scheme" with `answer` (see answerWith),
    // and every other setting with the portal's NotFound error.
    void startPortal(const std::string& answer) {
        mock_.setProcessEnvironment(busEnvironment());
        mock_.setProgram(QStringLiteral("/usr/bin/python3"));
        mock_.setArguments({QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session"),
                            portalService, portalPath, QStringLiteral("org.freedesktop.portal.Settings")});
        mock_.start();
        ASSERT_TRUE(mock_.waitForStarted());
        // The name appears on the bus some time after the process has started, and a call made
        // earlier would find no owner. The second condition ends the wait early if Python exits,
        // for example because the dbusmock module is not installed; the check below then reports
        // its error output.
        ASSERT_TRUE(processEventsUntil([&] {
            return bus_->interface()->isServiceRegistered(portalService).value() ||
                   mock_.state() == QProcess::NotRunning;
        }));
        ASSERT_EQ(mock_.state(), QProcess::Running) << mock_.readAllStandardError().toStdString();
        answerWith(answer);
    }

    // `answer` is the Python expression Read returns for "color-scheme".
    void answerWith(const std::string& answer) {
        // dbusmock runs this code on each call of Read, with the call's parameters in args, and
        // returns what it leaves in ret. The answer is pasted in as source, so "dbus.UInt32(1,
        // variant_level=1)" becomes the line "ret = dbus.UInt32(1, variant_level=1)"; it has to be
        // a single expression to fit the indented block.
        const std::string code = "if args[0] == 'org.freedesktop.appearance' and args[1] == 'color-scheme':\n"
                                 "    ret = " +
                                 answer +
                                 "\n"
                                 "else:\n"
                                 "    raise dbus.exceptions.DBusException('Requested setting not found', "
                                 "name='org.freedesktop.portal.Error.NotFound')\n";
        QDBusMessage add = QDBusMessage::createMethodCall(portalService, portalPath,
                                                          QStringLiteral("org.freedesktop.DBus.Mock"),
                                                          QStringLiteral("AddMethod"));
        // Read takes two strings, "ss", the namespace and the key, and returns one variant, "v".
        // Adding Read again replaces the earlier one, which lets a test change the answer while
        // the mock runs.
        add << QString() << QStringLiteral("Read") << QStringLiteral("ss") << QStringLiteral("v")
            << QString::fromStdString(code);
        // The call blocks until the mock replies, so the new answer is in force when this method
        // returns.
        const QDBusMessage reply = bus_->call(add);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    // Sends SettingChanged with the value `value` (Python), from the portal itself or from
    // another client of the bus.
    void announce(const std::string& settingsNamespace, const std::string& key, const std::string& value,
                  bool fromPortal = true) {
        // Builds a Python list such as ['org.freedesktop.appearance', 'color-scheme',
        // dbus.UInt32(2, variant_level=1)]. The first two are put in quotes here, the value is
        // not, as it is an expression.
        const std::string arguments = "['" + settingsNamespace + "', '" + key + "', " + value + "]";
        // The first script asks the mock to emit the signal, so its sender is the connection that
        // owns the portal's name. The second sends a signal with the same path, interface, member
        // and signature from the script's own connection; only the sender tells the two apart. The
        // flush pushes the message out before the script exits.
        const std::string script =
            fromPortal ? "import dbus\n"
                         "bus = dbus.SessionBus()\n"
                         "portal = bus.get_object('org.freedesktop.portal.Desktop', "
                         "'/org/freedesktop/portal/desktop')\n"
                         "portal.EmitSignal('org.freedesktop.portal.Settings', 'SettingChanged', 'ssv', " +
                             arguments + ", dbus_interface='org.freedesktop.DBus.Mock')\n"
                       : "import dbus, dbus.lowlevel\n"
                         "bus = dbus.SessionBus()\n"
                         "signal = dbus.lowlevel.SignalMessage('/org/freedesktop/portal/desktop', "
                         "'org.freedesktop.portal.Settings', 'SettingChanged')\n"
                         "signal.append(*" +
                             arguments +
                             ", signature='ssv')\n"
                             "bus.send_message(signal)\n"
                             "bus.flush()\n";
        QProcess python;
        python.setProcessEnvironment(busEnvironment());
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"), QString::fromStdString(script)});
        // Once the script has ended the signal has been sent, but the receiver may not have
        // handled it. Callers process events until they see the effect.
        ASSERT_TRUE(python.waitForFinished(10000));
        ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    }

    // Valid between SetUp and TearDown only, since TearDown resets the pointer behind it.
    QDBusConnection& bus() { return *bus_; }

private:
    const QString connectionName_ = QStringLiteral("morvane-theme-test");
    QProcess daemon_;
    QProcess mock_;
    QString address_;
    std::unique_ptr<QDBusConnection> bus_;
};

using Scheme = std::optional<DesktopColorScheme>;

// Makes a new PortalColorScheme for each row and reads it with no event processing in between, so
// the portal's answer has to be in hand by the time scheme() returns.
TEST_F(PrivateSessionBus, ThePortalsAnswerGivesTheDesktopScheme) {
    startPortal("dbus.UInt32(1, variant_level=1)");
    struct Case {
        const char* answer;
        Scheme scheme;
    };
    // variant_level is the number of variants wrapped round the value: 2 is a variant within a
    // variant, and both depths must give the same result. A number outside the known ones, such as
    // 7, counts as no preference. A value of another type is no answer at all, even the Boolean
    // True, which Python holds equal to 1.
    const Case cases[] = {
        {"dbus.UInt32(1, variant_level=2)", DesktopColorScheme::dark}, // the portal's extra variant
        {"dbus.UInt32(1, variant_level=1)", DesktopColorScheme::dark},
        {"dbus.UInt32(2, variant_level=2)", DesktopColorScheme::light},
        {"dbus.UInt32(0, variant_level=2)", DesktopColorScheme::noPreference},
        {"dbus.UInt32(7, variant_level=1)", DesktopColorScheme::noPreference},
        {"dbus.String('dark', variant_level=2)", std::nullopt},
        {"dbus.Boolean(True, variant_level=1)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        answerWith(c.answer);
        PortalColorScheme desktop(bus());
        EXPECT_EQ(desktop.scheme(), c.scheme);
    }
}

TEST_F(PrivateSessionBus, NoPortalOrNoBusMeansNoAnswer) {
    PortalColorScheme withoutPortal(bus());
    EXPECT_EQ(withoutPortal.scheme(), std::nullopt);
    // A QDBusConnection made from a name nobody registered is a disconnected one, which stands for
    // a session without a bus.
    PortalColorScheme withoutBus(QDBusConnection(QStringLiteral("no-such-connection")));
    EXPECT_EQ(withoutBus.scheme(), std::nullopt);
}

// Only the portal's own announcements of the colour scheme count.
TEST_F(PrivateSessionBus, TheSchemeFollowsThePortalsAnnouncements) {
    startPortal("dbus.UInt32(1, variant_level=2)");
    PortalColorScheme desktop(bus());
    ASSERT_EQ(desktop.scheme(), DesktopColorScheme::dark);
    int changes = 0;
    QObject::connect(&desktop, &PortalColorScheme::schemeChanged, [&] { ++changes; });

    announce("org.freedesktop.appearance", "color-scheme", "dbus.UInt32(2, variant_level=1)");
    ASSERT_TRUE(processEventsUntil([&] { return changes == 1; }));
    EXPECT_EQ(desktop.scheme(), DesktopColorScheme::light);

    // Neither another setting, nor the same setting from someone else, nor an unchanged value.
    announce("org.freedesktop.appearance", "accent-color", "dbus.UInt32(1, variant_level=1)");
    // Had this 1 from the other client counted, it, the 2 after it and the final 0 would each have
    // been a change, making 4 changes in all and not the 2 expected below.
    announce("org.freedesktop.appearance", "color-scheme", "dbus.UInt32(1, variant_level=1)", false);
    announce("org.freedesktop.appearance", "color-scheme", "dbus.UInt32(2, variant_level=1)");
    // The last announcement from the portal comes after the others; once it has arrived, so have they.
    announce("org.freedesktop.appearance", "color-scheme", "dbus.UInt32(0, variant_level=1)");
    ASSERT_TRUE(processEventsUntil([&] { return changes == 2; }));
    EXPECT_EQ(desktop.scheme(), DesktopColorScheme::noPreference);
    EXPECT_EQ(changes, 2);
}

TEST_F(PrivateSessionBus, TheSystemAppearanceRedrawsWhenTheDesktopChangesScheme) {
    startPortal("dbus.UInt32(1, variant_level=2)");
    // Saves the look of the whole application, which later tests in the process share. The inner
    // block destroys the controller before the look is put back, so no live controller is there to
    // react to the restored palette.
    const QPalette palette = QApplication::palette();
    const QFont font = QApplication::font();
    const QString style = QApplication::style()->name();
    {
        InMemorySettingsStore store;
        UserDefaults defaults(store);
        store.set(ThemeKeys::appearance, std::string("system"));
        // Palette and portal disagree on purpose: the palette is light and the portal answers 1,
        // dark. The result therefore shows which of them was followed.
        QApplication::setPalette(themePalette(false)); // the desktop's palette says light
        ThemeController theme(defaults, *qApp, nullptr, std::make_unique<PortalColorScheme>(bus()));
        theme.apply();
        EXPECT_TRUE(isDarkAppearance()); // the portal wins over the palette
        int announcements = 0;
        QObject::connect(&theme, &ThemeController::themeChanged, [&] { ++announcements; });

        announce("org.freedesktop.appearance", "color-scheme", "dbus.UInt32(2, variant_level=1)");
        ASSERT_TRUE(processEventsUntil([&] { return announcements == 1; }));
        EXPECT_FALSE(isDarkAppearance());

        // A forced appearance ignores the desktop.
        defaults.set(ThemeKeys::appearance, std::string("dark"));
        announce("org.freedesktop.appearance", "color-scheme", "dbus.UInt32(0, variant_level=1)");
        defaults.set(ThemeKeys::appearance, std::string("dark"));
        EXPECT_TRUE(isDarkAppearance());
    }
    // The style goes first because changing it can make Qt reset the application palette, which
    // would undo a palette restored earlier.
    QApplication::setStyle(style);
    QApplication::setPalette(palette);
    QApplication::setFont(font);
}

} // namespace
} // namespace morvane
