// The project settings sheet on a real store over SQLite: what the user types reaches the
// stored project on "Save", and "Cancel" stores nothing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTest>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "ProjectView/ProjectSettingsSheet.h"
#include "ProjectView/ProjectView.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/ScopedHome.h"
#include "Support/TempDir.h"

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
    ProjectView page(store, project.id, defaults);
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

TEST_F(ProjectSettingsSheetTest, TheAppWideSwitchesShowAtOnceWhileTheSheetIsUp) {
    ProjectView page(store, project.id, defaults);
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

} // namespace
} // namespace morvane
