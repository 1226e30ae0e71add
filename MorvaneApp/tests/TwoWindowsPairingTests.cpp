// Two computers paired through the pairing sheet, from start to finish as their users drive them:
// two real applications, each inside a network namespace of the test's joined by one link and
// each on an X server of its own, their controls found by name and role through AT-SPI as a
// screen reader finds them and pressed through xdotool. The QR code the sheet draws is read back
// from a screenshot with zbarimg. The agent CLI runs in the test's own loopback-only network,
// where the vendor stand-in listens, whichever computer starts it.
//
// An X server's abstract socket is seen only in the network namespace that made it, and its
// socket file can be taken over by a server that another test program starts in a namespace of
// its own. So each computer's X server runs inside that computer's namespace, and so do the X
// tools the test drives it with: everything reaches it by its abstract socket. The buses are
// socket files in the test's own folder.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <QRect>
#include <QString>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"
#include "QtSupport/BuildFolders.h"
#include "QtSupport/XvfbServer.h"
#include "Transport/Support/NetnsRig.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::appBound;
using testing::AppHome;
using testing::AppProcess;
using testing::AtSpiElement;
using testing::holdsWithin;
using testing::runTool;
using testing::ToolRun;

// The first line of a tool's output, without its line break.
std::string twoWindowsFirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

std::map<std::string, std::string> twoWindowsToolEnvironment() {
    return {{"PATH", "/usr/bin:/bin"}};
}

class TwoWindowsPairing : public testing::AccessibleAppTest {
protected:
    // One of the two computers: its folders, the X server it draws on, its application.
    struct Computer {
        std::string name; // its host name, which the other one shows
        testing::NetnsMachine* machine = nullptr;
        std::unique_ptr<testing::XvfbServer> x;
        fs::path root;
        std::map<std::string, std::string> environment;
        fs::path database;
        std::unique_ptr<AppProcess> app;
        std::optional<AtSpiElement> application;
        std::string window;
    };

    void SetUp() override {
        if (const auto reason = testing::NetnsRig::unavailableReason())
            GTEST_SKIP() << "no network namespaces here: " << *reason;
        AccessibleAppTest::SetUp();
        if (HasFatalFailure()) return;
        rig = std::make_unique<testing::NetnsRig>();
        studio.name = "studio";
        laptop.name = "laptop";
        for (Computer* computer : {&studio, &laptop}) {
            computer->machine = &rig->addMachine(computer->name);
            computer->x = computer->machine->call([] { return std::make_unique<testing::XvfbServer>(); });
            ASSERT_TRUE(computer->x->ok()) << "Xvfb did not start in " << computer->name;
        }
        // One link between the two and nothing else: no route leads anywhere but to the other.
        rig->link(*studio.machine, "eth0", "10.77.0.1/24", *laptop.machine, "eth0", "10.77.0.2/24");

        // Whichever computer runs the agent CLI, it runs in this process's network namespace,
        // which has only loopback up, where the stand-in listens.
        const fs::path agentFolder = root / "agent-cli";
        fs::create_directories(agentFolder);
        {
            std::ofstream wrapper(agentFolder / "claude");
            wrapper << "#!/bin/sh\nexec /usr/bin/nsenter --net=/proc/" << ::getpid() << "/ns/net -- "
                    << fs::canonical(cli).string() << " \"$@\"\n";
        }
        fs::permissions(agentFolder / "claude", fs::perms::owner_all);

        studio.root = root;
        studio.environment = environment;
        studio.environment["DISPLAY"] = studio.x->display();
        studio.database = database;
        laptop.root = root / "laptop";
        AppHome second =
            testing::makeAppHome(laptop.root, "project-notes", "notes", cli, standIn, laptop.x->display());
        laptop.environment = std::move(second.environment);
        laptop.database = second.database;
        for (const auto& [name, value] : bus->applicationEnvironment())
            laptop.environment[name] = value;
        for (Computer* computer : {&studio, &laptop}) {
            auto& env = computer->environment;
            env["PATH"] = agentFolder.string() + ":/usr/local/bin:/usr/bin:/bin";
            testing::firstOnLoginShellPATH(fs::path(env.at("HOME")), agentFolder);
            // Remote access over the local network only, and no system bus: nothing reaches a
            // daemon of this computer's.
            env["MORVANE_SYNC_TRANSPORTS"] = "lan";
            env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (computer->root / "no-system-bus").string();
        }
    }

    void TearDown() override {
        for (Computer* computer : {&studio, &laptop}) {
            computer->app.reset();
            computer->x.reset();
        }
        AccessibleAppTest::TearDown();
        rig.reset();
    }

    void start(Computer& computer) {
        computer.app = std::make_unique<AppProcess>(
            computer.environment, computer.root / ("app-output-" + computer.name + ".txt"),
            testing::AppPlacement{computer.machine->namespaceFD(), computer.name});
    }

    // Waits for the computer's window and its application on the accessibility bus.
    void appear(Computer& computer) {
        holdsWithin(
            [&] {
                computer.window = twoWindowsFirstLine(
                    xdotoolOn(computer, {"search", "--onlyvisible", "--name", "^Morvane$"}).output);
                return !computer.window.empty();
            },
            appBound);
        ASSERT_FALSE(computer.window.empty()) << computer.name << " shows no window\n"
                                              << computer.app->output();
        computer.application = client->application(computer.app->pid(), appBound);
        ASSERT_TRUE(computer.application) << computer.name << " never showed on the accessibility bus\n"
                                          << computer.app->output();
    }

    std::map<std::string, std::string> xEnvironmentOf(const Computer& computer) const {
        return {{"DISPLAY", computer.x->display()}, {"PATH", "/usr/bin:/bin"}, {"HOME", root.string()}};
    }

    // Runs an X tool inside the computer's namespace, where its X server's socket is.
    ToolRun xToolOn(const Computer& computer, const std::vector<std::string>& arguments) const {
        return computer.machine->call([&] { return runTool(arguments, xEnvironmentOf(computer)); });
    }

    ToolRun xdotoolOn(const Computer& computer, std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "xdotool");
        return xToolOn(computer, arguments);
    }

    void clickOn(const Computer& computer, const AtSpiElement& element) const {
        const std::optional<testing::ScreenRect> where = element.extents();
        ASSERT_TRUE(where) << element.role() << " '" << element.name() << "' has no extents";
        // `mousemove --sync` waits for the pointer to leave the spot it rests on: a move onto that
        // very spot would wait out its 15 s.
        const std::string at = xdotoolOn(computer, {"getmouselocation", "--shell"}).output;
        const bool there = at.starts_with("X=" + std::to_string(where->centreX()) + "\n") &&
                           at.find("\nY=" + std::to_string(where->centreY()) + "\n") != std::string::npos;
        if (!there)
            xdotoolOn(computer, {"mousemove", "--sync", std::to_string(where->centreX()),
                                 std::to_string(where->centreY())});
        xdotoolOn(computer, {"click", "1"});
    }

    // Keys typed while the window still takes the focus would be lost: waits until the field
    // holds the whole text.
    void typeOn(const Computer& computer, const AtSpiElement& field, const std::string& text) const {
        ASSERT_NO_FATAL_FAILURE(clickOn(computer, field));
        xdotoolOn(computer, {"type", "--delay", "8", text});
        ASSERT_TRUE(holdsWithin([&] { return field.text() == text; }, std::chrono::seconds(20)))
            << field.role() << " '" << field.name() << "' holds '" << field.text() << "', not '" << text
            << "'";
    }

    std::optional<AtSpiElement> shownOn(const Computer& computer, const testing::AtSpiQuery& query) {
        return shown(*computer.application, query);
    }

    // The computer's screen as "<Suite>.<Test>.<n>-<state>.<computer>.png" in the build folder's
    // test-output, once it shows more than a blank screen's colours.
    fs::path shot(const Computer& computer, const std::string& state) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path output = testing::testOutputDirectory();
        fs::create_directories(output);
        const fs::path file = output / (std::string(test->test_suite_name()) + "." + test->name() + "." +
                                        std::to_string(++shots) + "-" + state + "." + computer.name + ".png");
        int colours = 0;
        holdsWithin(
            [&] {
                xToolOn(computer, {"import", "-window", "root", file.string()});
                const std::string counted =
                    runTool({"identify", "-format", "%k", file.string()}, twoWindowsToolEnvironment()).output;
                colours = counted.empty() ? 0 : std::stoi(counted);
                return colours > 16;
            },
            std::chrono::seconds(30));
        EXPECT_GT(colours, 16) << file << " shows a blank screen";
        return file;
    }

    // The menu bar's File menu, its "Settings…" item, then the Spanfield pane; answers the
    // settings window.
    std::optional<AtSpiElement> openSpanfieldSettings(const Computer& computer) {
        xdotoolOn(computer, {"windowfocus", "--sync", computer.window});
        const auto file = shownOn(computer, {"File", "menu item"});
        if (!file) return std::nullopt;
        clickOn(computer, *file);
        const auto item = shownOn(computer, {"Settings\u2026", "menu item"});
        if (!item) return std::nullopt;
        clickOn(computer, *item);
        const auto settings = shownOn(computer, {"Morvane Settings", ""});
        if (!settings) return std::nullopt;
        const auto pane = shown(*settings, {"Spanfield", "list item"});
        if (!pane) return std::nullopt;
        clickOn(computer, *pane);
        return settings;
    }

    // Closes the settings window as a window manager would: it stays above the main window.
    void closeSettings(const Computer& computer) {
        const std::string id = twoWindowsFirstLine(
            xdotoolOn(computer, {"search", "--onlyvisible", "--name", "^Morvane Settings$"}).output);
        ASSERT_FALSE(id.empty()) << computer.name << " shows no settings window";
        const unsigned long window = std::stoul(id);
        ASSERT_TRUE(computer.machine->call([&] { return computer.x->requestClose(window); }));
        ASSERT_TRUE(client->gone(*computer.application, {"Morvane Settings", ""}, appBound))
            << computer.name << "'s settings window stays open";
    }

    void stop(Computer& computer) {
        if (!computer.app) return;
        computer.app->signal(SIGTERM);
        EXPECT_TRUE(holdsWithin([&] { return !computer.app->running(); }, appBound))
            << computer.name << " did not end\n"
            << computer.app->output();
    }

    std::unique_ptr<testing::NetnsRig> rig;
    Computer studio, laptop;
    int shots = 0;
};

TEST_F(TwoWindowsPairing, ALaptopJoinsThroughTheSheetAndSendsAMessageInTheStudiosChat) {
    const std::string prompt = "Why does the parser test fail";
    const std::string reply = "The lexer drops the last token; the test is right.";
    const std::string message = "Check the lexer from the laptop";
    standIn.script(testing::StandInTurn::text(reply));
    standIn.script(testing::StandInTurn::text("The lexer is checked."));

    start(studio);
    start(laptop);
    ASSERT_NO_FATAL_FAILURE(appear(studio));
    ASSERT_NO_FATAL_FAILURE(appear(laptop));

    // The studio has a chat of its own before the laptop joins.
    xdotoolOn(studio, {"windowfocus", "--sync", studio.window});
    const auto newChat = shownOn(studio, {"New chat prompt", "text"});
    ASSERT_TRUE(newChat);
    ASSERT_NO_FATAL_FAILURE(typeOn(studio, *newChat, prompt));
    xdotoolOn(studio, {"key", "ctrl+Return"});
    const std::string title = HeuristicTitle::fromMessage(prompt);
    const auto studioSQL = [&](const std::string& query) {
        return runTool({"sqlite3", "-readonly", studio.database.string(), query}, twoWindowsToolEnvironment())
            .output;
    };
    ASSERT_TRUE(holdsWithin(
        [&] {
            return studioSQL("SELECT title || '|' || coalesce(last_turn_disposition, '') FROM session;") ==
                   title + "|completed\n";
        },
        appBound))
        << studioSQL("SELECT title, status, last_turn_disposition FROM session;")
        << testing::fileText(
               twoWindowsFirstLine(studioSQL("SELECT coalesce(transcript_path, '') FROM session;")))
        << studio.app->output();
    shot(studio, "chat-completed");
    shot(laptop, "started");

    // The studio shows its join code.
    const auto studioSettings = openSpanfieldSettings(studio);
    ASSERT_TRUE(studioSettings) << studio.app->output();
    const auto addDevice = shown(*studioSettings, {"Add device\u2026", "push button"});
    ASSERT_TRUE(addDevice);
    ASSERT_NO_FATAL_FAILURE(clickOn(studio, *addDevice));
    const auto copyCode = shownOn(studio, {"Copy join code", "push button"});
    ASSERT_TRUE(copyCode) << studio.app->output();
    const auto codeLabel = shownOn(studio, {"Join code", ""});
    ASSERT_TRUE(codeLabel);
    // The copy button puts the code on the clipboard: that is the code the laptop gets.
    ASSERT_NO_FATAL_FAILURE(clickOn(studio, *copyCode));
    std::string code;
    ASSERT_TRUE(holdsWithin(
        [&] {
            code = xToolOn(studio, {"xclip", "-selection", "clipboard", "-o"}).output;
            return code.starts_with("morvane://");
        },
        std::chrono::seconds(10)))
        << "the copy button put no join code on the clipboard: '" << code << "'";
    // A screen reader reads the same, whole code, however the label elides it.
    std::string spoken;
    holdsWithin(
        [&] {
            const std::string text = codeLabel->text();
            spoken = text != codeLabel->name() ? text : codeLabel->description();
            return spoken == code;
        },
        std::chrono::seconds(10));
    // Compared without printing the code: it carries the pairing secret.
    EXPECT_TRUE(spoken == code) << "the join code is not readable through AT-SPI: its label reads '" << spoken
                                << "' as text and description";
    const fs::path sheetShot = shot(studio, "pairing-sheet");

    // The QR code on the screen says the same code.
    const auto qrLabel = shownOn(studio, {"Join code QR", ""});
    ASSERT_TRUE(qrLabel);
    const std::optional<testing::ScreenRect> qrWhere = qrLabel->extents();
    ASSERT_TRUE(qrWhere);
    const QImage screen(QString::fromStdString(sheetShot.string()));
    ASSERT_FALSE(screen.isNull()) << sheetShot;
    // The quiet zone around the code is the white card's margin.
    const QRect around = QRect(qrWhere->x - 8, qrWhere->y - 8, qrWhere->width + 16, qrWhere->height + 16)
                             .intersected(screen.rect());
    const fs::path qrShot = sheetShot.parent_path() / (sheetShot.stem().string() + ".qr.png");
    ASSERT_TRUE(screen.copy(around).save(QString::fromStdString(qrShot.string()), "PNG"));
    const ToolRun decoded = runTool({"zbarimg", "--raw", "-q", qrShot.string()}, twoWindowsToolEnvironment());
    EXPECT_EQ(decoded.status, 0) << "zbarimg finds no code in " << qrShot;
    EXPECT_TRUE(decoded.output == code + "\n") << "the QR code says another code";

    // The laptop types the code into its join sheet.
    const auto laptopSettings = openSpanfieldSettings(laptop);
    ASSERT_TRUE(laptopSettings) << laptop.app->output();
    shot(laptop, "spanfield-pane");
    const auto joinMesh = shown(*laptopSettings, {"Join mesh\u2026", "push button"});
    ASSERT_TRUE(joinMesh);
    ASSERT_NO_FATAL_FAILURE(clickOn(laptop, *joinMesh));
    const auto joinField = shownOn(laptop, {"Join link", "text"});
    ASSERT_TRUE(joinField);
    ASSERT_NO_FATAL_FAILURE(typeOn(laptop, *joinField, code));
    shot(laptop, "join-sheet");
    const auto join = shownOn(laptop, {"Join", "push button"});
    ASSERT_TRUE(join);
    ASSERT_NO_FATAL_FAILURE(clickOn(laptop, *join));

    // The studio asks its user whether the laptop may join.
    const auto knock = shownOn(studio, {"Let \u201claptop\u201d join?", ""});
    ASSERT_TRUE(knock) << studio.app->output() << laptop.app->output();
    shot(studio, "join-request");
    const auto admit = shown(*knock, {"Join", "push button"});
    ASSERT_TRUE(admit);
    ASSERT_NO_FATAL_FAILURE(clickOn(studio, *admit));

    // The laptop's sheet closes on its own, and its list of computers has the studio.
    EXPECT_TRUE(client->gone(*laptop.application, {"Join link", "text"}, appBound))
        << "the join sheet stays open\n"
        << laptop.app->output();
    EXPECT_TRUE(shown(*laptopSettings, {"studio", ""})) << laptop.app->output();
    shot(laptop, "paired");
    ASSERT_NO_FATAL_FAILURE(closeSettings(laptop));
    const auto done = shownOn(studio, {"Done", "push button"});
    ASSERT_TRUE(done);
    ASSERT_NO_FATAL_FAILURE(clickOn(studio, *done));
    ASSERT_NO_FATAL_FAILURE(closeSettings(studio));

    // The studio's chat is in the laptop's sidebar; a message sent there reaches the studio.
    xdotoolOn(laptop, {"windowfocus", "--sync", laptop.window});
    const auto sidebar = shownOn(laptop, {"Sidebar", "list"});
    ASSERT_TRUE(sidebar);
    const auto remoteChat = shown(*sidebar, {title, "list item"});
    ASSERT_TRUE(remoteChat) << laptop.app->output();
    shot(laptop, "studio-chat-in-sidebar");
    ASSERT_NO_FATAL_FAILURE(clickOn(laptop, *remoteChat));
    const auto field = shownOn(laptop, {"Message the agent", "text"});
    ASSERT_TRUE(field);
    ASSERT_NO_FATAL_FAILURE(typeOn(laptop, *field, message));
    xdotoolOn(laptop, {"key", "ctrl+Return"});
    ASSERT_TRUE(holdsWithin(
        [&] {
            const std::string transcript =
                twoWindowsFirstLine(studioSQL("SELECT coalesce(transcript_path, '') FROM session;"));
            return !transcript.empty() && testing::fileText(transcript).find(message) != std::string::npos;
        },
        appBound))
        << "the message never reached the studio's transcript\n"
        << studio.app->output() << laptop.app->output();
    EXPECT_TRUE(holdsWithin(
        [&] {
            for (const testing::StandInRequest& request : standIn.messageRequests())
                if (request.body.find(message) != std::string::npos) return true;
            return false;
        },
        appBound))
        << "the studio's agent was never asked with the message";
    // Both windows show it in the chat.
    for (Computer* computer : {&laptop, &studio}) {
        const auto transcript = shownOn(*computer, {"Transcript", ""});
        ASSERT_TRUE(transcript) << computer->name;
        EXPECT_TRUE(shown(*transcript, {message, "label"}))
            << computer->name << " shows no bubble of the message";
    }
    shot(laptop, "message-sent");
    shot(studio, "message-arrived");

    stop(laptop);
    stop(studio);
    EXPECT_EQ(testing::processesOutlivingTheApps(root, cli), std::vector<std::string>{})
        << "something the applications started lives on";
}

} // namespace
} // namespace morvane
