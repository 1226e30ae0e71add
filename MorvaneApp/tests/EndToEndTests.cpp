/*
 * Checks whole chats from the typed prompt to what is stored on disk, with scripted replies
 * standing in for the message service. The first two tests run the application as a separate
 * process, act on it with key presses and the accessibility bus, and judge it by its database, its
 * files and screenshots. The last test builds the engine graph inside the test process and sends a
 * chat without a window. Replies are scripted before the chat that receives them is sent, and
 * outcomes are polled with a time limit because they arrive asynchronously.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Backends/ClaudeCode/ClaudeCLITestSupport.h"
#include "Backends/ClaudeCode/MessagesAPIStandIn.h"
#include "Git/GitTestSupport.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Intelligence/HeuristicTitle.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/AppEndToEndFixture.h"
#include "QtSupport/AppProcess.h"
#include "QtSupport/AtSpiClient.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellCLITestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "QtSupport/XvfbServer.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::appBound;
using testing::AppProcess;
using testing::fileText;
using testing::holdsWithin;
using testing::runTool;

// The whole application under a private X server: its own home, a stored project, the pinned
// agent CLI on PATH against the vendor stand-in.
class EndToEndTest : public testing::AccessibleAppTest {};

TEST_F(EndToEndTest, StartsDrawsItsWindowAndEndsWhenTheWindowCloses) {
    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    // The later steps act on this window id, so an empty one ends the test here with the process
    // output as the explanation.
    ASSERT_FALSE(window.empty()) << app.output();
    EXPECT_GT(drawnScreenshot("end-to-end-started"), 16) << "the screen shows no window";
    closeAndExpectCleanEnd(app, window);
}

// Attachments are stored as "<8 hex digits>-<name>" under the worktree's attachments folder.
bool storedAttachmentNamed(const fs::path& worktree, const std::string& name) {
    // Callers poll this before the folder may exist. With an error code the iterator's constructor
    // does not throw for a missing folder but yields the end iterator, so the loop body never runs
    // and the answer is false.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(worktree / ".morvane" / "attachments", ignored)) {
        const std::string stored = entry.path().filename().string();
        // Nine is the eight digits plus the hyphen: for "pasted-image.png", 16 characters, the
        // stored name must have 25 with the hyphen at index 8. The size is compared first, which
        // keeps stored[8] in range, and it also rejects a longer name that merely ends the same
        // way.
        if (stored.size() == 9 + name.size() && stored[8] == '-' && stored.ends_with(name)) return true;
    }
    return false;
}

TEST_F(EndToEndTest, AChatStartedInTheComposerCompletesAndAPastedImageTravelsWithTheNext) {
    const std::string prompt = "Why does the parser test fail";
    const std::string reply = "The lexer drops the last token; the test is right.";
    // The replies are queued in the order the chats are sent: this one for the typed question, the
    // next for the picture.
    standIn.script(morvane::testing::StandInTurn::text(reply));
    standIn.script(morvane::testing::StandInTurn::text("It is a small red square."));

    AppProcess app(environment, root / "app-output.txt");
    const std::string window = mainWindow();
    ASSERT_FALSE(window.empty()) << app.output();
    const std::optional<testing::AtSpiElement> application = client->application(app.pid(), appBound);
    ASSERT_TRUE(application) << "the application never showed on the accessibility bus\n" << app.output();
    // xdotool's key presses go to whichever window holds the X focus, so the focus has to have
    // arrived before anything is typed; --sync waits for that.
    xdotool({"windowfocus", "--sync", window});
    const auto field = shown(*application, {"New chat prompt", "text"});
    ASSERT_TRUE(field);
    // A fatal assertion inside a helper only returns from the helper. The macro makes the test
    // stop as well, so Ctrl+Return is not pressed on a half-typed prompt.
    ASSERT_NO_FATAL_FAILURE(typeInto(*field, prompt));
    xdotool({"key", "ctrl+Return"});

    // The expected title comes from the same heuristic function, so the test pins where the title
    // comes from, not its wording.
    const std::string title = HeuristicTitle::fromMessage(prompt);
    ASSERT_TRUE(holdsWithin(
        [&] {
            // coalesce keeps the title visible while no turn has ended: the line then reads
            // "title|" and the poll goes on. Comparing the whole output also demands exactly one
            // session, since a second row would add a line.
            return sql("SELECT title || '|' || coalesce(last_turn_disposition, '') FROM session;") ==
                   title + "|completed\n";
        },
        appBound))
        << sql("SELECT title, status, last_turn_disposition FROM session;") << app.output();
    const std::string transcript = sql("SELECT transcript_path FROM session;");
    // The query output ends in a line break, which must be cut off or it would become part of the
    // file name.
    EXPECT_NE(fileText(transcript.substr(0, transcript.find('\n'))).find(reply), std::string::npos);
    EXPECT_GT(drawnScreenshot("end-to-end-chat-completed"), 16);

    // The composer sheet, with an image pasted from the clipboard.
    xdotool({"key", "ctrl+shift+n"});
    const fs::path image = root / "red.png";
    QImage red(32, 32, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString(image.string()), "PNG"));
    // An X clipboard holds no data of its own: xclip stays in the background and hands the image
    // over when the application asks, so it has to own the clipboard before Ctrl+V.
    ASSERT_EQ(
        runTool({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", image.string()}, xEnvironment())
            .status,
        0);
    xdotool({"key", "ctrl+v"});
    xdotool({"type", "--delay", "20", "Describe the picture"});
    EXPECT_GT(drawnScreenshot("end-to-end-sheet-with-attachment"), 16);
    xdotool({"key", "ctrl+Return"});
    // Both chats are in the table by now, so every worktree is searched. A session without one
    // comes out as an empty line and is skipped; otherwise the search would fall back to a path
    // relative to the test's own working directory.
    ASSERT_TRUE(holdsWithin(
        [&] {
            std::istringstream worktrees(sql("SELECT coalesce(worktree_path, '') FROM session;"));
            for (std::string path; std::getline(worktrees, path);)
                if (!path.empty() && storedAttachmentNamed(fs::path(path), "pasted-image.png")) return true;
            return false;
        },
        appBound))
        << sql("SELECT title, status, worktree_path FROM session;") << app.output();

    closeAndExpectCleanEnd(app, window);
}

// The engine graph's own backends on the real CLI, without the window: what the composer's
// send reaches.
TEST(EngineGraphOnTheAgentCLI, AChatRunsTheCLIFromThePATHAndCompletesUnderItsHeuristicTitle) {
    const fs::path cli = morvane::testing::pinnedClaudeCLI();
    // Checked before anything is built, so a missing CLI is reported by its path instead of as a
    // chat that times out.
    ASSERT_TRUE(fs::exists(cli)) << cli << " is missing";
    testing::ShellTestRig rig;
    morvane::testing::MessagesAPIStandIn standIn;
    const std::string reply = "The lexer drops the last token; the test is right.";
    standIn.script(morvane::testing::StandInTurn::text(reply));
    gittest::ScopedEnvironment environment;
    testing::useStandInForTheCLI(environment, standIn, rig.folder.path / "home", cli);

    Project project = testing::storeGitProject(rig, "project-1", "parser");
    rig.build();
    rig.load();
    const std::string prompt = "Why does the parser test fail";
    std::optional<SessionID> made;
    rig.run(testing::startRevealedChat(rig.sharedStore(), project, prompt, &made), std::chrono::seconds(60));
    // The optional is filled through the pointer passed above; if it is still empty, no chat was
    // made and the store's last error says why.
    ASSERT_TRUE(made) << rig.store().lastError().value_or("");
    const std::string title = HeuristicTitle::fromMessage(prompt);
    // Looks the chat up afresh on each call, because the summaries change while events run. The
    // result is empty when the chat is not listed, so users test row() before reading through it.
    auto row = [&]() -> std::optional<SessionSummary> {
        for (const SessionSummary& r : rig.store().summaries())
            if (r.id == *made) return r;
        return std::nullopt;
    };
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return row() && row()->title == title && row()->disposition == TurnDisposition::completed; },
        std::chrono::seconds(90)))
        << (row() ? row()->title + " " + std::string(row()->statusLabel()) : "no row");
    // The row is written off the main thread, after the chat in memory changed.
    auto stored = [&] {
        // A separate read-only process sees what has reached the database file, not the store's
        // memory. Without coalesce, a missing disposition turns the whole expression into NULL,
        // printed as an empty line, which does not match and keeps the poll waiting.
        return runTool({"sqlite3", "-readonly", (rig.support() / "morvane.sqlite").string(),
                        "SELECT title || '|' || last_turn_disposition FROM session;"},
                       {{"PATH", "/usr/bin:/bin"}})
            .output;
    };
    EXPECT_TRUE(testing::processEventsUntil([&] { return stored() == title + "|completed\n"; })) << stored();
    const Session session = rig.store().openSession().value();
    EXPECT_NE(fileText(session.transcriptPath).find(reply), std::string::npos);
    // Exactly one request means that the title cost no call of its own and that the turn was not
    // repeated.
    EXPECT_EQ(standIn.messageRequests().size(), 1u);
}

} // namespace
} // namespace morvane
