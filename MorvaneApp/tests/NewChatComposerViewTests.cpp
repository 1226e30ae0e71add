/*
 * Drives real composer widgets with synthetic clicks and keys on the Qt loop, then checks what
 * they show and which starts reach the store. `ViewFixture` puts a composer over the recording
 * store, `StoreFixture` builds an application store with a database and git repositories, and
 * `SheetFixture` adds a window for the modal sheet. Widgets are found by object name, so renaming
 * one in the composer breaks the tests here. Clicks and menu picks mostly show at once, while
 * starts and branch lists arrive through coroutines and need the event loop pumped. Many tests
 * also save a picture of the state they reached.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "Composer/ChatInputField.h"
#include "Composer/KnownProviders.h"
#include "Composer/NewChatComposer.h"
#include "Composer/NewChatComposerModel.h"
#include "Composer/NewChatComposerSheet.h"
#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/State/MainExecutor.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "NewChatComposerTestSupport.h"
#include "QtSupport/QtLoopStore.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/TempDir.h"
#include "Widgets/AnimationTimer.h"
#include "Widgets/SlideFadeReveal.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using testing::localProject;
using testing::peerSummary;
using testing::processEventsUntil;
using testing::qtMainExecutor;
using testing::RecordingComposerStore;
using testing::saveViewPNG;
using testing::TempDir;

// Records a miss under the widget's name and returns null; a fatal ASSERT can't be used in a
// function that returns a value.
template <class W> W* child(QWidget& parent, const char* name) {
    W* found = parent.findChild<W*>(QLatin1String(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Asks whether the widget would be visible if `parent` were, so the answer doesn't depend on the
// window around it being on screen.
bool shownIn(QWidget& parent, const char* name) {
    QWidget* w = child<QWidget>(parent, name);
    return w && w->isVisibleTo(&parent);
}

// The text of a menu button's title label (its second label).
QString buttonTitle(QWidget& parent, const char* name) {
    QWidget* button = child<QWidget>(parent, name);
    if (!button) return {};
    // Direct children only, so a label nested deeper can't shift the index. With fewer than two
    // labels the title reads as empty.
    const auto labels = button->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    return labels.size() > 1 ? labels[1]->text() : QString();
}

QList<QAction*> openedMenu(QWidget& parent, const char* name) {
    QMenu* menu = child<QMenu>(parent, name);
    if (!menu) return {};
    // The signal a menu sends before it pops up. Sending it by hand lets whatever is connected
    // bring the actions up to date without opening a popup. The actions still belong to the menu.
    Q_EMIT menu->aboutToShow();
    return menu->actions();
}

// Composers over the recording store, on the Qt loop.
struct ViewFixture {
    std::shared_ptr<RecordingComposerStore> store;
    InMemorySettingsStore settings;
    // Refers to `settings`, so it has to be declared after it.
    UserDefaults defaults{settings};

    ViewFixture() {
        // Comes first, since widgets can't be made without a QApplication and the store needs the
        // Qt executor.
        testing::ensureQtApplication();
        store = std::make_shared<RecordingComposerStore>(qtMainExecutor()->asioExecutor());
        store->addLocal(localProject("plain", "Website", "/src/website", "main"));
        store->addLocal(localProject("control", "Payments", "/control/payments", "main"), true);
        // Goes into the sidebar list alone and gets no branches, so `project("peer")` finds
        // nothing and tests settle on a count of 0.
        store->projects.push_back(peerSummary("peer", "Render farm", "studio-device"));
        store->branchesByProject["plain"] = {"main", "feature/login"};
        store->branchesByProject["control"] = {"main", "release"};
    }
    // Writes the remembered project id. The tests call it before `make`, so the composer comes up
    // with that project.
    void select(const std::string& id) { settings.set(NewChatComposerRules::lastProjectIDKey, id); }
    std::unique_ptr<NewChatComposer> make(bool floating, bool background = false, bool ephemeral = false) {
        auto composer = std::make_unique<NewChatComposer>(store, qtMainExecutor(), defaults, floating,
                                                          background, ephemeral);
        // The inline composer is given a width, as a surrounding view would do; the floating one
        // keeps its own, which a test below expects to be 720.
        if (!floating) composer->resize(760, composer->sizeHint().height());
        composer->show();
        return composer;
    }
    // Lets the queued render and the branch load run.
    void settle(NewChatComposer& composer, std::size_t branches) {
        // Waits for the exact number of branches. A count of 0 is met at once, so for a project
        // without branches the fixed pause below does the waiting.
        EXPECT_TRUE(processEventsUntil([&] { return composer.model().state().branches.size() == branches; }));
        testing::processEventsFor(std::chrono::milliseconds(30));
    }
};

TEST(NewChatComposerView, InlineComposerWithAProject) {
    ViewFixture f;
    f.select("plain");
    // Auto-approve puts the ship toggle in the row. This project isn't under Control, so the
    // toggle is shown but disabled.
    f.store->storeDefaults.autoApprove = true;
    auto composer = f.make(false);
    f.settle(*composer, 2);

    EXPECT_EQ(buttonTitle(*composer, "projectButton"), "Website");
    EXPECT_EQ(buttonTitle(*composer, "branchButton"), "main");
    EXPECT_TRUE(child<QWidget>(*composer, "branchButton")->isEnabled());
    EXPECT_TRUE(shownIn(*composer, "worktreeToggle"));
    EXPECT_TRUE(shownIn(*composer, "ephemeralToggle"));
    EXPECT_TRUE(shownIn(*composer, "shipToggle"));
    EXPECT_FALSE(child<QWidget>(*composer, "shipToggle")->isEnabled());
    // `meshPossible` is false here, so there is no second destination to offer.
    EXPECT_FALSE(shownIn(*composer, "destinationButton"));
    EXPECT_FALSE(composer->findChild<QLabel*>(QStringLiteral("composerHeader")));
    EXPECT_EQ(buttonTitle(*composer, "modelButton"), "Model: Opus 5 1M");
    EXPECT_EQ(buttonTitle(*composer, "effortButton"), "Effort: high");
    EXPECT_EQ(child<QWidget>(*composer, "sendButton")->width(), 28);
    // The draft is still empty. Typing below is what enables the button.
    EXPECT_FALSE(child<QWidget>(*composer, "sendButton")->isEnabled());
    saveViewPNG(*composer, "new-chat-composer-inline");

    // Picking a branch and typing: the send button comes on.
    QList<QAction*> branches = openedMenu(*composer, "branchMenu");
    ASSERT_EQ(branches.size(), 2);
    EXPECT_EQ(branches[0]->text(), "main  (default)");
    // Triggering the action runs its handler directly, so the new title can be read on the next
    // line without pumping events.
    branches[1]->trigger();
    EXPECT_EQ(buttonTitle(*composer, "branchButton"), "feature/login");
    EXPECT_EQ(child<QCheckBox>(*composer, "worktreeToggle")->toolTip(),
              "<p>Run on an isolated worktree branched from feature/login.</p>");
    ChatInputField* input = child<ChatInputField>(*composer, "composerInput");
    QTest::keyClicks(input->editor(), "Add a login page");
    EXPECT_TRUE(child<QWidget>(*composer, "sendButton")->isEnabled());
    QTest::mouseClick(child<QToolButton>(*composer, "sendButton"), Qt::LeftButton);
    // The click only begins the send; the store is called from a coroutine, so the loop has to run
    // before there is a record.
    ASSERT_TRUE(processEventsUntil([&] { return !f.store->chatStarts.empty(); }));
    EXPECT_EQ(f.store->chatStarts[0].message, "Add a login page");
    EXPECT_EQ(f.store->chatStarts[0].options.base, GitRef("feature/login"));
    // The field empties after the store has answered, later than the record appears, hence a wait
    // of its own.
    EXPECT_TRUE(processEventsUntil([&] { return input->text().isEmpty(); }));
}

// The layouts asked for anew in a widget or its children.
struct LayoutRequests : QObject {
    QWidget* within;
    int count = 0;
    // A filter on the application sees events for widgets at any depth, including children made
    // after this object.
    explicit LayoutRequests(QWidget* w) : within(w) { qApp->installEventFilter(this); }
    ~LayoutRequests() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(object);
        // The cast gives null for objects that aren't widgets. `isAncestorOf` is false for the
        // widget itself, so equality is tested separately.
        if (event->type() == QEvent::LayoutRequest && widget &&
            (widget == within || within->isAncestorOf(widget)))
            ++count;
        // Counts without consuming: returning true would keep the layouts from being carried out.
        return false;
    }
};

// A render that changes nothing the composer shows leaves its buttons as they were, laid out
// and painted; one that changes a glyph still sets it.
TEST(NewChatComposerView, ARenderThatChangesNothingShownLaysNothingOut) {
    ViewFixture f;
    f.select("plain");
    auto composer = f.make(false);
    f.settle(*composer, 2);
    auto* ephemeral = child<QToolButton>(*composer, "ephemeralToggle");
    // The key identifies the icon's content, and a newly built icon gets a new one even if it
    // looks the same. An unchanged key therefore shows that no fresh icon was set.
    const qint64 ephemeralIcon = ephemeral->icon().cacheKey();

    {
        // Made after the composer has settled and dropped before the click further down, so
        // neither the first layout nor the mode change is counted.
        LayoutRequests requests(composer.get());
        // Any change of the settings renders the composer again, at once; what the render asked
        // of the layouts is posted.
        f.defaults.set("morvane.tests.unrelated", std::string("changed"));
        // Layout requests wait in the event queue. Without this line the count would be 0 whatever
        // the render did.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(requests.count, 0);
    }
    EXPECT_EQ(ephemeral->icon().cacheKey(), ephemeralIcon);
    EXPECT_EQ(buttonTitle(*composer, "projectButton"), "Website");
    EXPECT_EQ(buttonTitle(*composer, "modelButton"), "Model: Opus 5 1M");

    // The counter-check: a change that does show must give a new key, or the equality above would
    // prove nothing.
    QTest::mouseClick(ephemeral, Qt::LeftButton);
    EXPECT_TRUE(composer->model().state().ephemeralMode);
    EXPECT_TRUE(ephemeral->isChecked());
    EXPECT_NE(ephemeral->icon().cacheKey(), ephemeralIcon) << "the glyph kept the colour of the mode left";
}

TEST(NewChatComposerView, FloatingComposerDismissesOnEscapeAndAfterTheStoreAnswers) {
    ViewFixture f;
    f.select("plain");
    // Makes a second destination possible, which brings up the destination button checked below.
    f.store->meshPossible = true;
    auto composer = f.make(true);
    f.settle(*composer, 2);
    int dismissals = 0;
    // The composer asks to be dismissed and leaves the closing to its owner, so it stays usable
    // here after Escape. The count goes to 1 with Escape and to 2 once the start is answered.
    QObject::connect(composer.get(), &NewChatComposer::dismissRequested, [&] { ++dismissals; });

    EXPECT_EQ(composer->width(), 720);
    QLabel* header = child<QLabel>(*composer, "composerHeader");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->text(), "New chat");
    EXPECT_TRUE(shownIn(*composer, "destinationButton"));
    EXPECT_EQ(buttonTitle(*composer, "destinationButton"), "Here");
    saveViewPNG(*composer, "new-chat-composer-floating");

    ChatInputField* input = child<ChatInputField>(*composer, "composerInput");
    QTest::keyClick(input->editor(), Qt::Key_Escape);
    EXPECT_EQ(dismissals, 1);

    // Held before the click, so there is a stretch in which the start has been made but not
    // answered.
    f.store->holdStarts();
    QTest::keyClicks(input->editor(), "Tidy the styles");
    QTest::mouseClick(child<QToolButton>(*composer, "sendButton"), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return !f.store->chatStarts.empty(); }));
    // Gives a dismissal that comes too early time to show; the count must still be 1 before the
    // release.
    testing::processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(dismissals, 1);
    f.store->releaseStarts();
    EXPECT_TRUE(processEventsUntil([&] { return dismissals == 2; }));
}

TEST(NewChatComposerView, ScratchModeHidesTheProjectControls) {
    ViewFixture f;
    f.select("control");
    auto composer = f.make(false, false, true);
    // The branches of the selected project load in scratch mode too, though the controls that show
    // them are hidden.
    f.settle(*composer, 2);

    EXPECT_FALSE(shownIn(*composer, "projectButton"));
    EXPECT_FALSE(shownIn(*composer, "branchButton"));
    EXPECT_FALSE(shownIn(*composer, "worktreeToggle"));
    EXPECT_FALSE(shownIn(*composer, "shipToggle"));
    EXPECT_TRUE(child<QToolButton>(*composer, "ephemeralToggle")->isChecked());
    // The selected project is under Control, where this toggle is disabled. A scratch chat leaves
    // the project aside, so it is enabled until the mode is left at the end of the test.
    EXPECT_TRUE(child<QWidget>(*composer, "autoToggle")->isEnabled());
    EXPECT_FALSE(child<QWidget>(*composer, "attachButton")->isEnabled());
    EXPECT_EQ(child<ChatInputField>(*composer, "composerInput")->editor()->placeholderText(),
              "Start a scratch chat\u2026");
    QList<QAction*> efforts = openedMenu(*composer, "effortMenu");
    ASSERT_FALSE(efforts.isEmpty());
    // The last effort needs a project under Control, and in scratch mode there is none in use. It
    // stays listed, disabled, with the reason in its text.
    EXPECT_FALSE(efforts.back()->isEnabled());
    EXPECT_EQ(efforts.back()->text(), "Radodedov  \u2014 Requires Morvane Control");
    saveViewPNG(*composer, "new-chat-composer-scratch");

    // Leaving scratch mode brings the project back.
    QTest::mouseClick(child<QToolButton>(*composer, "ephemeralToggle"), Qt::LeftButton);
    EXPECT_TRUE(shownIn(*composer, "projectButton"));
    EXPECT_EQ(buttonTitle(*composer, "projectButton"), "Payments");
    EXPECT_FALSE(child<QWidget>(*composer, "autoToggle")->isEnabled());
}

TEST(NewChatComposerView, AnotherMacsProjectShowsOnlyWhatItCanTake) {
    ViewFixture f;
    f.select("peer");
    // The mesh and auto-approve are both on, so the hidden destination and ship controls below are
    // down to the project being on another computer.
    f.store->meshPossible = true;
    f.store->storeDefaults.autoApprove = true;
    auto composer = f.make(false);
    f.settle(*composer, 0);

    EXPECT_EQ(buttonTitle(*composer, "projectButton"), "Render farm");
    EXPECT_FALSE(shownIn(*composer, "branchButton"));
    EXPECT_FALSE(shownIn(*composer, "worktreeToggle"));
    EXPECT_FALSE(shownIn(*composer, "shipToggle"));
    EXPECT_FALSE(shownIn(*composer, "destinationButton"));
    EXPECT_FALSE(child<QWidget>(*composer, "attachButton")->isEnabled());
    saveViewPNG(*composer, "new-chat-composer-remote");

    // The project menu lists every project by its row; picking one stores its id.
    QList<QAction*> projects = openedMenu(*composer, "projectMenu");
    ASSERT_EQ(projects.size(), 5); // three projects, a divider, "New Project…"
    // Rows are told apart by host and id together: a local project has "local-" before its id,
    // this one has its host.
    EXPECT_EQ(projects[2]->data().toString(), "studio-device-peer");
    EXPECT_FALSE(projects[2]->icon().isNull());
    EXPECT_EQ(projects[4]->text(), "New Project\u2026");
    // Row 0 is the local "Website". Picking it must both store the id and bring back the controls
    // the peer's project had hidden.
    projects[0]->trigger();
    EXPECT_EQ(f.settings.stringValue(NewChatComposerRules::lastProjectIDKey), "plain");
    EXPECT_EQ(buttonTitle(*composer, "projectButton"), "Website");
    EXPECT_TRUE(shownIn(*composer, "branchButton"));
}

TEST(NewChatComposerView, TheControlProjectWithTheOrchestraEffort) {
    ViewFixture f;
    f.select("control");
    // This effort overrides the default model: the button shows Fable 5 and is disabled although
    // the default is Sonnet.
    f.store->storeDefaults = {.model = "claude-sonnet-5", .effort = "orchestra"};
    auto composer = f.make(true);
    f.settle(*composer, 2);

    EXPECT_EQ(buttonTitle(*composer, "effortButton"), "Radodedov");
    EXPECT_EQ(buttonTitle(*composer, "modelButton"), "Model: Fable 5");
    EXPECT_FALSE(child<QWidget>(*composer, "modelButton")->isEnabled());
    EXPECT_FALSE(child<QWidget>(*composer, "autoToggle")->isEnabled());
    EXPECT_TRUE(shownIn(*composer, "shipToggle"));
    EXPECT_TRUE(child<QWidget>(*composer, "shipToggle")->isEnabled());
    QList<QAction*> efforts = openedMenu(*composer, "effortMenu");
    ASSERT_FALSE(efforts.isEmpty());
    // The default marker follows the store's default effort, and under Control the entry can be
    // chosen.
    EXPECT_EQ(efforts.back()->text(), "Radodedov  (default)");
    EXPECT_TRUE(efforts.back()->isEnabled());
    saveViewPNG(*composer, "new-chat-composer-control-orchestra");

    // A plain effort brings the model menu back.
    efforts[1]->trigger();
    // The model from the defaults was kept behind the override, so Sonnet 5 comes back without
    // being picked again.
    EXPECT_EQ(buttonTitle(*composer, "effortButton"), "Effort: medium");
    EXPECT_EQ(buttonTitle(*composer, "modelButton"), "Model: Sonnet 5");
    EXPECT_TRUE(child<QWidget>(*composer, "modelButton")->isEnabled());
}

TEST(NewChatComposerView, TheModelMenuOffersOnlyModelsWhoseAgentRunsHere) {
    for (const bool dark : {false, true}) {
        // Declared before the fixture and the composer, so it is destroyed after them and the
        // appearance holds for as long as they live. Each round starts from a new store.
        testing::ScopedAppearance appearance(dark);
        ViewFixture f;
        f.select("plain");
        auto composer = f.make(false);
        f.settle(*composer, 2);
        EXPECT_EQ(buttonTitle(*composer, "modelButton"), "Model: Opus 5 1M");

        // The probe answers after the composer is up: the tools' statuses reach it live.
        auto providers = std::make_shared<KnownProviders>(nullptr);
        composer->setKnownProviders(providers);
        // Three cases: not installed, installed and signed in, and installed without a sign-in.
        // Only Codex can run a chat, so the choice moves from Opus 5 1M to GPT-5.5 without a
        // click.
        providers->keep(
            {{.backend = BackendID::claudeCode, .name = "Claude Code", .installed = false},
             {.backend = BackendID::codex, .name = "Codex", .installed = true, .authenticated = true},
             {.backend = BackendID::grok, .name = "Grok", .installed = true}});
        ASSERT_TRUE(
            processEventsUntil([&] { return buttonTitle(*composer, "modelButton") == "Model: GPT-5.5"; }));

        QMenu* menu = child<QMenu>(*composer, "modelMenu");
        // A real click this time, not `openedMenu`: the keyboard walk below needs a menu that is
        // on screen.
        QTest::mouseClick(child<QToolButton>(*composer, "modelButton"), Qt::LeftButton);
        ASSERT_TRUE(processEventsUntil([&] { return menu->isVisible(); }));
        std::map<std::string, QAction*> byModel;
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) byModel[action->data().toString().toStdString()] = action;
        // Checked first, because looking up a missing id with [] would insert a null action.
        ASSERT_TRUE(byModel.contains("claude-opus-5") && byModel.contains("grok-build"));
        EXPECT_EQ(byModel["claude-opus-5"]->text(), "Opus 5 1M  (default)  \u2014 Not installed");
        EXPECT_FALSE(byModel["claude-opus-5"]->isEnabled());
        EXPECT_EQ(byModel["grok-build"]->text(), "Grok Build  \u2014 Not signed in");
        EXPECT_FALSE(byModel["grok-build"]->isEnabled());
        EXPECT_TRUE(byModel["gpt-5.5"]->isEnabled());

        // The keyboard walks past every model that would fail at once, all the way round.
        for (int step = 0; step < 2 * menu->actions().size(); ++step) {
            QTest::keyClick(menu, Qt::Key_Down);
            ASSERT_NE(menu->activeAction(), nullptr);
            EXPECT_TRUE(menu->activeAction()->isEnabled()) << menu->activeAction()->text().toStdString();
        }
        saveViewPNG(*menu, dark ? "new-chat-composer-model-menu-unavailable-dark"
                                : "new-chat-composer-model-menu-unavailable-light");
        // An open popup takes the keyboard and mouse, so it has to go before the typing and the
        // click.
        menu->hide();

        // The chat starts with the model that runs.
        QTest::keyClicks(child<ChatInputField>(*composer, "composerInput")->editor(), "Tidy the footer");
        QTest::mouseClick(child<QToolButton>(*composer, "sendButton"), Qt::LeftButton);
        ASSERT_TRUE(processEventsUntil([&] { return !f.store->chatStarts.empty(); }));
        // No model was picked by hand, so this shows that the replacement shown on the button is
        // also what the start carries.
        EXPECT_EQ(f.store->chatStarts[0].options.model, "gpt-5.5");
    }
}

// Auto-approve turned off takes the ship toggle out of the row with a slide to the leading edge
// and a fade, and turning it on brings it back the same way; the toggle itself is gone, or
// there, at once. Nothing slides before the first branch list is in.
TEST(NewChatComposerView, TheShipToggleSlidesWithAutoApprove) {
    // Time moves only through `advance`. The clock is declared before the override that refers to
    // it, and both before the composer, so they outlive its animations.
    ManualAnimationTimer clock;
    AnimationTimer::Override timers(clock);
    ViewFixture f;
    f.select("plain");
    f.store->storeDefaults.autoApprove = true;
    auto composer = f.make(false);
    f.settle(*composer, 2);
    // Switched on once the first branch list is in. Without it the toggle would jump and the
    // midway checks below would fail.
    ASSERT_TRUE(composer->model().state().layoutAnimationsEnabled);
    QToolButton* ship = child<QToolButton>(*composer, "shipToggle");
    // The holder does the sliding while the toggle inside is hidden or shown at once, so the two
    // are checked separately.
    auto* holder = qobject_cast<SlideFadeReveal*>(ship->parentWidget());
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(shownIn(*composer, "shipToggle"));
    EXPECT_EQ(holder->revealed(), 1);
    // The place with the toggle shown; the row must close up to the left of it and later return to
    // exactly this point.
    const QPoint attachAt = child<QWidget>(*composer, "attachButton")->pos();

    QTest::mouseClick(child<QToolButton>(*composer, "autoToggle"), Qt::LeftButton);
    EXPECT_FALSE(shownIn(*composer, "shipToggle")) << "gone for clicks at once";
    // Somewhere in the middle of the slide. The wide bounds, 0.2 to 0.8, leave room for the easing
    // curve.
    clock.advance(std::chrono::milliseconds(128));
    testing::drainEvents();
    EXPECT_GT(holder->revealed(), 0.2);
    EXPECT_LT(holder->revealed(), 0.8);
    // 428 ms in all, past the end of the slide, so exact end values can be expected.
    clock.advance(std::chrono::milliseconds(300));
    // Advancing the clock changes the reveal, but the row is laid out through events. They must
    // run before positions are read.
    testing::drainEvents();
    EXPECT_EQ(holder->revealed(), 0);
    EXPECT_FALSE(holder->isVisible());
    EXPECT_LT(child<QWidget>(*composer, "attachButton")->pos().x(), attachAt.x()) << "the row closed up";

    QTest::mouseClick(child<QToolButton>(*composer, "autoToggle"), Qt::LeftButton);
    EXPECT_TRUE(shownIn(*composer, "shipToggle"));
    clock.advance(std::chrono::milliseconds(128));
    testing::drainEvents();
    EXPECT_GT(holder->revealed(), 0.2);
    EXPECT_LT(holder->revealed(), 0.8);
    clock.advance(std::chrono::milliseconds(300));
    testing::drainEvents();
    EXPECT_EQ(holder->revealed(), 1);
    EXPECT_EQ(child<QWidget>(*composer, "attachButton")->pos(), attachAt);

    // Midway out, in either appearance.
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        testing::drainEvents();
        QTest::mouseClick(child<QToolButton>(*composer, "autoToggle"), Qt::LeftButton);
        clock.advance(std::chrono::milliseconds(128));
        testing::drainEvents();
        saveViewPNG(*composer, dark ? "new-chat-composer-ship-sliding-out-dark"
                                    : "new-chat-composer-ship-sliding-out-light");
        // Finishes the way out before the next click turns the toggle round. Each pass ends with
        // auto-approve on again, as the next pass and the scratch step need it.
        clock.advance(std::chrono::milliseconds(300));
        QTest::mouseClick(child<QToolButton>(*composer, "autoToggle"), Qt::LeftButton);
        clock.advance(std::chrono::milliseconds(300));
        testing::drainEvents();
    }

    // Scratch mode hides the toggle without a change of auto-approve: no slide.
    QTest::mouseClick(child<QToolButton>(*composer, "ephemeralToggle"), Qt::LeftButton);
    // The clock wasn't advanced after the click, so reaching 0 already means the holder jumped
    // instead of sliding.
    EXPECT_EQ(holder->revealed(), 0);
}

TEST(NewChatComposerView, BeforeTheFirstBranchListTheShipToggleDoesNotSlide) {
    ManualAnimationTimer clock;
    AnimationTimer::Override timers(clock);
    ViewFixture f;
    f.select("plain");
    f.store->storeDefaults.autoApprove = true;
    auto gate = std::make_shared<OneShotEvent>();
    // Set before the composer is made, so its first branch request is the one that waits.
    f.store->branchGates["plain"] = gate;
    auto composer = f.make(false);
    // `settle` can't be used yet: it would wait for two branches that the gate holds back.
    testing::processEventsFor(std::chrono::milliseconds(30));
    ASSERT_FALSE(composer->model().state().layoutAnimationsEnabled);
    auto* holder = qobject_cast<SlideFadeReveal*>(child<QWidget>(*composer, "shipToggle")->parentWidget());
    ASSERT_NE(holder, nullptr);
    QTest::mouseClick(child<QToolButton>(*composer, "autoToggle"), Qt::LeftButton);
    // At 0 with no time passed on the clock: the toggle went at once.
    EXPECT_EQ(holder->revealed(), 0);
    gate->set();
    f.settle(*composer, 2);
    EXPECT_TRUE(composer->model().state().layoutAnimationsEnabled);
}

// A store of the application's kind on the Qt loop, with its engine and blocking work on pools.
struct StoreFixture {
    // Declared first so the directory is destroyed last, after the database and the store that use
    // it. `settings` likewise precedes the two members built on it.
    TempDir dir{"composer-store"};
    InMemorySettingsStore settings;
    UserDefaults defaults{settings};
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<AppStore> store;

    // `database` is handed over to be filled in, which gives tests the same database the store
    // reads from.
    StoreFixture() { store = testing::makeQtLoopStore(dir.path, settings, database); }
    template <class T> T await(asio::awaitable<T> work) {
        // An optional, so the loop below can tell "not finished" from any value. The handler
        // writes to it by reference, on the Qt thread that is pumping here.
        std::optional<T> result;
        asio::co_spawn(qtMainExecutor()->asioExecutor(), std::move(work),
                       [&](std::exception_ptr error, T value) {
                           EXPECT_FALSE(error);
                           result.emplace(std::move(value));
                       });
        // Pumps events instead of blocking: the coroutine resumes on this very thread, so blocking
        // it would keep the work from ever finishing.
        EXPECT_TRUE(processEventsUntil([&] { return result.has_value(); }));
        return std::move(*result);
    }
    void run(asio::awaitable<void> work) { testing::runOnQtLoop(std::move(work)); }
    // A git repository with branches "main" and "feature", saved as a project.
    Project addRepository(const std::string& id, const std::string& name) {
        const std::filesystem::path root = dir.path / id;
        std::filesystem::create_directories(root);
        const std::string git = "git -C '" + root.string() + "' ";
        // The empty commit is needed because `git branch feature` has to point at one. The
        // identity is passed on the command line, so no git configuration is required, and the &&
        // chain turns a failure of any step into a non-zero status.
        EXPECT_EQ(std::system(
                      (git + "init -q -b main && " + git +
                       "-c user.email=t@example.invalid -c user.name=t commit -q --allow-empty -m init && " +
                       git + "branch feature")
                          .c_str()),
                  0);
        Project project = localProject(id, name, root.string(), "main");
        project.createdAt = Date::fromReferenceSeconds(700000000);
        // Written straight to the database, so the store doesn't list the project until
        // `loadProjects` has run.
        database->saveProject(project);
        return project;
    }
};

TEST(NewChatComposerView, TheStoreAdapterReadsAndStartsThroughTheApplicationStore) {
    StoreFixture f;
    const Project saved = f.addRepository("site", "Site");
    f.run(f.store->loadProjects());
    std::shared_ptr<ComposerStoreActions> actions = makeComposerStoreActions(f.store);

    ASSERT_EQ(actions->sidebarProjects().size(), 1u);
    EXPECT_EQ(actions->sidebarProjects()[0].rowID(), "local-site");
    ASSERT_TRUE(actions->project(ProjectID("site")));
    EXPECT_FALSE(actions->project(ProjectID("gone")));
    EXPECT_FALSE(actions->isControlled(saved));
    // The repository's own branches, with "feature" ahead of the default "main": the adapter
    // doesn't move the default to the front.
    EXPECT_EQ(f.await(actions->branches(saved)), (std::vector<std::string>{"feature", "main"}));

    // Changed after the adapter was made, to show that it reads the defaults when asked instead of
    // keeping a copy.
    f.store->setDefaultEffort("low");
    f.store->setDefaultAutoShip(true);
    EXPECT_EQ(actions->defaults().effort, "low");
    EXPECT_TRUE(actions->defaults().autoShip);

    // The files are read on the blocking pool and the answer comes back to the main thread.
    const std::filesystem::path file = f.dir.write("notes.txt", "remember");
    struct Read {
        ConvertedAttachments converted;
        bool onMain = false;
    };
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's frame. Captures would live in the lambda object instead, and the coroutine would
    // depend on that outliving it.
    auto reading = [](std::shared_ptr<ComposerStoreActions> a, std::filesystem::path path,
                      std::shared_ptr<MainExecutor> main) -> asio::awaitable<Read> {
        std::vector<ComposerAttachment> list{{.id = "1", .filename = "notes.txt", .payload = path}};
        ConvertedAttachments converted = co_await a->convertAttachments(std::move(list));
        // Asked after the co_await, so it tells which thread the caller was resumed on.
        co_return Read{std::move(converted), main->isCurrent()};
    };
    Read read = f.await(reading(actions, file, qtMainExecutor()));
    EXPECT_TRUE(read.onMain);
    EXPECT_EQ(read.converted.pending, (std::vector<PendingAttachment>{{"notes.txt", "remember"}}));

    actions->setLastError("Couldn't attach x: gone.");
    EXPECT_EQ(f.store->lastError(), "Couldn't attach x: gone.");
    // Nothing connects this store to the peer. The call still completes normally, and the refusal
    // arrives as the last error, naming the computer "Studio" from the summary.
    f.run(actions->startRemoteChat(peerSummary("far", "Far", "studio-device"), "hello", std::nullopt,
                                   std::nullopt, false));
    EXPECT_EQ(f.store->lastError(),
              "Studio isn\u2019t reachable right now \u2014 the chat wasn\u2019t started.");
}

TEST(NewChatComposerView, TheComposerFollowsTheStoresProjects) {
    StoreFixture f;
    f.addRepository("site", "Site");
    // The remembered id is there before the store has loaded any project, so the composer starts
    // with an id it can't resolve yet and shows the placeholder.
    f.settings.set(NewChatComposerRules::lastProjectIDKey, std::string("site"));
    NewChatComposer composer(newChatComposerParts(f.store), f.defaults, false, false, false);
    composer.show();
    EXPECT_EQ(buttonTitle(composer, "projectButton"), "Select a project");
    EXPECT_FALSE(child<QWidget>(composer, "sendButton")->isEnabled());

    // Loading the projects is the only thing done here. The composer has to notice it, resolve the
    // remembered id and request the branches by itself.
    f.run(f.store->loadProjects());
    EXPECT_TRUE(processEventsUntil([&] { return buttonTitle(composer, "projectButton") == "Site"; }));
    EXPECT_TRUE(processEventsUntil([&] { return composer.model().state().branches.size() == 2; }));
    EXPECT_TRUE(child<QWidget>(composer, "branchButton")->isEnabled());
}

struct SheetFixture : StoreFixture {
    // A member of the derived fixture, so it is destroyed before the store and the defaults of the
    // base. Sheets are its children and go with it while those still exist.
    QWidget window;
    SheetFixture() {
        window.resize(1000, 640);
        window.setAutoFillBackground(true);
        window.show();
        addRepository("site", "Site");
        run(store->loadProjects());
        settings.set(NewChatComposerRules::lastProjectIDKey, std::string("site"));
    }
    QPointer<NewChatComposerSheet> present(bool background, bool ephemeral,
                                           std::shared_ptr<ComposerStoreActions> actions = nullptr) {
        // The two flags reach the sheet through the store alone, as its constructor isn't given
        // them. The store therefore has to be told before the sheet is made.
        store->presentNewChatComposer(background, ephemeral);
        auto* sheet =
            actions ? new NewChatComposerSheet(store, std::move(actions), defaults, &window)
                    : new NewChatComposerSheet(store, makeComposerStoreActions(store), defaults, &window);
        testing::processEventsFor(std::chrono::milliseconds(30));
        // Handed back as a QPointer, which turns null when the sheet is deleted; `closed` relies
        // on that.
        return sheet;
    }
    // Whether the sheet went and took the presentation with it. Without a running event loop
    // deferred deletes wait for one; deliver them here.
    bool closed(const QPointer<NewChatComposerSheet>& sheet) {
        return processEventsUntil([&] {
                   QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                   return sheet.isNull();
               }) &&
               !store->newChatComposerPresented();
    }
};

TEST(NewChatComposerView, TheSheetCoversTheWindowAndStartsAsPresented) {
    SheetFixture f;
    QPointer<NewChatComposerSheet> sheet = f.present(true, true);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->geometry(), f.window.rect());
    NewChatComposer& composer = sheet->composer();
    EXPECT_TRUE(composer.model().state().ephemeralMode);
    EXPECT_TRUE(composer.model().state().background);
    EXPECT_TRUE(child<QToolButton>(composer, "ephemeralToggle")->isChecked());
    saveViewPNG(f.window, "new-chat-composer-sheet-scratch");

    // The sheet has to follow the window while it is open, not just take its size on opening.
    f.window.resize(1100, 700);
    testing::processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(sheet->geometry(), f.window.rect());
}

TEST(NewChatComposerView, TheSheetClosesOnEscapeTheBackdropAndTheStoresFlag) {
    SheetFixture f;
    // Escape; reopening starts with an empty draft.
    QPointer<NewChatComposerSheet> sheet = f.present(false, false);
    QPlainTextEdit* editor = child<ChatInputField>(sheet->composer(), "composerInput")->editor();
    QTest::keyClicks(editor, "half a thought");
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_TRUE(f.closed(sheet));
    sheet = f.present(false, false);
    // The first sheet's widgets are gone, so the field is looked up again in the new one instead
    // of going through `editor`.
    EXPECT_EQ(child<ChatInputField>(sheet->composer(), "composerInput")->text(), "");
    EXPECT_FALSE(sheet->composer().model().state().ephemeralMode);

    // A press on the card keeps it; a press on the backdrop closes it.
    QWidget* card = child<QWidget>(*sheet, "composerCard");
    // Four pixels in from the left edge at half height: on the card itself, beside its controls.
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(4, card->height() / 2));
    testing::processEventsFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(sheet);
    QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(f.closed(sheet));

    // Escape while the field has no focus.
    sheet = f.present(false, false);
    // Sent to the sheet itself, so the message field never sees the key and can't be what handles
    // it.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(f.closed(sheet));

    // The store takes the presentation back.
    sheet = f.present(false, false);
    // The other direction: here the flag changes first and the sheet must go because of it.
    f.store->setNewChatComposerPresented(false);
    EXPECT_TRUE(f.closed(sheet));
}

TEST(NewChatComposerView, TheSheetClosesOnceTheChatHasStarted) {
    SheetFixture f;
    // The sheet uses two stores here: this one takes the start and can hold it, while the
    // fixture's application store keeps the presentation flag.
    auto recording = std::make_shared<RecordingComposerStore>(qtMainExecutor()->asioExecutor());
    // The id has to match the remembered "site", or the composer would have no project to start
    // in.
    recording->addLocal(localProject("site", "Site", "/src/site"));
    recording->holdStarts();
    QPointer<NewChatComposerSheet> sheet = f.present(true, false, recording);
    QTest::keyClicks(child<ChatInputField>(sheet->composer(), "composerInput")->editor(), "Fix the footer");
    QTest::mouseClick(child<QToolButton>(sheet->composer(), "sendButton"), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return !recording->chatStarts.empty(); }));
    // The sheet was presented for a background chat, which reaches the start as `reveal` being
    // false.
    EXPECT_FALSE(recording->chatStarts[0].options.reveal);
    testing::processEventsFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(sheet);
    EXPECT_TRUE(f.store->newChatComposerPresented());
    recording->releaseStarts();
    EXPECT_TRUE(f.closed(sheet));
}

// Tab in the sheet walks all of its controls as they are seen, wraps around inside it, and never
// reaches the window it dims (a field and a button made before the sheet, as the window's are).
TEST(NewChatComposerView, TabCyclesThroughTheSheetInTheOrderItIsSeenAndStaysInIt) {
    SheetFixture f;
    auto* search = new QLineEdit(&f.window);
    search->setObjectName(QStringLiteral("windowSearch"));
    auto* toolbarButton = new QPushButton(QStringLiteral("Home"), &f.window);
    // Moved down so that it doesn't lie on top of the search field, which stays in the corner.
    toolbarButton->move(0, 40);
    search->show();
    toolbarButton->show();
    QApplication::setActiveWindow(&f.window);
    // Qt reports a focus widget only in an active window, so the focus checks below depend on
    // this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    QPointer<NewChatComposerSheet> sheet = f.present(false, false);
    NewChatComposer& composer = sheet->composer();
    // The branch button is enabled once the list is in; Tab would pass over it before that.
    ASSERT_TRUE(processEventsUntil([&] { return composer.model().state().branches.size() == 2; }));
    QPlainTextEdit* editor = child<ChatInputField>(composer, "composerInput")->editor();
    ASSERT_EQ(QApplication::focusWidget(), editor) << "the sheet opens with the focus in the field";
    // With an empty draft the send button is disabled and Tab skips it, so the walk would come out
    // one short.
    QTest::keyClicks(editor, "Fix the footer");
    testing::drainEvents();

    // Every control the user sees, in the order it is seen; the field has no name of its own.
    auto name = [&](QWidget* widget) {
        return widget == editor ? std::string("composerInput") : testing::widgetName(widget);
    };
    const std::vector<std::string> seen = {
        "projectButton", "branchButton", "worktreeToggle", "ephemeralToggle", "composerInput",
        "sendButton",    "autoToggle",   "attachButton",   "modelButton",     "effortButton"};
    // From the first control, one press for each and one more back to where it began.
    child<QWidget>(composer, "projectButton")->setFocus(Qt::TabFocusReason);
    // Ten presses give eleven entries: the control the walk starts from and one for each press,
    // the last being the first control again.
    const std::vector<QWidget*> forward = testing::tabWalk(int(seen.size()));
    std::vector<std::string> names;
    for (QWidget* widget : forward) {
        names.push_back(name(widget));
        EXPECT_TRUE(widget && sheet->isAncestorOf(widget)) << name(widget) << " is outside the sheet";
    }
    std::vector<std::string> cycle = seen;
    cycle.push_back(seen.front());
    EXPECT_EQ(names, cycle);
    // The last entry is left out, as the wrap back to the top would count against the visual
    // order.
    EXPECT_EQ(testing::visualOrderFault({forward.begin(), forward.end() - 1}), "");
    // Shift+Tab walks it back, wrapping the other way.
    const std::vector<QWidget*> backward = testing::tabWalk(int(seen.size()), false);
    std::vector<std::string> back;
    for (QWidget* widget : backward)
        back.push_back(name(widget));
    std::vector<std::string> reversed(cycle.rbegin(), cycle.rend());
    EXPECT_EQ(back, reversed);

    // Tab onto the model menu, ringed, for the picture.
    child<QWidget>(composer, "attachButton")->setFocus(Qt::TabFocusReason);
    // The model button follows the attach button in the order above. Getting there by a real Tab
    // press shows the focus as a keyboard user sees it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    testing::drainEvents();
    saveViewPNG(f.window, "new-chat-composer-sheet-tab-model");
    EXPECT_FALSE(search->hasFocus() || toolbarButton->hasFocus());
}

// A press on what takes no focus in the composer (the reason why nothing can start, the gap above
// it, the card's margin) leaves the keyboard in the message field, so the next keys are typed.
TEST(NewChatComposerView, APressBesideTheMessageFieldKeepsTheKeyboardInIt) {
    SheetFixture f;
    QApplication::setActiveWindow(&f.window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    QPointer<NewChatComposerSheet> sheet = f.present(false, false);
    NewChatComposer& composer = sheet->composer();
    auto providers = std::make_shared<KnownProviders>(nullptr);
    // No agent is installed, so nothing can start, and the label that gives the reason appears
    // under the field.
    providers->keep({{.backend = BackendID::claudeCode, .name = "Claude Code", .installed = false},
                     {.backend = BackendID::codex, .name = "Codex", .installed = false}});
    composer.setKnownProviders(providers);
    auto* refusal = child<QLabel>(composer, "startRefusal");
    ASSERT_TRUE(processEventsUntil([&] { return refusal->isVisible(); }));
    QPlainTextEdit* editor = child<ChatInputField>(composer, "composerInput")->editor();
    QWidget* frame = child<QWidget>(composer, "inputFrame");
    testing::drainEvents();
    saveViewPNG(f.window, "new-chat-composer-sheet-refused");

    struct Case {
        const char* name;
        QWidget* target;
        // In the target's own coordinates, as QTest expects them.
        QPoint at;
    };
    // What a press at `point` of the composer lands on, as the window would deliver it.
    auto pressAt = [&](const char* name, QPoint point) {
        // QTest delivers a click to the widget it is given without looking for what lies under the
        // point, so that search is done here. `childAt` is null where no child lies, and then the
        // composer itself takes the press.
        QWidget* target = composer.childAt(point);
        if (!target) target = &composer;
        return Case{name, target, target->mapFrom(&composer, point)};
    };
    // Three pixels below the frame's lower edge, at half its width, translated into the composer's
    // coordinates.
    const QPoint belowField = frame->mapTo(&composer, QPoint(frame->width() / 2, frame->height() + 3));
    const std::vector<Case> cases = {
        {"the reason under the field", refusal, refusal->rect().center()},
        pressAt("the gap between the field and the reason", belowField),
        pressAt("the composer's margin", QPoint(4, composer.height() / 2)),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The focus is moved away before each press, so finding it in the field afterwards is the
        // work of that press and not left over from the case before.
        child<QWidget>(composer, "modelButton")->setFocus(Qt::TabFocusReason);
        // Emptied so that the text at the end is exactly what was typed after the press.
        editor->clear();
        QTest::mouseClick(c.target, Qt::LeftButton, {}, c.at);
        EXPECT_EQ(QApplication::focusWidget(), editor) << testing::widgetName(QApplication::focusWidget());
        // The keys go to whatever holds the focus, not to the editor by name, so text in the
        // editor shows that the keyboard was really there.
        QTest::keyClicks(QApplication::focusWidget(), "typed");
        EXPECT_EQ(editor->toPlainText(), QStringLiteral("typed"));
    }
    EXPECT_TRUE(sheet) << "a press inside the card closes the sheet";
}

} // namespace
} // namespace morvane
