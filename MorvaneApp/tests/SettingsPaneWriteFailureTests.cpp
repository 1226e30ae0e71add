/*
 * Makes a user's change in a range of settings panes while the store refuses the write, and checks
 * that the control shows the value kept and gives the store's own error as the reason. The fixture
 * holds an in-memory store that can refuse all writes or chosen keys, and the context the panes
 * are built from. For each table row the loop lifts the refusal, stores what the row needs, builds
 * and shows the pane, turns the refusal on, and only then makes the change. The control the change
 * returns is the one questioned about its value, its settingNotKept property and the tip.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolTip>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Remote/ConnectionTransportSection.h"
#include "Settings/IntelligenceSettingsTab.h"
#include "Settings/MacVMSettingsTab.h"
#include "Settings/SettingsPaneFactories.h"
#include "Support/TempDir.h"
#include "Widgets/SettingsControls.h"

namespace morvane {
namespace {

// Settings in memory whose writes can be made to fail, as a settings file on a full or read-only
// disk does: every write while `refusingAll`, or only the writes of the keys in `refused`.
class RefusingSettingsStore final : public SettingsStore {
public:
    // Reads are not refused, so the kept value can still be read back after a failed write.
    std::optional<Value> value(std::string_view key) const override { return kept_.value(key); }
    // The refusal comes before the write, so a throwing call leaves the earlier value in place;
    // remove keeps the same order.
    void set(std::string_view key, Value value) override {
        refuse(key);
        kept_.set(key, std::move(value));
    }
    void remove(std::string_view key) override {
        refuse(key);
        kept_.remove(key);
    }

    bool refusingAll = false;
    // The transparent comparison lets contains take a string_view without building a string for
    // each lookup.
    std::set<std::string, std::less<>> refused;

private:
    // The exception's text matters: the test expects it inside the message shown at the control.
    void refuse(std::string_view key) const {
        if (refusingAll || refused.contains(key)) throw std::runtime_error("No space left on device");
    }
    InMemorySettingsStore kept_;
};

// Accepts whichever tip is visible, not one tied to a control, so an earlier tip has to be gone
// before a wait on this means anything.
QWidget* shownSettingTip() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) return top;
    return nullptr;
}

// Searches all descendants of type `W` and returns the first with this accessible name, or null.
// Callers use the result directly, so the names in the table must match the panes' labels exactly.
// Asking for QWidget finds a container too, as the Theme picker needs.
template <class W> W* controlNamed(QWidget& pane, const QString& name) {
    for (W* widget : pane.findChildren<W*>())
        if (widget->accessibleName() == name) return widget;
    return nullptr;
}

// The cast is unchecked: rows may use this only for controls derived from QAbstractButton, such as
// check boxes, radio buttons and push buttons.
QString onOff(QWidget& control) {
    return static_cast<QAbstractButton&>(control).isChecked() ? QStringLiteral("on") : QStringLiteral("off");
}

// The pane over a store of its own on the Qt loop, both reading the settings stand-in.
class PaneWriteFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApplication();
        std::filesystem::create_directories(folder.path / "store");
        // Copied into a string before setenv runs, because the pointer from getenv need not
        // survive a change to the environment.
        if (const char* data = std::getenv("XDG_DATA_HOME")) savedDataHome = data;
        ::setenv("XDG_DATA_HOME", (folder.path / "data").c_str(), 1);
        store = testing::makeQtLoopStore(folder.path / "store", settings, database);
        context = std::make_unique<SettingsContext>(SettingsContext{.store = store, .defaults = defaults});
    }
    void TearDown() override {
        QToolTip::hideText();
        // The pane goes first, and the events still pending run while the store, the context and
        // the settings exist.
        pane.reset();
        testing::drainEvents();
        if (savedDataHome)
            ::setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // Members are destroyed from the last to the first, so the pane goes before the context and
    // store it was built from, and the folder goes after everything that may have files in it.
    testing::TempDir folder{"morvane-pane-write-failure"};
    // Empty means the variable was not set at all; TearDown then removes it instead of leaving an
    // empty one behind.
    std::optional<std::string> savedDataHome;
    RefusingSettingsStore settings;
    UserDefaults defaults{settings};
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
    std::unique_ptr<SettingsContext> context;
    std::unique_ptr<QWidget> pane;
};

// For a control of each pane that writes its setting itself: a change the store cannot keep
// leaves the control on the value kept and tells why beside it, as the bound controls do.
TEST_F(PaneWriteFailureTest, AControlWhoseChangeIsNotKeptShowsTheKeptValueAndWhy) {
    struct Case {
        const char* name;
        // Returns a pane without a parent; the loop puts it into the fixture's `pane`, which owns
        // it from then on.
        std::function<QWidget*(SettingsContext&)> make;
        // Stored before the pane is made (a pane that shows the control only while on).
        std::vector<std::pair<std::string, SettingsStore::Value>> before;
        // The keys that fail; none: every write fails.
        std::set<std::string, std::less<>> refused;
        // Makes the user's change; the control that answers for it.
        std::function<QWidget*(QWidget& pane)> change;
        std::function<QString(QWidget& control)> shown;
        QString kept;
    };
    // Fits a factory that takes a context and a parent to the one-argument form of `make`. The
    // parent is null, so the pane is a window of its own and the fixture its sole owner.
    const auto factory = [](QWidget* (*make)(SettingsContext&, QWidget*)) {
        return [make](SettingsContext& c) { return make(c, nullptr); };
    };
    const std::vector<Case> cases = {
        {"appearance-theme",
         factory(makeAppearanceSettingsTab),
         {},
         {},
         [](QWidget& pane) -> QWidget* {
             // The click goes to a button inside the picker, but the picker is returned, since it
             // is the one that carries the message.
             QWidget* picker = controlNamed<QWidget>(pane, QStringLiteral("Theme"));
             controlNamed<QPushButton>(*picker, QStringLiteral("Light"))->click();
             return picker;
         },
         [](QWidget& picker) {
             // Gives the label of the pressed button, or an empty string if none is pressed, which
             // would not match the kept "Dark".
             for (QPushButton* button : picker.findChildren<QPushButton*>())
                 if (button->isChecked()) return button->text();
             return QString();
         },
         "Dark"},
        {"daveva-storage",
         factory(makeDavevaSettingsTab),
         {},
         {},
         [](QWidget& pane) -> QWidget* {
             auto* segment = controlNamed<QPushButton>(pane, QStringLiteral("All Daveva Copies"));
             segment->click();
             return segment;
         },
         onOff,
         "off"},
        {"agents-monitor",
         factory(makeAgentsSettingsTab),
         {},
         {},
         [](QWidget& pane) -> QWidget* {
             // The box starts on, so the click asks for off; with the write refused it has to be
             // on again.
             auto* box = controlNamed<QCheckBox>(pane, QStringLiteral("Monitor Claude"));
             box->click();
             return box;
         },
         onOff,
         "on"},
        {"intelligence-model",
         [](SettingsContext& c) {
             return makeIntelligenceSettingsTab(c, nullptr, {false, true});
         },
         {},
         {},
         [](QWidget& pane) -> QWidget* {
             auto* row = controlNamed<QRadioButton>(pane, QStringLiteral("Off (local summary)"));
             row->click();
             return row;
         },
         onOff,
         "off"},
        // Autoship is kept, but the Auto it needs is not: neither is on.
        {"control-autoship",
         factory(makeControlSettingsTab),
         {},
         {"morvane.defaultAuto"},
         [](QWidget& pane) -> QWidget* {
             auto* box =
                 controlNamed<QCheckBox>(pane, QStringLiteral("Enable Autoship on new chats by default"));
             box->click();
             return box;
         },
         onOff,
         "off"},
        {"git-ssh-config",
         factory(makeGitSettingsTab),
         {},
         {},
         [](QWidget& pane) -> QWidget* {
             // Inserting at the cursor changes the document as typing does; the editor started
             // empty and must end empty.
             auto* editor = controlNamed<QPlainTextEdit>(pane, QStringLiteral("SSH config"));
             editor->insertPlainText(QStringLiteral("Host example"));
             return editor;
         },
         [](QWidget& editor) { return static_cast<QPlainTextEdit&>(editor).toPlainText(); },
         ""},
        {"vm-kernel-use",
         factory(makeMacVMSettingsTab),
         {{std::string(MacVMSettings::serviceEnabledKey), true}},
         {},
         [](QWidget& pane) -> QWidget* {
             auto* box = controlNamed<QCheckBox>(pane, QStringLiteral("Kernel-level use"));
             box->click();
             return box;
         },
         onOff,
         "on"},
        // The release is kept, but the download address that follows it is not: the picker goes
        // back to the release the address belongs to.
        {"vm-restore-release",
         factory(makeMacVMSettingsTab),
         {{std::string(MacVMSettings::serviceEnabledKey), true}},
         {std::string(MacVMSettings::restoreImageURLKey)},
         [](QWidget& pane) -> QWidget* {
             // The cast relies on this row's factory making a MacVMSettingsTab.
             QComboBox* picker = static_cast<MacVMSettingsTab&>(pane).restoreImagePicker();
             // The label must match an entry: findText returns -1 otherwise, and the picker would
             // be set to no entry at all.
             const int index = picker->findText(QStringLiteral("macOS 27 Public Beta"));
             picker->setCurrentIndex(index);
             // Sent by hand, as setCurrentIndex does not emit activated.
             Q_EMIT picker->activated(index);
             return picker;
         },
         [](QWidget& picker) { return static_cast<QComboBox&>(picker).currentText(); },
         "macOS 27 Developer Beta"},
        {"remote-connection-method",
         [](SettingsContext& c) { return new ConnectionTransportSection(c); },
         {},
         {},
         [](QWidget& pane) -> QWidget* {
             // Looked up by object name, unlike the other rows, which go by the accessible name.
             auto* box = pane.findChild<QCheckBox*>(QStringLiteral("transportSwitch:relay"));
             box->click();
             return box;
         },
         onOff,
         "off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before left its refusal on, and storing this row's `before` values would throw
        // under it.
        settings.refusingAll = false;
        settings.refused.clear();
        for (const auto& [key, value] : c.before)
            settings.set(key, value);
        pane.reset(c.make(*context));
        pane->resize(640, 900);
        pane->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
        testing::drainEvents();
        // Turned on only once the pane is up, so that a write made while it opens is not the one
        // that fails. An empty set means everything is refused: "control-autoship" names one key,
        // so refusingAll stays false and its other writes go through.
        settings.refused = c.refused;
        settings.refusingAll = c.refused.empty();

        QWidget* control = c.change(*pane);
        ASSERT_NE(control, nullptr);
        testing::drainEvents();
        EXPECT_EQ(c.shown(*control), c.kept) << "the control shows the value kept";
        const QString told = control->property("settingNotKept").toString();
        // Compared as a whole, so the store's error text must reach the control unaltered.
        EXPECT_EQ(told, settingNotKeptText("No space left on device"));
        const bool tipShown = testing::processEventsUntil([] { return shownSettingTip() != nullptr; });
        EXPECT_TRUE(tipShown) << "the failure shows beside the control";
        // The missing tip is already recorded as a failure; the steps below need one, and the next
        // row replaces the pane.
        if (!tipShown) continue;
        EXPECT_EQ(QToolTip::text(), told);

        if (std::string_view(c.name) == "appearance-theme") {
            // The pane as the user sees it, with the tip over it.
            QPixmap picture = pane->grab();
            QWidget* tip = shownSettingTip();
            QPainter painter(&picture);
            // The tip is a window of its own, so grabbing the pane leaves it out. Its corner is
            // turned from screen to pane coordinates: with the pane at (100, 100) and the tip at
            // (500, 300), it is drawn at (400, 200).
            painter.drawPixmap(pane->mapFromGlobal(tip->mapToGlobal(QPoint(0, 0))), tip->grab());
            painter.end();
            // This saves the pane without the tip and gives back the path; the next line writes
            // the combined picture over it.
            const std::filesystem::path file = testing::saveViewPNG(*pane, "settings-not-kept/appearance");
            picture.save(QString::fromStdString(file.string()), "PNG");
        }
        QToolTip::hideText();
        // Waits the tip out, or the next row could take it for its own.
        ASSERT_TRUE(testing::processEventsUntil([] { return shownSettingTip() == nullptr; }));
        pane.reset();
        testing::drainEvents();
    }
}

} // namespace
} // namespace morvane
