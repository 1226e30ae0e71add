// The terminal panel under a real X server: xdotool focuses the widget with a click and types a
// command line into it as a keyboard would, and the shell inside runs it. The panel runs in a
// second copy of this test program on the xcb platform, since the test process draws offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "QtSupport/AppProcess.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/XvfbServer.h"
#include "Support/TempDir.h"
#include "Terminal/TerminalPanel.h"
#include "Terminal/TerminalPty.h"
#include "Terminal/TerminalView.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Doubles as a switch and as data: its presence marks a process as the helper, and its value is
// the folder where the two processes leave files for each other.
constexpr const char* terminalHelperVariable = "MORVANE_TERMINAL_HELPER_FOLDER";
// Used as a gtest filter, so it has to spell the suite and test name below exactly; a filter that
// matches nothing would end the helper before it wrote "at".
constexpr const char* terminalHelperTest = "TerminalXvfb.HelperShowingTheTerminal";

// The text goes to a neighbouring name first and is renamed into place, so a process polling for
// the final name finds no file or the whole text, never half of it. The stream is a temporary,
// closed at the end of its statement, so the text is written out before the rename.
void writeNote(const fs::path& path, const std::string& text) {
    const fs::path partial = path.string() + ".partial";
    std::ofstream(partial) << text;
    fs::rename(partial, path);
}

// Each row is searched on its own, so a text broken across two rows is not found.
bool terminalShows(const TerminalView& view, const QString& text) {
    for (int row = 0; row < view.rows(); ++row)
        if (view.screenLine(row).contains(text)) return true;
    return false;
}

TEST(TerminalXvfb, HelperShowingTheTerminal) {
    const char* folderName = std::getenv(terminalHelperVariable);
    if (!folderName) GTEST_SKIP() << "started only by the typing test under X";
    const fs::path folder(folderName);
    testing::ensureQtApplication();
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // Written before the panel exists, because HOME points at this folder and bash takes its
    // prompt from here. The fixed prompt gives the wait below a "$" to look for.
    std::ofstream(folder / ".bashrc") << "PS1='$ '\nunset HISTFILE\n";
    TerminalPanel panel(folder.string(), nullptr, nullptr,
                        std::map<std::string, std::string>{
                            {"HOME", folder.string()}, {"SHELL", "/bin/bash"}, {"PATH", "/usr/bin:/bin"}});
    panel.setGeometry(40, 40, 640, 320);
    panel.show();
    TerminalView* view = panel.terminal();
    ASSERT_NE(view, nullptr);
    // The position is published only once the prompt is drawn, so no key is sent before the shell
    // is ready to read it.
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return view->isVisible() && terminalShows(*view, "$"); }, 20s));
    // Global coordinates, because xdotool moves the pointer over the whole screen and knows
    // nothing of widgets.
    const QPoint centre = view->mapToGlobal(view->rect().center());
    writeNote(folder / "at", std::to_string(centre.x()) + " " + std::to_string(centre.y()));
    // The typed line holds $((40+2)), so "typed:42" can come only from the shell evaluating it,
    // not from the echo of the keys.
    const bool ran = testing::processEventsUntil([&] { return terminalShows(*view, "typed:42"); }, 60s);
    testing::saveViewPNG(panel, "Terminal/TypedThroughTheXServer");
    // Expectations rather than assertions, so a failure still reaches the "done" note and the
    // parent goes on to collect the output.
    EXPECT_TRUE(ran) << "the typed line did not run";
    EXPECT_TRUE(view->hasFocus());
    writeNote(folder / "done", "");
}

// Linux only. If the link can't be read the result is an empty string, and starting the helper
// then fails.
std::string ownPath() {
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).string();
}

TEST(TerminalXvfb, KeysTypedOnTheXServerReachTheShellInThePanel) {
    if (std::getenv(terminalHelperVariable)) GTEST_SKIP() << "this is the helper";
    testing::ensureQtApplication();
    testing::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    morvane::testing::TempDir folder("morvane-terminal-x");
    const std::map<std::string, std::string> xEnvironment{{"DISPLAY", x.display()},
                                                          {"PATH", "/usr/bin:/bin"}};
    const auto xTool = [&](std::vector<std::string> argv) { return testing::runTool(argv, xEnvironment); };

    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x.display()));
    environment.insert(QStringLiteral("MORVANE_TEST_HELPER_IN_PARENT_NETWORK"), QStringLiteral("1"));
    environment.insert(QString::fromLatin1(terminalHelperVariable),
                       QString::fromStdString(folder.path.string()));
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::MergedChannels);
    helper.start(QString::fromStdString(ownPath()),
                 {QStringLiteral("--gtest_filter=") + QString::fromLatin1(terminalHelperTest)});
    ASSERT_TRUE(helper.waitForStarted(10000));
    // The zero wait picks up what is already in the pipe without blocking. Reading empties the
    // buffer, so each call returns only what arrived since the last one.
    const auto output = [&] {
        helper.waitForReadyRead(0);
        return helper.readAll().toStdString();
    };
    // Stops early when the helper has exited, then looks for the file again, so a helper that
    // wrote it and quit still counts.
    const auto waitFor = [&](const char* name) {
        return testing::holdsWithin(
                   [&] { return fs::exists(folder.path / name) || helper.state() == QProcess::NotRunning; },
                   60s) &&
               fs::exists(folder.path / name);
    };
    ASSERT_TRUE(waitFor("at")) << output();
    std::ifstream at(folder.path / "at");
    int px = 0, py = 0;
    at >> px >> py;
    // The order matters: keys go to the widget with the focus, so the pointer has to arrive and
    // click before anything is typed.
    ASSERT_EQ(xTool({"xdotool", "mousemove", "--sync", std::to_string(px), std::to_string(py)}).status, 0);
    ASSERT_EQ(xTool({"xdotool", "click", "1"}).status, 0);
    // Shifted letters, a quote and a dollar go through the keyboard map as a person types them.
    ASSERT_EQ(xTool({"xdotool", "type", "--delay", "20", "echo \"typed:$((40+2))\""}).status, 0);
    ASSERT_EQ(xTool({"xdotool", "key", "Return"}).status, 0);
    ASSERT_TRUE(waitFor("done")) << output();
    ASSERT_TRUE(helper.waitForFinished(30000)) << output();
    const std::string said = output();
    EXPECT_EQ(helper.exitCode(), 0) << said;
    // The exit code alone is not enough: a skipped test also exits with 0, but then gtest does not
    // count it as passed.
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

} // namespace
} // namespace morvane
