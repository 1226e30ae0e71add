// The project settings sheet on a real store over SQLite: what the user types reaches the
// stored project on "Save", and "Cancel" stores nothing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTest>
#include <QWheelEvent>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "ProjectView/MoveProjectSheet.h"
#include "ProjectView/ProjectSettingsSheet.h"
#include "ProjectView/ProjectView.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "RootView/RootView.h"
#include "Support/ScopedHome.h"
#include "Support/TempDir.h"
#include "Widgets/SheetScrollArea.h"

namespace morvane {
namespace {

using namespace morvane::testing;

class ProjectSettingsSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureQtApplication();
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        store = makeQtLoopStore(dir.path, settings, database);
        project.id = ProjectID("web");
        project.name = "Web";
        project.rootPath = (dir.path / "web").string();
        std::filesystem::create_directories(project.rootPath);
        project.defaultBranch = GitRef("main");
        ProjectSandbox sandbox;
        sandbox.image = "registry.example/web:1";
        sandbox.idleTimeoutSeconds = 20000;
        sandbox.allowHostExec = false;
        project.sandbox = sandbox;
        project.createdAt = Date::fromReferenceSeconds(700000000);
        database->saveProject(project);
        runOnQtLoop(store->loadProjects());
    }

    ProjectSettingsSheet* openSheet(ProjectView& page) {
        QTest::mouseClick(page.settingsButton(), Qt::LeftButton);
        auto* sheet = dynamic_cast<ProjectSettingsSheet*>(page.settingsSheet());
        EXPECT_NE(sheet, nullptr);
        if (sheet) EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet));
        return sheet;
    }
    Project stored() {
        for (const Project& p : database->loadProjects())
            if (p.id == project.id) return p;
        ADD_FAILURE() << "the project is gone";
        return {};
    }
    static void retype(QLineEdit* field, const QString& text) {
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }

    ScopedHome home;
    TempDir dir{"project-settings"};
    InMemorySettingsStore settings;
    UserDefaults defaults{settings};
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
    Project project;
};

TEST_F(ProjectSettingsSheetTest, SaveStoresWhatWasTypedAndCancelStoresNothing) {
    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    ProjectView page(projectViewParts(store), project.id, defaults);
    page.show();

    ProjectSettingsSheet* sheet = openSheet(page);
    ASSERT_TRUE(sheet);
    // Seeded from the stored project; a time-out above the stepper's range shows as it is.
    EXPECT_EQ(sheet->defaultBranchField()->text(), "main");
    EXPECT_EQ(sheet->idleStepper()->value(), 333);
    EXPECT_FALSE(sheet->sandboxToggle()->isChecked());
    EXPECT_FALSE(sheet->imageField()->isVisible()) << "no details while sandboxing is off";

    retype(sheet->defaultBranchField(), QStringLiteral("dev"));
    EXPECT_EQ(sheet->autoShipBranchField()->placeholderText(), "dev");
    QTest::keyClicks(sheet->autoShipBranchField(), QStringLiteral(" release "));
    QTest::mouseClick(sheet->sandboxToggle(), Qt::LeftButton, {},
                      QPoint(8, sheet->sandboxToggle()->height() / 2));
    ASSERT_TRUE(sheet->imageField()->isVisible());
    retype(sheet->imageField(), QStringLiteral("   "));
    saveViewPNG(*sheet, "ProjectSettingsSheet/edited");

    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return page.settingsSheet() == nullptr; }));
    const Project saved = stored();
    EXPECT_EQ(saved.defaultBranch.value, "dev");
    ASSERT_TRUE(saved.autoShipBranch);
    EXPECT_EQ(saved.autoShipBranch->value, "release");
    ASSERT_TRUE(saved.sandbox);
    EXPECT_TRUE(saved.sandbox->enabled);
    EXPECT_FALSE(saved.sandbox->image) << "a blank image falls back to the default one";
    EXPECT_EQ(saved.sandbox->idleTimeoutSeconds, 19980);
    EXPECT_FALSE(saved.sandbox->allowHostExec);
    EXPECT_EQ(store->project(project.id)->defaultBranch.value, "dev") << "the store reloaded its projects";

    // Edits that are cancelled go nowhere, and the sheet opens again on the stored values.
    sheet = openSheet(page);
    ASSERT_TRUE(sheet);
    retype(sheet->defaultBranchField(), QStringLiteral("other"));
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return page.settingsSheet() == nullptr; }));
    EXPECT_EQ(stored().defaultBranch.value, "dev");
    sheet = openSheet(page);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->defaultBranchField()->text(), "dev");
    sheet->close();
}

// Ticking the sandbox shows its details: on a screen too short for them all the sheet stays on
// the screen with its title and buttons in view, and its cards scroll, the wheel passing over
// the stepper on the way.
TEST_F(ProjectSettingsSheetTest, TickingTheSandboxKeepsTheSheetAndItsButtonsOnTheScreen) {
    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    // The largest text makes the sheet taller than the test's screen, as the medium one does a
    // laptop's.
    ScopedTextSize textSize(AppTextSize::xxLarge);
    ProjectView page(projectViewParts(store), project.id, defaults);
    page.show();
    ProjectSettingsSheet* sheet = openSheet(page);
    ASSERT_TRUE(sheet);
    const QRect screen = sheet->screen()->availableGeometry();
    const auto onScreen = [&](QWidget* widget) {
        const QRect shown(widget->mapToGlobal(QPoint(0, 0)), widget->size());
        return screen.contains(shown);
    };
    const int shortHeight = sheet->height();

    QTest::mouseClick(sheet->sandboxToggle(), Qt::LeftButton, {},
                      QPoint(8, sheet->sandboxToggle()->height() / 2));
    ASSERT_TRUE(sheet->imageField()->isVisible());
    QScrollBar* scroll = sheet->body()->verticalScrollBar();
    // The sheet takes its new height on a later turn of the loop.
    ASSERT_TRUE(processEventsUntil([&] { return sheet->height() != shortHeight; }));
    drainEvents();
    // Whether the cards are taller than the screen leaves them beside the title, the buttons and
    // a title bar.
    const bool overflows = sheet->body()->widget()->sizeHint().height() > sheet->body()->heightAllowed();
    // The offscreen screen is 800 points high: there the cards must scroll.
    if (QGuiApplication::platformName() == QStringLiteral("offscreen")) EXPECT_TRUE(overflows);
    EXPECT_LE(sheet->frameGeometry().height(), screen.height());
    EXPECT_TRUE(onScreen(sheet->saveButton())) << "Save is off the screen";
    EXPECT_TRUE(onScreen(sheet->cancelButton())) << "Cancel is off the screen";
    saveViewPNG(*sheet, "ProjectSettingsSheet/sandbox-on");
    if (!overflows) {
        EXPECT_EQ(scroll->maximum(), 0) << "a sheet that fits scrolls nothing";
    } else {
        EXPECT_GT(scroll->maximum(), 0) << "the cards do not scroll";
        EXPECT_TRUE(scroll->isVisible());
        // The wheel over the stepper scrolls the cards and leaves the minutes as they were.
        QSpinBox* idle = sheet->idleStepper();
        sheet->body()->ensureWidgetVisible(idle);
        const int minutes = idle->value();
        const int before = scroll->value();
        const QPointF at(idle->width() / 2.0, idle->height() / 2.0);
        QWheelEvent wheel(at, idle->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(idle, &wheel);
        EXPECT_EQ(idle->value(), minutes);
        EXPECT_NE(scroll->value(), before);
        scroll->setValue(scroll->maximum());
        saveViewPNG(*sheet, "ProjectSettingsSheet/sandbox-on-scrolled");
    }

    // Unticked, the sheet is as short as before and has nothing to scroll.
    QTest::mouseClick(sheet->sandboxToggle(), Qt::LeftButton, {},
                      QPoint(8, sheet->sandboxToggle()->height() / 2));
    ASSERT_TRUE(processEventsUntil([&] { return sheet->height() == shortHeight; }));
    EXPECT_EQ(scroll->maximum(), 0);
    sheet->close();
}

// Placed near the bottom of the screen while it is short, as a window manager may place it, the
// sheet that grows when the sandbox is ticked moves up rather than hanging below the screen, its
// buttons in view.
TEST_F(ProjectSettingsSheetTest, ASheetThatGrowsBelowTheScreenMovesUpIntoIt) {
    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    ProjectView page(projectViewParts(store), project.id, defaults);
    page.show();
    ProjectSettingsSheet* sheet = openSheet(page);
    ASSERT_TRUE(sheet);
    const QRect screen = sheet->screen()->availableGeometry();
    const int shortHeight = sheet->height();
    const QPoint low(sheet->x(), screen.bottom() - sheet->frameGeometry().height() - 10);
    sheet->move(low);
    ASSERT_TRUE(processEventsUntil([&] { return sheet->pos() == low; }));

    QTest::mouseClick(sheet->sandboxToggle(), Qt::LeftButton, {},
                      QPoint(8, sheet->sandboxToggle()->height() / 2));
    ASSERT_TRUE(processEventsUntil([&] { return sheet->height() != shortHeight; }));
    ASSERT_TRUE(processEventsUntil([&] { return screen.contains(sheet->frameGeometry()); }))
        << "the sheet reaches " << sheet->frameGeometry().bottom() << " on a screen ending at "
        << screen.bottom();
    for (QWidget* button :
         {static_cast<QWidget*>(sheet->saveButton()), static_cast<QWidget*>(sheet->cancelButton())})
        EXPECT_TRUE(screen.contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())));
    EXPECT_EQ(sheet->x(), low.x()) << "only up";
    saveViewPNG(*sheet, "ProjectSettingsSheet/grown-from-the-bottom");

    // A sheet that fits where it stands stays there.
    QTest::mouseClick(sheet->sandboxToggle(), Qt::LeftButton, {},
                      QPoint(8, sheet->sandboxToggle()->height() / 2));
    ASSERT_TRUE(processEventsUntil([&] { return sheet->height() == shortHeight; }));
    const QPoint settled = sheet->pos();
    drainEvents();
    EXPECT_EQ(sheet->pos(), settled);
    sheet->close();
}

// GitHub access for build and run commands is off until the user turns it on, and stays as
// saved across a reload of the store's file.
TEST_F(ProjectSettingsSheetTest, BuildAndRunGitHubAccessIsOffUntilTurnedOn) {
    const auto toggle = [](ProjectSettingsSheet& sheet) {
        QTest::mouseClick(sheet.buildRunCredentialsToggle(), Qt::LeftButton, {},
                          QPoint(8, sheet.buildRunCredentialsToggle()->height() / 2));
    };
    {
        ScopedAppearance appearance(true);
        ProjectView page(projectViewParts(store), project.id, defaults);
        page.show();
        ProjectSettingsSheet* sheet = openSheet(page);
        ASSERT_TRUE(sheet);
        toggle(*sheet);
        saveViewPNG(*sheet, "ProjectSettingsSheet/build-run-access-dark");
        sheet->close();
    }
    ProjectView page(projectViewParts(store), project.id, defaults);
    page.show();
    ProjectSettingsSheet* sheet = openSheet(page);
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(sheet->buildRunCredentialsToggle()->isChecked()) << "nothing was saved";
    toggle(*sheet);
    saveViewPNG(*sheet, "ProjectSettingsSheet/build-run-access-light");
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return page.settingsSheet() == nullptr; }));
    EXPECT_EQ(stored().buildRunGitHubCredentials, true);
    EXPECT_EQ(store->project(project.id)->buildRunGitHubCredentials, true);

    sheet = openSheet(page);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->buildRunCredentialsToggle()->isChecked());
    toggle(*sheet);
    QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return page.settingsSheet() == nullptr; }));
    EXPECT_EQ(stored().buildRunGitHubCredentials, false);
}

TEST_F(ProjectSettingsSheetTest, TheAppWideSwitchesShowAtOnceWhileTheSheetIsUp) {
    ProjectView page(projectViewParts(store), project.id, defaults);
    page.show();
    ProjectSettingsSheet* sheet = openSheet(page);
    ASSERT_TRUE(sheet);
    // The container service is off until written: sandboxing cannot be switched on.
    EXPECT_FALSE(sheet->sandboxToggle()->isEnabled());
    saveViewPNG(*sheet, "ProjectSettingsSheet/service-off");

    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    EXPECT_TRUE(sheet->sandboxToggle()->isEnabled());
    QTest::mouseClick(sheet->sandboxToggle(), Qt::LeftButton, {},
                      QPoint(8, sheet->sandboxToggle()->height() / 2));
    EXPECT_TRUE(sheet->hostExecToggle()->isEnabled());
    defaults.set(ContainerServiceSettings::hostExecEnabledKey, false);
    EXPECT_FALSE(sheet->hostExecToggle()->isEnabled());
    saveViewPNG(*sheet, "ProjectSettingsSheet/host-exec-off");
    sheet->close();
}

// A sheet open while the appearance changes must end up drawn as one opened in the new
// appearance: its captions carry colours of their own, which the palette change does not reach.
TEST_F(ProjectSettingsSheetTest, ItsCaptionsFollowAnAppearanceChangeWhileItIsOpen) {
    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    defaults.set(ContainerServiceSettings::hostExecEnabledKey, false);
    Project sandboxed = project;
    sandboxed.sandbox->enabled = true;
    const auto colours = [](const QWidget& sheet) {
        std::vector<std::pair<QString, QColor>> shown;
        for (const QLabel* label : sheet.findChildren<QLabel*>())
            if (!label->text().isEmpty())
                shown.emplace_back(label->text(), label->palette().color(QPalette::WindowText));
        return shown;
    };

    ScopedAppearance light(false);
    ProjectSettingsSheet sheet(store, store->projectRegistry(), store->openChat(), store->shipping(),
                               defaults, sandboxed);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    const auto before = colours(sheet);
    ASSERT_FALSE(before.empty());

    ScopedAppearance dark(true);
    drainEvents();
    ProjectSettingsSheet fresh(store, store->projectRegistry(), store->openChat(), store->shipping(),
                               defaults, sandboxed);
    const auto after = colours(sheet);
    const auto expected = colours(fresh);
    ASSERT_EQ(after.size(), expected.size());
    int changed = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].first, expected[i].first);
        EXPECT_EQ(after[i].second.name(QColor::HexArgb), expected[i].second.name(QColor::HexArgb))
            << after[i].first.toStdString();
        if (before[i].second != after[i].second) ++changed;
    }
    EXPECT_GT(changed, 0) << "the light and dark captions differ, so some label must have changed";
    saveViewPNG(sheet, "ProjectSettingsSheet/switched-to-dark");
}

} // namespace
} // namespace morvane
