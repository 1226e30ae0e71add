/*
 * Checks the rules behind the settings window with tables of cases, then the window itself. The
 * rules cover pane numbers, sidebar groups, the help site's address, the version footer, the
 * update status and the helper's set-up. The window tests follow a chosen pane from the click to
 * its number in the settings and on to the next window, over a counting store or a JSON file.
 * Window set-up and the dropping of a rebuilt pane may wait for a later turn of the event loop, so
 * those tests process events before they look. Changes to the environment, palette and font are
 * undone afterwards.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/BuildInfo.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "QtSupport/CountingSettingsStore.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "Settings/AppearanceSettingsTab.h"
#include "Settings/GeneralSettingsRules.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsWindowConfigurator.h"
#include "Settings/SettingsWindowRules.h"
#include "Settings/SupportURL.h"
#include "Support/TempDir.h"
#include "Theme/PortalColorScheme.h"
#include "Theme/ThemeQt.h"

namespace morvane {
namespace {

using testing::ShellTestRig;

TEST(SettingsWindowRules, EveryPaneKeepsItsNumberTitleAndSymbol) {
    struct Row {
        int raw;
        SettingsPane pane;
        std::string_view title;
        std::string_view symbol;
    };
    // The number is what the settings keep for the pane picked last. Giving a pane another number
    // would make a stored choice open the wrong one, so a new pane needs a new number and a new
    // row here.
    const std::vector<Row> rows = {
        {0, SettingsPane::general, "General", "gearshape"},
        {1, SettingsPane::appearance, "Appearance", "paintbrush"},
        {2, SettingsPane::notifications, "Notifications", "bell.badge"},
        {3, SettingsPane::chats, "Chats", "bubble.left.and.bubble.right"},
        {4, SettingsPane::agents, "Agents", "cpu"},
        {5, SettingsPane::intelligence, "Intelligence", "sparkles"},
        {6, SettingsPane::sandbox, "Sandbox", "shippingbox"},
        {7, SettingsPane::virtualMachines, "Virtual Machines", "desktopcomputer"},
        {8, SettingsPane::control, "Control", "lock.shield"},
        {9, SettingsPane::git, "Git", "arrow.triangle.branch"},
        {10, SettingsPane::spanfield, "Spanfield", "circle.dotted.and.circle"},
        {11, SettingsPane::usage, "Usage", "gauge.with.dots.needle.67percent"},
        {12, SettingsPane::daveva, "Daveva", "atom"},
    };
    // An assertion, because the loop below indexes the list by number; it also catches a pane
    // added without a row.
    ASSERT_EQ(allSettingsPanes().size(), rows.size());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(settingsPaneFromRaw(row.raw), row.pane);
        EXPECT_EQ(rawValue(row.pane), row.raw);
        EXPECT_EQ(title(row.pane), row.title);
        EXPECT_EQ(symbol(row.pane), row.symbol);
        // The number doubles as the index in the list, so the numbers run from 0 without gaps.
        EXPECT_EQ(allSettingsPanes()[static_cast<std::size_t>(row.raw)], row.pane);
    }
    // The edges are -1 and 13. The smallest 64-bit value is written as a subtraction because its
    // positive part does not fit the type, and 4294967296 is 2 to the 32nd, which would turn into
    // 0, General, if it were cut to 32 bits before the range check.
    for (const std::int64_t outside : {-1LL, 13LL, 99LL, -9223372036854775807LL - 1, 4294967296LL})
        EXPECT_EQ(settingsPaneFromRaw(outside), std::nullopt) << outside;
}

TEST(SettingsWindowRules, TheSidebarListsTheGroupsInDisplayOrderNotByNumber) {
    std::vector<std::string> shown;
    // Groups are flattened into one list with "# " before each header, so a single comparison
    // covers the order of groups, the order of panes and which group a pane is in. Usage, number
    // 11, comes straight after Agents, number 4.
    for (const SettingsGroup& group : settingsGroups()) {
        shown.push_back("# " + std::string(group.title));
        for (const SettingsPane pane : group.panes)
            shown.push_back(std::string(title(pane)));
    }
    const std::vector<std::string> expected = {
        "# Interface",    "General", "Appearance",   "Notifications",  "Chats",     "# Agents & AI",
        "Agents",         "Usage",   "Intelligence", "# Environments", "Sandbox",   "Virtual Machines",
        "# Connectivity", "Git",     "# Core",       "Daveva",         "Spanfield", "Control",
    };
    EXPECT_EQ(shown, expected);
}

TEST(SettingsWindowRules, TheWindowOpensOnTheStoredPaneOrOnGeneral) {
    struct Case {
        const char* name;
        std::optional<SettingsStore::Value> stored;
        SettingsPane opens;
    };
    // Anything but a whole number from 0 to 12 opens General. Text is not converted: "3" would
    // otherwise open Chats.
    const std::vector<Case> cases = {
        {"first launch", std::nullopt, SettingsPane::general},
        {"mesh pane", SettingsStore::Value(std::int64_t{10}), SettingsPane::spanfield},
        {"last pane", SettingsStore::Value(std::int64_t{12}), SettingsPane::daveva},
        {"one past the end", SettingsStore::Value(std::int64_t{13}), SettingsPane::general},
        {"far past the end", SettingsStore::Value(std::int64_t{99}), SettingsPane::general},
        {"negative", SettingsStore::Value(std::int64_t{-1}), SettingsPane::general},
        {"a number as text", SettingsStore::Value(std::string("3")), SettingsPane::general},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemorySettingsStore settings;
        // For the first launch the key is left out altogether, which is not the same as storing an
        // empty value.
        if (c.stored) settings.set(SettingsWindowRules::selectedPaneKey, *c.stored);
        EXPECT_EQ(SettingsWindowRules::paneToRestore(settings), c.opens);
    }
    // With no pane the token is 0, which is also General's number; otherwise it is the pane's own
    // number.
    EXPECT_EQ(SettingsWindowRules::reapplyToken(std::nullopt), 0);
    EXPECT_EQ(SettingsWindowRules::reapplyToken(SettingsPane::daveva), 12);
}

// Sets (or clears) an environment variable for the test's life.
class ScopedVariable {
public:
    // The old value is copied into a string before the variable is changed, since the pointer from
    // getenv may not survive setenv or unsetenv. Only the pointer to the name is kept, so the name
    // must outlive this object.
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset is removed again, while one that was set to an empty string gets
    // the empty string back; previous_ tells the two apart.
    ~ScopedVariable() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(SupportURL, TheHelpSiteIsAnHttpsSettingWithTheEnvironmentFirst) {
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::optional<std::string> setting;
        std::string site;
    };
    // A site that is refused falls back to the next source: from the environment to the setting,
    // and from the setting to the built-in address. All trailing slashes go, so "docs//" ends as
    // "docs". A blank setting is stored but treated like a missing one.
    const std::vector<Case> cases = {
        {"nothing set", std::nullopt, std::nullopt, "https://morvane.app"},
        {"the setting", std::nullopt, "https://help.example.test", "https://help.example.test"},
        {"trailing slashes dropped", std::nullopt, "https://help.example.test/docs//",
         "https://help.example.test/docs"},
        {"a loopback stand-in", std::nullopt, "https://127.0.0.1:8443", "https://127.0.0.1:8443"},
        {"plain http refused", std::nullopt, "http://help.example.test", "https://morvane.app"},
        {"a script refused", std::nullopt, "javascript:alert(1)", "https://morvane.app"},
        {"a space refused", std::nullopt, "https://help.example.test/a b", "https://morvane.app"},
        {"a query refused", std::nullopt, "https://help.example.test/?x=1", "https://morvane.app"},
        {"no host refused", std::nullopt, "https:///support", "https://morvane.app"},
        {"credentials refused", std::nullopt, "https://user@help.example.test", "https://morvane.app"},
        {"blank refused", std::nullopt, "", "https://morvane.app"},
        {"the environment wins", "https://env.example.test", "https://help.example.test",
         "https://env.example.test"},
        {"an unusable environment falls back to the setting", "ftp://env.example.test",
         "https://help.example.test", "https://help.example.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no value in the case the variable is cleared, so one set in the shell that runs the
        // tests cannot change the result. The old value returns at the end of each pass. setenv
        // reads up to a terminating null, so siteVariable has to be null-terminated.
        ScopedVariable variable(SupportURL::siteVariable.data(), c.variable);
        InMemorySettingsStore settings;
        if (c.setting) settings.set(SupportURL::siteKey, *c.setting);
        EXPECT_EQ(SupportURL::site(settings), c.site);
    }
}

TEST(SupportURL, EachHelpPageHasItsOwnPathOnTheSite) {
    // The environment comes before the setting, so it is cleared to let the setting below decide.
    ScopedVariable variable(SupportURL::siteVariable.data(), std::nullopt);
    InMemorySettingsStore settings;
    // The slash at the end is deliberate: simply joining the parts would give "//support" in the
    // pages.
    settings.set(SupportURL::siteKey, std::string("https://help.example.test/"));
    const std::vector<std::pair<std::string, std::string>> pages = {
        {SupportURL::morvaneControl(settings), "https://help.example.test/support/morvane-control.html"},
        {SupportURL::sandboxes(settings), "https://help.example.test/support/sandboxes.html"},
        {SupportURL::virtualMachines(settings), "https://help.example.test/support/virtual-machines.html"},
        {SupportURL::macVMBaseImage(settings), "https://help.example.test/support/macos-vm-base-image.html"},
        {SupportURL::computerUse(settings), "https://help.example.test/support/computer-use.html"},
    };
    for (const auto& [page, expected] : pages)
        EXPECT_EQ(page, expected);
}

TEST(GeneralSettingsRules, TheVersionFooterNamesWhatTheBuildHas) {
    struct Case {
        std::optional<std::string> version;
        std::optional<std::string> number;
        std::string footer;
    };
    // A missing version leaves a dash in its place, while a missing build number disappears
    // together with the space before it. The build label is there in all four.
    const std::vector<Case> cases = {
        {"1.4", "212", "Version 1.4 (build abc123 212)"},
        {std::nullopt, "212", "Version \u2014 (build abc123 212)"},
        {"1.4", std::nullopt, "Version 1.4 (build abc123)"},
        {std::nullopt, std::nullopt, "Version \u2014 (build abc123)"},
    };
    for (const Case& c : cases) {
        BuildInfo build;
        build.buildLabel = "abc123";
        build.version = c.version;
        build.buildNumber = c.number;
        EXPECT_EQ(GeneralSettingsRules::versionFooter(build), c.footer);
    }
}

TEST(GeneralSettingsRules, TheUpdateStatusFollowsTheCheckTheUserStarted) {
    using Kind = GeneralSettingsRules::UpdateStatus::Kind;
    // Percentages are rounded to the nearest whole: 0.424 gives 42 and 0.426 gives 43, where
    // cutting off would give 42 for both. Zero and negative progress show no figure at all. An
    // update that was found has an empty status, like the idle state; the version goes into the
    // button title checked below.
    const std::vector<std::pair<ManualState, GeneralSettingsRules::UpdateStatus>> cases = {
        {ManualState::idle(), {}},
        {ManualState::found("3.0"), {}},
        {ManualState::checking(), {Kind::spinner, ""}},
        {ManualState::upToDate(), {Kind::text, "You're up to date"}},
        {ManualState::downloading(0.424), {Kind::text, "Updating\u2026 42%"}},
        {ManualState::downloading(0.426), {Kind::text, "Updating\u2026 43%"}},
        {ManualState::downloading(1.0), {Kind::text, "Updating\u2026 100%"}},
        {ManualState::downloading(0), {Kind::text, "Updating\u2026"}},
        {ManualState::downloading(-0.5), {Kind::text, "Updating\u2026"}},
        {ManualState::error("The update feed could not be read."),
         {Kind::text, "The update feed could not be read."}},
    };
    for (const auto& [manual, status] : cases) {
        SCOPED_TRACE(::testing::PrintToString(manual));
        EXPECT_EQ(GeneralSettingsRules::updateStatus(manual), status);
    }
    EXPECT_EQ(GeneralSettingsRules::updateButtonTitle("2.4.1"), "Update Now \u2014 version 2.4.1");
    EXPECT_EQ(GeneralSettingsRules::updateButtonTitle(std::nullopt), "Check for Updates\u2026");
    // An empty version counts as none, so the title does not end in a bare "version".
    EXPECT_EQ(GeneralSettingsRules::updateButtonTitle(""), "Check for Updates\u2026");
}

TEST(GeneralSettingsRules, TheHelperSetUpShowsOnlyWhileSmartSleepIsOnAndTheHelperCannotBeUsed) {
    // Set-up is offered in the two states a user can move on from, not registered and waiting for
    // approval. A helper that is missing or has failed does not bring it up.
    const std::vector<std::pair<PowerHelperState, bool>> whenOn = {
        {PowerHelperState::notRegistered(), true},    {PowerHelperState::requiresApproval(), true},
        {PowerHelperState::enabled(), false},         {PowerHelperState::notFound(), false},
        {PowerHelperState::failed("refused"), false},
    };
    for (const auto& [state, shows] : whenOn) {
        EXPECT_EQ(GeneralSettingsRules::showsHelperSetup(true, state), shows) << int(state.kind);
        // With smart sleep off the set-up stays hidden whatever the helper's state.
        EXPECT_FALSE(GeneralSettingsRules::showsHelperSetup(false, state)) << int(state.kind);
    }
}

// The window over a settings file of its own, as the application keeps it on disk.
struct SettingsWindowRig {
    // The order matters: the file store must exist before UserDefaults is built over it.
    SettingsWindowRig() {
        rig.build();
        file.emplace(folder.path / "settings.json");
        defaults.emplace(*file);
    }
    // The context refers to the rig's own defaults, so a view made from it must be gone before the
    // rig is.
    SettingsContext context() { return SettingsContext{.store = rig.sharedStore(), .defaults = *defaults}; }
    // What a later run of the application reads from the same file.
    std::optional<std::int64_t> storedPane() const {
        // A new store is opened at each call, so the answer is what has reached the disk and not
        // what the rig's own store holds in memory.
        return JSONFileSettingsStore(folder.path / "settings.json")
            .integerValue(SettingsWindowRules::selectedPaneKey);
    }

    // Members are destroyed from the last to the first: the defaults go before the store they use,
    // and the store before the folder its file lies in. Keep this order when adding members.
    ShellTestRig rig;
    testing::TempDir folder{"morvane-settings-window"};
    std::optional<JSONFileSettingsStore> file;
    std::optional<UserDefaults> defaults;
};

// Headers and panes come out alike, in row order, without the "# " mark used in the rules test.
std::vector<std::string> sidebarTexts(const SettingsView& view) {
    std::vector<std::string> texts;
    for (int row = 0; row < view.sidebar()->count(); ++row)
        texts.push_back(view.sidebar()->item(row)->text().toStdString());
    return texts;
}

// Item rectangles are in the coordinates of the list's viewport, so the click is sent there and
// not to the list. The row has to be in sight for its centre to lie inside the viewport. As an
// ASSERT here ends just this helper, the callers' own checks notice a click that was not made.
void clickRow(SettingsView& view, SettingsPane pane) {
    QListWidgetItem* item = view.sidebarItem(pane);
    ASSERT_NE(item, nullptr);
    const QRect row = view.sidebar()->visualItemRect(item);
    QTest::mouseClick(view.sidebar()->viewport(), Qt::LeftButton, {}, row.center());
}

TEST(SettingsView, OpeningShowsTheRememberedPaneAndStoresNothing) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> stored;
        SettingsPane shown;
    };
    const std::vector<Case> cases = {
        {"first launch", std::nullopt, SettingsPane::general},
        {"the mesh pane", 10, SettingsPane::spanfield},
        {"past the end", 13, SettingsPane::general},
        {"negative", -1, SettingsPane::general},
    };
    // One rig serves all the cases because just its store is used; the settings are new in each
    // pass.
    ShellTestRig rig;
    rig.build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CountingDefaults settings;
        // The starting value goes into the inner store, past the counting, so it does not appear
        // among the writes checked at the end.
        if (c.stored) settings.inner.set(SettingsWindowRules::selectedPaneKey, *c.stored);
        UserDefaults defaults(settings);
        SettingsView view(SettingsContext{.store = rig.sharedStore(), .defaults = defaults});
        EXPECT_EQ(view.paneView(), nullptr) << "no pane is built before the window shows";
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        EXPECT_EQ(view.selection(), c.shown);
        ASSERT_NE(view.paneView(), nullptr);
        EXPECT_EQ(view.paneView()->accessibleName().toStdString(), title(c.shown));
        EXPECT_EQ(view.sidebar()->currentItem(), view.sidebarItem(c.shown));
        // Work queued by the opening gets its turn first; a late write would otherwise go unseen.
        testing::drainEvents();
        // Being shown is no choice of the user's.
        EXPECT_EQ(settings.writes, std::vector<std::string>{});
    }
}

TEST(SettingsView, ThePanePickedIsStoredAndOpensAgainInTheNextWindow) {
    SettingsWindowRig rig;
    {
        SettingsView view(rig.context());
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        const std::vector<std::string> expected = {
            "Interface",    "General", "Appearance",   "Notifications", "Chats",     "Agents & AI",
            "Agents",       "Usage",   "Intelligence", "Environments",  "Sandbox",   "Virtual Machines",
            "Connectivity", "Git",     "Core",         "Daveva",        "Spanfield", "Control",
        };
        EXPECT_EQ(sidebarTexts(view), expected);
        // A header is no pane: clicking it changes nothing.
        QTest::mouseClick(view.sidebar()->viewport(), Qt::LeftButton, {},
                          view.sidebar()->visualItemRect(view.sidebar()->item(5)).center());
        // Row 5 is the "Agents & AI" header: row 0 is "Interface" and rows 1 to 4 are its panes.
        // General is shown as the default here, with nothing stored yet.
        EXPECT_EQ(view.selection(), SettingsPane::general);
        EXPECT_EQ(rig.storedPane(), std::nullopt);

        clickRow(view, SettingsPane::daveva);
        EXPECT_EQ(view.selection(), SettingsPane::daveva);
        EXPECT_EQ(view.paneView()->accessibleName().toStdString(), "Daveva");
        EXPECT_EQ(rig.storedPane(), 12);
        clickRow(view, SettingsPane::general);
        // General is stored as 0 once it is picked, which differs from the missing value of a
        // first launch.
        EXPECT_EQ(rig.storedPane(), 0);
        // The last pick is a pane other than the default, so the next window can open on it only
        // by reading the setting.
        clickRow(view, SettingsPane::daveva);
    }
    SettingsView again(rig.context());
    again.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
    EXPECT_EQ(again.selection(), SettingsPane::daveva);
}

TEST(SettingsView, EveryPaneBuildsAndTheOldOneGoes) {
    SettingsWindowRig rig;
    SettingsView view(rig.context());
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    for (const SettingsGroup& group : settingsGroups()) {
        for (const SettingsPane pane : group.panes) {
            SCOPED_TRACE(std::string(title(pane)));
            // A QPointer turns null when its widget is deleted, which lets the test ask about the
            // old pane without touching freed memory.
            const QPointer<QWidget> before = view.paneView();
            view.select(pane);
            ASSERT_NE(view.paneView(), nullptr);
            EXPECT_EQ(view.paneView()->accessibleName().toStdString(), title(pane));
            // General is both the pane the window opens on and the first one selected, so the
            // widget may stay the same on that pass. When it does change, the old pane must be
            // gone by the time select() returns, as no events are processed in between.
            if (before != view.paneView()) {
                EXPECT_TRUE(before.isNull()) << "the pane left is dropped";
            }
            // This holds for General on the first pass too: selecting a pane stores it even if it
            // is already showing, whereas opening the window does not.
            EXPECT_EQ(rig.storedPane(), rawValue(pane));
        }
    }
}

TEST(SettingsView, TheWindowIsSetUpAfterEachUpdateOnALaterTurn) {
    SettingsWindowRig rig;
    SettingsView view(rig.context());
    // The spy is connected before the window shows, so it cannot miss the first set-up.
    QSignalSpy configured(view.configurator(), &SettingsWindowConfigurator::configured);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(testing::processEventsUntil([&] { return configured.count() == 1; }));
    EXPECT_EQ(view.windowTitle().toStdString(), "Morvane Settings");
    EXPECT_TRUE(view.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Qt's window types share bits, so the type is cut out with the mask and compared whole;
    // testing for the Tool flag alone would be less exact.
    EXPECT_EQ(view.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    // Qt hides a widget when its window flags are changed, so the set-up has to show it again.
    EXPECT_TRUE(view.isVisible()) << "changing the level keeps the window shown";
    EXPECT_EQ(view.minimumSize(), QSize(840, 560));
    // Equal minimum and maximum widths fix the window at 840, while the height is free from 560
    // up; QWIDGETSIZE_MAX is Qt's value for no limit.
    EXPECT_EQ(view.maximumWidth(), 840);
    EXPECT_EQ(view.maximumHeight(), QWIDGETSIZE_MAX);

    // Something else renames the window and lets it be resized freely; the next pane sets it up again.
    view.setWindowTitle(QStringLiteral("Other"));
    view.setMaximumWidth(2000);
    // Forgets the set-up from the opening, so the counts below start from zero.
    configured.clear();
    view.select(SettingsPane::git);
    view.select(SettingsPane::usage);
    EXPECT_EQ(configured.count(), 0) << "the set-up waits for a later turn";
    EXPECT_EQ(view.windowTitle().toStdString(), "Other");
    // Two selections in one turn give two set-ups, in the order they were made and not merged into
    // one. The signal's first argument is the pane's number: 9 for Git, then 11 for Usage.
    ASSERT_TRUE(testing::processEventsUntil([&] { return configured.count() == 2; }));
    EXPECT_EQ(configured.at(0).at(0).toInt(), 9);
    EXPECT_EQ(configured.at(1).at(0).toInt(), 11);
    EXPECT_EQ(view.windowTitle().toStdString(), "Morvane Settings");
    EXPECT_EQ(view.maximumWidth(), 840);
}

TEST(SettingsView, AConfiguratorInNoWindowOrGoneSetsNothingUp) {
    // There is no rig in this test, and a widget cannot be created before the application object
    // exists.
    testing::ensureQtApplication();
    auto* alone = new SettingsWindowConfigurator;
    QSignalSpy aloneConfigured(alone, &SettingsWindowConfigurator::configured);
    alone->update(3);
    testing::drainEvents();
    EXPECT_EQ(aloneConfigured.count(), 0);
    // A widget without a parent is its own window in Qt, so the configurator could have set itself
    // up; the title shows that it did not.
    EXPECT_NE(alone->windowTitle().toStdString(), "Morvane Settings");
    // Gone before its turn: the queued set-up goes with it.
    alone->update(4);
    // The update is still queued at this point. Draining the events afterwards would run it on a
    // deleted object if it were not dropped along with the configurator.
    delete alone;
    testing::drainEvents();
}

TEST(SettingsView, AThemePickedInThePaneIsAppliedToTheWindowAndThePaneBuiltAgain) {
    SettingsWindowRig rig;
    // Pane 1 is Appearance. The theme starts out dark so that picking Light is a real change.
    rig.defaults->set(SettingsWindowRules::selectedPaneKey, std::int64_t{1});
    rig.defaults->set("morvane.appearance", std::string("dark"));
    // Palette and font belong to the whole application and the theme replaces both, so they are
    // kept here and put back once the controller and the view are gone.
    const QPalette previousPalette = QApplication::palette();
    const QFont previousFont = QApplication::font();
    {
        // Declared before the view, so the controller is still there while the view is being
        // destroyed.
        ThemeController theme(*rig.defaults, *qApp, nullptr, nullptr);
        theme.apply();
        SettingsView view(rig.context());
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        testing::drainEvents();
        EXPECT_TRUE(isDarkAppearance());
        auto* pane = qobject_cast<AppearanceSettingsTab*>(view.paneView());
        ASSERT_NE(pane, nullptr);
        const QPointer<QWidget> before = pane;
        // The click comes from a control of the pane that is rebuilt: it must outlive its own signal.
        QTest::mouseClick(pane->theme()->button(1), Qt::LeftButton);
        EXPECT_EQ(rig.file->stringValue("morvane.appearance"), "light");
        EXPECT_FALSE(isDarkAppearance());
        // The setting and the palette change within the click, but the old pane is waited for: it
        // may go on a later turn, after its button has finished with the signal.
        ASSERT_TRUE(testing::processEventsUntil([&] { return before.isNull(); }));
        auto* rebuilt = qobject_cast<AppearanceSettingsTab*>(view.paneView());
        ASSERT_NE(rebuilt, nullptr);
        // The new pane has no memory of the click; it shows Light, index 1, from the stored
        // setting.
        EXPECT_EQ(rebuilt->theme()->checkedIndex(), 1);
        EXPECT_EQ(view.selection(), SettingsPane::appearance);

        const QPointer<QWidget> second = rebuilt;
        rebuilt->textSize()->setCurrentIndex(4);
        // Changing the index in code does not make a combo box emit activated(), which Qt keeps
        // for a choice by the user, so the test emits it by hand.
        Q_EMIT rebuilt->textSize()->activated(4);
        EXPECT_EQ(rig.file->stringValue("morvane.textSize"), "xxLarge");
        ASSERT_TRUE(testing::processEventsUntil([&] { return second.isNull(); }));
        // The font is checked after the pane has been rebuilt a second time: entry 4 is stored as
        // "xxLarge", and the application's font takes that size.
        EXPECT_EQ(QApplication::font().pointSize(), pointSize(AppTextSize::xxLarge));
    }
    QApplication::setPalette(previousPalette);
    QApplication::setFont(previousFont);
}

} // namespace
} // namespace morvane
