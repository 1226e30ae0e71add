/*
 * Builds the General, Notification and Appearance panes over a settings file in a temporary folder
 * and checks what they show, what they write and what they set going elsewhere. A test makes a
 * context from the file, adds the services its pane needs, builds the pane, works its widgets, and
 * then reads the file again through a new store. Alarm sounds, waits, attention requests, the
 * sleep helper, the update feed and the file manager are played by small classes that record calls
 * or let the test send reports. The last test checks little itself and saves pictures of the
 * settings window.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Cues/ChatAlarm.h"
#include "Cues/CueScheduler.h"
#include "Cues/DockBounce.h"
#include "Cues/SoundPlayer.h"
#include "Cues/UserAttention.h"
#include "Foundation/SettingsContext.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/BuildInfo.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Settings/MoveDiagnostics.h"
#include "Power/SleepBlocker.h"
#include "QtSupport/QtTestSupport.h"
#include "QtSupport/ShellTestRig.h"
#include "SessionDetailView/WorkspaceOpener.h"
#include "Settings/AppearanceSettingsTab.h"
#include "Settings/GeneralSettingsRules.h"
#include "Settings/GeneralSettingsTab.h"
#include "Settings/NotificationSettingsTab.h"
#include "Settings/SettingsView.h"
#include "Support/TempDir.h"
#include "Theme/ThemePreferences.h"
#include "Updates/AppUpdater.h"
#include "Updates/UpdateDriver.h"
#include "Widgets/BusySpinner.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// The user's defaults in a settings file, as the application keeps them; `reread` is what a
// later run of the application finds in the same file.
struct PaneSettingsFile {
    PaneSettingsFile() : file(folder.path / "settings.json"), defaults(file) {}
    // A new store is made on each call, so a value counts only if it reached the file, not merely
    // the memory of `file`.
    JSONFileSettingsStore reread() const { return JSONFileSettingsStore(folder.path / "settings.json"); }
    // Carries the defaults and no app store; a test sets the further services on the returned
    // context before it builds the pane.
    SettingsContext context() { return SettingsContext{.store = nullptr, .defaults = defaults}; }

    // Members are initialised in the order declared here, so the folder has to come before the
    // store that lives in it, and the store before the defaults over it.
    testing::TempDir folder{"morvane-settings-panes"};
    JSONFileSettingsStore file;
    UserDefaults defaults;
};

// Returns null when the pane has no switch for the key. The first pass below asserts on this, and
// the second relies on the same builder giving the same switches.
BoundCheckBox* switchFor(QWidget& pane, std::string_view key) {
    for (BoundCheckBox* box : pane.findChildren<BoundCheckBox*>())
        if (box->key() == key) return box;
    return nullptr;
}

// Every switch of a pane: its label, its default on a fresh installation, and that flipping it
// writes the key to the file while a stored value shows when the pane is built.
struct SwitchRow {
    std::string_view key;
    const char* label;
    // What the switch shows while its key is absent from the file.
    bool fallback;
};

// Builds the pane twice, because a default and a stored value need different files: first over an
// empty one, then over one that holds the opposite of each default. The pane that `build` returns
// belongs to this function.
void expectSwitchesBound(const std::function<QWidget*(SettingsContext&)>& build,
                         const std::vector<SwitchRow>& rows) {
    PaneSettingsFile fresh;
    SettingsContext context = fresh.context();
    std::unique_ptr<QWidget> pane(build(context));
    std::size_t switches = 0;
    for (BoundCheckBox* box : pane->findChildren<BoundCheckBox*>()) {
        (void)box;
        ++switches;
    }
    // The loop over the rows notices a switch missing from the pane; this count notices one added
    // to the pane without a row.
    EXPECT_EQ(switches, rows.size()) << "a switch of the pane is not in the table";
    for (const SwitchRow& row : rows) {
        SCOPED_TRACE(std::string(row.key));
        BoundCheckBox* box = switchFor(*pane, row.key);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), row.label);
        EXPECT_EQ(box->isChecked(), row.fallback) << "the default on a fresh installation";
        // Checked just before this row's first click, so it also shows that the clicks on earlier
        // rows did not write this key.
        EXPECT_EQ(fresh.reread().value(row.key), std::nullopt) << "building the pane writes nothing";
        // The first click leaves the default and the second returns to it: a switch that starts on
        // must store false, then true.
        box->click();
        EXPECT_EQ(fresh.reread().boolValue(row.key), !row.fallback);
        box->click();
        EXPECT_EQ(fresh.reread().boolValue(row.key), row.fallback);
    }
    // Stored before the pane is built: every switch shows the opposite of its default.
    PaneSettingsFile stored;
    // Opposites are stored because a pane that ignored the file would still show its defaults and
    // could not be told apart otherwise.
    for (const SwitchRow& row : rows)
        stored.file.set(row.key, !row.fallback);
    SettingsContext storedContext = stored.context();
    std::unique_ptr<QWidget> again(build(storedContext));
    for (const SwitchRow& row : rows)
        EXPECT_EQ(switchFor(*again, row.key)->isChecked(), !row.fallback) << row.key;
}

TEST(GeneralSettingsTab, EverySwitchReadsAndWritesItsKeyWithItsDefault) {
    testing::ensureQtApplication();
    expectSwitchesBound([](SettingsContext& c) { return new GeneralSettingsTab(c); },
                        {
                            {"morvane.home.showStreak", "Show streak counter", true},
                            {"morvane.power.blockSleep", "Smart Sleep", false},
                            {"morvane.triageEncouragingLabels", "Encouraging to-do labels", true},
                            {"morvane.move.loggingEnabled", "Smart Move logging", false},
                            {"morvane.shareAnonymousUsage", "Share anonymous usage", true},
                            {"morvane.singularityPreparation.enabled", "Prepare for the singularity", false},
                        });
}

TEST(NotificationSettingsTab, EverySwitchReadsAndWritesItsKeyWithItsDefault) {
    testing::ensureQtApplication();
    expectSwitchesBound(
        [](SettingsContext& c) { return new NotificationSettingsTab(c); },
        {
            {"morvane.chat.sound.done", "Play a sound when a chat finishes", true},
            {"morvane.chat.sound.blocked", "Play a sound when a chat needs you", true},
            {"morvane.chat.sound.alarm", "Escalating alarm until you return", false},
            {"morvane.chat.dockBounce", "Flag the window in the taskbar until you return", true},
        });
}

TEST(AppearanceSettingsTab, EveryPickerReadsAndWritesItsKeyWithItsDefault) {
    testing::ensureQtApplication();
    // The count inside this check also pins the pane to a single bound switch; its other settings
    // are pickers, tested below.
    expectSwitchesBound([](SettingsContext& c) { return new AppearanceSettingsTab(c); },
                        {{"morvane.appearance.ultraGlass", "Full Glass", false}});

    PaneSettingsFile settings;
    SettingsContext context = settings.context();
    AppearanceSettingsTab pane(context);
    // Fresh: Dark, Default, Standard.
    EXPECT_EQ(pane.theme()->checkedIndex(), 2);
    EXPECT_EQ(pane.textSize()->currentText().toStdString(), "Default");
    EXPECT_EQ(pane.colorVision()->currentText().toStdString(), "Standard");
    // Showing a default does not store it: the key stays absent until the user chooses.
    EXPECT_EQ(settings.reread().value("morvane.appearance"), std::nullopt);

    struct Choice {
        QComboBox* picker;
        std::string_view key;
        // In the picker's own order, as entry i is compared with item i. The first of a pair is
        // the label shown, the second the text stored: "Larger" is kept as "xLarge".
        std::vector<std::pair<std::string, std::string>> labelsAndRaws;
    };
    const std::vector<Choice> pickers = {
        {pane.textSize(),
         ThemeKeys::textSize,
         {{"Small", "small"},
          {"Default", "medium"},
          {"Large", "large"},
          {"Larger", "xLarge"},
          {"Largest", "xxLarge"}}},
        {pane.colorVision(),
         ThemeKeys::colorVision,
         {{"Standard", "standard"},
          {"Deuteranopia (red\u2013green)", "deuteranopia"},
          {"Protanopia (red\u2013green)", "protanopia"},
          {"Tritanopia (blue\u2013yellow)", "tritanopia"}}},
    };
    for (const Choice& choice : pickers) {
        // Stops the test on a mismatch, since the loop uses the picker's positions as indexes into
        // the table.
        ASSERT_EQ(choice.picker->count(), static_cast<int>(choice.labelsAndRaws.size()));
        // From the last option back, so that the default is chosen after another and is written.
        for (int i = choice.picker->count() - 1; i >= 0; --i) {
            const auto& [label, raw] = choice.labelsAndRaws[static_cast<std::size_t>(i)];
            EXPECT_EQ(choice.picker->itemText(i).toStdString(), label);
            // Moving the index is not yet a user's choice to Qt; the activated signal on the next
            // line is what stands for one.
            choice.picker->setCurrentIndex(i);
            Q_EMIT choice.picker->activated(i);
            EXPECT_EQ(settings.reread().stringValue(choice.key), raw) << label;
        }
    }
    const std::vector<std::pair<std::string, std::string>> themes = {
        {"System", "system"}, {"Light", "light"}, {"Dark", "dark"}};
    // A fresh pane has Dark pressed, at index 2. Going 0, 1, 2 reaches Dark from Light, so that
    // click too is a real change and is written.
    for (int i = 0; i < 3; ++i) {
        QAbstractButton* button = pane.theme()->button(i);
        EXPECT_EQ(button->text().toStdString(), themes[std::size_t(i)].first);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(settings.reread().stringValue(ThemeKeys::appearance), themes[std::size_t(i)].second);
        EXPECT_EQ(pane.theme()->checkedIndex(), i);
    }
}

TEST(AppearanceSettingsTab, AStoredValueThatNamesNoChoiceShowsNoneAndStaysStored) {
    PaneSettingsFile settings;
    // Neither "sepia" nor "huge" is among the stored texts the pickers offer.
    settings.file.set(ThemeKeys::appearance, std::string("sepia"));
    settings.file.set(ThemeKeys::textSize, std::string("huge"));
    SettingsContext context = settings.context();
    AppearanceSettingsTab pane(context);
    EXPECT_EQ(pane.theme()->checkedIndex(), -1) << "no segment is pressed";
    // An index of -1 is Qt's way of saying that the picker has no current item.
    EXPECT_EQ(pane.textSize()->currentIndex(), -1);
    // Another window writes a known value: the picker follows; then an unknown one again.
    settings.defaults.set(ThemeKeys::appearance, std::string("system"));
    EXPECT_EQ(pane.theme()->checkedIndex(), 0);
    // Written through `settings.defaults`, which the pane was built over, and checked with no
    // events run in between, so the picker has to follow within the call.
    settings.defaults.set(ThemeKeys::appearance, std::string("sepia"));
    EXPECT_EQ(pane.theme()->checkedIndex(), -1);
    // Showing no choice must not write one back: the unknown texts are still in the file after the
    // pane has been built and updated.
    EXPECT_EQ(settings.reread().stringValue(ThemeKeys::appearance), "sepia");
    EXPECT_EQ(settings.reread().stringValue(ThemeKeys::textSize), "huge");
    // The window draws such a theme dark, and such a size at the standard size.
    EXPECT_EQ(storedAppearance(settings.file), AppAppearance::dark);
    EXPECT_EQ(storedTextSize(settings.file), AppTextSize::medium);
}

// Sounds that play until stopped, and waits that run only when the test says.
class PaneCuePlayer final : public SoundPlayer {
public:
    struct Sound final : PlayingSound {
        // Set when the alarm ends the sound; the player keeps a share of the sound, so the test
        // can read this after the alarm has let go of it.
        bool stopped = false;
        void stop() override { stopped = true; }
    };
    std::shared_ptr<PlayingSound> play(std::string_view) override {
        plays.push_back(std::make_shared<Sound>());
        return plays.back();
    }
    // Answers one second for every name, so no sound file is needed.
    std::optional<std::chrono::microseconds> duration(std::string_view) override {
        return std::chrono::milliseconds(1000);
    }
    std::vector<std::shared_ptr<Sound>> plays;
};

class PaneCueScheduler final : public CueScheduler {
public:
    // A handle on a scheduled action. The action is shared with the scheduler's list, and
    // destroying the handle empties it, which is how a wait is cancelled: the entry stays in the
    // list but has nothing left to run.
    struct Wait final : CueWait {
        explicit Wait(std::shared_ptr<std::function<void()>> action) : action(std::move(action)) {}
        ~Wait() override { *action = nullptr; }
        std::shared_ptr<std::function<void()>> action;
    };
    // The delay is ignored, as nothing runs before runDue. The caller has to keep the returned
    // handle, because dropping it cancels the action.
    std::unique_ptr<CueWait> after(std::chrono::milliseconds, std::function<void()> action) override {
        auto held = std::make_shared<std::function<void()>>(std::move(action));
        waits.push_back(held);
        return std::make_unique<Wait>(held);
    }
    // The list is moved out first, so an action that schedules another adds it to a new list and
    // it waits for the next call. Each action is also taken out of its shared place before it
    // runs: it runs once, and if it destroys its own handle, the handle clears an empty slot and
    // not the function being executed.
    void runDue() {
        auto due = std::move(waits);
        for (const auto& action : due)
            if (*action) std::exchange(*action, nullptr)();
    }
    std::vector<std::shared_ptr<std::function<void()>>> waits;
};

class PaneAttention final : public UserAttention {
public:
    // The number is arbitrary; what counts is that the same one comes back in the cancellation,
    // recorded as "cancel 7".
    Request requestCritical() override {
        calls.push_back("request");
        return 7;
    }
    void cancel(Request request) override { calls.push_back("cancel " + std::to_string(request)); }
    std::vector<std::string> calls;
};

TEST(NotificationSettingsTab, TurningTheAlarmOrTheFlagOffEndsWhatIsUnderWay) {
    testing::ensureQtApplication();
    PaneSettingsFile settings;
    // The alarm is off by default and has to be stored as on; the taskbar flag is on by default
    // and needs nothing stored.
    settings.file.set("morvane.chat.sound.alarm", true);
    PaneCuePlayer player;
    PaneCueScheduler scheduler;
    PaneAttention attention;
    // The alarm and the bounce share one scheduler, so a single runDue runs the waits of both.
    // What they refer to is declared above them and outlives them.
    ChatAlarm alarm(player, scheduler);
    DockBounce bounce(attention, scheduler);
    SettingsContext context = settings.context();
    context.chatAlarm = &alarm;
    context.dockBounce = &bounce;
    NotificationSettingsTab pane(context);

    // Called directly, so that the alarm is ringing before any switch is touched.
    alarm.update(true, settings.file);
    ASSERT_TRUE(alarm.isRinging());
    bounce.update(true, settings.file);
    // Runs the waits scheduled so far; by then attention must have been requested exactly once.
    scheduler.runDue();
    ASSERT_EQ(attention.calls, std::vector<std::string>{"request"});

    // Other switches stop nothing.
    pane.doneSound()->click();
    pane.blockedSound()->click();
    EXPECT_TRUE(alarm.isRinging());
    EXPECT_EQ(attention.calls.size(), 1u);

    // This click turns the alarm off, and the sound must stop within it: neither the scheduler nor
    // the event loop runs before the checks.
    pane.escalatingAlarm()->click();
    EXPECT_FALSE(alarm.isRinging()) << "silenced at once";
    ASSERT_FALSE(player.plays.empty());
    // The last sound started is the one that could still be playing.
    EXPECT_TRUE(player.plays.back()->stopped);
    pane.attentionFlag()->click();
    EXPECT_EQ(attention.calls, (std::vector<std::string>{"request", "cancel 7"}));

    // On again: only stored; nothing starts.
    pane.escalatingAlarm()->click();
    pane.attentionFlag()->click();
    // The alarm does not take up again by itself; in this test it was an update call that set it
    // ringing.
    EXPECT_FALSE(alarm.isRinging());
    EXPECT_EQ(attention.calls.size(), 2u);
    EXPECT_EQ(settings.reread().boolValue("morvane.chat.sound.alarm"), true);
    EXPECT_EQ(settings.reread().boolValue("morvane.chat.dockBounce"), true);
}

// A blocker whose helper state the test sets, as the power helper's socket would.
class PaneSleepBlocker final : public SleepBlocker {
public:
    PaneSleepBlocker() : SleepBlocker(nullptr) {}
    // Both fields are set before the signal goes out, so a listener that reads them in its handler
    // sees the new state together with its own error.
    void report(PowerHelperState state, std::optional<std::string> error) {
        helperState_ = std::move(state);
        lastError_ = std::move(error);
        Q_EMIT changed();
    }
};

TEST(GeneralSettingsTab, SmartSleepTellsTheBlockerAndShowsTheHelperOnlyWhileOn) {
    testing::ensureQtApplication();
    struct Case {
        const char* name;
        bool on;
        PowerHelperState helper;
        std::optional<std::string> error;
        bool setupShown;
        bool errorShown;
    };
    // With the switch off, neither line shows, even for a stopped helper with an error. With it
    // on, the setup line belongs to the not-registered and requires-approval states, the error
    // line to a failure, and an absent helper shows neither.
    const std::vector<Case> cases = {
        {"off, helper stopped", false, PowerHelperState::notRegistered(), "could not take the lease", false,
         false},
        {"off, socket refused", false, PowerHelperState::requiresApproval(), std::nullopt, false, false},
        {"on, helper running", true, PowerHelperState::enabled(), std::nullopt, false, false},
        {"on, helper stopped", true, PowerHelperState::notRegistered(), std::nullopt, true, false},
        {"on, socket refused", true, PowerHelperState::requiresApproval(), std::nullopt, true, false},
        {"on, helper absent", true, PowerHelperState::notFound(), std::nullopt, false, false},
        {"on, failed with an error", true, PowerHelperState::failed("bad socket"), "bad socket", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaneSettingsFile settings;
        settings.file.set(SleepBlocker::settingKey, c.on);
        PaneSleepBlocker blocker;
        SettingsContext context = settings.context();
        context.sleepBlocker = &blocker;
        GeneralSettingsTab pane(context);
        pane.resize(600, 900);
        // isVisible is true only if the parents are shown as well, so without this the rows that
        // expect a line would fail.
        pane.show();
        // Reported after the pane is built, so the lines have to change in answer to the signal
        // and not just be right from the start.
        blocker.report(c.helper, c.error);
        EXPECT_EQ(pane.helperSetup()->isVisible(), c.setupShown);
        EXPECT_EQ(pane.helperError()->isVisible(), c.errorShown);
        if (c.errorShown) {
            EXPECT_EQ(pane.helperError()->text().toStdString(), *c.error);
        }
        EXPECT_TRUE(pane.helperState()->isVisible());
        // Checked in each row, including those where the line is hidden: its text is there before
        // it is shown.
        EXPECT_NE(pane.helperSetup()->text().toStdString().find("systemctl --user enable --now"),
                  std::string::npos);
    }

    // Flipping the switch stores it, and the helper's line follows the switch.
    PaneSettingsFile settings;
    PaneSleepBlocker blocker;
    SettingsContext context = settings.context();
    context.sleepBlocker = &blocker;
    GeneralSettingsTab pane(context);
    pane.show();
    blocker.report(PowerHelperState::notRegistered(), std::nullopt);
    EXPECT_FALSE(pane.helperSetup()->isVisible());
    // No new report follows the click, so the pane must bring out the line from the state it was
    // told of earlier.
    pane.smartSleep()->click();
    EXPECT_EQ(settings.reread().boolValue(SleepBlocker::settingKey), true);
    EXPECT_TRUE(pane.helperSetup()->isVisible()) << "shown as soon as Smart Sleep is on";
}

// An update feed the test drives by hand.
class PaneUpdateDriver final : public UpdateDriver {
public:
    struct Sub final : Subscription {};
    // Keeps the receiver of the reports, through which the test later plays the feed; it is null
    // until the driver has been started.
    void start(UpdateReports& reports) override { this->reports = &reports; }
    bool automaticallyChecksForUpdates() const override { return false; }
    void checkForUpdatesInBackground() override {}
    // Counts the checks made on request; background checks leave the number alone.
    void checkForUpdates() override { ++checks; }
    // Tells the observer at once that checking is not possible, then keeps it so that the test can
    // call it again with another answer. The returned subscription does nothing when it is
    // dropped.
    std::unique_ptr<Subscription> observeCanCheckForUpdates(std::function<void(bool)> observer) override {
        canCheck = std::move(observer);
        canCheck(false);
        return std::make_unique<Sub>();
    }
    UpdateReports* reports = nullptr;
    std::function<void(bool)> canCheck;
    int checks = 0;
};

TEST(GeneralSettingsTab, TheUpdatesSectionOnlyWhereUpdatesAreConfigured) {
    testing::ensureQtApplication();
    PaneSettingsFile settings;
    {
        AppUpdater unconfigured;
        // Two ways of having no updates: no updater in the context, and an updater made without a
        // driver. In both, the section must not exist at all, while the version footer is still
        // there.
        for (AppUpdater* updater : {static_cast<AppUpdater*>(nullptr), &unconfigured}) {
            SettingsContext context = settings.context();
            context.updater = updater;
            GeneralSettingsTab pane(context);
            EXPECT_EQ(pane.updatesSection(), nullptr);
            EXPECT_EQ(pane.versionFooter()->text().toStdString(),
                      GeneralSettingsRules::versionFooter(BuildInfo::current()));
        }
    }

    auto owned = std::make_unique<PaneUpdateDriver>();
    // Taken before the driver is moved into the updater, which owns it from then on; the reference
    // is good for as long as the updater lives.
    PaneUpdateDriver& driver = *owned;
    AppUpdater updater(std::move(owned));
    SettingsContext context = settings.context();
    context.updater = &updater;
    GeneralSettingsTab pane(context);
    pane.resize(600, 1000);
    pane.show();
    ASSERT_NE(pane.updatesSection(), nullptr);
    EXPECT_EQ(pane.updateButton()->text().toStdString(), "Check for Updates\u2026");
    EXPECT_FALSE(pane.updateButton()->isEnabled()) << "while the updater cannot check";
    driver.canCheck(true);
    // The button is looked at only after the pending events have run.
    testing::drainEvents();
    EXPECT_TRUE(pane.updateButton()->isEnabled());
    pane.updateButton()->click();
    EXPECT_EQ(driver.checks, 1);
    // The callback handed over is left empty, as this step looks only at the spinner.
    driver.reports->userInitiatedCheckStarted([] {});
    EXPECT_TRUE(pane.updateSpinner()->isVisible());

    std::vector<UpdateChoice> replies;
    // From here the same button has another job: its label changes from checking to "Update Now",
    // and a click answers the offer through this reply. Collecting the replies in a list shows
    // that exactly one is sent, while the check count stays at 1.
    driver.reports->updateFound({"3.0", false}, true,
                                [&](UpdateChoice choice) { replies.push_back(choice); });
    EXPECT_EQ(pane.updateButton()->text().toStdString(), "Update Now \u2014 version 3.0");
    EXPECT_FALSE(pane.updateStatus()->isVisible());
    pane.updateButton()->click();
    EXPECT_EQ(replies, std::vector<UpdateChoice>{UpdateChoice::install});
    EXPECT_EQ(driver.checks, 1) << "installing is no check";
    EXPECT_EQ(pane.updateStatus()->text().toStdString(), "Updating\u2026");
    EXPECT_TRUE(pane.updateStatus()->isVisible());
}

class PaneFileManager final : public WorkspaceOpener {
public:
    bool openTerminal(const std::string&) override { return false; }
    // Reports success and records the path, so that the test can compare both what was shown and
    // in which order.
    bool reveal(const std::string& path) override {
        revealed.push_back(path);
        return true;
    }
    std::vector<std::string> revealed;
};

TEST(GeneralSettingsTab, ShowLogShowsTheMoveLogOrItsFolderMadeForIt) {
    testing::ensureQtApplication();
    testing::TempDir data("morvane-settings-data");
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied before setenv runs, because the pointer in `previous` may not outlast a change to the
    // variable.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    PaneSettingsFile settings;
    PaneFileManager files;
    SettingsContext context = settings.context();
    context.fileManager = &files;
    GeneralSettingsTab pane(context);
    const fs::path folder = data.path / "Morvane";
    // Without this, finding the folder after the click would not prove that the click made it.
    ASSERT_FALSE(fs::exists(folder));
    pane.revealLog()->click();
    EXPECT_TRUE(fs::is_directory(folder)) << "made before any move was logged";
    // The name comes from the constant in MoveDiagnostics, so the test writes its log under the
    // name declared there.
    const fs::path log = folder / std::string(MoveDiagnostics::logFileName);
    { std::ofstream(log) << "move started\n"; }
    pane.revealLog()->click();
    // The first click had no log to show and gave the folder; the second, with the file written,
    // gave the log itself.
    EXPECT_EQ(files.revealed, (std::vector<std::string>{folder.string(), log.string()}));
    // A variable that was not set before is removed again, not left as an empty string.
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

// The pictures: the window on each of the three panes, light and dark, at the standard and the
// largest text size; and the General pane with updates on offer and the helper to start.
TEST(SettingsPanePictures, EachPaneInBothAppearancesAndAtTheLargestTextSize) {
    testing::ShellTestRig rig;
    rig.build();
    for (const bool dark : {false, true}) {
        // Two appearances by two sizes make four rounds. Each saves three pictures of the window
        // and one of the whole General pane, sixteen in all.
        for (const AppTextSize size : {AppTextSize::medium, AppTextSize::xxLarge}) {
            // The appearance and the text size are set before the view is made and, being declared
            // earlier, are destroyed after it.
            testing::ScopedAppearance appearance(dark);
            testing::ScopedTextSize text(size);
            PaneSettingsFile settings;
            PaneSleepBlocker blocker;
            settings.file.set(SleepBlocker::settingKey, true);
            auto owned = std::make_unique<PaneUpdateDriver>();
            PaneUpdateDriver& driver = *owned;
            AppUpdater updater(std::move(owned));
            SettingsContext context = settings.context();
            // The tests of single panes leave the store null; the whole window is given the rig's.
            context.store = rig.sharedStore();
            context.sleepBlocker = &blocker;
            context.updater = &updater;
            context.secretsDescription = "Secrets: file at /home/someone/.local/share/Morvane/Secrets (0600)";
            SettingsView view(context);
            view.resize(840, 760);
            view.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
            // With Smart Sleep stored as on, this state brings the helper's setup line into the
            // General picture.
            blocker.report(PowerHelperState::notRegistered(), "Could not connect to Morvane's power helper");
            driver.canCheck(true);
            // Puts the offer of version 3.0 on the button; nobody answers it here, so the reply
            // does nothing.
            driver.reports->updateFound({"3.0", false}, true, [](UpdateChoice) {});
            // Keeps the file names apart: dark at the largest size gives "dark-largest", light at
            // the standard size just "light".
            const std::string suffix =
                std::string(dark ? "dark" : "light") + (size == AppTextSize::xxLarge ? "-largest" : "");
            for (const SettingsPane pane :
                 {SettingsPane::general, SettingsPane::appearance, SettingsPane::notifications}) {
                view.select(pane);
                // Lets the newly selected pane settle before its picture is taken.
                testing::drainEvents();
                testing::saveViewPNG(view, "settings-window/" + std::string(title(pane)) + "-" + suffix);
                // The whole pane, down to the updates and the version footer below the fold.
                if (pane == SettingsPane::general)
                    testing::saveViewPNG(*view.paneView(), "settings-window/General-whole-" + suffix);
            }
        }
    }
}

} // namespace
} // namespace morvane
