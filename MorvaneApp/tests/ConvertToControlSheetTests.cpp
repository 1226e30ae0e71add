// The Control conversion sheet as the user sees and uses it, and the project menu entry that
// opens it: the two ways, the location it shows, the container-service warning that follows the
// setting live, and the one store operation a "Convert" starts before the sheet closes.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ConvertToControlForm.h"
#include "MorvaneAppRules/RootViewState.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "QtSupport/ShellTestRig.h"
#include "QtSupport/SidebarTestSupport.h"
#include "RootView/ProjectHeader.h"
#include "Support/ScopedHome.h"
#include "Views/ConvertToControlSheet.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
namespace form = ConvertToControlForm;
using testing::ShellTestRig;

// Checks the texts alone, with no sheet or store. The control folder is passed in, so the expected
// paths do not depend on the machine.
TEST(ConvertToControlForm, TheLocationNamesTheFoldersLastComponentInTheControlFolder) {
    struct Case {
        const char* root;
        const char* expected;
    };
    // The second root ends in a slash, where a plain split at the last slash would give an empty
    // name; it must give the same location as the first. The third shows that the folders in
    // between are dropped.
    const Case cases[] = {
        {"/work/my-app", "New location: /home/u/.morvane/control/my-app"},
        {"/work/my-app/", "New location: /home/u/.morvane/control/my-app"},
        {"/work/nested/deep/tool", "New location: /home/u/.morvane/control/tool"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(form::newLocation("/home/u/.morvane/control", c.root), c.expected) << c.root;
    EXPECT_NE(form::explanation(true), form::explanation(false));
    EXPECT_TRUE(form::explanation(true).starts_with("Clones the repo into Morvane Control"));
    EXPECT_TRUE(form::explanation(false).starts_with("Relocates the whole repository"));
    // A backward search from position 0 can match only at the very start, so a result of 0 means
    // the subtitle begins with this text. What follows it is left open.
    EXPECT_EQ(form::subtitle("Web").rfind("Bring \u201cWeb\u201d under Morvane Control", 0), 0u);
}

// Gives each test a real Git repository, registered as a project in a loaded store, so that a
// conversion can run to its end.
class ConvertToControlSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stored before the rig is built and loaded, so the project is there when the store comes
        // up.
        project = rig.storeProject("p1", "my-app");
        source = project.rootPath;
        GitRunner git;
        git.checked({"init", "-q", "-b", "trunk"}, source.string());
        // The -c options supply an identity, so the commit does not depend on the machine's Git
        // settings. It is empty because no files are needed, but it gives the branch a first
        // commit; after init alone the branch has none.
        git.checked({"-c", "user.name=Test", "-c", "user.email=test@localhost", "commit", "-q",
                     "--allow-empty", "-m", "first"},
                    source.string());
        rig.build();
        rig.load();
    }
    void TearDown() override {
        // The sheet was built with shares of the rig's store, so it is destroyed before the rig is
        // taken down.
        sheet.reset();
        rig.tearDown();
    }
    // Takes the project as an argument so that a test can present another one than the fixture's.
    // A second call replaces the sheet of the first.
    void open(const Project& p) {
        sheet = std::make_unique<ConvertToControlSheet>(
            rig.sharedStore(), storeOwned(rig.sharedStore(), rig.store().projectRegistry()), defaults, p);
        sheet->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
    }
    QString expectedLocation() const {
        return QString::fromStdString("New location: " + (home.control() / "my-app").string());
    }

    // Members are built from the top down, so the scoped home is in place before the rig and
    // outlasts it. The defaults read the rig's settings and therefore come after it.
    testing::ScopedHome home;
    ShellTestRig rig;
    UserDefaults defaults{rig.settings};
    fs::path source;
    Project project;
    std::unique_ptr<ConvertToControlSheet> sheet;
};

TEST_F(ConvertToControlSheetTest, TheWarningAndTheButtonFollowTheContainerServiceWhileTheSheetIsOpen) {
    // Opened without touching the setting, which shows that the service counts as off until it is
    // turned on.
    open(project);
    EXPECT_TRUE(sheet->keepOriginal()) << "each presentation starts on Keep my copy";
    EXPECT_TRUE(sheet->segment(true)->isChecked());
    EXPECT_TRUE(sheet->serviceWarning()->isVisible());
    EXPECT_EQ(sheet->serviceWarning()->text().toStdString(), form::serviceWarning);
    EXPECT_FALSE(sheet->convertButton()->isEnabled());
    EXPECT_EQ(sheet->locationText(), expectedLocation());
    testing::saveViewPNG(*sheet, "ConvertToControl/service-off");

    // Turned on elsewhere, the sheet follows without being opened again.
    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    // No events are processed between the change and this check, so the sheet has to update within
    // the call to set().
    EXPECT_FALSE(sheet->serviceWarning()->isVisible());
    EXPECT_TRUE(sheet->convertButton()->isEnabled());
    EXPECT_TRUE(sheet->convertButton()->isDefault()) << "Return converts";
    testing::saveViewPNG(*sheet, "ConvertToControl/keep-my-copy");

    // The other way changes the explanation only.
    const QString keepText = sheet->explanationLabel()->text();
    // The argument is the value that keepOriginal() takes: segment(true) keeps the copy,
    // segment(false) moves the folder.
    QTest::mouseClick(sheet->segment(false), Qt::LeftButton);
    EXPECT_FALSE(sheet->keepOriginal());
    EXPECT_NE(sheet->explanationLabel()->text(), keepText);
    EXPECT_EQ(sheet->explanationLabel()->text().toStdString(), form::explanation(false));
    EXPECT_EQ(sheet->locationText(), expectedLocation());
    testing::saveViewPNG(*sheet, "ConvertToControl/move-it-in");

    defaults.set(ContainerServiceSettings::serviceEnabledKey, false);
    EXPECT_TRUE(sheet->serviceWarning()->isVisible());
    EXPECT_FALSE(sheet->convertButton()->isEnabled());

    // Cancel closes and starts nothing.
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Rejected);
    // Gives an operation started by mistake time to show up in the store. Checked right after the
    // click, the counts could look right too early.
    testing::processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.store().projects().size(), 1u);
    EXPECT_TRUE(rig.store().moves().empty());
}

TEST_F(ConvertToControlSheetTest, KeepMyCopyClosesAtOnceAndTheStoreClonesBesideTheOriginal) {
    // Set before the sheet opens, so the button is enabled from the start; a click on a disabled
    // one would do nothing.
    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    open(project);
    QTest::mouseClick(sheet->convertButton(), Qt::LeftButton);
    // The event loop has not run since the click, so the sheet must close within the click itself
    // and not on the store's reply.
    EXPECT_FALSE(sheet->isVisible()) << "closed before the store has answered";
    EXPECT_EQ(sheet->result(), QDialog::Accepted);

    ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().projects().size() == 2; }))
        << rig.store().lastError().value_or("");
    // The new project may be listed while its move is still recorded, so the end of the move is
    // awaited separately before the files are checked.
    ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().moves().empty(); }));
    EXPECT_EQ(rig.store().lastError(), std::nullopt);
    EXPECT_EQ(rig.store().project(project.id)->rootPath, source.string()) << "the original stays";
    // A .git in both places, here and in the check below, tells a clone from a move, which would
    // leave one.
    EXPECT_TRUE(fs::exists(home.control() / "my-app" / ".git"));
    EXPECT_TRUE(fs::exists(source / ".git"));
}

TEST_F(ConvertToControlSheetTest, ARefusalComesFromTheStoreAfterTheSheetHasClosed) {
    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    // A repository inside the control folder counts as converted already, which is what makes the
    // store refuse it.
    const fs::path managed = home.control() / "managed";
    fs::create_directories(managed);
    GitRunner().checked({"init", "-q", "-b", "main"}, managed.string());
    // A copy of the fixture's project with its own id, so the update adds a second entry beside
    // p1. That is why the count below is 2 before and after the refusals.
    Project controlled = project;
    controlled.id = ProjectID("p2");
    controlled.name = "Managed";
    controlled.rootPath = managed.string();
    rig.run(rig.sharedStore()->projectRegistry().updateProject(controlled));

    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "keep my copy" : "move it in");
        // Clears the first round's error. Otherwise the wait in the second round would end at once
        // on the old text, and a missing refusal would go unnoticed.
        rig.store().setLastError(std::nullopt);
        open(controlled);
        sheet->setKeepOriginal(keep);
        QTest::mouseClick(sheet->convertButton(), Qt::LeftButton);
        EXPECT_FALSE(sheet->isVisible());
        ASSERT_TRUE(testing::processEventsUntil([&] { return rig.store().lastError().has_value(); }));
        EXPECT_EQ(rig.store().lastError(), "\u201cManaged\u201d is already a Morvane Control repo.");
        // Still the same two projects: neither way left a new entry behind.
        EXPECT_EQ(rig.store().projects().size(), 2u);
    }
}

TEST_F(ConvertToControlSheetTest, TheProjectMenuOffersTheConversionAndOpensItsSheet) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Declared before the column, which owns the header as its child, so the state outlives the
    // header that was given it.
    RootViewState state;
    testing::SidebarBackdrop column;
    auto* layout = new QVBoxLayout(&column);
    auto* header =
        new ProjectHeader(rig.sharedStore(), rig.store().projectRegistry(), rig.store().shipping(),
                          rig.store().openChat(), state, *rig.store().projectSummary(project.id), &column);
    layout->addWidget(header);
    testing::showSidebarColumn(column, *layout);

    // Made without a parent, so no widget would delete the menu; the unique_ptr owns it.
    std::unique_ptr<QMenu> menu(header->makeMenu(nullptr));
    ASSERT_TRUE(menu);
    QAction* convert = testing::menuAction(*menu, QStringLiteral("Convert to Morvane Control\u2026"));
    ASSERT_NE(convert, nullptr);
    EXPECT_TRUE(convert->isEnabled());
    // popup() returns at once, while exec() would block here until the menu closed and the test
    // could not trigger its entry.
    menu->popup(column.mapToGlobal(QPoint(20, 20)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu.get()));
    testing::saveViewPNG(*menu, "ConvertToControl/project-menu");
    convert->trigger();
    // Here the entry leaves the project in the root view's state, and that is what the test reads;
    // it builds no root view to present the sheet.
    EXPECT_EQ(state.convertingProject()->id, project.id);
    menu->close();
}

// A sheet open while the appearance changes is drawn as one opened in the new appearance.
TEST_F(ConvertToControlSheetTest, ItsCaptionsFollowAnAppearanceChangeWhileItIsOpen) {
    // Lists the text colour of every label in the order findChildren returns them, so two sheets
    // compare label by label. HexArgb keeps the alpha, so captions that differ only in opacity
    // count as different.
    const auto captions = [](const QWidget& shown) {
        std::vector<QString> colours;
        for (const QLabel* label : shown.findChildren<QLabel*>())
            colours.push_back(label->palette().color(QPalette::WindowText).name(QColor::HexArgb));
        return colours;
    };
    testing::ScopedAppearance light(false);
    open(project);
    testing::saveViewPNG(*sheet, "ConvertToControl/service-off-light");
    {
        // Nested in the light scope, so the open sheet lives through the change from light to
        // dark. The inner scope ends first.
        testing::ScopedAppearance dark(true);
        // Lets the pending events of the change reach the open sheet before its colours are read.
        testing::drainEvents();
        // The reference is built when dark is already set and is not shown, as the comparison
        // needs only its labels' palettes.
        ConvertToControlSheet fresh(rig.sharedStore(),
                                    storeOwned(rig.sharedStore(), rig.store().projectRegistry()), defaults,
                                    project);
        EXPECT_EQ(captions(*sheet), captions(fresh));
        testing::saveViewPNG(*sheet, "ConvertToControl/service-off-dark");
    }
}

} // namespace
} // namespace morvane
