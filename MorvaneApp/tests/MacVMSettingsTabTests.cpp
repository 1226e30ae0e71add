/*
 * Drives a Qt settings pane for virtual machines, and the plain helpers behind it, against a
 * scripted guest service and a settings file in a temporary folder. A pane test seeds the store
 * and the service's answers, shows the pane through VMPaneRig, clicks or calls it, and then checks
 * widgets, recorded calls and the file as read again from disk. The pane learns of the service by
 * polling, so a changed answer shows up after a later pass and tests pump the Qt event loop until
 * a condition holds. Keys that should shape the first look must be stored before show(). State and
 * wording helpers are mostly checked from tables, with no pane at all.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "Foundation/UserDefaults.h"
#include "MorvaneAppRules/ObservedSettingsStore.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Guests/MacVMBaseService.h"
#include "MorvaneCore/Guests/MacVMError.h"
#include "MorvaneCore/Guests/QemuMachine.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/JSONFileSettingsStore.h"
#include "MorvaneCore/Settings/MacVMSettings.h"
#include "Panels/AutoVMMonitor.h"
#include "QtSupport/QtTestSupport.h"
#include "Settings/BaseImageState.h"
#include "Settings/GuestAcceleratorWording.h"
#include "Settings/IncludedApps.h"
#include "Settings/MacVMSettingsTab.h"
#include "Settings/RestoreImageChoice.h"
#include "Support/TempDir.h"
#include "Widgets/SettingsControls.h"

namespace morvane {
namespace {

namespace VM = MacVMSettings;
using Phase = MacVMBaseProgress::Phase;

// A guest service whose answers the test sets, recording every call by name.
class RecordingVMBases final : public MacVMBaseService {
public:
    // The answer fields are copied out when a coroutine runs, so a test may change one between two
    // poll passes and the next pass reports the new value. Nothing is queued: a value that is
    // replaced before a pass runs is never seen.
    std::optional<MacVMBaseProgress> progress;
    std::optional<GuestOS> buildGuest;
    std::optional<std::string> osVersion;
    MacVMBaseStatus macStatus;
    MacVMBaseStatus linuxStatus;
    std::vector<MacVMEntry> running;
    // Stays in force once set, so later throwing actions fail too until the test resets it.
    std::optional<std::string> failure; // raised by the throwing actions
    // Kept in call order and never trimmed here; a test that wants to count from zero clears it.
    // There is no lock, so the coroutines have to run on the thread that reads the list.
    std::vector<std::string> calls;

    // Compares whole names, so count("build") ignores "build:/some/path" and count("linuxDelete")
    // ignores "linuxDelete:force". A name that was not recorded gives 0.
    int count(const std::string& name) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), name));
    }

    boost::asio::awaitable<std::optional<MacVMBaseProgress>> macVMBaseProgress() override {
        // An asio awaitable starts suspended, so the name is recorded when the coroutine is run,
        // not when the method is called. A call that is created but not awaited leaves no trace.
        calls.push_back("progress");
        co_return progress;
    }
    boost::asio::awaitable<std::optional<GuestOS>> macVMBaseBuildGuest() override {
        calls.push_back("buildGuest");
        co_return buildGuest;
    }
    boost::asio::awaitable<std::optional<std::string>> macVMBaseOSVersion() override {
        calls.push_back("osVersion");
        co_return osVersion;
    }
    boost::asio::awaitable<MacVMBaseStatus> macVMBaseStatus() override {
        calls.push_back("macStatus");
        co_return macStatus;
    }
    boost::asio::awaitable<MacVMBaseStatus> linuxVMBaseStatus() override {
        calls.push_back("linuxStatus");
        co_return linuxStatus;
    }
    boost::asio::awaitable<std::vector<MacVMEntry>> runningMacVMs() override {
        calls.push_back("running");
        co_return running;
    }
    boost::asio::awaitable<void> setMacVMBaseObserver(bool visible) override {
        // Both directions get a name of their own, so a test can wait for the switch off without
        // counting the earlier switch on.
        calls.push_back(visible ? "observer:on" : "observer:off");
        co_return;
    }
    boost::asio::awaitable<void> buildMacVMBaseImage(std::optional<std::string> path) override {
        // The path becomes part of the name: no path gives "build", a path p gives "build:"
        // followed by p. A test that counts "build" therefore also proves that no path was passed.
        calls.push_back(path ? "build:" + *path : "build");
        // Recorded first, raised second: an action that fails still shows in calls.
        raise();
        // The co_return is what makes this body a coroutine. Without it raise() would throw at the
        // call itself and not where the awaitable is awaited.
        co_return;
    }
    boost::asio::awaitable<void> revalidateMacVMBaseMDMPolicy() override {
        calls.push_back("mdm");
        raise();
        co_return;
    }
    boost::asio::awaitable<void> deleteMacVMBaseImage(bool restoreImages, bool force) override {
        // Both flags are spelled into the name: restoreImages false with force true gives
        // "delete:keep:force", and true with false gives "delete:images". Tests compare these
        // strings exactly.
        calls.push_back(std::string("delete:") + (restoreImages ? "images" : "keep") +
                        (force ? ":force" : ""));
        raise();
        co_return;
    }
    boost::asio::awaitable<void> buildLinuxVMBaseImage() override {
        calls.push_back("linuxBuild");
        raise();
        co_return;
    }
    boost::asio::awaitable<void> deleteLinuxVMBaseImage(bool force) override {
        calls.push_back(force ? "linuxDelete:force" : "linuxDelete");
        raise();
        co_return;
    }
    // The actions that answer with a text do not look at failure, so setting it leaves their
    // messages unchanged.
    boost::asio::awaitable<std::string> forceCancelMacVMBaseWork() override {
        calls.push_back("cancel");
        co_return "Nothing was holding the base image.";
    }
    boost::asio::awaitable<std::string> addIncludedAppsToMacVMBase() override {
        calls.push_back("appsToBase");
        co_return "Added Safari.app to the base image. New VMs will include it.";
    }
    boost::asio::awaitable<std::string> pushIncludedAppsToRunningMacVMs() override {
        calls.push_back("appsToRunning");
        co_return "Copied 1 app into 1 running VM.";
    }
    boost::asio::awaitable<std::string> addSelectedPackagesToMacVMBase() override {
        calls.push_back("packagesToBase");
        co_return "Installed Google Chrome to the base image. New VMs will include it.";
    }
    boost::asio::awaitable<std::string> pushSelectedPackagesToRunningMacVMs() override {
        calls.push_back("packagesToRunning");
        co_return "No macOS VMs are running to install into.";
    }

private:
    // Does nothing while failure is unset. Otherwise the text travels inside a MacVMError of kind
    // installFailed, and the pane puts its own words in front of it.
    void raise() const {
        if (failure) throw MacVMError(MacVMError::Kind::installFailed, *failure);
    }
};

// Counts the calls and drops the sessions, so a test can tell that the pane closed the floating
// window once and opened none.
class RecordingPictureInPicture final : public PictureInPicture {
public:
    void show(const Session&, const std::vector<Session>&) override { ++shown; }
    void hide() override { ++hidden; }
    int shown = 0;
    int hidden = 0;
};

// The pane over a settings file of its own and the recording service (or none: the
// application's service without a guest runtime).
struct VMPaneRig {
    // The Qt application has to exist before a widget is constructed, so it is ensured here. The
    // pane itself is left for make(), which gives a test room to store settings first. With
    // withFake false the service pointer stays null.
    explicit VMPaneRig(bool withFake = true) {
        testing::ensureQtApplication();
        if (withFake) fake = std::make_shared<RecordingVMBases>();
    }
    // Builds the pane on whatever is stored at this moment. The 20 ms interval lets a test see
    // several poll passes within a short wait; the tall size leaves room for the sections in the
    // pictures.
    void make() {
        pane = std::make_unique<MacVMSettingsTab>(testing::qtMainExecutor(), defaults, fake, &pip);
        pane->setPollInterval(std::chrono::milliseconds(20));
        pane->resize(600, 1500);
    }
    // Keeps an existing pane, so a second call shows the same one again, while a call after
    // pane.reset() builds a new one from the stored settings. ASSERT_TRUE returns from the
    // function it stands in: a failure ends show() before settle(), not the test that called it.
    void show() {
        if (!pane) make();
        pane->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
        settle();
    }
    // Lets the first poll pass (and any action in flight) finish.
    void settle() {
        // With no recording service there is no call to wait for, so a fixed 30 ms has to do.
        if (!fake) {
            testing::processEventsFor(std::chrono::milliseconds(30));
            return;
        }
        // linuxStatus is the last question of a pass, so having seen it once means a first pass
        // got to its end. The size check asks for news as well: with 12 calls recorded on entry,
        // the wait goes on until a 13th arrives.
        const std::size_t before = fake->calls.size();
        testing::processEventsUntil(
            [&] { return fake->count("linuxStatus") > 0 && fake->calls.size() > before; },
            std::chrono::seconds(2));
        // The fake records a call before it hands back the answer, so the widgets can still be
        // behind when the wait ends. The remaining events bring them up to date.
        testing::drainEvents();
    }
    // Fails when the condition is still false at the end of the wait. The condition may be
    // evaluated many times, so it should only look and not change anything.
    void runUntil(const std::function<bool()>& done) { ASSERT_TRUE(testing::processEventsUntil(done)); }
    // Opens a second store on the same file, so a check made through it proves that the value
    // reached the disk and not just the memory of the store the pane uses.
    JSONFileSettingsStore reread() const { return JSONFileSettingsStore(file); }

    // The order of these members matters. Each of the first four is built from the one before it,
    // and destruction runs backwards, so the pane goes first, while the pip it points to, its
    // defaults and the store are still alive, and the folder goes last.
    testing::TempDir folder{"morvane-vm-pane"};
    std::filesystem::path file = folder.path / "settings.json";
    JSONFileSettingsStore settings{file};
    UserDefaults defaults{settings};
    // Shared with the pane, so a change the test makes here is what the next poll pass reads. Null
    // when the rig was made without a service.
    std::shared_ptr<RecordingVMBases> fake;
    RecordingPictureInPicture pip;
    std::unique_ptr<MacVMSettingsTab> pane;
};

void clickVMSwitch(QAbstractButton* box) {
    // A check box takes clicks on its indicator and text only, and a wide one has empty space at
    // its centre. A point 8 pixels from the left edge at half height lands on the indicator, and
    // works for push buttons too.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

TEST(MacVMSettingsTab, EachBoundControlShowsItsDefaultAndWritesItsKeyToTheFile) {
    struct Case {
        std::string_view key;
        // What the control shows while its key is missing from the file.
        bool fallback;
        // A pointer to the pane's getter, because the table is written before there is a pane to
        // take the control from.
        BoundCheckBox* (MacVMSettingsTab::*control)() const;
    };
    const std::vector<Case> switches = {
        {VM::serviceEnabledKey, false, &MacVMSettingsTab::macOSSwitch},
        {VM::linuxServiceEnabledKey, false, &MacVMSettingsTab::linuxSwitch},
        {ContainerServiceSettings::agentContainersEnabledKey, true, &MacVMSettingsTab::agentContainersSwitch},
        {VM::autoOpenVMMonitorsKey, false, &MacVMSettingsTab::autoOpenSwitch},
        {VM::pictureInPictureVMMonitorsKey, true, &MacVMSettingsTab::pipSwitch},
    };
    for (const Case& c : switches) {
        SCOPED_TRACE(std::string(c.key));
        // A new rig for each case gives each key a settings file of its own, so a write to a wrong
        // key cannot be covered up by an earlier case.
        VMPaneRig rig;
        // The monitor switches are disabled with both guest services off, so the macOS service is
        // switched on for the other cases. The case of the service key itself has to start from
        // false, since its click must turn it on.
        rig.settings.set(VM::serviceEnabledKey, c.key == VM::serviceEnabledKey ? SettingsStore::Value(false)
                                                                               : SettingsStore::Value(true));
        // Without the container service the agent containers switch is disabled and the click
        // below would do nothing.
        rig.settings.set(ContainerServiceSettings::serviceEnabledKey, true);
        rig.show();
        BoundCheckBox* box = ((*rig.pane).*c.control)();
        ASSERT_TRUE(box->isEnabled());
        EXPECT_EQ(box->isChecked(), c.fallback);
        // Showing the pane must not write the default it displays: the key is still absent. The
        // service key is the exception, because the rig stored false for it above.
        EXPECT_EQ(rig.reread().boolValue(c.key),
                  c.key == VM::serviceEnabledKey ? std::optional(false) : std::nullopt);
        clickVMSwitch(box);
        // One click stores the opposite of the default, for example false for picture in picture,
        // which shows true while unset.
        EXPECT_EQ(rig.reread().boolValue(c.key), !c.fallback);
    }

    struct Stepper {
        std::string_view key;
        int fallback, minimum, maximum;
        BoundSpinBox* (MacVMSettingsTab::*control)() const;
        QString shown;
    };
    const std::vector<Stepper> steppers = {
        {VM::vmCPUsKey, 4, 1, 32, &MacVMSettingsTab::cpuStepper, "CPUs: 4"},
        {VM::vmMemoryGiBKey, 8, 2, 128, &MacVMSettingsTab::memoryStepper, "Memory: 8 GB"},
        {VM::maxConcurrentVMsKey, 2, 1, 8, &MacVMSettingsTab::concurrencyStepper, "Max concurrent VMs: 2"},
    };
    for (const Stepper& s : steppers) {
        SCOPED_TRACE(std::string(s.key));
        VMPaneRig rig;
        // The steppers sit in the resources section, which needs at least one guest service
        // switched on.
        rig.settings.set(VM::linuxServiceEnabledKey, true);
        rig.show();
        BoundSpinBox* box = ((*rig.pane).*s.control)();
        EXPECT_EQ(box->value(), s.fallback);
        EXPECT_EQ(box->text(), s.shown);
        EXPECT_EQ(box->minimum(), s.minimum);
        EXPECT_EQ(box->maximum(), s.maximum);
        QTest::keyClick(box, Qt::Key_Up);
        // One key press is one step, and it is stored at once: the CPU stepper goes from 4 to 5.
        EXPECT_EQ(rig.reread().integerValue(s.key), s.fallback + 1);
        // The stepper stops at both ends.
        box->setValue(s.maximum + 5);
        // Out-of-range values are clamped before they are stored: 32 + 5 = 37 CPUs ends as 32 in
        // the file.
        EXPECT_EQ(rig.reread().integerValue(s.key), s.maximum);
        box->setValue(s.minimum - 5);
        // The same at the lower end: 1 - 5 = -4 CPUs ends as 1.
        EXPECT_EQ(rig.reread().integerValue(s.key), s.minimum);
    }

    VMPaneRig rig;
    rig.show();
    BoundComboBox* type = rig.pane->defaultTypePicker();
    ASSERT_EQ(type->count(), 2);
    EXPECT_EQ(type->itemText(0), "Linux");
    EXPECT_EQ(type->itemText(1), "macOS");
    EXPECT_EQ(type->currentIndex(), 0) << "linux while unset";
    EXPECT_TRUE(type->isEnabled()) << "usable with both services off";
    // Emitting activated stands for a pick by the user. The signal does not move the current index
    // by itself, so what is checked is the pane's reaction to it.
    type->activated(1);
    EXPECT_EQ(rig.reread().stringValue(VM::defaultComputerUseVMTypeKey), "macOS");
}

// The network of Linux guests: open until set, stored as it is clicked, shown as stored by a
// pane made again, said in one sentence under it, and usable only with the Linux service on.
TEST(MacVMSettingsTab, TheLinuxNetworkIsolationSwitchIsStoredAndReadBack) {
    VMPaneRig rig;
    rig.settings.set(VM::linuxServiceEnabledKey, true);
    rig.show();
    BoundCheckBox* box = rig.pane->linuxIsolationSwitch();
    ASSERT_TRUE(box->isEnabled());
    EXPECT_FALSE(box->isChecked());
    // Unset and false are different in the file, though the reader function in the next check
    // treats a missing key as false, which means an open network.
    EXPECT_EQ(rig.reread().boolValue(VM::linuxIsolatedNetworkKey), std::nullopt);
    EXPECT_FALSE(VM::linuxIsolatedNetwork(rig.reread()));
    constexpr std::string_view caption = MacVMSettingsTab::linuxIsolationCaption;
    // A string_view carries its length and need not end in a zero, so the size is passed along.
    const QString said = QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
    bool captioned = false;
    // Looks for the sentence among the visible labels, so the test does not depend on where in the
    // pane it stands.
    for (const QLabel* label : rig.pane->findChildren<QLabel*>())
        captioned = captioned || (label->isVisible() && label->text() == said);
    EXPECT_TRUE(captioned);

    clickVMSwitch(box);
    EXPECT_EQ(rig.reread().boolValue(VM::linuxIsolatedNetworkKey), true);
    EXPECT_TRUE(VM::linuxIsolatedNetwork(rig.reread()));

    // show() would reuse the old pane, so it is dropped first. The box pointer dies with it and
    // has to be fetched again from the new pane.
    rig.pane.reset();
    rig.show();
    box = rig.pane->linuxIsolationSwitch();
    EXPECT_TRUE(box->isChecked());
    clickVMSwitch(rig.pane->linuxSwitch());
    EXPECT_EQ(rig.reread().boolValue(VM::linuxServiceEnabledKey), false);
    EXPECT_FALSE(box->isEnabled());
    // Switching the Linux service off disables the isolation switch but leaves its stored choice
    // alone, so it is there again when the service comes back.
    EXPECT_EQ(rig.reread().boolValue(VM::linuxIsolatedNetworkKey), true);
}

TEST(MacVMSettingsTab, WhatTheServicesEnable) {
    struct Case {
        bool mac, linux;
        // What is expected to be usable: computer use and resources need either service, while
        // each guest's section needs its own.
        bool computerUse, resources, macSection, linuxSection;
    };
    const std::vector<Case> cases = {
        {false, false, false, false, false, false},
        {false, true, true, true, false, true},
        {true, false, true, true, true, false},
    };
    for (const Case& c : cases) {
        // The trace reads as two digits, macOS first: "01" is the case with Linux alone switched
        // on.
        SCOPED_TRACE(std::to_string(c.mac) + std::to_string(c.linux));
        VMPaneRig rig;
        rig.settings.set(VM::serviceEnabledKey, c.mac);
        rig.settings.set(VM::linuxServiceEnabledKey, c.linux);
        rig.show();
        MacVMSettingsTab& pane = *rig.pane;
        // One service of either kind is enough for these four, because their settings are not tied
        // to a single guest.
        for (QAbstractButton* box : std::vector<QAbstractButton*>{
                 pane.kernelUseSwitch(), pane.semanticSwitch(), pane.autoOpenSwitch(), pane.pipSwitch()})
            EXPECT_EQ(box->isEnabled(), c.computerUse) << box->text().toStdString();
        EXPECT_EQ(pane.resourcesSection()->isEnabled(), c.resources);
        EXPECT_EQ(pane.macOSSection()->isEnabled(), c.macSection);
        EXPECT_EQ(pane.linuxSection()->isEnabled(), c.linuxSection);
        // The two service switches must stay usable whatever their state, or a service that is off
        // could not be turned on from here.
        EXPECT_TRUE(pane.macOSSwitch()->isEnabled());
        EXPECT_TRUE(pane.linuxSwitch()->isEnabled());
        EXPECT_TRUE(pane.defaultTypePicker()->isEnabled());
        // Without the container service the containers switch is disabled and keeps its value.
        EXPECT_FALSE(pane.agentContainersSwitch()->isEnabled());
        EXPECT_TRUE(pane.agentContainersSwitch()->isChecked());
    }
}

TEST(MacVMSettingsTab, KernelLevelUseWritesBothGuestsAndTakesSemanticUnderstandingWithIt) {
    VMPaneRig rig;
    rig.settings.set(VM::serviceEnabledKey, true);
    // Both semantic keys start as stored true, so that the false found after the click can only
    // come from the click.
    rig.settings.set(VM::axAgentEnabledKey, true);
    rig.settings.set(VM::linuxAxAgentEnabledKey, true);
    rig.show();
    MacVMSettingsTab& pane = *rig.pane;
    EXPECT_TRUE(pane.kernelUseSwitch()->isChecked()) << "both keys true while unset";
    EXPECT_TRUE(pane.semanticSwitch()->isVisible());
    EXPECT_TRUE(pane.semanticSwitch()->isChecked());

    clickVMSwitch(pane.kernelUseSwitch());
    // One click on the combined switch writes four keys: computer use for both guests and, since
    // it builds on that, semantic understanding for both.
    for (std::string_view key : {VM::computerUseByDefaultKey, VM::linuxComputerUseByDefaultKey,
                                 VM::axAgentEnabledKey, VM::linuxAxAgentEnabledKey})
        EXPECT_EQ(rig.reread().boolValue(key), false) << key;
    // The dependent switch is hidden, not just disabled, while kernel-level use is off.
    EXPECT_FALSE(pane.semanticSwitch()->isVisible());

    // Back on: only the two computer-use keys; semantic understanding returns switched off.
    clickVMSwitch(pane.kernelUseSwitch());
    EXPECT_EQ(rig.reread().boolValue(VM::computerUseByDefaultKey), true);
    EXPECT_EQ(rig.reread().boolValue(VM::linuxComputerUseByDefaultKey), true);
    EXPECT_EQ(rig.reread().boolValue(VM::axAgentEnabledKey), false);
    EXPECT_TRUE(pane.semanticSwitch()->isVisible());
    EXPECT_FALSE(pane.semanticSwitch()->isChecked());
    clickVMSwitch(pane.semanticSwitch());
    // This switch too stands for both guests, so one click has to leave the macOS and the Linux
    // key with the same value.
    EXPECT_EQ(rig.reread().boolValue(VM::axAgentEnabledKey), true);
    EXPECT_EQ(rig.reread().boolValue(VM::linuxAxAgentEnabledKey), true);

    // One guest kind switched off elsewhere: the combined switch reads off and hides the other.
    rig.defaults.set(VM::linuxComputerUseByDefaultKey, false);
    // The write went through the UserDefaults the pane holds and no events are run in between, so
    // the pane has to follow it at once and not at the next poll pass.
    EXPECT_FALSE(pane.kernelUseSwitch()->isChecked());
    EXPECT_FALSE(pane.semanticSwitch()->isVisible());
}

TEST(MacVMSettingsTab, TurningPictureInPictureOffClosesTheFloatingWindowAndOnOpensNothing) {
    VMPaneRig rig;
    rig.settings.set(VM::linuxServiceEnabledKey, true);
    rig.show();
    EXPECT_EQ(rig.pip.hidden, 0) << "showing the pane closes nothing";
    clickVMSwitch(rig.pane->pipSwitch());
    EXPECT_EQ(rig.pip.hidden, 1);
    clickVMSwitch(rig.pane->pipSwitch());
    // The count stays at 1: only the change from on to off closes the window.
    EXPECT_EQ(rig.pip.hidden, 1);
    EXPECT_EQ(rig.pip.shown, 0);
}

TEST(MacVMSettingsTab, ShowingThePaneWritesNoSetting) {
    VMPaneRig rig;
    rig.settings.set(VM::exposeByDefaultKey, false);
    // An image path is one of the keys a build clears away. Opening the pane must not do that
    // clean-up early, so the key is stored here as bait.
    rig.settings.set(VM::restoreImagePathKey, std::string("/images/older.ipsw"));
    // The whole text of the file is compared, so an added default, a removed key or a rewritten
    // order would all show.
    const std::string before = rig.folder.read("settings.json");
    rig.show();
    rig.pane->hide();
    // Showing the same pane a second time takes a different path from building it, and has to be
    // just as free of writes.
    rig.show();
    EXPECT_EQ(rig.folder.read("settings.json"), before);
}

TEST(MacVMSettingsTab, ThePollRunsOnlyWhileThePaneIsOnScreen) {
    VMPaneRig rig;
    rig.fake->running = {MacVMEntry{"morvane-mac-1234abcd-canary", std::string("192.168.64.5")}};
    rig.show();
    EXPECT_TRUE(rig.pane->polling());
    // progress opens a pass, so once a third one has begun the first six calls are there to be
    // sliced off below.
    rig.runUntil([&] { return rig.fake->count("progress") >= 3; });
    // Each pass asks for the six values, in order.
    const std::vector<std::string> pass(rig.fake->calls.begin(), rig.fake->calls.begin() + 6);
    // The order is part of the check, and settle() leans on it by taking linuxStatus as the end of
    // a pass.
    EXPECT_EQ(pass, (std::vector<std::string>{"progress", "buildGuest", "running", "osVersion", "macStatus",
                                              "linuxStatus"}));
    EXPECT_EQ(rig.pane->runningNowLines(), QStringList{"morvane-mac-1234abcd-canary: 192.168.64.5"});

    rig.pane->hide();
    EXPECT_FALSE(rig.pane->polling());
    // A pass that was under way when the pane was hidden may still finish. These 30 ms let it, so
    // the count taken next is final.
    testing::processEventsFor(std::chrono::milliseconds(30));
    const int stopped = rig.fake->count("progress");
    // At one pass per 20 ms, a poll still running would have made about five passes in this time.
    testing::processEventsFor(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.fake->count("progress"), stopped) << "no pass while off screen";

    // Back on screen: fresh state, the poll starts again.
    rig.fake->running.clear();
    rig.show();
    // The first new pass may still be collecting answers when its progress call is seen. The
    // second one shows that the first is through and the cleared list has reached the pane.
    rig.runUntil([&] { return rig.fake->count("progress") >= stopped + 2; });
    EXPECT_EQ(rig.pane->runningNowLines(), QStringList{"No virtual machines are running right now."});
}

TEST(MacVMSettingsTab, RunningGuestsShowTheirAddressOrWhatTheyAreDoing) {
    struct Case {
        // The flags in the table are positional, and the last of the four is the one that makes a
        // guest without an address read as booting.
        MacVMEntry entry;
        std::string value;
    };
    const std::vector<Case> cases = {
        {MacVMEntry{"a", std::string("10.0.2.15")}, "10.0.2.15"},
        {MacVMEntry{"b", std::nullopt, GuestOS::linux, false, false, false, true}, "booting\u2026"},
        {MacVMEntry{"c"}, "running"},
        // An address wins over the booting flag.
        {MacVMEntry{"d", std::string("10.0.2.16"), GuestOS::macOS, false, false, false, true}, "10.0.2.16"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runningGuestValue(c.entry), c.value) << c.entry.name;
}

TEST(MacVMSettingsTab, TheStageListKeepsEachPhaseOnceAndEmptiesWhenTheBuildEnds) {
    MacVMPaneState state;
    // Builds one report. It returns an optional because nullopt, no build at all, is a report of
    // its own.
    auto at = [](Phase phase, std::optional<double> fraction = std::nullopt,
                 std::optional<std::string> detail = std::nullopt) {
        return std::optional(MacVMBaseProgress{phase, fraction, std::move(detail)});
    };
    // Four reports go in: download, download, install, download. The list keeps each phase at the
    // place where it was first seen, so two remain, and the late download neither adds a row nor
    // moves one.
    for (const auto& progress :
         {at(Phase::downloadingRestoreImage, 0.2), at(Phase::downloadingRestoreImage, 0.5),
          at(Phase::installing), at(Phase::downloadingRestoreImage)})
        state.recordBuildPhase(progress);
    EXPECT_EQ(state.seenBuildPhases, (std::vector<Phase>{Phase::downloadingRestoreImage, Phase::installing}));

    // The list alone says which stages were passed. Which row is active, and its fraction and
    // detail, comes from the current progress, so that is set as well.
    state.baseProgress = at(Phase::installing, 0.4, "Copying system files");
    state.building = true;
    const auto rows = state.stageRows(GuestOS::macOS);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].active);
    EXPECT_EQ(rows[0].detail, std::nullopt) << "a passed stage shows no detail";
    EXPECT_EQ(rows[1].label, "Installing macOS into the base VM");
    EXPECT_TRUE(rows[1].active);
    EXPECT_EQ(rows[1].fraction, 0.4);
    EXPECT_EQ(rows[1].detail, "Copying system files");
    // The phase is the same for both guests; the label depends on which guest is being built.
    EXPECT_EQ(state.stageRows(GuestOS::linux)[1].label, "Assembling the root filesystem");
    EXPECT_TRUE(state.offersScreenButton());

    // ready is a report like the others and does not empty the list. It leaves no row active and
    // takes the screen button away, since there is no longer a guest at work to look at.
    state.recordBuildPhase(at(Phase::ready));
    state.baseProgress = at(Phase::ready);
    for (const auto& row : state.stageRows(GuestOS::macOS))
        EXPECT_FALSE(row.active) << "ready marks every stage done";
    EXPECT_FALSE(state.offersScreenButton());

    // The absence of progress is what ends a build for this list, so the next build starts with no
    // rows from this one.
    state.recordBuildPhase(std::nullopt);
    EXPECT_TRUE(state.seenBuildPhases.empty());
}

TEST(MacVMSettingsTab, TheStatusBlockOfEachBase) {
    using Mac = MacVMPaneState::MacOSBlock;
    using Linux = MacVMPaneState::LinuxBlock;
    const MacVMBaseProgress progress{Phase::provisioning};
    // Both flags are set: the base is there and its provisioning is complete.
    const MacVMBaseStatus installed{true, true};
    struct Case {
        std::string name;
        // Since there is a single progress for both builds, these flags decide which of the two
        // sections may show it.
        bool building, linuxBuilding;
        std::optional<MacVMBaseProgress> progress;
        // nullopt is a status that has not been reported, while a default MacVMBaseStatus is a
        // report of no base. With no build running, both lead to the build button.
        std::optional<MacVMBaseStatus> mac, linux;
        Mac macBlock;
        Linux linuxBlock;
    };
    const std::vector<Case> cases = {
        {"nothing built", false, false, std::nullopt, MacVMBaseStatus{}, MacVMBaseStatus{}, Mac::buildButton,
         Linux::buildButton},
        {"macOS build before its first progress", true, false, std::nullopt, installed, std::nullopt,
         Mac::starting, Linux::buildButton},
        {"macOS build reporting", true, false, progress, installed, installed, Mac::stages, Linux::installed},
        // The two builds share the progress: the Linux one shows it, the macOS section its base.
        {"Linux build reporting", false, true, progress, installed, installed, Mac::installed, Linux::stages},
        {"Linux build with no base yet", false, true, progress, MacVMBaseStatus{}, std::nullopt,
         Mac::buildButton, Linux::stages},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MacVMPaneState state;
        state.building = c.building;
        state.linuxBuilding = c.linuxBuilding;
        state.baseProgress = c.progress;
        state.baseStatus = c.mac;
        state.linuxBaseStatus = c.linux;
        EXPECT_EQ(state.macOSBlock(), c.macBlock);
        EXPECT_EQ(state.linuxBlock(), c.linuxBlock);
    }

    MacVMPaneState state;
    state.building = true;
    // The two builds are not treated alike: a macOS build holds back the Linux one, but not the
    // other way round, as the check after the reset shows.
    EXPECT_FALSE(state.linuxBuildEnabled(true)) << "the Linux build waits for the macOS one";
    EXPECT_FALSE(state.macOSBuildEnabled());
    // Starting from a fresh state drops the macOS flag, so the next answer depends on the Linux
    // flag alone.
    state = MacVMPaneState{};
    state.linuxBuilding = true;
    EXPECT_TRUE(state.macOSBuildEnabled()) << "the macOS build stays offered during a Linux build";
    // A missing version and an empty one give the bare name, with no trailing space after it.
    EXPECT_EQ(linuxBaseTitle(MacVMBaseStatus{true, true, std::nullopt}), "Tavix");
    EXPECT_EQ(linuxBaseTitle(MacVMBaseStatus{true, true, std::string()}), "Tavix");
    EXPECT_EQ(linuxBaseTitle(MacVMBaseStatus{true, true, std::string("26.07")}), "Tavix 26.07");
}

TEST(MacVMSettingsTab, ABuildFollowsThePollFromStartingToStagesAndHidesTheScreenWhenItEnds) {
    VMPaneRig rig;
    rig.settings.set(VM::serviceEnabledKey, true);
    rig.show();
    MacVMSettingsTab& pane = *rig.pane;
    EXPECT_TRUE(pane.buildButton()->isVisible());
    // The build returns only when done: hold it by keeping the service reporting it.
    rig.fake->buildGuest = GuestOS::macOS;
    rig.fake->progress = MacVMBaseProgress{Phase::downloadingRestoreImage, 0.25, std::string("2.1 of 14 GB")};
    // The screen is asked for before the poll has reported the build, so that there is a shown
    // screen to be hidden when the build ends.
    pane.toggleBaseScreen();
    rig.runUntil([&] { return pane.state().macOSBlock() == MacVMPaneState::MacOSBlock::stages; });
    // The wait looked at state(), but the next checks look at widgets, so the events still pending
    // are run first.
    testing::drainEvents();
    // A line that starts with an asterisk is the active stage; a passed one starts with two
    // spaces, as in the check after the next phase.
    EXPECT_EQ(pane.stageLines(), QStringList{"* Downloading macOS restore image"});
    EXPECT_TRUE(pane.screenButton()->isVisible());
    EXPECT_EQ(pane.screenButton()->text(), "Hide VM screen");
    EXPECT_FALSE(pane.linuxBuildButton()->isEnabled()) << "no Linux build during a macOS one";

    rig.fake->progress = MacVMBaseProgress{Phase::installing};
    rig.runUntil([&] { return pane.stageLines().size() == 2; });
    EXPECT_EQ(pane.stageLines(),
              (QStringList{"  Downloading macOS restore image", "* Installing macOS into the base VM"}));

    // The build ended: no progress, so the list empties and the shown screen is hidden.
    rig.fake->progress.reset();
    rig.fake->buildGuest.reset();
    // The base exists, but the second flag says its provisioning did not complete, which is what
    // the status text below turns into advice to rebuild.
    rig.fake->macStatus = MacVMBaseStatus{true, false, std::string("27.0")};
    // Nobody closes the screen in this test, so the single call has to come from the pane noticing
    // the end of the build.
    rig.runUntil([&] { return rig.fake->count("observer:off") == 1; });
    rig.runUntil([&] { return !pane.macOSStatusText().isEmpty(); });
    EXPECT_TRUE(pane.state().seenBuildPhases.empty());
    EXPECT_FALSE(pane.state().observingBaseVM);
    EXPECT_EQ(pane.macOSStatusText(),
              "Computer use ready. Toolchain provisioning incomplete \u2014 rebuild.");
}

TEST(MacVMSettingsTab, OnlyTheProvisioningGuestsWindowClosingTurnsTheScreenButtonBack) {
    VMPaneRig rig;
    rig.settings.set(VM::serviceEnabledKey, true);
    rig.fake->buildGuest = GuestOS::macOS;
    rig.fake->progress = MacVMBaseProgress{Phase::provisioning};
    rig.show();
    rig.pane->toggleBaseScreen();
    rig.settle();
    EXPECT_EQ(rig.fake->count("observer:on"), 1);
    // A window of some other guest closes. The pane must compare the name, or the button would
    // offer to show a screen that is still open.
    rig.pane->observerWindowClosed("morvane-mac-1234abcd-canary");
    EXPECT_TRUE(rig.pane->state().observingBaseVM);
    rig.pane->observerWindowClosed("base-provision");
    EXPECT_FALSE(rig.pane->state().observingBaseVM);
    // The flag in state() drops at once, while the call to the service runs as a coroutine and has
    // to be waited for.
    rig.runUntil([&] { return rig.fake->count("observer:off") == 1; });
    EXPECT_EQ(rig.pane->screenButton()->text(), "Show VM screen");
}

TEST(MacVMSettingsTab, WithoutAGuestRuntimeEveryActionSaysSo) {
    // No service is given to the pane, so each action has to end in a message and a usable button
    // instead of an endless wait.
    VMPaneRig rig(false);
    rig.settings.set(VM::serviceEnabledKey, true);
    rig.settings.set(VM::linuxServiceEnabledKey, true);
    rig.show();
    MacVMSettingsTab& pane = *rig.pane;
    EXPECT_EQ(pane.runningNowLines(), QStringList{"No virtual machines are running right now."});
    EXPECT_TRUE(pane.buildButton()->isVisible());
    EXPECT_FALSE(pane.importAppsButton()->isVisible()) << "no base to import into";
    EXPECT_FALSE(pane.copyAppsButton()->isVisible()) << "no guest to copy into";

    clickVMSwitch(pane.buildButton());
    // The failure belongs to the section whose button was pressed. The Linux build below reports
    // in a line of its own, with its own wording.
    rig.runUntil([&] { return pane.buildErrorLine()->isVisible(); });
    EXPECT_EQ(pane.buildErrorLine()->text(),
              "VM runtime unavailable: the macOS VM service isn't wired in this build");
    EXPECT_TRUE(pane.buildButton()->isEnabled()) << "the section stays usable";

    clickVMSwitch(pane.linuxBuildButton());
    rig.runUntil([&] { return pane.linuxBuildErrorLine()->isVisible(); });
    EXPECT_EQ(pane.linuxBuildErrorLine()->text(),
              "VM runtime unavailable: the Linux VM service isn't wired in this build");
    EXPECT_TRUE(pane.linuxBuildButton()->isEnabled());

    pane.forceCancelBaseWork();
    // The line is already visible from the failed build above, so waiting for visibility would end
    // at once. The test waits for the new text that replaces the old one.
    rig.runUntil(
        [&] { return pane.buildErrorLine()->text() == "The macOS VM service isn't wired in this build."; });

    pane.addAppsToBase();
    // The busy flag has to clear although there is nobody to do the work, otherwise the apps
    // buttons would stay blocked.
    rig.runUntil([&] { return !pane.state().addingToBase; });
    EXPECT_EQ(pane.appAddStatusLine()->text(), "The macOS VM service isn't available in this build.");
}

TEST(MacVMSettingsTab, TheActionsOfTheBaseMenusAndTheirDialogs) {
    VMPaneRig rig;
    rig.settings.set(VM::serviceEnabledKey, true);
    rig.settings.set(VM::linuxServiceEnabledKey, true);
    rig.fake->macStatus = MacVMBaseStatus{true, true, std::string("27.0")};
    rig.fake->linuxStatus = MacVMBaseStatus{true, true, std::string("26.07")};
    rig.fake->osVersion = "27.0";
    rig.show();
    MacVMSettingsTab& pane = *rig.pane;
    EXPECT_EQ(pane.macOSStatusText(), "Ready \u2014 builds + computer use + semantic AX.");
    EXPECT_EQ(pane.linuxStatusText(), "Ready \u2014 Tavix desktop guest (Xorg, Firefox ESR + computer use).");
    testing::saveViewPNG(*rig.pane, "settings/vm-linux-ready");

    struct Case {
        // The index of the button chosen in the dialog: 0 keeps the restore images, 1 deletes them
        // too, and -1 is a dialog closed with no choice.
        int answer;
        std::string call; // empty: nothing is deleted
    };
    QString asked;
    for (const Case& c : std::vector<Case>{{-1, ""}, {0, "delete:keep:force"}, {1, "delete:images:force"}}) {
        // Cleared for each answer, so a deletion from the previous round is not counted again.
        rig.fake->calls.clear();
        // The hook answers in place of the dialog, which would otherwise wait for a person. It
        // refers to the loop's current case, so it is replaced on each round and once more after
        // the loop.
        pane.confirmForTests = [&](const QString& title, const QStringList&) {
            asked = title;
            return c.answer;
        };
        pane.macOSBaseMenu()->actions().last()->trigger();
        EXPECT_EQ(asked, "Force delete the installed base image?");
        // With the answer -1 there is no call to wait for, so the test gives a wrong one 10 ms to
        // turn up.
        testing::processEventsFor(std::chrono::milliseconds(10));
        // No call is recorded under an empty name, so the -1 case expects a count of 0 here.
        EXPECT_EQ(rig.fake->count(c.call), c.call.empty() ? 0 : 1) << c.answer;
        // The sum catches a deletion of the other kind, which the check of the expected name alone
        // would miss.
        EXPECT_EQ(rig.fake->count("delete:keep:force") + rig.fake->count("delete:images:force"),
                  c.call.empty() ? 0 : 1);
    }
    pane.confirmForTests = [&](const QString& title, const QStringList&) {
        asked = title;
        return 0;
    };
    pane.linuxBaseMenu()->actions().last()->trigger();
    EXPECT_EQ(asked, "Delete the installed Linux base image?");
    rig.runUntil([&] { return rig.fake->count("linuxDelete:force") == 1; });

    // A failing pass shows its text in red and clears its busy flag.
    rig.fake->failure = "the guest did not answer";
    // The menu entries are addressed by position from here on: 0 rebuilds, 1 re-enrols, 3 cancels
    // and the last, 4, deletes by force. The text is asserted first, so a reordered menu fails
    // here and does not trigger a different action.
    ASSERT_EQ(pane.macOSBaseMenu()->actions()[1]->text(), "Re-run MDM enrollment pass");
    pane.macOSBaseMenu()->actions()[1]->trigger();
    EXPECT_TRUE(pane.macOSBaseMenu()->actions()[3]->isEnabled()) << "force cancel is always offered";
    rig.runUntil([&] { return !pane.state().building; });
    // The text in front comes from the pane, even though the failing action was the enrolment pass
    // and not a build; what follows the colon is the service's own message.
    EXPECT_EQ(pane.buildErrorLine()->text(), "Failed to build the base VM: the guest did not answer");
    EXPECT_TRUE(pane.macOSBaseMenu()->actions()[0]->isEnabled());

    // While the service reports a macOS build, rebuilding and re-enrolling wait; cancelling and
    // deleting by force never do.
    rig.fake->buildGuest = GuestOS::macOS;
    // The guest named by the service is enough to mark the pane as building, since no progress is
    // set here.
    rig.runUntil([&] { return pane.state().building; });
    const auto actions = pane.macOSBaseMenu()->actions();
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_FALSE(actions[1]->isEnabled());
    EXPECT_TRUE(actions[3]->isEnabled());
    EXPECT_TRUE(actions[4]->isEnabled());
}

TEST(MacVMSettingsTab, IncludedAppsAreAddedOnceInOrderAndOnlyAsExistingBundles) {
    testing::TempDir apps("morvane-apps");
    // All four are created as folders, notes.txt included. It exists just as the bundles do, so
    // its refusal can only rest on its extension.
    for (const std::string name : {"Safari.app", "Notes.app", "Shout.APP", "notes.txt"})
        std::filesystem::create_directories(apps.path / name);
    const std::string safari = (apps.path / "Safari.app").string();
    const std::string notes = (apps.path / "Notes.app").string();
    const std::string shout = (apps.path / "Shout.APP").string();
    // The helper is given the existence check as an argument, so the rules about names and
    // duplicates stay apart from the file system.
    auto exists = [](const std::string& path) { return std::filesystem::exists(path); };
    struct Case {
        std::string name;
        std::vector<std::string> listed, added;
        // nullopt means that nothing would change and so nothing needs storing. Otherwise it is
        // the complete new list, not just the additions.
        std::optional<std::vector<std::string>> result;
    };
    // Listed entries keep their place and new ones follow in the order given: safari plus {notes,
    // safari, shout} becomes safari, notes, shout. A trailing slash is cut off, as the same bundle
    // could otherwise be listed twice, and a name that is nothing but the extension is refused.
    const std::vector<Case> cases = {
        {"not a bundle", {}, {(apps.path / "notes.txt").string()}, std::nullopt},
        {"a bundle that is gone", {}, {(apps.path / "Gone.app").string()}, std::nullopt},
        {"an extension in capitals", {}, {shout}, std::vector<std::string>{shout}},
        {"already listed", {safari}, {safari}, std::nullopt},
        {"two new and one listed",
         {safari},
         {notes, safari, shout},
         std::vector<std::string>{safari, notes, shout}},
        {"a folder dropped with its slash", {}, {safari + "/"}, std::vector<std::string>{safari}},
        {"a bare .app", {}, {(apps.path / ".app").string()}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IncludedApps::adding(c.listed, c.added, exists), c.result) << c.name;

    // An unknown status and an empty list both count as not imported. With both present, every
    // listed app must be in the base, in whatever order: a base with safari alone does not cover
    // safari and notes.
    EXPECT_FALSE(IncludedApps::allImported(std::nullopt, {safari}));
    EXPECT_FALSE(IncludedApps::allImported(MacVMBaseStatus{true, true}, {}));
    EXPECT_FALSE(
        IncludedApps::allImported(MacVMBaseStatus{true, true, std::nullopt, {safari}}, {safari, notes}));
    EXPECT_TRUE(IncludedApps::allImported(MacVMBaseStatus{true, true, std::nullopt, {notes, safari}},
                                          {safari, notes}));
    EXPECT_EQ(IncludedApps::copyTitle(1), "Copy to 1 running VM");
    EXPECT_EQ(IncludedApps::copyTitle(2), "Copy to 2 running VMs");
    EXPECT_EQ(IncludedApps::installTitle(1), "Install in 1 running VM");
    EXPECT_EQ(IncludedApps::appCount(1), "1 app");
    EXPECT_EQ(IncludedApps::appCount(3), "3 apps");
    EXPECT_EQ(IncludedApps::packageCount(1), "1 package selected");

    // Through the pane: stored at once, in the order added, a refused drop changes nothing.
    VMPaneRig rig;
    rig.settings.set(VM::serviceEnabledKey, true);
    rig.fake->macStatus = MacVMBaseStatus{true, true, std::string("27.0"), {safari}};
    rig.fake->running = {MacVMEntry{"morvane-mac-1234abcd-canary", std::string("192.168.64.5")}};
    rig.show();
    EXPECT_TRUE(rig.pane->addApps({safari}));
    // The base already contains safari, so there is nothing left to import until notes joins the
    // list below.
    EXPECT_FALSE(rig.pane->importAppsButton()->isEnabled()) << "everything listed is in the base";
    // One entry is already listed and the other is no bundle, so nothing is left to add and the
    // answer is false.
    EXPECT_FALSE(rig.pane->addApps({safari, (apps.path / "notes.txt").string()}));
    EXPECT_TRUE(rig.pane->addApps({notes}));
    EXPECT_TRUE(rig.pane->importAppsButton()->isEnabled());
    // Order counts here: this is the order in which the apps were added, and the refused drop in
    // between left no mark.
    EXPECT_EQ(VM::bundledAppPaths(rig.reread()), (std::vector<std::string>{safari, notes}));
    EXPECT_EQ(rig.pane->appCountLabel()->text(), "2 apps");
    EXPECT_EQ(rig.pane->copyAppsButton()->text(), "Copy to 1 running VM");
    rig.pane->pushAppsToRunningVMs();
    rig.runUntil([&] { return rig.pane->appPushStatusLine()->isVisible(); });
    EXPECT_EQ(rig.pane->appPushStatusLine()->text(), "Copied 1 app into 1 running VM.");

    rig.pane->removeApp(safari);
    EXPECT_EQ(VM::bundledAppPaths(rig.reread()), (std::vector<std::string>{notes}));

    // No guest left: no copy button and no copy line, though the last copy left a text.
    rig.fake->running.clear();
    // The guest vanishes from the pane with a later poll pass, so the hidden button is waited for
    // and not checked at once.
    rig.runUntil([&] { return !rig.pane->copyAppsButton()->isVisible(); });
    EXPECT_FALSE(rig.pane->appPushStatusLine()->isVisible());
}

TEST(MacVMSettingsTab, CommonPackagesAreStoredInCatalogueOrder) {
    VMPaneRig rig;
    rig.settings.set(VM::serviceEnabledKey, true);
    rig.show();
    const auto& switches = rig.pane->packageSwitches();
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[0]->text(), "Google Chrome");
    EXPECT_TRUE(switches[0]->isEnabled());
    EXPECT_EQ(switches[1]->text(), "Xcode");
    EXPECT_FALSE(switches[1]->isEnabled());
    bool noted = false;
    // Searches around the disabled switch and not the whole pane, so the note has to stand next to
    // the package it explains.
    for (const QLabel* label : switches[1]->parentWidget()->findChildren<QLabel*>())
        noted = noted || label->text() ==
                             "Coming soon \u2014 macOS 27 guests currently require an Apple-ID-gated "
                             "Xcode beta.";
    EXPECT_TRUE(noted);

    clickVMSwitch(switches[0]);
    EXPECT_EQ(VM::selectedPackageIDs(rig.reread()), std::vector<std::string>{"chrome"});
    // The helper sorts by catalogue and drops IDs the catalogue does not have: {xcode, unknown,
    // chrome} becomes chrome, xcode. The stored list thus does not depend on the order of clicks.
    EXPECT_EQ(IncludedApps::inCatalogueOrder({"xcode", "unknown", "chrome"}),
              (std::vector<std::string>{"chrome", "xcode"}));
    clickVMSwitch(switches[0]);
    EXPECT_TRUE(VM::selectedPackageIDs(rig.reread()).empty());
}

TEST(MacVMSettingsTab, TheRestoreImageLookup) {
    // The lookup matches the exact ID. A different case finds nothing, and an empty ID is not
    // taken as a default.
    struct Case {
        std::string id;
        std::optional<std::string> label;
    };
    const std::vector<Case> cases = {
        {"macos27-devbeta", std::string("macOS 27 Developer Beta")},
        {"macos27-publicbeta", std::string("macOS 27 Public Beta")},
        {"MACOS27-DEVBETA", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = MacVMSettingsTab::ipswChoice(c.id);
        EXPECT_EQ(found ? std::optional(found->label) : std::nullopt, c.label) << c.id;
    }
    EXPECT_EQ(MacVMSettingsTab::ipswChoice("macos27-publicbeta")->url, "");
    EXPECT_TRUE(MacVMSettingsTab::ipswCatalog()[0].url.starts_with("https://"));
}

TEST(MacVMSettingsTab, TheRestoreImageSettingsAreRepairedBeforeABuild) {
    const std::string devBeta = MacVMSettingsTab::ipswCatalog()[0].url;
    struct Case {
        std::string name;
        // The keys are written out as text and not through the constants, so a renamed constant
        // value, which would orphan existing settings files, makes these cases fail.
        std::map<std::string, std::string> stored;
        std::optional<std::string> choice; // what the choice key holds afterwards
        std::string url;
    };
    // A known choice decides the address, so an address that does not fit it is overwritten. An
    // unknown choice such as macos26 falls back to the developer beta. With no choice stored the
    // address is still written, but the choice key stays absent.
    const std::vector<Case> cases = {
        {"nothing stored", {}, std::nullopt, devBeta},
        {"a choice the catalogue no longer knows",
         {{"morvane.macvm.restoreImageChoice", "macos26"}},
         std::string("macos27-devbeta"),
         devBeta},
        {"an address edited by hand",
         {{"morvane.macvm.restoreImageChoice", "macos27-devbeta"},
          {"morvane.macvm.restoreImageURL", "https://x/y"}},
         std::string("macos27-devbeta"),
         devBeta},
        {"the public beta",
         {{"morvane.macvm.restoreImageChoice", "macos27-publicbeta"}},
         std::string("macos27-publicbeta"),
         ""},
        {"older overriding images",
         {{"morvane.macvm.restoreImagePath", "/images/older.ipsw"},
          {"morvane.macvm.basePrebuiltPath", "/vm/base"}},
         std::nullopt,
         devBeta},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VMPaneRig rig;
        rig.settings.set(VM::serviceEnabledKey, true);
        for (const auto& [key, value] : c.stored)
            rig.settings.set(key, value);
        rig.show();
        clickVMSwitch(rig.pane->buildButton());
        // The repair has to be done before the service is asked, so the file is read right after
        // the call is recorded. The exact name also shows that the build was requested without a
        // path.
        rig.runUntil([&] { return rig.fake->count("build") == 1; });
        const JSONFileSettingsStore after = rig.reread();
        EXPECT_EQ(after.stringValue(VM::restoreImageChoiceKey), c.choice);
        EXPECT_EQ(after.stringValue(VM::restoreImageURLKey), c.url);
        // The two overriding keys must be gone from the file and not merely emptied; value() tells
        // a missing key from an empty one.
        EXPECT_FALSE(after.value(VM::restoreImagePathKey).has_value());
        EXPECT_FALSE(after.value(VM::basePrebuiltPathKey).has_value());
    }

    // Picking a release writes its address; picking the developer beta again writes it back.
    VMPaneRig rig;
    rig.settings.set(VM::serviceEnabledKey, true);
    rig.show();
    BoundComboBox* picker = rig.pane->restoreImagePicker();
    EXPECT_EQ(picker->currentText(), "macOS 27 Developer Beta");
    // Choice and address are two keys that have to move together, so both are checked after a
    // pick.
    picker->activated(1);
    EXPECT_EQ(rig.reread().stringValue(VM::restoreImageChoiceKey), "macos27-publicbeta");
    EXPECT_EQ(rig.reread().stringValue(VM::restoreImageURLKey), "");
    picker->activated(0);
    EXPECT_EQ(rig.reread().stringValue(VM::restoreImageURLKey), devBeta);
}

TEST(MacVMSettingsTab, TheLinuxPackagesSheetTakesNoInputAndStoresNothing) {
    VMPaneRig rig;
    rig.settings.set(VM::linuxServiceEnabledKey, true);
    rig.show();
    const std::string before = rig.folder.read("settings.json");
    QDialog* sheet = rig.pane->linuxPackagesSheet();
    sheet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->size(), QSize(460, 560));
    // Walks all child widgets and tests the input kinds by cast, so a field added to the sheet
    // later is covered without changing the test.
    for (QWidget* field : sheet->findChildren<QWidget*>()) {
        auto* button = qobject_cast<QPushButton*>(field);
        // Done is the one button that has to work, since the sheet could not be dismissed with it
        // otherwise.
        if (button && button->text() == "Done") continue;
        if (qobject_cast<QLineEdit*>(field) || qobject_cast<QPlainTextEdit*>(field) || button)
            EXPECT_FALSE(field->isEnabled()) << field->metaObject()->className();
    }
    // The Return key must still close the sheet although its fields are disabled.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(rig.folder.read("settings.json"), before);
}

TEST(GuestAcceleratorWording, EachChoiceSaysWhatLinuxGuestsRunUnderHere) {
    const QemuKVMProbeRecord runs{true, {"6.1.0", "AMD EPYC", "QEMU emulator version 7.2.0"}};
    // Same identity as the record above and the opposite verdict, so a different caption can only
    // come from the verdict.
    const QemuKVMProbeRecord hangs{false, runs.identity};
    struct Case {
        QemuAccelPreference preference;
        bool kvmUsable;
        std::optional<QemuKVMProbeRecord> probe;
        // A part of the caption is enough to match, which leaves the rest of the sentence free to
        // change.
        std::string said;
        // Printed with the caption when the match fails, so it is worded as the fault and not as
        // the expectation.
        const char* fault;
    };
    // For automatic, the present state of /dev/kvm goes before a remembered probe: a probe that
    // ran does not count once the device cannot be used. A forced KVM is never replaced by the
    // emulator in words; its caption warns instead that guests will not start or may hang.
    const std::vector<Case> cases = {
        {QemuAccelPreference::automatic, true, std::nullopt, "decides at the first guest start",
         "an undecided choice named an accelerator"},
        {QemuAccelPreference::automatic, true, runs, "Automatic chose hardware virtualisation",
         "a probe that ran was not shown"},
        {QemuAccelPreference::automatic, true, hangs,
         "Automatic chose the emulator: hardware virtualisation opens here but does not run guests",
         "a probe that hung was not shown"},
        {QemuAccelPreference::automatic, false, runs, "Automatic chose the emulator: /dev/kvm cannot be used",
         "an old verdict outweighed a /dev/kvm that no longer opens"},
        {QemuAccelPreference::kvm, false, std::nullopt,
         "will not start until you choose Automatic or Emulator",
         "forced KVM without /dev/kvm looked as if it would run"},
        {QemuAccelPreference::kvm, true, hangs, "may hang while they boot",
         "forced KVM hid what the probe found"},
        {QemuAccelPreference::kvm, true, std::nullopt, "Linux guests run under KVM.",
         "forced KVM was not said"},
        {QemuAccelPreference::tcg, true, runs, "Linux guests run under TCG", "forced TCG was not said"},
    };
    for (const Case& c : cases) {
        const std::string caption = GuestAcceleratorWording::caption(c.preference, c.kvmUsable, c.probe);
        EXPECT_NE(caption.find(c.said), std::string::npos) << c.fault << ": " << caption;
    }
}

// The picker writes the setting; the caption follows it and the verdict a guest start remembers
// from an engine thread, without the pane running the emulator.
TEST(MacVMSettingsTab, TheAcceleratorPickerAndWhatAutomaticDecided) {
    VMPaneRig rig;
    // Writes made through this wrapper can be noticed by the pane. The rig's own defaults sit on
    // the plain store, so this test needs a pane of its own on top of the wrapper.
    ObservedSettingsStore observed{rig.settings};
    UserDefaults defaults{observed};
    // The pane goes before the store it watches.
    struct PaneReset {
        VMPaneRig& rig;
        // The rig is declared first and would take its pane down last, after observed and defaults
        // are gone. This guard is declared after both, so it runs before them, also when an ASSERT
        // leaves the test early.
        ~PaneReset() { rig.pane.reset(); }
    } paneReset{rig};
    // Built by hand and not by make(), which would use the rig's defaults. show() finds a pane in
    // place and keeps it.
    rig.pane = std::make_unique<MacVMSettingsTab>(testing::qtMainExecutor(), defaults, rig.fake, &rig.pip);
    rig.pane->resize(600, 1500);
    rig.show();
    // Computed again on each call from the current settings and the host's own /dev/kvm, so the
    // test holds on machines with and without it.
    const auto expected = [&] {
        return QString::fromStdString(GuestAcceleratorWording::caption(
            VM::linuxAccelerator(rig.settings), kvmUsable(), VM::linuxKVMProbe(rig.settings)));
    };
    BoundComboBox* picker = rig.pane->acceleratorPicker();
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->itemText(0), "Automatic");
    EXPECT_EQ(picker->itemText(1), "Hardware (KVM)");
    EXPECT_EQ(picker->itemText(2), "Emulator (TCG)");
    EXPECT_EQ(picker->currentIndex(), 0) << "automatic while unset";
    EXPECT_TRUE(picker->isEnabled()) << "usable with both services off";
    EXPECT_EQ(rig.pane->acceleratorCaption()->text(), expected());
    testing::saveViewPNG(*rig.pane, "settings/vm-accelerator-undecided");

    std::thread engine([&] { VM::setLinuxKVMProbe(observed, {false, {"6.1.0", "AMD EPYC", "QEMU 7.2.0"}}); });
    // Joined before the settings are read again, so this test does not read the store while the
    // other thread writes it.
    engine.join();
    // The change came from another thread and has to reach the widgets through the event loop,
    // hence the wait. The picks below are made on this thread and are checked at once.
    rig.runUntil([&] { return rig.pane->acceleratorCaption()->text() == expected(); });
    testing::saveViewPNG(*rig.pane, "settings/vm-accelerator-decided");

    // Starts with the emulator because an unset key already shows index 0; in this order each pick
    // is a real change, and the last one stores "auto" explicitly.
    for (const auto& [index, raw] : {std::pair{2, "tcg"}, std::pair{1, "kvm"}, std::pair{0, "auto"}}) {
        picker->activated(index);
        EXPECT_EQ(rig.reread().stringValue(VM::linuxAcceleratorKey), raw);
        EXPECT_EQ(rig.pane->acceleratorCaption()->text(), expected()) << raw;
    }
}

// The pane and the Linux packages sheet in each state a person should see, in both
// appearances; each picture is drawn by a pane built inside its appearance.
TEST(MacVMSettingsTab, PicturesOfEachStateInBothAppearances) {
    testing::TempDir apps("morvane-apps");
    std::filesystem::create_directories(apps.path / "Safari.app");
    const std::string safari = (apps.path / "Safari.app").string();
    struct State {
        // Becomes part of the picture's file name: "building" in the dark appearance is saved as
        // settings/vm-building-dark.
        std::string name;
        bool withFake;
        // The first function runs before the pane exists and seeds settings and answers; the
        // second runs on the shown pane and brings it to the state to be drawn.
        std::function<void(VMPaneRig&)> before, after;
    };
    auto bothServices = [](VMPaneRig& rig) {
        rig.settings.set(VM::serviceEnabledKey, true);
        rig.settings.set(VM::linuxServiceEnabledKey, true);
    };
    const std::vector<State> states = {
        {"off", true, [](VMPaneRig&) {}, [](VMPaneRig&) {}},
        {"unavailable", false, bothServices,
         [](VMPaneRig& rig) {
             rig.pane->runBaseBuild();
             rig.pane->runLinuxBaseBuild();
             rig.pane->addAppsToBase();
             // The Linux build was started after the macOS one, so its error line serves as the
             // sign that the messages are in.
             rig.runUntil([&] { return rig.pane->linuxBuildErrorLine()->isVisible(); });
         }},
        {"building", true,
         [&](VMPaneRig& rig) {
             bothServices(rig);
             rig.fake->buildGuest = GuestOS::macOS;
             rig.fake->progress = MacVMBaseProgress{Phase::downloadingRestoreImage};
         },
         [](VMPaneRig& rig) {
             // The stage list holds phases the pane has seen, so the download must be reported
             // first and the installation after a pass. Setting the second phase from the start
             // would draw one row, not two.
             rig.fake->progress =
                 MacVMBaseProgress{Phase::installing, 0.4, std::string("Copying system files")};
             // Waits for the list and then settles, so the widgets show the two stages before the
             // picture is taken.
             rig.runUntil([&] { return rig.pane->state().seenBuildPhases.size() == 2; });
             rig.settle();
         }},
        {"installed", true,
         [&](VMPaneRig& rig) {
             bothServices(rig);
             rig.fake->macStatus = MacVMBaseStatus{true, true, std::string("27.0"), {safari}};
             rig.fake->linuxStatus = MacVMBaseStatus{true, false, std::string("26.07")};
             rig.fake->osVersion = "27.0";
             rig.fake->running = {MacVMEntry{"morvane-mac-1234abcd-canary", std::string("192.168.64.5")},
                                  MacVMEntry{"morvane-lin-1234abcd-canary", std::nullopt, GuestOS::linux,
                                             false, false, false, true}};
             VM::setBundledAppPaths(rig.settings, {safari});
             VM::setSelectedPackageIDs(rig.settings, {"chrome"});
         },
         [](VMPaneRig& rig) {
             rig.pane->pushAppsToRunningVMs();
             // The line with the result of the copy appears when the action has finished, and it
             // belongs in the picture.
             rig.runUntil([&] { return rig.pane->appPushStatusLine()->isVisible(); });
         }},
    };
    for (const State& state : states) {
        for (const bool dark : {false, true}) {
            // Declared before the rig, so the pane is both built and destroyed while this
            // appearance is in force.
            testing::ScopedAppearance appearance(dark);
            VMPaneRig rig(state.withFake);
            state.before(rig);
            rig.show();
            state.after(rig);
            testing::saveViewPNG(*rig.pane, "settings/vm-" + state.name + (dark ? "-dark" : "-light"));
            // This host cannot make macOS guests, whatever the state of the bases.
            const auto* hostNote = rig.pane->findChild<QLabel*>(QStringLiteral("macOSHostNote"));
            // Found by its object name, so renaming the label in the pane breaks this lookup. It
            // has to be an ASSERT, as the pointer is used right after.
            ASSERT_TRUE(hostNote);
            EXPECT_TRUE(hostNote->isVisible()) << state.name;
            EXPECT_TRUE(hostNote->text().startsWith(QStringLiteral("macOS guests need a Mac host")))
                << state.name;
        }
    }
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        VMPaneRig rig;
        rig.show();
        QDialog* sheet = rig.pane->linuxPackagesSheet();
        sheet->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        testing::saveViewPNG(*sheet,
                             dark ? "settings/vm-linux-packages-dark" : "settings/vm-linux-packages-light");
    }
}

// A user who turns the Linux guest on is told which chats get it: only the sandboxed ones are
// offered the guest's tools, and a chat on the host would find no such tool.
TEST(MacVMSettingsTab, TheLinuxSectionSaysWhichChatsGetTheGuest) {
    VMPaneRig rig;
    rig.settings.set(VM::linuxServiceEnabledKey, true);
    rig.show();
    auto* caption = rig.pane->findChild<QLabel*>(QStringLiteral("linuxGuestReach"));
    // Ends the test if the label is missing, since the checks below use the pointer.
    ASSERT_NE(caption, nullptr);
    // Asks whether the label would show inside the pane, which does not depend on the window
    // itself being on screen.
    EXPECT_TRUE(caption->isVisibleTo(rig.pane.get()));
    EXPECT_EQ(caption->text(), QString::fromUtf8(linuxGuestReachCaption));
    testing::saveViewPNG(*rig.pane, "settings/vm-linux-guest-reach");
}

} // namespace
} // namespace morvane
