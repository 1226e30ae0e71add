/*
 * Drives bound setting controls over a settings file that cannot be written, and checks that a
 * refused change leaves the control on its earlier value with the reason beside it. Each table row
 * supplies three functions: one builds the control and counts its userChanged signals, one makes
 * the user's change, and one reads what is shown. A single loop runs the same checks over the
 * rows. Tooltips belong to the whole application, so a row takes its tip down before the next one
 * looks for its own.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QToolTip>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/TempDir.h"
#include "Widgets/SettingsControls.h"

namespace morvane {
namespace {

// A settings file that cannot be written: its folder's place is taken by a plain file.
struct UnwritableSettingsFile {
    // The body runs after the members are made, so the store is already set up when the plain file
    // takes the folder's place.
    UnwritableSettingsFile() { std::ofstream(folder.path / "taken") << "not a folder"; }
    // Declared first because `file` takes its path from it; it is also destroyed last, after the
    // store and the defaults.
    testing::TempDir folder{"morvane-settings-controls"};
    JSONFileSettingsStore file{folder.path / "taken" / "settings.json"};
    UserDefaults defaults{file};
};

// The tip a control shows beside itself, when one is up.
QWidget* shownTip() {
    // Qt's tooltip widget has no public class, so it is found by class name among the top-level
    // widgets.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) return top;
    return nullptr;
}

TEST(SettingsControls, AChangeTheStoreCannotKeepIsUndoneAndTheFailureShows) {
    testing::ensureQtApplication();
    struct Case {
        const char* name;
        // Makes the control over the defaults, and the user's change of it.
        std::function<QWidget*(UserDefaults&, int& changes)> make;
        std::function<void(QWidget&)> change;
        // What the control shows: the value kept.
        std::function<QString(QWidget&)> shown;
        QString kept;
    };
    const std::vector<Case> cases = {
        {"switch",
         [](UserDefaults& d, int& changes) {
             auto* box = new BoundCheckBox(d, "test.switch", false, QStringLiteral("Play a sound"));
             QObject::connect(box, &BoundCheckBox::userChanged, [&changes] { ++changes; });
             return box;
         },
         [](QWidget& w) { static_cast<QCheckBox&>(w).click(); },
         [](QWidget& w) { return static_cast<QCheckBox&>(w).isChecked() ? QStringLiteral("on") : "off"; },
         "off"},
        {"picker",
         [](UserDefaults& d, int& changes) {
             auto* box =
                 new BoundComboBox(d, "test.picker", "light",
                                   {{"light", QStringLiteral("Light")}, {"dark", QStringLiteral("Dark")}});
             QObject::connect(box, &BoundComboBox::userChanged, [&changes] { ++changes; });
             return box;
         },
         [](QWidget& w) {
             auto& box = static_cast<QComboBox&>(w);
             // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the
             // user, so the next line emits it by hand.
             box.setCurrentIndex(1);
             Q_EMIT box.activated(1);
         },
         [](QWidget& w) { return static_cast<QComboBox&>(w).currentText(); }, "Light"},
        {"number-picker",
         [](UserDefaults& d, int& changes) {
             auto* box = new BoundIntegerComboBox(
                 d, "test.days", 7, {{7, QStringLiteral("A week")}, {30, QStringLiteral("A month")}});
             QObject::connect(box, &BoundIntegerComboBox::userChanged, [&changes] { ++changes; });
             return box;
         },
         [](QWidget& w) {
             auto& box = static_cast<QComboBox&>(w);
             box.setCurrentIndex(1);
             Q_EMIT box.activated(1);
         },
         [](QWidget& w) { return static_cast<QComboBox&>(w).currentText(); }, "A week"},
        {"stepper",
         [](UserDefaults& d, int& changes) {
             // With nothing stored the box shows 4; the change sets 9, and the box has to come
             // back to 4.
             auto* box = new BoundSpinBox(d, "test.workers", 4, 1, 16);
             QObject::connect(box, &BoundSpinBox::userChanged, [&changes] { ++changes; });
             return box;
         },
         [](QWidget& w) { static_cast<QSpinBox&>(w).setValue(9); },
         [](QWidget& w) { return QString::number(static_cast<QSpinBox&>(w).value()); }, "4"},
        {"text-field",
         [](UserDefaults& d, int& changes) {
             auto* field = new BoundLineEdit(d, "test.text", "main");
             QObject::connect(field, &BoundLineEdit::userChanged, [&changes] { ++changes; });
             return field;
         },
         [](QWidget& w) {
             // As a key typed at the end does it; a real key's release would put the tip away.
             auto& field = static_cast<QLineEdit&>(w);
             // setText emits textChanged but not textEdited, so the signal of a user's edit is
             // sent separately.
             field.setText(QStringLiteral("mainx"));
             Q_EMIT field.textEdited(field.text());
         },
         [](QWidget& w) { return static_cast<QLineEdit&>(w).text(); }, "main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnwritableSettingsFile settings;
        // Declared before `window`, which owns the control, so the counter outlives the connection
        // that refers to it.
        int changes = 0;
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        QWidget* control = c.make(settings.defaults, changes);
        row->addWidget(control);
        window.resize(320, 60);
        window.show();
        ASSERT_TRUE(testing::processEventsUntil([&] { return window.isVisible(); }));
        control->setFocus();
        c.change(*control);
        // No events run between the change and this check, so the control must restore the value
        // within the change itself.
        EXPECT_EQ(c.shown(*control), c.kept) << "the control shows the value kept";
        EXPECT_EQ(changes, 0) << "nothing was changed";
        const QString told = control->property("settingNotKept").toString();
        EXPECT_TRUE(told.startsWith("Could not save this setting (")) << told.toStdString();
        EXPECT_TRUE(told.endsWith("It keeps its earlier value.")) << told.toStdString();
        // An assertion rather than an expectation, since the pictures below dereference the tip.
        ASSERT_TRUE(testing::processEventsUntil([] { return shownTip() != nullptr; }));
        EXPECT_EQ(QToolTip::text(), told);
        testing::saveViewPNG(window, std::string("settings-controls/not-kept-") + c.name);
        testing::saveViewPNG(*shownTip(), std::string("settings-controls/not-kept-") + c.name + "-tip");
        QToolTip::hideText();
        // The tip may stay up for a moment after hideText; one left over would satisfy the next
        // row's wait.
        ASSERT_TRUE(testing::processEventsUntil([] { return shownTip() == nullptr; }));
    }
}

} // namespace
} // namespace morvane
