// The copy button of a code block under a real X server: the pointer of the X server reveals
// and presses it, and another X client (xclip) reads exactly the code off the clipboard while the
// view's process still owns the selection. The view runs in a second copy of this test program,
// on the xcb platform, since the test process itself draws offscreen.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QProcess>
#include <QVBoxLayout>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Markdown/CopyButton.h"
#include "Markdown/MarkdownText.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/XvfbServer.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set in the helper's environment: the folder through which the two processes talk.
constexpr const char* helperFolderVariable = "MORVANE_CLIPBOARD_HELPER_FOLDER";
constexpr const char* helperTest = "MarkdownClipboardXvfb.HelperShowingTheCodeBlock";

// Tabs, a non-ASCII letter, a trailing blank and no line feed at the end: all must survive.
const std::string code = "printf '%s\\n' \"h\u00e9llo\"\n\tindented  \nlast line";
const std::string answer = "Run this:\n\n```sh\n" + code + "\n```\n\nThen look at the output.";

void writeFile(const fs::path& path, const std::string& text) {
    const fs::path partial = path.string() + ".partial";
    std::ofstream(partial) << text;
    fs::rename(partial, path);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The view's side. It does nothing unless the test below started it.
TEST(MarkdownClipboardXvfb, HelperShowingTheCodeBlock) {
    const char* folderName = std::getenv(helperFolderVariable);
    if (!folderName) GTEST_SKIP() << "started only by the clipboard test under X";
    const fs::path folder(folderName);
    testing::ensureQtApplication();
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));

    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* view = new MarkdownText(&window);
    view->setMarkdown(answer);
    column->addWidget(view);
    window.setGeometry(40, 40, 520, 260);
    window.show();
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->isVisible() && view->width() > 0; }, 20s));
    int block = -1;
    for (int i = 0; i < view->blockCount(); ++i)
        if (view->blockText(i) == QString::fromStdString(code)) block = i;
    ASSERT_GE(block, 0);

    const QPoint centre = view->mapToGlobal(view->blockRect(block).center());
    writeFile(folder / "block", std::to_string(centre.x()) + " " + std::to_string(centre.y()));

    CopyButton* button = view->copyAffordance()->button();
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return view->copyAffordance()->hovering() && button->isVisible(); }, 30s))
        << "the pointer over the block did not reveal the button";
    const QPoint buttonCentre = view->mapToGlobal(button->geometry().center());
    writeFile(folder / "button", std::to_string(buttonCentre.x()) + " " + std::to_string(buttonCentre.y()));

    ASSERT_TRUE(testing::processEventsUntil([&] { return button->copied(); }, 30s))
        << "the click did not reach the button";
    writeFile(folder / "copied", "");
    // The clipboard is served from here until the reader is done.
    EXPECT_TRUE(testing::processEventsUntil([&] { return fs::exists(folder / "done"); }, 60s));
}

std::string selfPath() {
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).string();
}

TEST(MarkdownClipboardXvfb, ACopyClickPutsExactlyTheCodeOnTheClipboardOfTheXServer) {
    if (std::getenv(helperFolderVariable)) GTEST_SKIP() << "this is the helper";
    testing::ensureQtApplication();
    testing::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    morvane::testing::TempDir folder("morvane-clipboard");
    const std::map<std::string, std::string> xEnvironment{{"DISPLAY", x.display()},
                                                          {"PATH", "/usr/bin:/bin"}};
    const auto xTool = [&](std::vector<std::string> argv) { return testing::runTool(argv, xEnvironment); };

    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x.display()));
    environment.insert(QStringLiteral("MORVANE_TEST_HELPER_IN_PARENT_NETWORK"), QStringLiteral("1"));
    environment.insert(QString::fromLatin1(helperFolderVariable),
                       QString::fromStdString(folder.path.string()));
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::MergedChannels);
    helper.start(QString::fromStdString(selfPath()),
                 {QStringLiteral("--gtest_filter=") + QString::fromLatin1(helperTest)});
    ASSERT_TRUE(helper.waitForStarted(10000));
    const auto output = [&] {
        helper.waitForReadyRead(0);
        return helper.readAll().toStdString();
    };
    const auto waitFor = [&](const char* name) {
        return testing::holdsWithin(
                   [&] { return fs::exists(folder.path / name) || helper.state() == QProcess::NotRunning; },
                   60s) &&
               fs::exists(folder.path / name);
    };

    ASSERT_TRUE(waitFor("block")) << output();
    std::istringstream block(readFile(folder.path / "block"));
    int blockX = 0, blockY = 0;
    block >> blockX >> blockY;
    ASSERT_EQ(
        xTool({"xdotool", "mousemove", "--sync", std::to_string(blockX), std::to_string(blockY)}).status, 0);

    ASSERT_TRUE(waitFor("button")) << output();
    std::istringstream button(readFile(folder.path / "button"));
    int buttonX = 0, buttonY = 0;
    button >> buttonX >> buttonY;
    ASSERT_EQ(
        xTool({"xdotool", "mousemove", "--sync", std::to_string(buttonX), std::to_string(buttonY)}).status,
        0);
    ASSERT_EQ(xTool({"xdotool", "click", "1"}).status, 0);
    ASSERT_TRUE(waitFor("copied")) << output();

    // Read while the helper, which owns the selection, still runs.
    ASSERT_EQ(helper.state(), QProcess::Running);
    const testing::ToolRun pasted = xTool({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_EQ(pasted.status, 0);
    EXPECT_EQ(pasted.output, code);

    writeFile(folder.path / "done", "");
    ASSERT_TRUE(helper.waitForFinished(30000)) << output();
    const std::string said = output();
    EXPECT_EQ(helper.exitCode(), 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

} // namespace
} // namespace morvane
