/*
 * Shows the settings window inside the test process and checks how it deals with the power
 * helper's state, the mouse wheel and the line that says where secrets are kept. The window tests
 * build a rig, a UserDefaults over the rig's settings and a sleep blocker, then hand them to
 * SettingsView in a SettingsContext. Input arrives as Qt mouse and wheel events, helper news
 * through the blocker's changed() signal, and outside edits through the shared defaults. Geometry
 * and visibility are read after the window is exposed, since the layout is not settled before.
 */
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <memory>
#include <stdexcept>

#include "Foundation/UserDefaults.h"
#include "Power/SleepBlocker.h"
#include "QtSupport/ShellTestRig.h"
#include "Settings/GeneralSettingsTab.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsWindowRules.h"
#include "Settings/SettingsWording.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

// A blocker of the test's own, whose state the test sets as the power helper would.
class TestSleepBlocker : public SleepBlocker {
public:
    TestSleepBlocker() : SleepBlocker(nullptr) {}
    // Both fields are set before the signal goes out, so a slot called directly by it reads the
    // new state together with its error.
    void report(PowerHelperState state, std::optional<std::string> error) {
        helperState_ = std::move(state);
        lastError_ = std::move(error);
        Q_EMIT changed();
    }
};

TEST(SettingsWording, TheHelperStateInWords) {
    // The two failed rows differ in their reason: "polkit refused" follows a second colon, while
    // an empty reason drops that colon instead of leaving it dangling.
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

// The context holds the blocker's address, so the blocker has to outlive the view. The tests
// declare it before the view, and it is therefore destroyed after it.
SettingsContext generalContext(ShellTestRig& rig, UserDefaults& defaults, SleepBlocker& blocker,
                               std::string secrets) {
    SettingsContext context{.store = rig.sharedStore(), .defaults = defaults};
    context.sleepBlocker = &blocker;
    context.secretsDescription = std::move(secrets);
    return context;
}

// The window opens on General when no pane was chosen before.
GeneralSettingsTab& generalPane(SettingsView& view) {
    // The cast gives null for another kind of pane and for no pane, as before the window is shown.
    // ASSERT needs a function returning void, so this one throws, which the test framework reports
    // as a failure.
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

    // The click goes 8 pixels in from the left, onto the box itself: a check box stretched wider
    // than its label does not react to a click in the empty part, where its centre may lie.
    QTest::mouseClick(general.smartSleep(), Qt::LeftButton, {},
                      QPoint(8, general.smartSleep()->height() / 2));
    EXPECT_EQ(rig.settings.boolValue("morvane.power.blockSleep"), true);

    blocker.report(PowerHelperState::requiresApproval(),
                   "Allow the power helper in your desktop's settings, then come back.");
    // No events are processed between the report and this check, so the pane must update within
    // the signal itself.
    EXPECT_EQ(general.helperState()->text().toStdString(), "Power helper: waiting for your approval");
    EXPECT_TRUE(general.helperError()->isVisible());
    // The error is text from outside the pane; as plain text, any markup in it shows as
    // characters.
    EXPECT_EQ(general.helperError()->textFormat(), Qt::PlainText);
    testing::saveViewPNG(view, "settings-view-on-helper-waiting");

    // A change written elsewhere (the start-up's reconciliation, another window) shows here.
    defaults.set("morvane.power.blockSleep", false);
    EXPECT_FALSE(general.smartSleep()->isChecked());
}

// One notch of the mouse wheel down over `widget`, as the window system delivers it.
void wheelDown(QWidget& widget) {
    // Qt counts the wheel in eighths of a degree: 120 is 15 degrees, one notch, and the minus sign
    // turns it down. sendEvent delivers at once, and a wheel event the widget ignores is passed on
    // to its parents, which is how the pane gets to scroll.
    const QPointF at(widget.width() / 2.0, widget.height() / 2.0);
    QWheelEvent wheel(at, widget.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&widget, &wheel);
}

// Scrolling a pane with the wheel passes over its choices without turning them: only a choice
// the user has put the focus on takes the wheel.
TEST(SettingsView, TheWheelScrollsThePaneAndTurnsOnlyTheChoiceWithTheFocus) {
    ShellTestRig rig;
    rig.build();
    UserDefaults defaults(rig.settings);
    TestSleepBlocker blocker;
    // Stored before the view exists, so the window opens on Agents without a click.
    defaults.set(std::string(SettingsWindowRules::selectedPaneKey),
                 static_cast<std::int64_t>(rawValue(SettingsPane::agents)));
    SettingsView view(generalContext(rig, defaults, blocker, "Secrets: Secret Service"));
    // The least height allowed makes the pane overflow, which the scroll check below depends on.
    view.resize(SettingsWindowRules::windowWidth, SettingsWindowRules::minimumWindowHeight);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto* detail = view.findChild<QScrollArea*>();
    ASSERT_NE(detail, nullptr);
    QScrollBar* scroll = detail->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0) << "the pane must be taller than the window for this test";
    const auto combos = view.paneView()->findChildren<QComboBox*>();
    ASSERT_FALSE(combos.empty());
    QComboBox* combo = nullptr;
    // Wheel down moves to the next entry, so the choice needs one after its current entry; on the
    // last entry the index could not change and the final check would fail. When several fit, the
    // last one found is used.
    for (QComboBox* c : combos)
        if (c->isVisible() && c->isEnabled() && c->count() > 1 && c->currentIndex() + 1 < c->count())
            combo = c;
    ASSERT_NE(combo, nullptr);
    detail->ensureWidgetVisible(combo);
    const int index = combo->currentIndex();
    // Read after ensureWidgetVisible, which may itself move the scroll bar.
    const int before = scroll->value();

    wheelDown(*combo);
    EXPECT_EQ(combo->currentIndex(), index) << "the wheel turned a choice without the focus";
    EXPECT_FALSE(combo->hasFocus()) << "the wheel gave the choice the focus";
    EXPECT_NE(scroll->value(), before) << "the pane did not scroll";
    testing::saveViewPNG(view, "SettingsView/wheel-scrolled-agents");

    // Every stepper and choice of the pane lets the wheel go on to the pane.
    for (QWidget* control : view.paneView()->findChildren<QWidget*>())
        if (qobject_cast<QComboBox*>(control) || qobject_cast<QAbstractSpinBox*>(control))
            EXPECT_NE(control->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus)
                << control->metaObject()->className() << " " << control->accessibleName().toStdString();

    // With the focus, the wheel is the choice's again.
    view.activateWindow();
    // A widget has the focus in Qt's sense only while its window is active, so the window must be
    // active before hasFocus() is checked.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    combo->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(combo->hasFocus());
    // Taken again because the first notch moved the pane; this time the choice must change and the
    // pane stay still.
    const int scrolled = scroll->value();
    wheelDown(*combo);
    EXPECT_NE(combo->currentIndex(), index);
    EXPECT_EQ(scroll->value(), scrolled);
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
        // The text compared above would be equal even if the label drew it as rich text; the
        // format is what keeps "<not markup>" visible.
        EXPECT_EQ(general.secrets()->textFormat(), Qt::PlainText);
        EXPECT_TRUE(general.secrets()->isVisible());
        // The label's right edge, in window coordinates, must not pass the window's own width: a
        // path that failed to wrap would push it out or widen the label.
        EXPECT_LE(general.secrets()->mapTo(&view, QPoint(general.secrets()->width(), 0)).x(), view.width());
        // The secrets come first, above the Power group.
        EXPECT_LT(general.secrets()->mapTo(&view, QPoint(0, 0)).y(),
                  general.smartSleep()->mapTo(&view, QPoint(0, 0)).y());
        if (line == file) testing::saveViewPNG(view, "settings-view-secrets-file");
    }
}

} // namespace
} // namespace morvane
