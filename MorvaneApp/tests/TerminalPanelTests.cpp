// The terminal panel through a real pseudo-terminal: programs that colour, address the cursor,
// take the whole screen (less, vi, tmux) or ask for bracketed paste run inside the widget, and
// the tests read the cells libvterm keeps. The command bus and the hang-up of a discarded shell
// are checked against real processes.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "MorvaneAppRules/PanelContent.h"
#include "MorvaneAppRules/TerminalCommandBus.h"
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
using testing::processEventsUntil;

// Every process whose command line holds `marker` (not this test's own).
bool processRunning(const std::string& marker) {
    // Walks /proc, one directory per process, and returns at the first match. The match is a plain
    // substring of the whole command line, so a shell whose -c script contains the marker counts
    // as well as the program it started.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Process directories are named by their number. Skipping the rest also passes over
        // /proc/self, which would lead back to the test itself.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string line;
        try {
            line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue; // the process ended while it was read
        }
        // The kernel separates the arguments with NUL bytes. As spaces they let a marker such as
        // "sleep 123" match across two arguments.
        for (char& c : line)
            if (c == '\0') c = ' ';
        std::ifstream stat(entry.path() / "stat");
        std::string status;
        std::getline(stat, status);
        // The stat line reads "123 (sleep) Z 1 ...". The name in parentheses may itself hold a
        // ")", so the last one is searched for; here it is at index 10 and the state letter at
        // index 12. A state of Z is a process that has ended but was not yet waited for, and it
        // counts as gone.
        const auto close = status.rfind(')');
        if (close != std::string::npos && status.size() > close + 2 && status[close + 2] == 'Z') continue;
        if (line.find(marker) != std::string::npos) return true;
    }
    return false;
}

// Gives each test a home directory of its own, a fixed environment and helpers that read the
// visible rows. Views and panels are locals of the test bodies, so they are destroyed before the
// directory object they run in.
class TerminalTest : public ::testing::Test {
protected:
    // The comma expression makes sure the Qt application exists while the fixture is being built,
    // ahead of any widget a test creates.
    bool applicationReady = (testing::ensureQtApplication(), true);
    morvane::testing::TempDir home{"morvane-terminal"};

    // An interactive bash that is not a login shell reads .bashrc from HOME, and the panel tests
    // wait for the "$" of this prompt. Programs started through run() go through "sh -c" and do
    // not read it.
    TerminalTest() {
        // A shell that starts the same everywhere: a bare prompt, no history file.
        home.write(".bashrc",
                   "PS1='$ '\nunset HISTFILE\nbind 'set enable-bracketed-paste off' 2>/dev/null\n");
    }

    // Nothing is taken from the environment of the test run, so results do not depend on who
    // starts it. An empty `shell` leaves SHELL out altogether instead of setting it to nothing.
    std::map<std::string, std::string> environment(const std::string& shell = "/bin/bash") const {
        std::map<std::string, std::string> result{
            {"HOME", home.path.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"USER", "tester"}};
        if (!shell.empty()) result["SHELL"] = shell;
        return result;
    }

    // A program run straight on the terminal, at a known size.
    std::unique_ptr<TerminalView> run(const std::string& script, QSize size = {640, 400}) {
        auto view = std::make_unique<TerminalView>();
        // The size comes before start(), so the row and column numbers the tests work with belong
        // to this size from the program's first output on.
        view->resize(size);
        TerminalLaunch launch;
        launch.executable = "/bin/sh";
        launch.arguments = {"-c", script};
        // Passing the map through terminalEnvironment adds the TERM value that tput, less and tmux
        // need to choose their control sequences.
        launch.environment = terminalEnvironment(environment());
        // Scripts can name files written with home.write() without a path, as "less long.txt"
        // does.
        launch.workingDirectory = home.path.string();
        // A fatal assertion returns without a value and so cannot be used here. A failed start is
        // recorded and the view is still returned.
        EXPECT_TRUE(view->start(std::move(launch)));
        return view;
    }

    // Looks at one row at a time, so text that wraps onto a second row is not found. Pick a view
    // wide enough for what is searched.
    static bool screenHas(const TerminalView& view, const QString& text) {
        for (int row = 0; row < view.rows(); ++row)
            if (view.screenLine(row).contains(text)) return true;
        return false;
    }
    // Gives the topmost row holding the text, or -1 when there is none; check for that before
    // using the result as a cell position.
    static int rowOf(const TerminalView& view, const QString& text) {
        for (int row = 0; row < view.rows(); ++row)
            if (view.screenLine(row).contains(text)) return row;
        return -1;
    }
    // The event loop has to run for the view to take in output, hence polling through
    // processEventsUntil instead of sleeping. A timeout is recorded with a dump of the screen, but
    // the calling test goes on, so conditions that later lines depend on need an ASSERT of their
    // own.
    static void waitFor(const TerminalView& view, const QString& text,
                        std::chrono::milliseconds bound = 10s) {
        EXPECT_TRUE(processEventsUntil([&] { return screenHas(view, text); }, bound))
            << "never showed " << text.toStdString() << "; screen:\n"
            << dump(view);
    }
    static std::string dump(const TerminalView& view) {
        std::string text;
        for (int row = 0; row < view.rows(); ++row)
            text += view.screenLine(row).toStdString() + "\n";
        return text;
    }
    // Writes a picture named after the running test and `state`; a test that saves several needs a
    // different state for each. The widget stays shown afterwards.
    static void save(QWidget& widget, const std::string& state) {
        widget.show();
        processEventsUntil([&] { return widget.isVisible(); });
        testing::processEventsFor(40ms); // one frame
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        testing::saveViewPNG(widget, std::string("Terminal/") + test->name() + "." + state);
    }
};

// The first three entries are fixed and in a set order. The others follow in the function's own
// order, not the map's, which would put DISPLAY first. SHELL, SECRET_TOKEN and LD_PRELOAD are in
// the input and must be missing from the result.
TEST(TerminalEnvironment, TheShellGetsTheNamedVariablesOnlyWithPathAndAUTF8Locale) {
    const std::map<std::string, std::string> inherited{
        {"HOME", "/home/u"}, {"PATH", "/opt/bin:/usr/bin"}, {"USER", "u"},        {"LOGNAME", "u"},
        {"DISPLAY", ":3"},   {"SECRET_TOKEN", "x"},         {"SHELL", "/bin/sh"}, {"LD_PRELOAD", "/evil.so"}};
    const std::vector<std::string> got = terminalEnvironment(inherited);
    // Fatal, because begin() + 3 below would run past the end of a shorter list.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], "TERM=xterm-256color");
    EXPECT_EQ(got[1], "COLORTERM=truecolor");
    EXPECT_TRUE(got[2] == "LANG=en_US.UTF-8" || got[2] == "LANG=C.UTF-8") << got[2];
    const std::vector<std::string> rest(got.begin() + 3, got.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"LOGNAME=u", "USER=u", "DISPLAY=:3", "HOME=/home/u",
                                              "PATH=/opt/bin:/usr/bin"}));
    EXPECT_EQ(terminalEnvironment({}).size(), 3u) << "absent variables are left out, not emptied";
}

// An empty SHELL is treated like an absent one. The expected fallback is worked out from the
// machine the test runs on, so it holds with and without zsh installed.
TEST(TerminalEnvironment, TheShellIsShellElseZshWhereItExistsElseBash) {
    EXPECT_EQ(terminalShell({{"SHELL", "/bin/dash"}}), "/bin/dash");
    const std::string fallback = fs::exists("/bin/zsh") ? "/bin/zsh" : "/bin/bash";
    EXPECT_EQ(terminalShell({}), fallback);
    EXPECT_EQ(terminalShell({{"SHELL", ""}}), fallback);
}

TEST_F(TerminalTest, ColourSequencesAndTputLandInTheCells) {
    // The doubled backslashes leave "\033" for the shell's printf, which turns it into the escape
    // byte. The closing sleep keeps the program alive while its cells are read.
    auto view = run("printf 'plain \\033[31mred\\033[0m \\033[1;44mboldblue\\033[0m "
                    "\\033[38;2;10;200;30mtrue\\033[0m \\033[7mrev\\033[0m\\n'; "
                    "tput setaf 2; printf 'green'; tput sgr0; tput cup 6 20; printf 'X@6,20'; sleep 30");
    // This text is printed last, so once it is on the screen everything before it has been
    // processed too.
    waitFor(*view, "X@6,20");
    const int row = rowOf(*view, "plain");
    ASSERT_GE(row, 0);
    const QString line = view->screenLine(row);
    // A position in the string serves as a cell column here because each letter on this line is
    // one cell wide. With wide letters the two differ.
    const auto at = [&](const char* word) { return static_cast<int>(line.indexOf(QLatin1String(word))); };
    const TerminalView::Colours light = TerminalView::colours(false);
    EXPECT_EQ(view->cellForeground(row, at("plain")), light.foreground);
    EXPECT_EQ(view->cellBackground(row, at("plain")), light.background);
    const QColor red = view->cellForeground(row, at("red"));
    // Palette colours are checked by range, so another shade of red passes. The 24-bit colour
    // further down must come through exactly as 10, 200, 30.
    EXPECT_GT(red.red(), 150);
    EXPECT_LT(red.green(), 80);
    EXPECT_TRUE(view->cellBold(row, at("boldblue")));
    const QColor blue = view->cellBackground(row, at("boldblue"));
    EXPECT_GT(blue.blue(), 150);
    EXPECT_LT(blue.red(), 80);
    EXPECT_EQ(view->cellForeground(row, at("true")), QColor(10, 200, 30));
    EXPECT_EQ(view->cellForeground(row, at("rev")), light.background) << "reverse video swaps the defaults";
    EXPECT_EQ(view->cellBackground(row, at("rev")), light.foreground);
    EXPECT_FALSE(view->cellBold(row, at("plain")));

    // The first printf ends in a newline and "green" is printed after it, so the word sits on a
    // row of its own.
    const int greenRow = rowOf(*view, "green");
    const QColor green =
        view->cellForeground(greenRow, static_cast<int>(view->screenLine(greenRow).indexOf("green")));
    EXPECT_GT(green.green(), 150);
    EXPECT_LT(green.red(), 80);
    EXPECT_EQ(view->screenLine(6).indexOf("X@6,20"), 20) << "tput cup addresses row 6, column 20";

    // The same screen recoloured for the dark appearance: only the defaults follow it.
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        // The appearance is scoped to one pass of the loop, but the view keeps the colours it was
        // given. After the loop it therefore still has the dark set, which the two checks below
        // rely on.
        view->setColours(TerminalView::colours(dark));
        save(*view, dark ? "dark" : "light");
    }
    EXPECT_EQ(view->cellForeground(row, at("plain")), TerminalView::colours(true).foreground);
    EXPECT_EQ(view->cellForeground(row, at("true")), QColor(10, 200, 30));
}

// Runs two full-screen programs one after the other in the same view. The markers printed before,
// between and after them show when the normal screen is back and that its earlier lines survived.
TEST_F(TerminalTest, LessAndViTakeTheAlternateScreenAndGiveItBack) {
    std::string text;
    for (int i = 1; i <= 300; ++i)
        text += "line " + std::to_string(i) + "\n";
    home.write("long.txt", text);
    // "-u NONE" keeps vi from reading a user's configuration and "-N" turns off its compatible
    // mode, so it starts the same on each machine.
    auto view = run("printf 'before\\n'; less long.txt; printf 'after-less\\n'; vi -u NONE -N long.txt; "
                    "printf 'after-vi\\n'; sleep 30");
    ASSERT_TRUE(processEventsUntil([&] { return view->alternateScreen() && screenHas(*view, "line 1"); }))
        << dump(*view);
    EXPECT_EQ(view->screenLine(0), QStringLiteral("line 1"));
    EXPECT_FALSE(screenHas(*view, "before")) << "less draws on a screen of its own";
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        view->setColours(TerminalView::colours(dark));
        save(*view, std::string("less.") + (dark ? "dark" : "light"));
    }
    view->sendText(" "); // a page on
    ASSERT_TRUE(processEventsUntil([&] { return view->screenLine(0) != QStringLiteral("line 1"); }))
        << dump(*view);
    EXPECT_TRUE(view->screenLine(0).startsWith("line ")) << dump(*view);
    view->sendText("q");
    waitFor(*view, "after-less");
    EXPECT_TRUE(screenHas(*view, "before")) << "the normal screen comes back as it was";

    ASSERT_TRUE(processEventsUntil([&] { return view->alternateScreen() && screenHas(*view, "line 2"); }))
        << dump(*view);
    // Escape comes first so that the colon is read as a command, and the carriage return is what
    // the Enter key sends.
    view->sendText("\x1b:q!\r");
    waitFor(*view, "after-vi");
    EXPECT_FALSE(view->alternateScreen());
}

TEST_F(TerminalTest, TmuxDrawsItsStatusLineAndFollowsAResize) {
    // The process number in the socket name gives this run a tmux server of its own, apart from a
    // user's sessions and from other test runs.
    const std::string socket = "morvane-test-" + std::to_string(getpid());
    // The tmux server is a separate process that outlives the client in the view. The destructor
    // stops it on each way out of the test, failed ASSERTs included. As it is declared before the
    // view, it runs after the view is gone.
    struct ServerGone {
        std::string socket;
        ~ServerGone() {
            testing::runTool({"tmux", "-L", socket, "kill-server"}, {{"PATH", "/usr/bin:/bin"}});
        }
    } serverGone{socket};
    auto view = run("tmux -L " + socket + " -f /dev/null new-session 'printf \"inside-tmux\\n\"; sleep 60'");
    waitFor(*view, "inside-tmux");
    const int last = view->rows() - 1;
    // "0:" is the start of the window list entry for window 0, which tmux puts in its status line.
    // With /dev/null as configuration the line has its default place and colour.
    ASSERT_TRUE(processEventsUntil([&] { return view->screenLine(last).contains("0:"); })) << dump(*view);
    const QColor status = view->cellBackground(last, 0);
    EXPECT_GT(status.green(), 120) << "tmux's status line is green";
    EXPECT_LT(status.red(), 80);
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        view->setColours(TerminalView::colours(dark));
        save(*view, dark ? "dark" : "light");
    }
    const int rowsBefore = view->rows();
    view->resize(view->width(), view->height() / 2);
    ASSERT_LT(view->rows(), rowsBefore);
    // The last row is asked for again on each poll, because `last` still holds the row number from
    // before the resize.
    ASSERT_TRUE(processEventsUntil([&] { return view->screenLine(view->rows() - 1).contains("0:"); }))
        << "tmux redraws its status line on the new last row\n"
        << dump(*view);
}

TEST_F(TerminalTest, AResizeReachesTheProgramAndOutputFillsTheScrollback) {
    // The trap prints the new size whenever the window-change signal arrives. A shell runs a trap
    // once its foreground command has ended, so the loop sleeps one second at a time; a single
    // long sleep would hold the answer back until its end.
    auto view = run("trap 'stty size' WINCH; seq 1 300; stty size; while :; do sleep 1; done", {640, 400});
    view->show();
    waitFor(*view, "300");
    // The size comes in the output after the count; on a busy machine it may arrive a read later.
    waitFor(*view, QString("%1 %2").arg(view->rows()).arg(view->columns()));
    // The output takes 302 rows: 300 numbers, the size line and the empty row with the cursor.
    // With 24 rows, the screen holds 279 to 300 and those two, and the newest line above it is
    // 278, which is 302 - 24. Index 0 of the scrollback is the newest line.
    EXPECT_EQ(view->scrollbackLine(0), QString::number(302 - view->rows())) << "the newest line off the top";
    EXPECT_GE(view->scrollbackCount(), static_cast<std::size_t>(300 - view->rows()));
    view->scrollBy(5);
    EXPECT_EQ(view->scrollOffset(), 5);
    view->resize(400, 240);
    // Built after the resize from the view's own counts, in the "rows columns" order stty prints.
    // Seeing it on the screen proves that the program was told the same numbers the view uses.
    const QString size = QString("%1 %2").arg(view->rows()).arg(view->columns());
    waitFor(*view, size);
    view->sendText("");
    EXPECT_EQ(view->scrollOffset(), 0) << "typing follows the output again";
}

TEST_F(TerminalTest, AClickSelectsTmuxsPaneWhenItTakesTheMouse) {
    const std::string socket = "morvane-mouse-" + std::to_string(getpid());
    struct ServerGone {
        std::string socket;
        ~ServerGone() {
            testing::runTool({"tmux", "-L", socket, "kill-server"}, {{"PATH", "/usr/bin:/bin"}});
        }
    } serverGone{socket};
    home.write("tmux.conf", "set -g mouse on\n");
    // The shell turns "\;" into a plain ";" that tmux reads as the separator between its two
    // commands. "split-window -h" puts the new pane to the right of the first.
    auto view = run("tmux -L " + socket + " -f '" + (home.path / "tmux.conf").string() +
                    "' new-session 'echo left; sleep 60' \\; split-window -h 'echo right; sleep 60'");
    waitFor(*view, "right");
    ASSERT_TRUE(processEventsUntil([&] { return view->mouseReporting(); })) << dump(*view);
    // Asks the tmux server directly, outside the view, so the answer shows what tmux did with the
    // click and not what was drawn. The output keeps its newline, hence "1\n".
    const auto activePane = [&] {
        const auto run = testing::runTool({"tmux", "-L", socket, "display-message", "-p", "#{pane_index}"},
                                          {{"PATH", "/usr/bin:/bin"}});
        return run.output;
    };
    ASSERT_EQ(activePane(), "1\n") << "the new pane, on the right, starts active";
    const int row = rowOf(*view, "left");
    // The middle of the second cell in the row that shows "left". With cells 8 pixels wide, for
    // instance, x would be 12, well inside the left pane.
    const QPointF at(1.5 * view->width() / view->columns(), (row + 0.5) * view->height() / view->rows());
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        // As in real Qt events, the button state includes the left button during the press and is
        // empty at the release.
        QMouseEvent event(type, at, view->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &event);
    }
    EXPECT_TRUE(processEventsUntil([&] { return activePane() == "0\n"; }, 5s)) << "the click went to tmux";
    EXPECT_TRUE(view->selectedText().isEmpty());
}

// The screen's own cells: wide letters, a scroll region that keeps the lines outside it, and a
// resize that sends lines into the scrollback and takes them back, the cursor moving with them.
TEST_F(TerminalTest, WideLettersScrollRegionsAndResizesKeepTheScreensLines) {
    {
        // The region "2;4" counts from 1 and so covers screen rows 1 to 3. Each newline on its
        // last row moves those three rows up: after line3 they hold line2, line3 and an empty row,
        // and after line6 they hold line5, line6 and an empty row. Row 0 with the title stays put.
        // The last sequence sets the region back to the whole screen.
        auto view = run("printf '\\033[2J\\033[1;1Htitle\\033[2;4r\\033[2;1H'; for i in 1 2 3 4 5 6; do "
                        "printf 'line%s\\n' $i; done; printf '\\033[r'; sleep 30",
                        {640, 400});
        waitFor(*view, "line6");
        EXPECT_EQ(view->screenLine(0), "title") << "above the region: " << dump(*view);
        EXPECT_EQ(view->screenLine(1), "line5");
        EXPECT_EQ(view->screenLine(2), "line6");
        EXPECT_EQ(view->screenLine(3), "");
        EXPECT_EQ(view->screenLine(4), "") << "below the region: untouched";
        EXPECT_EQ(view->scrollbackCount(), 0u) << "a region below the top line scrolls nothing away";
    }
    {
        // The octal escapes are the UTF-8 bytes of the two letters compared with below.
        auto view = run("printf '\\344\\270\\255\\346\\226\\207x\\n'; sleep 30", {640, 400});
        waitFor(*view, "x");
        EXPECT_EQ(view->screenLine(0), QString::fromUtf8("\u4e2d\u6587x"))
            << "two cells each, the x after them";
        // The letters fill cells 0 to 3, so x is in cell 4 although it is the third character of
        // the row's string.
        EXPECT_EQ(view->cellForeground(0, 4), view->currentColours().foreground);
    }
    // The program polls for this file and prints "after" once it exists. This lets the test finish
    // both resizes before more output moves the lines.
    const fs::path go = home.path / "go";
    auto view =
        run("seq 1 100; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; echo after; sleep 30",
            {640, 400});
    view->show();
    waitFor(*view, "100");
    const int rows = view->rows();
    // The counts taken here are the baseline for both resizes. Going from 25 rows to 12, for
    // example, must add 13 lines to the scrollback, and growing back must take the same 13 out
    // again.
    const std::size_t back = view->scrollbackCount();
    const QString top = view->screenLine(0);
    view->resize(640, 200);
    // On a loaded machine the new size may reach the view after the call returns: read it once it
    // has, and once the cursor's line is where it belongs.
    EXPECT_TRUE(processEventsUntil([&] {
        return view->rows() < rows && view->screenLine(view->rows() - 2) == "100";
    })) << "the cursor's line stays in view\n"
        << dump(*view);
    // Fatal, because the subtraction below is converted to an unsigned type and a negative result
    // would become a huge count.
    ASSERT_LT(view->rows(), rows);
    EXPECT_EQ(view->scrollbackCount(), back + static_cast<std::size_t>(rows - view->rows()));
    view->resize(640, 400);
    EXPECT_TRUE(processEventsUntil([&] { return view->rows() == rows; })) << "the view never grew back";
    EXPECT_EQ(view->scrollbackCount(), back);
    EXPECT_EQ(view->screenLine(0), top) << "the lines came back from the scrollback\n" << dump(*view);
    // Opening the stream creates the file, and the temporary closes it at the end of the
    // statement.
    std::ofstream(go) << "";
    waitFor(*view, "after");
    // The new output lands directly under "100" only if the cursor moved with its line through
    // both resizes.
    EXPECT_EQ(rowOf(*view, "after"), rowOf(*view, "100") + 1) << dump(*view);
}

// Once the scrollback is full, each new line pushes the oldest one out and the count stays the
// same, so the view has to follow the lines by moving its offset.
TEST_F(TerminalTest, ReadingAFullScrollbackKeepsTheSameLinesInViewAsOutputArrives) {
    const fs::path go = home.path / "go";
    // The 500 extra lines make sure the limit is passed whatever the screen's height up to that
    // number. The second batch waits for the file, so it arrives after the view was scrolled back.
    auto view = run("seq 1 " + std::to_string(TerminalView::scrollbackLimit + 500) + "; while [ ! -e '" +
                        go.string() + "' ]; do sleep 0.02; done; seq 900001 900040; echo end; sleep 30",
                    {640, 400});
    waitFor(*view, QString::number(TerminalView::scrollbackLimit + 500));
    ASSERT_EQ(view->scrollbackCount(), TerminalView::scrollbackLimit);
    view->scrollBy(100);
    // Scrolled back by 100, the top row in view is scrollback index 99, since index 0 is the
    // newest line.
    const QString top = view->scrollbackLine(static_cast<std::size_t>(view->scrollOffset() - 1));
    std::ofstream(go) << "";
    // The wait reads screenLine while the view is scrolled back, so it counts on those rows being
    // the live screen and not the part of the history in view.
    waitFor(*view, "end");
    // The 40 numbers and "end" make 41 lines, each of which pushes one off the top. The line that
    // was at index 99 is now at index 140, so the offset must be 141 to keep it on the top row.
    EXPECT_EQ(view->scrollOffset(), 100 + 41);
    EXPECT_EQ(view->scrollbackLine(static_cast<std::size_t>(view->scrollOffset() - 1)), top);
}

TEST_F(TerminalTest, APasteIsBracketedOnlyWhenTheProgramAsksAndCannotEndTheBracket) {
    struct Case {
        const char* name;
        bool bracketed;
        QString paste;
        const char* bytes; // od's hexadecimal of what the program read
    };
    // A newline is pasted as a carriage return, 0d. The opening bracket is ESC [ 200 ~ (1b 5b 32
    // 30 30 7e) and the closing one ends in 201 ~. In the third case the end marker inside the
    // text is dropped, leaving x and y (78 79) between the two brackets.
    const std::vector<Case> cases{
        {"plain", false, "a\nb", "61 0d 62"},
        {"bracketed", true, "a\nb", "1b 5b 32 30 30 7e 61 0d 62 1b 5b 32 30 31 7e"},
        {"smuggled end", true, "x\x1b[201~y", "1b 5b 32 30 30 7e 78 79 1b 5b 32 30 31 7e"},
    };
    for (const Case& c : cases) {
        // One byte per hexadecimal pair: 3, 15 and 14 for the three cases. dd stops after exactly
        // this many; if fewer arrive it keeps waiting and "end" does not show.
        const int count = static_cast<int>(QString(c.bytes).split(' ').size());
        // Raw mode passes the carriage return through unchanged, and without echo the pasted text
        // does not appear by itself. The script then has to print "\r\n" for its own line ends,
        // and tr turns od's line breaks into spaces so that the dump stays on one row.
        const std::string script =
            std::string(c.bracketed ? "printf '\\033[?2004h'; " : "") +
            "stty raw -echo; printf 'ready\\r\\n'; dd bs=1 count=" + std::to_string(count) +
            " 2>/dev/null | od -An -tx1 | tr -s ' \\n' '  '; printf '\\r\\nend\\r\\n'; sleep 30";
        auto view = run(script, {900, 300});
        // The bracketed-paste sequence is printed before "ready", so the mode is in force by the
        // time the paste is made.
        waitFor(*view, "ready");
        view->paste(c.paste);
        waitFor(*view, "end");
        EXPECT_TRUE(screenHas(*view, c.bytes)) << c.name << "\n" << dump(*view);
    }
}

// A program that asks for the mouse gets clicks, drags and the wheel in the encoding it asked
// for; Shift held selects as without it. What the program read through the pty is kept in a file.
TEST_F(TerminalTest, AProgramAskingForTheMouseGetsItAndShiftStillSelects) {
    using Events = std::function<void(TerminalView&)>;
    // Turns a cell counted from 0 into the widget position of its centre, half a cell away from
    // each neighbour, so rounding cannot pick another cell.
    const auto point = [](const TerminalView& view, int row, int column) {
        return QPointF((column + 0.5) * view.width() / view.columns(),
                       (row + 0.5) * view.height() / view.rows());
    };
    const auto mouse = [&](TerminalView& view, QEvent::Type type, Qt::MouseButton button, int row, int column,
                           Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        const QPointF at = point(view, row, column);
        // Qt reports the buttons still held after the event: the pressed one during a press or
        // double click, none at a release.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : button;
        QMouseEvent event(type, at, view.mapToGlobal(at), button, held, modifiers);
        QApplication::sendEvent(&view, &event);
    };
    const auto click = [&](TerminalView& view, Qt::MouseButton button, int row, int column,
                           Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        mouse(view, QEvent::MouseButtonPress, button, row, column, modifiers);
        mouse(view, QEvent::MouseButtonRelease, button, row, column, modifiers);
    };
    const auto wheel = [&](TerminalView& view, int notches, int row, int column) {
        const QPointF at = point(view, row, column);
        // Qt counts the wheel in eighths of a degree, 120 to a notch; a positive number of notches
        // turns it up, away from the user.
        QWheelEvent event(at, view.mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &event);
    };
    // The length of `bytes` also tells the script how much to read, so it has to be right for the
    // case to finish.
    struct Case {
        const char* name;
        std::vector<std::string> modes; // the private modes the program sets
        Events events;
        std::string bytes; // what the program must read, in order
    };
    // For the click on row 2, column 5 the bytes are space (32 + 0 for the left button), & (32 +
    // 6) and # (32 + 3). A release has button code 3, hence the # that replaces the space. The SGR
    // case writes decimal numbers instead: 1 for the middle button plus 16 for Control gives 17,
    // then column 5 and row 4, with M for the press and m for the release.
    const std::vector<Case> cases{
        // X10 encoding: ESC [ M, then 32 + button, 32 + column, 32 + row (1-based).
        {"click", {"1000"}, [&](TerminalView& v) { click(v, Qt::LeftButton, 2, 5); }, "\x1b[M &#\x1b[M#&#"},
        {"shift selects instead",
         {"1000"},
         [&](TerminalView& v) {
             const int row = rowOf(v, "ready");
             // Selection takes the cell boundary nearest the pointer: the left edge of "r".
             const QPointF start = point(v, row, 0) - QPointF(v.width() / v.columns() * 0.4, 0);
             QMouseEvent press(QEvent::MouseButtonPress, start, QPointF(), Qt::LeftButton, Qt::LeftButton,
                               Qt::ShiftModifier);
             QApplication::sendEvent(&v, &press);
             // The press was at 0.1 of cell 0 and the drag ends at 0.9 of cell 4. The nearest
             // boundaries are 0 and 5, which enclose the five letters of "ready".
             QMouseEvent drag(QEvent::MouseMove, point(v, row, 4) + QPointF(v.width() / v.columns() * 0.4, 0),
                              QPointF(), Qt::NoButton, Qt::LeftButton, Qt::ShiftModifier);
             QApplication::sendEvent(&v, &drag);
             mouse(v, QEvent::MouseButtonRelease, Qt::LeftButton, row, 5, Qt::ShiftModifier);
             EXPECT_EQ(v.selectedText(), "ready");
             // A click without Shift, which does go to the program. Its press and release are all
             // the bytes expected, so anything sent for the selection before it would show up in
             // front, and without it the program would still be waiting to read.
             click(v, Qt::RightButton, 0, 0);
         },
         "\x1b[M\"!!\x1b[M#!!"},
        {"double click",
         {"1000"},
         [&](TerminalView& v) {
             // Qt delivers the second press of a double click as an event type of its own. The
             // program must see it as an ordinary press, so the same press and release pair is
             // expected twice.
             click(v, Qt::LeftButton, 0, 1);
             mouse(v, QEvent::MouseButtonDblClick, Qt::LeftButton, 0, 1);
             mouse(v, QEvent::MouseButtonRelease, Qt::LeftButton, 0, 1);
             EXPECT_TRUE(v.selectedText().isEmpty());
         },
         "\x1b[M \"!\x1b[M#\"!\x1b[M \"!\x1b[M#\"!"},
        {"wheel",
         {"1000"},
         [&](TerminalView& v) {
             // Wheel up is button code 64 and wheel down 65, giving 96 (`) and 97 (a) after adding
             // 32. A notch has no release, so there is one report for each.
             wheel(v, 1, 1, 1);
             wheel(v, -1, 1, 1);
         },
         "\x1b[M`\"\"\x1b[Ma\"\""},
        {"drag",
         {"1002"},
         [&](TerminalView& v) {
             // Mode 1002 also reports movement while a button is held and adds 32 to the button
             // code: 32 + 32 + 0 is 64, the @ in the middle report. Column 3 counted from 0
             // becomes $ (32 + 4).
             mouse(v, QEvent::MouseButtonPress, Qt::LeftButton, 1, 1);
             const QPointF to = point(v, 1, 3);
             QMouseEvent drag(QEvent::MouseMove, to, v.mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                              Qt::NoModifier);
             QApplication::sendEvent(&v, &drag);
             mouse(v, QEvent::MouseButtonRelease, Qt::LeftButton, 1, 3);
         },
         "\x1b[M \"\"\x1b[M@$\"\x1b[M#$\""},
        {"SGR with Control",
         {"1000", "1006"},
         [&](TerminalView& v) { click(v, Qt::MiddleButton, 3, 4, Qt::ControlModifier); },
         "\x1b[<17;5;4M\x1b[<17;5;4m"},
    };
    for (const Case& c : cases) {
        const fs::path received = home.path / "received";
        // The cases share one file name, so what an earlier case received must not be left to be
        // read as the result of this one.
        fs::remove(received);
        // One mode a sequence: libvterm takes only the first of several.
        std::string on, off;
        for (const std::string& mode : c.modes) {
            on += "\\033[?" + mode + "h";
            off += "\\033[?" + mode + "l";
        }
        // Without canonical mode the bytes reach head at once instead of after a newline, and
        // without echo the reports do not land on the screen. The modes are switched off before
        // "done" is printed, so mouseReporting() can be checked as soon as that word shows.
        const std::string script = "stty -icanon -echo min 1; printf '" + on + "'; echo ready; head -c " +
                                   std::to_string(c.bytes.size()) + " > '" + received.string() +
                                   "'; printf '" + off + "'; echo done; sleep 30";
        auto view = run(script, {640, 400});
        waitFor(*view, "ready");
        ASSERT_TRUE(processEventsUntil([&] { return view->mouseReporting(); })) << c.name;
        c.events(*view);
        waitFor(*view, "done");
        std::ifstream in(received, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, c.bytes) << c.name;
        EXPECT_FALSE(view->mouseReporting()) << c.name << ": the program gave the mouse back";
        // Compared as a string_view because == on two character pointers would compare addresses,
        // not text.
        if (std::string_view(c.name) == "shift selects instead") save(*view, "shiftSelection");
    }
}

TEST_F(TerminalTest, TakingTheViewAwayHangsUpTheWholeSessionEvenAProgramIgnoringTheHangUp) {
    // The process number keeps runs side by side from seeing each other's programs, and a last
    // digit of 1, 2 or 3 tells the three sleeps apart. The result doubles as the number of
    // seconds, long enough to outlast the test.
    const std::string marker = "98765" + std::to_string(getpid() % 1000);
    TerminalPanel panel(home.path.string(), nullptr, nullptr, environment());
    ASSERT_NE(panel.terminal(), nullptr);
    panel.resize(640, 300);
    panel.show();
    // Kept now because the panel has no terminal left to ask once the view is taken away.
    const pid_t shell = panel.terminal()->pid();
    waitFor(*panel.terminal(), "$");
    // An interactive shell puts each of these commands in a process group of its own, two in the
    // background and one in front. Ending only the foreground group would leave the others
    // running.
    panel.terminal()->sendText("sleep " + marker + "1 &\n");
    // A signal ignored by a shell is ignored by the programs it starts, so this sleep does not
    // react to the hang-up either. The ":" after it keeps sleep from being the last command, which
    // some shells run in their own place.
    panel.terminal()->sendText("sh -c \"trap '' HUP; sleep " + marker + "2; :\" &\n");
    panel.terminal()->sendText("sleep " + marker + "3\n");
    // All three must be seen running first, or their absence at the end would prove nothing.
    ASSERT_TRUE(processEventsUntil([&] {
        return processRunning("sleep " + marker + "1") && processRunning("sleep " + marker + "2") &&
               processRunning("sleep " + marker + "3");
    })) << dump(*panel.terminal());
    {
        testing::ScopedAppearance appearance(false);
        save(panel, "prompt.light");
    }
    {
        testing::ScopedAppearance appearance(true);
        save(panel, "prompt.dark");
    }
    panel.setWorkingDirectory(std::nullopt); // the view goes, as when the panel closes
    EXPECT_EQ(panel.terminal(), nullptr);
    EXPECT_TRUE(testing::holdsWithin(
        [&] {
            // Signal 0 delivers nothing and just tests whether the process exists. It still
            // succeeds for one that has ended but was not waited for, so the shell must have been
            // collected as well.
            return kill(shell, 0) != 0 && !processRunning("sleep " + marker + "1") &&
                   !processRunning("sleep " + marker + "2") && !processRunning("sleep " + marker + "3");
        },
        10s))
        << "a process of the shell's session outlived its terminal";
}

TEST_F(TerminalTest, TheShellStartsInTheWorktreeAsAnInteractiveNonLoginShell) {
    // The space in the name shows that the path arrives whole and is not split into words on the
    // way.
    const fs::path worktree = home.path / "work tree";
    fs::create_directories(worktree);
    TerminalPanel panel(worktree.string(), nullptr, nullptr, environment());
    panel.resize(700, 300);
    panel.show();
    ASSERT_NE(panel.terminal(), nullptr);
    waitFor(*panel.terminal(), "$");
    // The echoed command still holds "[$0]" and the like unexpanded, so a row with "[/bin/bash]"
    // can come only from the shell's answer. shopt succeeds in a login shell and the echo is then
    // skipped.
    panel.terminal()->sendText("printf '%s\\n' \"[$PWD]\" \"[$0]\" \"[$TERM]\" \"[$COLORTERM]\"; "
                               "shopt -q login_shell || echo not-login\n");
    // The echoed command line holds "not-login" too (and may wrap anywhere): only a row that is
    // nothing else is the shell's answer, which comes after the four lines below.
    const TerminalView& view = *panel.terminal();
    EXPECT_TRUE(processEventsUntil(
        [&] {
            for (int row = 0; row < view.rows(); ++row)
                if (view.screenLine(row).trimmed() == "not-login") return true;
            return false;
        },
        10s))
        << dump(view);
    for (const QString& line : {QString("[%1]").arg(QString::fromStdString(worktree.string())),
                                QString("[/bin/bash]"), QString("[xterm-256color]"), QString("[truecolor]")})
        EXPECT_TRUE(screenHas(*panel.terminal(), line)) << line.toStdString() << "\n"
                                                        << dump(*panel.terminal());
}

// Follows the panel through its states: a placeholder and no terminal without a directory, then a
// terminal and no placeholder. A later change of path must leave that terminal alone.
TEST_F(TerminalTest, WithoutAWorktreeThePanelWaitsAndStartsTheShellWhenOneArrives) {
    TerminalPanel panel(std::nullopt, nullptr, nullptr, environment());
    panel.resize(360, 260);
    EXPECT_EQ(panel.terminal(), nullptr);
    ASSERT_NE(panel.placeholder(), nullptr);
    const QList<QLabel*> labels = panel.placeholder()->findChildren<QLabel*>();
    QStringList texts;
    for (QLabel* label : labels)
        texts << label->text();
    EXPECT_TRUE(texts.contains(QString::fromUtf8(PanelContent::noWorktreeText.data())));
    EXPECT_TRUE(texts.contains(QString::fromUtf8(PanelContent::terminalWaitsText.data())));
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        save(panel, dark ? "dark" : "light");
    }
    panel.setWorkingDirectory(home.path.string());
    ASSERT_NE(panel.terminal(), nullptr);
    EXPECT_EQ(panel.placeholder(), nullptr);
    // Kept to compare identities: the same pointer afterwards means the view, and with it the
    // shell, was not replaced.
    TerminalView* first = panel.terminal();
    panel.setWorkingDirectory((home.path / "elsewhere").string());
    EXPECT_EQ(panel.terminal(), first) << "another path keeps the running shell where it started";
}

TEST(TerminalCommandBus, WritesNotifyOnlyOnChangeAndConsumeTakesOnlyItsOwnRequest) {
    TerminalCommandBus bus;
    int notified = 0;
    ObservationToken token;
    // A std::function and not auto, because the lambda calls itself by name. The callback runs
    // watch again, which reads pending() anew and replaces the token, so later changes are counted
    // too.
    std::function<void()> watch = [&] {
        token = withObservationTracking([&] { (void)bus.pending(); },
                                        [&] {
                                            ++notified;
                                            watch();
                                        });
    };
    watch();
    const auto first = TerminalCommandBus::Pending::make("ls");
    bus.setPending(first);
    EXPECT_EQ(notified, 1);
    bus.setPending(first);
    EXPECT_EQ(notified, 1) << "the same request again changes nothing";
    // Equality takes the id into account: this request has the same text as the first one but
    // still counts as a change.
    const TerminalCommandBus::Pending again{makeUUIDString(), "ls"};
    bus.setPending(again);
    EXPECT_EQ(notified, 2) << "the same text under a new id is a new request";
    bus.consume(first.id);
    EXPECT_EQ(bus.pending(), again) << "consuming an older request leaves the newer";
    bus.consume(again.id);
    EXPECT_FALSE(bus.pending());
    EXPECT_EQ(notified, 3);
    // The slot is already empty, so nothing changes and nobody is notified. The total of 3 is made
    // up of two writes and one consume.
    bus.consume(again.id);
    EXPECT_EQ(notified, 3);
}

// Adds one command bus that the panels made by panel() share. The panels hold its address; as
// locals of the test bodies they are gone before the bus is.
class TerminalBusTest : public TerminalTest {
protected:
    TerminalCommandBus bus;

    std::unique_ptr<TerminalPanel> panel() {
        auto made = std::make_unique<TerminalPanel>(home.path.string(), &bus, nullptr, environment());
        made->resize(700, 300);
        made->show();
        // Waits for the prompt, so the shell is ready for input when the caller goes on.
        waitFor(*made->terminal(), "$");
        return made;
    }
    // Counts each occurrence, several in one row included, so a command that ran twice is noticed
    // where screenHas would be satisfied with one.
    static int count(const TerminalView& view, const QString& text) {
        int found = 0;
        for (int row = 0; row < view.rows(); ++row)
            found += view.screenLine(row).count(text);
        return found;
    }
};

TEST_F(TerminalBusTest, APostIsTypedAfterTheDelayIntoEveryTerminalOnceAndConsumed) {
    auto one = panel();
    auto two = panel();
    const auto started = std::chrono::steady_clock::now();
    // The shell works out 6*7, so "typed-42" appears only in the command's output. The typed
    // command line itself shows "typed-$((6*7))" and does not satisfy the waits below.
    bus.post("echo typed-$((6*7))");
    testing::drainEvents();
    testing::processEventsFor(300ms);
    EXPECT_FALSE(screenHas(*one->terminal(), "typed-42")) << "not before the delay";
    EXPECT_TRUE(bus.pending());
    waitFor(*one->terminal(), "typed-42");
    waitFor(*two->terminal(), "typed-42");
    // Measured from before the post, so this is a lower bound on the delay; a slow machine can
    // only make the time longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 550ms);
    EXPECT_FALSE(bus.pending()) << "the slot is empty once typed";
    // Another draw with nothing new types nothing again.
    testing::processEventsFor(800ms);
    EXPECT_EQ(count(*one->terminal(), "typed-42"), 1) << dump(*one->terminal());
    EXPECT_EQ(count(*two->terminal(), "typed-42"), 1) << dump(*two->terminal());
}

TEST_F(TerminalBusTest, ARequestWaitsForATerminalAndAReplacedOneIsTypedOnlyIfTakenUp) {
    // The bus holds one request at a time and no panel exists yet, so the next post replaces this
    // one before it can be typed.
    bus.post("echo never-$((1+1))");
    bus.post("echo waited-$((2+2))"); // replaced before any terminal saw it
    auto one = panel();
    waitFor(*one->terminal(), "waited-4");
    EXPECT_FALSE(screenHas(*one->terminal(), "never-2"));
    EXPECT_FALSE(bus.pending());

    // Taken up, then replaced during the delay: both are typed, and the newer stays until its turn.
    bus.post("echo first-$((3+3))");
    // Lets the terminal notice the request before it is replaced. Without this step it would be
    // lost like the first post of this test.
    testing::drainEvents();
    // Short enough to stay within the delay, so the second request arrives while the first is
    // still waiting to be typed.
    testing::processEventsFor(100ms);
    bus.post("echo second-$((4+4))");
    waitFor(*one->terminal(), "first-6");
    waitFor(*one->terminal(), "second-8");
    EXPECT_FALSE(bus.pending());
}

} // namespace
} // namespace morvane
