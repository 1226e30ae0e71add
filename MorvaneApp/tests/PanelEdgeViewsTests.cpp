/*
 * Drives a resize handle and an edge rail, each alone in a small host window, with synthetic mouse
 * and drag events. A rig builds the widget and records what its callbacks report; the tests
 * compare those records, the widget's state and some painted pixels with what they expect. A
 * handle's step goes to the layout store in memory and comes back as the handle's value, and the
 * end of the drag asks for one write to settings. A rail is tinted when a panel drag enters, and a
 * drop clears the tint and hands on at most the first panel.
 */
#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <string>
#include <vector>

#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Panels/EdgeRail.h"
#include "Panels/PanelDragMimeData.h"
#include "Panels/ResizeHandle.h"
#include "QtSupport/CountingSettingsStore.h"
#include "QtSupport/PanelDragFormat.h"
#include "QtSupport/QtTestSupport.h"
#include "Theme/ThemeQt.h"

namespace morvane {
namespace {

using testing::panelFormat;

using testing::CountingDefaults;

// The switch names the three slots and has no default; bottom leaves it for the last return, so
// there is a value on every path.
double storedSize(const PanelLayout& layout, PanelSlot slot) {
    switch (slot) {
    case PanelSlot::left:
        return layout.leftWidth;
    case PanelSlot::right:
        return layout.rightWidth;
    case PanelSlot::bottom:
        break;
    }
    return layout.bottomHeight;
}

// A handle wired to the store as the workspace wires it: each step stored in memory and given
// back to the handle, the commit written.
struct HandleRig {
    // The order of these members matters. The store is built on defaults, and destruction runs
    // backwards, so host deletes its child, the handle, before the store that the handle's
    // callbacks use is gone.
    CountingDefaults defaults;
    PanelLayoutStore store{defaults};
    QWidget host;
    ResizeHandle* handle = nullptr;
    PanelSlot slot;
    std::vector<double> reported;
    int commits = 0;

    HandleRig(PanelSlot slot, double value, ResizeRange range) : slot(slot) {
        PanelLayout working = store.working();
        // The three sizes get the same value, so the rig starts from it whichever slot it serves.
        working.leftWidth = working.rightWidth = working.bottomHeight = value;
        store.setWorking(working);
        // The sign turns pointer movement into growth: 40 to the left widens a right column of 280
        // to 320, and 100 up raises a bottom row of 240 to 340.
        const RegionHandle how = regionHandle(slot);
        handle = new ResizeHandle(
            how.axis, how.sign, value, range,
            [this](double size) {
                reported.push_back(size);
                // The lambda captures this alone, so the slot must be the member; a bare name
                // would mean the constructor's parameter, which isn't captured.
                store.setWorkingSize(this->slot, size);
                // This changes the handle's value in the middle of a drag. The handle counts from
                // base(), the size the drag began with, so the movement isn't added twice.
                handle->setValue(storedSize(store.working(), this->slot));
            },
            [this] {
                ++commits;
                store.persistWorking();
            },
            &host);
        // Two equal fillers hold the handle in the middle. They don't follow the stored size, so
        // the handle stays where it is during a drag and offsets in its own coordinates are
        // enough.
        if (how.axis == ResizeAxis::horizontal) {
            auto* row = new QHBoxLayout(&host);
            row->setContentsMargins(0, 0, 0, 0);
            row->addWidget(new QWidget(&host), 1);
            row->addWidget(handle);
            row->addWidget(new QWidget(&host), 1);
        } else {
            auto* column = new QVBoxLayout(&host);
            column->setContentsMargins(0, 0, 0, 0);
            column->addWidget(new QWidget(&host), 1);
            column->addWidget(handle);
            column->addWidget(new QWidget(&host), 1);
        }
        host.resize(400, 300);
        host.show();
        // Drops whatever was recorded while the rig was set up, so a test counts the writes of its
        // own drags.
        defaults.writes.clear();
    }

    QPoint middle() const { return handle->rect().center(); }
    // Presses in the middle, moves through the offsets, releases at the last.
    void drag(const std::vector<QPoint>& offsets) {
        QTest::mousePress(handle, Qt::LeftButton, {}, middle());
        for (const QPoint& offset : offsets)
            QTest::mouseMove(handle, middle() + offset);
        // offsets must hold at least one point, as back() on an empty vector is undefined. The
        // release repeats the last position and isn't expected to report a further size.
        QTest::mouseRelease(handle, Qt::LeftButton, {}, middle() + offsets.back());
    }
    double stored() const { return storedSize(store.working(), slot); }
};

TEST(ResizeHandle, ADragStoresEachStepInMemoryAndWritesOnceAtTheEnd) {
    testing::ensureQtApplication();
    struct Case {
        const char* what;
        PanelSlot slot;
        double value;
        ResizeRange range;
        QPoint movement;
        double expected;
    };
    // Expected is the starting size plus the signed movement, held to the range: 280 + 300 = 580
    // gives 500, 280 - 200 = 80 gives 160, and a stored 90 + 10 = 100 is raised to 160.
    const std::vector<Case> cases = {
        {"left, 50 right", PanelSlot::left, 280, {160, 500}, {50, 0}, 330},
        {"left, 300 right", PanelSlot::left, 280, {160, 500}, {300, 0}, 500},
        {"left, 200 left", PanelSlot::left, 280, {160, 500}, {-200, 0}, 160},
        {"right, 40 left", PanelSlot::right, 280, {160, 500}, {-40, 0}, 320},
        {"bottom, 100 up", PanelSlot::bottom, 240, {120, 420}, {0, -100}, 340},
        {"bottom, sideways only", PanelSlot::bottom, 240, {120, 420}, {70, 0}, 240},
        {"a stored size under the range", PanelSlot::left, 90, {160, 500}, {10, 0}, 160},
    };
    for (const Case& c : cases) {
        HandleRig rig(c.slot, c.value, c.range);
        // Two moves per drag, for example 25 and then 50, so two reports are due. A clamped or
        // sideways drag reports twice as well, even when the size stays at 240.
        const QPoint half(c.movement.x() / 2, c.movement.y() / 2);
        rig.drag({half, c.movement});
        ASSERT_EQ(rig.reported.size(), 2u) << c.what;
        EXPECT_DOUBLE_EQ(rig.reported.back(), c.expected) << c.what;
        EXPECT_DOUBLE_EQ(rig.stored(), c.expected) << c.what;
        EXPECT_EQ(rig.commits, 1) << c.what;
        // One entry in the list shows that neither step wrote to settings and that the release did
        // so once.
        EXPECT_EQ(rig.defaults.writes, std::vector<std::string>{"morvane.panels.working"}) << c.what;
        // An empty base means the drag is over, so the next one takes its own starting size.
        EXPECT_FALSE(rig.handle->base()) << c.what;
        // What was written is what a restart reads.
        PanelLayoutStore reread(rig.defaults.inner);
        EXPECT_DOUBLE_EQ(storedSize(reread.working(), c.slot), c.expected) << c.what;
    }
}

TEST(ResizeHandle, TheWholeMovementCountsFromTheSizeAtTheFirstStep) {
    testing::ensureQtApplication();
    HandleRig rig(PanelSlot::left, 280, {160, 500});
    QTest::mousePress(rig.handle, Qt::LeftButton, {}, rig.middle());
    QTest::mouseMove(rig.handle, rig.middle() + QPoint(30, 0));
    QTest::mouseMove(rig.handle, rig.middle() + QPoint(60, 0));
    EXPECT_TRUE(rig.defaults.writes.empty()) << "nothing written while dragging";
    EXPECT_EQ(rig.handle->base(), 280);
    QTest::mouseMove(rig.handle, rig.middle() + QPoint(40, 0));
    QTest::mouseRelease(rig.handle, Qt::LeftButton, {}, rig.middle() + QPoint(40, 0));
    // Each report is 280 plus the offset from the press: 30, 60 and 40 give 310, 340 and 320.
    // Adding the offsets to the latest size would give 310, 370 and 410.
    EXPECT_EQ(rig.reported, (std::vector<double>{310, 340, 320}));

    // The second drag starts from the size the first left.
    rig.reported.clear();
    rig.drag({{10, 0}});
    // 320 from the first drag, plus 10. The commits and writes checked below run on from that
    // drag, hence two.
    EXPECT_EQ(rig.reported, std::vector<double>{330});
    EXPECT_EQ(rig.commits, 2);
    EXPECT_EQ(rig.defaults.writes.size(), 2u);
    testing::saveViewPNG(rig.host, "panels/resize-handle-horizontal");
}

TEST(ResizeHandle, AClickWithoutMovementReportsNothing) {
    testing::ensureQtApplication();
    HandleRig rig(PanelSlot::bottom, 240, {120, 420});
    QTest::mouseClick(rig.handle, Qt::LeftButton, {}, rig.middle());
    // Under a point of movement is still a click.
    QTest::mousePress(rig.handle, Qt::LeftButton, {}, rig.middle());
    QTest::mouseRelease(rig.handle, Qt::LeftButton, {}, rig.middle());
    EXPECT_TRUE(rig.reported.empty());
    // The commit depends on a step having been reported, so a press and release in one place
    // leaves the settings untouched.
    EXPECT_EQ(rig.commits, 0);
    EXPECT_TRUE(rig.defaults.writes.empty());
    EXPECT_EQ(rig.handle->cursor().shape(), Qt::SizeVerCursor);
    testing::saveViewPNG(rig.host, "panels/resize-handle-vertical");
}

// An edge rail, 12 thick, lying along its own edge of a small window, with the kinds picked from
// its menu and the drags dropped on it kept in separate lists.
struct RailRig {
    QWidget host;
    EdgeRail* rail = nullptr;
    std::vector<PanelKind> added;
    std::vector<PanelDrag> dropped;

    explicit RailRig(PanelSlot slot) {
        rail = new EdgeRail(
            slot, 12, [this](PanelKind kind) { added.push_back(kind); },
            [this](PanelDrag drag) { dropped.push_back(drag); },
            AppPalette::make(ColorVisionMode::standard, false), &host);
        auto* layout = railIsVertical(slot) ? static_cast<QBoxLayout*>(new QHBoxLayout(&host))
                                            : static_cast<QBoxLayout*>(new QVBoxLayout(&host));
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(rail);
        layout->addStretch(1);
        // The stretch after the rail takes the spare room. Reversing the direction puts the rail
        // at the right or bottom edge with the same order of calls.
        if (slot == PanelSlot::right) layout->setDirection(QBoxLayout::RightToLeft);
        if (slot == PanelSlot::bottom) layout->setDirection(QBoxLayout::BottomToTop);
        host.resize(railIsVertical(slot) ? 80 : 240, railIsVertical(slot) ? 200 : 60);
        host.show();
    }

    bool enter(QMimeData& data) {
        // sendEvent returns after the handler has run, so the event can live on the stack and its
        // accepted flag then holds the rail's answer.
        QDragEnterEvent event(rail->rect().center(), Qt::MoveAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(rail, &event);
        return event.isAccepted();
    }
    bool drop(QMimeData& data) {
        QDropEvent event(QPointF(rail->rect().center()), Qt::MoveAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(rail, &event);
        return event.isAccepted();
    }
    // grab() paints the rail at the time of the call, so the colour shows its present state
    // without waiting for the screen.
    QColor pixel(QPoint at) { return rail->grab().toImage().pixelColor(at); }
};

TEST(EdgeRail, DropsTakeTheFirstPanelAndRefuseAnythingElse) {
    testing::ensureQtApplication();
    const std::string editor = R"({"kind":"editor"})";
    const PanelInstance placed = PanelInstance::make(PanelKind::terminal);
    const std::string terminal = *jsonText(PanelDrag::of(placed));
    struct Case {
        const char* what;
        std::function<void(QMimeData&)> fill;
        bool entered;
        std::vector<PanelDrag> dropped;
    };
    // Entering is judged by the format alone, so bad JSON and an empty list still tint the rail.
    // The payload counts at the drop, which is where those two are refused.
    const std::vector<Case> cases = {
        {"one panel",
         [&](QMimeData& d) { d.setData(panelFormat, QByteArray::fromStdString(terminal)); },
         true,
         {PanelDrag::of(placed)}},
        {"two panels: the first",
         [&](QMimeData& d) {
             d.setData(panelFormat, QByteArray::fromStdString("[" + editor + "," + terminal + "]"));
         },
         true,
         {PanelDrag{std::nullopt, PanelKind::editor}}},
        {"bad JSON", [](QMimeData& d) { d.setData(panelFormat, QByteArrayLiteral("{\"kind\":")); }, true, {}},
        {"an empty list", [](QMimeData& d) { d.setData(panelFormat, QByteArrayLiteral("[]")); }, true, {}},
        {"a foreign format",
         [&](QMimeData& d) {
             d.setData(QStringLiteral("application/json"), QByteArray::fromStdString(editor));
         },
         false,
         {}},
        {"plain text", [&](QMimeData& d) { d.setText(QString::fromStdString(editor)); }, false, {}},
    };
    for (const Case& c : cases) {
        RailRig rig(PanelSlot::left);
        QMimeData data;
        c.fill(data);
        EXPECT_EQ(rig.enter(data), c.entered) << c.what;
        EXPECT_EQ(rig.rail->targeted(), c.entered) << c.what;
        // An empty expected list stands for a refusal too: the event must stay unaccepted and the
        // callback must not run.
        EXPECT_EQ(rig.drop(data), !c.dropped.empty()) << c.what;
        EXPECT_EQ(rig.dropped, c.dropped) << c.what;
        EXPECT_FALSE(rig.rail->targeted()) << c.what << ": the tint goes with the drop";
    }
}

TEST(EdgeRail, TheTintAndCapsuleFollowTheDragAndThePointer) {
    testing::ensureQtApplication();
    RailRig rig(PanelSlot::left);
    const QColor accent = qColor(AppPalette::make(ColorVisionMode::standard, false).accent);
    // A point outside the capsule, so it shows the rail's background and any tint, while the
    // centre shows the capsule's own colour.
    const QPoint corner(3, 3);
    const QPoint capsule = rig.rail->rect().center();
    const QColor restCorner = rig.pixel(corner);
    const QColor restCapsule = rig.pixel(capsule);
    testing::saveViewPNG(rig.host, "panels/edge-rail-left-rest");

    const QPointF at(capsule);
    QEnterEvent enter(at, at, QPointF(rig.rail->mapToGlobal(capsule)));
    QApplication::sendEvent(rig.rail, &enter);
    EXPECT_TRUE(rig.rail->hovering());
    // The names compare eight bits a channel, alpha included. QColor's own == also looks at the
    // colour spec and 16-bit values, which can differ for a colour read back from an image.
    EXPECT_EQ(rig.pixel(capsule).name(QColor::HexArgb), accent.name(QColor::HexArgb))
        << "the accent at full opacity";
    EXPECT_EQ(rig.pixel(corner), restCorner) << "no tint for a hover";
    testing::saveViewPNG(rig.host, "panels/edge-rail-left-hover");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(rig.rail, &leave);
    EXPECT_FALSE(rig.rail->hovering());
    EXPECT_EQ(rig.pixel(capsule), restCapsule);

    auto data = panelDragMimeData(PanelDrag{std::nullopt, PanelKind::editor});
    ASSERT_TRUE(rig.enter(*data));
    EXPECT_NE(rig.pixel(corner), restCorner) << "the whole rail is tinted";
    testing::saveViewPNG(rig.host, "panels/edge-rail-left-targeted");
    QDragLeaveEvent dragLeave;
    QApplication::sendEvent(rig.rail, &dragLeave);
    EXPECT_FALSE(rig.rail->targeted());
    EXPECT_EQ(rig.pixel(corner), restCorner);

    RailRig bottom(PanelSlot::bottom);
    ASSERT_TRUE(bottom.enter(*data));
    testing::saveViewPNG(bottom.host, "panels/edge-rail-bottom-targeted");
    RailRig right(PanelSlot::right);
    testing::saveViewPNG(right.host, "panels/edge-rail-right-rest");
    EXPECT_EQ(bottom.rail->height(), 12);
    EXPECT_EQ(right.rail->width(), 12);
}

TEST(EdgeRail, ItsMenuAddsAnyKindInKindOrder) {
    testing::ensureQtApplication();
    RailRig rig(PanelSlot::right);
    EXPECT_EQ(rig.rail->toolTip(), "Drop a panel here, or click to add one");
    EXPECT_EQ(rig.rail->popupMode(), QToolButton::InstantPopup);
    const auto actions = rig.rail->kindMenu()->actions();
    ASSERT_EQ(actions.size(), 6);
    QStringList titles;
    for (QAction* action : actions)
        titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Files", "Editor", "Terminal", "VM Monitor", "Subagents", "Tolm Viewer"}));
    // Picked by index, so the check of the titles above is what makes 2 the terminal and 0 the
    // file explorer. The kinds arrive in the order of the clicks, not of the menu.
    actions[2]->trigger();
    actions[0]->trigger();
    EXPECT_EQ(rig.added, (std::vector{PanelKind::terminal, PanelKind::fileExplorer}));
    EXPECT_TRUE(rig.dropped.empty());
}

} // namespace
} // namespace morvane
