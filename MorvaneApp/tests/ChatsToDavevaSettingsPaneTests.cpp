/*
 * Builds the settings panes over a real settings file in a temporary folder and a store that reads
 * the same file, works the controls as a user would, then checks what reached the disk and what
 * reached the store. The fixture wires settings, defaults, store and context together, and a
 * factory turns the context into the pane under test. Controls are found by accessible or object
 * name. Fakes for probing, model availability, mesh maintenance and the Daveva layer go into the
 * context before the pane is built. Tests without the fixture check the underlying rules as
 * tables.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Dashboard/UsageCards.h"
#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Runners/Runners.h"
#include "MorvaneCore/Credentials/ProviderAvailability.h"
#include "MorvaneCore/Intelligence/LanguageModelAvailability.h"
#include "MorvaneCore/Intelligence/PowerSource.h"
#include "MorvaneCore/Locks/DavevaDataLayer.h"
#include "MorvaneCore/Mesh/MeshDiagnosticsLog.h"
#include "MorvaneCore/Mesh/SpanfieldMeshMaintenance.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Settings/AgentsSettingsRules.h"
#include "Settings/IntelligenceSettingsTab.h"
#include "Settings/LocalServerAddress.h"
#include "Settings/MeshDiagnosticsReport.h"
#include "Settings/SettingsPaneFactories.h"
#include "Support/TempDir.h"
#include "Views/DavevaViewerWindowController.h"
#include "Widgets/SettingsControls.h"

namespace morvane {
namespace {

using testing::drainEvents;
using testing::processEventsUntil;
using testing::saveViewPNG;
using testing::ScopedAppearance;
using testing::TempDir;

// The panes over the settings file on disk and a store on the Qt loop that reads the same file.
class ChatsToDavevaPaneTest : public ::testing::Test {
protected:
    // Order matters here. The Qt application has to exist before a widget is made, and
    // XDG_DATA_HOME is redirected before the store is created, so that a path the store works out
    // while starting already lies in the temporary folder.
    void SetUp() override {
        testing::ensureQtApplication();
        std::filesystem::create_directories(folder.path / "store");
        // The store's data folder (its mesh debug trail among others) stays in the test's folder.
        if (const char* data = std::getenv("XDG_DATA_HOME")) savedDataHome = data;
        ::setenv("XDG_DATA_HOME", (folder.path / "data").c_str(), 1);
        // The defaults are built on this object and the store is handed the same one, so a value
        // set on either side ends up in one file. Creating it writes nothing: several tests check
        // that the file is still absent after a pane was shown.
        settings = std::make_unique<JSONFileSettingsStore>(settingsFile());
        defaults = std::make_unique<UserDefaults>(*settings);
        store = testing::makeQtLoopStore(folder.path / "store", *settings, database);
        // Members not named here, such as the provider, model, mesh and Daveva services, keep
        // their default values. A test that needs a fake assigns it to the context before it
        // builds the pane.
        context = std::make_unique<SettingsContext>(SettingsContext{.store = store, .defaults = *defaults});
    }
    // The pane goes first, while the context, store and settings it works with are still alive,
    // and draining the events lets what it left queued run before those objects are destroyed. The
    // environment is restored after that, because it belongs to the whole process and would
    // otherwise leak into the next test.
    void TearDown() override {
        pane.reset();
        drainEvents();
        if (savedDataHome)
            ::setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // Neither the file nor its `config` folder is made by SetUp. That lets a test take the mere
    // existence of the file as proof that something wrote a setting.
    std::filesystem::path settingsFile() const { return folder.path / "config" / "settings.json"; }
    // What a later run of the application reads.
    JSONFileSettingsStore reread() const { return JSONFileSettingsStore(settingsFile()); }

    // The factory runs before `reset` deletes the previous pane, so for a moment both exist.
    // Afterwards pointers to controls of the earlier pane dangle and have to be looked up again.
    // No parent is passed, which leaves the fixture's unique pointer as the sole owner.
    QWidget& show(QWidget* (*factory)(SettingsContext&, QWidget*)) {
        pane.reset(factory(*context, nullptr));
        return shown();
    }
    // Split from `show` for panes whose factory takes more than the two usual arguments: the test
    // resets `pane` itself and then calls this. The pane must really be shown, because `isVisible`
    // is false for a child of a hidden window, and the fixed size keeps layouts comparable between
    // runs.
    QWidget& shown() {
        pane->resize(640, 900);
        pane->show();
        drainEvents();
        return *pane;
    }

    // Returns the first control of type T whose accessible name matches exactly. The search covers
    // the whole widget tree and includes hidden widgets, so a test can fetch a control in order to
    // check that it is hidden. A miss records a failure without ending the test and returns null,
    // which is why a pointer used over several steps is asserted first.
    template <class T> T* named(const QString& name) const {
        for (T* widget : pane->findChildren<T*>())
            if (widget->accessibleName() == name) return widget;
        ADD_FAILURE() << "no control named " << name.toStdString();
        return nullptr;
    }
    // Asks each form layout in turn, since a pane may hold several. `field` must be the very
    // widget that was added to the row; for a control nested in a container, pass the container.
    // The result is null when no form knows the field or when its label is not a QLabel.
    QLabel* labelOf(QWidget* field) const {
        for (QFormLayout* form : pane->findChildren<QFormLayout*>())
            if (QWidget* label = form->labelForField(field)) return qobject_cast<QLabel*>(label);
        return nullptr;
    }
    // The user's choice of row `index`, as a click in the list makes it.
    static void choose(QComboBox* box, int index) {
        // Setting the index changes the row, but Qt sends `activated` just for a choice made by
        // the user, so the signal is emitted by hand. Without it a handler connected to
        // `activated` would not run and nothing would be stored.
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
        drainEvents();
    }
    // `findText` answers -1 for a text that is not in the list. A renamed row therefore clears the
    // selection and makes the following expectations fail, rather than quietly choosing a
    // neighbour.
    static void choose(QComboBox* box, const QString& text) { choose(box, box->findText(text)); }

    // Builds the picture's path from the name and the appearance: "chats" with `dark` set gives
    // "SettingsPanes/chats-dark". The test does not compare the picture with anything. The caller
    // has to hold a ScopedAppearance of the same kind, because `dark` affects just the name here.
    void picture(const std::string& name, bool dark) {
        saveViewPNG(*pane, "SettingsPanes/" + name + (dark ? "-dark" : "-light"));
    }

    // Members are destroyed from the last to the first, so the folder goes after everything that
    // has files in it, and the settings go after the defaults, store and context built on them.
    // Keep that order when adding a member.
    TempDir folder{"morvane-panes"};
    // Empty when the variable was not set before the test. TearDown must tell that from a variable
    // set to an empty string, since the first is undone with `unsetenv` and the second with
    // `setenv`.
    std::optional<std::string> savedDataHome;
    std::unique_ptr<JSONFileSettingsStore> settings;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;
    std::unique_ptr<SettingsContext> context;
    std::unique_ptr<QWidget> pane;
};

// --- Chats ------------------------------------------------------------------------------------

TEST_F(ChatsToDavevaPaneTest, ChatsPaneShowsItsDefaultsWritesNothingAndGivesTheStoreOneDay) {
    // Starts the store from values that differ from the pane's defaults: no archiving at all, and
    // a cleanup after five seconds. The one day read further down then shows that building the
    // pane pushed its own values into the store.
    store->setAutoArchiveIdleInterval(std::nullopt);
    store->setArchivedWorktreeCleanupInterval(5.0);
    show(makeChatSettingsTab);
    EXPECT_FALSE(named<QCheckBox>("Show advanced detail")->isChecked());
    EXPECT_TRUE(named<QCheckBox>("Show lock events")->isChecked());
    EXPECT_EQ(named<QComboBox>("Send with")->currentText(), "Ctrl + Return");
    EXPECT_EQ(named<QComboBox>("Auto-archive completed chats")->currentText(), "After 1 day");
    EXPECT_EQ(named<QComboBox>("Delete archived chat worktrees")->currentText(), "After 1 day");
    EXPECT_TRUE(named<QCheckBox>("Keep scratch chats by default")->isChecked());
    EXPECT_TRUE(pane->findChild<QLabel*>("scratchNote")
                    ->text()
                    .startsWith("New out-of-project (Scratch) chats are kept"));
    // 86400 seconds are 24 × 60 × 60, the "After 1 day" that both lists display.
    EXPECT_EQ(store->autoArchiveIdleInterval(), 86400.0);
    EXPECT_EQ(store->archivedWorktreeCleanupInterval(), 86400.0);
    // The defaults are shown and pushed but not saved. Saving them would pin the present default
    // for someone who merely opened the pane, and a later change of the default would no longer
    // reach them.
    EXPECT_FALSE(std::filesystem::exists(settingsFile())) << "showing the pane wrote a setting";
    for (bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        show(makeChatSettingsTab);
        picture("chats", dark);
    }
}

// All rows of the table act on one open pane, so each starts from the state the row before it
// left. The archive policy goes to "Never" and then to three hours, which also shows that the
// store can leave the state without an interval again.
TEST_F(ChatsToDavevaPaneTest, ChatsPaneControlsWriteTheirKeysAndTheStoreFollowsTheArchivePolicies) {
    struct Case {
        const char* control;
        const char* choice; // empty: the switch is clicked
        const char* key;
        // The type held here counts as well as the value. Variants that hold different
        // alternatives are unequal, so the table spells out `std::int64_t` and `std::string` to
        // match what reading the file yields.
        SettingsStore::Value stored;
    };
    // Periods are stored in seconds: three hours are 3 × 3600 = 10800, and a month is taken as 30
    // × 86400 = 2592000. Each switch is clicked once from its default, so its stored value is the
    // opposite of that default; "Show lock events" starts on and is stored as false.
    const Case cases[] = {
        {"Show advanced detail", "", "morvane.showDebugLines", true},
        {"Show lock events", "", "morvane.showLockEvents", false},
        {"Send with", "Return", "morvane.composer.submitKey", std::string("returnSends")},
        {"Auto-archive completed chats", "Never", "morvane.autoArchivePolicy", std::int64_t(0)},
        {"Auto-archive completed chats", "After 3 hours", "morvane.autoArchivePolicy", std::int64_t(10800)},
        {"Delete archived chat worktrees", "After 1 month", "morvane.archivedWorktreeCleanupPolicy",
         std::int64_t(2592000)},
        {"Delete archived chat worktrees", "Never", "morvane.archivedWorktreeCleanupPolicy", std::int64_t(0)},
        {"Keep scratch chats by default", "", "morvane.ephemeral.savedByDefault", false},
    };
    show(makeChatSettingsTab);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " " + c.choice);
        if (*c.choice)
            choose(named<QComboBox>(c.control), c.choice);
        else
            named<QCheckBox>(c.control)->click();
        // A fresh store object is built from the file for this check, so a value that the pane
        // kept in memory without saving it would not pass.
        EXPECT_EQ(reread().value(c.key), c.stored);
        if (std::string_view(c.key) == "morvane.autoArchivePolicy") {
            const auto seconds = std::get<std::int64_t>(c.stored);
            // Zero is the file's way of saying "Never", and the store has no interval at all for
            // it. A stored 10800 becomes 10800.0, while a stored 0 becomes `nullopt` and not an
            // interval of zero seconds.
            EXPECT_EQ(store->autoArchiveIdleInterval(),
                      seconds ? std::optional<double>(seconds) : std::nullopt);
        }
        if (std::string_view(c.key) == "morvane.archivedWorktreeCleanupPolicy") {
            const auto seconds = std::get<std::int64_t>(c.stored);
            // The same translation from zero to no interval holds for the cleanup of worktrees.
            // Its rows run from a month to "Never", the opposite direction from the archive rows.
            EXPECT_EQ(store->archivedWorktreeCleanupInterval(),
                      seconds ? std::optional<double>(seconds) : std::nullopt);
        }
    }
    // The last row of the table switched keeping off, so the note has to have changed from "are
    // kept" to "are discarded" while the pane was open.
    EXPECT_TRUE(pane->findChild<QLabel*>("scratchNote")->text().contains("are discarded"));
}

// Covers a file that holds values the lists do not offer, for instance one written by another
// version or by hand. 7200 seconds are two hours, which is no row of the archive list.
TEST_F(ChatsToDavevaPaneTest, ChatsPaneKeepsAnUnknownStoredNumberAndGivesTheStoreOneDay) {
    settings->set("morvane.autoArchivePolicy", std::int64_t(7200));
    settings->set("morvane.composer.submitKey", std::string("shiftSends"));
    show(makeChatSettingsTab);
    // An index of -1 means that no row is selected. Selecting the default instead would tell the
    // user that one day is stored while the file says two hours.
    EXPECT_EQ(named<QComboBox>("Auto-archive completed chats")->currentIndex(), -1);
    EXPECT_EQ(named<QComboBox>("Send with")->currentIndex(), -1);
    // The store still needs a usable policy, so it gets the default of one day, and the line after
    // this checks that the file keeps 7200. Display, store and file thus hold three different
    // answers on purpose of the rule: nothing selected, one day, and the stored number.
    EXPECT_EQ(store->autoArchiveIdleInterval(), 86400.0);
    EXPECT_EQ(reread().integerValue("morvane.autoArchivePolicy"), 7200);
    // A change made by another window reaches the store while the pane is open.
    defaults->set("morvane.autoArchivePolicy", std::int64_t(1800));
    // No events are drained before this check, so the change has to travel from the defaults to
    // the store within the `set` call itself.
    EXPECT_EQ(store->autoArchiveIdleInterval(), 1800.0);
}

// --- Agents -----------------------------------------------------------------------------------

class ProbeAnswers final : public ProviderAvailability {
public:
    // Answers with the list the test prepared and counts the call, so that a repeated probe can be
    // told from rows that were just drawn again. An Asio awaitable starts its body when it is
    // awaited, not when it is created, so the count rises once the loop gets there and callers
    // have to wait for it.
    boost::asio::awaitable<std::vector<ProviderStatus>> probeAll() override {
        ++probes;
        co_return answer;
    }
    std::vector<ProviderStatus> answer;
    int probes = 0;
};

// The one name fills both text fields of the status. Members beyond the login flag keep their
// defaults, and a test that needs another value, such as `onlyCLILogin`, changes the returned
// copy.
ProviderStatus probedTool(BackendID backend, const char* name, bool installed, bool authenticated) {
    return ProviderStatus{backend, name, name, installed, authenticated};
}

TEST_F(ChatsToDavevaPaneTest, AgentsPaneShowsItsDefaultsAndPushesThemWithoutWritingAny) {
    // Plants a different model and nine workers, so that the store's values at the end of the test
    // must have come from the pane and not from the store's own start.
    store->setDefaultModel(std::string("gpt-5.4"));
    store->setDefaultOrchestraMaxConcurrentWorkers(9);
    show(makeAgentsSettingsTab);
    EXPECT_EQ(named<QComboBox>("Default model")->currentText(), "Opus 5 1M");
    QComboBox* effort = named<QComboBox>("Default effort");
    ASSERT_TRUE(effort);
    EXPECT_EQ(effort->currentText(), "high");
    EXPECT_EQ(effort->count(), 5);
    EXPECT_FALSE(named<QCheckBox>("Start new chats in Auto mode")->isChecked());
    EXPECT_EQ(named<QComboBox>("Supervisor model")->currentText(), "Fable 5");
    EXPECT_EQ(named<QComboBox>("Worker model")->currentText(), "Sonnet 5");
    EXPECT_EQ(named<QComboBox>("Max concurrent workers")->currentText(), "4");
    // The button of an integration menu sums up its selection. With nothing stored, skills go to
    // all models while MCP servers and plugins go to none, so the three do not share a default.
    EXPECT_EQ(named<QPushButton>("MCP servers")->text(), "No models");
    EXPECT_EQ(named<QPushButton>("Skills")->text(), "All models");
    EXPECT_EQ(named<QPushButton>("Plugins")->text(), "No models");
    EXPECT_EQ(named<QComboBox>("Show status indicator")->currentText(), "Everywhere");
    // Greyed while the indicator shows everywhere. The test of the controls chooses "Only on home
    // view" and then expects this switch to be enabled.
    EXPECT_FALSE(
        named<QCheckBox>("Show in chat during an incident on the current model's provider")->isEnabled());
    for (const char* monitor : {"Monitor Claude", "Monitor OpenAI", "Monitor xAI"})
        EXPECT_TRUE(named<QCheckBox>(monitor)->isChecked()) << monitor;
    // The lists show display names, whereas the store takes identifiers. The badge for the context
    // size is part of the row's text and not of the identifier.
    EXPECT_EQ(store->defaultModel(), std::optional<std::string>("claude-opus-5"));
    EXPECT_EQ(store->defaultEffort(), std::optional<std::string>("high"));
    EXPECT_EQ(store->defaultSupervisorModel(), std::optional<std::string>("claude-fable-5"));
    EXPECT_EQ(store->defaultOrchestraWorkerModel(), std::optional<std::string>("claude-sonnet-5"));
    EXPECT_EQ(store->defaultOrchestraMaxConcurrentWorkers(), 4);
    EXPECT_FALSE(std::filesystem::exists(settingsFile())) << "showing the pane wrote a setting";
}

// Models differ in the efforts they accept, so a change of model has to bring the effort within
// the new model's list, both in the file and in the store. A value left from the old model would
// be one that the new model does not offer.
TEST_F(ChatsToDavevaPaneTest, AgentsPaneClampsTheEffortWhenTheModelChanges) {
    settings->set("morvane.defaultEffort", std::string("max"));
    show(makeAgentsSettingsTab);
    struct Step {
        const char* model;
        const char* effort;
        const char* label;
        int rows;
    };
    // Trace of the table: "max" is stored at first; the second model's four rows end at "xhigh",
    // so that is stored; the third has the single row "auto". Back on the first model the result
    // is "max", although the file held "auto" just before and the pane's default is "high".
    const Step steps[] = {{"GPT-5.5", "xhigh", "Default reasoning", 4},
                          {"Grok Build", "auto", "Default reasoning", 1},
                          {"Opus 5 1M", "max", "Default effort", 5}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.model);
        choose(named<QComboBox>("Default model"), step.model);
        EXPECT_EQ(reread().stringValue("morvane.defaultEffort"), std::optional<std::string>(step.effort));
        EXPECT_EQ(store->defaultEffort(), std::optional<std::string>(step.effort));
        // The control's accessible name follows the model, "Default effort" for one and "Default
        // reasoning" for others. It is therefore looked up after the choice and under the name
        // this step expects.
        QComboBox* effort = named<QComboBox>(step.label);
        ASSERT_TRUE(effort);
        EXPECT_EQ(effort->count(), step.rows);
        // The list sits inside a container, and the container is the form's field, so the label is
        // looked up for the parent widget.
        EXPECT_EQ(labelOf(effort->parentWidget())->text(), step.label);
    }
    EXPECT_EQ(named<QComboBox>("Default effort")->currentText(), "max");
    EXPECT_EQ(store->defaultModel(), std::optional<std::string>("claude-opus-5"));
}

TEST_F(ChatsToDavevaPaneTest, AgentsPaneControlsWriteTheirKeysAndTheStoreDefaults) {
    show(makeAgentsSettingsTab);
    choose(named<QComboBox>("Supervisor model"), "Haiku 4.5");
    choose(named<QComboBox>("Worker model"), "GPT-5.4 Mini");
    choose(named<QComboBox>("Max concurrent workers"), "Unlimited");
    named<QCheckBox>("Start new chats in Auto mode")->click();
    choose(named<QComboBox>("Show status indicator"), "Only on home view");
    named<QCheckBox>("Monitor OpenAI")->click();
    // One reading after all the actions is enough, because each action writes a different key. It
    // must come after the last of them, as the tests use a new object whenever they want to see
    // later changes.
    const JSONFileSettingsStore onDisk = reread();
    EXPECT_EQ(onDisk.stringValue("morvane.defaultSupervisorModel"),
              std::optional<std::string>("claude-haiku-4-5"));
    EXPECT_EQ(onDisk.stringValue("morvane.defaultOrchestraWorkerModel"),
              std::optional<std::string>("gpt-5.4-mini"));
    // "Unlimited" is stored as 0 and also reaches the store as 0. This differs from the archive
    // policies, where a stored 0 becomes an empty optional.
    EXPECT_EQ(onDisk.integerValue("morvane.defaultOrchestraMaxConcurrentWorkers"), 0);
    EXPECT_EQ(onDisk.boolValue("morvane.defaultAuto"), true);
    EXPECT_EQ(onDisk.stringValue("morvane.status.visibility"), std::optional<std::string>("homeOnly"));
    EXPECT_EQ(onDisk.boolValue("morvane.status.provider.openai.enabled"), false);
    EXPECT_EQ(store->defaultSupervisorModel(), std::optional<std::string>("claude-haiku-4-5"));
    EXPECT_EQ(store->defaultOrchestraWorkerModel(), std::optional<std::string>("gpt-5.4-mini"));
    EXPECT_EQ(store->defaultOrchestraMaxConcurrentWorkers(), 0);
    EXPECT_TRUE(store->defaultAuto());
    // One of three monitors was clicked off, and the store's set must hold exactly the two others.
    EXPECT_EQ(store->enabledStatusProviders(),
              (std::set<StatusProvider>{StatusProvider::claude, StatusProvider::xai}));
    EXPECT_TRUE(
        named<QCheckBox>("Show in chat during an incident on the current model's provider")->isEnabled());

    // The integration menus: "No models" on the skills, then one model back in.
    QPushButton* skills = named<QPushButton>("Skills");
    // The menu is not opened on screen, so `aboutToShow` is emitted by hand to let a menu that
    // fills itself on that signal do so before its actions are read. Returning straight after the
    // trigger keeps the loop from touching further actions, which a handler that rebuilds the menu
    // may have deleted.
    auto pick = [&](QPushButton* button, const QString& text) {
        Q_EMIT button->menu()->aboutToShow();
        for (QAction* action : button->menu()->actions())
            if (action->text() == text) return action->trigger();
        ADD_FAILURE() << "no menu item " << text.toStdString();
    };
    pick(skills, "No models");
    // "No models" has to be written as an explicit empty list. An absent key means the default,
    // and for skills the default is all models.
    EXPECT_EQ(reread().stringValue("morvane.agents.external.skills.models"),
              std::optional<std::string>("[]"));
    EXPECT_EQ(skills->text(), "No models");
    pick(skills, "Sonnet 5");
    // Picking a model toggles it: the empty list gains this one entry, and the button then shows
    // the model's name instead of a count.
    EXPECT_EQ(reread().stringValue("morvane.agents.external.skills.models"),
              std::optional<std::string>(R"(["claude-sonnet-5"])"));
    EXPECT_EQ(skills->text(), "Sonnet 5");
    pick(named<QPushButton>("MCP servers"), "All models");
    // The full selection is stored as "*" and not as a list of the present names.
    EXPECT_EQ(reread().stringValue("morvane.agents.external.mcp.models"), std::optional<std::string>("*"));

    named<BoundLineEdit>("Executable")->setText("my-agent");
    // `setText` does not send `textEdited`, which Qt reserves for typing by the user, so the
    // signal is emitted by hand to stand for the typed text.
    Q_EMIT named<BoundLineEdit>("Executable")->textEdited("my-agent");
    named<BoundLineEdit>("Arguments")->setText("serve --acp");
    Q_EMIT named<BoundLineEdit>("Arguments")->textEdited("serve --acp");
    EXPECT_EQ(reread().stringValue("agents.acp.executable"), std::optional<std::string>("my-agent"));
    EXPECT_EQ(reread().stringValue("agents.acp.arguments"), std::optional<std::string>("serve --acp"));
}

TEST(AgentsSettingsRules, IntegrationSelections) {
    namespace rules = AgentsSettingsRules;
    // Taking one model out of "*" has to spell out everything that remains. The label then counts
    // 18, so the catalogue has 19 entries, and the custom agent is one of them.
    std::string allButOpus = rules::toggledSelection("*", "claude-opus-5");
    EXPECT_EQ(rules::scopeLabel(allButOpus), "18 models");
    EXPECT_FALSE(rules::selectionIncludes(allButOpus, "claude-opus-5"));
    EXPECT_TRUE(rules::selectionIncludes(allButOpus, "acp-agent"));
    // Adding the missing model back makes the list complete again, and a complete list collapses
    // to "*". Toggling the same model twice therefore returns to the starting text.
    EXPECT_EQ(rules::toggledSelection(allButOpus, "claude-opus-5"), "*");
    struct Case {
        const char* stored;
        const char* label;
    };
    // Nothing stored, an empty array and text that is not JSON all read as "No models", so a
    // damaged value grants nothing. One entry is shown by its name, two or more by their number.
    for (const Case& c : {Case{"", "No models"}, Case{"[]", "No models"}, Case{"{not json", "No models"},
                          Case{"*", "All models"}, Case{R"(["gpt-5.5"])", "GPT-5.5"},
                          Case{R"(["gpt-5.5","hermes"])", "2 models"}})
        EXPECT_EQ(rules::scopeLabel(c.stored), c.label) << c.stored;
    // A name outside the catalog survives toggles, so the set never becomes "every model".
    std::string withOutsider = rules::toggledSelection("*", "claude-opus-5");
    // Position 1 is just past the opening bracket, so the extra name becomes the first element of
    // the array. The toggle then adds the one missing model: the whole catalogue is present, and
    // yet the list must not collapse to "*", or the extra name would be lost.
    withOutsider =
        rules::toggledSelection(std::string(withOutsider).insert(1, "\"zz-local\","), "claude-opus-5");
    EXPECT_NE(withOutsider, "*");
    EXPECT_TRUE(rules::selectionIncludes(withOutsider, "zz-local"));
}

// Claude Code signed in by the CLI's own login alone says which chats that login serves and offers
// the application's sign-in, which sandboxed chats take; no other row does.
TEST(AgentsSettingsRules, OnlyClaudeCodeSignedInByTheCLIAloneNotesItAndOffersLogIn) {
    namespace rules = AgentsSettingsRules;
    // The note and the sign-in button are separate answers. A signed-out tool gets the button
    // without the note, whereas a login by the CLI alone gets both.
    struct Case {
        const char* name;
        ProviderStatus status;
        bool noted;
        bool logIn;
    };
    // Takes the status by value, so the flag is set on a copy and the helper can wrap a temporary
    // directly inside the table.
    const auto cliOnly = [](ProviderStatus status) {
        status.onlyCLILogin = true;
        return status;
    };
    // The flag is not enough by itself. The "not installed" and "another tool" rows carry it too
    // and still get neither the note nor the button, so the rules must also look at the backend
    // and at whether the tool is installed.
    const std::vector<Case> cases = {
        {"by the CLI's login alone", cliOnly(probedTool(BackendID::claudeCode, "Claude Code", true, true)),
         true, true},
        {"by the application's login", probedTool(BackendID::claudeCode, "Claude Code", true, true), false,
         false},
        {"signed out", probedTool(BackendID::claudeCode, "Claude Code", true, false), false, true},
        {"not installed", cliOnly(probedTool(BackendID::claudeCode, "Claude Code", false, true)), false,
         false},
        {"another tool", cliOnly(probedTool(BackendID::codex, "Codex", true, true)), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rules::toolLoginNote(c.status).has_value(), c.noted);
        if (c.noted) {
            // Dereferenced just for rows that expect a note, since the optional is empty for the
            // others.
            EXPECT_EQ(*rules::toolLoginNote(c.status), rules::cliLoginNote);
        }
        EXPECT_EQ(rules::offersLogIn(c.status), c.logIn);
    }
}

TEST_F(ChatsToDavevaPaneTest, AgentsPaneShowsEachToolsStateAndSignsInOnlyItsOwnTools) {
    auto providers = std::make_shared<ProbeAnswers>();
    // Mixes the states so that the button cannot be explained by the login state alone. The first
    // and the last tool are both installed and signed out, but the button is expected for the
    // first one and not for the custom agent.
    providers->answer = {probedTool(BackendID::claudeCode, "Claude Code", true, false),
                         probedTool(BackendID::codex, "Codex", false, false),
                         probedTool(BackendID::opencode, "OpenCode", true, true),
                         probedTool(BackendID::acp, "Custom ACP", true, false)};
    context->providerAvailability = providers;
    show(makeAgentsSettingsTab);
    // The rows appear after the asynchronous probe has answered, not when the pane is built. The
    // row waited for is the last one in the prepared answer.
    ASSERT_TRUE(processEventsUntil([&] { return pane->findChild<QWidget*>("provider-acp") != nullptr; }));
    struct Row {
        const char* id;
        const char* word;
        const char* help;
        bool logIn;
    };
    for (const Row& row : {Row{"claudeCode", "Unauthenticated", "Installed, but not signed in", true},
                           Row{"codex", "Not Connected", "Not installed", false},
                           Row{"opencode", "Connected", "Installed and authenticated", false},
                           Row{"acp", "Unauthenticated", "Installed, but not signed in", false}}) {
        SCOPED_TRACE(row.id);
        auto* line = pane->findChild<QWidget*>(QStringLiteral("provider-") + row.id);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->findChild<QLabel*>("state")->text(), row.word);
        EXPECT_EQ(line->toolTip(), row.help);
        // A row without a sign-in must hold no push button at all, not merely a disabled or hidden
        // one, since `findChild` would find those too.
        EXPECT_EQ(line->findChild<QPushButton*>() != nullptr, row.logIn);
    }
    for (bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        show(makeAgentsSettingsTab);
        // Each `show` builds a new pane whose rows are again missing until its probe has answered,
        // so the picture has to wait for them.
        processEventsUntil([&] { return pane->findChild<QWidget*>("provider-acp") != nullptr; });
        picture("agents", dark);
        // The model list, each context badge in the secondary colour.
        QComboBox* models = named<QComboBox>("Default model");
        models->showPopup();
        drainEvents();
        // The open list is a window of its own and does not appear in a picture of the pane. It is
        // reached through the window of the list's view.
        saveViewPNG(*models->view()->window(),
                    std::string("SettingsPanes/agents-models-") + (dark ? "dark" : "light"));
        models->hidePopup();
    }
    // Taken after the loop because the panes built there may have raised the count. The waits
    // below compare with this number and not with an absolute one.
    const int before = providers->probes;
    // The sign-in ends (this store has no broker and says so itself), then the rows are probed again.
    pane->findChild<QWidget*>("provider-claudeCode")->findChild<QPushButton*>()->click();
    // An equality and not a "more than": one sign-in should lead to one further probe. The edit of
    // the command line below must then bring the count to `before + 2`.
    EXPECT_TRUE(processEventsUntil([&] { return providers->probes == before + 1; }));
    // The custom agent's command line is the probe's key.
    auto* executable = named<BoundLineEdit>("Executable");
    executable->setText("other-agent");
    Q_EMIT executable->textEdited("other-agent");
    // Editing the command is enough to start another probe, without a button press, because a
    // different executable may be in another state.
    EXPECT_TRUE(processEventsUntil([&] { return providers->probes == before + 2; }));
}

// --- Usage ------------------------------------------------------------------------------------

TEST_F(ChatsToDavevaPaneTest, UsagePaneShowsTheCaptionAndBothCardsWaiting) {
    for (bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        show(makeUsageSettingsTab);
        auto* quota = pane->findChild<QuotaCard*>();
        auto* codex = pane->findChild<CodexUsageCard*>();
        // Both cards must exist before their texts are read, so a missing one ends the test here
        // instead of through a null pointer.
        ASSERT_TRUE(quota && codex);
        EXPECT_EQ(quota->title(), "Claude");
        EXPECT_EQ(codex->title(), "Codex");
        // No usage answer has arrived at this point, so the card has to show that it is checking
        // and not an empty or zero reading.
        EXPECT_EQ(quota->message()->text(), "Checking subscription usage\u2026");
        picture("usage", dark);
    }
    // A short window scrolls; the caption keeps every word.
    pane->resize(360, 200);
    drainEvents();
    bool captioned = false;
    // The text and the word wrap must belong to the same label. With wrapping on, a window 360
    // pixels wide breaks the sentence over several lines, whereas a single-line label would run
    // past its edge.
    for (QLabel* label : pane->findChildren<QLabel*>())
        captioned |=
            label->text() == "The same account-wide subscription limits shown on the home dashboard." &&
            label->wordWrap();
    EXPECT_TRUE(captioned);
}

// --- Intelligence -----------------------------------------------------------------------------

class FixedModelAvailability final : public LanguageModelAvailability {
public:
    bool onDeviceModelAvailable() const override { return onDevice; }
    bool privateCloudComputeAvailable() const override { return cloud; }
    // The answers are plain fields, so a test can change them after the pane was built. The server
    // address test does this to show that the pane reads them again.
    bool onDevice = true;
    bool cloud = false;
};

TEST_F(ChatsToDavevaPaneTest, IntelligencePaneDefaultsAndPowerRows) {
    struct Case {
        const char* name;
        // The pair says whether there is a battery and then whether the computer runs on external
        // power. A desktop is {false, true}, a laptop on its battery {true, false}.
        PowerSource::State power;
        bool cloud;
        bool energyRowEnabled;
        const char* energyStatus; // empty: no row
    };
    // On battery the row names the model that really answers: the local one where the cloud does not.
    const Case cases[] = {
        {"desktop", {false, true}, false, false, ""},
        {"laptop-on-ac", {true, true}, false, true, "On power \u2014 using on-device"},
        {"laptop-on-battery", {true, false}, false, true, "On battery \u2014 using on-device"},
        {"laptop-on-battery-cloud",
         {true, false},
         true,
         true,
         "On battery \u2014 using Private Cloud Compute"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto models = std::make_shared<FixedModelAvailability>();
        // The on-device model is unavailable throughout this test, so the number of "Unavailable"
        // texts depends on the cloud alone.
        models->onDevice = false;
        models->cloud = c.cloud;
        context->languageModels = models;
        for (bool dark : {false, true}) {
            ScopedAppearance appearance(dark);
            // The power state is passed in, so the rows do not depend on the computer that runs
            // the test. This third argument is also why the fixture's `show` cannot be used here.
            pane.reset(makeIntelligenceSettingsTab(*context, nullptr, c.power));
            shown();
            EXPECT_TRUE(named<QRadioButton>("On-Device (local model server)")->isChecked());
            EXPECT_EQ(named<QRadioButton>("Energy Aware")->isEnabled(), c.energyRowEnabled);
            // Greyed, the choice says why, beside it and on it.
            const QString noBattery = QStringLiteral("Energy Aware picks the model by whether the computer "
                                                     "runs on its battery, and this computer has none.");
            EXPECT_EQ(named<QRadioButton>("Energy Aware")->toolTip(),
                      c.energyRowEnabled ? QString() : noBattery);
            EXPECT_TRUE(named<QCheckBox>("Summarize tool calls with AI")->isChecked());
            QComboBox* scope = named<QComboBox>("AI summarizes");
            EXPECT_TRUE(scope->isVisible());
            EXPECT_EQ(scope->currentText(), "Bash commands only");
            QStringList values;
            for (QLabel* label : pane->findChildren<QLabel*>())
                values << label->text();
            // Without the cloud both services read "Unavailable", which makes two. With it the
            // on-device row is the one left.
            EXPECT_EQ(values.count("Unavailable"), c.cloud ? 1 : 2);
            EXPECT_TRUE(values.contains("Private Cloud Compute is not available on Linux."));
            EXPECT_EQ(values.contains(noBattery), !c.energyRowEnabled);
            // The pane also holds empty captions (hidden until they have something to say).
            const qsizetype energyRows =
                values.filter(QRegularExpression("^On (power|battery) \u2014")).size();
            // Counts the lines that begin like an energy status and not just the expected one. A
            // desktop that showed such a line, or a laptop that showed both the power and the
            // battery line, would fail here.
            EXPECT_EQ(energyRows, *c.energyStatus != 0 ? 1 : 0);
            if (*c.energyStatus) {
                EXPECT_TRUE(values.contains(c.energyStatus));
            }
            picture(std::string("intelligence-") + c.name, dark);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(settingsFile())) << "showing the pane wrote a setting";
}

TEST_F(ChatsToDavevaPaneTest, IntelligencePaneWritesItsKeysAndPushesTheSummarySettings) {
    // "sometimes" is no known scope. The store starts at `all`, so finding `bashOnly` afterwards
    // shows that the pane replaced the unknown value with its default when it pushed the settings,
    // while the list shows no selection.
    settings->set("morvane.toolSummaryScope", std::string("sometimes"));
    store->setToolSummaryScope(ToolSummaryScope::all);
    pane.reset(makeIntelligenceSettingsTab(*context, nullptr, {false, true}));
    shown();
    EXPECT_EQ(store->toolSummaryScope(), ToolSummaryScope::bashOnly);
    EXPECT_EQ(named<QComboBox>("AI summarizes")->currentIndex(), -1);

    named<QRadioButton>("Off (local summary)")->click();
    EXPECT_EQ(reread().stringValue("morvane.intelligenceModel"), std::optional<std::string>("off"));
    choose(named<QComboBox>("AI summarizes"), "All tool calls");
    EXPECT_EQ(reread().stringValue("morvane.toolSummaryScope"), std::optional<std::string>("all"));
    // Choosing a row repairs the unknown value: the file and the store agree again from here on.
    EXPECT_EQ(store->toolSummaryScope(), ToolSummaryScope::all);

    named<QCheckBox>("Summarize tool calls with AI")->click();
    drainEvents();
    EXPECT_EQ(reread().boolValue("morvane.summarizeToolCalls"), false);
    EXPECT_FALSE(store->summarizeToolCalls());
    // The scope means nothing while summaries are off, so its list is hidden rather than greyed.
    // It remains in the widget tree, and that is why the lookup by name still works.
    EXPECT_FALSE(named<QComboBox>("AI summarizes")->isVisible());
    named<QCheckBox>("Summarize tool calls with AI")->click();
    drainEvents();
    EXPECT_TRUE(named<QComboBox>("AI summarizes")->isVisible());
    // Switching summaries off and on again must not lose the scope chosen before.
    EXPECT_EQ(named<QComboBox>("AI summarizes")->currentText(), "All tool calls");

    // A stored choice that is none of the four selects no row and stays.
    defaults->set("morvane.intelligenceModel", std::string("cloud"));
    // The value was set from outside with the pane open, so the rows have to follow the defaults
    // and not just their own clicks. "Off", checked until now, must lose its mark although no
    // other row gains one.
    for (QRadioButton* row : pane->findChildren<QRadioButton*>())
        EXPECT_FALSE(row->isChecked()) << row->text().toStdString();
    EXPECT_EQ(reread().stringValue("morvane.intelligenceModel"), std::optional<std::string>("cloud"));
}

// The address of the local model server: what the pane says beside it and what it lets the
// engine use, for each kind of address.
TEST(LocalServerAddress, TellsThisComputerFromAnotherAndPlainHTTPFromHTTPS) {
    using Kind = LocalServerAddress::Kind;
    struct Case {
        const char* address;
        Kind kind;
        const char* host;
    };
    // The loopback rows show that surrounding white space is dropped, that the scheme ignores
    // case, and that the host is reported as typed, without brackets or port. The invalid rows
    // cover a missing scheme, a scheme other than http or https, an empty host, a letter in the
    // port, an unclosed bracket and empty text; each of them reports an empty host.
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1", Kind::loopback, "127.0.0.1"},
        {"  http://localhost:11434/v1\n", Kind::loopback, "localhost"},
        {"HTTP://LocalHost/v1", Kind::loopback, "LocalHost"},
        {"http://127.1.2.3:8080", Kind::loopback, "127.1.2.3"},
        {"https://[::1]:8443/v1", Kind::loopback, "::1"},
        {"http://[0:0:0:0:0:0:0:1]/v1", Kind::loopback, "0:0:0:0:0:0:0:1"},
        {"https://models.example.net/v1", Kind::remote, "models.example.net"},
        {"http://192.168.1.20:8080/v1", Kind::remotePlainHTTP, "192.168.1.20"},
        // The host is what follows the user name, and "127.0.0.1.example.net" is a name.
        {"http://127.0.0.1@example.net/v1", Kind::remotePlainHTTP, "example.net"},
        {"http://127.0.0.1.example.net/v1", Kind::remotePlainHTTP, "127.0.0.1.example.net"},
        {"http://localhost.example.net:8080", Kind::remotePlainHTTP, "localhost.example.net"},
        // Spellings a resolver may also read as loopback are not taken for this computer.
        {"http://127.1:8080", Kind::remotePlainHTTP, "127.1"},
        {"http://0177.0.0.1", Kind::remotePlainHTTP, "0177.0.0.1"},
        {"http://[::ffff:8.8.8.8]/v1", Kind::remotePlainHTTP, "::ffff:8.8.8.8"},
        {"localhost:8080/v1", Kind::invalid, ""},
        {"ftp://127.0.0.1/v1", Kind::invalid, ""},
        {"http:///v1", Kind::invalid, ""},
        {"http://127.0.0.1:80a/v1", Kind::invalid, ""},
        {"http://[::1/v1", Kind::invalid, ""},
        {"", Kind::invalid, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const LocalServerAddress address = LocalServerAddress::classify(c.address);
        EXPECT_EQ(address.kind, c.kind);
        // The host is checked along with the kind because the pane names it in its captions. A
        // wrongly cut host would tell the user about the wrong computer.
        EXPECT_EQ(address.host, c.host);
    }

    // `usable` and `asks` are not both true in any row. Both false means that the address is
    // refused and that confirming it would not help, as for plain http to another computer.
    struct Use {
        const char* address;
        const char* confirmed;
        bool usable;
        bool asks;
    };
    // The confirmation matches despite a slash at the end or spaces around it, but another path or
    // another host needs a new one. Loopback needs no confirmation at all.
    const Use uses[] = {
        {"http://127.0.0.1:8080/v1", "", true, false},
        {"https://models.example.net/v1", "", false, true},
        {"https://models.example.net/v1/", "https://models.example.net/v1", true, false},
        {"https://models.example.net/v1", " https://models.example.net/v1 ", true, false},
        // A confirmation holds for that address only.
        {"https://models.example.net/v2", "https://models.example.net/v1", false, true},
        {"https://evil.example.net/v1", "https://models.example.net/v1", false, true},
        // Plain http to another computer is never used, even once confirmed.
        {"http://models.example.net/v1", "http://models.example.net/v1", false, false},
        {"models.example.net", "models.example.net", false, false},
    };
    for (const Use& u : uses) {
        SCOPED_TRACE(std::string(u.address) + " / " + u.confirmed);
        const LocalServerAddress address = LocalServerAddress::classify(u.address);
        EXPECT_EQ(address.usable(u.confirmed), u.usable);
        EXPECT_EQ(address.needsConfirmation(u.confirmed), u.asks);
    }
}

// A service that cannot answer on this computer is shown unavailable and cannot be chosen; a
// stored choice of it stays stored and checked until the user picks another row.
TEST_F(ChatsToDavevaPaneTest, IntelligencePaneOffersPrivateCloudComputeOnlyWhereItAnswers) {
    struct Case {
        const char* name;
        bool cloud;
        const char* stored; // none: nothing stored
        bool enabled;
        const char* text;
    };
    const Case cases[] = {
        {"unavailable", false, nullptr, false, "Private Cloud Compute \u2014 Unavailable"},
        {"unavailable, stored", false, "privateCloudCompute", false,
         "Private Cloud Compute \u2014 Unavailable"},
        {"available", true, nullptr, true, "Private Cloud Compute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one settings file, so the key has to be removed where a case wants
        // nothing stored. Otherwise the third case would start from what the second one left
        // there.
        if (c.stored)
            settings->set("morvane.intelligenceModel", std::string(c.stored));
        else
            settings->remove("morvane.intelligenceModel");
        auto models = std::make_shared<FixedModelAvailability>();
        models->cloud = c.cloud;
        context->languageModels = models;
        pane.reset(makeIntelligenceSettingsTab(*context, nullptr, {false, true}));
        shown();
        // The accessible name stays the same while the visible text gains "Unavailable", so one
        // lookup serves all cases.
        QRadioButton* cloud = named<QRadioButton>("Private Cloud Compute");
        ASSERT_TRUE(cloud);
        EXPECT_EQ(cloud->isEnabled(), c.enabled);
        EXPECT_EQ(cloud->text().toStdString(), c.text);
        // Being checked follows the stored value and being enabled follows the service. In the
        // second case the row is both greyed and checked, which shows the user what is stored
        // although it cannot answer.
        EXPECT_EQ(cloud->isChecked(), c.stored != nullptr);
        EXPECT_EQ(named<QRadioButton>("On-Device (local model server)")->isChecked(), c.stored == nullptr);
        if (!c.enabled) {
            // Sends a mouse press and release through Qt's event delivery, as a user's click
            // arrives. The file must then read as it did before: the stored choice, or no key at
            // all.
            QTest::mouseClick(cloud, Qt::LeftButton);
            drainEvents();
            EXPECT_EQ(reread().stringValue("morvane.intelligenceModel"),
                      c.stored ? std::optional<std::string>(c.stored) : std::nullopt)
                << "a click on the unavailable row chose it";
        }
        if (c.stored) {
            picture("intelligence-cloud-stored-unavailable", false);
            // The way out of a stored choice that is unavailable: another row can be picked, it
            // replaces the value in the file, and the greyed row loses its mark.
            named<QRadioButton>("Off (local summary)")->click();
            EXPECT_EQ(reread().stringValue("morvane.intelligenceModel"), std::optional<std::string>("off"));
            EXPECT_FALSE(cloud->isChecked());
        }
    }
}

TEST_F(ChatsToDavevaPaneTest, IntelligencePaneServerAddressNeedsConfirmingOffThisComputer) {
    auto models = std::make_shared<FixedModelAvailability>();
    context->languageModels = models;
    pane.reset(makeIntelligenceSettingsTab(*context, nullptr, {false, true}));
    shown();
    auto* url = named<QLineEdit>("Server URL");
    auto* model = named<QLineEdit>("Model name");
    auto* confirm = named<QPushButton>("Use This Server");
    ASSERT_TRUE(url && model && confirm);
    EXPECT_EQ(url->text(), "http://127.0.0.1:8080/v1");
    EXPECT_EQ(model->text(), "");
    EXPECT_FALSE(confirm->isVisible());
    // Keeps just the visible status captions, because the pane also holds hidden ones that have
    // nothing to say. The size of the list therefore tells whether the user sees a warning. It
    // searches `pane` on each call and so keeps working after the pane is rebuilt.
    auto captions = [&] {
        QStringList shownTexts;
        for (StatusCaption* caption : pane->findChildren<StatusCaption*>())
            if (caption->isVisible()) shownTexts << caption->text();
        return shownTexts;
    };
    EXPECT_TRUE(captions().isEmpty());
    QStringList values;
    for (QLabel* label : pane->findChildren<QLabel*>())
        values << label->text();
    // The fake says yes for the on-device model and no for the cloud, so exactly one row may read
    // "Available".
    EXPECT_EQ(values.count("Available"), 1) << "the on-device row reads the model's availability";
    EXPECT_FALSE(std::filesystem::exists(settingsFile())) << "showing the pane wrote a setting";

    // Replaces the whole text in one edit, so the pane handles the finished address and not each
    // prefix that typing would produce.
    auto type = [&](QLineEdit* field, const QString& text) {
        field->setText(text);
        Q_EMIT field->textEdited(text);
        drainEvents();
    };
    type(model, "qwen3-4b");
    EXPECT_EQ(reread().stringValue("morvane.localModel.model"), std::optional<std::string>("qwen3-4b"));

    struct Case {
        const char* name; // of the picture; empty: none
        const char* address;
        const char* caption; // the start of the one shown caption; empty: none
        bool asks;
    };
    // Each caption is compared by its beginning. The button is offered in the last row alone:
    // loopback needs no confirmation, and plain http or a malformed address cannot be confirmed.
    const Case cases[] = {
        {"", "http://localhost:11434/v1", "", false},
        {"intelligence-plain-http", "http://192.168.1.20:8080/v1",
         "A server on another computer must use https; 192.168.1.20 is not used.", false},
        {"", "http://127.0.0.1@example.net/v1", "A server on another computer must use https; example.net",
         false},
        {"", "localhost:8080", "Enter an address that begins with http:// or https://.", false},
        {"intelligence-unconfirmed", "https://models.example.net/v1",
         "models.example.net is another computer: chat text and commands will be sent to it.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        type(url, c.address);
        // The address is saved as typed even when it is refused or malformed. The refusal concerns
        // its use, so the user finds the text again and can correct it.
        EXPECT_EQ(reread().stringValue("morvane.localModel.url"), std::optional<std::string>(c.address));
        const QStringList shownTexts = captions();
        // Asserted, because the check after it reads the first caption and needs the list to have
        // one. The joined texts show which captions were visible when the number is wrong.
        ASSERT_EQ(shownTexts.size(), *c.caption ? 1 : 0) << shownTexts.join(" | ").toStdString();
        if (*c.caption) {
            EXPECT_TRUE(shownTexts.front().startsWith(c.caption)) << shownTexts.front().toStdString();
        }
        EXPECT_EQ(confirm->isVisible(), c.asks);
        if (*c.name)
            for (bool dark : {false, true}) {
                ScopedAppearance appearance(dark);
                pane.reset(makeIntelligenceSettingsTab(*context, nullptr, {false, true}));
                shown();
                picture(c.name, dark);
                // The pane was rebuilt for the picture and took its controls with it. Both
                // pointers are fetched again because the next row, or the steps after the loop,
                // use them.
                url = named<QLineEdit>("Server URL");
                confirm = named<QPushButton>("Use This Server");
            }
    }
    // Typing an address is not consent: nothing is confirmed until the button is pressed. The
    // https address is still in the field and is the one confirmed next, so its row has to remain
    // last in the table.
    EXPECT_EQ(reread().stringValue("morvane.localModel.confirmedRemoteURL"), std::nullopt);

    // The confirmation is for that very address; another one asks again, and the one given stays.
    confirm->click();
    drainEvents();
    EXPECT_EQ(reread().stringValue("morvane.localModel.confirmedRemoteURL"),
              std::optional<std::string>("https://models.example.net/v1"));
    // With the confirmation stored the button and the warning go away, and a note that names the
    // host takes their place.
    EXPECT_FALSE(confirm->isVisible());
    EXPECT_TRUE(captions().isEmpty());
    bool noted = false;
    for (QLabel* label : pane->findChildren<QLabel*>())
        noted |= label->isVisible() &&
                 label->text() ==
                     "You allowed this server: chat text and commands are sent to models.example.net.";
    EXPECT_TRUE(noted);
    for (bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        pane.reset(makeIntelligenceSettingsTab(*context, nullptr, {false, true}));
        shown();
        picture("intelligence-confirmed", dark);
    }
    url = named<QLineEdit>("Server URL");
    confirm = named<QPushButton>("Use This Server");
    type(url, "https://models.example.net/v2");
    // The host is the same and just the path differs, yet the pane asks again. The check that
    // follows shows that the earlier confirmation is not overwritten by typing.
    EXPECT_TRUE(confirm->isVisible());
    EXPECT_EQ(reread().stringValue("morvane.localModel.confirmedRemoteURL"),
              std::optional<std::string>("https://models.example.net/v1"));
    // Plain http to the confirmed host is still refused.
    type(url, "http://models.example.net/v1");
    EXPECT_FALSE(confirm->isVisible());
    // The one caption left is the refusal. No button accompanies it, since confirming cannot make
    // plain http to another computer usable.
    EXPECT_EQ(captions().size(), 1);

    // The status is read again when the pane comes back on screen.
    models->onDevice = false;
    // Hiding and showing the same pane has to be enough to read the model's availability again,
    // without rebuilding the pane.
    pane->hide();
    pane->show();
    drainEvents();
    values.clear();
    for (QLabel* label : pane->findChildren<QLabel*>())
        values << label->text();
    // The on-device row changed sides: before it was one "Available" and one "Unavailable", now
    // both services read "Unavailable".
    EXPECT_EQ(values.count("Available"), 0);
    EXPECT_EQ(values.count("Unavailable"), 2);
}

TEST(PowerSource, ReadsTheSuppliesOfAPowerSupplyFolder) {
    // One subfolder of a power supply folder. The members after `name` are the contents of the
    // files of the same names, and an empty text means that the file is not there.
    struct Supply {
        const char* name;
        const char* type;
        const char* scope;
        const char* status;
        const char* online;
    };
    struct Case {
        const char* name;
        std::vector<Supply> supplies;
        PowerSource::State expected;
    };
    // A battery of scope "Device" belongs to a peripheral and does not make the computer a laptop.
    // Any supply that is online counts as external power, so USB at 1 wins over mains at 0.
    // Without a mains entry the battery's status decides: "Discharging" means on battery, "Full"
    // means on power.
    const Case cases[] = {
        {"no supplies", {}, {false, true}},
        {"a mouse's battery only", {{"hid-mouse", "Battery", "Device", "Discharging", ""}}, {false, true}},
        {"battery on mains",
         {{"BAT0", "Battery", "", "Charging", ""}, {"AC", "Mains", "", "", "1"}},
         {true, true}},
        {"battery, mains unplugged",
         {{"BAT0", "Battery", "", "Discharging", ""}, {"AC", "Mains", "", "", "0"}},
         {true, false}},
        {"battery, charged over USB-C",
         {{"BAT0", "Battery", "", "Not charging", ""},
          {"AC", "Mains", "", "", "0"},
          {"ucsi", "USB", "", "", "1"}},
         {true, true}},
        {"battery without a mains entry", {{"BAT1", "Battery", "", "Discharging", ""}}, {true, false}},
        {"full battery without a mains entry", {{"BAT1", "Battery", "", "Full", ""}}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so the supplies of one row are not read in the next.
        TempDir folder("morvane-power");
        for (const Supply& s : c.supplies) {
            const auto dir = folder.path / s.name;
            std::filesystem::create_directories(dir);
            auto put = [&](const char* file, const char* text) {
                // Skips empty texts so that the file is absent and not empty. The line break at
                // the end mirrors the kernel's own files and has to be stripped before the text is
                // compared.
                if (*text) std::ofstream(dir / file) << text << "\n";
            };
            put("type", s.type);
            put("scope", s.scope);
            put("status", s.status);
            put("online", s.online);
        }
        EXPECT_EQ(PowerSource::read(folder.path), c.expected);
    }
    // A folder that does not exist gives the default state instead of an error, as on a system
    // that has no such folder.
    EXPECT_EQ(PowerSource::read("/nonexistent/power_supply"), PowerSource::State{});
}

// --- Spanfield --------------------------------------------------------------------------------

class MeshMaintenanceRecorder final : public SpanfieldMeshMaintenance {
public:
    boost::asio::awaitable<std::string> exportMeshDiagnostics() override { co_return "plain report"; }
    boost::asio::awaitable<std::string> exportDetailedSpanfieldDiagnostics() override {
        co_return "detailed";
    }
    // The body runs when the awaitable is awaited, so `resets` counts resets that were carried out
    // and not ones merely requested.
    boost::asio::awaitable<void> resetSpanfieldMeshConfig() override {
        ++resets;
        co_return;
    }
    int resets = 0;
};

// A file that cannot be opened gives an empty string. A report that was not saved therefore shows
// up as a failed comparison of its text.
std::string savedReportText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ChatsToDavevaPaneTest, SpanfieldPaneDefaultsAndDispatchPublishesPresenceOnlyOnChange) {
    for (bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        show(makeRemoteSettingsTab);
        picture("spanfield", dark);
    }
    EXPECT_TRUE(named<QCheckBox>("Accept Spanfield-dispatched chats")->isChecked());
    EXPECT_FALSE(named<QCheckBox>("Agent messaging across the mesh")->isChecked());
    EXPECT_FALSE(named<QCheckBox>("Mesh debug logging")->isChecked());
    // The pane has been built twice by now. Publishing presence on building would announce this
    // computer again each time someone opens the settings.
    EXPECT_FALSE(store->runners().presencePublishTask()) << "showing the pane published runner presence";
    EXPECT_FALSE(std::filesystem::exists(settingsFile())) << "showing the pane wrote a setting";

    named<QCheckBox>("Accept Spanfield-dispatched chats")->click();
    // Checked before the other two switches are touched, so the publishing can be put down to the
    // dispatch switch alone.
    EXPECT_TRUE(store->runners().presencePublishTask());
    named<QCheckBox>("Agent messaging across the mesh")->click();
    named<QCheckBox>("Mesh debug logging")->click();
    const JSONFileSettingsStore onDisk = reread();
    EXPECT_EQ(onDisk.boolValue("morvane.mesh.acceptsDispatch"), false);
    EXPECT_EQ(onDisk.boolValue("morvane.mesh.agentMessaging"), true);
    EXPECT_EQ(onDisk.boolValue("morvane.mesh.debugLoggingEnabled"), true);
}

TEST_F(ChatsToDavevaPaneTest, SpanfieldPaneSavesTheStoresReports) {
    // Puts one entry with a fixed date into the store's log. The plain report below must contain
    // its level, category, message and detail in a single line.
    store->meshDiagnostics()->record(MeshDiagnosticsCategory::dispatch, MeshDiagnosticsLevel::warning,
                                     "No host took the chat", std::string("all busy"),
                                     Date::fromReferenceSeconds(800000000));
    show(makeRemoteSettingsTab);
    auto* plain = named<QPushButton>("Export Mesh & Cloud Logs");
    auto* detailed = named<QPushButton>("Export Detailed Spanfield Logs");
    // Saves under the suggested name in `folder`; answers that name.
    auto saveIn = [&](const std::filesystem::path& where, bool accept = true) {
        // The guarded pointer turns null when the dialog is deleted. The wait further down uses
        // that to learn that the dialog is gone, which a plain pointer could not show.
        QPointer<QFileDialog> dialog;
        EXPECT_TRUE(
            processEventsUntil([&] { return (dialog = pane->findChild<QFileDialog*>()) != nullptr; }));
        if (!dialog) return std::string();
        dialog->setDirectory(QString::fromStdString(where.string()));
        // Read before the dialog is closed, since the dialog may be deleted afterwards. `value(0)`
        // gives an empty name instead of failing when nothing is suggested.
        const std::string suggested = dialog->selectedFiles().value(0).toStdString();
        // QFileDialog declares `accept` as protected while QDialog has it public, so the call goes
        // through the base class. It is virtual, so the file dialog's own version still runs.
        if (accept)
            static_cast<QDialog*>(dialog.data())->accept();
        else
            static_cast<QDialog*>(dialog.data())->reject();
        EXPECT_TRUE(processEventsUntil([&] { return dialog.isNull(); }));
        return std::filesystem::path(suggested).filename().string();
    };

    plain->click();
    // While one report is being gathered both buttons are disabled, so a second export cannot
    // start. The pressed button alone changes its text, and the lookups by accessible name do not
    // depend on it.
    EXPECT_EQ(plain->text(), "Gathering logs\u2026");
    EXPECT_FALSE(plain->isEnabled());
    EXPECT_FALSE(detailed->isEnabled());
    EXPECT_EQ(detailed->text(), "Export Detailed Spanfield Logs\u2026");
    const std::string plainName = saveIn(folder.path);
    EXPECT_EQ(plainName,
              MeshDiagnosticsReport::suggestedFileName(false, Date::fromReferenceSeconds(800000000)));
    EXPECT_TRUE(plain->isEnabled());
    const std::string report = savedReportText(folder.path / plainName);
    // `rfind` with position 0 looks at the start of the text alone, so a result of 0 means that
    // the report begins with this heading. The time after "exported" is left out because it
    // varies.
    EXPECT_EQ(report.rfind("Morvane Spanfield mesh diagnostics \u2014 exported ", 0), 0u) << report;
    EXPECT_NE(report.find("] [warning] dispatch: No host took the chat \u2014 all busy\n"), std::string::npos)
        << report;
    // The section on sessions belongs to the detailed report. Its absence here and its presence
    // below show that the two buttons do not write the same file.
    EXPECT_EQ(report.find("== Spanfield sessions managed here =="), std::string::npos);

    detailed->click();
    const std::string detailedName = saveIn(folder.path);
    EXPECT_EQ(detailedName.rfind("morvane-spanfield-detailed-", 0), 0u);
    const std::string detailedReport = savedReportText(folder.path / detailedName);
    EXPECT_EQ(detailedReport.rfind("Morvane Spanfield detailed mesh diagnostics", 0), 0u) << detailedReport;
    EXPECT_NE(detailedReport.find("\n== Spanfield sessions managed here ==\n"), std::string::npos);

    // A save that fails (nothing can be created in /proc) says so beside the buttons.
    auto* failure = pane->findChild<StatusCaption*>("exportFailure");
    // The caption exists from the start and stays hidden after two successful saves. The same
    // pointer then serves to see it appear.
    EXPECT_FALSE(failure->isVisible());
    plain->click();
    saveIn("/proc/self");
    EXPECT_TRUE(failure->isVisible());
    // Just the beginning is compared, since the rest may carry a reason that depends on the
    // system.
    EXPECT_TRUE(failure->text().startsWith("Could not save the report")) << failure->text().toStdString();
    // A cancelled one leaves nothing.
    const auto cancelled = folder.path / "cancelled";
    std::filesystem::create_directories(cancelled);
    plain->click();
    saveIn(cancelled, false);
    // Cancelling must not leave even an empty file under the suggested name.
    EXPECT_TRUE(std::filesystem::is_empty(cancelled));
}

TEST(MeshDiagnosticsReport, SuggestedNameCarriesTheUTCDate) {
    struct Case {
        const char* at;
        bool detailed;
        const char* name;
    };
    // The first two moments are 40 minutes apart but fall on different days in UTC. A name made
    // from local time would give another date for one of them in many time zones; the third row
    // adds the change of year.
    for (const Case& c : {Case{"2026-12-19T23:30:00Z", false, "morvane-mesh-logs-2026-12-19.txt"},
                          Case{"2026-12-20T00:10:00Z", true, "morvane-spanfield-detailed-2026-12-20.txt"},
                          Case{"2027-01-01T00:00:00Z", false, "morvane-mesh-logs-2027-01-01.txt"}})
        EXPECT_EQ(MeshDiagnosticsReport::suggestedFileName(c.detailed, *Date::parseISO8601(c.at)), c.name);
}

TEST_F(ChatsToDavevaPaneTest, SpanfieldResetAsksFirstAndCancelChangesNothing) {
    auto mesh = std::make_shared<MeshMaintenanceRecorder>();
    context->mesh = mesh;
    show(makeRemoteSettingsTab);
    // Presses the reset button, waits for the question and clicks the answer with the given text.
    // The message box is opened without blocking, so the click returns and the box is found
    // afterwards as a child of the pane.
    auto answer = [&](const QString& button) {
        named<QPushButton>("Reset Spanfield")->click();
        QMessageBox* box = nullptr;
        EXPECT_TRUE(processEventsUntil([&] { return (box = pane->findChild<QMessageBox*>()) != nullptr; }));
        if (!box) return;
        EXPECT_EQ(box->text(), "Reset Spanfield?");
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) b->click();
        // Waits until the box is gone, or the next call could find the old one and answer that
        // instead of the new question.
        processEventsUntil([&] { return pane->findChild<QMessageBox*>() == nullptr; });
        drainEvents();
    };
    answer("Cancel");
    EXPECT_EQ(mesh->resets, 0);
    answer("Reset Spanfield");
    // The reset runs as a coroutine on the loop after the box has closed, so its effect is waited
    // for. The count was checked as 0 after "Cancel", so this one comes from the second answer.
    EXPECT_TRUE(processEventsUntil([&] { return mesh->resets == 1; }));
}

// --- Daveva -----------------------------------------------------------------------------------

// A data layer whose answers the test sets, and which tells its observers when asked to.
class PaneFakeDavevaLayer final : public DavevaDataLayer {
public:
    // Both members can be changed without the observers hearing of it. That lets a test alter the
    // state while the pane is hidden and see whether the pane reads it again by itself.
    bool isRunning = false;
    std::string state = "Not running: this computer has no Daveva key yet.";

    bool running() const override { return isRunning; }
    std::string stateLine() const override { return state; }
    Usage localUsage() const override { return {}; }
    // Answers "not known" rather than zero for the copies held by another party; these tests do
    // not depend on the number.
    std::optional<std::size_t> copiesHeldBy(const std::string&) const override { return std::nullopt; }
    void changed() { notifyObservers(); }
};

TEST_F(ChatsToDavevaPaneTest, DavevaPaneDefaultsStepperBoundsAndFooter) {
    for (bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        show(makeDavevaSettingsTab);
        picture("daveva-optimize", dark);
    }
    EXPECT_TRUE(named<QPushButton>("Optimized storage")->isChecked());
    EXPECT_FALSE(named<QPushButton>("All Daveva Copies")->isChecked());
    EXPECT_TRUE(pane->findChild<QLabel*>("storageCaption")->text().startsWith("Best for a laptop"));
    QSpinBox* cap = named<QSpinBox>("Disk budget");
    QSpinBox* capture = named<QSpinBox>("Capture interval");
    EXPECT_TRUE(cap->isVisible());
    // The label carries the value of its own field, so it has to change with the stepper. The
    // capture label is checked again after the steps below.
    EXPECT_EQ(labelOf(cap)->text(), "Disk budget: 2 GB");
    EXPECT_EQ(labelOf(capture)->text(), "Capture every 20 seconds");
    EXPECT_TRUE(named<QCheckBox>("Sync Copies over the relay")->isChecked());
    EXPECT_FALSE(named<QCheckBox>("Paranoid mode (shard everything)")->isChecked());
    // Kept as a copy so that it can be compared after the steppers have moved. It names the range
    // of 20 to 120 seconds and not the chosen interval, so it must stay the same.
    const QString footer = pane->findChild<QLabel*>("davevaFooter")->text();
    EXPECT_TRUE(footer.startsWith("Daveva never copies files your project ignores via .gitignore, and its "
                                  "snapshot window of 20 to 120 seconds means"))
        << footer.toStdString();
    EXPECT_TRUE(footer.endsWith("may be re-derived by the agent rather than byte-restored."))
        << "the settings take effect, so nothing says they do not";
    EXPECT_FALSE(footer.contains("These settings are saved"));
    EXPECT_FALSE(footer.contains("later update"));
    // A window without a data layer says so, in the absent layer's own words.
    EXPECT_EQ(pane->findChild<QLabel*>("copiesState")->text(), "Not running");
    // Compared with the absent layer's own text and not a copy of it, so the wording has one
    // source.
    EXPECT_EQ(pane->findChild<StatusCaption*>("stateWarning")->text(),
              QString::fromStdString(DavevaDataLayer::absent()->stateLine()));
    EXPECT_FALSE(std::filesystem::exists(settingsFile())) << "showing the pane wrote a setting";

    struct Step {
        QSpinBox* box;
        int from;
        int steps;
        const char* key;
        std::int64_t stored;
    };
    // The budget runs from 1 to 512 and the interval from 5 to 300, and a step beyond an end
    // changes nothing. One step of the interval is 5 seconds: from 20 it goes to 25. That row
    // comes last because the label check after the loop expects 25.
    for (const Step& s : {Step{cap, 1, -1, "morvane.daveva.diskCapGiB", 1},
                          Step{cap, 512, 1, "morvane.daveva.diskCapGiB", 512},
                          Step{capture, 300, 1, "morvane.daveva.snapshotSeconds", 300},
                          Step{capture, 5, -1, "morvane.daveva.snapshotSeconds", 5},
                          Step{capture, 20, 1, "morvane.daveva.snapshotSeconds", 25}}) {
        SCOPED_TRACE(s.key + std::string(" from ") + std::to_string(s.from));
        s.box->setValue(s.from);
        // `stepBy` is what the arrows and keys of a spin box use, so the limits and the step size
        // are tested as the user meets them.
        s.box->stepBy(s.steps);
        EXPECT_EQ(reread().integerValue(s.key), s.stored);
    }
    EXPECT_EQ(labelOf(capture)->text(), "Capture every 25 seconds");
    EXPECT_EQ(pane->findChild<QLabel*>("davevaFooter")->text(), footer)
        << "the footer names no setting's value";
    named<QCheckBox>("Sync Copies over the relay")->click();
    named<QCheckBox>("Paranoid mode (shard everything)")->click();
    EXPECT_EQ(reread().boolValue("morvane.daveva.relayAllowed"), false);
    EXPECT_EQ(reread().boolValue("morvane.daveva.paranoidMode"), true);
}

TEST_F(ChatsToDavevaPaneTest, DavevaStorageModeReadsOnlyAllAsAllAndTheViewerOpensOnce) {
    // A key that is present but does not say "all" is shown as optimised storage, the same as an
    // absent key.
    settings->set("morvane.daveva.storageMode", std::string(""));
    show(makeDavevaSettingsTab);
    EXPECT_TRUE(named<QPushButton>("Optimized storage")->isChecked());
    named<QPushButton>("All Daveva Copies")->click();
    EXPECT_EQ(reread().stringValue("morvane.daveva.storageMode"), std::optional<std::string>("all"));
    // The budget applies to optimised storage alone, so its field is hidden while all copies are
    // kept.
    EXPECT_FALSE(named<QSpinBox>("Disk budget")->isVisible());
    EXPECT_TRUE(
        pane->findChild<QLabel*>("storageCaption")->text().startsWith("Best for a computer with plenty"));
    for (bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        show(makeDavevaSettingsTab);
        picture("daveva-all", dark);
    }
    named<QPushButton>("Optimized storage")->click();
    EXPECT_EQ(reread().stringValue("morvane.daveva.storageMode"), std::optional<std::string>("optimize"));
    // Going to "all" and back writes the mode and nothing else. The budget was not touched by the
    // user, so its key must still be absent.
    EXPECT_EQ(reread().integerValue("morvane.daveva.diskCapGiB"), std::nullopt)
        << "the budget stays as it was";

    named<QPushButton>("Open Daveva Viewer")->click();
    QWidget* viewer = DavevaViewerWindowController::shared().window();
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->windowTitle(), "Daveva Viewer");
    named<QPushButton>("Open Daveva Viewer")->click();
    // The second press has to reuse the open window. A new one would leave two viewers, with the
    // controller knowing just the later one.
    EXPECT_EQ(DavevaViewerWindowController::shared().window(), viewer);
    saveViewPNG(*viewer, "SettingsPanes/daveva-viewer");
    // The window belongs to a controller shared by the whole process and not to the pane or the
    // fixture, so TearDown would not remove it. The test deletes it so that it does not stay open
    // for the tests after it.
    delete viewer;
}

TEST_F(ChatsToDavevaPaneTest, DavevaStorageChoiceShowsWhichIsChosenInBothAppearances) {
    struct Case {
        bool dark;
        const char* chosen;
        const char* other;
    };
    // The settings file is kept between the rows. The second row thus clicks a choice that is
    // already stored, which must leave it chosen, and the third switches back.
    for (const Case& c : {Case{false, "All Daveva Copies", "Optimized storage"},
                          Case{true, "All Daveva Copies", "Optimized storage"},
                          Case{true, "Optimized storage", "All Daveva Copies"}}) {
        SCOPED_TRACE(std::string(c.chosen) + (c.dark ? ", dark" : ", light"));
        ScopedAppearance appearance(c.dark);
        show(makeDavevaSettingsTab);
        named<QPushButton>(c.chosen)->click();
        drainEvents();
        // Read after the appearance is set and the pane drawn, because light and dark have
        // different highlight colours. The chosen button must take that colour and the other one
        // must not.
        const QColor selection = QApplication::palette().color(QPalette::Highlight);
        EXPECT_EQ(named<QPushButton>(c.chosen)->palette().color(QPalette::Button), selection);
        EXPECT_NE(named<QPushButton>(c.other)->palette().color(QPalette::Button), selection);
        // The first letter is enough to tell the two texts apart: "All Daveva Copies" starts with
        // an A and "Optimized storage" does not.
        picture(std::string("daveva-storage-choice-") + (c.chosen[0] == 'A' ? "all" : "optimized"), c.dark);
    }
}

TEST_F(ChatsToDavevaPaneTest, DavevaPaneShowsTheDataLayersStateAndFollowsItWhileShown) {
    auto layer = std::make_shared<PaneFakeDavevaLayer>();
    context->daveva = layer;
    show(makeDavevaSettingsTab);
    auto* value = pane->findChild<QLabel*>("copiesState");
    auto* warning = pane->findChild<StatusCaption*>("stateWarning");
    auto* line = pane->findChild<QLabel*>("stateLine");
    EXPECT_EQ(value->text(), "Not running");
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->text(), "Not running: this computer has no Daveva key yet.");
    // The state is shown in one of two places: as a warning while the layer is not running, as a
    // plain line while it is. The other one is hidden.
    EXPECT_FALSE(line->isVisible());
    // Asserted because the rest of the test rests on the pane being registered; otherwise the
    // notice below would reach nobody.
    ASSERT_EQ(layer->observerCount(), 1u);

    layer->isRunning = true;
    layer->state = "Taking Copies of 3 projects.";
    layer->changed();
    // Read directly after the notice without draining events, so the pane has to update within the
    // notification itself.
    EXPECT_EQ(value->text(), "Always on");
    EXPECT_FALSE(warning->isVisible());
    EXPECT_TRUE(line->isVisible());
    EXPECT_EQ(line->text(), "Taking Copies of 3 projects.");
    for (bool dark : {false, true}) {
        ScopedAppearance appearance(dark);
        show(makeDavevaSettingsTab);
        picture("daveva-running", dark);
    }
    // Two more panes were built and shown in the loop. A count above one would mean that a
    // destroyed pane is still registered and would be called at the next notice.
    EXPECT_EQ(layer->observerCount(), 1u) << "the replaced pane let go of its observer";

    // Hidden, the pane does not observe; shown again, it reads the state it missed.
    pane->hide();
    EXPECT_EQ(layer->observerCount(), 0u);
    layer->isRunning = false;
    layer->state = "Not running: the content store could not be opened.";
    // The state was changed without a notice, so the text checked below can come just from the
    // pane reading the layer when it is shown.
    pane->show();
    drainEvents();
    EXPECT_EQ(layer->observerCount(), 1u);
    // Looked up again because the pointers taken at the start belonged to a pane that has since
    // been replaced.
    EXPECT_EQ(pane->findChild<QLabel*>("copiesState")->text(), "Not running");
    EXPECT_EQ(pane->findChild<StatusCaption*>("stateWarning")->text(),
              "Not running: the content store could not be opened.");
    pane.reset();
    // Destroying a pane that is still on screen must release the observer as well, not just hiding
    // it. The test's own pointer keeps the layer alive for this check.
    EXPECT_EQ(layer->observerCount(), 0u);
}

} // namespace
} // namespace morvane
