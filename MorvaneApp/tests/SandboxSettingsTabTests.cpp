#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/StoreOwned.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Guests/Guests.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "QtSupport/ShellTestRig.h"
#include "Settings/SandboxSettingsTab.h"
#include "Support/TempDir.h"
#include "Widgets/SettingsControls.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// The pane over a settings file of its own, beside the engine graph that gives it the store.
struct SandboxPaneRig {
    SandboxPaneRig() {
        rig.build();
        pane = std::make_unique<SandboxSettingsTab>(
            rig.sharedStore(), storeOwned(rig.sharedStore(), rig.sharedStore()->guests()), defaults);
        pane->resize(560, 640);
    }
    void show() {
        pane->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
    }
    // What another reader of the file (the engine, the next launch) finds there.
    std::optional<bool> storedBool(std::string_view key) const {
        return JSONFileSettingsStore(file).boolValue(key);
    }

    ShellTestRig rig;
    testing::TempDir folder{"morvane-sandbox-pane"};
    std::filesystem::path file = folder.path / "settings.json";
    JSONFileSettingsStore settings{file};
    UserDefaults defaults{settings};
    std::unique_ptr<SandboxSettingsTab> pane;
};

void clickSandboxSwitch(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

TEST(SandboxSettingsTab, EachSwitchShowsItsDefaultAndWritesItsKeyToTheFile) {
    struct Case {
        std::string_view key;
        bool fallback;
        BoundCheckBox* (SandboxSettingsTab::*control)() const;
    };
    namespace CS = ContainerServiceSettings;
    const std::vector<Case> cases = {
        {CS::serviceEnabledKey, false, &SandboxSettingsTab::serviceSwitch},
        {CS::sandboxByDefaultKey, false, &SandboxSettingsTab::sandboxByDefaultSwitch},
        {CS::hostExecEnabledKey, true, &SandboxSettingsTab::hostExecSwitch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        SandboxPaneRig rig;
        // The dependent switches can only be used with the service on.
        if (c.key != CS::serviceEnabledKey) rig.defaults.set(CS::serviceEnabledKey, true);
        rig.show();
        BoundCheckBox* box = ((*rig.pane).*c.control)();
        EXPECT_EQ(box->isChecked(), c.fallback);
        EXPECT_EQ(rig.storedBool(c.key), std::nullopt) << "showing the pane writes nothing";
        clickSandboxSwitch(box);
        EXPECT_EQ(rig.storedBool(c.key), !c.fallback);
        clickSandboxSwitch(box);
        EXPECT_EQ(rig.storedBool(c.key), c.fallback);
    }
}

TEST(SandboxSettingsTab, TheDependentSwitchesFollowTheServiceAndKeepTheirValues) {
    SandboxPaneRig rig;
    rig.show();
    // A fresh installation: the service is off, so both are disabled, host_exec showing on.
    EXPECT_FALSE(rig.pane->sandboxByDefaultSwitch()->isEnabled());
    EXPECT_FALSE(rig.pane->hostExecSwitch()->isEnabled());
    EXPECT_TRUE(rig.pane->hostExecSwitch()->isChecked());

    clickSandboxSwitch(rig.pane->serviceSwitch());
    EXPECT_EQ(rig.storedBool(ContainerServiceSettings::serviceEnabledKey), true);
    EXPECT_TRUE(rig.pane->sandboxByDefaultSwitch()->isEnabled());
    EXPECT_TRUE(rig.pane->hostExecSwitch()->isEnabled());
    // Turning the service on or off stores that key only.
    EXPECT_EQ(rig.storedBool(ContainerServiceSettings::hostExecEnabledKey), std::nullopt);
    EXPECT_EQ(rig.storedBool(ContainerServiceSettings::sandboxByDefaultKey), std::nullopt);
}

TEST(SandboxSettingsTab, AControlProjectKeepsTheServiceSwitchOnAndSaysWhy) {
    SandboxPaneRig rig;
    rig.defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    rig.show();
    EXPECT_FALSE(rig.pane->lockRow()->isVisible());

    rig.rig.store().guests().stateForTesting().setContainerServiceLockedOn(true);
    ASSERT_TRUE(testing::processEventsUntil([&] { return rig.pane->lockRow()->isVisible(); }));
    EXPECT_FALSE(rig.pane->serviceSwitch()->isEnabled());
    EXPECT_TRUE(rig.pane->serviceSwitch()->isChecked());
    const auto texts = rig.pane->lockRow()->findChildren<QLabel*>();
    bool explained = false;
    for (const QLabel* label : texts)
        explained = explained || label->text().startsWith("Required by your Morvane Control projects.");
    EXPECT_TRUE(explained);

    // The last Control project went: the switch is the user's again.
    rig.rig.store().guests().stateForTesting().setContainerServiceLockedOn(false);
    ASSERT_TRUE(testing::processEventsUntil([&] { return !rig.pane->lockRow()->isVisible(); }));
    EXPECT_TRUE(rig.pane->serviceSwitch()->isEnabled());
}

TEST(SandboxSettingsTab, ThePerSessionSteppersNeverRespondAndShowWhatIsStored) {
    namespace CS = ContainerServiceSettings;
    SandboxPaneRig rig;
    rig.settings.set(CS::sessionContainerCPUsKey, std::int64_t{40});
    rig.pane = std::make_unique<SandboxSettingsTab>(
        rig.rig.sharedStore(), storeOwned(rig.rig.sharedStore(), rig.rig.sharedStore()->guests()),
        rig.defaults);
    rig.pane->resize(560, 640);
    rig.show();
    for (const bool serviceOn : {false, true}) {
        rig.defaults.set(CS::serviceEnabledKey, serviceOn);
        EXPECT_FALSE(rig.pane->sessionCPUs()->isEnabled());
        EXPECT_FALSE(rig.pane->sessionMemory()->isEnabled());
    }
    EXPECT_EQ(rig.pane->sessionCPUs()->text(), "CPUs: 40");
    EXPECT_EQ(rig.pane->sessionMemory()->text(), "Memory: 4 GB");
    QTest::keyClick(rig.pane->sessionCPUs(), Qt::Key_Up);
    QTest::keyClick(rig.pane->sessionMemory(), Qt::Key_Up);
    const JSONFileSettingsStore reread(rig.file);
    EXPECT_EQ(reread.integerValue(CS::sessionContainerCPUsKey), 40);
    EXPECT_EQ(reread.integerValue(CS::sessionContainerMemoryGiBKey), std::nullopt);
}

// The pane as a person sees it on a fresh installation, with the service on and a stepper value
// beyond its range, and locked by a Control project, in both appearances.
TEST(SandboxSettingsTab, PicturesOfEachStateInBothAppearances) {
    namespace CS = ContainerServiceSettings;
    struct State {
        std::string name;
        std::function<void(SandboxPaneRig&)> prepare;
    };
    const std::vector<State> states = {
        {"fresh", [](SandboxPaneRig&) {}},
        {"on",
         [](SandboxPaneRig& rig) {
             rig.settings.set(CS::serviceEnabledKey, true);
             rig.settings.set(CS::sessionContainerCPUsKey, std::int64_t{40});
         }},
        {"locked",
         [](SandboxPaneRig& rig) {
             rig.settings.set(CS::serviceEnabledKey, true);
             rig.rig.store().guests().stateForTesting().setContainerServiceLockedOn(true);
         }},
    };
    for (const State& state : states) {
        for (const bool dark : {false, true}) {
            testing::ScopedAppearance appearance(dark);
            SandboxPaneRig rig;
            state.prepare(rig);
            rig.pane = std::make_unique<SandboxSettingsTab>(
                rig.rig.sharedStore(), storeOwned(rig.rig.sharedStore(), rig.rig.sharedStore()->guests()),
                rig.defaults);
            rig.pane->resize(560, 520);
            rig.show();
            testing::saveViewPNG(*rig.pane, "settings/sandbox-" + state.name + (dark ? "-dark" : "-light"));
        }
    }
}

} // namespace
} // namespace morvane
