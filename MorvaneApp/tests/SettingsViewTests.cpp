#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QTest>
#include <memory>
#include <stdexcept>

#include "Foundation/UserDefaults.h"
#include "Power/SleepBlocker.h"
#include "QtSupport/ShellTestRig.h"
#include "Settings/GeneralSettingsTab.h"
#include "Views/SettingsView.h"
#include "Views/SettingsWording.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// A blocker of the test's own, whose state the test sets as the power helper would.
class TestSleepBlocker : public SleepBlocker {
public:
    TestSleepBlocker() : SleepBlocker(nullptr) {}
    void report(PowerHelperState state, std::optional<std::string> error) {
        helperState_ = std::move(state);
        lastError_ = std::move(error);
        Q_EMIT changed();
    }
};

TEST(SettingsWording, TheHelperStateInWords) {
    const std::vector<std::pair<PowerHelperState, std::string>> cases = {
        {PowerHelperState::notRegistered(), "Power helper: not registered"},
        {PowerHelperState::requiresApproval(), "Power helper: waiting for your approval"},
        {PowerHelperState::enabled(), "Power helper: enabled"},
        {PowerHelperState::notFound(), "Power helper: not installed"},
        {PowerHelperState::failed("polkit refused"), "Power helper: failed: polkit refused"},
        {PowerHelperState::failed(""), "Power helper: failed"},
    };
    for (const auto& [state, text] : cases)
        EXPECT_EQ(powerHelperStateText(state), text);
}

SettingsContext generalContext(ShellTestRig& rig, UserDefaults& defaults, SleepBlocker& blocker,
                               std::string secrets) {
    SettingsContext context{.store = rig.sharedStore(), .defaults = defaults};
    context.sleepBlocker = &blocker;
    context.secretsDescription = std::move(secrets);
    return context;
}

// The window opens on General when no pane was chosen before.
GeneralSettingsTab& generalPane(SettingsView& view) {
    auto* general = qobject_cast<GeneralSettingsTab*>(view.paneView());
    if (!general) throw std::runtime_error("the settings did not open on the General pane");
    return *general;
}

TEST(SettingsView, TheSmartSleepSwitchKeepsTheSettingAndShowsTheHelper) {
    ShellTestRig rig;
    rig.build();
    UserDefaults defaults(rig.settings);
    TestSleepBlocker blocker;
    SettingsView view(generalContext(rig, defaults, blocker, "Secrets: Secret Service"));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    GeneralSettingsTab& general = generalPane(view);
    EXPECT_FALSE(general.smartSleep()->isChecked()) << "absent reads as off";
    EXPECT_FALSE(general.helperError()->isVisible());
    testing::saveViewPNG(view, "settings-view-off");

    QTest::mouseClick(general.smartSleep(), Qt::LeftButton, {},
                      QPoint(8, general.smartSleep()->height() / 2));
    EXPECT_EQ(rig.settings.boolValue("morvane.power.blockSleep"), true);

    blocker.report(PowerHelperState::requiresApproval(),
                   "Allow the power helper in your desktop's settings, then come back.");
    EXPECT_EQ(general.helperState()->text().toStdString(), "Power helper: waiting for your approval");
    EXPECT_TRUE(general.helperError()->isVisible());
    EXPECT_EQ(general.helperError()->textFormat(), Qt::PlainText);
    testing::saveViewPNG(view, "settings-view-on-helper-waiting");

    // A change written elsewhere (the start-up's reconciliation, another window) shows here.
    defaults.set("morvane.power.blockSleep", false);
    EXPECT_FALSE(general.smartSleep()->isChecked());
}

TEST(SettingsView, TheGeneralGroupSaysWhereSecretsAreKept) {
    ShellTestRig rig;
    rig.build();
    UserDefaults defaults(rig.settings);
    TestSleepBlocker blocker;
    // A long path wraps inside the window instead of widening it, and is never read as markup.
    const std::string file =
        "Secrets: file at /home/someone/.local/share/Morvane/Secrets/<not markup> (not encrypted)";
    for (const std::string& line : {std::string("Secrets: Secret Service"), file}) {
        SCOPED_TRACE(line);
        SettingsView view(generalContext(rig, defaults, blocker, line));
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        GeneralSettingsTab& general = generalPane(view);
        EXPECT_EQ(general.secrets()->text().toStdString(), line);
        EXPECT_EQ(general.secrets()->textFormat(), Qt::PlainText);
        EXPECT_TRUE(general.secrets()->isVisible());
        EXPECT_LE(general.secrets()->mapTo(&view, QPoint(general.secrets()->width(), 0)).x(), view.width());
        // The secrets come first, above the Power group.
        EXPECT_LT(general.secrets()->mapTo(&view, QPoint(0, 0)).y(),
                  general.smartSleep()->mapTo(&view, QPoint(0, 0)).y());
        if (line == file) testing::saveViewPNG(view, "settings-view-secrets-file");
    }
}

} // namespace
} // namespace morvane
