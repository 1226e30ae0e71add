/*
 * Tests the tolm viewer panel, the subagents panel and the host that builds them, against a real
 * store kept in a temporary folder. Each test first creates a PanelStore, fills its log or its
 * session summaries, then builds panels on that store and reads their labels, pickers and rows.
 * Because the fixture is declared first, it is destroyed last, after the panels that use its
 * store. Log events reach a visible panel through the Qt event loop, so a test has to process
 * events between recording and checking. The appearance loops repeat their checks in light and
 * dark on one store, so their bodies must leave its data unchanged.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MorvaneCore/Approval/TolmEventLog.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Panels/PanelHost.h"
#include "QtSupport/QtLoopStore.h"
#include "Widgets/SessionRow.h"
#include "WorkPanels/SubagentsPanel.h"
#include "WorkPanels/TolmViewerPanel.h"

namespace morvane {
namespace {

using testing::processEventsUntil;
using Call = MCPReportRecords::ShellReportCall;
using CallKind = Call::Kind;

// Owns what the panels of one test run on. The store and the log live as long as this object, so
// whatever uses them has to be declared after it.
struct PanelStore {
    PanelStore() {
        // The random number gives each fixture a folder of its own, so tests running at the same
        // time are very unlikely to share files.
        folder = std::filesystem::temp_directory_path() /
                 ("work-panels-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder);
        store = testing::makeQtLoopStore(folder, settings, database);
    }
    ~PanelStore() {
        // The store goes before the database, and both go before the folder, so the fixture holds
        // neither while their files are being deleted.
        store.reset();
        database.reset();
        std::error_code ignored;
        // The error_code overload reports a failed delete instead of throwing it. An exception
        // leaving a destructor would end the whole test run.
        std::filesystem::remove_all(folder, ignored);
    }
    TolmEventLog& log() { return *store->tolmEvents(); }
    // Writes one event for a chat. The date comes from the log's next sequence number and not from
    // the clock: with a next number of 7 the event is dated 800000007. Leaving out the environment
    // records the event without one, and the viewer lists such events under "Agent".
    void record(const char* chat, CallKind kind, std::optional<TolmEnvironment> environment = std::nullopt) {
        log().record(SessionID(chat), Call{std::move(kind), std::nullopt, std::nullopt}, environment,
                     Date::fromReferenceSeconds(800000000 + static_cast<double>(log().nextSeq())));
    }
    std::filesystem::path folder;
    InMemorySettingsStore settings;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
};

Session chatNamed(const char* id) {
    Session session;
    session.id = SessionID(id);
    return session;
}

// The word becomes the first argument of the command, which gives text queries something to find:
// exec("make") is the event that the query "MAKE" hits.
CallKind exec(std::string word) {
    return CallKind::exec({std::move(word), "--flag"}, "/work", 0, 12);
}

std::vector<std::string> summaries(const std::vector<TolmEvent>& events) {
    std::vector<std::string> out;
    for (const TolmEvent& e : events)
        out.push_back(e.summary);
    return out;
}

// Copies the entries in index order, so front() is the picker's topmost choice.
std::vector<std::string> pickerEntries(const QComboBox& box) {
    std::vector<std::string> out;
    for (int i = 0; i < box.count(); ++i)
        out.push_back(box.itemText(i).toStdString());
    return out;
}

TEST(TolmViewerPanel, FiltersByEnvironmentKindAndTextNewestFirst) {
    PanelStore f;
    f.record("c1", exec("make"));
    f.record("c1", CallKind::cd("/work", "/work/src"), TolmEnvironment::host());
    f.record("c1", CallKind::redirect(">", 1, "out.txt", 5, true, "h", "aGVsbG8gUHJldmlldyBvbmx5"),
             TolmEnvironment::container("builder"));
    f.record("c1", CallKind::dropped(4), TolmEnvironment::macVM("Guest"));
    f.record("c2", exec("other-chat"));
    const std::optional<SessionID> c1 = SessionID("c1");
    // Counts the matches for chat c1 only. Five events are recorded, but the one in c2 must not
    // count, so the unfiltered result is 4.
    const auto shown = [&](std::optional<TolmEnvironment> env, std::optional<TolmEvent::Kind> kind,
                           std::string query) {
        return TolmViewerPanel::filtered(f.log(), c1, env, kind, query).size();
    };
    EXPECT_EQ(shown(std::nullopt, std::nullopt, ""), 4u);
    EXPECT_EQ(shown(std::nullopt, std::nullopt, "   "), 4u) << "spaces filter nothing";
    EXPECT_EQ(shown(std::nullopt, std::nullopt, "  MAKE "), 1u) << "trimmed and lower-cased";
    EXPECT_EQ(shown(std::nullopt, std::nullopt, "preview only"), 1u) << "the preview counts";
    EXPECT_EQ(shown(TolmEnvironment::host(), std::nullopt, ""), 1u);
    EXPECT_EQ(shown(std::nullopt, TolmEvent::Kind::dropped, ""), 1u);
    // The filters combine. There is a host event (cd) and an exec event (make), but the exec has
    // no environment, so no event passes both.
    EXPECT_EQ(shown(TolmEnvironment::host(), TolmEvent::Kind::exec, ""), 0u);
    // Without a chat the result is empty, although the log holds events.
    EXPECT_TRUE(TolmViewerPanel::filtered(f.log(), std::nullopt, std::nullopt, std::nullopt, "").empty());
    const std::vector<TolmEvent> all = TolmViewerPanel::filtered(f.log(), c1, std::nullopt, std::nullopt, "");
    EXPECT_EQ(all.front().kind, TolmEvent::Kind::dropped) << "newest first";
    EXPECT_EQ(all.back().kind, TolmEvent::Kind::exec);

    // Agent first, then host, guests and containers; a selection the log forgot stays offered.
    std::vector<std::string> labels;
    for (const TolmEnvironment& e :
         TolmViewerPanel::environments(f.log(), c1, TolmEnvironment::container("zz-gone")))
        labels.push_back(e.label);
    EXPECT_EQ(labels.front(), "Agent");
    EXPECT_EQ(labels[1], "Host");
    // Five choices: agent, host, the VM and the container from the events, plus "zz-gone", which
    // is there only because it was passed as the current selection.
    EXPECT_EQ(labels.size(), 5u);
    // A chat without events still gets one choice, while no chat at all gets none.
    EXPECT_EQ(TolmViewerPanel::environments(f.log(), SessionID("new"), std::nullopt).size(), 1u);
    EXPECT_TRUE(TolmViewerPanel::environments(f.log(), std::nullopt, std::nullopt).empty());
}

TEST(TolmViewerPanel, ShowsClearsAndFollowsTheChatsEvents) {
    PanelStore f;
    f.record("c1", exec("make"));
    f.record("c1", CallKind::cd("/work", "/work/src"), TolmEnvironment::host());
    f.record("c1", CallKind::cmdsub(5, true, "h", "aGVsbG8gd29ybGQ="), TolmEnvironment::linuxVM("Desk"));
    f.record("c1", CallKind::fallback("heredoc", "cat <<EOF"), TolmEnvironment::container("builder"));
    f.record("c1", CallKind::dropped(3));

    for (bool dark : {false, true}) {
        // Declared before the panels, so they are built under this appearance and destroyed before
        // it ends.
        testing::ScopedAppearance appearance(dark);
        const std::string suffix = dark ? "-dark" : "-light";
        TolmViewerPanel none(f.store, nullptr);
        none.resize(560, 320);
        none.show();
        EXPECT_EQ(none.placeholderLabel()->text(), "No chat open");
        EXPECT_FALSE(none.environmentPicker()->isVisibleTo(&none));
        testing::saveViewPNG(none, "TolmViewerPanel/no-chat" + suffix);

        const Session chat = chatNamed("c1");
        TolmViewerPanel panel(f.store, &chat);
        panel.resize(560, 320);
        panel.show();
        EXPECT_EQ(panel.countLabel()->text(), "5");
        EXPECT_EQ(pickerEntries(*panel.kindPicker()).size(), 9u);
        EXPECT_EQ(pickerEntries(*panel.environmentPicker()).front(), "All environments");
        EXPECT_EQ(pickerEntries(*panel.environmentPicker())[1], "Agent");
        testing::saveViewPNG(panel, "TolmViewerPanel/events" + suffix);

        // The events are held in a local vector, so the cmdsub reference stays valid whatever the
        // panel does to its own list in toggle().
        const std::vector<TolmEvent> events = panel.events();
        // Newest first puts dropped at 0, fallback at 1 and cmdsub at 2, so recording another
        // event after it would shift this index.
        const TolmEvent& cmdsub = events[2];
        ASSERT_EQ(cmdsub.kind, TolmEvent::Kind::cmdsub);
        EXPECT_EQ(panel.list()->widget()->findChildren<QToolButton*>("tolmChevron").size(), 1u)
            << "only the event with a preview unfolds";
        panel.toggle(cmdsub);
        EXPECT_EQ(panel.list()->widget()->findChildren<QWidget*>("tolmPreview").size(), 1u);
        testing::saveViewPNG(panel, "TolmViewerPanel/expanded" + suffix);

        panel.setKindFilter(TolmEvent::Kind::exec);
        panel.setQuery("nothing like it");
        EXPECT_EQ(panel.emptyLabel()->text(), "Nothing matches this filter.");
        EXPECT_EQ(panel.countLabel()->text(), "0");
        // The exec filter is still set here. Changing the query alone brings the count from 0 to
        // 1, the "make" event.
        panel.setQuery("MAKE");
        EXPECT_EQ(panel.countLabel()->text(), "1");
        testing::saveViewPNG(panel, "TolmViewerPanel/filtered" + suffix);
        panel.setKindFilter(std::nullopt);
        panel.setQuery("");

        // Another chat: environment and unfolded rows reset, kind, query and following stay.
        panel.setEnvironmentFilter(TolmEnvironment::host());
        panel.setFollow(false);
        const Session other = chatNamed("c2");
        panel.setSession(&other);
        EXPECT_TRUE(panel.expanded().empty());
        EXPECT_EQ(panel.environmentPicker()->currentIndex(), 0);
        EXPECT_FALSE(panel.follow());
        // Chat c2 has no events here, so the text is the one for an empty log and not the one for
        // a filter without matches.
        EXPECT_EQ(panel.emptyLabel()->text(), "No tolm emissions yet.");
        panel.setSession(&chat);
        panel.setFollow(true);
    }

    // Clear: the rows go, the total stays, a later event shows by itself.
    const Session chat = chatNamed("c1");
    TolmViewerPanel panel(f.store, &chat);
    panel.show();
    panel.toggle(panel.events()[2]);
    // Clearing empties the chat's events in the shared store, so it has to come after the loop,
    // where each pass expects five.
    panel.clear();
    EXPECT_TRUE(panel.expanded().empty());
    EXPECT_EQ(panel.countLabel()->text(), "0");
    EXPECT_EQ(panel.emptyLabel()->text(), "No tolm emissions yet.");
    EXPECT_EQ(panel.countLabel()->toolTip(), "0 shown · 5 since launch");
    // The environment choices outlast the cleared events: "All environments", agent, host, the VM
    // and the container make five.
    EXPECT_GE(panel.environmentPicker()->count(), 5);
    f.record("c1", exec("later"));
    EXPECT_TRUE(processEventsUntil([&] { return panel.countLabel()->text() == "1"; }));
}

// The log tells the panel of its chat's events: one turn of the event loop shows them, a burst
// is read once, a hidden panel catches up when it shows, and a panel gone is told nothing.
TEST(TolmViewerPanel, FollowsTheLogsNotificationsWithoutPolling) {
    PanelStore f;
    const Session chat = chatNamed("c1");
    // Held by pointer so that the panel can be destroyed in the middle of the test, while the
    // store and its log live on.
    auto panel = std::make_unique<TolmViewerPanel>(f.store, &chat);
    panel->show();
    EXPECT_EQ(panel->countLabel()->text(), "0");
    for (int i = 0; i < 3; ++i)
        f.record("c1", exec("burst"));
    f.record("c2", exec("elsewhere"));
    EXPECT_EQ(panel->countLabel()->text(), "0") << "nothing is read inside the log's call";
    QApplication::processEvents();
    // Three of the four new events belong to c1; the c2 event must not raise the count.
    EXPECT_EQ(panel->countLabel()->text(), "3");

    panel->hide();
    f.record("c1", exec("while hidden"));
    QApplication::processEvents();
    EXPECT_EQ(panel->countLabel()->text(), "3") << "a hidden panel does no work";
    panel->show();
    // No events are processed after show(), so the panel has to catch up within the call itself: 3
    // shown before plus 1 recorded while hidden.
    EXPECT_EQ(panel->countLabel()->text(), "4");

    f.log().clear(SessionID("c1"));
    QApplication::processEvents();
    EXPECT_EQ(panel->countLabel()->text(), "0") << "a clear elsewhere shows too";

    panel.reset();
    // Nothing is checked after this. The test passes if the log's notification does not reach into
    // the destroyed panel.
    f.record("c1", exec("after"));
    QApplication::processEvents();
}

// Builds a running session's summary. The parent is the direct spawner and the root is the top of
// the tree: w1 has parent s1 but root "root". An empty optional leaves the field unset, as for a
// chat that nobody spawned.
SessionSummary subagentRow(const char* id, const char* title, std::optional<const char*> parent,
                           std::optional<const char*> root, double created) {
    SessionSummary row;
    row.id = SessionID(id);
    row.projectID = ProjectID("web");
    row.title = title;
    row.status = SessionStatus::running;
    if (parent) row.spawnedBySessionID = SessionID(*parent);
    if (root) row.rootSpawnedBySessionID = SessionID(*root);
    row.createdAt = row.updatedAt = Date::fromReferenceSeconds(799990000 + created);
    return row;
}

std::vector<std::string> rowTitles(const SubagentsPanel& panel) {
    std::vector<std::string> out;
    for (SessionRow* row : panel.rows())
        out.push_back(row->input().summary.title);
    return out;
}

TEST(SubagentsPanel, ListsTheSpawnTreeAndOpensARow) {
    PanelStore f;
    SessionSummary remote = subagentRow("s3", "Remote worker", "root", "root", 3);
    // Set before the summaries are handed over, because the list takes a copy of this row. The
    // local one is used again for the isOpen checks at the end.
    remote.hostID = "other-mac";
    f.store->setSummaries({subagentRow("root", "Lead chat", std::nullopt, std::nullopt, 0),
                           subagentRow("s1", "Tests subagent", "root", "root", 1),
                           subagentRow("w1", "Worker of s1", "s1", "root", 2), remote,
                           subagentRow("lone", "No children", std::nullopt, std::nullopt, 4)});
    testing::drainEvents();

    for (bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        const std::string suffix = dark ? "-dark" : "-light";
        const Session root = chatNamed("root");
        SubagentsPanel panel(f.store, f.store->projectRegistry(), f.store->openChat(), &root);
        panel.resize(320, 260);
        panel.show();
        testing::drainEvents();
        EXPECT_EQ(rowTitles(panel),
                  (std::vector<std::string>{"Tests subagent", "Worker of s1", "Remote worker"}));
        // Dividers stand between rows: three rows give 2, and the single row below gives 0.
        EXPECT_EQ(panel.dividerCount(), 2);
        testing::saveViewPNG(panel, "SubagentsPanel/tree" + suffix);

        const Session s1 = chatNamed("s1");
        // This panel is never shown, so its rows have to be there without a show().
        SubagentsPanel child(f.store, f.store->projectRegistry(), f.store->openChat(), &s1);
        // Every spawned row names "root" as its root, so s1 can find w1 only through the direct
        // parent.
        EXPECT_EQ(rowTitles(child), std::vector<std::string>{"Worker of s1"}) << "not a root: its own only";
        EXPECT_EQ(child.dividerCount(), 0);

        const Session lone = chatNamed("lone");
        SubagentsPanel empty(f.store, f.store->projectRegistry(), f.store->openChat(), &lone);
        empty.resize(320, 200);
        empty.show();
        EXPECT_EQ(empty.placeholderLabel()->text(), "No subagents yet");
        testing::saveViewPNG(empty, "SubagentsPanel/empty" + suffix);
        SubagentsPanel none(f.store, f.store->projectRegistry(), f.store->openChat(), nullptr);
        EXPECT_EQ(none.placeholderLabel()->text(), "No chat open");
        EXPECT_TRUE(none.rows().empty());
    }

    // A click opens the row's chat, and the selection follows the open chat and its host.
    const Session root = chatNamed("root");
    // The click changes the open chat of the shared store, so it is kept out of the loop above.
    SubagentsPanel panel(f.store, f.store->projectRegistry(), f.store->openChat(), &root);
    panel.resize(320, 260);
    panel.show();
    testing::drainEvents();
    // Row 1 is "Worker of s1". The click is sent to the widget around the row, not to the row
    // itself.
    QWidget* hit = panel.rows()[1]->parentWidget();
    QTest::mouseClick(hit, Qt::LeftButton);
    EXPECT_TRUE(processEventsUntil([&] { return f.store->openSessionID() == SessionID("w1"); }));
    EXPECT_TRUE(processEventsUntil([&] {
        // The rows are fetched again on each poll, so no row pointer is kept while events are
        // processed. The size check comes first and keeps both indexes in range.
        const std::vector<SessionRow*> rows = panel.rows();
        return rows.size() == 3 && rows[1]->input().isSelected && !rows[2]->input().isSelected;
    }));
    // The id alone is not enough: the remote row counts as open only when the open chat's host
    // matches too. A row without a host matches when no host is given.
    EXPECT_FALSE(SubagentsPanel::isOpen(remote, SessionID("s3"), std::nullopt));
    EXPECT_TRUE(SubagentsPanel::isOpen(remote, SessionID("s3"), std::string("other-mac")));
    EXPECT_TRUE(SubagentsPanel::isOpen(subagentRow("s1", "", {}, {}, 0), SessionID("s1"), std::nullopt));
}

// The workspace's panel host builds both panels for their kinds once it has the store, and
// anew for another chat.
TEST(WorkPanelsHost, BuildsTheSubagentsAndAgentShellPanels) {
    PanelStore f;
    const Session chat = chatNamed("c1");
    PanelHost subagents(PanelInstance::make(PanelKind::subagents), &chat);
    subagents.setStore(f.store, f.store->projectRegistry(), f.store->openChat());
    // ASSERT leaves the test if the panel is missing or of another type, so the cast below is
    // never applied to a null or foreign widget.
    ASSERT_TRUE(qobject_cast<SubagentsPanel*>(subagents.content()));
    EXPECT_EQ(static_cast<SubagentsPanel*>(subagents.content())->placeholderLabel()->text(),
              "No subagents yet");
    subagents.setSession(nullptr);
    // The content is fetched again after the chat changes, because the host may have replaced the
    // panel and an older pointer could dangle.
    ASSERT_TRUE(qobject_cast<SubagentsPanel*>(subagents.content()));
    EXPECT_EQ(static_cast<SubagentsPanel*>(subagents.content())->placeholderLabel()->text(), "No chat open");

    // Takes the opposite path from the host above: it starts without a chat and gets one after the
    // store.
    PanelHost shell(PanelInstance::make(PanelKind::tolmViewer), nullptr);
    shell.setStore(f.store, f.store->projectRegistry(), f.store->openChat());
    ASSERT_TRUE(qobject_cast<TolmViewerPanel*>(shell.content()));
    shell.setSession(&chat);
    auto* viewer = qobject_cast<TolmViewerPanel*>(shell.content());
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->emptyLabel()->text(), "No tolm emissions yet.");
}

} // namespace
} // namespace morvane
