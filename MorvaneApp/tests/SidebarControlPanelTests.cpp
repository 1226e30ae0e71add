// The sidebar's control pane under the offscreen platform, over a real store with its real lock
// manager and a container manager that reports what the test sets; and the rules that decide
// what the pane says.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../../MorvaneCore/tests/Session/ScriptedBackend.h"
#include "ControlPane/ControlContainersList.h"
#include "ControlPane/ControlPaneRows.h"
#include "ControlPane/SidebarControlPanel.h"
#include "Editor/PanelEnvironment.h"
#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ControlPaneRules.h"
#include "MorvaneAppRules/EditorModel.h"
#include "MorvaneAppRules/FileSelectionStore.h"
#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Locks/FileLocks.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/AppStore/Shipping/Shipping.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Containers/ContainerManager.h"
#include "MorvaneCore/Guests/MacVMManager.h"
#include "MorvaneCore/Locks/DavevaLockManager.h"
#include "MorvaneCore/Session/SessionController.h"
#include "MorvaneCore/Session/TranscriptFile.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtTestSupport.h"
#include "RootView/RootView.h"
#include "RootView/SidebarModeSwitcher.h"
#include "RootView/SidebarTopSection.h"
#include "Support/ScopedHome.h"
#include "Support/TempDir.h"
#include "Theme/ThemePreferences.h"
#include "Theme/ThemeQt.h"
#include "Widgets/ElidedLineLabel.h"
#include "Widgets/SidebarPane.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace R = ControlPaneRules;
using testing::processEventsUntil;
using testing::qtMainExecutor;
using testing::saveViewPNG;
using testing::TempDir;

// --- Rules -----------------------------------------------------------------------------------

LockParticipant participant(const std::string& id, const std::string& title = {},
                            const std::string& task = {}) {
    // An empty title is replaced by the id here, so participant("b", "") has the title "b" before
    // any rule sees it. A test that needs a participant with no title has to build one directly.
    return {SessionID(id), title.empty() ? id : title, task};
}

// A snapshot with the service on, the container running and the rest empty; each test adds just
// the part whose effect it checks.
ControlSnapshot runningSnapshot() {
    ControlSnapshot s;
    s.container.serviceEnabled = true;
    s.container.exists = true;
    s.container.running = true;
    return s;
}

TEST(ControlPaneRules, SummaryCountsHoldersFilesShippingAndGuests) {
    // No snapshot at all is the state before the first answer, and differs from an empty one.
    EXPECT_EQ(R::summary(nullptr), "Loading\u2026");
    ControlSnapshot off;
    off.locks.files = {{"/a", {participant("s1")}, {}}};
    off.vms.push_back({});
    EXPECT_EQ(R::summary(&off), "Container service off") << "nothing else, even with locks and guests";

    // The three flags are cleared from the inside out. Running is still false when exists is
    // cleared, so the last line shows that a missing container is reported before a stopped one.
    ControlSnapshot s = runningSnapshot();
    EXPECT_EQ(R::summary(&s), "Container running");
    s.container.running = false;
    EXPECT_EQ(R::summary(&s), "Container stopped");
    s.container.exists = false;
    EXPECT_EQ(R::summary(&s), "No container");

    s = runningSnapshot();
    // One session holding two files, the other one file: two holders, three files.
    s.locks.files = {{"/a", {participant("s1")}, {}}, {"/b", {participant("s1"), participant("s2")}, {}}};
    // Of these four entries the queued and the merging one count as shipping. A merged chat is
    // finished and one without a status is merely armed, so the summary says 2.
    s.autoship = {{SessionID("q"), "Q", "main", ShipStatus::queued(0)},
                  {SessionID("m"), "M", "main", ShipStatus(ShipStatus::Merging{})},
                  {SessionID("d"), "D", "main", ShipStatus(ShipStatus::Merged{{"abc"}})},
                  {SessionID("a"), "A", "main", std::nullopt}};
    s.vms.push_back({});
    // Holders are counted once per session and files once per entry: s1 is on both files and s2 on
    // one, which gives 2 holders and 2 files.
    EXPECT_EQ(R::summary(&s), "Container running \u00b7 2 holding 2 files \u00b7 2 shipping \u00b7 1 VM");
    // Dropping "/b" leaves s1 with "/a", which turns "files" into "file", while the second guest
    // turns "VM" into "VMs".
    s.locks.files.pop_back();
    s.vms.push_back({});
    EXPECT_EQ(R::summary(&s), "Container running \u00b7 1 holding 1 file \u00b7 2 shipping \u00b7 2 VMs");
    EXPECT_EQ(R::holderIDs(s.locks), std::vector<SessionID>{SessionID("s1")});
}

TEST(ControlPaneRules, AutoshipLinesByStatus) {
    // The queue position counts from 0 and its text from 1: position 0 reads "Next to ship" and
    // position 2 reads "Queued #3". A commit id is cut to seven characters, so "0123456789"
    // becomes "0123456", and an empty one drops the dot with it. Of three conflicting files two
    // are named and an ellipsis stands for the rest.
    const struct {
        std::optional<ShipStatus> status;
        const char* symbol;
        R::Tint tint;
        const char* line;
    } cases[] = {
        {ShipStatus::queued(0), "clock", R::Tint::attention, "Next to ship \u2192 main"},
        {ShipStatus::queued(2), "clock", R::Tint::attention, "Queued #3 \u2192 main"},
        {ShipStatus(ShipStatus::Merging{}), "arrow.triangle.merge", R::Tint::accent,
         "Merging \u2192 main\u2026"},
        {ShipStatus(ShipStatus::Merged{{"0123456789"}}), "checkmark.seal.fill", R::Tint::success,
         "Shipped \u2192 main \u00b7 0123456"},
        {ShipStatus(ShipStatus::Merged{{""}}), "checkmark.seal.fill", R::Tint::success,
         "Shipped \u2192 main"},
        {ShipStatus(ShipStatus::Conflicted{{{"a.c", "b.c", "c.c"}}}), "exclamationmark.triangle.fill",
         R::Tint::attention, "Conflict in a.c, b.c\u2026 \u2014 needs attention (still armed)"},
        {ShipStatus(ShipStatus::Failed{{"push refused"}}), "exclamationmark.triangle.fill",
         R::Tint::attention, "Failed \u2014 push refused"},
        {ShipStatus(ShipStatus::Skipped{{"no changes"}}), "minus.circle", R::Tint::secondary,
         "Nothing to ship"},
        {std::nullopt, "shippingbox", R::Tint::secondary, "Armed \u2192 main"},
    };
    for (const auto& c : cases) {
        const R::InfoRow row = R::autoshipRow({SessionID("s"), "Fix login", "main", c.status});
        EXPECT_EQ(row.symbol, c.symbol) << c.line;
        EXPECT_EQ(row.tint, c.tint) << c.line;
        EXPECT_EQ(row.subtitle, c.line);
        EXPECT_EQ(row.trailing, std::nullopt);
    }
}

TEST(ControlPaneRules, CommandAndActivityRows) {
    // Times under 1000 ms stay in milliseconds; from 1000 on they are seconds with one decimal, so
    // 999 reads "999ms" and 1000 reads "1.0s".
    const struct {
        std::int64_t ms;
        const char* text;
    } durations[] = {{0, "0ms"}, {999, "999ms"}, {1000, "1.0s"}, {1500, "1.5s"}};
    for (const auto& d : durations)
        EXPECT_EQ(R::durationText(d.ms), d.text);

    CommandInterceptorEvent command;
    command.sessionTitle = "Fix login";
    command.label = "npm test";
    command.symbol = "hammer";
    // Each part joins the line together with its separator, so absent parts leave no stray dots
    // behind.
    EXPECT_EQ(R::commandSubtitle(command), "Fix login") << "no duration, exit 0 and no preview add nothing";
    command.durationMs = 1500;
    command.exitCode = 2;
    command.outputPreview = "1 failing";
    EXPECT_EQ(R::commandSubtitle(command), "Fix login \u00b7 1.5s \u00b7 exit 2 \u00b7 1 failing");
    // A non-zero exit code outranks the event's own symbol: the hammer set above gives way to the
    // warning sign. With exit 0 the hammer comes back, and the accent tint goes with the mutating
    // flag.
    R::InfoRow row = R::commandRow(command, "1 min. ago");
    EXPECT_EQ(row.symbol, "exclamationmark.triangle");
    EXPECT_EQ(row.tint, R::Tint::attention);
    command.exitCode = 0;
    command.isMutating = true;
    row = R::commandRow(command, "");
    EXPECT_EQ(row.symbol, "hammer");
    EXPECT_EQ(row.tint, R::Tint::accent);
    EXPECT_EQ(row.trailing, "") << "an empty trailing note is still present";

    GitInterceptorEvent git;
    git.sessionTitle = "Fix login";
    git.label = "git push";
    git.symbol = "arrow.up.circle";
    // A git event says "failed" and leaves the code out, whereas a command's subtitle names its
    // exit code.
    git.exitCode = 1;
    row = R::activityRow(git, "now");
    EXPECT_EQ(row.symbol, "exclamationmark.triangle");
    EXPECT_EQ(row.subtitle, "Fix login \u00b7 failed");
    git.exitCode = 0;
    EXPECT_EQ(R::activityRow(git, "now").tint, R::Tint::secondary);
}

TEST(ControlPaneRules, MetersDownloadsAndMemory) {
    // Tint, bar and text each read the percentage in their own way. The tint uses the unrounded
    // value, so 69.9 is still in the success colour although its text says 70%; the limits 70 and
    // 90 belong to the higher band. The bar is clamped to 0..1, so 150 fills it and -5 empties it,
    // while the text keeps both numbers. Not-a-number reads as 0 in all three.
    const struct {
        double percent;
        R::Tint tint;
        double fraction;
        const char* value;
    } meters[] = {
        {0, R::Tint::success, 0, "0%"},       {69.9, R::Tint::success, 0.699, "70%"},
        {70, R::Tint::attention, 0.7, "70%"}, {89.9, R::Tint::attention, 0.899, "90%"},
        {90, R::Tint::danger, 0.9, "90%"},    {150, R::Tint::danger, 1, "150%"},
        {-5, R::Tint::success, 0, "-5%"},     {std::nan(""), R::Tint::success, 0, "0%"},
    };
    for (const auto& m : meters) {
        EXPECT_EQ(R::meterTint(m.percent), m.tint) << m.percent;
        EXPECT_DOUBLE_EQ(R::meterFraction(m.percent), m.fraction) << m.percent;
        EXPECT_EQ(R::meterValueText(m.percent), m.value) << m.percent;
    }
    // A detail text takes the place of the percentage; without one the value is rounded, 12.5 to
    // 13.
    EXPECT_EQ(R::meterTooltip("CPU", 12.5, std::nullopt), "CPU: 13%");
    EXPECT_EQ(R::meterTooltip("RAM", 0, "1.0 / 0.0 GB"), "RAM: 1.0 / 0.0 GB");
    // The zero total has to be caught before the division.
    EXPECT_EQ(R::memoryPercent(1ull << 30, 0), 0) << "a total of 0 reads 0";
    // 9 of 8 is 112.5 percent, which is cut to 100.
    EXPECT_EQ(R::memoryPercent(9ull << 30, 8ull << 30), 100) << "usage above the total is capped";
    // A GB here is 2^30 bytes: 3435973837 divided by 1073741824 is 3.2.
    EXPECT_EQ(R::memoryDetail(3435973837ull, 8ull << 30), "3.2 / 8.0 GB");

    // A total of 0 means the size is not known yet, so both the text and the bar value are absent
    // and not zero. Once the total is known, more bytes than it, as in 500 of 100, still read
    // 100%.
    EXPECT_EQ(R::downloadPercentText({5, 0}), std::nullopt);
    EXPECT_EQ(R::downloadBarValue({5, 0}), std::nullopt) << "an unknown total is an indeterminate bar";
    EXPECT_EQ(R::downloadPercentText({500, 100}), "100%");
    EXPECT_EQ(R::downloadBarValue({500, 100}), 1.0);
    EXPECT_EQ(R::downloadPercentText({42, 100}), "42%");
}

TEST(ControlPaneRules, ContainerStatusAndGuestSubtitles) {
    // The flags are turned on one at a time in the order in which the rule asks for them: service,
    // container, running, sessions. Each new flag replaces the text of the step before.
    ControlContainerInfo info;
    EXPECT_EQ(R::containerStatusText(info), "Service off");
    EXPECT_EQ(R::containerTint(info), R::Tint::secondary);
    info.serviceEnabled = true;
    EXPECT_EQ(R::containerStatusText(info), "Not created");
    info.exists = true;
    EXPECT_EQ(R::containerStatusText(info), "Stopped");
    EXPECT_EQ(R::containerTint(info), R::Tint::attention);
    info.running = true;
    EXPECT_EQ(R::containerStatusText(info), "Running");
    info.activeSessions = 3;
    EXPECT_EQ(R::containerStatusText(info), "3 active");
    // The running flag is the entry's own and the session count is the shared container's. The
    // second entry reads "Stopped" although the container as a whole is running.
    EXPECT_EQ(R::entryStatusText({"Codex", "c", true}, info), "3 active");
    EXPECT_EQ(R::entryStatusText({"Codex", "c", false}, info), "Stopped");

    ControlVMEntry vm;
    vm.os = GuestOS::linux;
    // A running guest shows just its system, since that is the normal case. A detail replaces the
    // status text: the last guest is booting, like the second, but reads "Updating base".
    const struct {
        ControlVMStatus status;
        std::optional<std::string> detail;
        const char* subtitle;
    } guests[] = {
        {ControlVMStatus::running(), std::nullopt, "Linux"},
        {ControlVMStatus::booting(), std::nullopt, "Linux \u00b7 Booting\u2026"},
        {ControlVMStatus::suspended(true), std::nullopt, "Linux \u00b7 Suspended"},
        {ControlVMStatus::resuming(), std::nullopt, "Linux \u00b7 Resuming\u2026"},
        {ControlVMStatus::booting(), "Updating base", "Linux \u00b7 Updating base"},
    };
    for (const auto& g : guests) {
        vm.status = g.status;
        vm.detail = g.detail;
        EXPECT_EQ(R::vmSubtitle(vm), g.subtitle);
    }
}

TEST(ControlPaneRules, LockCardLinesAndWaiters) {
    // One line for each holder and then one for each waiter, so two holders and one waiter make
    // three lines in that order.
    const FileLock lock{
        "/repo/src/", {participant("a", "Fix login"), participant("b", "")}, {participant("c", "Tests")}};
    const auto lines = R::fileLockLines(lock);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].title, "src") << "a trailing slash names the folder";
    EXPECT_EQ(lines[0].subtitle, "Fix login");
    // The full path keeps its trailing slash; just the displayed name is shortened.
    EXPECT_EQ(lines[0].fullPath, "/repo/src/");
    EXPECT_TRUE(lines[0].releasable);
    EXPECT_EQ(lines[1].subtitle, "b") << "a participant without a title goes by its id";
    EXPECT_EQ(lines[2].icon, "hourglass");
    // A waiter's line is set in under the holders and cannot be released, because it has no lock
    // to give up.
    EXPECT_EQ(lines[2].indent, 16);
    EXPECT_TRUE(lines[2].titleAsSubtext);
    EXPECT_FALSE(lines[2].releasable);
    // Built by hand because participant() would put the id in place of the empty title.
    FileLock untitled{"/repo/a.txt", {{SessionID("x"), "", ""}}, {}};
    EXPECT_EQ(R::fileLockLines(untitled)[0].subtitle, std::nullopt) << "no empty second line";
    EXPECT_EQ(R::lastPathComponent("a.txt"), "a.txt");

    WaitingSession waiter{SessionID("w"), "Waiter", "its task", {}, {}};
    EXPECT_EQ(R::waiterSubtitle(waiter), "its task");
    waiter.task.clear();
    EXPECT_EQ(R::waiterSubtitle(waiter), std::nullopt);
    // With both a task and blockers present the blockers win, so "set" must not appear in the
    // line.
    waiter.task = "set";
    waiter.blockedBy = {participant("a", "Fix login"), participant("b", "Add tests")};
    EXPECT_EQ(R::waiterSubtitle(waiter), "Blocked by Fix login, Add tests");
}

TEST(ControlPaneRules, SearchNarrowsListsAndPicksTheEmptyLine) {
    ControlSnapshot s = runningSnapshot();
    // One file, one holder and one waiter with different titles, so that a query can match either
    // side alone.
    s.locks.files = {{"/a", {participant("h1", "Holder")}, {participant("w1", "Waiter")}}};
    s.locks.waiters = {{SessionID("w1"), "Waiter", "", {"/a"}, {participant("h1", "Holder")}}};
    s.locks.releasing = {"/gone"};
    ControlVMEntry vm;
    vm.name = "waiter-vm"; // the name is not searched
    vm.title = "Linux VM";
    s.vms = {vm};
    // Stands for a session search that finds nothing, so a match below has to come from the
    // snapshot's own text.
    const auto noSession = [](const SessionID&, const SearchQuery&) { return false; };

    ControlSnapshot shown = R::filtered(s, SearchQuery(" \t "), noSession);
    EXPECT_EQ(shown, s) << "a query of blanks has no tokens";

    // "waiter" matches w1's title and not the holder's, yet the file stays, holder included, so
    // that the waiter has something to wait for.
    shown = R::filtered(s, SearchQuery("waiter"), noSession);
    EXPECT_EQ(shown.locks.files.size(), 1u) << "a file stays for a waiter that matches";
    EXPECT_EQ(shown.locks.waiters.size(), 1u);
    EXPECT_TRUE(shown.locks.releasing.empty());
    EXPECT_TRUE(shown.vms.empty());
    // The empty line is chosen by comparing the full snapshot with the narrowed one under the
    // query; the last argument is the list of deadlocked sessions.
    EXPECT_EQ(R::emptyLine(s, shown, SearchQuery("waiter"), {}), std::nullopt);

    shown = R::filtered(s, SearchQuery("nothing"), noSession);
    EXPECT_TRUE(shown.locks.isEmpty()) << "releasing paths never keep the section under a query";
    EXPECT_EQ(R::emptyLine(s, shown, SearchQuery("nothing"), {}), "No Control activity matches your search.");

    // By the session's own matching too.
    shown = R::filtered(s, SearchQuery("zz"),
                        [](const SessionID& id, const SearchQuery&) { return id == SessionID("h1"); });
    // Just h1 matches through its session. Its file stays, but the waiter goes even though h1 is
    // what blocks it, because a waiter is matched by itself.
    EXPECT_EQ(shown.locks.files.size(), 1u);
    EXPECT_TRUE(shown.locks.waiters.empty());

    // A snapshot with one guest and no other activity: the container block and the guests do not
    // stop the quiet line from showing.
    ControlSnapshot quiet = runningSnapshot();
    quiet.vms = {vm};
    EXPECT_EQ(R::emptyLine(quiet, quiet, SearchQuery(""), {}),
              "No autoship, file locks, or command activity yet.")
        << "guests do not count against the quiet line";
    EXPECT_EQ(R::emptyLine(quiet, quiet, SearchQuery(""), {SessionID("d")}), std::nullopt)
        << "a deadlock is activity even with no locks listed";
}

// --- Rows ------------------------------------------------------------------------------------

struct RowsApp {
    // Comes first so that the application exists before any widget a test builds after this
    // object; the comma expression turns the call into an initialiser.
    bool application = (testing::ensureQtApplication(), true);
    AppPalette palette = AppPalette::make(ColorVisionMode::standard, false);
};

TEST(ControlPaneRows, DownloadBarMeterAndGuestRow) {
    RowsApp app;
    DownloadBar bar(app.palette);
    // With the total at 0 the bar can name the phase but not the share or the bytes, so both texts
    // must be empty and not "0%".
    bar.setProgress({10, 0, ContainerDownloadProgress::Phase::image});
    EXPECT_EQ(bar.phaseText(), QStringLiteral("Downloading sandbox image"));
    EXPECT_TRUE(bar.isIndeterminate());
    EXPECT_TRUE(bar.percentText().isEmpty());
    EXPECT_TRUE(bar.byteText().isEmpty());
    bar.setProgress({300ll << 20, 200ll << 20, ContainerDownloadProgress::Phase::unpack});
    EXPECT_FALSE(bar.isIndeterminate());
    EXPECT_EQ(bar.percentText(), QStringLiteral("100%"));

    ResourceMeter idle(app.palette, "CPU", 0, std::nullopt);
    // These meters are not shown, so no layout sizes them; the fill is worked out from the width
    // set here.
    idle.resize(200, 14);
    EXPECT_EQ(idle.fillWidth(), 2) << "an idle meter keeps a sliver";
    ResourceMeter busy(app.palette, "CPU", 150, std::nullopt);
    busy.resize(200, 14);
    EXPECT_EQ(busy.valueText(), QStringLiteral("150%"));
    EXPECT_EQ(busy.tint(), qColor(app.palette.danger));
    ResourceMeter full(app.palette, "CPU", 100, std::nullopt);
    full.resize(200, 14);
    // Guards the comparison after it: two bars stuck at the idle sliver would also be equal.
    EXPECT_GT(full.fillWidth(), 100);
    EXPECT_EQ(busy.fillWidth(), full.fillWidth()) << "the bar is full and no fuller";

    ControlVMEntry vm;
    vm.name = "vm-1";
    vm.title = "Guest";
    vm.stoppable = true;
    int stops = 0;
    MacVMRow row(app.palette, vm, nullptr, [&] { ++stops; });
    EXPECT_EQ(row.observeButton(), nullptr) << "a guest without a chat has no Observe";
    ASSERT_TRUE(row.stopButton());
    row.stopButton()->click();
    // The second click must do nothing. A stop is asked for once per row, since the guest may
    // still be listed for some time after it.
    row.stopButton()->click();
    EXPECT_EQ(stops, 1);
    // Now the reverse: the guest has a chat and cannot be stopped. A stop callback is passed all
    // the same, so it is the entry's flag that leaves out the button.
    vm.stoppable = false;
    vm.sessionID = SessionID("s");
    MacVMRow other(
        app.palette, vm, [] {}, [] {});
    EXPECT_EQ(other.stopButton(), nullptr);
    EXPECT_TRUE(other.observeButton());
}

TEST(ControlPaneRows, LockCardOpensAndReleasesTheLineSession) {
    RowsApp app;
    std::vector<std::string> opened, released;
    FileLockCard card(
        app.palette, {"/r/a.txt", {participant("h1"), participant("h2")}, {participant("w1")}},
        [&](const SessionID& id) { opened.push_back(id.rawValue()); },
        [&](const SessionID& id) { released.push_back(id.rawValue()); });
    // Child widgets are listed in the order they were made, which here is h1, h2 and then the
    // waiter w1; the indexes below depend on it.
    const auto rows = card.findChildren<LockEntryRow*>();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows[0]->releaseButton() && rows[1]->releaseButton());
    EXPECT_EQ(rows[2]->releaseButton(), nullptr) << "waiters cannot be released from here";
    // Releasing from the second line must name h2. A card that passed its first holder's id for
    // each button would fail here.
    rows[1]->releaseButton()->click();
    card.resize(240, 100);
    QTest::mouseClick(rows[2], Qt::LeftButton, {}, QPoint(4, 4));
    rows[0]->openChat(); // what the context menu's "Open Chat" calls
    EXPECT_EQ(released, std::vector<std::string>{"h2"});
    // The click on the waiter's line comes before the call on h1, and a press on a release button
    // must not open a chat as well, so the list has exactly these two.
    EXPECT_EQ(opened, (std::vector<std::string>{"w1", "h1"}));
    EXPECT_EQ(rows[0]->toolTip(), QStringLiteral("/r/a.txt"));
}

TEST(ControlPaneRows, RowsTakeANewerValueInPlaceLeavingNothingOfTheOldOne) {
    RowsApp app;
    int firstOpens = 0, secondOpens = 0;
    R::InfoRow line{"hammer",           R::Tint::secondary, "npm test",
                    "fix-login · 1.5s", "2 min. ago",       SessionID("a")};
    ControlInfoRow row(app.palette, line, [&] { ++firstOpens; });
    row.resize(260, 40);
    // Looked up again on each call, so the check holds whether an update keeps the label or puts a
    // new one in its place.
    const auto subtitle = [&] { return row.findChild<ElidedLineLabel*>(QStringLiteral("subtitle")); };
    const auto trailing = [&] { return row.findChild<QLabel*>(QStringLiteral("trailing")); };
    // The row starts with both texts, loses one at a time and gets both back, so text left over
    // from an earlier value would show in the next step.
    const struct {
        std::optional<std::string> subtitle, trailing;
    } cases[] = {
        {std::nullopt, ""},          // a present but empty note keeps its place
        {"", std::nullopt},          // an empty second line is no line
        {"fix-login", "3 min. ago"}, // and both come back
    };
    for (const auto& c : cases) {
        line.subtitle = c.subtitle;
        line.trailing = c.trailing;
        // Each update also hands over a new callback; the click after the loop shows that the row
        // dropped the one it was built with.
        row.update(app.palette, line, [&] { ++secondOpens; });
        // The two texts follow different rules: an empty subtitle hides its label, while an empty
        // trailing note keeps it visible and just an absent one hides it. isVisibleTo answers this
        // although the row itself has not been shown.
        const bool second = c.subtitle && !c.subtitle->empty();
        EXPECT_EQ(subtitle()->isVisibleTo(&row), second);
        if (second) EXPECT_EQ(subtitle()->text(), QString::fromStdString(*c.subtitle));
        EXPECT_EQ(trailing()->isVisibleTo(&row), c.trailing.has_value());
        if (c.trailing) EXPECT_EQ(trailing()->text(), QString::fromStdString(*c.trailing));
    }
    QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(firstOpens, 0) << "a kept row opens what it shows now";
    EXPECT_EQ(secondOpens, 1);

    // A line that stops being releasable loses its button, and one that becomes so gets it.
    std::vector<std::string> released;
    const auto release = [&](const SessionID& id) { released.push_back(id.rawValue()); };
    // The card starts with h1 holding the file and w1 waiting for it. The update then lets w1 hold
    // it alone, as happens when the holder gives up the lock.
    FileLockCard card(app.palette, {"src/a", {participant("h1")}, {participant("w1")}}, nullptr, release);
    const std::vector<LockEntryRow*> before = card.lines();
    ASSERT_EQ(before.size(), 2u);
    card.update(app.palette, {"src/a", {participant("w1")}, {}}, nullptr, release);
    const std::vector<LockEntryRow*> after = card.lines();
    // h1's line is gone and w1's is new: the role is part of what makes a line the same, because a
    // waiter's line has no release button to reuse.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[1]) << "a waiter that now holds is a holder's line";
    ASSERT_TRUE(after[0]->releaseButton());
    EXPECT_EQ(after[0]->line().icon, "lock.fill");
    after[0]->releaseButton()->click();
    EXPECT_EQ(released, std::vector<std::string>{"w1"});
    // Hidden widgets are still children, so this count also covers an old line that was merely
    // taken out of sight.
    EXPECT_EQ(card.findChildren<LockEntryRow*>().size(), 1) << "the old lines are not left behind";
}

// --- The pane over a store -------------------------------------------------------------------

asio::thread_pool& controlPanelPool() {
    // The pool is not deleted, so no worker thread has to be joined while static objects are being
    // destroyed at exit. Its single thread runs the work given to it one item at a time, and the
    // fixtures share it.
    static auto* threads = new asio::thread_pool(1);
    return *threads;
}

// Answers the background questions the store may ask an engine and does nothing else: no image
// update and no memory to move.
class PanelIdleEngine final : public ContainerEngine {
public:
    asio::awaitable<ImageUpdateStatus> checkDefaultImageUpdate() override {
        co_return ImageUpdateStatus::idle();
    }
    asio::awaitable<void> adjustBalloons(std::int64_t) override { co_return; }
};

// Answers from its public fields and lets the lifecycle calls succeed without effect. A test
// changes usage or download through the fixture's shared pointer before or between fetches, and
// the next fetch reports the new value.
class PanelContainerManager final : public ContainerManager {
public:
    std::shared_ptr<ContainerEngine> engine() override { return engine_; }
    asio::awaitable<void> reconcile(std::vector<SessionID>) override { co_return; }
    asio::awaitable<std::optional<std::string>> teardown(SessionID, bool) override { co_return std::nullopt; }
    asio::awaitable<void> teardownShared() override { co_return; }
    asio::awaitable<void> recreateShared() override { co_return; }
    asio::awaitable<void> restartShared() override { co_return; }
    asio::awaitable<std::vector<AgentCLIUpdateResult>> updateAgentCLIs() override {
        co_return std::vector<AgentCLIUpdateResult>{};
    }
    asio::awaitable<ControlContainerStatus> controlContainerStatus() override {
        // The container is reported as running in each test, so the pane can say anything else
        // just because of the service setting.
        co_return ControlContainerStatus{.exists = true, .running = true};
    }
    asio::awaitable<std::vector<SharedControlContainer>> controlContainers() override {
        co_return std::vector<SharedControlContainer>{{"Claude Code", "morvane-control-canary", true}};
    }
    asio::awaitable<std::optional<ContainerResourceSample>> controlContainerUsage() override {
        co_return usage;
    }
    asio::awaitable<std::optional<ContainerDownloadProgress>> controlDownloadProgress() override {
        co_return download;
    }

    // 7 of 8 GiB is 87.5 percent and the processor is at 72, so by the meter rules both lie in the
    // attention band, from 70 up to 90.
    std::optional<ContainerResourceSample> usage = ContainerResourceSample{
        .memoryUsedBytes = 7ull << 30, .memoryTotalBytes = 8ull << 30, .cpuPercent = 72};
    // Empty means that nothing is being downloaded; a test that wants the download bar sets it.
    std::optional<ContainerDownloadProgress> download;

private:
    std::shared_ptr<ContainerEngine> engine_ = std::make_shared<PanelIdleEngine>();
};

// Lists the guests the test sets and records the ones it is asked to stop.
class PanelGuests final : public MacVMManager {
public:
    // There is no engine behind these guests; they exist just as entries in the list.
    std::shared_ptr<MacVMEngine> engine() override { return nullptr; }
    asio::awaitable<void> reconcile(std::vector<SessionID>) override { co_return; }
    asio::awaitable<std::optional<std::string>> teardown(SessionID, bool) override { co_return std::nullopt; }
    asio::awaitable<void> suspendIfIdle(SessionID) override { co_return; }
    asio::awaitable<void> stop(std::string name) override {
        // Records the name and leaves the guest in the list, so the pane goes on seeing a guest
        // that has been asked to stop. The test of the kept row needs exactly that.
        stopped.push_back(std::move(name));
        co_return;
    }
    asio::awaitable<std::vector<MacVMEntry>> runningVMs() override { co_return guests; }

    std::vector<MacVMEntry> guests;
    std::vector<std::string> stopped;
};

// A plain struct and not a gtest fixture, so a test can build a new one for each theme or text
// size, with its own folder, settings and store. Use it in this order: set up the data, call
// show(), then read panel(). The application flag comes first because later members and show()
// need a running QApplication.
struct ControlPanelFixture {
    bool application = (testing::ensureQtApplication(), true);
    TempDir dir{"control-panel"};
    InMemorySettingsStore settings;
    std::shared_ptr<PanelContainerManager> manager = std::make_shared<PanelContainerManager>();
    std::shared_ptr<PanelGuests> guests = std::make_shared<PanelGuests>();
    std::shared_ptr<AppStore> store;
    RootViewState state;
    // The window's panel layout, found by the pane as a window's views find it.
    UserDefaults defaults{settings};
    FileSelectionStore selection;
    EditorModel editor;
    PanelLayoutStore panels{settings};
    // Owns the widgets that show() makes. The section is a child of it, so that pointer is dead
    // once the frame is reset.
    std::unique_ptr<QWidget> frame;
    SidebarTopSection* section = nullptr;
    std::vector<std::shared_ptr<SessionController>> chats;

    ControlPanelFixture() {
        std::filesystem::create_directories(dir.path / "sessions");
        AppStore::Arguments a;
        a.database = SQLiteMetadataStore::open(dir.path / "metadata.sqlite");
        a.transcriptsDir = dir.path / "sessions";
        // Time stands still here, and events are dated back from the same number so that their age
        // is fixed.
        a.now = [] { return Date::fromReferenceSeconds(800'000'000); };
        // Engine and blocking work leaves the main thread for the pool, while the store and the
        // lock requests run on the Qt executor and move on just while events are processed.
        a.engineExecutor = controlPanelPool().get_executor();
        a.blockingExecutor = controlPanelPool().get_executor();
        a.containerManager = manager;
        a.macVMManager = guests;
        store = AppStore::create(qtMainExecutor(), settings, std::move(a));
        // The service is turned on before any pane exists, so the first snapshot already sees it.
        // A test for the service being off has to set the key again afterwards.
        ContainerServiceSettings::enableService(settings);
    }
    // The frame goes first, because its widgets refer to the store, the state and the panel
    // models. Each controller is then shut down by a coroutine on the Qt executor, which is why
    // events are processed here: without them it would not move on.
    ~ControlPanelFixture() {
        frame.reset();
        for (const auto& controller : chats) {
            bool done = false;
            asio::co_spawn(store->mainExecutor()->asioExecutor(), controller->shutdown(),
                           [&](std::exception_ptr) { done = true; });
            processEventsUntil([&] { return done; });
        }
    }

    // A chat the store has a controller for, so that its title names it in the pane.
    void chat(const std::string& id, const std::string& title, ProjectID project = {},
              bool autoShip = false) {
        Session s;
        s.id = SessionID(id);
        s.title = title;
        s.projectID = std::move(project);
        s.autoShip = autoShip;
        // Created and updated at the same fixed moment, so no chat is newer than another.
        s.createdAt = s.updatedAt = Date::fromReferenceSeconds(800'000'000);
        SessionHeader header;
        header.sessionID = s.id;
        header.createdAt = s.createdAt;
        SessionController::Arguments arguments;
        arguments.session = s;
        arguments.backend = std::make_shared<testing::IdleBackend>();
        // The transcript is placed in the fixture's temporary folder, whose sessions directory the
        // constructor made, and disappears with it.
        arguments.transcript =
            std::make_shared<TranscriptWriter>(transcriptLocation(dir.path / "sessions", s.id), header);
        auto controller =
            SessionController::create(controlPanelPool().get_executor(), controlPanelPool().get_executor(),
                                      settings, std::move(arguments));
        // The store gets its own reference before the pointer is moved into the list below, which
        // the destructor uses for the shutdown. Swapping the two steps would register a null
        // controller.
        store->modifyControllers([&](auto& all) { all[s.id] = controller; });
        chats.push_back(std::move(controller));
    }

    void show(bool dark = false, int height = 720) {
        frame = std::make_unique<QWidget>();
        // A child of the frame, created before the pane so that the pane can find it when it is
        // built.
        new PanelEnvironment(selection, editor, panels, defaults, frame.get());
        frame->setFixedWidth(static_cast<int>(RootViewState::sidebarFixedWidth));
        frame->setAutoFillBackground(true);
        frame->setPalette(themePalette(dark));
        auto* column = new QVBoxLayout(frame.get());
        column->setContentsMargins(8, 8, 8, 8);
        column->addWidget(SidebarModeSwitcher::forRootView(store, storeOwned(store, store->fileLocks()),
                                                           state, frame.get()));
        section = new SidebarTopSection(sidebarTopSectionParts(store), state, frame.get());
        column->addWidget(section);
        column->addStretch(1);
        frame->resize(306, height);
        frame->show();
        // The control pane is made by this change of mode, so panel() can be null until it has
        // taken effect; the wait below covers both the pane and its first snapshot.
        state.setSidebarMode(SidebarMode::control);
        settleUntil([&] { return panel() && panel()->snapshot(); });
    }
    // Null before show() and again once the mode leaves control, so a pointer taken earlier must
    // not be used after such a change.
    SidebarControlPanel* panel() const { return section ? section->controlPanel() : nullptr; }
    // Gives up after five seconds without reporting it, so a caller has to check the condition
    // again afterwards. The extra drain lets follow-up events run before the test reads any
    // widget.
    void settleUntil(const std::function<bool()>& done) {
        processEventsUntil(done, std::chrono::seconds(5));
        testing::drainEvents();
    }
    std::shared_ptr<DavevaLockManager> locks() const { return store->lockManager(); }
    // Lets a test call a coroutine as if it were a plain function: it starts on the main executor
    // and events run until the value is there. T cannot be void, since the result is kept in an
    // optional and passed to the handler, so work without a result has to return something.
    template <class T> T run(asio::awaitable<T> work) {
        std::optional<T> out;
        asio::co_spawn(store->mainExecutor()->asioExecutor(), std::move(work),
                       [&](std::exception_ptr e, T value) {
                           // Takes a failure of the coroutine out through the event loop in place
                           // of storing a value.
                           if (e) std::rethrow_exception(e);
                           out = std::move(value);
                       });
        processEventsUntil([&] { return out.has_value(); });
        return std::move(*out);
    }
    // For paths that nobody holds: the lock must be granted at once. A path that is taken belongs
    // in wait().
    void hold(const std::string& id, std::vector<std::string> paths) {
        const AcquireOutcome outcome =
            run(locks()->acquire(SessionID(id), LockDomain{"main"}, std::move(paths)));
        ASSERT_EQ(outcome.kind, AcquireOutcome::Kind::granted) << id;
    }
    // Starts a request that is expected to stay blocked, so its end cannot be awaited here. It is
    // detached, and later gets the lock by itself when the holder lets go.
    void wait(const std::string& id, std::vector<std::string> paths) {
        // Named arguments, not temporaries of the awaiting expression, which g++ 12 mishandles.
        asio::co_spawn(
            store->mainExecutor()->asioExecutor(),
            [](std::shared_ptr<DavevaLockManager> m, SessionID s, LockDomain d,
               std::vector<std::string> p) -> asio::awaitable<void> {
                co_await m->acquire(std::move(s), std::move(d), std::move(p));
            }(locks(), SessionID(id), LockDomain{"main"}, std::move(paths)),
            asio::detached);
        // The condition is never true, so this runs events for the full 50 ms and gives the
        // request time to be listed as waiting.
        processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    // Asks the lock manager itself, so a test can tell a real release from a pane that merely
    // stopped showing the lock.
    std::vector<std::string> held(const std::string& id) { return run(locks()->heldPaths(SessionID(id))); }
    // Asks again, as the poll does, until the pane shows what `done` waits for.
    void refreshUntil(const std::function<bool(const ControlSnapshot&)>& done) {
        // At most 40 rounds, each a new fetch and a wait for it. The snapshot is read without a
        // check, so show() has to come first.
        for (int i = 0; i < 40 && !done(*panel()->snapshot()); ++i) {
            panel()->refresh();
            settleUntil([&] { return done(*panel()->snapshot()); });
        }
    }
    // The locks, a waiter on a held file, one waiting without a file of its own, two commands.
    void populate() {
        // Gives two holders, three files and one waiter. The folder is taken as "tests/" and
        // appears in the pane as "tests", the name later checks use.
        hold("fix-login", {"src/login.swift", "src/session.swift"});
        hold("add-tests", {"tests/"});
        wait("refactor", {"src/login.swift"});
        GitInterceptorEvent push;
        push.id = "G1";
        push.sessionID = SessionID("fix-login");
        push.sessionTitle = "fix-login";
        push.label = "git push origin fix-login";
        push.symbol = "arrow.up.circle";
        // Two minutes before the fixture's fixed time; the command below is half a minute old.
        push.at = Date::fromReferenceSeconds(800'000'000 - 120);
        store->projectRegistry().stateForTesting().setGitInterceptorEvents({push});
        CommandInterceptorEvent test;
        test.id = "C1";
        test.sessionID = SessionID("add-tests");
        test.sessionTitle = "add-tests";
        test.label = "npm test";
        test.symbol = "hammer";
        // A failed command, so its row gets the warning sign in place of the hammer. Tests that
        // pick rows by symbol have to allow for it.
        test.exitCode = 1;
        test.durationMs = 1500;
        test.outputPreview = "2 failing";
        test.at = Date::fromReferenceSeconds(800'000'000 - 30);
        store->shipping().stateForTesting().setCommandInterceptorEvents({test});
    }
    // Judges by the pane's snapshot and not by the lock manager, so it turns true once a fetch has
    // followed the release.
    bool releasedEverything() { return panel()->snapshot() && panel()->snapshot()->locks.files.empty(); }
};

// Counts what would be seen if the root were shown, so it works for a pane off screen and leaves
// out widgets that are hidden but not yet deleted.
int visibleCount(QWidget* root, const char* name) {
    int count = 0;
    for (QWidget* w : root->findChildren<QWidget*>(QString::fromUtf8(name)))
        if (w->isVisibleTo(root)) ++count;
    return count;
}

TEST(SidebarControlPanel, ShowsLocksWaitersDeadlockAndCommands) {
    for (const bool dark : {false, true})
        for (const AppTextSize size : {AppTextSize::medium, AppTextSize::xxLarge}) {
            // A new fixture for each of the four combinations, so locks and requests from one run
            // do not reach the next.
            ControlPanelFixture f;
            testing::ScopedAppearance appearance(dark);
            testing::ScopedTextSize text(size);
            f.manager->download =
                ContainerDownloadProgress(120ll << 20, 431ll << 20, ContainerDownloadProgress::Phase::image);
            f.populate();
            // The deadlock is put straight into the store's state; the locks taken above do not
            // form one, since just one session waits.
            f.store->fileLocks().stateForTesting().setDeadlockedSessions(
                {SessionID("fix-login"), SessionID("refactor")});
            f.show(dark);
            // The usage is sampled in the background and comes with a later snapshot.
            for (int i = 0; i < 20 && !f.panel()->snapshot()->container.usage; ++i) {
                f.panel()->refresh();
                f.settleUntil([&] { return f.panel()->snapshot()->container.usage.has_value(); });
            }
            SidebarControlPanel* panel = f.panel();
            ASSERT_TRUE(panel->snapshot());
            const ControlSnapshot& s = *panel->snapshot();
            // Stops here if the locks did not arrive, as the counts that follow build on these
            // three files.
            ASSERT_EQ(s.locks.files.size(), 3u);
            // The waiting session is not a holder: fix-login has two files and add-tests one,
            // which makes 2 and 3.
            EXPECT_EQ(panel->summaryText(), QStringLiteral("Container running \u00b7 2 holding 3 files"));
            EXPECT_EQ(f.section->pane()->header()->summary(), panel->summaryText());
            EXPECT_TRUE(panel->releaseAllButton()->isVisibleTo(f.frame.get()));
            EXPECT_EQ(visibleCount(panel, "fileLockCard"), 3);
            EXPECT_EQ(visibleCount(panel, "deadlockNotice"), 1);
            EXPECT_EQ(visibleCount(panel, "downloadBar"), 1);
            // One meter each for processor and memory, both from the single usage sample, and
            // below them one row for the push and one for the command.
            EXPECT_EQ(visibleCount(panel, "resourceMeter"), 2);
            EXPECT_EQ(visibleCount(panel, "controlInfoRow"), 2);
            EXPECT_TRUE(f.section->controlContainers()) << "the one containers' list is the pane's";
            const auto lines = panel->findChildren<LockEntryRow*>();
            // Both files under src have the same holder, but the request was for login.swift
            // alone, so the waiter must appear once and not on both cards.
            const auto waiting = std::count_if(lines.begin(), lines.end(), [](LockEntryRow* row) {
                return row->line().icon == "hourglass" && row->line().session == SessionID("refactor");
            });
            EXPECT_EQ(waiting, 1) << "the waiter shows under the file it waits for";
            // Theme and text size are both in the name, so the four runs do not overwrite each
            // other's images.
            const std::string name = std::string("SidebarControlPanel/locks-") + (dark ? "dark" : "light") +
                                     "-" + (size == AppTextSize::medium ? "default" : "largest");
            // The pane fades in when the mode switches to it.
            testing::processEventsFor(std::chrono::milliseconds(300));
            saveViewPNG(*f.frame, name);
            // The whole of the pane's content, past the height the sidebar gives it.
            saveViewPNG(*panel, name + "-content");
        }
}

TEST(SidebarControlPanel, ReleasingFromThePaneFreesTheRealLocks) {
    ControlPanelFixture f;
    f.populate();
    f.show();
    SidebarControlPanel* panel = f.panel();
    // Makes sure there is something to release; without it the checks for an empty list would pass
    // on a setup that never took the locks.
    ASSERT_FALSE(f.held("fix-login").empty());

    // One holder by hand: its locks go, the other holder keeps its own.
    LockEntryRow* line = nullptr;
    // The session has a line on each of its two files and either will do, because a release frees
    // the whole session. The test for a button keeps out lines that just wait.
    for (LockEntryRow* row : panel->findChildren<LockEntryRow*>())
        if (row->line().session == SessionID("fix-login") && row->releaseButton()) line = row;
    ASSERT_TRUE(line);
    line->releaseButton()->click();
    // Both sides have to follow: the manager has freed the locks and the pane shows fewer cards.
    // Of the three files login.swift passes to the waiter and session.swift disappears, which
    // leaves two.
    f.settleUntil([&] { return f.held("fix-login").empty() && panel->snapshot()->locks.files.size() < 3; });
    EXPECT_TRUE(f.held("fix-login").empty());
    EXPECT_EQ(f.held("add-tests").size(), 1u);
    // The waiter got the file it waited for, so it is a holder now.
    f.settleUntil([&] { return !f.held("refactor").empty(); });
    EXPECT_FALSE(f.held("refactor").empty());

    // Release all asks first; cancelling changes nothing.
    panel->releaseAllButton()->click();
    // The box is there as soon as the click returns, before any events run, so it is opened
    // without blocking. A modal exec() would hang the test at the click.
    QMessageBox* box = panel->releaseAllConfirmation();
    ASSERT_TRUE(box);
    f.settleUntil([&] { return box->isVisible(); });
    EXPECT_EQ(box->text(), QStringLiteral("Release all file locks?"));
    saveViewPNG(*box, "SidebarControlPanel/release-all-confirmation");
    for (QAbstractButton* button : box->buttons())
        if (button->text() == QStringLiteral("Cancel")) button->click();
    // Closing the box clears the pane's pointer to it, so the old pointer is not used again and
    // the next round asks for a new one.
    f.settleUntil([&] { return !panel->releaseAllConfirmation(); });
    EXPECT_FALSE(f.held("add-tests").empty());

    panel->releaseAllButton()->click();
    box = panel->releaseAllConfirmation();
    ASSERT_TRUE(box);
    box->findChild<QPushButton*>(QStringLiteral("releaseAllLocks"))->click();
    // Waits for the pane's own snapshot first and then asks the manager, so both must agree that
    // nothing is locked, including the file that passed to the waiter.
    f.settleUntil([&] { return f.releasedEverything(); });
    EXPECT_TRUE(f.held("add-tests").empty());
    EXPECT_TRUE(f.held("refactor").empty());
    EXPECT_TRUE(panel->snapshot()->locks.files.empty()) << "the pane fetched at once after the release";
    // With nothing left to release the button goes away, and is not merely disabled.
    EXPECT_FALSE(panel->releaseAllButton()->isVisibleTo(f.frame.get()));
}

TEST(SidebarControlPanel, SearchNarrowsAndAnUnchangedPollRedrawsNothing) {
    ControlPanelFixture f;
    // A sample arriving between two polls would be a change.
    f.manager->usage = std::nullopt;
    f.populate();
    f.show();
    SidebarControlPanel* panel = f.panel();
    // Kept for its address: if the pane rebuilt its content after an equal answer, a different
    // widget would be found under this name.
    QWidget* before = panel->findChild<QWidget*>(QStringLiteral("controlSections"));
    // A copy, because the next answer replaces the snapshot that the pane points to.
    const ControlSnapshot first = *panel->snapshot();
    const int fetches = panel->fetches();
    panel->refresh();
    // The counter goes up when a fetch is sent, not when it is answered, so the 50 ms that follow
    // give the answer time to arrive and to cause a redraw if there were going to be one.
    f.settleUntil([&] { return panel->fetches() > fetches && panel->snapshot(); });
    processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(first.container, panel->snapshot()->container);
    EXPECT_EQ(first.locks, panel->snapshot()->locks);
    EXPECT_EQ(first.activity, panel->snapshot()->activity);
    EXPECT_EQ(first.commands, panel->snapshot()->commands);
    EXPECT_EQ(panel->findChild<QWidget*>(QStringLiteral("controlSections")), before);

    // The query leaves the folder that add-tests holds and its npm command. The two files under
    // src and the push belong to fix-login and drop out, which gives one card and one row.
    f.state.setSearchText("add-tests");
    f.settleUntil([&] { return visibleCount(panel, "fileLockCard") == 1; });
    EXPECT_EQ(visibleCount(panel, "containerSection"), 0) << "a query hides the container block";
    EXPECT_EQ(visibleCount(panel, "fileLockCard"), 1);
    EXPECT_EQ(visibleCount(panel, "controlInfoRow"), 1);

    f.state.setSearchText("no such chat");
    f.settleUntil([&] { return visibleCount(panel, "emptyLine") == 1; });
    const auto* empty = panel->findChild<QLabel*>(QStringLiteral("emptyLine"));
    // Needed before the text is read; a null label would otherwise be dereferenced.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text(), QStringLiteral("No Control activity matches your search."));

    // Leaving the pane ends it and its poll.
    f.state.setSearchText("");
    // The pane is destroyed by this change, so the local pointer to it is not used again below.
    f.state.setSidebarMode(SidebarMode::recents);
    f.settleUntil([&] { return !f.section->controlPanel(); });
    EXPECT_EQ(f.section->controlContainers(), nullptr);
}

// The pane's rows for the whole of a snapshot, by what each shows.
struct ControlPaneShownRows {
    // Cards by the path they show and lines by path, session and icon. The icon keeps a session's
    // line as a waiter apart from its line as a holder of the same file, and the pointers let two
    // collections be compared for identity.
    std::map<std::string, FileLockCard*> cards;
    std::map<std::string, LockEntryRow*> lines; // "path|session|icon"
    std::vector<ControlInfoRow*> commands;
};

ControlPaneShownRows controlPaneShownRows(SidebarControlPanel& panel) {
    ControlPaneShownRows out;
    for (FileLockCard* card : panel.fileLockCards()) {
        std::string path;
        for (LockEntryRow* line : card->lines()) {
            // A card is filed under the path its own lines report, so it needs at least one line,
            // and each line must have its full path set.
            path = *line->line().fullPath;
            out.lines[path + "|" + line->line().session.rawValue() + "|" + line->line().icon] = line;
        }
        out.cards[path] = card;
    }
    out.commands = panel.commandRows();
    return out;
}

TEST(SidebarControlPanel, ALockChangeUpdatesItsRowsInPlaceKeepingFocusAndScroll) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ControlPanelFixture f;
        testing::ScopedAppearance appearance(dark);
        // Without a sample no meter can appear between the two collections, so the lock change is
        // the one thing that alters the layout.
        f.manager->usage = std::nullopt;
        // These ids match the ones populate() locks with, so holders and waiters show the chats'
        // titles in place of their ids.
        f.chat("fix-login", "Fix login");
        f.chat("add-tests", "Add tests");
        f.chat("refactor", "Refactor the session store");
        f.chat("docs", "Write the docs");
        f.populate();
        // A second waiter, on the folder whose card must not change, so that the test covers a
        // kept waiter line as well as a kept holder line.
        f.wait("docs", {"tests/"});
        // Enough rows under the locks that the body scrolls before the change and after it.
        std::vector<CommandInterceptorEvent> commands = f.store->shipping().commandInterceptorEvents();
        for (int i = 0; i < 6; ++i) {
            CommandInterceptorEvent more = commands.front();
            // Copies need ids of their own, or the pane could not tell the rows apart.
            more.id = "C-more-" + std::to_string(i);
            more.exitCode = 0;
            more.label = "swift build --target Module" + std::to_string(i);
            commands.push_back(more);
        }
        f.store->shipping().stateForTesting().setCommandInterceptorEvents(commands);
        f.show(dark);
        SidebarControlPanel* panel = f.panel();
        // Both requests have to be in the snapshot before the rows are collected, or a late waiter
        // would look like a result of the release.
        f.refreshUntil([](const ControlSnapshot& s) { return s.locks.waiters.size() == 2; });
        const std::string name = std::string("SidebarControlPanel/rows-") + (dark ? "dark" : "light");
        saveViewPNG(*panel, name + "-before");

        const ControlPaneShownRows before = controlPaneShownRows(*panel);
        ASSERT_EQ(before.cards.size(), 3u);
        // This line belongs to the file the release does not touch; its button carries the focus
        // through the whole change.
        LockEntryRow* testsHolder = before.lines.at("tests|add-tests|lock.fill");
        EXPECT_EQ(testsHolder->line().subtitle, "Add tests") << "holders are named by their chat";
        ASSERT_TRUE(testsHolder->releaseButton());
        QWidget* sections = panel->findChild<QWidget*>(QStringLiteral("controlSections"));
        QScrollBar* scroll = f.section->pane()->body()->verticalScrollBar();
        // If the body did not scroll, the position would be 0 before and after, and the check
        // below would show nothing.
        ASSERT_GT(scroll->maximum(), 0);
        scroll->setValue(std::min(40, scroll->maximum()));
        const int scrolled = scroll->value();
        testsHolder->releaseButton()->setFocus(Qt::OtherFocusReason);
        // Confirms that the focus was really taken, so that finding it later means that it was
        // kept.
        ASSERT_TRUE(testsHolder->releaseButton()->hasFocus());

        // The login holder lets go (not through the pane): its waiter takes login.swift, and
        // session.swift is no longer locked. The other lines stay where they are.
        f.run([](std::shared_ptr<AppStore> store) -> asio::awaitable<int> {
            // Goes to the store and not through a button of the pane, so the pane learns of the
            // change by fetching. The returned 0 is there because run() needs a value, and the
            // store comes in as a parameter, which the coroutine keeps alive by itself.
            co_await store->fileLocks().forceReleaseLocks(SessionID("fix-login"));
            co_return 0;
        }(f.store));
        f.refreshUntil([](const ControlSnapshot& s) { return s.locks.files.size() == 2; });
        testing::drainEvents();

        const ControlPaneShownRows after = controlPaneShownRows(*panel);
        EXPECT_EQ(panel->findChild<QWidget*>(QStringLiteral("controlSections")), sections);
        // Three files become two: login.swift passes to refactor, tests stays and session.swift
        // has no holder left.
        ASSERT_EQ(after.cards.size(), 2u);
        EXPECT_EQ(after.cards.at("tests"), before.cards.at("tests")) << "an unchanged card is the same card";
        EXPECT_EQ(after.lines.at("tests|add-tests|lock.fill"), testsHolder);
        EXPECT_EQ(after.lines.at("tests|docs|hourglass"), before.lines.at("tests|docs|hourglass"));
        // A card whose holder changed stays, its lines following the holders.
        EXPECT_EQ(after.cards.at("src/login.swift"), before.cards.at("src/login.swift"));
        EXPECT_FALSE(after.lines.contains("src/login.swift|fix-login|lock.fill"));
        ASSERT_TRUE(after.lines.contains("src/login.swift|refactor|lock.fill"));
        EXPECT_EQ(after.lines.at("src/login.swift|refactor|lock.fill")->line().subtitle,
                  "Refactor the session store");
        EXPECT_FALSE(after.cards.contains("src/session.swift"));
        const std::vector<FileLockCard*> cards = panel->fileLockCards();
        // Looks for the old address among the cards in use, so a card kept on under some other
        // path would be found too.
        EXPECT_EQ(std::count(cards.begin(), cards.end(), before.cards.at("src/session.swift")), 0);
        // Same widgets in the same order; comparing the texts alone would not notice rows that had
        // been built again.
        EXPECT_EQ(after.commands, before.commands);
        EXPECT_TRUE(testsHolder->releaseButton()->hasFocus()) << "the focused button was not rebuilt";
        // If the content had become shorter than the old position, Qt would move the bar to its
        // new end, and the comparison below would fail for a reason other than a rebuild.
        ASSERT_GE(scroll->maximum(), scrolled);
        EXPECT_EQ(scroll->value(), scrolled);
        // The holders are now add-tests with the folder and refactor with login.swift, the file it
        // had been waiting for.
        EXPECT_EQ(panel->summaryText(), QStringLiteral("Container running \u00b7 2 holding 2 files"));
        EXPECT_EQ(visibleCount(panel, "fileLockCard"), 2) << "a card no longer listed is gone at once";
        testing::processEventsFor(std::chrono::milliseconds(300));
        saveViewPNG(*panel, name + "-after");
        saveViewPNG(*f.frame, name + "-after-frame");
    }
}

TEST(SidebarControlPanel, ObserveOpensTheGuestsChatAndRevealsItsMonitorAndStopKeepsItsRow) {
    ControlPanelFixture f;
    f.chat("fix-login", "Fix login");
    MacVMEntry owned;
    // The name worked out from the session id is what ties a guest to its chat. The second guest
    // has a name that belongs to no session and so gets none.
    owned.name = MacVMManager::linuxVMName(SessionID("fix-login"));
    owned.os = GuestOS::linux;
    MacVMEntry stray;
    stray.name = "morvane-stray";
    stray.os = GuestOS::linux;
    f.guests->guests = {owned, stray};
    f.show();
    SidebarControlPanel* panel = f.panel();
    f.refreshUntil([](const ControlSnapshot& s) { return s.vms.size() == 2; });
    std::vector<MacVMRow*> rows = panel->vmRows();
    ASSERT_EQ(rows.size(), 2u);
    // Picks the rows by whether they have a chat, so the test does not depend on the order in
    // which the pane lists them.
    MacVMRow* guest = rows[0]->vm().sessionID ? rows[0] : rows[1];
    MacVMRow* other = guest == rows[0] ? rows[1] : rows[0];
    EXPECT_EQ(guest->vm().title, "Fix login");
    EXPECT_EQ(other->observeButton(), nullptr) << "a guest without a chat has nothing to observe";
    // The starting point for Observe: no monitor in the layout yet, so the click must be what adds
    // it.
    ASSERT_FALSE(f.panels.hasVMMonitor());

    ASSERT_TRUE(guest->observeButton());
    guest->observeButton()->click();
    EXPECT_EQ(f.store->openSessionID(), SessionID("fix-login"));
    EXPECT_TRUE(f.panels.hasVMMonitor()) << "Observe shows the guest's screen, not only its chat";
    // A monitor the user closed comes back too.
    f.panels.setVMMonitorDismissed(true);
    // The same button has to undo a dismissal as well, not just add a monitor where there was
    // none.
    guest->observeButton()->click();
    EXPECT_TRUE(f.panels.hasVMMonitor());

    // Stopping keeps the row, which stays disabled while the guest it shows changes state.
    ASSERT_TRUE(guest->stopButton());
    guest->stopButton()->click();
    f.settleUntil([&] { return !f.guests->stopped.empty(); });
    // The request reaches the manager once and names the guest whose row was clicked, not the
    // other one.
    EXPECT_EQ(f.guests->stopped, std::vector<std::string>{owned.name});
    // The guest stays in the list and now counts as suspended, so its entry differs from the last
    // one and the row has to take a new value while it is stopping.
    f.guests->guests[0].paused = true;
    f.refreshUntil([](const ControlSnapshot& s) {
        return !s.vms.empty() && s.vms[0].status.is<ControlVMStatus::Suspended>();
    });
    rows = panel->vmRows();
    ASSERT_EQ(rows.size(), 2u);
    // The old address is looked for among the current rows before it is used again, as the
    // remaining checks read through it.
    EXPECT_TRUE(std::find(rows.begin(), rows.end(), guest) != rows.end());
    EXPECT_TRUE(guest->vm().status.is<ControlVMStatus::Suspended>());
    // The new status must not reset the pending stop. If it did, the button would come back and
    // the guest could be asked to stop a second time.
    EXPECT_TRUE(guest->stopping());
    ASSERT_TRUE(guest->stopButton());
    EXPECT_FALSE(guest->stopButton()->isEnabled());
    EXPECT_EQ(guest->subtitle(), QStringLiteral("Linux \u00b7 Suspended"));

    // A change of theme draws the pane again in the new colours, every row included.
    panel->setAppPalette(AppPalette::make(ColorVisionMode::standard, true));
    // Rows may be rebuilt by the new palette, so the earlier row pointers are not used from here
    // on and the rows are counted afresh.
    f.settleUntil([&] { return visibleCount(panel, "macVMRow") == 2; });
    EXPECT_EQ(panel->vmRows().size(), 2u);
    EXPECT_EQ(visibleCount(panel, "macVMRow"), 2);
    // One set of sections, so the old content is not left visible beside the new one.
    EXPECT_EQ(visibleCount(panel, "controlSections"), 1);
}

TEST(SidebarControlPanel, PollsAtOnceWhenShownStopsWhenHiddenAndActionsFetchThemselves) {
    ControlPanelFixture f;
    // A pane without a sample might otherwise have a reason to change between the counted fetches.
    f.manager->usage = std::nullopt;
    f.populate();
    f.show();
    SidebarControlPanel* panel = f.panel();
    EXPECT_EQ(panel->fetches(), 1) << "the first fetch is made at once, not after the interval";
    // The next poll is set when an answer arrives and not when the question is sent, so two polls
    // cannot be out at the same time.
    EXPECT_TRUE(panel->polling()) << "the next poll is set once the answer came";

    panel->hide();
    EXPECT_FALSE(panel->polling());
    panel->show();
    // Checked before any events are processed, so the fetch has to be sent while the pane is being
    // shown.
    EXPECT_EQ(panel->fetches(), 2) << "coming back on screen asks at once";
    // The answer has to be in before the next part starts, or the fetch sent there could be mixed
    // up with this one.
    f.settleUntil([&] { return panel->polling(); });

    // Hidden while its fetch is out: the answer is kept, and sets no next poll.
    panel->refresh();
    panel->hide();
    // Taken after the refresh, so that fetch is already counted and just a later poll could raise
    // the number.
    const int asked = panel->fetches();
    // Time enough for the answer to arrive at the hidden pane, which is the moment at which a next
    // poll could wrongly be set.
    processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(panel->polling());
    EXPECT_EQ(panel->fetches(), asked);

    // With no poll running, a release shows through the action's own fetch.
    LockEntryRow* line = nullptr;
    // The folder's holder is released here; nothing waits for that path, so it leaves the list and
    // does not pass to another session.
    for (LockEntryRow* row : panel->findChildren<LockEntryRow*>())
        if (row->line().session == SessionID("add-tests") && row->releaseButton()) line = row;
    ASSERT_TRUE(line);
    line->releaseButton()->click();
    // The pane is still hidden and no poll is set, so the list can change just through a fetch
    // that the release itself makes.
    f.settleUntil([&] {
        const auto& files = panel->snapshot()->locks.files;
        return std::none_of(files.begin(), files.end(), [](const FileLock& l) { return l.path == "tests"; });
    });
    EXPECT_TRUE(f.held("add-tests").empty());
    for (const FileLock& lock : panel->snapshot()->locks.files)
        EXPECT_NE(lock.path, "tests");
    // The counter covers the polls and refreshes; the fetch made by an action does not raise it,
    // although the snapshot has changed.
    EXPECT_EQ(panel->fetches(), asked) << "the poll did not ask";
    EXPECT_FALSE(panel->polling());
}

// The container block, the ship queue and the commands as the user sees them, in both themes.
TEST(SidebarControlPanel, ShowsTheContainerBlockShipQueueAndCommands) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Set up before the fixture and so destroyed after it, which keeps the home folder in
        // place for as long as the store exists.
        testing::ScopedHome home;
        ControlPanelFixture f;
        testing::ScopedAppearance appearance(dark);
        std::filesystem::create_directories(home.control() / "App");
        Project project;
        project.id = ProjectID("control-app");
        project.name = "App";
        project.rootPath = (home.control() / "App").string();
        project.defaultBranch = GitRef("main");
        // The store keeps projects both by id and as a list; both are set here so that they agree.
        f.store->setProjectsByID({{project.id, project}});
        f.store->setProjects({project});
        // One chat for each kind of line the queue can show here. The last has no status, which
        // stands for a chat that is armed but has not entered the queue.
        const std::vector<std::pair<std::string, std::optional<ShipStatus>>> chats = {
            {"Fix login", ShipStatus::queued(0)},
            {"Add tests", ShipStatus::queued(2)},
            {"Refactor the session store", ShipStatus::merging()},
            {"Write the docs", ShipStatus::conflicted({"README.md", "docs/a.md", "docs/b.md"})},
            {"Tidy the build", std::nullopt},
        };
        std::map<SessionID, ShipStatus> statuses;
        for (std::size_t i = 0; i < chats.size(); ++i) {
            const std::string id = "chat-" + std::to_string(i);
            f.chat(id, chats[i].first, project.id, true);
            // A chat without a status gets no entry in the map at all, and that absence is what
            // later reads as "Armed".
            if (chats[i].second) statuses.insert_or_assign(SessionID(id), *chats[i].second);
        }
        f.store->setShipStatuses(statuses);
        f.populate();
        f.show(dark, 900);
        SidebarControlPanel* panel = f.panel();
        // Usage is sampled apart from the rest and may come with a later answer, so both are
        // waited for together.
        f.refreshUntil([](const ControlSnapshot& s) { return s.container.usage && s.autoship.size() == 5; });
        const ControlSnapshot& s = *panel->snapshot();
        ASSERT_EQ(s.autoship.size(), 5u);
        // The five chats registered above are the ones counted; the sessions that just hold locks
        // have no controller.
        EXPECT_EQ(s.container.activeSessions, 5);
        // Two queued chats and one merging make 3 shipping. The conflicted and the armed one are
        // in the list but not in this number.
        EXPECT_EQ(panel->summaryText(),
                  QStringLiteral("Container running \u00b7 2 holding 3 files \u00b7 3 shipping"));
        const auto containerRows = panel->findChildren<QWidget*>(QStringLiteral("containerRow"));
        ASSERT_EQ(containerRows.size(), 1);
        // The entry's name comes from the container manager and the count from the shared
        // container, joined so that a screen reader gets both.
        EXPECT_EQ(containerRows[0]->accessibleName(), QStringLiteral("Claude Code, 5 active"));
        std::vector<std::string> subtitles;
        // Chosen by symbol to keep out the push and the npm command, which are rows of the same
        // type. The conflicted chat shares its warning sign with failed commands, so it is left
        // out too and four lines remain.
        for (ControlInfoRow* row : panel->findChildren<ControlInfoRow*>())
            if (row->row().symbol == "clock" || row->row().symbol == "arrow.triangle.merge" ||
                row->row().symbol == "shippingbox")
                subtitles.push_back(*row->row().subtitle);
        // Sorted because this test checks which lines appear and not their order.
        std::sort(subtitles.begin(), subtitles.end());
        EXPECT_EQ(subtitles, (std::vector<std::string>{"Armed \u2192 main", "Merging \u2192 main\u2026",
                                                       "Next to ship \u2192 main", "Queued #3 \u2192 main"}));
        testing::processEventsFor(std::chrono::milliseconds(300));
        saveViewPNG(*panel, std::string("SidebarControlPanel/ship-queue-") + (dark ? "dark" : "light"));
    }
}

// The container block with the service off: the one row says so and the note asks for it.
TEST(SidebarControlPanel, ContainerServiceOffShowsTheNoteInPlaceOfTheMeters) {
    ControlPanelFixture f;
    // The fixture has turned the service on, so it is turned off here before the pane is first
    // shown.
    f.settings.set(ContainerServiceSettings::serviceEnabledKey, false);
    f.show();
    SidebarControlPanel* panel = f.panel();
    // The manager still reports a running container, so this text shows that the setting is looked
    // at first.
    EXPECT_EQ(panel->summaryText(), QStringLiteral("Container service off"));
    const auto* note = panel->findChild<QLabel*>(QStringLiteral("serviceOffNote"));
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisibleTo(panel));
    EXPECT_EQ(
        note->text(),
        QStringLiteral("Morvane Control needs the container service. Enable it in Settings \u2192 Sandbox."));
    // The manager has a usage sample ready as well; with the service off it must not be drawn.
    EXPECT_EQ(visibleCount(panel, "resourceMeter"), 0);
    const auto* state = panel->findChild<QLabel*>(QStringLiteral("containerState"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->text(), QStringLiteral("Service off"));
    // The quiet line stands below the note: a service that is off does not count as activity, and
    // this fixture has no locks, chats or commands.
    const auto* empty = panel->findChild<QLabel*>(QStringLiteral("emptyLine"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text(), QStringLiteral("No autoship, file locks, or command activity yet."));
    saveViewPNG(*panel, "SidebarControlPanel/service-off");
}

} // namespace
} // namespace morvane
