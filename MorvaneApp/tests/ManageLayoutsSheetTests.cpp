/*
 * Drives a live ManageLayoutsSheet over a PanelLayoutStore and, after an action, compares what the
 * store holds with what the rows show. Input arrives as key presses, clicks and menu triggers, and
 * some tests also change the store directly to see the sheet follow it. The sheet re-renders
 * through the Qt event loop, so the rig has to settle between a change and a look at the rows.
 * Each test makes its own rig once the Qt application exists, so no layout carries over to the
 * next test.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <string>
#include <vector>

#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Panels/ManageLayoutsSheet.h"
#include "QtSupport/QtTestSupport.h"

namespace morvane {
namespace {

// The store is built from the settings and the sheet from the store. Members are built in
// declaration order and destroyed in reverse, so these three must keep their order.
struct SheetRig {
    InMemorySettingsStore defaults;
    PanelLayoutStore store{defaults};
    ManageLayoutsSheet sheet{store, testing::qtMainExecutor(),
                             AppPalette::make(ColorVisionMode::standard, false)};

    // Shown at once, because the tests later use isVisible() to tell whether a key press closed
    // the sheet.
    SheetRig() { sheet.show(); }

    // Lets the sheet follow the store.
    void settle() {
        // The posted re-render, and what it posts in turn.
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }
    // Keeps the store's own order, so a comparison with this list checks the order of the layouts
    // as well as their names.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const PanelLayout& layout : store.saved())
            out.push_back(layout.name);
        return out;
    }
    // Saves by the Return key, not by the button. What gets saved is the store's working
    // arrangement at that moment, so call arrange() first when the panels matter.
    void saveAs(const QString& text) {
        sheet.newNameField()->setFocus();
        sheet.newNameField()->setText(text);
        QTest::keyClick(sheet.newNameField(), Qt::Key_Return);
        settle();
    }
    // The item is a position in the row's menu: 0 starts a rename and 1 deletes the layout. The
    // action is triggered directly, without the menu being opened.
    void menuItem(std::size_t row, int item) {
        sheet.rows().at(row).more->menu()->actions().at(item)->trigger();
        settle();
        settle();
    }
    // Replaces the working panels instead of adding to them. For example, arrange(1, 2) gives one
    // editor and two terminals, which a saved row sums up as "1 left · 2 bottom", while arrange(0,
    // 0) gives "Just chat".
    void arrange(std::size_t left, std::size_t bottom) {
        store.clearPanels();
        for (std::size_t i = 0; i < left; ++i)
            store.add(PanelKind::editor, PanelSlot::left);
        for (std::size_t i = 0; i < bottom; ++i)
            store.add(PanelKind::terminal, PanelSlot::bottom);
    }
};

TEST(ManageLayoutsSheet, TheSaveBarSavesTrimmedNamesAndReplacesByLetterCase) {
    testing::ensureQtApplication();
    SheetRig rig;
    EXPECT_TRUE(rig.sheet.showsEmptyState());
    EXPECT_EQ(rig.sheet.size(), QSize(460, 420));
    testing::saveViewPNG(rig.sheet, "panels/manage-layouts-empty");

    // Button and Return key are separate ways to save, so blank input is tried on both.
    for (const char* blank : {"", "   ", " \t "}) {
        rig.sheet.newNameField()->setText(blank);
        EXPECT_FALSE(rig.sheet.saveButton()->isEnabled()) << "'" << blank << "'";
        QTest::keyClick(rig.sheet.newNameField(), Qt::Key_Return);
        EXPECT_TRUE(rig.store.saved().empty());
        EXPECT_EQ(rig.sheet.newNameField()->text(), blank) << "the field keeps its text";
    }
    EXPECT_TRUE(rig.sheet.isVisible()) << "Return in the field is not Done";

    rig.arrange(1, 2);
    rig.sheet.newNameField()->setText("  Review  ");
    EXPECT_TRUE(rig.sheet.saveButton()->isEnabled());
    QTest::mouseClick(rig.sheet.saveButton(), Qt::LeftButton);
    rig.settle();
    EXPECT_EQ(rig.names(), std::vector<std::string>{"Review"});
    EXPECT_TRUE(rig.sheet.newNameField()->text().isEmpty());
    // These two stop the test on failure, since the lines after them index the first row.
    ASSERT_FALSE(rig.sheet.showsEmptyState());
    ASSERT_EQ(rig.sheet.rows().size(), 1u);
    EXPECT_EQ(rig.sheet.rows()[0].name->text(), "Review");
    EXPECT_EQ(rig.sheet.rows()[0].summary->text(), QString::fromUtf8("1 left \u00B7 2 bottom"));
    // With plain text, a name that contains tags is shown as typed and not rendered as markup.
    EXPECT_EQ(rig.sheet.rows()[0].name->textFormat(), Qt::PlainText);

    // "REVIEW" differs from "Review" only in letter case, so saving it overwrites the same layout:
    // the id and the default mark stay, while the spelling and the panels change.
    const PanelLayoutID reviewID = rig.store.saved()[0].id;
    rig.store.setDefault(reviewID);
    rig.arrange(0, 0);
    rig.saveAs("REVIEW");
    ASSERT_EQ(rig.store.saved().size(), 1u);
    EXPECT_EQ(rig.store.saved()[0].id, reviewID);
    EXPECT_EQ(rig.store.defaultLayoutID(), reviewID);
    EXPECT_EQ(rig.sheet.rows()[0].name->text(), "REVIEW");
    EXPECT_EQ(rig.sheet.rows()[0].summary->text(), "Just chat");

    rig.saveAs("Wide");
    EXPECT_EQ(rig.names(), (std::vector<std::string>{"REVIEW", "Wide"}));
    EXPECT_EQ(rig.sheet.rows().size(), 2u);
}

TEST(ManageLayoutsSheet, TheHouseMovesOrClearsTheDefaultAndDeletingTheDefaultLeavesNone) {
    testing::ensureQtApplication();
    SheetRig rig;
    rig.saveAs("A");
    rig.arrange(2, 0);
    rig.saveAs("B");
    // This change bypasses the sheet, so the tooltips are right only after the rig has settled.
    rig.store.setDefault(rig.store.saved()[0].id);
    rig.settle();
    EXPECT_EQ(rig.sheet.rows()[0].house->toolTip(), "This is the default layout");
    EXPECT_EQ(rig.sheet.rows()[1].house->toolTip(), "Make this the default layout");

    QTest::mouseClick(rig.sheet.rows()[1].house, Qt::LeftButton);
    rig.settle();
    EXPECT_EQ(rig.store.defaultLayoutID(), rig.store.saved()[1].id);
    EXPECT_EQ(rig.sheet.rows()[0].house->toolTip(), "Make this the default layout");
    EXPECT_EQ(rig.sheet.rows()[1].house->toolTip(), "This is the default layout");
    testing::saveViewPNG(rig.sheet, "panels/manage-layouts-default-b");

    // A click on the house of the current default clears it, so the button works as a toggle.
    QTest::mouseClick(rig.sheet.rows()[1].house, Qt::LeftButton);
    rig.settle();
    EXPECT_FALSE(rig.store.defaultLayoutID());
    EXPECT_EQ(rig.sheet.rows()[1].house->toolTip(), "Make this the default layout");

    QTest::mouseClick(rig.sheet.rows()[0].house, Qt::LeftButton);
    rig.settle();
    ASSERT_EQ(rig.store.defaultLayoutID(), rig.store.saved()[0].id);
    // The deleted layout is the default, and the mark does not pass on to B. B then moves up to
    // row 0, which is why the same call works again below.
    rig.menuItem(0, 1);
    EXPECT_EQ(rig.names(), std::vector<std::string>{"B"});
    EXPECT_FALSE(rig.store.defaultLayoutID());
    rig.menuItem(0, 1);
    EXPECT_TRUE(rig.sheet.showsEmptyState());
}

TEST(ManageLayoutsSheet, RenameIgnoresBlankNamesTrimsTypedOnesAndMovesBetweenRows) {
    testing::ensureQtApplication();
    SheetRig rig;
    rig.saveAs("First");
    rig.saveAs("Second");

    rig.menuItem(0, 0);
    ASSERT_TRUE(rig.sheet.rows()[0].rename);
    EXPECT_EQ(rig.sheet.rows()[0].rename->text(), "First");
    // This leaves the field empty, so Return ends the rename and the old name stays.
    rig.sheet.rows()[0].rename->selectAll();
    QTest::keyClick(rig.sheet.rows()[0].rename, Qt::Key_Backspace);
    QTest::keyClick(rig.sheet.rows()[0].rename, Qt::Key_Return);
    rig.settle();
    EXPECT_EQ(rig.names(), (std::vector<std::string>{"First", "Second"}));
    EXPECT_FALSE(rig.sheet.renamingID());
    EXPECT_FALSE(rig.sheet.rows()[0].rename);
    EXPECT_TRUE(rig.sheet.isVisible()) << "Return in the rename field is not Done";

    // Typed text in one row is dropped when another row is renamed.
    rig.menuItem(0, 0);
    QTest::keyClicks(rig.sheet.rows()[0].rename, " dropped");
    rig.menuItem(1, 0);
    EXPECT_FALSE(rig.sheet.rows()[0].rename);
    ASSERT_TRUE(rig.sheet.rows()[1].rename);
    // A rename in progress survives another action in the sheet.
    rig.sheet.rows()[1].rename->clear();
    QTest::keyClicks(rig.sheet.rows()[1].rename, "  Renamed  ");
    // The click on the other row changes the default and makes the sheet render again. The
    // half-typed name must come through with its outer spaces, as trimming waits for Return.
    QTest::mouseClick(rig.sheet.rows()[0].house, Qt::LeftButton);
    rig.settle();
    ASSERT_TRUE(rig.sheet.rows()[1].rename);
    EXPECT_EQ(rig.sheet.rows()[1].rename->text(), "  Renamed  ");
    testing::saveViewPNG(rig.sheet, "panels/manage-layouts-renaming");
    QTest::keyClick(rig.sheet.rows()[1].rename, Qt::Key_Return);
    rig.settle();
    EXPECT_EQ(rig.names(), (std::vector<std::string>{"First", "Renamed"}));
    EXPECT_EQ(rig.sheet.rows()[1].name->text(), "Renamed");

    // Deleting the row being renamed ends the rename with it.
    rig.menuItem(1, 0);
    rig.menuItem(1, 1);
    // A leftover id here would name a layout that is gone.
    EXPECT_FALSE(rig.sheet.renamingID());
    EXPECT_EQ(rig.sheet.rows().size(), 1u);
}

TEST(ManageLayoutsSheet, ApplyKeepsTheSheetOpenAndReturnElsewhereIsDone) {
    testing::ensureQtApplication();
    SheetRig rig;
    rig.arrange(1, 2);
    rig.saveAs("Review");
    const PanelLayout saved = rig.store.saved()[0];
    // With the working panels emptied, the match below can only come from Apply.
    rig.arrange(0, 0);

    QTest::mouseClick(rig.sheet.rows()[0].apply, Qt::LeftButton);
    rig.settle();
    // The match is about the arrangement and not the id, as the next check shows.
    EXPECT_TRUE(rig.store.matchesWorking(saved));
    EXPECT_NE(rig.store.working().id, saved.id) << "a copy, not the saved layout";
    EXPECT_EQ(rig.store.saved()[0].name, saved.name);
    EXPECT_EQ(rig.store.saved()[0].id, saved.id);
    EXPECT_TRUE(rig.sheet.isVisible());

    rig.sheet.doneButton()->setFocus();
    // Return goes to the sheet itself here, so it accepts the dialog, whereas in a name field it
    // leaves the sheet open.
    QTest::keyClick(&rig.sheet, Qt::Key_Return);
    EXPECT_FALSE(rig.sheet.isVisible());
    EXPECT_EQ(rig.sheet.result(), QDialog::Accepted);
}

} // namespace
} // namespace morvane
